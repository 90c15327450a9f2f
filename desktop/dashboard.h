// The main window: eight tabs over one status poll. The window polls the
// service itself (more often while visible), hands every status answer to its
// tabs and to whoever set on_status (the tray), and reports when its first
// content is in.
#pragma once

#include <QMainWindow>
#include <QTimer>
#include <functional>
#include <string>

#include "dashboard_tab.h"
#include "utils/json.h"

class QTabWidget;

namespace quillmarsh::desktop {

class ServiceLink;
class ComplexityGate;

class DashboardWindow : public QMainWindow {
    Q_OBJECT
  public:
    DashboardWindow(ServiceLink* link, ComplexityGate* gate, TabContext actions,
                    QWidget* parent = nullptr);

    // Status taken elsewhere (the start-up probe) spares the first poll.
    void seed_status(const Json& status);
    void show_tab(const QString& name);
    QString current_tab() const;
    int poll_interval_ms() const;
    // Seconds since the last status answer; negative before the first.
    double status_age() const;
    bool content_ready() const { return content_ready_; }
    const Json& status() const { return status_; }
    void poll_now();

    std::function<void(const Json&)> on_status;
    // Closing the window: the launcher decides between hiding and quitting.
    std::function<void()> on_close_requested;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void deliver(const Json& status);
    ServiceLink* link_;
    QTabWidget* tabs_;
    std::vector<DashboardTab*> pages_;
    QTimer poll_;
    Json status_;
    qint64 status_at_ms_ = -1;
    bool content_ready_ = false;
    bool polling_ = false;
    bool poll_again_ = false;
};

}  // namespace quillmarsh::desktop
