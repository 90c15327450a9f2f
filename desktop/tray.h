// The tray icon: what most people see of the product. Its picture tells the
// state by shape as well as colour (a tick, a pause sign, a bar, a slash), its
// tooltip says it in words, and its menu reaches every everyday action. It
// lives on the main thread; its IPC work goes through the callbacks, which
// start their own threads.
#pragma once

#include <QIcon>
#include <QObject>
#include <functional>
#include <string>

#include "status_view.h"
#include "utils/json.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace quillmarsh::desktop {

struct TrayCallbacks {
    std::function<void()> on_open, on_quit, on_settings, on_about, on_my_access, on_fix_problem,
        on_request_access, on_connect, on_resume, on_disconnect, on_protect_wifi, on_upload_logs,
        on_sign_in;
    std::function<void(int seconds)> on_pause;
    std::function<int()> interval_fn;
    std::function<double()> status_age_fn;
    std::function<void(const std::string& text)> on_copy_text;
    // Used when the desktop shows no tray notifications.
    std::function<void(const std::string& message, const std::string& title)> notify_fallback;
    const NotificationPolicy* notify_policy = nullptr;
};

class AgentTrayIcon : public QObject {
    Q_OBJECT
  public:
    explicit AgentTrayIcon(TrayCallbacks callbacks, QObject* parent = nullptr);
    ~AgentTrayIcon() override;

    void apply_status(const Json& status);
    // A connect of ours is on its way: show it until the next status says more.
    void set_connecting(bool connecting);
    void start();
    void stop();
    // Shown in a tray that a desktop actually provides.
    bool is_active() const;

    TrayState state() const { return state_; }
    QString tooltip() const;
    QMenu* menu() const { return menu_; }
    QSystemTrayIcon* icon() const { return icon_; }
    static QIcon icon_for(TrayState state);
    // A message from the tray (or the in-window fallback), outside the
    // notification policy: the answer to something the person just asked.
    void show_message(const std::string& title, const std::string& message);
    // Why the service can't be reached, for the tooltip while offline.
    void set_offline_reason(const std::string& headline);

  private:
    QAction* add(const QString& text, const std::function<void()>& callback);
    void notify(const Notice& notice);

    TrayCallbacks callbacks_;
    QSystemTrayIcon* icon_;
    QMenu* menu_;
    QAction *header_, *connect_, *resume_, *disconnect_, *protect_, *sign_in_, *copy_id_;
    QMenu* pause_;
    Json status_;
    TrayState state_ = TrayState::OFFLINE;
    bool connecting_ = false;
    std::string offline_reason_;
};

}  // namespace quillmarsh::desktop
