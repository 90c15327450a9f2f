// IpcClient against a scripted listener (answers a real service would not
// give) and against the real server.
#include <gtest/gtest.h>

#include <set>

#include "ipc/client.h"
#include "ipc/server.h"
#include "socket_util.h"
#include "support/regex_match.h"
#include "support/test_support.h"
#include "utils/log_router.h"

namespace fs = std::filesystem;
namespace ipc = quillmarsh::ipc;
using namespace std::chrono_literals;
using ipc::testing::ScriptedListener;
using quillmarsh::AgentError;
using quillmarsh::BrokerError;
using quillmarsh::IpcValidationError;
using quillmarsh::Json;
using quillmarsh::testing::TempDir;

namespace {

// What a request call raised: kind, message, reason and status.
struct Outcome {
    // Either "ok" or the kind the exception gives for itself, so one comparison covers success and
    // every failure type.
    std::string kind;
    std::string message;
    std::string reason;
    // Filled only from a BrokerError; other failures leave it empty.
    std::optional<int> status;
    Json result;
};

// Turns a request into a value instead of an exception, so tests can compare failures field by
// field. An exception that is neither of the two caught types passes through and fails the test.
Outcome call(const ipc::IpcClient& client, const char* method = "get_status",
             std::optional<ipc::Seconds> timeout = std::nullopt) {
    Outcome out;
    try {
        out.result = client.request(method, Json::object(), timeout);
        out.kind = "ok";
    } catch (const BrokerError& error) {
        // BrokerError has its own handler, placed first, because its status would be lost in the
        // general one.
        out = {error.kind(), error.what(), error.reason(), error.status(), nullptr};
    } catch (const AgentError& error) {
        out = {error.kind(), error.what(), error.reason(), std::nullopt, nullptr};
    }
    return out;
}

// A listener that reads the request and answers with `body` as the frame's body.
ScriptedListener::Script answer_with(std::string body, Json* seen = nullptr) {
    // The body is captured by value because the script runs after this function has returned. seen
    // is a bare pointer, so the caller's object must outlive the listener; the test that uses it
    // declares it first.
    return [body, seen](int fd) {
        const Json request = ipc::testing::read_request(fd);
        if (seen) *seen = request;
        ipc::testing::write_bytes(
            fd, ipc::testing::header_for(static_cast<std::uint32_t>(body.size())) + body);
    };
}

class ClientTest : public ::testing::Test {
  protected:
    fs::path path() const { return dir / "agent.sock"; }
    TempDir dir;
};

}  // namespace

TEST_F(ClientTest, NoSocketFileIsUnavailableWithTheNotRunningSentence) {
    // Nothing has created the socket file in this fresh directory, so the connection attempt
    // itself fails.
    const Outcome out = call(ipc::IpcClient(path().string()));
    EXPECT_EQ(out.kind, "IpcUnavailable");
    EXPECT_EQ(out.message, "service socket not available");
    EXPECT_EQ(out.reason, "The Quillmarsh service isn't running. Start it and try again.");
}

TEST_F(ClientTest, SendsAFreshCanonicalUuidAndNoSessionKey) {
    Json seen;
    ScriptedListener listener(
        path(), answer_with(R"({"request_id":"x","result":{"ok":1},"error":null})", &seen));
    // The client is given no session key, yet the field is still sent, as null, and an absent
    // payload is sent as an empty object.
    ipc::IpcClient client(path().string());
    EXPECT_EQ(call(client).result, (Json{{"ok", 1}}));
    // The fixed 4 is the UUID version and [89ab] its variant; the pattern also demands lower case
    // and hyphens.
    const std::string uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    ASSERT_TRUE(seen["request_id"].is_string());
    EXPECT_TRUE(quillmarsh::testing::regex_full_match(seen["request_id"].get<std::string>(), uuid))
        << seen.dump();
    EXPECT_EQ(seen["session_key"], nullptr);
    EXPECT_EQ(seen["payload"], Json::object());
    // A set drops duplicates, so a size of 1000 shows that no id came up twice.
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) ids.insert(ipc::new_request_id());
    EXPECT_EQ(ids.size(), 1000u);
}

TEST_F(ClientTest, ServiceRefusalsAreSortedByTheirStatusAndReason) {
    struct Case {
        std::string body;
        std::string kind;
        std::string message;
        std::string reason;
        std::optional<int> status;
    };
    const std::string generic = quillmarsh::UNEXPLAINED_REASON;
    // The sorting rule: a non-empty error text with a whole-number status gives BrokerError, and
    // without one gives AgentError. true is not taken as the number 1, so it yields no status. A
    // blank or missing reason is replaced by the generic sentence. An empty error text counts as
    // no error, and a reply carrying a different request_id is still accepted.
    const std::vector<Case> cases = {
        {R"({"error":"refused","reason":"That name is taken.","status":409})", "BrokerError",
         "ipc error: refused", "That name is taken.", 409},
        {R"({"error":"refused","reason":"Nope.","status":true})", "AgentError",
         "ipc error: refused", "Nope.", std::nullopt},
        {R"({"error":"refused","reason":"  \t ","status":null})", "AgentError",
         "ipc error: refused", generic, std::nullopt},
        {R"({"error":"internal error"})", "AgentError", "ipc error: internal error", generic,
         std::nullopt},
        // The service's own "unauthorized" is a refusal, not a permission problem.
        {R"({"request_id":null,"result":null,"error":"unauthorized","reason":null,"status":null})",
         "AgentError", "ipc error: unauthorized", generic, std::nullopt},
        {R"({"error":"","result":5})", "ok", "", "", std::nullopt},
        // An error that is not text is no success, whatever the result says.
        {R"({"error":true,"result":5})", "AgentError", "ipc error: malformed error field", generic,
         std::nullopt},
        {R"({"error":false,"result":5})", "AgentError", "ipc error: malformed error field", generic,
         std::nullopt},
        {R"({"error":1,"result":5})", "AgentError", "ipc error: malformed error field", generic,
         std::nullopt},
        {R"({"error":{"code":"refused"},"status":409})", "AgentError",
         "ipc error: malformed error field", generic, std::nullopt},
        {R"({"error":["refused"]})", "AgentError", "ipc error: malformed error field", generic,
         std::nullopt},
        {R"({"request_id":"not-the-one-sent","error":null})", "ok", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case has its own directory and listener, so no case can be answered by the script
        // of the one before.
        TempDir here;
        ScriptedListener listener(here / "s", answer_with(c.body));
        const Outcome out = call(ipc::IpcClient((here / "s").string()));
        EXPECT_EQ(out.kind, c.kind) << c.body;
        EXPECT_EQ(out.message, c.message) << c.body;
        EXPECT_EQ(out.reason, c.reason) << c.body;
        EXPECT_EQ(out.status, c.status) << c.body;
    }
    // No result member and no error: null.
    ScriptedListener listener(path(), answer_with(R"({"error":null})"));
    EXPECT_EQ(call(ipc::IpcClient(path().string())).result, nullptr);
}

TEST_F(ClientTest, AServiceThatClosesWithoutAnsweringIsUnavailable) {
    ScriptedListener listener(path(), [](int fd) {
        ipc::testing::read_request(fd);
        // The length is given because a string built from the bare literal would stop at the first
        // zero byte and send nothing.
        ipc::testing::write_bytes(fd, std::string("\x00\x00", 2));  // half a header, then gone
    });
    const Outcome out = call(ipc::IpcClient(path().string()));
    EXPECT_EQ(out.kind, "IpcUnavailable");
    EXPECT_EQ(out.message, "connection closed mid-frame");
}

TEST_F(ClientTest, FramingFaultsPropagateUnchanged) {
    {
        ScriptedListener listener(path(), [](int fd) {
            ipc::testing::read_request(fd);
            // Only a header is sent, announcing one byte over the limit. The client must refuse on
            // the length alone; if it tried to read the body first, it would report a closed
            // connection instead.
            ipc::testing::write_bytes(fd, ipc::testing::header_for(ipc::MAX_FRAME_BYTES + 1));
        });
        // The inner handler checks the message and rethrows, which leaves the outer macro to check
        // the type.
        EXPECT_THROW(
            {
                try {
                    ipc::IpcClient(path().string()).request("get_status");
                } catch (const IpcValidationError& error) {
                    EXPECT_STREQ(error.what(), "frame too large");
                    throw;
                }
            },
            IpcValidationError);
    }
    TempDir other;
    // This frame is well formed and holds valid JSON, but a response has to be an object, so an
    // array is a validation error and not an empty result.
    ScriptedListener listener(other / "s", answer_with("[1,2]"));
    EXPECT_THROW(ipc::IpcClient((other / "s").string()).request("get_status"), IpcValidationError);
    // A request over the cap fails before any connection is made.
    EXPECT_THROW(ipc::IpcClient((dir / "none").string())
                     .request("report_ui_log", {{"x", std::string(ipc::MAX_FRAME_BYTES, 'a')}}),
                 IpcValidationError);
}

TEST_F(ClientTest, TimeoutZeroMeansTheClientDefault) {
    // Declared before the listener, whose script refers to it. The script stays silent until the
    // flag is set, which forces the client to time out.
    std::atomic<bool> release{false};
    ScriptedListener listener(path(), [&](int fd) {
        ipc::testing::read_request(fd);
        while (!release) std::this_thread::sleep_for(10ms);
    });
    ipc::IpcClient client(path().string(), 300ms);
    const auto begin = std::chrono::steady_clock::now();
    // Zero must neither fail at once nor wait for ever; it falls back to the 300 ms given to the
    // constructor.
    const Outcome out = call(client, "get_status", ipc::Seconds(0));
    const auto spent = std::chrono::steady_clock::now() - begin;
    // Set before the checks so the script can finish and the listener can shut down.
    release = true;
    EXPECT_EQ(out.kind, "IpcUnavailable");
    EXPECT_EQ(out.message, "service did not answer in time");
    // The lower bound leaves 50 ms of slack under the 300 ms timeout. The upper one is below the
    // built-in default of 10 seconds, so it shows that the constructor's value was used.
    EXPECT_GE(spent, 250ms);
    EXPECT_LT(spent, 5s);
    EXPECT_EQ(ipc::IpcClient().timeout(), ipc::Seconds(10.0));
}

TEST_F(ClientTest, AgainstTheRealServer) {
    ipc::HandlerTable table;
    table["get_status"] = [](const Json&) { return Json{{"state", "connected"}}; };
    table["connect"] = [](const Json&) -> Json {
        // The exception is thrown inside the server's handler and has to cross the socket: the
        // client rebuilds a BrokerError with the same reason and status 409.
        throw BrokerError("broker 409", "Already connected elsewhere.", 409);
    };
    ipc::IpcServerOptions options;
    options.socket_path = path();
    ipc::IpcServer server(table, options);
    server.start();
    ipc::IpcClient client(path().string());
    EXPECT_EQ(call(client).result, (Json{{"state", "connected"}}));
    const Outcome refused = call(client, "connect");
    EXPECT_EQ(refused.kind, "BrokerError");
    EXPECT_EQ(refused.reason, "Already connected elsewhere.");
    EXPECT_EQ(refused.status, 409);
    // get_flows is a real method name elsewhere, but this table has no handler for it, so the
    // server answers with an error and the client raises it like any other refusal.
    const Outcome unknown = call(client, "get_flows");
    EXPECT_EQ(unknown.message, "ipc error: unknown method");
    server.stop();
    // Waits for the connection count to reach zero before the server object and the socket's
    // directory are destroyed.
    ipc::testing::eventually([&] { return server.active_connections() == 0; });
}

// The name is compared in full because both ends must use the identical string to meet; the raw
// literal keeps its backslashes as written.
TEST(ClientPipe, NamesTheOnePipeTheServerListensOn) {
    // Elsewhere than Windows the pipe exchange is not linked at all: a build
    // without the Windows transport cannot pose as a stopped service.
    EXPECT_EQ(ipc::pipe_name(), R"(\\.\pipe\quillmarsh-agent)");
}
