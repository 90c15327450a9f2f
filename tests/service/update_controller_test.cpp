// The controller's side of self-update against the broker stand-in: the user's
// check, the schedule in a build without a release key, the start beacon and
// start count, the rollback hand-off, and the commit that a refusal never
// triggers.
#include <gtest/gtest.h>

#include "platform/backends/updater_service.h"
#include "platform/platform_dispatch.h"
#include "standin_fixture.h"
#include "update/rollback.h"
#include "utils/constants.h"
#include "utils/errors.h"

namespace fs = std::filesystem;
namespace pd = quillmarsh::platform_dispatch;
namespace rb = quillmarsh::update::rollback;
using quillmarsh::Json;
using quillmarsh::service::AgentController;
using quillmarsh::testing::StandinOptions;

namespace {

constexpr const char* KEY = "pk-update-test";

// Records what the service asks of the platform's updater.
class RecordingUpdater : public pd::UpdaterBackend {
  public:
    Installer installer() override { return {}; }
    Json roll_back(const Json& marker, const std::string&) override {
        rollbacks.push_back(marker);
        return {{"handed_off", true}, {"reason", nullptr}, {"detail", nullptr}, {"steps", {}}};
    }
    Json discard_previous(const Json& marker, const std::string&) override {
        discards.push_back(marker);
        return {{"removed", true}, {"path", marker["previous_path"]}, {"reason", nullptr}};
    }
    Json describe() override { return {{"available", true}}; }
    bool available() override { return true; }
    std::vector<Json> rollbacks, discards;
};

class UpdateControllerTest : public quillmarsh::testing::StandinControllerTest {
  protected:
    void SetUp() override {
        StandinControllerTest::SetUp();
        if (IsSkipped()) return;
        StandinOptions options;
        options.provisioning_key = KEY;
        options.state = Json{{"provisioning_keys", {{{"key", KEY}, {"uses", 5}}}},
                             {"update",
                              {{"version", "0.2.0"},
                               {"channel", "stable"},
                               {"artifact_size", 16},
                               {"signed_manifest_base64", "bWFuaWZlc3Q="},
                               {"manifest_signature_base64", "c2lnbmF0dXJl"},
                               {"mandatory", true}}}};
        start_standin(options);
        controller = std::make_shared<AgentController>();
        controller->load_state();
    }
    void enroll() { controller->enrolment().enroll(KEY, "ana@example.com", std::nullopt); }
    fs::path state() const { return dir / "state"; }

    std::shared_ptr<RecordingUpdater> updater = std::make_shared<RecordingUpdater>();
    pd::ScopedBackendOverride override_{pd::BackendKind::Updater, updater};
};

TEST_F(UpdateControllerTest, ChecksWithoutKeySchedulingNothingAndA404IsNotUpToDate) {
    if (IsSkipped()) return;
    try {
        controller->updates().check();
        FAIL() << "an unenrolled device checked";
    } catch (const quillmarsh::NotEnrolled& error) {
        EXPECT_EQ(error.reason(),
                  "This device isn't enrolled yet, so Quillmarsh can't check for updates.");
    }
    enroll();
    // This build pins no release key: nothing is scheduled, and every pass says why.
    controller->arm_update_schedule();
    EXPECT_NE(logs().find("this build carries no release key"), std::string::npos);
    const Json pass = controller->settle_update_check();
    EXPECT_EQ(pass["checked"], false);
    EXPECT_EQ(pass["reason"],
              "This build of Quillmarsh has no release key, so it can't confirm an update is "
              "genuine.");

    const Json offer = controller->updates().check();
    EXPECT_EQ(offer["available"], true);
    EXPECT_EQ(offer["version"], "0.2.0");
    EXPECT_EQ(offer["can_verify"], false);
    EXPECT_EQ(offer["signature_invalid"], true);
    EXPECT_EQ(offer["pending_state"], "none");
    EXPECT_FALSE(offer.contains("signed_manifest"));
    EXPECT_FALSE(offer.contains("manifest_signature"));

    // The device asked for stable; the answer may name another channel.
    standin->script(Json{
        {"path", "/api/v1/devices/" + *controller->config().device_uuid() + "/updates/manifest"},
        {"status", 404}});
    const Json absent = controller->updates().check();
    EXPECT_EQ(absent["service_available"], false);
    EXPECT_EQ(absent["available"], false);
    EXPECT_NE(absent["reason"].get<std::string>().find("couldn't check for updates"),
              std::string::npos);

    // Installing what cannot be verified is refused before anything runs.
    EXPECT_THROW(controller->updates().apply("0.2.0"), quillmarsh::AgentError);
    EXPECT_THROW(controller->updates().apply("0.1.0"), quillmarsh::AgentError);
}

TEST_F(UpdateControllerTest, BeaconStartCountRollbackAndCommitOnlyOnASuccessfulExchange) {
    if (IsSkipped()) return;
    const std::string running = quillmarsh::constants::AGENT_VERSION;
    // No marker: only the beacon.
    EXPECT_EQ(controller->settle_update_state()["decision"], "none");
    const auto beacon = rb::read_beacon(rb::beacon_path(state()));
    ASSERT_TRUE(beacon);
    EXPECT_EQ((*beacon)["version"], running);

    // This build is the update in flight: each start counts, none commits.
    rb::BeginOptions begin;
    begin.previous_path = "/opt/quillmarsh-agent.previous-0.0.9";
    rb::begin(state(), running, "0.0.9", begin);
    EXPECT_EQ(controller->settle_update_state()["decision"], "wait");
    EXPECT_EQ((*rb::pending(state()))["starts"], 1);

    // A refusal (401) is an answer, not a successful exchange.
    enroll();
    standin->admin("POST", "/admin/devices/revoke",
                   Json{{"device_id", *controller->config().device_uuid()}});
    try {
        controller->connect();
    } catch (const quillmarsh::AgentError&) {
    }
    EXPECT_TRUE(rb::pending(state())) << "a 401 committed the update";
    EXPECT_TRUE(updater->discards.empty());

    // The commit runs once: marker gone, kept version released.
    controller->updates().confirm();
    controller->updates().confirm();
    EXPECT_FALSE(rb::pending(state()));
    ASSERT_EQ(updater->discards.size(), 1u);
    EXPECT_EQ(updater->discards[0]["previous_path"], "/opt/quillmarsh-agent.previous-0.0.9");

    // The old build running under a marker: hand the rollback to the updater.
    rb::begin(state(), "9.9.9", running, begin);
    const Json settled = controller->settle_update_state();
    EXPECT_EQ(settled["decision"], "roll_back");
    EXPECT_EQ(settled["handed_off"], true);
    ASSERT_EQ(updater->rollbacks.size(), 1u);
    EXPECT_EQ(updater->rollbacks[0]["version"], "9.9.9");
}

}  // namespace
