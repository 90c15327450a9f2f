// The window's widgets under QT_QPA_PLATFORM=offscreen, against the real
// service and the broker stand-in, and the real program for what only a whole
// process shows (the single-instance guard, --selfcheck).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "about_tab.h"
#include "activity_tab.h"
#include "catalogue.h"
#include "dashboard.h"
#include "dialogs.h"
#include "e2e_support.h"
#include "ipc/contract.h"
#include "ipc/server.h"
#include "launch.h"
#include "posture_fix.h"
#include "service_link.h"
#include "settings_tab.h"
#include "status_tab.h"
#include "status_view.h"
#include "texts.h"
#include "tray.h"
#include "ui_kit.h"
#include "wizard.h"

namespace fs = std::filesystem;
using quillmarsh::Json;
using quillmarsh::testing::AgentSandbox;
using quillmarsh::testing::read_text;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::StandinOptions;
using quillmarsh::testing::TempDir;
using namespace quillmarsh::desktop;
namespace texts = quillmarsh::desktop::texts;

namespace {

constexpr const char* KEY = "pk-desk-4f20aa";

// Holds no per-test state: the helpers are static, and each test builds its own sandbox or server,
// link and widgets. What the tests do share is the process-wide QApplication, so windows and
// settings left behind by one can be seen by the next.
class Desktop : public ::testing::Test {
  protected:
    // GoogleTest calls this once, before the first test of the suite. No QWidget may be
    // constructed until a QApplication exists, so it cannot wait for a test body.
    static void SetUpTestSuite() {
        // Qt allows one application object per process, so an existing one is kept instead of
        // building a second.
        if (QApplication::instance()) return;
        // Has to come before the constructor below, which picks and loads the platform plugin; set
        // later it would have no effect.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps a reference to argc and the argv pointers for its whole life. As
        // plain locals they would dangle once this function returned, hence the statics.
        static int argc = 1;
        static char name[] = "desktop_widget_test";
        static char* argv[] = {name, nullptr};
        // Not stored and not deleted: it has to outlive each test of the suite, and
        // QApplication::instance() is how it is found again.
        new QApplication(argc, argv);
        // By default, closing the last visible window asks the application to quit. Tests here
        // close dialogs and carry on, so that has to be switched off.
        QApplication::setQuitOnLastWindowClosed(false);
    }

    // Runs the event loop until `done` holds or `ms` pass.
    static bool wait_until(const std::function<bool()>& done, int ms = 20000) {
        // The condition is tested before the clock, so one that already holds returns true without
        // running the event loop, and there is one more look after the last pause. The limit is
        // therefore approximate: with ms = 2000 the loop ends at the first failed look after 2000
        // ms, roughly one 25 ms step later, plus whatever the condition itself costs.
        QElapsedTimer clock;
        clock.start();
        while (!done()) {
            if (clock.elapsed() > ms) return false;
            // qWait processes events while it waits, including deferred deletions. Link answers,
            // timers and dialogs that delete themselves depend on that; a plain sleep would stall
            // them and the condition would not come true.
            QTest::qWait(25);
        }
        return true;
    }

    // The options for tests that run the real service. Sign-ins are approved without a person, so
    // the wizard and the command line can go through the whole flow unattended.
    static StandinOptions standin_options() {
        StandinOptions options;
        options.provisioning_key = KEY;
        options.auto_approve = true;
        // The principal named here is the one the tests type into the identity page and pass to
        // the enrol command, so a change has to be made in all of those places.
        options.state = Json{{"sign_in", {{"interval", 1}, {"ttl_seconds", 60}}},
                             {"auto_approve_principal", "ana@corp.example"}};
        return options;
    }

    // Builds the path under the sandbox's own run directory, so a link or client made from it
    // talks to the service of that sandbox and not to one installed on the host.
    static std::string socket_in(const AgentSandbox& box) {
        return (box.dir() / "run" / quillmarsh::ipc::SOCKET_NAME).string();
    }

    // Depth-first search that returns the first match, testing an entry's own text before going
    // into its submenu. Ampersands are dropped from the menu's text, so an entry written "&Pause"
    // is found as "Pause", while a searched text containing an ampersand would find nothing.
    // Returns null when no entry matches, so callers check before they dereference.
    static QAction* action_named(QMenu* menu, const QString& text) {
        for (QAction* action : menu->actions()) {
            QString plain = action->text();
            plain.remove('&');
            if (plain == text) return action;
            if (action->menu())
                if (QAction* inner = action_named(action->menu(), text)) return inner;
        }
        return nullptr;
    }
};

// Looks at the effective user, which is what decides access to the credential store. Tests that
// need the store skip themselves when this is false.
bool root() {
    return ::geteuid() == 0;
}

}  // namespace

// Follows one device from not enrolled to connected through the wizard's pages, then uses that
// live connection to drive the tray menu. Each stage needs the one before it, which is why most
// steps are ASSERTs that end the test at once.
TEST_F(Desktop, WizardEnrolsSignsInAndConnectsThenTheTrayPauses) {
    // GTEST_SKIP returns from the test body, so it stands before the sandbox and no service is
    // started for nothing.
    if (!root()) GTEST_SKIP() << "the credential store (systemd-creds) needs root";
    AgentSandbox box(standin_options());
    box.start_service();
    ServiceLink link(socket_in(box));
    // The probe has its result ready when it returns: online() and last_probe_status are read
    // right after it, with no turn of the event loop.
    link.probe();
    ASSERT_TRUE(link.online());
    ASSERT_EQ(link.last_probe_status["enrolled"], false);

    bool finished = false;
    // Created with new because the wizard deletes itself after it is accepted. The callback writes
    // to a local of this test, so the wizard must be gone before the test returns.
    auto* wizard = new FirstRunWizard(nullptr, &link, [&] { finished = true; });
    // A QPointer turns null when its object is destroyed, which is how the end of the wizard is
    // observed below; a raw pointer would just dangle.
    QPointer<FirstRunWizard> alive(wizard);
    auto* key_page = static_cast<KeyPage*>(wizard->page(FirstRunWizard::KEY));
    key_page->key_edit()->setText(KEY);
    // Leaving the key page is not immediate: the page changes later, from the event loop, so the
    // next line waits for the identity page instead of comparing at once.
    wizard->next();
    ASSERT_TRUE(wait_until([&] { return wizard->currentId() == FirstRunWizard::IDENTITY; }));
    // The stand-in does not insist on a code: both ways in are offered.
    EXPECT_TRUE(wizard->require_code.has_value());
    auto* identity = static_cast<IdentityPage*>(wizard->page(FirstRunWizard::IDENTITY));
    EXPECT_TRUE(identity->use_principal()->isEnabled());
    identity->use_principal()->setChecked(true);
    identity->principal_edit()->setText("ana@corp.example");
    // Unlike the step from the key page, this one changes page within the call, so the page is
    // compared without a wait.
    wizard->next();
    ASSERT_EQ(wizard->currentId(), FirstRunWizard::ENROL);
    auto* enrol = static_cast<EnrolPage*>(wizard->page(FirstRunWizard::ENROL));
    // isComplete() is what QWizard asks before it enables Next, so waiting for it is waiting until
    // a person could go on. On a timeout the page's own result text is printed as the reason.
    ASSERT_TRUE(wait_until([&] { return enrol->isComplete(); }))
        << enrol->result()->text().toStdString();
    wizard->next();
    auto* sign_in = static_cast<SignInPage*>(wizard->page(FirstRunWizard::SIGN_IN));
    ASSERT_TRUE(wait_until([&] { return sign_in->signed_in(); }))
        << sign_in->state()->text().toStdString();
    wizard->next();
    ASSERT_EQ(wizard->currentId(), FirstRunWizard::DONE);
    wizard->accept();
    EXPECT_TRUE(finished);
    // The callback has already run inside accept(), but the deletion comes later, so it needs
    // turns of the event loop.
    EXPECT_TRUE(wait_until([&] { return alive.isNull(); }));

    // Asks the sandbox rather than the wizard, so it is the agent's own state that has to reach
    // "connected". The longer limit allows for the connection coming up after the sign-in.
    ASSERT_TRUE(wait_until([&] { return box.status()["state"] == "connected"; }, 30000))
        << box.status().dump();

    // The tray, driven through its menu against the same service.
    int pause_seconds = 0;
    TrayCallbacks callbacks;
    // The callbacks capture this test's locals by reference. The tray is declared after them and
    // after the link, so it is destroyed first and cannot call into something already gone.
    callbacks.on_pause = [&](int seconds) {
        pause_seconds = seconds;
        link.fire("disconnect", Json{{"pause_seconds", seconds}});
    };
    callbacks.on_connect = [&] { link.fire("connect"); };
    AgentTrayIcon tray(callbacks);
    // The tray is told the status by hand and does not follow the service here. That is why the
    // status is applied again after the pause before PAUSED is expected.
    tray.apply_status(box.status());
    EXPECT_EQ(tray.state(), TrayState::CONNECTED) << box.status().dump();
    QAction* pause = action_named(tray.menu(), "For 15 minutes");
    ASSERT_NE(pause, nullptr);
    EXPECT_TRUE(action_named(tray.menu(), "Pause")->isVisible());
    pause->trigger();
    // The menu speaks of minutes and the callback of seconds: "For 15 minutes" has to arrive as 15
    // * 60 = 900.
    EXPECT_EQ(pause_seconds, 15 * 60);
    // The request was only started by the click, so the service is polled until it reports the
    // pause itself.
    ASSERT_TRUE(wait_until([&] { return box.status()["paused"] == true; }));
    tray.apply_status(box.status());
    EXPECT_EQ(tray.state(), TrayState::PAUSED);
    EXPECT_NE(tray.tooltip().indexOf("Paused"), -1);
    QAction* resume = action_named(tray.menu(), "Resume");
    ASSERT_TRUE(resume && resume->isVisible());
    // While paused the menu offers Resume in place of Connect, so the two must not both be
    // visible.
    EXPECT_FALSE(action_named(tray.menu(), "Connect")->isVisible());
}

// Takes one window and one link through offline, online and offline again. Nothing is rebuilt in
// between, so each change has to reach widgets that already exist.
TEST_F(Desktop, OfflineWindowSaysSoEverywhereThenReconnectsByItself) {
    AgentSandbox box(standin_options());
    // The sandbox exists but its service has not been started, so there is no socket at this path
    // yet.
    ServiceLink link(socket_in(box));
    // A short interval lets the link find the service soon after it starts; further down the test
    // waits for online() without calling probe() again.
    link.set_reconnect_interval(200);
    link.probe();
    ASSERT_FALSE(link.online());

    ComplexityGate gate;
    DashboardWindow window(&link, &gate, TabContext{});
    // Hands the window the result of the failed probe before it is shown, so the offline wording
    // is there to read at once, without waiting for a poll.
    window.seed_status(link.last_probe_status);
    window.show();
    // No socket at all: the service isn't running, and the window says so
    // with what to do, not a generic could-not-read.
    const QString unreadable = QString::fromStdString(link.offline_sentence());
    EXPECT_TRUE(unreadable.contains("isn't running")) << unreadable.toStdString();
    EXPECT_TRUE(unreadable.contains("systemctl start")) << unreadable.toStdString();
    auto* status_tab = window.findChild<StatusTab*>("Status");
    ASSERT_NE(status_tab, nullptr);
    EXPECT_TRUE(status_tab->headline()->text().startsWith("Offline"));
    EXPECT_TRUE(status_tab->headline()->text().contains("isn't running"));
    // Every panel says why it has nothing; none is an empty list.
    for (auto* panel : window.findChildren<MethodPanel*>()) {
        // Ends the test at the first panel without a notice; the accessible name in the message
        // tells which one it was.
        ASSERT_TRUE(panel->showing_notice()) << panel->accessibleName().toStdString();
        EXPECT_FALSE(panel->notice()->text().isEmpty()) << panel->accessibleName().toStdString();
    }
    // The exemption is a dynamic property. A button that does not carry it gives an invalid
    // QVariant, which reads as false, so a new button counts as needing the service until it is
    // marked otherwise.
    for (auto* button : window.findChildren<QPushButton*>()) {
        // Controls that need no service (showing a licence text) stay usable.
        if (button->property("qm_local").toBool()) continue;
        EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
        // A disabled button explains itself: its tooltip has to be the same sentence the link
        // gives for being offline, word for word.
        EXPECT_EQ(button->toolTip(), unreadable) << button->text().toStdString();
    }

    // Fix my problem works without the service: it says why and what to do.
    {
        auto* fix = new DiagnosticsModal(nullptr, &link);
        QPointer<DiagnosticsModal> alive(fix);
        ASSERT_TRUE(wait_until([&] { return !fix->rows().empty(); }));
        // Offline there is one row, about the service itself, in place of the list of stages. The
        // count is asserted because the next lines index row 0.
        ASSERT_EQ(fix->rows().size(), 1u);
        EXPECT_EQ(fix->rows()[0].title, "The Quillmarsh service");
        EXPECT_EQ(fix->rows()[0].detail, unreadable);
        fix->close();
        EXPECT_TRUE(wait_until([&] { return alive.isNull(); }));
    }

    // The offline half above has run for every user by now; what follows starts the service and so
    // needs root.
    if (!root()) GTEST_SKIP() << "the service's credential store (systemd-creds) needs root";
    box.start_service();
    // The link has to come back by its own retry, since nothing here asks it to.
    ASSERT_TRUE(wait_until([&] { return link.online(); }));

    // With the service: a checklist of the self-check's stages, in words,
    // whatever the service's answer looks like inside.
    {
        auto* fix = new DiagnosticsModal(nullptr, &link);
        // The offline list has one row, so waiting for at least five tells the service's real
        // answer from it. The self-check gets a longer limit than the default.
        ASSERT_TRUE(wait_until([&] { return fix->rows().size() >= 5; }, 40000))
            << fix->summary()->text().toStdString();
        std::vector<QString> titles;
        for (const auto& row : fix->rows()) {
            titles.push_back(row.title);
            EXPECT_FALSE(row.detail.isEmpty()) << row.title.toStdString();
            EXPECT_FALSE(texts::looks_like_identifier(row.detail.toStdString()))
                << row.detail.toStdString();
            EXPECT_TRUE(row.state == "Fine" || row.state == "Problem" || row.state == "Not checked")
                << row.state.toStdString();
        }
        // The expected titles come from the texts table itself, so a stage added there is picked
        // up here. Comparing whole vectors also checks the order and that no stage is missing or
        // doubled.
        std::vector<QString> stages;
        for (const auto& stage : texts::diagnostics_stages())
            stages.push_back(QString::fromStdString(std::string(stage.label)));
        EXPECT_EQ(titles, stages);
        // A brace in the summary would mean that raw JSON had been put in front of the person.
        EXPECT_FALSE(fix->summary()->text().contains('{'));
        fix->close();
    }
    // The window's own update follows the link's change of state, so the headline is waited for
    // even though online() already holds.
    ASSERT_TRUE(wait_until([&] { return !status_tab->headline()->text().startsWith("Offline"); }));
    EXPECT_EQ(status_tab->headline()->text(), "Not connected");
    ASSERT_TRUE(window.status().is_object());
    EXPECT_EQ(window.status()["state"], "unenrolled");
    for (auto* button : window.findChildren<QPushButton*>()) {
        // Hidden buttons are passed over, including those on tabs that are not in front, because a
        // button that is not on offer may rightly stay disabled.
        if (button->isVisibleTo(&window)) {
            EXPECT_TRUE(button->isEnabled()) << button->text().toStdString();
        }
    }
    // Tabs backed by served methods fill in.
    window.show_tab("Settings");
    // The tabs are found by type and object name, and the object name is the same word that
    // show_tab takes.
    auto* settings = window.findChild<SettingsTab*>("Settings");
    auto* settings_panel = settings->findChild<MethodPanel*>();
    ASSERT_TRUE(wait_until([&] { return !settings_panel->showing_notice(); }));
    // Updates are checked in one place, the About tab; Settings points there.
    for (auto* button : settings->findChildren<QPushButton*>())
        EXPECT_FALSE(button->text().contains("update", Qt::CaseInsensitive))
            << button->text().toStdString();
    // One label with the pointer is enough, so the result is gathered over the labels and checked
    // after the loop.
    bool points_to_about = false;
    for (auto* label : settings->findChildren<QLabel*>())
        points_to_about = points_to_about || label->text().contains("About tab");
    EXPECT_TRUE(points_to_about);
    // The service reads this host's connections: a table, or the sentence
    // for a host without any, never the could-not-read notice.
    window.show_tab("Activity");
    auto* activity_panel = window.findChild<ActivityTab*>("Activity")->findChild<MethodPanel*>();
    // Which of the two endings comes depends on the connections of the host running the test, so
    // both are accepted. Any other notice keeps the condition false until the wait times out.
    ASSERT_TRUE(wait_until([&] {
        return !activity_panel->showing_notice() ||
               activity_panel->notice()->text() == "No connections were seen recently.";
    }));

    // And back offline when the service goes away.
    box.stop_service();
    // Asks for a poll now instead of waiting for the next regular one; the failed poll is what
    // turns the link offline.
    window.poll_now();
    ASSERT_TRUE(wait_until([&] { return !link.online(); }));
    EXPECT_TRUE(wait_until([&] { return status_tab->headline()->text().startsWith("Offline"); }));
}

// Every key the real service answers, in every state a person meets, has its
// words in the texts tables (or is left out there on purpose), and what is
// shown reads as words, not identifiers: a key the service starts sending
// cannot reach the window raw.
TEST_F(Desktop, EveryKeyTheServiceAnswersHasWords) {
    if (!root()) GTEST_SKIP() << "the service's credential store (systemd-creds) needs root";
    AgentSandbox box(standin_options());
    box.start_service();
    // Talks to the service directly, without a window or link, so what is checked is the service's
    // own answer.
    const quillmarsh::ipc::IpcClient client(socket_in(box), quillmarsh::ipc::Seconds(30.0));
    // Both lists gather findings over all the states and are reported once at the end, so one run
    // shows everything that lacks words instead of stopping at the first.
    std::vector<std::string> unworded, raw;
    std::set<std::string> seen_methods;
    // Asks for the answer behind each texts table in the service's current state, flattens it into
    // key/value maps, and looks each key up in that table. It does not change the state, so the
    // calls below have to stand between the right transitions. The state's name goes into each
    // finding.
    auto check = [&](const std::string& state) {
        // Tables may share a method. Keeping the answer means one request per method and state,
        // and tables that describe the same answer judge the same copy.
        std::map<std::string, Json> answers;
        for (const auto& table : texts::answer_tables()) {
            const std::string method(table.method);
            if (!answers.count(method)) {
                try {
                    answers[method] = client.request(method, Json::object());
                } catch (const std::exception& error) {
                    // A null answer is no object, so the table is skipped for this state. A method
                    // refused in every state is still caught, because the end of the test wants
                    // each one in seen_methods.
                    answers[method] = Json();  // refused in this state (not enrolled)
                }
            }
            const Json& answer = answers[method];
            if (!answer.is_object()) continue;
            seen_methods.insert(method);
            std::vector<Json> maps;
            // Without a rows key the answer itself is the map to check; with one, the maps are the
            // entries found under that key.
            if (table.rows_key.empty()) {
                maps.push_back(answer);
            } else {
                // A missing key gives null, which is neither array nor object, so no maps result
                // and nothing is reported for it.
                const Json rows = answer.value(std::string(table.rows_key), Json());
                if (rows.is_array()) {
                    for (const auto& row : rows) maps.push_back(row);
                } else if (rows.is_object()) {  // the self-check's stages, by name
                    // Each named entry becomes a map of its own: {"a": 1, "b": 2} turns into {"a":
                    // 1} and {"b": 2}. The name then goes through the same lookup as an ordinary
                    // key.
                    for (auto it = rows.begin(); it != rows.end(); ++it)
                        maps.push_back(Json{{it.key(), it.value()}});
                }
            }
            for (const auto& map : maps) {
                if (!map.is_object()) continue;
                for (auto it = map.begin(); it != map.end(); ++it) {
                    const auto* field = texts::find(table.fields, it.key());
                    // Spells out where a finding came from. Key k in the rows r of method m, met
                    // while paused, reads "paused: m.r[].k"; without rows it is "paused: m.k".
                    const std::string where =
                        state + ": " + method + "." +
                        (table.rows_key.empty() ? "" : std::string(table.rows_key) + "[].") +
                        it.key();
                    if (!field) {
                        unworded.push_back(where);
                        continue;
                    }
                    // A key meant for nobody counts as known, since it is listed in the table, but
                    // it is not shown and so its text is not judged.
                    if (field->audience == texts::Audience::NOBODY) continue;
                    if (table.method == "run_diagnostics") continue;  // titles only
                    // The whole map goes in with the value, so the wording of one key can take the
                    // neighbouring keys into account.
                    const std::string text = texts::format(*field, it.value(), map);
                    // A program's file on this host is its own business.
                    if (field->key == "path" || field->key == "app_name") continue;
                    if (texts::looks_like_identifier(text) ||
                        texts::looks_like_identifier(std::string(field->label)))
                        raw.push_back(where + " = " + text);
                }
            }
        }
    };
    check("not set up");
    auto enrol = box.cli({"enroll", "--principal", "ana@corp.example"}, std::string(KEY) + "\n");
    // Asserted because every later state builds on a device that is enrolled; after a failure here
    // the remaining checks would report noise.
    ASSERT_EQ(enrol.status, 0) << enrol.out << enrol.err;
    auto sign_in = box.cli({"sign-in"});
    ASSERT_EQ(sign_in.status, 0) << sign_in.out << sign_in.err;
    client.request("connect", Json::object());
    // The request returns before the connection is up, and checking "connected" too early would
    // examine some state in between.
    ASSERT_TRUE(wait_until([&] { return box.status()["state"] == "connected"; }, 30000))
        << box.status().dump();
    check("connected");

    // The detail level decides what shows: the device's identifier and the
    // service's version only for experts, at once when it changes.
    {
        // The link and window live in this block alone, so they are gone before the service is
        // paused and signed out below.
        ServiceLink link(socket_in(box));
        link.probe();
        ComplexityGate gate("novice");
        DashboardWindow window(&link, &gate, TabContext{});
        window.seed_status(link.last_probe_status);
        window.show();
        // Collects the row captions a person could see: visible labels ending in a colon. Labels
        // on a tab that is not in front are not visible to the window, so the tab has to be shown
        // before its captions are asked for.
        auto captions = [&](const char* tab) {
            QStringList out;
            for (auto* label : window.findChild<QWidget*>(tab)->findChildren<QLabel*>())
                if (label->isVisibleTo(&window) && label->text().endsWith(':'))
                    out << label->text();
            return out;
        };
        window.show_tab("Network");
        // The caption appears once the service's answer has been laid out, so seeing it shows that
        // the tab has been filled.
        ASSERT_TRUE(wait_until([&] { return captions("Network").contains("Trust:"); }));
        window.show_tab("Status");
        ASSERT_TRUE(wait_until([&] { return window.status().is_object(); }));
        EXPECT_FALSE(captions("Status").contains("Device ID:"));
        EXPECT_FALSE(captions("Status").contains("Service version:"));
        // Changes the level under a window that is already open; the rows have to follow without
        // reopening it.
        gate.set_level("expert");
        // New rows show on the next turn of the event loop.
        EXPECT_TRUE(wait_until([&] { return captions("Status").contains("Device ID:"); }, 2000));
        EXPECT_TRUE(captions("Status").contains("Service version:"));
        gate.set_level("novice");
        // No wait here, unlike for the expert rows: details that are no longer wanted must
        // disappear within the call.
        EXPECT_FALSE(captions("Status").contains("Device ID:"));
    }

    // 900 seconds leave ample time for the check of the paused state before the pause could run
    // out by itself.
    client.request("disconnect", Json{{"pause_seconds", 900}});
    ASSERT_TRUE(wait_until([&] { return box.status()["paused"] == true; }));
    check("paused");
    client.request("sign_out", Json::object());
    check("signed out");
    EXPECT_TRUE(unworded.empty()) << ::testing::PrintToString(unworded);
    EXPECT_TRUE(raw.empty()) << ::testing::PrintToString(raw);
    // Guards against an empty success: a method that gave no object in any of the four states
    // would otherwise have had its keys checked by nobody.
    for (const auto& table : texts::answer_tables())
        EXPECT_TRUE(seen_methods.count(std::string(table.method))) << table.method;
}

TEST_F(Desktop, TextFromOutsideIsNeverMarkup) {
    // Nothing exists at this path and the link is not probed; everything the window shows here
    // comes from the seeded status.
    ServiceLink link(std::string("/nonexistent/agent.sock"));
    ComplexityGate gate;
    DashboardWindow window(&link, &gate, TabContext{});
    // Qt labels guess the format by default and would draw this tag as bold text. With the format
    // fixed to plain text, the angle brackets stay visible as typed.
    const std::string tag = "<b>x</b>";
    // Puts the tag into fields whose text comes from outside the window, at the top level as well
    // as nested in objects and in the list of checks, while the states themselves stay real
    // values.
    Json status{{"state", "blocked"},
                {"reason", tag},
                {"enrolled", true},
                {"site_name", tag},
                {"tunnel_mode", "split_include"},
                {"paused_until_text", tag},
                {"debug_logging_notice", tag},
                {"kill_switch", {{"engaged", true}, {"state", tag}}},
                {"sign_in", {{"state", "denied"}, {"reason", tag}}},
                {"checks", Json::array({{{"label", tag}, {"status", tag}, {"required", true}}})}};
    window.seed_status(status);
    window.show();
    int shown = 0;
    for (QLabel* label : window.findChildren<QLabel*>()) {
        // text() gives back the string as it was set, whatever the format, so a label that would
        // draw the tag as bold is found too.
        if (!label->text().contains("<b>")) continue;
        ++shown;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->accessibleName().toStdString();
    }
    // Keeps the loop from passing on nothing: if the fields were no longer displayed, no label
    // would contain the tag and no format would have been checked.
    EXPECT_GE(shown, 4);
    auto* tab = window.findChild<StatusTab*>("Status");
    EXPECT_EQ(tab->headline()->text(), "Blocked");

    // The sign-in dialog shows the cloud's refusal the same way.
    auto* dialog = new SignInDialog(nullptr, &link);
    // Gives the dialog an answer directly, as if the service had sent it, so the refusal can be
    // checked without a service.
    dialog->show_answer(Json{{"state", "denied"}, {"reason", tag}, {"user_code", tag}});
    EXPECT_EQ(dialog->code()->text(), QString::fromStdString(tag));
    EXPECT_EQ(dialog->code()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(dialog->state()->text().contains("<b>x</b>"));
    // signed_out and unknown are different facts.
    dialog->show_answer(Json{{"state", "signed_out"}});
    // Kept as a copy, because the next answer overwrites the label.
    const QString signed_out = dialog->state()->text();
    dialog->show_answer(Json{{"state", "unknown"}});
    EXPECT_NE(dialog->state()->text(), signed_out);
    dialog->close();

    // The tray's tooltip is read as markup by some tray hosts.
    AgentTrayIcon tray(TrayCallbacks{});
    tray.apply_status(status);
    // Stricter than for the labels. There the tag may stay as long as the format is plain; a
    // tooltip has no format to set, so the tag itself must not be in it.
    EXPECT_FALSE(tray.tooltip().contains("<b>"));
}

// Walks one tray through disconnected, connected, blocked and connected again, counting toasts. At
// "quiet" the first connection gives 0 and the block gives 1; after the change to "normal" the
// same connection brings the count to 2.
TEST_F(Desktop, TrayNoticesFollowThePolicyAndFallBackToToasts) {
    std::vector<std::string> toasts;
    NotificationPolicy policy("quiet", "novice");
    TrayCallbacks callbacks;
    // The tray gets a pointer, so a later set_level on this object applies to the tray that
    // already exists. The policy is declared before the tray and therefore outlives it.
    callbacks.notify_policy = &policy;
    callbacks.notify_fallback = [&](const std::string& message, const std::string&) {
        toasts.push_back(message);
    };
    AgentTrayIcon tray(callbacks);  // never shown: no tray host offscreen
    const Json connected{{"state", "connected"}, {"connected", true}, {"enrolled", true}};
    const Json blocked{
        {"state", "blocked"}, {"reason", "Turn the firewall on."}, {"enrolled", true}};
    // Sets a starting state, so that the next status is a change from disconnected to connected
    // and not merely the first one seen.
    tray.apply_status(Json{{"state", "disconnected"}, {"enrolled", true}});
    tray.apply_status(connected);
    EXPECT_TRUE(toasts.empty());  // quiet: a routine change
    tray.apply_status(blocked);
    // Asserted because the next line reads the first element. The toast has to carry the reason
    // itself, which tells the person what to do.
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0], "Turn the firewall on.");
    policy.set_level("normal");
    tray.apply_status(connected);
    EXPECT_EQ(toasts.size(), 2u);
    // The pictures differ for every state, not only in colour.
    std::set<qint64> keys;
    for (auto state : {TrayState::CONNECTED, TrayState::CONNECTING, TrayState::PAUSED,
                       TrayState::BLOCKED, TrayState::DISCONNECTED, TrayState::OFFLINE}) {
        // Turning the picture grey removes the hue, so two icons that differ in nothing but colour
        // of equal brightness would come out alike.
        const QImage grey = AgentTrayIcon::icon_for(state).pixmap(64, 64).toImage().convertToFormat(
            QImage::Format_Grayscale8);
        qint64 sum = 0;
        for (int y = 0; y < grey.height(); ++y)
            for (int x = 0; x < grey.width(); ++x) sum = sum * 31 + qGray(grey.pixel(x, y)) / 64;
        keys.insert(sum);
    }
    EXPECT_EQ(keys.size(), 6u);
}

TEST_F(Desktop, EveryInteractiveControlHasAnAccessibleName) {
    ServiceLink link(std::string("/nonexistent/agent.sock"));
    ComplexityGate gate;
    DashboardWindow window(&link, &gate, TabContext{});
    // Seeds a connected but signed-out status with one check, so the walk meets the controls
    // belonging to those facts without needing a service.
    window.seed_status(Json{{"state", "connected"},
                            {"connected", true},
                            {"enrolled", true},
                            {"sign_in", {{"state", "signed_out"}}},
                            {"checks", Json::array({{{"label", "Disk"}, {"status", "pass"}}})}});
    window.show();
    auto* wizard = new FirstRunWizard(nullptr, &link, {});
    auto* request = new AccessRequestModal(nullptr, &link);
    auto* sign_in = new SignInDialog(nullptr, &link);
    AgentTrayIcon tray(TrayCallbacks{});
    tray.apply_status(window.status());
    // The menu is opened because entries of a closed menu report themselves as invisible, and the
    // walk does not count invisible controls.
    tray.menu()->popup(QPoint(10, 10));

    // Roles a person can operate. Names are not demanded of other roles such as plain text, but
    // the walk still goes through them to reach their children.
    const std::set<QAccessible::Role> interactive = {
        QAccessible::PushButton, QAccessible::CheckBox,     QAccessible::RadioButton,
        QAccessible::ComboBox,   QAccessible::EditableText, QAccessible::SpinBox,
        QAccessible::PageTab,    QAccessible::Slider,       QAccessible::ButtonMenu,
        QAccessible::MenuItem,   QAccessible::Table};
    std::vector<std::string> unnamed;
    int seen = 0;
    // A std::function rather than a plain lambda, because the body calls itself by name for each
    // child. It visits the whole accessibility tree below a node, which is what a screen reader
    // gets, instead of the widget tree.
    std::function<void(QAccessibleInterface*, const std::string&)> walk =
        [&](QAccessibleInterface* node, const std::string& path) {
            if (!node || !node->isValid()) return;
            const auto role = node->role();
            // The trail of numeric roles is the only hint available for a control that has no
            // name; it leads from the root's class name down to the control.
            const std::string here = path + "/" + std::to_string(int(role));
            if (interactive.count(role) && !node->state().invisible) {
                ++seen;
                // A name made of spaces counts as missing, since a screen reader would have
                // nothing to say.
                if (node->text(QAccessible::Name).trimmed().isEmpty()) unnamed.push_back(here);
            }
            for (int i = 0; i < node->childCount(); ++i) walk(node->child(i), here);
        };
    // The list names its element type because the pointers have different classes, and a common
    // one could not be deduced from them.
    for (QObject* root :
         std::initializer_list<QObject*>{&window, wizard, request, sign_in, tray.menu()}) {
        const std::string name = root->metaObject()->className();
        // Walk every tab, not only the one in front.
        if (root == &window) {
            auto* tabs = window.findChild<QTabWidget*>();
            // Pages behind the front one are invisible, so each is brought forward before its
            // walk. Controls outside the pages are met again on each round, which makes the count
            // one of visits, not of distinct controls.
            for (int i = 0; i < tabs->count(); ++i) {
                tabs->setCurrentIndex(i);
                walk(QAccessible::queryAccessibleInterface(root), name + ":" + std::to_string(i));
            }
            continue;
        }
        walk(QAccessible::queryAccessibleInterface(root), name);
    }
    // Shows that the walk reached a real amount of interface; with few controls seen, an empty
    // list of unnamed ones would prove little.
    EXPECT_GT(seen, 40);
    EXPECT_TRUE(unnamed.empty()) << ::testing::PrintToString(unnamed);
    tray.menu()->hide();
    wizard->close();
    request->close();
    sign_in->close();
}

// The About tab against a real IPC server whose handlers count what reaches
// them: version and device, the catalogue by category with each licence's
// name and header, full texts on demand (also offline), the trademark notice,
// and the update check, which offers nothing to install when no newer version
// is found. QM_SHOT_DIR, when set, receives a picture of the tab.
TEST_F(Desktop, AboutTabShowsTheCatalogueLicenceTextsAndUpdates) {
    namespace lic = quillmarsh::licensing;
    TempDir dir;
    // The handlers raise it on the server's side while the test reads it, hence the atomic.
    std::atomic<int> update_calls{0};
    quillmarsh::ipc::HandlerTable table{
        {"get_status",
         [](const Json&) {
             return Json{{"state", "connected"}, {"enrolled", true}};
         }},
        {"get_identity",
         [](const Json&) {
             return Json{{"device_id", "dev-7f3a"},
                         {"org_name", "Example Corp"},
                         {"agent_version", "0.1.0"},
                         {"platform", "linux"}};
         }},
        {"check_for_update",
         [&](const Json&) {
             ++update_calls;
             return Json{{"available", false}, {"reason", "No newer version is offered."}};
         }},
        {"apply_update", [&](const Json&) {
             // Shares the counter with the update check, so an install nobody asked for would show
             // up below as a count that went on rising.
             ++update_calls;
             return Json::object();
         }}};
    quillmarsh::ipc::IpcServerOptions options;
    options.socket_path = dir / "agent.sock";
    // Accepts every caller, so the test does not depend on the user it runs as. Unlike the tests
    // with the real service it needs no root.
    options.authoriser = [](std::optional<std::int64_t>) { return true; };
    quillmarsh::ipc::IpcServer server(table, options);
    server.start();
    ServiceLink link(options.socket_path->string());
    link.probe();
    ASSERT_TRUE(link.online());

    ComplexityGate gate;
    DashboardWindow window(&link, &gate, TabContext{});
    window.resize(880, 620);
    window.seed_status(link.last_probe_status);
    window.show();
    window.show_tab("About");
    auto* about = window.findChild<AboutTab*>("About");
    ASSERT_NE(about, nullptr);
    auto* device = about->findChild<MethodPanel*>();
    // The notice goes away once get_identity has been answered; before that, the version label
    // could not be expected.
    ASSERT_TRUE(wait_until([&] { return !device->showing_notice(); }));
    bool version_shown = false, trademark_shown = false;
    for (auto* label : about->findChildren<QLabel*>()) {
        version_shown |= label->text() == "Quillmarsh Agent 0.1.0";
        trademark_shown |= label->text() == QString(lic::TRADEMARK_NOTICE);
    }
    EXPECT_TRUE(version_shown);
    EXPECT_TRUE(trademark_shown);

    // The catalogue, category by category, with display names.
    QTreeWidget* tree = about->components();
    const auto by_category = lic::get_components_by_category();
    // Asserted because the loop uses the tree's index to reach into the catalogue; with unequal
    // counts it would read past the end.
    ASSERT_EQ(tree->topLevelItemCount(), static_cast<int>(by_category.size()));
    QTreeWidgetItem* qt_row = nullptr;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        auto* heading = tree->topLevelItem(i);
        const auto& [category, list] = by_category[static_cast<std::size_t>(i)];
        EXPECT_EQ(heading->text(0).toStdString(), lic::CATEGORY_LABELS().at(category));
        ASSERT_EQ(heading->childCount(), static_cast<int>(list.size())) << category;
        for (int j = 0; j < heading->childCount(); ++j) {
            auto* row = heading->child(j);
            // Column 0 holds the component's name and column 2 its licence's name. Comparing by
            // index also fixes the order of the rows.
            EXPECT_EQ(row->text(0).toStdString(), list[static_cast<std::size_t>(j)].name);
            EXPECT_EQ(row->text(2).toStdString(), list[static_cast<std::size_t>(j)].license_name());
            // Remembered for the licence checks further on, which need a component with a choice
            // of several licences.
            if (row->text(0) == "Qt") qt_row = row;
        }
    }
    ASSERT_NE(qt_row, nullptr);

    // A licence's header at once, its full texts on demand.
    tree->setCurrentItem(qt_row);
    EXPECT_EQ(about->licence_header()->text().toStdString(),
              lic::spdx_header("LGPL-3.0-only OR GPL-2.0-only OR GPL-3.0-only"));
    // Selecting a component shows its header alone; the long text stays hidden until the button is
    // pressed.
    EXPECT_FALSE(about->licence_text()->isVisible());
    ASSERT_TRUE(about->show_text_button()->isEnabled());
    QTest::mouseClick(about->show_text_button(), Qt::LeftButton);
    EXPECT_TRUE(about->licence_text()->isVisible());
    const QString text = about->licence_text()->toPlainText();
    // The expression offers three licences joined by OR, so the one text box has to hold the full
    // text of each.
    for (const char* atom : {"LGPL-3.0-only", "GPL-2.0-only", "GPL-3.0-only"})
        EXPECT_TRUE(text.contains(QString::fromStdString(lic::LICENSE_TEXTS().at(atom)))) << atom;
    // Off unless the variable is set. The result of save() is not looked at, and save() does not
    // create the directory, so a bad path gives no picture but no failure either.
    if (const char* shots = std::getenv("QM_SHOT_DIR")) {
        QTest::qWait(200);
        window.grab().save(QString(shots) + "/tab-about.png");
    }
    // A category heading is no component: nothing to show.
    tree->setCurrentItem(tree->topLevelItem(0));
    EXPECT_FALSE(about->show_text_button()->isEnabled());
    EXPECT_FALSE(about->licence_text()->isVisible());

    // Update check and install.
    ASSERT_TRUE(about->check_button()->isEnabled());
    QTest::mouseClick(about->check_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_until(
        [&] { return about->update_result()->text() == "No newer version is offered."; }));
    // Remembers the count as it stands after the check instead of expecting a fixed number; what
    // matters is that it does not rise any more.
    const int checks = update_calls.load();
    // Nothing offered: there is nothing to install, so no button for it.
    EXPECT_FALSE(about->install_button()->isVisible());
    // Gives a stray call time to arrive, since comparing at once could miss one still on its way.
    QTest::qWait(100);
    EXPECT_EQ(update_calls.load(), checks);
    EXPECT_TRUE(link.online());

    // Offline, the update buttons wait for the service; the licences do not.
    server.stop();
    // Sets the state directly instead of waiting for a poll to notice, so the buttons can be
    // checked without a delay.
    link.set_online(false);
    EXPECT_FALSE(about->check_button()->isEnabled());
    // A category heading is still selected from the earlier step, so the component is chosen again
    // before its button is judged.
    tree->setCurrentItem(qt_row);
    EXPECT_TRUE(about->show_text_button()->isEnabled());
}

namespace {

// Owns a child process: a failed ASSERT leaves the test early, and the destructor then still ends
// the child. Set pid to -1 once the process has been waited for, because the kernel may hand the
// number to another process.
struct Program {
    pid_t pid = -1;
    ~Program() {
        // Has to be strictly positive: kill() takes 0 as the caller's process group and -1 as
        // every process it may signal.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            // Collects the exit status, so no zombie is left behind for the rest of the run.
            quillmarsh::testing::wait_exit(pid, std::chrono::seconds(5));
        }
    }
};

}  // namespace

TEST_F(Desktop, FixButtonAsksTheServiceAndOpensThePanelItNamesInThisSession) {
    TempDir dir;
    // A stand-in settings panel on PATH that records how it was started.
    const fs::path panel = dir / "bin" / "gnome-control-center";
    const fs::path ran = dir / "ran.txt";
    fs::create_directories(panel.parent_path());
    quillmarsh::testing::write_text(panel, "#!/bin/sh\necho \"$@\" > " + ran.string() +
                                               ".tmp && /bin/mv " + ran.string() + ".tmp " +
                                               ran.string() + "\n");
    // A freshly written file is not executable, and without this the panel could not be started.
    fs::permissions(panel, fs::perms::owner_all);
    // Replaces PATH instead of extending it, so a settings program installed on the host cannot be
    // started by the click.
    ScopedEnv path("PATH", panel.parent_path().string());
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
    ScopedEnv sudo("SUDO_UID", std::nullopt), pkexec("PKEXEC_UID", std::nullopt);

    std::mutex asked_mutex;
    std::vector<Json> asked;
    // Copies the list under the lock, so the test compares its own copy while the handler remains
    // free to append.
    const auto asked_copy = [&] {
        std::lock_guard<std::mutex> lock(asked_mutex);
        return asked;
    };
    quillmarsh::ipc::HandlerTable table{
        {"get_status",
         [](const Json&) {
             return Json{{"state", "connected"}, {"enrolled", true}};
         }},
        {"get_posture",
         [](const Json&) {
             // One required check fails and one passes. Just the failing one may lead to a button,
             // which is why a single button is expected below.
             return Json{{"checks",
                          {{{"id", "screen_lock"},
                            {"label", "Screen lock"},
                            {"signals", {"screen_lock"}},
                            {"status", "fail"},
                            {"required", true},
                            {"pane", "lock_screen"}},
                           {{"id", "disk_encryption"},
                            {"label", "Disk encryption"},
                            {"signals", {"disk_encrypted"}},
                            {"status", "pass"},
                            {"required", true},
                            {"pane", "privacy_security"}}}}};
         }},
        {"open_os_setting", [&](const Json& payload) {
             std::lock_guard<std::mutex> lock(asked_mutex);
             // Records the request as it came in; the answer then leaves the opening to the
             // caller, with "opened" false and "open_in_session" true. The caller is this test
             // process, so the PATH set above is the one that counts.
             asked.push_back(payload);
             // The Linux service's answer: it names the pane, the session opens it.
             return Json{{"opened", false},           {"pane", "lock_screen"},
                         {"where", "Open Settings."}, {"reason", "opens in your session"},
                         {"argv", nullptr},           {"dry_run", false},
                         {"open_in_session", true}};
         }}};
    quillmarsh::ipc::IpcServerOptions options;
    options.socket_path = dir / "agent.sock";
    options.authoriser = [](std::optional<std::int64_t>) { return true; };
    quillmarsh::ipc::IpcServer server(table, options);
    server.start();
    ServiceLink link(options.socket_path->string());
    link.probe();
    ASSERT_TRUE(link.online());

    ComplexityGate gate;
    DashboardWindow window(&link, &gate, TabContext{});
    window.seed_status(link.last_probe_status);
    window.show();
    window.show_tab("Protection");
    auto* fixes = window.findChild<PostureFixes*>();
    ASSERT_NE(fixes, nullptr);
    // One button: the failed check; the passing one has nothing to fix.
    ASSERT_TRUE(wait_until([&] { return !fixes->buttons().empty(); }));
    ASSERT_EQ(fixes->buttons().size(), 1u);
    QPushButton* fix = fixes->buttons().front();
    EXPECT_EQ(fix->accessibleName(), "Fix Screen lock");
    QTest::mouseClick(fix, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return fs::exists(ran); }, 10000));
    // The pane "lock_screen" has become the panel's argument "screen"; the line break comes from
    // echo.
    EXPECT_EQ(read_text(ran), "screen\n");
    ASSERT_EQ(asked_copy().size(), 1u);
    // Compares the whole payload, so the request must carry this one key and nothing more.
    EXPECT_EQ(asked_copy()[0], Json({{"signal", "screen_lock"}}));
    ASSERT_TRUE(wait_until([&] { return fixes->note()->isVisible(); }));
    EXPECT_EQ(fixes->note()->text(), "Opened the settings for Screen lock.");
    server.stop();
}

// Runs the real program several times against one lock file: a first copy holds it, a second gives
// way, the first is killed, a third takes over, and a self-check runs beside it. The order
// matters, since each step relies on who holds the lock after the one before.
TEST_F(Desktop, SecondCopyExitsAtOnceAndACrashLeavesNoStaleLock) {
    TempDir dir;
    fs::create_directories(dir / "run");
    // All the directories point into the temporary one, so neither the lock nor the log of a real
    // session is touched. The service's directory is not created, which makes each copy start
    // offline.
    const std::vector<std::string> env = {
        "XDG_RUNTIME_DIR=" + (dir / "run").string(),
        "XDG_STATE_HOME=" + (dir / "state").string(),
        "XDG_CONFIG_HOME=" + (dir / "config").string(),
        "HOME=" + dir.path().string(),
        "QT_QPA_PLATFORM=offscreen",
        "QUILLMARSH_AGENT_RUNTIME_DIR=" + (dir / "no-service").string(),
        "PATH=/usr/bin:/bin",
    };
    quillmarsh::testing::write_text(dir / "empty", "");
    // The tag names the output files, so each process has its own and a failed wait can print the
    // right one.
    auto start = [&](const std::vector<std::string>& args, const std::string& tag) {
        return quillmarsh::testing::spawn_process(QM_DESKTOP_BINARY, args, env, dir / "empty",
                                                  dir / (tag + ".out"), dir / (tag + ".err"));
    };
    // Must be the same path the program works out for itself, user number included: for user 1000
    // the name is quillmarsh-gui-1000.lock. With another name the probe below would look at a lock
    // nobody holds.
    const fs::path lock = dir / "run" / ("quillmarsh-gui-" + std::to_string(::getuid()) + ".lock");
    // Finds out by trying to take the lock. A descriptor of 0 or more means this test got it, and
    // it is closed at once to give it back; otherwise the outcome tells whether another process
    // holds it.
    auto held_elsewhere = [&] {
        GuardOutcome probe = acquire_single_instance(lock);
        if (probe.fd >= 0) ::close(probe.fd);
        return probe.kind == GuardOutcome::ALREADY_RUNNING;
    };
    const fs::path log = dir / "state" / "quillmarsh-agent" / "logs" / "ui.log";

    Program first;
    first.pid = start({"--trayonly", "--debug"}, "first");
    // The second copy may start only after the first holds the lock; without this wait it would be
    // open which of the two gives way.
    ASSERT_TRUE(wait_until(held_elsewhere)) << read_text(dir / "first.err");

    Program second;
    second.pid = start({"--tray"}, "second");
    // Giving way to a running copy is a normal end, so the exit status has to be 0 and not an
    // error.
    EXPECT_EQ(quillmarsh::testing::wait_exit(second.pid, std::chrono::seconds(20)), 0);
    second.pid = -1;
    // Both copies write to the same log, as they share the state directory, so the second one's
    // warning is found there after it has gone.
    EXPECT_NE(read_text(log).find(ALREADY_RUNNING_WARNING), std::string::npos) << read_text(log);
    // The first copy says so once its start-up probe of the service fails,
    // which on a loaded machine can come after it took the lock.
    EXPECT_TRUE(wait_until([&] {
        return read_text(log).find("offline mode") != std::string::npos;
    })) << read_text(log);

    ::kill(first.pid, SIGKILL);
    // SIGKILL cannot be caught, so the first copy had no chance to tidy up, and its lock has to
    // vanish with the process. Waiting here makes sure it is gone before the next copy starts.
    quillmarsh::testing::wait_exit(first.pid, std::chrono::seconds(5));
    first.pid = -1;
    Program third;
    third.pid = start({"--minimized"}, "third");
    // The first two copies have been waited for, so a lock held by someone else can now only
    // belong to the third.
    EXPECT_TRUE(wait_until(held_elsewhere)) << read_text(dir / "third.err");

    // --selfcheck wins wherever it stands, even beside a running copy; and
    // quillmarsh-agent --gui hands over to the window's program.
    Program check;
    // The third copy is still running and holds the lock, yet this has to finish with 0. The
    // option stands last, after another option and its value, to show that its position does not
    // matter.
    check.pid = quillmarsh::testing::spawn_process(
        QM_CLI_BINARY, {"--gui", "--theme", "dark", "--selfcheck"}, env, dir / "empty",
        dir / "check.out", dir / "check.err");
    EXPECT_EQ(quillmarsh::testing::wait_exit(check.pid, std::chrono::seconds(20)), 0);
    check.pid = -1;
    // The whole output is compared, so any further line on standard output would fail the test.
    EXPECT_EQ(read_text(dir / "check.out"), "SELFCHECK OK\n");
}
