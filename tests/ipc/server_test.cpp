// The IPC server: routing and its failure precedence, the admission rule, and
// the real socket (modes, framing limits, time-outs, stop) as the calling uid.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "ipc/server.h"
#include "platform/posix/ipc_socket_server.h"
#include "socket_util.h"
#include "support/test_support.h"
#include "utils/errors.h"
#include "utils/log_router.h"

namespace fs = std::filesystem;
namespace ipc = quillmarsh::ipc;
namespace lr = quillmarsh::log_router;
using namespace std::chrono_literals;
using ipc::testing::frames_in;
using ipc::testing::RawClient;
using quillmarsh::Json;
using quillmarsh::testing::read_text;
using quillmarsh::testing::TempDir;

namespace {

// Field two is the uid and field three the group, as the xucred test below shows. The direct
// dispatch tests only need some peer to be present.
const ipc::PeerCredentials SOME_PEER{123, 1000, 1000};

// Each method name is borrowed to stand for one outcome, so a test picks an outcome by picking a
// method. Only get_status counts in `calls`, which may be null. The lambda keeps the raw pointer,
// so the counter has to outlive the server that holds the table.
ipc::HandlerTable test_handlers(std::atomic<int>* calls = nullptr) {
    ipc::HandlerTable table;
    table["get_status"] = [calls](const Json& payload) {
        if (calls) ++*calls;
        // Echoing the payload lets a test see what the handler was really given, not what the
        // client sent.
        return Json{{"state", "unenrolled"}, {"payload", payload}};
    };
    table["get_settings"] = [](const Json&) -> Json {
        // The line feed, tab and 0x7F are there to be removed without a space in their place, and
        // the trailing blanks to be trimmed: the client reads "First line.Secondline. And more."
        throw quillmarsh::AgentError("settings refused",
                                     "First line.\nSecond\tline.\x7F And more.  ");
    };
    table["get_identity"] = [](const Json&) -> Json {
        throw quillmarsh::BrokerError("broker said 409", "That name is taken.", 409);
    };
    table["set_settings"] = [](const Json&) -> Json {
        // Unlike the AgentError cases, this text is expected in `error` itself, with `reason` left
        // null.
        throw quillmarsh::IpcValidationError("start_on_login must be true or false");
    };
    // An exception of a foreign type answers "internal error" with a null reason, so the text
    // "bug" does not reach the client.
    table["connect"] = [](const Json&) -> Json { throw std::runtime_error("bug"); };
    table["disconnect"] = [](const Json&) -> Json {
        // Two blanks and 400 letters: the first 300 characters are the blanks and 298 letters, and
        // trimming then leaves the 298 that the dispatch table expects.
        throw quillmarsh::AgentError("long", "  " + std::string(400, 'r'));
    };
    table["get_flows"] = [](const Json&) -> Json {
        throw quillmarsh::LoginRefused("access_denied", "Denied.", 403);
    };
    // The handler succeeds, but its result has to be larger than a frame may be, so that the
    // failure comes while the answer is being sent.
    table["get_access"] = [](const Json&) { return Json{{"big", std::string(9000000, 'x')}}; };
    return table;
}

// The default id is the one the dispatch loop looks for in each answer, failures included.
Json request(const char* method, Json payload = Json::object(), Json id = "rid-1") {
    Json r = Json::object();
    r["method"] = method;
    r["payload"] = std::move(payload);
    r["session_key"] = nullptr;
    r["request_id"] = std::move(id);
    return r;
}

// Frames a request body as a client would.
std::string frame_of(const Json& request) {
    return ipc::encode(request);
}

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Routing is process-wide state, so it is reset before as well as after each test. The map
        // that configure returns gives the file of each log by name.
        lr::reset_for_tests();
        logs_ = lr::configure(dir / "log", lr::Level::Debug);
    }
    void TearDown() override {
        if (server) {
            // A test may have stopped the server already, so stop() has to accept a second call.
            server->stop();
            // Connection threads outlive stop(); let them finish before the
            // log routing they write to is torn down.
            ipc::testing::eventually([&] { return server->active_connections() == 0; });
            server.reset();
        }
        lr::reset_for_tests();
    }
    std::string ipc_log() {
        // Flushing first brings the lines logged so far into the file before it is read.
        lr::flush_all();
        return read_text(logs_.at("ipc"));
    }
    // Options are taken by value, so a caller can still read its own copy afterwards. The default
    // socket path lies in the test's temporary directory, which keeps tests off the real runtime
    // directory and off each other.
    ipc::IpcServer& start(ipc::IpcServerOptions options = {}) {
        if (!options.socket_path) options.socket_path = dir / "run" / "agent.sock";
        server = std::make_unique<ipc::IpcServer>(test_handlers(&calls), std::move(options));
        server->start();
        return *server;
    }
    // One connection carries one request: read_all returns when the server closes after its
    // answer. Any other number of frames becomes a text such as "(0 frames)", which equals no real
    // answer. Each call has its own client, so several threads may call this at once.
    Json exchange(const Json& req) {
        RawClient client(server->path());
        client.send(frame_of(req));
        const auto frames = frames_in(client.read_all().bytes);
        return frames.size() == 1 ? frames[0]
                                  : Json("(" + std::to_string(frames.size()) + " frames)");
    }

    // Declaration order matters, as members are destroyed in reverse: the server goes first, while
    // the counter its handlers point to and the directory holding its socket and logs still exist.
    TempDir dir;
    std::map<std::string, fs::path> logs_;
    std::atomic<int> calls{0};
    std::unique_ptr<ipc::IpcServer> server;
};

// lstat looks at the path itself and does not follow a link. The mask keeps the permission bits
// together with setuid, setgid and sticky, so a stray special bit would fail the comparison too.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

}  // namespace

// The server is never started here: dispatch is called directly, without a socket. The table pins
// which check answers first and which of the three fields `error`, `reason` and `status` each kind
// of failure fills.
TEST_F(ServerTest, DispatchRoutesAndTurnsEveryFailureIntoAnAnswer) {
    ipc::IpcServer s(test_handlers());
    struct Case {
        Json request;
        Json error;
        Json reason;
        Json status;
    };
    // The first five rows send an empty, null or false payload, and the handler must see an empty
    // object for each. A text or a filled array is refused instead. A badly formed method name
    // gets a different error from a well-formed one that has no handler.
    const std::vector<Case> cases = {
        {request("get_status"), nullptr, nullptr, nullptr},
        {request("get_status", Json::array()), nullptr, nullptr, nullptr},
        {request("get_status", nullptr), nullptr, nullptr, nullptr},
        {request("get_status", false), nullptr, nullptr, nullptr},
        {request("get_status", ""), nullptr, nullptr, nullptr},
        {request("get_status", "text"), "invalid payload", nullptr, nullptr},
        {request("get_status", Json::array({1})), "invalid payload", nullptr, nullptr},
        {request("no_such_method"), "unknown method", nullptr, nullptr},
        {request("Bad-Name"), "invalid method name", nullptr, nullptr},
        {Json{{"request_id", "rid-1"}}, "method must be a text", nullptr, nullptr},
        {request("set_settings"), "start_on_login must be true or false", nullptr, nullptr},
        {request("get_settings"), "refused", "First line.Secondline. And more.", nullptr},
        {request("get_identity"), "refused", "That name is taken.", 409},
        {request("get_flows"), "refused", "Denied.", 403},
        {request("disconnect"), "refused", std::string(298, 'r'), nullptr},
        {request("connect"), "internal error", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const Json answer = s.dispatch(c.request, SOME_PEER);
        EXPECT_EQ(answer["request_id"], "rid-1") << c.request.dump();
        EXPECT_EQ(answer["error"], c.error) << c.request.dump();
        EXPECT_EQ(answer["reason"], c.reason) << c.request.dump();
        EXPECT_EQ(answer["status"], c.status) << c.request.dump();
        // The successful rows share one expectation because their differing payloads all reach the
        // handler as {}.
        if (c.error.is_null())
            EXPECT_EQ(answer["result"]["payload"], Json::object()) << c.request.dump();
        else
            EXPECT_TRUE(answer["result"].is_null());
    }
    // Keys in envelope order.
    std::vector<std::string> keys;
    // Json has to keep insertion order for this to hold: sorted by name, the keys would begin with
    // `error`.
    const Json answer = s.dispatch(request("get_status"), SOME_PEER);
    for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"request_id", "result", "error", "reason", "status"}));
}

// A missing peer is refused before routing, so the handler count stays at 0, yet the answer still
// carries the request's id.
TEST_F(ServerTest, DispatchWithoutAPeerRefusesAndLogs) {
    ipc::IpcServer s(test_handlers(&calls));
    const Json answer = s.dispatch(request("get_status", Json::object(), "abc"), std::nullopt);
    EXPECT_EQ(answer, ipc::build_response("abc", nullptr, "unauthorized"));
    EXPECT_EQ(calls, 0);
    EXPECT_NE(ipc_log().find("dispatch called with no authenticated peer; refusing"),
              std::string::npos);
}

// Anything that is not a text, or has nothing left after cleaning, becomes null, so a client never
// has to show a blank reason.
TEST(CleanReason, Table) {
    struct Case {
        Json in;
        Json out;
    };
    std::string accents;
    // Each character takes two bytes, so 350 of them are 700 bytes. The expected 300 characters
    // are 600 bytes; a limit counted in bytes would keep only 150.
    for (int i = 0; i < 350; ++i) accents += "\xC3\xA9";
    std::string first_300;
    for (int i = 0; i < 300; ++i) first_300 += "\xC3\xA9";
    // The last row fixes the order of steps: the cut to 300 characters comes first and keeps 295
    // blanks plus "abcde", then the trim removes the blanks. Trimming first would have kept all
    // ten letters.
    const std::vector<Case> cases = {
        {nullptr, nullptr},
        {42, nullptr},
        {"", nullptr},
        {" \n\t ", nullptr},
        {"a\r\nb", "ab"},
        {"  padded \x01 ", "padded"},
        {"keep \xC2\xA0 high", "keep \xC2\xA0 high"},
        {accents, first_300},  // characters, not bytes
        {std::string(295, ' ') + "abcdefghij", "abcde"},
    };
    for (const auto& c : cases) EXPECT_EQ(ipc::clean_reason(c.in), c.out) << c.in.dump();
}

// The arguments are the caller's uid, the service's own uid and the uids in the group. Root and
// the service's own uid pass even with an empty group; others need to be in the set. The first row
// has the service running as uid 0, so a missing uid must not be taken for root.
TEST(Admission, Rule) {
    const std::set<std::int64_t> group = {1001, 1002};
    EXPECT_FALSE(ipc::peer_is_authorized(std::nullopt, 0, group));
    EXPECT_TRUE(ipc::peer_is_authorized(0, 500, {}));
    EXPECT_TRUE(ipc::peer_is_authorized(500, 500, {}));
    EXPECT_TRUE(ipc::peer_is_authorized(1002, 0, group));
    EXPECT_FALSE(ipc::peer_is_authorized(1003, 0, group));
    EXPECT_FALSE(ipc::peer_is_authorized(-1, 0, group));
}

// The record is built byte by byte, so the parser can be tested on a platform that has no such
// structure: version at offset 0, uid at 4, group count at 8 and the first group at 12. It holds
// no process id, hence the -1 in front.
TEST(Admission, MacosXucredRecord) {
    unsigned char record[ipc::XUCRED_SIZE] = {};
    const std::uint32_t uid = 501, first_group = 20;
    const std::int16_t groups = 3;
    std::memcpy(record + 4, &uid, 4);
    std::memcpy(record + 8, &groups, 2);
    std::memcpy(record + 12, &first_group, 4);
    EXPECT_EQ(ipc::peer_from_xucred(record, sizeof record), (ipc::PeerCredentials{-1, 501, 20}));
    // With a count of 0 the value 20 still lies at offset 12, but it must not be read as a group;
    // the answer is -1.
    const std::int16_t none = 0;
    std::memcpy(record + 8, &none, 2);
    EXPECT_EQ(ipc::peer_from_xucred(record, sizeof record), (ipc::PeerCredentials{-1, 501, -1}));
    // A record one byte short is refused whole, although the fields read here would still fit in
    // it.
    EXPECT_EQ(ipc::peer_from_xucred(record, sizeof record - 1), std::nullopt);
    // The zeroed array gave version 0 until now. Any field after an unknown version could mean
    // something else, so no peer comes back.
    const std::uint32_t version = 1;
    std::memcpy(record, &version, 4);
    EXPECT_EQ(ipc::peer_from_xucred(record, sizeof record), std::nullopt);
}

TEST(Paths, RuntimeDirectoryOverride) {
    {
        quillmarsh::testing::ScopedEnv env(ipc::RUNTIME_DIR_ENV, "/tmp/qm-rt");
        EXPECT_EQ(ipc::socket_path(), fs::path("/tmp/qm-rt/agent.sock"));
    }
    quillmarsh::testing::ScopedEnv empty(ipc::RUNTIME_DIR_ENV, "");
    EXPECT_EQ(ipc::runtime_dir(), fs::path("/run/quillmarsh-agent"));
}

TEST_F(ServerTest, ServesOverTheSocketReplacesAStaleFileAndRemovesItOnStop) {
    const fs::path path = dir / "run" / "agent.sock";
    fs::create_directories(path.parent_path());
    // The leftover is an ordinary file, not even a socket. bind would fail on any existing path,
    // so start() has to clear it first.
    quillmarsh::testing::write_text(path, "left by a crash");
    start();
    EXPECT_TRUE(fs::is_socket(path));
    const Json answer = exchange(request("get_status", {{"x", 1}}, "r-42"));
    EXPECT_EQ(answer["request_id"], "r-42");
    EXPECT_EQ(answer["result"]["payload"], (Json{{"x", 1}}));
    EXPECT_EQ(answer["error"], nullptr);
    server->stop();
    // symlink_status does not follow links, so even a dangling link left at the path would count
    // as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_NE(ipc_log().find("IPC listening on " + path.string()), std::string::npos);
}

TEST_F(ServerTest, MissingGroupLeavesTheSocketPrivateAndTheLogNamesTheFix) {
    ipc::IpcServerOptions options;
    // The process id in the name makes it most unlikely that the machine has such a group.
    options.group = "qm-no-such-group-" + std::to_string(::getpid());
    start(options);
    // On Linux, connecting needs write permission on the socket file, so 0600 keeps other ordinary
    // users out before the server sees them.
    EXPECT_EQ(mode_of(server->path()), 0600u);
    const std::string g = options.group;
    EXPECT_NE(
        ipc_log().find("group " + g + " does not exist: the IPC socket stays private to uid " +
                       std::to_string(::geteuid()) +
                       ", so the desktop UI cannot connect. Create it and add the console "
                       "user: groupadd --system " +
                       g + " && usermod -aG " + g + " <user>"),
        std::string::npos)
        << ipc_log();
    // Root and the service's own uid are still served.
    EXPECT_EQ(exchange(request("get_status"))["error"], nullptr);
}

TEST_F(ServerTest, AnExistingGroupGetsTheSocketAt0660) {
    // An unprivileged process may give a file only to a group it belongs to, so the test uses its
    // own. getgrgid returns static storage that a later call may overwrite; the name is copied out
    // of it below.
    const group* own = ::getgrgid(::getegid());
    ASSERT_NE(own, nullptr);
    ipc::IpcServerOptions options;
    options.group = own->gr_name;
    start(options);
    struct stat st {};
    ASSERT_EQ(::lstat(server->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, ::getegid());
    EXPECT_NE(ipc_log().find("IPC socket is readable by group " + options.group),
              std::string::npos);
}

TEST_F(ServerTest, HeaderAtTheCapIsServedAndOneByteMoreIsDroppedBeforeAnyBodyByte) {
    start();
    {
        std::string body = R"({"method":"get_status","request_id":"big"})";
        // Blanks after a JSON value are ignored, so padding brings the body to exactly the cap
        // while it stays a valid request.
        body += std::string(ipc::MAX_FRAME_BYTES - body.size(), ' ');
        RawClient client(server->path());
        client.send(ipc::testing::header_for(ipc::MAX_FRAME_BYTES) + body);
        const auto frames = frames_in(client.read_all().bytes);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0]["request_id"], "big");
        EXPECT_EQ(frames[0]["error"], nullptr);
    }
    {
        // Only the header is sent. A server that waited for the body would
        // hold the connection for its whole time-out; this one closes at once.
        RawClient client(server->path());
        client.send(ipc::testing::header_for(ipc::MAX_FRAME_BYTES + 1));
        const auto read = client.read_all(5s);
        EXPECT_TRUE(read.closed);
        EXPECT_EQ(read.bytes, "");
        // Two seconds is far below the default ten-second time-out, so passing means that the
        // header alone caused the close.
        EXPECT_LT(read.elapsed, 2s);
    }
    // Only the request at the cap got as far as the handler.
    EXPECT_EQ(calls, 1);
}

TEST_F(ServerTest, MalformedShortAndNonObjectRequestsAreClosedWithoutAnAnswer) {
    start();
    // The lengths in the first three rows are right, so those bodies arrive whole and fail on
    // content. The others are an empty body, a body shorter than announced and half a header. The
    // last needs an explicit size, as its zero bytes would otherwise end the string.
    const std::vector<std::string> sends = {
        ipc::testing::header_for(7) + "{nope!}",
        ipc::testing::header_for(2) + "[]",
        ipc::testing::header_for(4) + "\"s\"",
        ipc::testing::header_for(0),
        ipc::testing::header_for(100) + "{\"method\":",  // then the client stops writing
        std::string("\x00\x00", 2),
    };
    for (const auto& data : sends) {
        RawClient client(server->path());
        client.send(data);
        ::shutdown(client.fd(), SHUT_WR);
        // The client has closed its writing side, so the server meets the end of the stream at
        // once and need not wait out its time-out for the short rows.
        const auto read = client.read_all(5s);
        EXPECT_TRUE(read.closed) << data.size();
        EXPECT_EQ(read.bytes, "") << data.size();
    }
    // An answer that cannot be sent whole (over the cap) closes the connection too.
    RawClient client(server->path());
    client.send(frame_of(request("get_access")));
    EXPECT_EQ(client.read_all(10s).bytes, "");
    // get_access did run, but it does not touch the counter; the malformed requests reached no
    // handler.
    EXPECT_EQ(calls, 0);
    EXPECT_NE(ipc_log().find("IPC connection failed"), std::string::npos);
}

TEST_F(ServerTest, AnIdleClientIsDroppedAfterTheTimeoutWithoutHoldingOthersUp) {
    ipc::IpcServerOptions options;
    options.connection_timeout = 400ms;
    start(options);
    RawClient idle(server->path());
    // read_all blocks, so the idle client waits on a thread of its own while this one sends
    // requests.
    auto idle_read = std::async(std::launch::async, [&] { return idle.read_all(10s); });
    // Others are served while the idle one is held.
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(exchange(request("get_status"))["error"], nullptr);
    // All five answers arrive before the idle client's 400 ms are over, so they were given while
    // it was still connected and not after it was dropped.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 350ms);
    const auto read = idle_read.get();
    EXPECT_TRUE(read.closed);
    EXPECT_EQ(read.bytes, "");
    // The clock of read_all starts after the connection is made, a little later than the server's,
    // so the bound sits 50 ms under the time-out.
    EXPECT_GE(read.elapsed, 350ms);
    EXPECT_LT(read.elapsed, 5s);
}

// No option is set, so this checks the default itself and takes about ten seconds to run.
TEST_F(ServerTest, TheRealTenSecondTimeoutDropsASilentClient) {
    start();
    RawClient idle(server->path());
    const auto read = idle.read_all(20s);
    EXPECT_TRUE(read.closed);
    EXPECT_EQ(read.bytes, "");
    EXPECT_GE(read.elapsed, 9500ms);
    EXPECT_LT(read.elapsed, 15s);
}

TEST_F(ServerTest, ManyConcurrentClientsAreEachAnsweredOnce) {
    start();
    std::vector<std::future<Json>> answers;
    for (int i = 0; i < 16; ++i) {
        answers.push_back(std::async(std::launch::async, [this, i] {
            return exchange(request("get_status", Json::object(), "id-" + std::to_string(i)));
        }));
    }
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(answers[i].get()["request_id"], "id-" + std::to_string(i));
    EXPECT_EQ(calls, 16);
}

TEST_F(ServerTest, SteadyPollsReuseOneThreadAndABusyOneNeverHoldsUpTheNext) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::promise<void> entered, release;
    // A shared future can be copied into the handler, which a plain future cannot. The handlers
    // also refer to locals here by reference while the server lives until TearDown, so their
    // requests must end before the body does.
    auto released = release.get_future().share();
    ipc::HandlerTable table;
    table["get_status"] = [&](const Json&) {
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
        return Json{{"state", "connected"}};
    };
    table["connect"] = [&entered, released](const Json&) {
        // A promise can be set only once, so this handler serves a single `connect` per test.
        entered.set_value();
        released.wait();
        return Json{{"state", "connected"}};
    };
    ipc::IpcServerOptions options;
    options.socket_path = dir / "run" / "agent.sock";
    server = std::make_unique<ipc::IpcServer>(std::move(table), options);
    server->start();

    // One poll after another: each waits for its answer, as the UI does.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(exchange(request("get_status"))["error"], nullptr);
    {
        // Handler threads write the set, so the test takes the lock even to read it.
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(threads.size(), 1u);
    }

    // The waiting thread is taken by a request that hangs; the next poll is
    // still answered at once, on a thread of its own.
    RawClient busy(server->path());
    busy.send(frame_of(request("connect")));
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(exchange(request("get_status"))["result"], (Json{{"state", "connected"}}));
    release.set_value();
    EXPECT_EQ(frames_in(busy.read_all(5s).bytes).size(), 1u);
    std::lock_guard<std::mutex> lock(mutex);
    // `connect` does not record its thread. The set holds the one that served the twenty polls and
    // the one that served the poll during the hang.
    EXPECT_EQ(threads.size(), 2u);
}

TEST_F(ServerTest, AnInjectedAuthoriserDecidesAlone) {
    ipc::IpcServerOptions options;
    // -2 means the authoriser was never asked and -3 that it was asked without a uid, so either
    // slip can be told from a real uid.
    std::atomic<std::int64_t> seen{-2};
    options.authoriser = [&](std::optional<std::int64_t> uid) {
        seen = uid.value_or(-3);
        return false;
    };
    start(options);
    RawClient client(server->path());
    // The client sends nothing and still gets a frame: the refusal does not wait for a request,
    // which is why its id is null.
    const auto frames = frames_in(client.read_all().bytes);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], ipc::build_response(nullptr, nullptr, "unauthorized"));
    EXPECT_EQ(seen, static_cast<std::int64_t>(::geteuid()));
    EXPECT_NE(ipc_log().find("refusing IPC from uid " + std::to_string(::geteuid())),
              std::string::npos);
}

// stop() reports whether the running handlers ended within its bound. The first row releases the
// handler after 300 ms and expects true; the second holds it past the 1500 ms bound and expects
// false.
TEST_F(ServerTest, StopCutsSilentCallersAndWaitsBoundedForRunningHandlers) {
    struct Row {
        const char* name;
        std::optional<std::chrono::milliseconds> release_after;  // none: not within the bound
        bool drained;
    };
    for (const Row& row : {Row{"handler ends during the stop", 300ms, true},
                           Row{"handler outlives the bound", std::nullopt, false}}) {
        std::promise<void> entered, release;
        auto released = release.get_future().share();
        ipc::HandlerTable table;
        table["connect"] = [&entered, released](const Json&) {
            entered.set_value();
            released.wait();
            return Json{{"state", "connected"}};
        };
        ipc::IpcServerOptions options;
        options.socket_path = dir / "run" / "agent.sock";
        // With 30 s to go, the deadline cannot be what ends the silent connection during the test.
        options.connection_timeout = 30s;
        options.stop_drain = 1500ms;
        auto stopping = std::make_unique<ipc::IpcServer>(std::move(table), options);
        stopping->start();

        RawClient busy(stopping->path());
        busy.send(frame_of(request("connect")));
        // The handler must be running before the stop begins, or there would be nothing to wait
        // for.
        entered.get_future().wait();
        // Connected, half a header sent, then silence: without the stop it
        // would hold its thread for the whole connection time-out.
        RawClient silent(stopping->path());
        silent.send(std::string(2, '\0'));

        // stop() blocks this thread, so the release has to come from another one.
        std::thread releaser([&] {
            if (row.release_after) {
                std::this_thread::sleep_for(*row.release_after);
                release.set_value();
            }
        });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(stopping->stop(), row.drained) << row.name;
        const auto took = std::chrono::steady_clock::now() - started;
        releaser.join();
        EXPECT_LT(took, 3s) << row.name;
        if (!row.drained) {
            // A result of false must come from waiting out the bound, not from giving up early;
            // 100 ms is left for timer slack.
            EXPECT_GE(took, 1400ms) << row.name;
            // The count is 1 although two clients are connected: the silent one has no request
            // running.
            EXPECT_NE(ipc_log().find("1 IPC request(s) still running 1500 ms after the stop"),
                      std::string::npos)
                << row.name;
            // Only now may the late handler finish; its answer is still read below.
            release.set_value();
        }
        // The running request still gets its answer; the silent one was cut.
        const auto frames = frames_in(busy.read_all(5s).bytes);
        ASSERT_EQ(frames.size(), 1u) << row.name;
        EXPECT_EQ(frames[0]["result"], (Json{{"state", "connected"}})) << row.name;
        EXPECT_TRUE(silent.read_all(5s).bytes.empty()) << row.name;
        // Nothing new is taken once stopped.
        EXPECT_THROW(RawClient late(stopping->path()), std::runtime_error) << row.name;
        // Handlers refer to promises of this round, so its connections have to end before the
        // round does.
        ipc::testing::eventually([&] { return stopping->active_connections() == 0; });
    }
}

TEST_F(ServerTest, BeyondTheHandlerCapTheNextRequestHearsBusyAtOnce) {
    std::atomic<int> entered{0};
    std::promise<void> release;
    auto released = release.get_future().share();
    ipc::HandlerTable table;
    table["connect"] = [&entered, released](const Json&) {
        ++entered;
        released.wait();
        return Json{{"state", "connected"}};
    };
    table["get_status"] = [](const Json&) { return Json{{"state", "connected"}}; };
    ipc::IpcServerOptions options;
    options.socket_path = dir / "run" / "agent.sock";
    server = std::make_unique<ipc::IpcServer>(std::move(table), options);
    server->start();

    std::vector<std::unique_ptr<RawClient>> hung;
    for (std::size_t i = 0; i < ipc::MAX_CONNECTIONS; ++i) {
        // Clients are kept in the vector because destroying one closes its socket.
        hung.push_back(std::make_unique<RawClient>(server->path()));
        hung.back()->send(frame_of(request("connect")));
    }
    // The extra client may only come once all slots are taken by running handlers, or it could be
    // served normally.
    ipc::testing::eventually(
        [&] { return entered.load() == static_cast<int>(ipc::MAX_CONNECTIONS); });
    RawClient extra(server->path());
    extra.send(frame_of(request("get_status")));
    const auto read = extra.read_all(5s);
    EXPECT_LT(read.elapsed, 2s);
    const auto frames = frames_in(read.bytes);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["error"], "busy");
    EXPECT_EQ(frames[0]["reason"], ipc::SERVICE_BUSY);

    // One set_value wakes every handler, as they all wait on copies of the same shared future.
    release.set_value();
    for (auto& client : hung) EXPECT_EQ(frames_in(client->read_all(5s).bytes).size(), 1u);
    // The slots are free again.
    EXPECT_EQ(exchange(request("get_status"))["error"], nullptr);
}

TEST_F(ServerTest, OneDeadlineFromAcceptAndACapOnBytesInFlight) {
    ipc::IpcServerOptions options;
    options.connection_timeout = 600ms;
    start(options);
    // A byte every 100 ms would renew a per-read time-out for ever; the
    // connection still ends at its deadline.
    {
        RawClient drip(server->path());
        // The header announces 1000 bytes, while a byte every 100 ms makes about 30 in the 3 s
        // loop, so the body is never complete.
        drip.send(ipc::testing::header_for(1000));
        const auto begin = std::chrono::steady_clock::now();
        bool closed = false;
        while (std::chrono::steady_clock::now() - begin < 3s) {
            // Once the server has closed, send fails. MSG_NOSIGNAL makes that an error return
            // where SIGPIPE would otherwise end the test process.
            if (::send(drip.fd(), " ", 1, MSG_NOSIGNAL) != 1) {
                closed = true;
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(closed);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
    }
    // Large bodies sent in part fill the room for bytes in flight; a short
    // request still gets in, because the connection holding the most gives
    // way, closed without an answer. (A server with the usual time-out, so
    // that none of them ends by its deadline meanwhile.)
    server->stop();
    ipc::testing::eventually([&] { return server->active_connections() == 0; });
    server.reset();
    start();
    // Three thirds fill the room to within two bytes, whatever the constant is. Each sender
    // announces a full frame but sends only its part, so none becomes a finished request.
    const std::size_t part = ipc::MAX_BYTES_IN_FLIGHT / 3;
    std::vector<std::unique_ptr<RawClient>> senders;
    for (int i = 0; i < 3; ++i) {
        senders.push_back(std::make_unique<RawClient>(server->path()));
        senders.back()->send(ipc::testing::header_for(ipc::MAX_FRAME_BYTES) +
                             std::string(part, ' '));
    }
    EXPECT_EQ(exchange(request("get_status"))["error"], nullptr);
    int dropped = 0;
    for (auto& sender : senders) {
        // The limit is short because two of the three should still be open: for them read_all runs
        // out of time and leaves `closed` false.
        const auto read = sender->read_all(100ms);
        EXPECT_EQ(read.bytes, "");
        dropped += read.closed ? 1 : 0;
    }
    // Exactly one: giving up a single large body already makes room for the small request.
    EXPECT_EQ(dropped, 1);
}
