// The Status tab: the protection state in one line and why, the ways forward
// from it (connect, resume, disconnect, pause, sign in or out), the site,
// traffic and kill switch, notices, and the device checks.
#pragma once

#include <functional>

#include "dashboard_tab.h"
#include "status_view.h"

class QComboBox;
class QFormLayout;
class QLabel;
class QVBoxLayout;

namespace quillmarsh::desktop {

class StatusTab : public DashboardTab {
    Q_OBJECT
  public:
    StatusTab(TabContext context, QWidget* parent);
    void apply_status(const Json& status) override;
    QLabel* headline() const { return headline_; }

  private:
    void add_headline(QVBoxLayout* layout);
    void add_actions(QVBoxLayout* layout);
    void add_facts(QVBoxLayout* layout);
    void add_account(QVBoxLayout* layout);
    void add_checks(QVBoxLayout* layout);
    // Asks for a fresh status once an action's answer is in.
    std::function<void(const Json&)> refresh_after();
    void apply_level() override;
    void show_offline();
    void show_pause(bool on);
    void apply_ways_forward(TrayState state, bool enrolled);
    void apply_checks(const Json& checks);
    QLabel *headline_, *reason_, *site_, *mode_, *kill_switch_, *sign_in_, *notices_, *updated_;
    QPushButton *connect_, *disconnect_, *pause_, *sign_in_button_, *sign_out_button_;
    QComboBox* pause_for_;
    MethodPanel* checks_panel_;
    JsonTableModel* checks_;
    QFormLayout* details_;
    Json last_;
    long long last_seen_ms_ = 0;
};

}  // namespace quillmarsh::desktop
