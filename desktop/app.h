// The desktop program's start-up and the small components it wires together:
// self-check, theme, Qt message routing, the service start offer, the session's
// screen-lock report, and the launcher that builds the window and the tray.
#pragma once

#include <QApplication>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "launch.h"
#include "utils/json.h"

namespace quillmarsh::desktop {

class ServiceLink;

// Exceptions cannot cross Qt's event loop; one escaping a slot is logged with
// its text and the loop goes on.
class DesktopApplication : public QApplication {
  public:
    DesktopApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

inline constexpr const char* SELFCHECK_OK = "SELFCHECK OK";
struct SelfcheckItem {
    std::string name;
    std::function<void()> load;  // throws when the component cannot be used
};
std::vector<SelfcheckItem> default_selfcheck_items();
// Prints "SELFCHECK OK" (0) or "SELFCHECK FAIL: name: error" (1) for the first
// component that cannot be loaded.
int run_selfcheck(const std::vector<SelfcheckItem>& items, std::FILE* out = stdout);

// "dark", "light" or "system"; the style and palette applied.
void resolve_appearance(QApplication& app, const std::string& theme);
// Qt's own warnings go to the ui log instead of a console nobody sees.
void install_redraw_guard();
// The last lines of this program's own log.
std::vector<std::string> own_log_lines(std::size_t max_lines = 200);

// Starting an installed, stopped service (systemd on Linux).
namespace privileged_helper {
bool can_offer_start();
std::pair<bool, std::string> start_service();
}  // namespace privileged_helper

// Tells the service whether this desktop session has a screen locker, a
// signal the root service cannot see, often enough to stay fresh.
class ScreenLockReporter : public QObject {
    Q_OBJECT
  public:
    explicit ScreenLockReporter(ServiceLink* link, QObject* parent = nullptr);
    ~ScreenLockReporter() override;
    // From the session's own lock settings (GNOME, KDE) or logind's word that
    // it is locked now; null when none of those could be read.
    static Json screen_lock_signal();
    // Reads on a thread of its own (the settings programs may be slow to
    // answer) and reports from the UI thread.
    void report_now();

  private:
    void send(const Json& signal);

    // Lets a reading thread post its answer only while this object lives.
    struct Gate {
        std::mutex mutex;
        bool alive = true;
    };
    ServiceLink* link_;
    QTimer timer_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    bool reading_ = false;
};

// The whole program; answers its exit status.
int run_desktop(int argc, char** argv);

}  // namespace quillmarsh::desktop
