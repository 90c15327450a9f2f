// The method table bound to a real controller, the contract it must match,
// and a few methods end to end over the real socket.
#include <gtest/gtest.h>

#include <mutex>

#include "agent_controller.h"
#include "ipc/client.h"
#include "ipc/contract.h"
#include "ipc/method_args.h"
#include "ipc/validators.h"
#include "ipc_handlers.h"
#include "platform/backends/secure_store.h"
#include "platform/platform_dispatch.h"
#include "socket_util.h"
#include "support/test_support.h"
#include "utils/log_router.h"

namespace fs = std::filesystem;
namespace ipc = quillmarsh::ipc;
namespace contract = quillmarsh::ipc::contract;
namespace pd = quillmarsh::platform_dispatch;
using quillmarsh::AgentError;
using quillmarsh::Json;
using quillmarsh::service::AgentController;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::TempDir;

namespace {

// Keeps secrets in a map for the life of one test, so nothing reaches a real store. The first
// argument of get, set and remove is ignored and entries are found by the second alone, so the
// same entry name under two different first arguments would share one slot. Each access to the map
// holds mutex_, so calls from several threads cannot corrupt it.
class MemoryStore : public pd::SecureStoreBackend {
  public:
    std::string name() const override { return "memory"; }
    std::optional<bool> available() override { return true; }
    // A missing entry gives nullopt, which stays distinct from an entry stored as an empty string.
    // The explicit optional in the last branch gives both sides of the conditional a common type.
    std::optional<std::string> get(const std::string&, const std::string& entry) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(entry);
        return it == entries_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void set(const std::string&, const std::string& entry, const std::string& value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_[entry] = value;
    }
    bool remove(const std::string&, const std::string& entry) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // erase returns how many entries it removed, so removing an absent entry gives false and
        // is not an error.
        return entries_.erase(entry) > 0;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::string> entries_;
};

// Reduces the table to its method names, in the same set type that contract::names() returns, so
// the two can be compared directly.
std::set<std::string> keys_of(const ipc::HandlerTable& table) {
    std::set<std::string> out;
    for (const auto& [name, handler] : table) out.insert(name);
    return out;
}

// Gives each test its own folders, environment, secret store and controller. The member
// initialisers run before SetUp, so the environment and the store override are already in place
// when the controller is built.
class HandlersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The log router is shared by the whole process, so it is reset on both sides of a test,
        // and it is configured before the controller exists so that early messages land in this
        // test's folder.
        quillmarsh::log_router::reset_for_tests();
        quillmarsh::log_router::configure(dir / "log", quillmarsh::log_router::Level::Debug);
        controller = std::make_unique<AgentController>();
        controller->load_state();
    }
    void TearDown() override {
        // The controller goes first, so anything it may log while shutting down still finds the
        // router configured.
        controller.reset();
        quillmarsh::log_router::reset_for_tests();
    }

    // Must stay the first member: the two folder variables below are built from it, and members
    // are destroyed in reverse order, so the folder outlives everything that uses it.
    TempDir dir;
    ScopedEnv config_env{"QUILLMARSH_AGENT_CONFIG_DIR", (dir / "etc").string()};
    ScopedEnv state_env{"QUILLMARSH_AGENT_STATE_DIR", (dir / "state").string()};
    // The tests expect an unenrolled device with no broker, so this variable and the next two are
    // given no value; otherwise settings from the developer's own shell could change the results.
    ScopedEnv url_env{"QUILLMARSH_AGENT_BROKER_URL", std::nullopt};
    ScopedEnv token_env{"QUILLMARSH_AGENT_DEVICE_TOKEN", std::nullopt};
    ScopedEnv session_env{"QUILLMARSH_AGENT_LOGIN_SESSION_TOKEN", std::nullopt};
    ScopedEnv dry_env{"QUILLMARSH_AGENT_DRYRUN", "1"};
    // A new MemoryStore is made for each test, so a secret saved in one cannot show up in the
    // next.
    pd::ScopedBackendOverride store{pd::BackendKind::SecureStore, std::make_shared<MemoryStore>()};
    // Handler tables are built from *controller, so it has to outlive every table and server that
    // a test creates.
    std::unique_ptr<AgentController> controller;
};

}  // namespace

TEST_F(HandlersTest, ServedMethodsAreExactlyTheHandlerTable) {
    const auto table = ipc::build_handlers(*controller);
    // Set equality checks both directions: a described method without a handler fails, and so does
    // a handler without a description.
    EXPECT_EQ(contract::names(), keys_of(table));
    // Every method is a well-formed name the server accepts.
    for (const auto& name : contract::names())
        EXPECT_EQ(quillmarsh::ipc::validators::validate_method(Json(name)), name);
}

TEST(Contract, ThirtyOneMethodsEachDescribed) {
    // The names are spelled out instead of derived, so adding, removing or renaming a method has
    // to be a deliberate change here and in the count below.
    const std::set<std::string> expected = {"get_status",
                                            "enroll",
                                            "enroll_requirements",
                                            "connect",
                                            "disconnect",
                                            "get_posture",
                                            "report_user_posture",
                                            "report_ui_log",
                                            "get_flows",
                                            "run_diagnostics",
                                            "set_full_tunnel",
                                            "set_kill_switch",
                                            "get_kill_switch",
                                            "get_access",
                                            "get_identity",
                                            "get_network_context",
                                            "get_log_tail",
                                            "get_settings",
                                            "set_settings",
                                            "set_debug_logging",
                                            "open_os_setting",
                                            "upload_support_bundle",
                                            "check_for_update",
                                            "apply_update",
                                            "get_host_policy",
                                            "report_connection_answer",
                                            "sign_in_start",
                                            "sign_in_status",
                                            "sign_out",
                                            "request_access",
                                            "build_support_bundle"};
    EXPECT_EQ(contract::names(), expected);
    // names() is a set and would hide a method listed twice, so the number of rows is checked as
    // well.
    EXPECT_EQ(contract::METHODS().size(), 31u);
    EXPECT_EQ(contract::METHODS().front().first, "get_status");
    for (const auto& [name, record] : contract::METHODS())
        EXPECT_NE(std::string(record.what), "") << name;
}

// Follows requests all the way round: client, socket, server, handler table, controller and back.
// The steps share one controller and build on each other, so their order matters.
TEST_F(HandlersTest, OverTheRealSocket) {
    ipc::IpcServerOptions options;
    // The test does not create the run folder itself. Keep the names short, because a Unix socket
    // path has to fit in about a hundred bytes.
    options.socket_path = dir / "run" / "agent.sock";
    // The server is a local variable, so it is gone before TearDown destroys the controller its
    // handlers work on.
    ipc::IpcServer server(ipc::build_handlers(*controller), options);
    server.start();
    ipc::IpcClient client(options.socket_path->string());

    // request returns the bare result, not the response envelope, which is why the status fields
    // can be read directly.
    const Json status = client.request("get_status");
    EXPECT_EQ(status["state"], "unenrolled");
    EXPECT_EQ(status["version"], "0.1.0");
    // The UI and older clients read the status by these names, in this order.
    std::vector<std::string> keys;
    // The keys are gathered into a vector, not a set, so moving a field fails the test just as
    // adding or dropping one does. A new status field needs its place in this list.
    for (const auto& [key, value] : status.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"state",
                                              "reason",
                                              "version",
                                              "enrolled",
                                              "connected",
                                              "tunnel_liveness",
                                              "site",
                                              "site_name",
                                              "sites",
                                              "site_summary",
                                              "preferred_site_id",
                                              "on_fallback_site",
                                              "allowed_apps",
                                              "grant_seconds_remaining",
                                              "posture",
                                              "posture_preview",
                                              "paused_until",
                                              "checks",
                                              "paused",
                                              "paused_until_text",
                                              "on_trusted_network",
                                              "quarantined",
                                              "device_id",
                                              "incident_ref",
                                              "support_contact",
                                              "tunnel_mode",
                                              "dry_run",
                                              "kill_switch",
                                              "debug_logging_notice",
                                              "flow_reporting_notice",
                                              "sign_in",
                                              "managed_setup"}));
    // Before enrolment there are no sites, so each counter is 0 and unreachable is an empty list,
    // not null or absent.
    EXPECT_EQ(status["site_summary"], (Json{{"total", 0},
                                            {"connected", 0},
                                            {"failed", 0},
                                            {"unavailable", 0},
                                            {"idle", 0},
                                            {"no_apps", 0},
                                            {"unreachable", Json::array()}}));
    // Compared as text to pin the key order and the difference between false, used for engaged,
    // and null, used for the other six fields.
    EXPECT_EQ(status["kill_switch"].dump(),
              R"({"state":null,"engaged":false,"armed":null,"forced":null,)"
              R"("user_may_disable":null,"reason":null,"verified":null})");
    EXPECT_EQ(client.request("get_identity")["agent_version"], "0.1.0");
    EXPECT_EQ(client.request("sign_in_status")["state"], "signed_out");

    // Keys the UI may not name never reach the settings store.
    const Json after = client.request(
        "set_settings", {{"broker_url", "https://elsewhere.example"}, {"verify_tls", false}});
    // The reply does not list the two keys as ignored: they are dropped earlier, so this list
    // stays empty even though neither took effect.
    EXPECT_EQ(after["ignored"], Json::array());
    // This has to come before the valid change below, which may itself write settings to disk.
    EXPECT_FALSE(fs::exists(dir / "etc" / "base.local.json"));
    EXPECT_EQ(
        client.request("set_settings", {{"notification_level", "quiet"}})["notification_level"],
        "quiet");
    // The previous reply could merely echo its input; a separate read shows that the value was
    // kept.
    EXPECT_EQ(client.request("get_settings")["notification_level"], "quiet");

    // Returns the text of the error the client raises, which carries the prefix "ipc error: "
    // before the handler's own message. A request that succeeds gives "(no error)", so an
    // unexpected success shows up as a readable mismatch. Other exception types are not caught and
    // fail the test.
    auto error_of = [&](const char* method, const Json& payload) {
        try {
            client.request(method, payload);
        } catch (const AgentError& error) {
            return std::string(error.what());
        }
        return std::string("(no error)");
    };
    // An explicit null is refused; it is not read as false or as a request to clear the setting.
    EXPECT_EQ(error_of("set_settings", {{"start_on_login", nullptr}}),
              "ipc error: start_on_login must be true or false");
    // Refused before any broker round trip: there is no broker configured at all.
    EXPECT_EQ(
        error_of("enroll",
                 {{"provisioning_key", "pk"}, {"enrollment_code", "C"}, {"user_principal", "a@b"}}),
        std::string("ipc error: ") + ipc::args::ENROLL_NEEDS_ONE);
    server.stop();
    // Connections may still be winding down after stop, so the test waits for the count to reach
    // zero before the controller they could be using is destroyed.
    ipc::testing::eventually([&] { return server.active_connections() == 0; });
}
