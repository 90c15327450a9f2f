// Enrolment and sign-in through the controller against the broker stand-in
// over real TLS with its pin, and the real credential store (systemd-creds,
// which needs root).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "agent_controller.h"
#include "identity/provisioning.h"
#include "standin_fixture.h"
#include "support/test_support.h"
#include "utils/config.h"
#include "utils/log_router.h"
#include "utils/secrets.h"

namespace fs = std::filesystem;
using quillmarsh::Json;
using quillmarsh::service::AgentController;
using quillmarsh::testing::read_text;
using quillmarsh::testing::StandinOptions;

namespace {

// Adds a configured test broker and helpers to the base fixture, which supplies the directory, the
// logs and the `standin` and `controller` members. Tests drive the controller, then check both
// ends: the requests the broker received, and the secrets, files and log lines left on this
// machine.
class EnrollTest : public quillmarsh::testing::StandinControllerTest {
  protected:
    void SetUp() override {
        StandinControllerTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so without this check the
        // broker would still be started for a skipped test.
        if (IsSkipped()) return;
        StandinOptions options;
        options.provisioning_key = "pk-test-secret-4471";
        // Times are short so that real waiting stays bearable. A sign-in code lives 6 seconds,
        // well inside the 15 second bound of settled_sign_in(), and polling starts at one second.
        // A session lasts 3600 seconds, which the restart test steps past by moving its own clock.
        options.state =
            Json{{"sign_in",
                  {{"interval", 1},
                   {"ttl_seconds", 6},
                   {"slow_down_increment", 1},
                   {"session_ttl_seconds", 3600}}},
                 {"provisioning_keys", {{{"key", "pk-test-secret-4471"}, {"uses", 5}}}}};
        start_standin(options);
    }
    // Keeps the controller in the fixture as well as returning it, because settled_sign_in() polls
    // the member. Tests that need their own clock assign `controller` themselves.
    std::shared_ptr<AgentController> make() {
        controller = std::make_shared<AgentController>();
        controller->load_state();
        return controller;
    }
    // Matches the exact path, so a call to /api/v1/enroll/requirements is not counted.
    int enroll_requests() {
        int n = 0;
        for (const auto& r : standin->requests())
            if (r["path"] == "/api/v1/enroll") ++n;
        return n;
    }
    // Waits until the sign-in record leaves "waiting".
    Json settled_sign_in(std::chrono::seconds bound = std::chrono::seconds(15)) {
        // Measured on the steady clock, so a change of the system time cannot stretch or cut the
        // wait. At the deadline the last answer is returned even if it is still "waiting", so the
        // caller's check fails instead of the test hanging.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        Json s = controller->sign_in().answer();
        while (s["state"] == "waiting" && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            s = controller->sign_in().answer();
        }
        return s;
    }
};

}  // namespace

TEST_F(EnrollTest, ByPrincipalThenByCodeOnTheSameDevice) {
    auto c = make();
    Json first = c->enrolment().enroll("pk-test-secret-4471", "ana@example.com", std::nullopt);
    const std::string id = first["device_uuid"];
    EXPECT_EQ(first["user_principal"], "ana@example.com");
    EXPECT_EQ(to_json(c->status())["enrolled"], true);
    EXPECT_TRUE(quillmarsh::secrets::get_secret("device_token", false).has_value());
    // Shows the phrase is absent after a first enrolment, so finding it later is down to the
    // second one.
    EXPECT_EQ(logs().find("re-enrolled"), std::string::npos);

    // The code is issued for ben, and the second enrolment passes no principal of its own. The
    // name checked below can therefore only have come from the broker.
    const Json code =
        standin->admin("POST", "/admin/enrollment-codes", Json{{"principal", "ben@example.com"}});
    Json second =
        c->enrolment().enroll("pk-test-secret-4471", std::nullopt, code["code"].get<std::string>());
    // Enrolling again for another person keeps the device id; the identity changes, not the
    // device.
    EXPECT_EQ(second["device_uuid"], id);
    EXPECT_EQ(second["principal_verified"], true);
    EXPECT_EQ(c->identity()["user_principal"], "ben@example.com");
    EXPECT_NE(
        logs().find("re-enrolled an already-enrolled device (" + id + "); device key unchanged ("),
        std::string::npos);
    // The provisioning key and the credential never reach a log line.
    const std::string all = logs();
    EXPECT_EQ(all.find("pk-test-secret-4471"), std::string::npos);
    EXPECT_EQ(all.find(*quillmarsh::secrets::get_secret("device_token")), std::string::npos);
}

TEST_F(EnrollTest, BothOrNeitherIdentityIsRefusedBeforeAnyBrokerCall) {
    auto c = make();
    // Building the controller may already have contacted the broker, so the log is emptied to make
    // the zero below about the two refused calls alone.
    standin->clear_requests();
    EXPECT_THROW(c->enrolment().enroll("pk-test-secret-4471", "a@b", std::string("code")),
                 quillmarsh::AgentError);
    EXPECT_THROW(c->enrolment().enroll("pk-test-secret-4471", std::nullopt, std::nullopt),
                 quillmarsh::AgentError);
    EXPECT_EQ(standin->requests().size(), 0u);
    // The refusal also comes before a device id is chosen, unlike a failed call to the broker,
    // which leaves one saved.
    EXPECT_FALSE(c->config().device_uuid());
}

TEST_F(EnrollTest, ARetryAfterAFailedCallReusesTheSavedDeviceId) {
    auto c = make();
    // Fails one enrolment request; the retry below then gets the broker's normal answer.
    standin->script(Json{{"path", "/api/v1/enroll"}, {"status", 500}, {"times", 1}});
    EXPECT_THROW(c->enrolment().enroll("pk-test-secret-4471", "ana@example.com", std::nullopt),
                 quillmarsh::BrokerError);
    // The id is on disk although the call failed. That lets a retry present the same device, even
    // if the broker had registered it before the error.
    const auto saved = Json::parse(read_text(dir / "etc" / "base.local.json"))["device_uuid"];
    ASSERT_TRUE(saved.is_string());
    // A saved device id alone does not make the device enrolled.
    EXPECT_EQ(c->state(), "unenrolled");
    Json answer = c->enrolment().enroll("pk-test-secret-4471", "ana@example.com", std::nullopt);
    EXPECT_EQ(answer["device_uuid"], saved);
    // One request for each enroll() call, so a failed call is not repeated behind the caller's
    // back.
    EXPECT_EQ(enroll_requests(), 2);
}

TEST_F(EnrollTest, RequirementsFailSoftToNull) {
    auto c = make();
    EXPECT_EQ(c->enrolment().requirements("pk-test-secret-4471")["require_enrollment_code"], false);
    standin->script(Json{{"path", "/api/v1/enroll/requirements"}, {"status", 404}, {"times", -1}});
    Json unknown = c->enrolment().requirements("pk-test-secret-4471");
    // Null means "could not find out" and differs from false, which means no code is needed. A
    // caller that treats the two alike would drop the code field whenever the broker fails to
    // answer. The failure is returned, not thrown.
    EXPECT_TRUE(unknown["require_enrollment_code"].is_null());
    EXPECT_EQ(unknown["reason"],
              "Quillmarsh couldn't ask your workplace whether an enrolment code is needed.");
}

TEST_F(EnrollTest, ManagedFileEnrolsRefusesOrWaitsAndIsConsumed) {
    const fs::path file = dir / "state" / quillmarsh::provisioning::FILE_NAME;
    auto drop_file = [&](mode_t mode) {
        // The mode is set by chmod after writing because a new file's mode depends on the umask.
        // Calling this again replaces the content and the mode of the same file.
        quillmarsh::testing::write_text(
            file,
            Json{{"provisioning_key", "pk-test-secret-4471"}, {"user_principal", "m@x"}}.dump());
        ::chmod(file.c_str(), mode);
    };
    auto c = make();
    EXPECT_EQ(c->settle_managed_enrollment()["acted"], false);  // no file: one check

    drop_file(0644);  // anyone could have read the key; never used
    Json refused = c->settle_managed_enrollment();
    EXPECT_EQ(refused["state"], "REFUSED");
    // The file is refused on its mode, before the key in it is sent anywhere.
    EXPECT_EQ(enroll_requests(), 0);

    drop_file(0600);
    standin->script(Json{{"path", "/api/v1/enroll"}, {"status", 500}, {"times", 1}});
    // The refusal counted as an attempt; a fresh controller clock past the back-off.
    Json failed;
    {
        quillmarsh::service::ControllerOptions options;
        // 1e10 seconds lies more than two centuries past the system time the first controller
        // used, so whatever wait its refusal set has run out.
        double t = 1e10;
        options.clock = [&t] { return t; };
        controller = std::make_shared<AgentController>(std::move(options));
        controller->load_state();
        failed = controller->settle_managed_enrollment();
        EXPECT_EQ(failed["state"], "FAILED");
        // A failed attempt leaves the file in place, since it holds the key that the next attempt
        // needs.
        EXPECT_TRUE(fs::exists(file));
        EXPECT_EQ(to_json(controller->status())["managed_setup"]["state"], "FAILED");
        // Not due again straight away.
        EXPECT_EQ(controller->settle_managed_enrollment()["acted"], false);
        // An hour later the back-off is over. The scripted 500 was used up by the first attempt,
        // so this one reaches the normal answer.
        t += 3600;
        Json enrolled = controller->settle_managed_enrollment();
        EXPECT_EQ(enrolled["state"], "ENROLLED");
        // The file goes only once enrolment has succeeded.
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(enrolled["device_uuid"], controller->config().device_uuid().value());
    }
    // A file dropped on an enrolled device is removed without a broker call.
    const int before = enroll_requests();
    drop_file(0600);
    controller->settle_managed_enrollment();
    EXPECT_FALSE(fs::exists(file));
    // The count is the same as before the file was dropped, so an enrolled device discards the
    // file without spending another use of the key.
    EXPECT_EQ(enroll_requests(), before);
    // Covers the refused, failed, successful and discarded passes together, since the log is read
    // after the last of them.
    EXPECT_EQ(logs().find("pk-test-secret-4471"), std::string::npos);
}

TEST_F(EnrollTest, AnAnswerThatCannotBeReadIsARefusalWithASentenceAndBacksOff) {
    // The same sentence is expected in three places below: the managed record, the error from
    // enroll() and the error from the sign-in start. The scripted answers have status 200 but
    // carry a number where a string belongs.
    const std::string unreadable = quillmarsh::service::UNREADABLE_ANSWER_REASON;
    // A 200 whose body is no enrolment answer.
    standin->script(Json{{"path", "/api/v1/enroll"},
                         {"status", 200},
                         {"json", {{"device_uuid", 7}}},
                         {"times", -1}});
    quillmarsh::testing::write_text(
        dir / "state" / quillmarsh::provisioning::FILE_NAME,
        Json{{"provisioning_key", "pk-test-secret-4471"}, {"user_principal", "m@x"}}.dump());
    ::chmod((dir / "state" / quillmarsh::provisioning::FILE_NAME).c_str(), 0600);
    quillmarsh::service::ControllerOptions options;
    double t = 1e10;
    options.clock = [&t] { return t; };
    controller = std::make_shared<AgentController>(std::move(options));
    controller->load_state();

    // The managed pass records a failure and waits, rather than registering
    // the device again on every pass.
    const Json failed = controller->settle_managed_enrollment();
    EXPECT_EQ(failed["state"], "FAILED");
    EXPECT_EQ(failed["reason"], unreadable);
    EXPECT_EQ(enroll_requests(), 1);
    // One second is inside the back-off, so this pass must do nothing and the request count stays
    // at 1. Without the wait, each pass would send another enrolment.
    t += 1;
    EXPECT_EQ(controller->settle_managed_enrollment()["acted"], false);
    EXPECT_EQ(enroll_requests(), 1);

    // The set-up screen gets the same sentence as a refusal.
    try {
        // A direct call is not held back by the managed pass's back-off: the clock has moved one
        // second, yet this goes to the broker and reports its answer.
        controller->enrolment().enroll("pk-test-secret-4471", "ana@example.com", std::nullopt);
        // Records the failure without leaving the test, so the sign-in half below still runs.
        ADD_FAILURE() << "an unreadable answer enrolled";
    } catch (const quillmarsh::BrokerError& error) {
        EXPECT_EQ(error.reason(), unreadable);
    }

    // Sign-in: an unreadable start is refused the same way and frees the slot.
    standin->admin("DELETE", "/admin/scripts");
    controller->enrolment().enroll("pk-test-secret-4471", "ana@example.com", std::nullopt);
    standin->script(Json{{"path", "/api/v1/device/authorize"},
                         {"status", 200},
                         {"json", {{"user_code", 5}}},
                         {"times", 1}});
    try {
        controller->sign_in().start();
        ADD_FAILURE() << "an unreadable sign-in start was accepted";
    } catch (const quillmarsh::BrokerError& error) {
        EXPECT_EQ(error.reason(), unreadable);
    }
    // Had the failed start kept the slot, this call would be refused as already waiting instead of
    // returning a new code.
    EXPECT_EQ(controller->sign_in().start()["state"], "waiting");
    // Cancels the flow that is still waiting, so it does not go on polling as the test ends.
    controller->sign_in().sign_out(true);
}

TEST_F(EnrollTest, SignInApprovedBindsAndSignOutRevokes) {
    auto c = make();
    c->enrolment().enroll("pk-test-secret-4471", "ana@example.com", std::nullopt);
    Json waiting = c->sign_in().start();
    EXPECT_EQ(waiting["state"], "waiting");
    ASSERT_TRUE(waiting["user_code"].is_string());
    EXPECT_TRUE(waiting["verification_uri"].is_string());
    try {
        // A sign-in that is waiting blocks a second one; the first code stays valid and is the one
        // approved below.
        c->sign_in().start();
        FAIL() << "a second start was accepted";
    } catch (const quillmarsh::AgentError& e) {
        EXPECT_NE(e.reason().find("already waiting"), std::string::npos);
    }
    standin->admin("POST", "/admin/sign-in/approve",
                   Json{{"user_code", waiting["user_code"]},
                        {"principal", "ana@corp"},
                        {"directory_user_id", "u-17"}});
    // The approval is made at the broker, so the controller learns of it by polling; hence the
    // wait instead of an immediate check.
    Json done = settled_sign_in();
    EXPECT_EQ(done["state"], "signed_in") << done.dump();
    EXPECT_EQ(done["principal"], "ana@corp");
    // The id in the log line comes from the approval sent above, so it shows that the binding call
    // used the approved user.
    EXPECT_NE(logs().find("bound this endpoint to directory user u-17"), std::string::npos);
    const auto token = quillmarsh::secrets::get_secret("login_session_token", false);
    ASSERT_TRUE(token);
    // A session just issued is left alone. Contrast "session_refreshed" in the restart test, where
    // the state starts as unknown.
    EXPECT_EQ(c->settle_session()["action"], "session_live");
    EXPECT_EQ(to_json(c->status()).dump().find(*token), std::string::npos);

    EXPECT_EQ(c->sign_in().sign_out(false)["state"], "signed_out");
    // Signing out ends the session at both ends: the stored token is removed here, and the loop
    // below looks for the revoke request at the broker.
    EXPECT_FALSE(quillmarsh::secrets::get_secret("login_session_token", false));
    bool revoked = false;
    for (const auto& r : standin->requests()) revoked |= r["path"] == "/api/v1/sessions/revoke";
    EXPECT_TRUE(revoked);
    EXPECT_EQ(logs().find(*token), std::string::npos);
}

TEST_F(EnrollTest, DeniedExpiredAndCancelledFlows) {
    auto c = make();
    c->enrolment().enroll("pk-test-secret-4471", "ana@example.com", std::nullopt);

    Json w = c->sign_in().start();
    standin->admin("POST", "/admin/sign-in/deny", Json{{"user_code", w["user_code"]}});
    EXPECT_EQ(settled_sign_in()["state"], "denied");

    // Accepted straight after a denial, so a finished flow does not hold the slot. The same holds
    // for the start that follows the expired one.
    c->sign_in().start();  // nobody approves: the 6 s code runs out
    Json expired = settled_sign_in();
    EXPECT_EQ(expired["state"], "expired");
    EXPECT_EQ(expired["reason"],
              "That sign-in code ran out before anyone used it. Start again when you're ready.");

    w = c->sign_in().start();
    // Empties the request log so that the search for a revoke below covers the cancelled flow
    // alone.
    standin->clear_requests();
    EXPECT_EQ(c->sign_in().sign_out(true)["state"], "signed_out");
    // Approved after the cancel on purpose: a poll still running would now be given a session.
    standin->admin("POST", "/admin/sign-in/approve", Json{{"user_code", w["user_code"]}});
    // Longer than the one second polling interval, so a flow that had survived the cancel would
    // have asked again by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(c->sign_in().answer()["state"], "signed_out");  // the cancelled flow wrote nothing
    // Nothing had been signed in when the flow was cancelled, so there is no session to revoke.
    for (const auto& r : standin->requests()) EXPECT_NE(r["path"], "/api/v1/sessions/revoke");
    EXPECT_FALSE(quillmarsh::secrets::get_secret("login_session_token", false));
}

TEST_F(EnrollTest, SignInNeedsAnEnrolledDevice) {
    auto c = make();
    // make() on an empty directory has no device id or credential, and starting a sign-in throws
    // its own error type for that.
    EXPECT_THROW(c->sign_in().start(), quillmarsh::NotEnrolled);
}

TEST_F(EnrollTest, ARefusedBindingRevokesTheStoredSessionAndDenies) {
    auto c = make();
    c->enrolment().enroll("pk-test-secret-4471", "ana@example.com", std::nullopt);
    // The path contains the device id, which exists only after the enrolment above, so the script
    // cannot be set any earlier.
    standin->script(Json{{"path", "/api/v1/devices/" + *c->config().device_uuid() + "/identity"},
                         {"status", 403},
                         {"json", {{"detail", "This device already belongs to someone else."}}}});
    Json w = c->sign_in().start();
    standin->admin("POST", "/admin/sign-in/approve", Json{{"user_code", w["user_code"]}});
    Json done = settled_sign_in();
    EXPECT_EQ(done["state"], "denied");
    // The broker's own `detail` text reaches the user unchanged as the reason.
    EXPECT_EQ(done["reason"], "This device already belongs to someone else.");
    // Binding comes after the session has been issued, so refusing it has to undo that session.
    // The token is gone from the store, and the check below finds the revoke at the broker.
    EXPECT_FALSE(quillmarsh::secrets::get_secret("login_session_token", false));
    bool revoked = false;
    for (const auto& r : standin->requests()) revoked |= r["path"] == "/api/v1/sessions/revoke";
    EXPECT_TRUE(revoked);
}

TEST_F(EnrollTest, ARestartResolvesAStoredSessionAndALapsedOneDropsTheTunnel) {
    auto c = make();
    c->enrolment().enroll("pk-test-secret-4471", "ana@example.com", std::nullopt);
    Json w = c->sign_in().start();
    standin->admin("POST", "/admin/sign-in/approve", Json{{"user_code", w["user_code"]}});
    ASSERT_EQ(settled_sign_in()["state"], "signed_in");
    // Destroys the first controller before the second is built, so the two do not work on the same
    // files and secrets at once.
    controller.reset();

    // A new process knows only that a token is stored.
    double t = quillmarsh::service::system_clock_now();
    quillmarsh::service::ControllerOptions options;
    options.clock = [&t] { return t; };
    controller = std::make_shared<AgentController>(std::move(options));
    controller->load_state();
    EXPECT_EQ(controller->sign_in().answer()["state"], "unknown");
    // The token's standing is unknown after a restart, so settling asks the broker, and a good
    // answer turns "unknown" into "signed_in".
    EXPECT_EQ(controller->settle_session()["action"], "session_refreshed");
    EXPECT_EQ(controller->sign_in().answer()["state"], "signed_in");

    // Past the session's own expiry with the broker gone: the session is over
    // whether or not anyone could be asked.
    standin->stop();
    // 7200 seconds against a lifetime of 3600: the session is about an hour past its expiry even
    // when counted from the refresh just made.
    t += 2 * 3600;
    Json lapsed = controller->settle_session();
    EXPECT_EQ(lapsed["action"], "session_lapsed");
    EXPECT_EQ(controller->sign_in().answer()["state"], "expired");
    // Losing the session does not undo the enrolment; the device returns to "enrolled" and carries
    // the lapse sentence as its reason.
    EXPECT_EQ(controller->state(), "enrolled");
    EXPECT_EQ(controller->reason(), lapsed["reason"].get<std::string>());
    EXPECT_FALSE(quillmarsh::secrets::get_secret("login_session_token", false));
    // The lapse is reported once. With the token removed, the next pass finds no session to
    // settle.
    EXPECT_EQ(controller->settle_session()["action"], "no_session");
}

// The two concerns on their own, wired to recording sources instead of a
// controller: what each tells the rest of the service, and that a session
// destroyed with a flow still waiting stops calling what it was given.
TEST_F(EnrollTest, EnrolmentAndSignInStandAloneReportThroughTheirSources) {
    using quillmarsh::service::ConfigStore;
    using quillmarsh::service::Enrolment;
    using quillmarsh::service::SignInSession;
    ConfigStore config(quillmarsh::config::load());
    quillmarsh::broker::BrokerClientOptions options;
    options.pinned_spki = standin->pin();
    options.verify_tls = false;
    auto client = std::make_shared<quillmarsh::broker::BrokerClient>(standin->url(), options);
    // Atomic because the sign-in flow reads the clock from its own thread while the test moves it;
    // the two counters further down are atomic for the same reason.
    std::atomic<double> t{quillmarsh::service::system_clock_now()};
    const auto now = [&t] { return t.load(); };

    int registered = 0;
    // The sources are, in order, the clock, the client, whether the device is enrolled, and what
    // to do once it is. The last one raises `registered`, which the third then reads, so the pair
    // stands in for the controller's state.
    Enrolment enrolment(Enrolment::Sources{now, [&] { return client; },
                                           [&] { return registered > 0; }, [&] { ++registered; }},
                        config);
    const Json enrolled = enrolment.enroll("pk-test-secret-4471", "ana@example.com", std::nullopt);
    EXPECT_EQ(registered, 1);
    EXPECT_EQ(config.device_uuid(), enrolled["device_uuid"].get<std::string>());
    EXPECT_EQ(enrolment.settle_managed()["acted"], false);
    EXPECT_EQ(enrolment.managed_record()["state"], "NONE");

    std::atomic<int> signed_in{0}, source_calls{0};
    // Guards `lapsed`, as the callback need not arrive on the test's own thread.
    std::mutex lapsed_mutex;
    std::vector<std::string> lapsed;
    // Only the clock and the client count their calls. These are what the check at the end of the
    // test watches.
    SignInSession::Sources sources{[&] {
                                       ++source_calls;
                                       return now();
                                   },
                                   [&] {
                                       ++source_calls;
                                       return client;
                                   },
                                   [&] { return config.device_uuid(); },
                                   [](bool, const std::optional<std::string>&) {},
                                   [&] { ++signed_in; },
                                   [&](const std::string& sentence) {
                                       std::lock_guard<std::mutex> lock(lapsed_mutex);
                                       lapsed.push_back(sentence);
                                   }};
    auto session = std::make_unique<SignInSession>(sources, config);
    const Json waiting = session->start();
    standin->admin("POST", "/admin/sign-in/approve", Json{{"user_code", waiting["user_code"]}});
    Json done = session->answer();
    // 300 rounds of 50 ms give the same 15 second bound as settled_sign_in(), which polls the
    // controller and so cannot serve a session standing alone.
    for (int i = 0; i < 300 && done["state"] == "waiting"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done = session->answer();
    }
    EXPECT_EQ(done["state"], "signed_in") << done.dump();
    EXPECT_EQ(signed_in.load(), 1);
    // Asserted, not just expected, because the value is dereferenced below.
    ASSERT_TRUE(session->session_expiry());

    // Refused by the broker: the session lapses and the service is told why.
    standin->script(Json{{"path", "/api/v1/sessions/refresh"}, {"status", 401}, {"times", 1}});
    // One second before the expiry the session is due for a refresh but has not run out. The lapse
    // that follows is therefore due to the broker's 401, not to the clock.
    t = *session->session_expiry() - 1;
    EXPECT_EQ(session->settle()["action"], "session_lapsed");
    {
        std::lock_guard<std::mutex> lock(lapsed_mutex);
        // Exactly one sentence: a lapse is passed on once, not repeated.
        ASSERT_EQ(lapsed.size(), 1u);
    }
    EXPECT_EQ(session->answer()["state"], "expired");
    EXPECT_FALSE(session->session_expiry());

    // A flow still waiting when the session goes: its thread is joined, and
    // nothing it was given is called after.
    t = quillmarsh::service::system_clock_now();
    session->start();
    const auto before = std::chrono::steady_clock::now();
    session.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    // Read after the reset, when the thread has been joined. The sleep outlasts the one second
    // polling interval, so a thread still alive would raise the count.
    const int calls = source_calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(source_calls.load(), calls);
}
