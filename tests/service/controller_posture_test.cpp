// The controller's posture flow against the broker stand-in over real TLS
// with its pin and the real credential store (systemd-creds, which needs
// root). The machine's collector is a fake so that the signals are known;
// everything after it (merge, normaliser, preview, broker) is real.
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent_controller.h"
#include "ipc_handlers.h"
#include "platform/backends/os_settings.h"
#include "platform/backends/posture.h"
#include "platform/platform_dispatch.h"
#include "standin_fixture.h"
#include "support/test_support.h"
#include "utils/errors.h"
#include "utils/log_router.h"

namespace pd = quillmarsh::platform_dispatch;
using quillmarsh::Json;
using quillmarsh::service::AgentController;
using quillmarsh::testing::StandinOptions;

namespace {

constexpr const char* KEY = "pk-posture-8812";

// Stands in for the machine's signal collector. The lock lets a test replace the answer while a
// controller thread may be collecting, and each collect returns a copy.
class FakeCollector : public pd::PostureBackend {
  public:
    Json collect() noexcept override {
        std::lock_guard<std::mutex> lock(mutex);
        return answer;
    }
    // Replaces the whole answer rather than merging: a signal missing from the new value is no
    // longer reported by the machine.
    void set(Json value) {
        std::lock_guard<std::mutex> lock(mutex);
        answer = std::move(value);
    }
    std::mutex mutex;
    // The screen lock is left out, as a service collector leaves it.
    Json answer = {{"disk_encrypted", true},
                   {"firewall_enabled", false},
                   {"os_version", "12"},
                   {"raw", {{"collector", "fake"}}}};
};

// Opens nothing. It records the pane it was asked for and returns a fixed success, so a test can
// check which pane a signal was mapped to.
class FakeOpener : public pd::OsSettingsBackend {
  public:
    Json open_pane(const std::string& pane) override {
        asked.push_back(pane);
        return Json{{"opened", true},    {"pane", pane},        {"where", nullptr},
                    {"reason", nullptr}, {"argv", {"x", pane}}, {"dry_run", false}};
    }
    bool available() override { return true; }
    std::vector<std::string> asked;
};

class PostureTest : public quillmarsh::testing::StandinControllerTest {
  protected:
    void SetUp() override {
        StandinControllerTest::SetUp();
        if (IsSkipped()) return;
        StandinOptions options;
        options.provisioning_key = KEY;
        options.state = Json{{"provisioning_keys", {{{"key", KEY}, {"uses", 5}}}}};
        start_standin(options);
        // Built and loaded but not enrolled; tests that need an enrolled device call enroll()
        // themselves, and others rely on its absence.
        controller = std::make_shared<AgentController>();
        controller->load_state();
    }
    void enroll() {
        controller->enrolment().enroll(KEY, "ana@example.com", std::nullopt);
        // Forgets the enrolment traffic, so that later counts cover what the test itself caused.
        standin->clear_requests();
    }
    // Sets the signals the organisation requires. Passing null withdraws them, after which a
    // heartbeat carries no requirements.
    void require(const Json& signals) {
        standin->admin("POST", "/admin/config", Json{{"posture", {{"required_signals", signals}}}});
    }
    int posture_reports() {
        int n = 0;
        // Matches the text anywhere in the path, so the device id in the middle does not matter.
        for (const auto& r : standin->requests())
            if (r["path"].get<std::string>().find("/posture") != std::string::npos) ++n;
        return n;
    }
    static std::size_t count(const std::string& text, const std::string& needle) {
        std::size_t n = 0;
        // The search resumes one character after each hit, so overlapping hits count too: "aa"
        // occurs twice in "aaa".
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }

    std::shared_ptr<FakeCollector> collector = std::make_shared<FakeCollector>();
    // Declared after collector because members are initialised in order and this one uses it. Both
    // exist before SetUp runs, so the controller is created with the fake already in place.
    pd::ScopedBackendOverride collector_override{pd::BackendKind::Posture, collector};
};

}  // namespace

TEST_F(PostureTest, ReportsToTheBrokerAndKeepsItsVerdict) {
    enroll();
    // Two plain strings in braces make an array, not a map, which is the list form the requirement
    // needs.
    require(Json{"disk_encrypted", "screen_lock"});
    // The desktop session fills the one signal the service cannot see.
    EXPECT_EQ(controller->posture_reporter().report_user_posture(
                  Json{{"signals", {{"screen_lock", true}}}})["accepted"],
              true);

    // True asks for a report to the broker, and the count shows that exactly one was sent.
    const Json answer = controller->posture(true);
    EXPECT_EQ(posture_reports(), 1);
    // Both required signals are true, so the broker passes the device although the firewall is
    // off; that signal is not required.
    EXPECT_EQ(answer["verdict"], "pass");
    EXPECT_EQ(answer["signals"]["screen_lock"], true);
    EXPECT_EQ(answer["signals"]["av_present"], nullptr);  // undetermined stays null
    // Each determined signal names its source. Those the machine could not determine, such as
    // av_present, have no entry.
    EXPECT_EQ(answer["signals"]["raw"]["signal_sources"], (Json{{"disk_encrypted", "machine"},
                                                                {"firewall_enabled", "machine"},
                                                                {"os_version", "machine"},
                                                                {"screen_lock", "user_session"}}));
    // The broker graded what was sent: it echoes the session's screen lock.
    EXPECT_EQ(controller->posture_reporter().last_posture()["verdict"], "pass");
    EXPECT_EQ(controller->posture_reporter().last_posture()["screen_lock"], true);
    EXPECT_EQ(to_json(controller->status())["posture"]["verdict"], "pass");
    // The signals kept for later are the merged ones from this answer, including the session's
    // part.
    EXPECT_EQ(controller->posture_reporter().last_signals(), answer["signals"]);
    // Without requirements held locally yet, the false firewall shows as failing.
    ASSERT_EQ(answer["failing"].size(), 1u);
    // Failing entries carry the check's id, "firewall", not the signal name "firewall_enabled".
    EXPECT_EQ(answer["failing"][0]["id"], "firewall");
    EXPECT_EQ(to_json(controller->status())["checks"], answer["checks"]);

    // A failing required signal: the broker's verdict replaces the held one.
    collector->set(Json{{"disk_encrypted", false}});
    // The new answer has disk_encrypted false, and that signal is required, so the broker's
    // verdict turns from pass to fail.
    EXPECT_EQ(controller->posture(true)["verdict"], "fail");
    EXPECT_EQ(controller->posture_reporter().last_posture()["verdict"], "fail");

    // A broker failure propagates and leaves the held verdict alone.
    standin->script(
        Json{{"path", "/api/v1/devices/" + *controller->config().device_uuid() + "/posture"},
             {"status", 500},
             {"times", 1}});
    // The scripted status 500 applies once. The exception must reach the caller, and the verdict
    // held from the previous report must survive it.
    EXPECT_THROW(controller->posture(true), quillmarsh::BrokerError);
    EXPECT_EQ(controller->posture_reporter().last_posture()["verdict"], "fail");
}

TEST_F(PostureTest, WithoutRefreshOrEnrolmentNothingIsSent) {
    // Unenrolled: signals and preview are kept, nothing is sent.
    Json answer = controller->posture(true);
    // Collecting works without enrolment, but a verdict comes from the broker, so here it stays
    // null.
    EXPECT_EQ(answer["verdict"], nullptr);
    EXPECT_EQ(answer["signals"]["disk_encrypted"], true);
    EXPECT_EQ(posture_reports(), 0);

    enroll();
    collector->set(Json{{"disk_encrypted", false}});
    // False collects afresh without reporting, even when enrolled: last_signals below shows the
    // new false value while the report count stays at 0.
    answer = controller->posture(false);
    EXPECT_EQ(posture_reports(), 0);
    EXPECT_EQ(answer["verdict"], nullptr);
    // A local preview must not be mistaken for a broker verdict, so last_posture stays null until
    // a report has been answered.
    EXPECT_EQ(controller->posture_reporter().last_posture(), nullptr);
    EXPECT_EQ(controller->posture_reporter().last_signals()["disk_encrypted"], false);
    const Json status = to_json(controller->status());
    // The status must show the same preview and checks as the answer just returned, or two views
    // of one collection would differ.
    EXPECT_EQ(status["posture_preview"], answer["preview"]);
    EXPECT_EQ(status["checks"], answer["checks"]);
}

TEST_F(PostureTest, TwoSessionReportsInsideTheIntervalKeepTheFirst) {
    const Json first = controller->posture_reporter().report_user_posture(
        Json{{"signals", {{"screen_lock", true}}}});
    EXPECT_EQ(
        first,
        (Json{{"accepted", true}, {"reason", nullptr}, {"signals", {{"screen_lock", true}}}}));
    // Sent straight after the first, so it falls inside the minimum interval. It is declined
    // without an exception, and the signals returned are the ones already held: true, not the
    // false just offered.
    const Json second = controller->posture_reporter().report_user_posture(
        Json{{"signals", {{"screen_lock", false}}}});
    EXPECT_EQ(second, (Json{{"accepted", false},
                            {"reason", "reporting too often; ignored"},
                            {"signals", {{"screen_lock", true}}}}));
    // An invalid report is refused before anything is held or counted.
    EXPECT_THROW(controller->posture_reporter().report_user_posture(
                     Json{{"signals", {{"disk_encrypted", true}}}}),
                 quillmarsh::IpcValidationError);
    // The first report's true is still in use after both the early repeat and the invalid report,
    // which tried to state a signal that is not the session's to give.
    EXPECT_EQ(controller->posture(false)["signals"]["screen_lock"], true);

    // The machine's own answer outranks the session's.
    collector->set(Json{{"screen_lock", false}});
    // The session's true is still held, but the machine now answers false. The merge takes the
    // machine's value and names the machine as its source.
    const Json signals = controller->posture(false)["signals"];
    EXPECT_EQ(signals["screen_lock"], false);
    EXPECT_EQ(signals["raw"]["signal_sources"]["screen_lock"], "machine");
}

TEST_F(PostureTest, RequirementsAreHeldUntilTheCloudStatesNewOnes) {
    enroll();
    // Collects first, so there are held signals for the new requirements to be graded against.
    controller->posture(false);
    require(Json{"disk_encrypted", "firewall_enabled"});
    Json beat = controller->_send_heartbeat();
    // Fetching and applying are separate steps: the heartbeat returns the document, and
    // apply_requirements says whether it changed anything.
    EXPECT_TRUE(controller->posture_reporter().apply_requirements(beat["posture_requirements"]));
    const Json preview = to_json(controller->status())["posture_preview"];
    EXPECT_EQ(preview["requirements"], (Json{"disk_encrypted", "firewall_enabled"}));
    // disk_encrypted is true but firewall_enabled is false, and one failing requirement is enough
    // to fail the grade.
    EXPECT_EQ(preview["grade"], "fail");
    EXPECT_EQ(count(logs(), "org posture requirements updated: 2 signals"), 1u);

    // The same document again: unchanged, and nothing logged.
    beat = controller->_send_heartbeat();
    EXPECT_FALSE(controller->posture_reporter().apply_requirements(beat["posture_requirements"]));
    // Counting the shorter text catches an update line with any number of signals, so the total of
    // 1 proves that the repeat logged nothing.
    EXPECT_EQ(count(logs(), "org posture requirements updated"), 1u);

    // A beat that carries none, and a document the codec refused, keep them.
    require(nullptr);
    beat = controller->_send_heartbeat();
    EXPECT_TRUE(beat["posture_requirements"].is_null());
    // Null means that nothing was stated, not that nothing is required: it returns false and the
    // two earlier requirements stay in force.
    EXPECT_FALSE(controller->posture_reporter().apply_requirements(beat["posture_requirements"]));
    EXPECT_EQ(to_json(controller->status())["posture_preview"], preview);
    EXPECT_EQ(controller->posture(false)["preview"]["requirements"], preview["requirements"]);

    // A changed document re-grades the held signals at once.
    EXPECT_TRUE(
        controller->posture_reporter().apply_requirements(Json{{"signals", {"disk_encrypted"}}}));
    // With disk_encrypted as the sole requirement the same held signals now pass, since the
    // firewall being off no longer counts. No new collection is needed.
    EXPECT_EQ(to_json(controller->status())["posture_preview"]["grade"], "pass");
    EXPECT_EQ(to_json(controller->status())["checks"].size(), 5u);
}

TEST_F(PostureTest, OpeningASettingsPane) {
    try {
        // A signal that is not in the known set is refused before any backend is involved. The
        // error has two texts: what() quotes the input, while reason() is a fixed sentence for the
        // user that does not repeat it.
        controller->posture_reporter().open_os_setting("disk_encrypted; rm -rf /");
        ADD_FAILURE() << "opened";
    } catch (const quillmarsh::AgentError& error) {
        EXPECT_STREQ(error.what(), "no settings pane for 'disk_encrypted; rm -rf /'");
        EXPECT_EQ(error.reason(), "Quillmarsh doesn't know which settings page fixes that.");
    }
    {
        // A null backend plays a platform without one. The enclosing block ends this override
        // before the fake opener is installed.
        pd::ScopedBackendOverride none(pd::BackendKind::OsSettings, std::shared_ptr<pd::Backend>());
        const Json answer = controller->posture_reporter().open_os_setting("firewall_enabled");
        EXPECT_EQ(answer["opened"], false);
        // The pane is still worked out without a backend, so the user gets its name and a general
        // hint on where to look, while argv stays null.
        EXPECT_EQ(answer["pane"], "firewall");
        EXPECT_EQ(answer["reason"], "no settings backend on this platform");
        EXPECT_EQ(answer["where"], "Open your system settings and look for this there.");
        EXPECT_EQ(answer["argv"], nullptr);
        EXPECT_TRUE(answer["dry_run"].is_boolean());
    }
    auto opener = std::make_shared<FakeOpener>();
    pd::ScopedBackendOverride fake(pd::BackendKind::OsSettings, opener);
    const Json answer = controller->posture_reporter().open_os_setting("screen_lock");
    // Checked before the next line, which calls the opener directly and so adds a second entry to
    // asked.
    EXPECT_EQ(opener->asked, std::vector<std::string>{"lock_screen"});
    EXPECT_EQ(answer, opener->open_pane("lock_screen"));
    EXPECT_NE(logs().find("open_os_setting(screen_lock) -> pane=lock_screen opened=True"),
              std::string::npos);
}

TEST_F(PostureTest, TheThreeIpcMethods) {
    enroll();
    auto table = quillmarsh::ipc::build_handlers(*controller);
    // With no refresh parameter the handler must not contact the broker, hence the null verdict
    // and a count of 0.
    EXPECT_EQ(table["get_posture"](Json::object())["verdict"], nullptr);
    EXPECT_EQ(posture_reports(), 0);
    // Any non-empty text is a request to refresh.
    EXPECT_EQ(table["get_posture"](Json{{"refresh", "no"}})["verdict"], "pass");
    EXPECT_EQ(posture_reports(), 1);

    // Signals must be a map; plain text is rejected as a validation error before the valid report
    // that follows.
    EXPECT_THROW(table["report_user_posture"](Json{{"signals", "all good"}}),
                 quillmarsh::IpcValidationError);
    EXPECT_EQ(table["report_user_posture"](Json{{"signals", {{"screen_lock", true}}}})["accepted"],
              true);

    // At this layer an unknown signal is a validation error, and so is a missing one.
    EXPECT_THROW(table["open_os_setting"](Json{{"signal", "../../bin/sh"}}),
                 quillmarsh::IpcValidationError);
    EXPECT_THROW(table["open_os_setting"](Json::object()), quillmarsh::IpcValidationError);
    pd::ScopedBackendOverride none(pd::BackendKind::OsSettings, std::shared_ptr<pd::Backend>());
    // os_patch_ok maps to the software_update pane, and the handler answers normally even with no
    // backend to open it.
    EXPECT_EQ(table["open_os_setting"](Json{{"signal", "os_patch_ok"}})["pane"], "software_update");
}
