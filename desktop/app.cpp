/*
 * Starts the desktop program and keeps it running. run_desktop deals with the self-check and the
 * options, then logging and the single-instance guard, and only then creates the Qt application,
 * the splash, the service link and a DesktopSession. The session joins window and tray through
 * callbacks that capture it: a status the window delivers goes on to the tray, and a service call
 * made through act() is followed by a fresh poll. Reading the lock settings and uploading logs run
 * on detached threads, which post their results back to the main thread.
 */
#include "app.h"

#include <unistd.h>

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDateTime>
#include <QFile>
#include <QImageWriter>
#include <QProcess>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <cstdio>
#include <deque>
#include <fstream>
#include <thread>

#include "dashboard.h"
#include "dialogs.h"
#include "ipc/client.h"
#include "ipc/contract.h"
#include "service_link.h"
#include "status_view.h"
#include "tray.h"
#include "ui_kit.h"
#include "utils/constants.h"
#include "utils/log_router.h"
#include "wizard.h"

#ifdef __linux__
#include "platform/linux/session_lock.h"
#endif

namespace fs = std::filesystem;

namespace quillmarsh::desktop {
namespace {

log_router::Logger app_logger() {
    return log_router::get_logger("ui", "launcher");
}

// The unit the Debian package installs.
constexpr const char* SERVICE_UNIT = "quillmarsh-agent.service";
// The service keeps a session signal for thirty minutes; report well inside.
constexpr int SCREEN_LOCK_REPORT_MS = 10 * 60 * 1000;

// Empty until start_logging stores the path. While it is empty, own_log_lines cannot open a file
// and returns no lines. Being a function-local static, it is built on first use and does not
// depend on the order in which other globals are initialised.
fs::path& log_path() {
    static fs::path path;
    return path;
}

}  // namespace

DesktopApplication::DesktopApplication(int& argc, char** argv) : QApplication(argc, argv) {}

// Every event the application delivers passes through here, so this one try block covers event
// handlers and the slots they trigger. Code that runs outside event delivery, such as the detached
// threads below, is not covered and has to catch for itself.
bool DesktopApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        app_logger()->error("Unhandled exception in a Tk callback:\n{}: {}", typeid(error).name(),
                            error.what());
    } catch (...) {
        app_logger()->error("Unhandled exception in a Tk callback:\n{}",
                            "a non-standard exception");
    }
    // Reached only after an exception; false tells Qt that the event was not handled.
    return false;
}

// ---- Self-check ------------------------------------------------------------

std::vector<SelfcheckItem> default_selfcheck_items() {
    // Naming a class's staticMetaObject makes the check depend on its moc output without creating
    // a widget, so no window is needed. The returned lambda keeps a reference to the object, which
    // is fine for static meta-objects but would dangle for a local one.
    auto meta = [](const QMetaObject& object) {
        return [&object] {
            if (object.className() == nullptr || object.methodCount() <= 0)
                throw std::runtime_error("its class is missing from this build");
        };
    };
    // The items run in this order and the first failure ends the check. The Qt comparison packs
    // major, minor and patch into one integer, so versions are ordered as numbers and not as text,
    // where 10 would sort before 9.
    return {
        {"ipc client",
         [] {
             const ipc::IpcClient client;
             if (client.timeout() <= ipc::Seconds(0)) throw std::runtime_error("no time-out");
             if (ipc::contract::names().empty()) throw std::runtime_error("empty method contract");
         }},
        {"dashboard window", meta(DashboardWindow::staticMetaObject)},
        {"tray icon", meta(AgentTrayIcon::staticMetaObject)},
        {"first-run wizard", meta(FirstRunWizard::staticMetaObject)},
        {"dialog base", meta(SignInDialog::staticMetaObject)},
        {"widget toolkit",
         [] {
             // The Qt libraries found at run time must be at least the ones
             // this program was built against.
             if (QT_VERSION > QT_VERSION_CHECK(QString(qVersion()).section('.', 0, 0).toInt(),
                                               QString(qVersion()).section('.', 1, 1).toInt(),
                                               QString(qVersion()).section('.', 2, 2).toInt()))
                 throw std::runtime_error(std::string("Qt ") + qVersion() +
                                          " is older than this build's " QT_VERSION_STR);
         }},
        {"tray-icon library", meta(QSystemTrayIcon::staticMetaObject)},
        {"imaging library",
         [] {
             if (!QImageWriter::supportedImageFormats().contains("png"))
                 throw std::runtime_error("PNG support is missing");
         }},
    };
}

// Only exceptions derived from std::exception count as a failed item; anything else leaves the
// function. An empty list passes. The exit status and the printed line always agree, so a caller
// may go by either.
int run_selfcheck(const std::vector<SelfcheckItem>& items, std::FILE* out) {
    for (const auto& item : items) {
        try {
            item.load();
        } catch (const std::exception& error) {
            std::fprintf(out, "SELFCHECK FAIL: %s: %s\n", item.name.c_str(), error.what());
            return 1;
        }
    }
    std::fprintf(out, "%s\n", SELFCHECK_OK);
    return 0;
}

// ---- Theme, messages, own log ----------------------------------------------

void resolve_appearance(QApplication& app, const std::string& theme) {
    // With "system" neither style nor palette is touched, and the desktop's own theme stays. Any
    // other value switches to Fusion, and any value but "dark" then keeps that style's standard
    // palette.
    if (theme == "system") return;
    app.setStyle(QStyleFactory::create("Fusion"));
    QPalette palette = app.style()->standardPalette();
    if (theme == "dark") {
        palette.setColor(QPalette::Window, QColor(0x2b, 0x2d, 0x30));
        palette.setColor(QPalette::WindowText, QColor(0xe8, 0xea, 0xed));
        palette.setColor(QPalette::Base, QColor(0x20, 0x21, 0x24));
        palette.setColor(QPalette::AlternateBase, QColor(0x2b, 0x2d, 0x30));
        palette.setColor(QPalette::Text, QColor(0xe8, 0xea, 0xed));
        palette.setColor(QPalette::Button, QColor(0x3c, 0x40, 0x43));
        palette.setColor(QPalette::ButtonText, QColor(0xe8, 0xea, 0xed));
        palette.setColor(QPalette::ToolTipBase, QColor(0x3c, 0x40, 0x43));
        palette.setColor(QPalette::ToolTipText, QColor(0xe8, 0xea, 0xed));
        palette.setColor(QPalette::Highlight, QColor(0x8a, 0xb4, 0xf8));
        palette.setColor(QPalette::HighlightedText, QColor(0x20, 0x21, 0x24));
        // setColor without a group writes the active, inactive and disabled groups alike. These
        // two disabled greys therefore have to come after the general Text and ButtonText colours,
        // which would otherwise overwrite them.
        palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x86, 0x8b));
        palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x86, 0x8b));
    }
    app.setPalette(palette);
}

// Qt accepts only a plain function pointer here, so the lambda captures nothing and looks its
// logger up on each message. Critical and fatal messages share the default branch; after a fatal
// one Qt still ends the program once the handler returns.
void install_redraw_guard() {
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        const std::string line = text.toStdString();
        switch (type) {
            case QtDebugMsg:
            case QtInfoMsg:
                app_logger()->debug("qt: {}", line);
                break;
            case QtWarningMsg:
                app_logger()->warn("qt: {}", line);
                break;
            default:
                app_logger()->error("qt: {}", line);
                break;
        }
    });
}

std::vector<std::string> own_log_lines(std::size_t max_lines) {
    // The lines are read back from the file, so whatever the loggers still hold in memory has to
    // be written first or the newest entries would be absent.
    log_router::flush_all();
    std::deque<std::string> lines;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
        if (lines.size() > max_lines) lines.pop_front();
    }
    return {lines.begin(), lines.end()};
}

// ---- Service start offer ---------------------------------------------------

namespace privileged_helper {

// True only when systemctl exists, answers within three seconds and knows the unit, and the unit
// is not already active. This blocks the calling thread while it waits.
bool can_offer_start() {
    if (QStandardPaths::findExecutable("systemctl").isEmpty()) return false;
    QProcess show;
    show.start("systemctl", {"show", "--property=LoadState,ActiveState", SERVICE_UNIT});
    if (!show.waitForFinished(3000) || show.exitCode() != 0) return false;
    const QString out = QString::fromUtf8(show.readAllStandardOutput());
    // The match includes the property name because "inactive" itself contains "active".
    // "ActiveState=inactive" does not contain "ActiveState=active", so a stopped unit gives true,
    // as does "ActiveState=failed"; a running one gives false.
    return out.contains("LoadState=loaded") && !out.contains("ActiveState=active");
}

std::pair<bool, std::string> start_service() {
    // systemd asks polkit whether this user may start it; the answer is the
    // administrator's, not ours.
    QProcess start;
    start.start("systemctl", {"start", SERVICE_UNIT});
    // A minute leaves time for a person to answer a password prompt. The wait blocks the caller,
    // and on a time-out the QProcess destructor kills the systemctl command as the function
    // returns.
    if (!start.waitForFinished(60000)) return {false, "systemctl did not finish"};
    // The first value says whether the start worked; the second is then only for the log. On
    // failure it holds what systemctl wrote to its error output, which may be empty.
    if (start.exitCode() != 0)
        return {false, QString::fromUtf8(start.readAllStandardError()).trimmed().toStdString()};
    return {true, "started"};
}

}  // namespace privileged_helper

// ---- Screen lock -----------------------------------------------------------

ScreenLockReporter::ScreenLockReporter(ServiceLink* link, QObject* parent)
    : QObject(parent), link_(link) {
    // Three reports fit into the thirty minutes the service keeps a signal, so a single lost one
    // does not let it expire. Coming online also triggers a report at once, without waiting for
    // the next tick.
    timer_.setInterval(SCREEN_LOCK_REPORT_MS);
    connect(&timer_, &QTimer::timeout, this, &ScreenLockReporter::report_now);
    connect(link_, &ServiceLink::online_changed, this, [this](bool online) {
        if (online) report_now();
    });
    timer_.start();
}

Json ScreenLockReporter::screen_lock_signal() {
#ifdef __linux__
    // The session's own lock settings; a locker that merely answers on the
    // bus says nothing about whether it ever locks.
    const auto reading = os_linux::read_session_screen_lock();
    // Three answers are possible: true, false, and null when nothing could be read. Null must not
    // be turned into false, which would claim that the session is known not to lock.
    return reading.locks ? Json(*reading.locks) : Json(nullptr);
#else
    return nullptr;
#endif
}

ScreenLockReporter::~ScreenLockReporter() {
    // Waits for a reading thread that is just posting its answer. Any thread that takes the mutex
    // later finds alive false and leaves without touching this object; its own shared pointer
    // keeps the gate itself valid until then.
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->alive = false;
}

void ScreenLockReporter::report_now() {
    // At most one reading runs at a time. reading_ needs no lock because it is set here and
    // cleared in the posted lambda, both on the UI thread; a request that arrives in between is
    // dropped, not queued.
    if (!link_->online() || reading_) return;
    reading_ = true;
    // The gate is captured by value and so outlives the reporter if need be, while self is a bare
    // pointer that may be used only after alive has been checked under the mutex.
    std::thread([gate = gate_, self = this] {
        name_this_thread("screen-lock");
        const Json signal = screen_lock_signal();
        // Posted under the gate: the object cannot go away in between, and
        // Qt drops what is still queued for it when it does.
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (!gate->alive) return;
        QMetaObject::invokeMethod(
            self,
            [self, signal] {
                self->reading_ = false;
                self->send(signal);
            },
            Qt::QueuedConnection);
    }).detach();
}

void ScreenLockReporter::send(const Json& signal) {
    // Checked again because the link may have gone down while the thread was reading. Nothing is
    // kept for later: the next report comes with online_changed or the timer.
    if (!link_->online()) return;
    link_->call("report_user_posture", Json{{"signals", {{"screen_lock", signal}}}}, this,
                [](const CallResult& result) {
                    if (!result.ok())
                        app_logger()->debug("could not report the screen lock: {}",
                                            result.sentence);
                });
}

// ---- The launcher ----------------------------------------------------------

namespace {

// Hands this window's log over, then asks for the upload; `done` runs on the
// main thread with a sentence for the person who asked.
void upload_logs(ServiceLink* link, std::function<void(bool ok, const std::string&)> done) {
    // Offline, done runs at once inside this call and not through the event loop, so a caller must
    // be ready for its callback before upload_logs returns.
    if (!link->online()) {
        if (done) done(false, link->offline_sentence());
        return;
    }
    // The thread works on its own copy of the client and never touches the link, which belongs to
    // the main thread and may be gone before the upload ends.
    const ipc::IpcClient client = link->client();
    std::thread([client, done] {
        name_this_thread("tray-upload_support_bundle");
        // The service cannot read this user's log directory: hand the lines
        // over first, since the bundle is built from what arrived.
        try {
            // A failed hand-over is only logged and the upload goes ahead, since a bundle without
            // this window's lines is still of use to support.
            Json lines = Json::array();
            for (auto& line : own_log_lines(constants::MAX_UI_LOG_LINES)) lines.push_back(line);
            client.request("report_ui_log", Json{{"log_lines", lines}});
        } catch (const std::exception& error) {
            app_logger()->debug("could not hand over this app's log: {}", error.what());
        }
        const CallResult result = request_through(client, "upload_support_bundle", Json::object());
        bool ok = result.ok();
        std::string sentence;
        if (!ok) {
            app_logger()->error("upload_support_bundle failed: {}", result.sentence);
            sentence = "Your logs weren't sent. " + result.sentence;
        } else {
            const Json reference = field(result.value, "reference");
            sentence = "Your logs were sent to support.";
            if (reference.is_string() && !reference.get<std::string>().empty())
                sentence += " Give them this reference: " + reference.get<std::string>() + ".";
        }
        if (!done) return;
        // Queued on the application object, which lives on the main thread, so that done may touch
        // widgets. Calling it directly would run it on this worker thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [done, ok, sentence] { done(ok, sentence); },
            Qt::QueuedConnection);
    }).detach();
}

// Brings the login entry into line with the account's start_on_login setting. It runs once at
// start-up and again whenever the Settings tab reports an answer, so it has to be harmless when
// repeated.
void reconcile_login_item(const Json& settings) {
    if (!autostart::supported()) return;
    const Json wanted = settings.is_object() ? field(settings, "start_on_login") : Json();
    // Anything but a real true or false means the wish is unknown, for instance when the settings
    // could not be read. The entry is then left as it is; treating that as false would remove it.
    if (!wanted.is_boolean()) return;
    std::optional<bool> now;
    try {
        now = autostart::apply(wanted.get<bool>(), login_launch_command());
    } catch (const std::exception& error) {
        app_logger()->debug("could not reconcile the logon item: {}", error.what());
        return;
    }
    // An empty result means the state could not be determined, which differs from a known
    // mismatch. If the account wants the entry and it is still absent, the warning reads "the
    // sign-in entry is absent but this account asked for it".
    if (!now) {
        app_logger()->info("could not confirm whether the sign-in entry is registered");
    } else if (*now != wanted.get<bool>()) {
        app_logger()->warn("the sign-in entry is {} but this account asked for {}",
                           *now ? "registered" : "absent",
                           wanted.get<bool>() ? "it" : "it removed");
    }
}

// The fallback also replaces values of the wrong type, so a number or null under the key never
// reaches the gate or the policy.
std::string text_setting(const Json& settings, const char* key, const char* fallback) {
    const Json value = field(settings, key);
    return value.is_string() ? value.get<std::string>() : fallback;
}

}  // namespace

namespace {

void start_logging(const Options& options) {
    try {
        log_path() = log_router::setup_subsystem_logging("ui", options.debug);
        app_logger()->debug("logging to {}", log_path().string());
    } catch (const std::exception& error) {
        // Without a file, log_path() stays empty and debug output is shown only when asked for,
        // because the console is now the sole place to read it.
        app_logger()->set_level(options.debug ? spdlog::level::debug : spdlog::level::warn);
        app_logger()->warn(
            "Quillmarsh couldn't open its own log file ({}), so this session is logging to the "
            "console only.",
            error.what());
    }
}

// Asks for the service; when it is installed but stopped, offers to start it
// once and asks again.
void reach_service(ServiceLink& link, Splash* splash) {
    splash->set_stage("Connecting to Quillmarsh...");
    // online() is read straight after the probe, so the probe has to be finished by the time it
    // returns. The event loop is not running yet, and the splash shows only what was last painted.
    link.probe();
    if (link.online()) return;
    try {
        if (!privileged_helper::can_offer_start()) return;
        splash->set_stage("Starting Quillmarsh...");
        auto [started, message] = privileged_helper::start_service();
        // A second probe is needed because the link still holds the result from before the start.
        // If this one fails too, start-up carries on offline.
        if (started) {
            link.probe();
        } else {
            app_logger()->debug("service start offer skipped: {}", message);
        }
    } catch (const std::exception& error) {
        app_logger()->debug("service start offer skipped: {}", error.what());
    }
}

// An empty object stands for every failure: offline, a refused call or an answer that is no
// object. Callers can then look keys up without checking and end with their defaults.
Json read_settings(ServiceLink& link) {
    if (!link.online()) return Json::object();
    const CallResult read = link.call_now("get_settings", Json::object());
    return read.ok() && read.value.is_object() ? read.value : Json::object();
}

// The running desktop: the window, the tray icon and the dialogs they open,
// over one link to the service. Lives on run_desktop's stack until the event
// loop ends.
class DesktopSession {
  public:
    DesktopSession(DesktopApplication& app, ServiceLink& link, const Json& settings)
        : app_(app),
          link_(link),
          gate_(text_setting(settings, "complexity_level", DEFAULT_COMPLEXITY)),
          policy_(text_setting(settings, "notification_level", DEFAULT_NOTIFICATION_LEVEL),
                  gate_.level()) {
        // policy_ takes its first level from gate_, so gate_ has to stay declared before it. This
        // listener keeps the two in step when the level changes later.
        gate_.on_change([this](const std::string& level) { policy_.set_complexity(level); });
        window_ = new DashboardWindow(&link_, &gate_, tab_actions());
        // Runs before on_status is set and before tray_ exists, so a status delivered in here
        // reaches only the window's pages. The tray gets the same status below, through
        // apply_status, before it starts.
        window_->seed_status(link_.last_probe_status);
        tray_ = new AgentTrayIcon(tray_callbacks(), &app_);
        window_->on_status = [this](const Json& status) { show_status(status); };
        window_->on_close_requested = [this] {
            // Closing may hide the window only while the tray icon is there to bring it back.
            // Without one, a hidden window could not be reached again, so the close becomes a
            // quit.
            if (tray_->is_active()) {
                window_->hide();
            } else {
                quit();
            }
        };
        tray_->apply_status(window_->status());
        tray_->start();
        screen_lock_ = std::make_unique<ScreenLockReporter>(&link_);
        // The link may have come online before the reporter connected to online_changed, and the
        // timer first fires after ten minutes, so the first report is asked for here.
        screen_lock_->report_now();
    }

    ~DesktopSession() {
        // The tray stops first because its callbacks use window_ and policy_. The window goes
        // while gate_ and the link, which it holds pointers to, still exist.
        tray_->stop();
        screen_lock_.reset();
        delete window_;
    }

    // Shows the window (unless `tray_only`) once its first content is in,
    // closing the splash then.
    void reveal_when_ready(bool tray_only, Splash* splash) {
        // Checks every 50 ms until the window has received its first status, which may also be the
        // null one that means offline. After three seconds only the splash text changes; the wait
        // itself has no limit. The splash is closed even when the window stays in the tray.
        reveal_.setInterval(50);
        const qint64 started = QDateTime::currentMSecsSinceEpoch();
        QObject::connect(&reveal_, &QTimer::timeout, [this, tray_only, splash, started] {
            if (window_->content_ready()) {
                reveal_.stop();
                splash->close();
                splash->deleteLater();
                if (!tray_only) show_window();
            } else if (QDateTime::currentMSecsSinceEpoch() - started > 3000) {
                splash->set_stage("Still working...");
            }
        });
        reveal_.start();
    }

    // Set-up is complete unless a reachable service says the device is not
    // enrolled; offline, there is nothing to ask.
    void offer_setup() {
        const Json& probed = link_.last_probe_status;
        // Online with enrolled false gives false, and the wizard is scheduled. Offline gives true,
        // but with no probe status qm_setup_seen stays unset, so show_status can still open the
        // wizard once the service answers.
        const bool setup_complete =
            !(link_.online() && probed.is_object()) || flag_of(probed, "enrolled");
        if (!setup_complete) {
            window_->setProperty("qm_setup_seen", true);
            QTimer::singleShot(WIZARD_DELAY_MS, [this] { open_wizard(); });
        } else if (link_.online() || probed.is_object()) {
            window_->setProperty("qm_setup_seen", true);
        }
    }

  private:
    // While the window is hidden behind the tray, dialogs get no parent and stand as windows of
    // their own.
    QWidget* dialog_parent() const { return window_->isVisible() ? window_ : nullptr; }

    void show_window() {
        window_->showNormal();
        window_->raise();
        window_->activateWindow();
    }

    void quit() {
        // Starts as true so that a question which cannot be shown does not trap the person in a
        // program that refuses to quit.
        bool confirmed = true;
        try {
            confirmed = ask(dialog_parent(), QUIT_TITLE, QUIT_BODY, "Quit");
        } catch (const std::exception& error) {
            app_logger()->warn("could not ask before quitting ({}) \u2014 quitting", error.what());
        }
        if (!confirmed) return;
        // The question promised that the connection ends: end it, bounded
        // in time, before the window goes.
        if (link_.online()) {
            // A separate client with a five-second limit on the same endpoint, because this call
            // blocks the UI thread. If it fails, the quit goes ahead and the failure is logged.
            const ipc::IpcClient client(link_.client().endpoint(), ipc::Seconds(5.0));
            const CallResult ended = request_through(client, "disconnect", Json::object());
            if (!ended.ok()) app_logger()->warn("could not disconnect on quit: {}", ended.sentence);
        }
        // exit(), not quit(): Qt's quit() first asks every window to close,
        // and the dashboard answers a close by hiding behind the tray.
        window_->setProperty("qm_quitting", true);
        // Makes exec() in run_desktop return 0, after which the session is destroyed there. The
        // property set above lets the window accept a close from now on.
        QCoreApplication::exit(0);
    }

    void open_diagnostics() {
        try {
            new DiagnosticsModal(dialog_parent(), &link_);
        } catch (const std::exception& error) {
            app_logger()->error("could not open diagnostics: {}", error.what());
        }
    }

    void open_request() {
        try {
            new AccessRequestModal(dialog_parent(), &link_);
        } catch (const std::exception& error) {
            app_logger()->error("could not open the request dialog: {}", error.what());
        }
    }

    void open_sign_in() { new SignInDialog(dialog_parent(), &link_); }

    void open_wizard() {
        if (*wizard_open_) return;
        try {
            auto* wizard = new FirstRunWizard(nullptr, &link_, [this] { show_window(); });
            *wizard_open_ = true;
            // The wizard may outlive this session at exit: the flag is shared.
            QObject::connect(wizard, &QObject::destroyed, [open = wizard_open_] { *open = false; });
        } catch (const std::exception& error) {
            app_logger()->error("could not open the setup wizard: {}", error.what());
        }
    }

    // A tray action shows its outcome at once: the status is asked for again
    // as soon as the service has answered, whether the window shows or not.
    void act(const std::string& method, const Json& payload) {
        // The poll follows failures as well, so the tray drops a "connecting" state that did not
        // come about.
        link_.call(method, payload, window_, [this, method](const CallResult& result) {
            if (!result.ok()) app_logger()->error("{} failed: {}", method, result.sentence);
            window_->poll_now();
        });
    }

    void show_status(const Json& status) {
        tray_->set_offline_reason(status.is_object() ? std::string() : link_.offline_headline());
        tray_->apply_status(status);
        // The wizard also opens when a service that was down at start-up
        // turns out to hold an unenrolled device.
        if (status.is_object() && (field(status, "enrolled") == false) && !*wizard_open_ &&
            window_->property("qm_setup_seen").toBool() == false) {
            // Marked before the delay runs out, so another status arriving in the meantime does
            // not schedule a second wizard.
            window_->setProperty("qm_setup_seen", true);
            QTimer::singleShot(WIZARD_DELAY_MS, [this] { open_wizard(); });
        }
    }

    // Fills in only what the session itself provides. The window's constructor adds link, gate and
    // refresh_status before it hands the context to the tabs.
    TabContext tab_actions() {
        TabContext actions;
        actions.open_sign_in = [this] { open_sign_in(); };
        actions.open_request_access = [this] { open_request(); };
        actions.open_diagnostics = [this] { open_diagnostics(); };
        actions.upload_logs = [this](std::function<void(bool, const std::string&)> done) {
            upload_logs(&link_, std::move(done));
        };
        actions.own_log_lines = [] { return own_log_lines(); };
        actions.settings_changed = [this](const Json& answer) {
            // Setting the level notifies the gate's listeners, which updates the policy's
            // complexity and lets the tabs apply the new level. The notification level is a
            // separate setting and is passed on by itself.
            gate_.set_level(text_setting(answer, "complexity_level", DEFAULT_COMPLEXITY));
            policy_.set_level(
                text_setting(answer, "notification_level", DEFAULT_NOTIFICATION_LEVEL));
            reconcile_login_item(answer);
        };
        return actions;
    }

    TrayCallbacks tray_callbacks() {
        TrayCallbacks callbacks;
        callbacks.on_open = [this] { show_window(); };
        callbacks.on_quit = [this] { quit(); };
        callbacks.on_settings = [this] { window_->show_tab("Settings"); };
        callbacks.on_about = [this] { window_->show_tab("About"); };
        callbacks.on_my_access = [this] { window_->show_tab("My Access"); };
        callbacks.on_fix_problem = [this] { open_diagnostics(); };
        callbacks.on_request_access = [this] { open_request(); };
        callbacks.on_sign_in = [this] { open_sign_in(); };
        callbacks.on_connect = [this] {
            // Shown before the service has answered, so that the click has a visible effect at
            // once; the poll that follows the call brings the real state.
            tray_->set_connecting(true);
            act("connect", Json::object());
        };
        callbacks.on_resume = callbacks.on_connect;
        callbacks.on_disconnect = [this] { act("disconnect", Json::object()); };
        // A pause is a disconnect with a time attached: 900 seconds is sent as {"pause_seconds":
        // 900}, whereas a plain disconnect sends an empty object.
        callbacks.on_pause = [this](int seconds) {
            act("disconnect", Json{{"pause_seconds", seconds}});
        };
        callbacks.on_protect_wifi = [this] { act("set_full_tunnel", Json{{"enabled", true}}); };
        callbacks.on_upload_logs = [this] {
            upload_logs(&link_, [this](bool ok, const std::string& sentence) {
                tray_->show_message(ok ? "Logs sent" : "Logs not sent", sentence);
            });
        };
        callbacks.interval_fn = [this] { return window_->poll_interval_ms(); };
        callbacks.status_age_fn = [this] { return window_->status_age(); };
        callbacks.on_copy_text = [](const std::string& text) {
            QGuiApplication::clipboard()->setText(qs(text));
        };
        callbacks.notify_fallback = [](const std::string& message, const std::string& title) {
            try {
                new Toast(nullptr, qs(message), qs(title));
            } catch (const std::exception& error) {
                app_logger()->debug("could not draw a toast: {}", error.what());
            }
        };
        callbacks.notify_policy = &policy_;
        return callbacks;
    }

    DesktopApplication& app_;
    ServiceLink& link_;
    ComplexityGate gate_;
    NotificationPolicy policy_;
    DashboardWindow* window_ = nullptr;
    AgentTrayIcon* tray_ = nullptr;
    std::unique_ptr<ScreenLockReporter> screen_lock_;
    // Shared with the wizard's destroyed handler, which may run after this session has ended and
    // must still have a valid flag to clear.
    std::shared_ptr<bool> wizard_open_ = std::make_shared<bool>(false);
    QTimer reveal_;
};

}  // namespace

int run_desktop(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Comes before logging, the guard and the Qt application, so the self-check also runs beside
    // an open copy and creates no window.
    if (wants_selfcheck(args)) return run_selfcheck(default_selfcheck_items());

    const ParseOutcome parsed = parse_options(args);
    if (!parsed.options) {
        // A message with exit code 0 is an answer the person asked for and goes to standard
        // output; any other is an error and goes to standard error.
        std::fputs(parsed.message.c_str(), parsed.exit_code == 0 ? stdout : stderr);
        return parsed.exit_code;
    }
    const Options options = *parsed.options;
    start_logging(options);

    // Before any window, cache or thread: a second copy must leave no trace.
    const GuardOutcome guard = acquire_single_instance(lock_file_path());
    if (guard.kind == GuardOutcome::ALREADY_RUNNING) {
        app_logger()->warn(ALREADY_RUNNING_WARNING);
        log_router::flush_all();
        return 0;
    }
    if (guard.kind == GuardOutcome::SKIPPED)
        app_logger()->debug("single-instance guard skipped ({}) \u2014 proceeding", guard.detail);

    // Installed before the application object, so that messages from Qt's own start-up reach the
    // log too.
    install_redraw_guard();
    DesktopApplication app(argc, argv);
    app.setApplicationName("Quillmarsh");
    app.setApplicationDisplayName("Quillmarsh");
    // Hiding the dashboard or closing a dialog can leave no window open. Qt would then end the
    // program, although the tray icon is meant to keep it running.
    app.setQuitOnLastWindowClosed(false);
    resolve_appearance(app, options.theme);

    const QString logo = QCoreApplication::applicationDirPath() + "/icons/" + SPLASH_LOGO;
    auto* splash = new Splash(QFile::exists(logo) ? logo : QString());
    splash->show();
    // The event loop starts only at exec(), and the calls below block. Without this the splash
    // might not be painted while the service is being reached.
    app.processEvents();

    ServiceLink link;
    reach_service(link, splash);
    splash->set_stage("Loading...");
    const Json settings = read_settings(link);
    reconcile_login_item(settings);

    int status = 0;
    {
        // The inner block ends the session before the last flush, so what its teardown logs is
        // written too, and while link and app, which it refers to, are still alive.
        DesktopSession session(app, link, settings);
        session.reveal_when_ready(options.tray_only, splash);
        session.offer_setup();
        status = app.exec();
    }
    log_router::flush_all();
    return status;
}

}  // namespace quillmarsh::desktop
