// The named-pipe transport against the real client over real pipes (Wine
// here, Windows as it is). Windows only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ipc/client.h"
#include "ipc/framing.h"
#include "ipc/server.h"
#include "platform/windows/ipc_pipe_server.h"
#include "utils/errors.h"

// System headers after ours: the client names constants Windows defines as
// macros.
#include <windows.h>
//
#include <aclapi.h>
#include <sddl.h>

namespace ipc = quillmarsh::ipc;
using quillmarsh::AgentError;
using quillmarsh::BrokerError;
using quillmarsh::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// An access list can hold a well-formed SID without a matching account on the machine, so this one
// need not exist.
constexpr const char* ACCOUNT = "S-1-5-21-1004336348-1177238915-682003330-1001";

// Wine's ntdll exports wine_get_version and the one in Windows does not, so finding it tells the
// two apart.
bool under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string unique_pipe() {
    // The process id separates test processes running at the same time, and the counter separates
    // tests within one process, so one test's pipe is not taken for another's.
    static std::atomic<int> counter{0};
    return std::string(R"(\\.\pipe\quillmarsh-agent-test-)") +
           std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

// Widens byte by byte, which is correct for ASCII alone. The pipe names and descriptor texts used
// here are ASCII.
std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// A gate a handler waits at until the test opens it.
class Gate {
  public:
    // Sets the flag under the lock, so a waiter that has just found the gate closed cannot miss
    // the notification. The gate stays open, and later calls to wait return at once.
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // The predicate covers both spurious wake-ups and a gate opened before the wait began. There
    // is no time limit, so a test has to open the gate on each path that joins the waiting thread.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The real routing of the IPC server around a handler table, with every peer
// it was handed recorded.
struct Service {
    explicit Service(ipc::HandlerTable handlers) : server(std::move(handlers)) {}
    // The returned function holds a pointer to this object, so the Service must outlive the server
    // it is given to. The tests declare it before the pipe for that reason.
    ipc::Route route() {
        return [this](const Json& request, const std::optional<ipc::PeerCredentials>& peer) {
            {
                // The lock covers the recording and is released before dispatch, so a handler that
                // blocks does not keep others from reading the peers.
                std::lock_guard<std::mutex> lock(mutex);
                peers.push_back(peer);
            }
            return server.dispatch(request, peer);
        };
    }
    ipc::IpcServer server;
    std::mutex mutex;
    std::vector<std::optional<ipc::PeerCredentials>> peers;
};

ipc::NamedPipeOptions options_for(const std::string& name,
                                  std::chrono::milliseconds exchange_timeout = 10s) {
    ipc::NamedPipeOptions options;
    options.pipe_name = name;
    // Starts with no extra accounts; tests that need some overwrite this before building the
    // server.
    options.extra_sids = std::vector<std::string>{};
    options.exchange_timeout = exchange_timeout;
    return options;
}

// A raw client handle, for clients that misbehave.
HANDLE open_raw(const std::string& name) {
    // Tries up to 100 times, 20 ms apart, about two seconds in all, because the pipe can be
    // missing or busy for a moment between clients. The caller owns the handle and must check for
    // INVALID_HANDLE_VALUE.
    for (int i = 0; i < 100; ++i) {
        HANDLE handle = ::CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
        if (handle != INVALID_HANDLE_VALUE) return handle;
        ::Sleep(20);
    }
    return INVALID_HANDLE_VALUE;
}

bool write_raw(HANDLE handle, const std::string& bytes) {
    DWORD written = 0;
    // A partial write counts as a failure, so a case cannot go on with fewer bytes than it meant
    // to send.
    return ::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

// Waits until the first instance is listening (start() returns before it is).
void wait_listening(const std::string& name) {
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
        // With no instance of the pipe, this call fails at once whatever its timeout, hence the
        // sleep and the retry. Another error, such as a timeout, means the pipe exists, which is
        // all that is needed. Waiting does not connect, so it uses up no instance. After five
        // seconds the function returns silently, and the test's next request shows the failure.
        if (::WaitNamedPipeW(wide(name).c_str(), 50)) return;
        if (::GetLastError() != ERROR_FILE_NOT_FOUND) return;
        ::Sleep(20);
    }
}

// Puts the exception type in front of its message, so one comparison checks both. Errors of other
// types pass through, and "(answered)" means that the call returned.
std::string ipc_failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const ipc::IpcUnavailable& error) {
        return std::string("IpcUnavailable: ") + error.what();
    } catch (const ipc::IpcNotPermitted& error) {
        return std::string("IpcNotPermitted: ") + error.what();
    }
    return "(answered)";
}

// One handler for each kind of answer: an echo, a text as long as the payload asks for, and an
// error.
ipc::HandlerTable echo_table() {
    return {
        {"status",
         [](const Json& payload) {
             return Json{{"echo", payload}, {"state", "connected"}};
         }},
        {"get_log_tail",
         [](const Json& payload) {
             return Json{{"lines", std::string(payload.value("bytes", 0), 'x')}};
         }},
        {"connect",
         [](const Json&) -> Json {
             // The three arguments are the internal message, the text meant for the user, and the
             // status. The client is later checked to receive the last two but not the first.
             throw BrokerError("broker said 409", "Your device needs an update first.", 409);
         }},
    };
}

}  // namespace

TEST(NamedPipeServer, ExchangesFramesWithTheRealClient) {
    Service service(echo_table());
    const std::string name = unique_pipe();
    ipc::NamedPipeServer pipe(service.route(), options_for(name));
    pipe.start();
    wait_listening(name);
    const ipc::IpcClient client(name, 5s);

    // A newline and characters outside ASCII must come back unchanged through encoding, framing
    // and decoding.
    const Json payload = {{"note", "two\nlines, caf\u00e9 \u2603"}};
    const Json result = client.request("status", payload);
    EXPECT_EQ(result["echo"], payload);
    EXPECT_EQ(result["state"], "connected");

    // Far larger than the pipe's buffers: read in parts on both sides.
    EXPECT_EQ(
        client.request("get_log_tail", {{"bytes", 3000000}})["lines"].get<std::string>().size(),
        3000000u);

    try {
        // The handler's exception crosses the pipe and is thrown again as the same type. The
        // reason and status survive, while "broker said 409" is replaced by a general message.
        client.request("connect");
        ADD_FAILURE() << "connect answered";
    } catch (const BrokerError& error) {
        EXPECT_STREQ(error.what(), "ipc error: refused");
        EXPECT_EQ(error.reason(), "Your device needs an update first.");
        EXPECT_EQ(error.status(), 409);
    }
    try {
        // Reaches the server and is answered there with an error, so it arrives as an AgentError
        // and not as a transport failure.
        client.request("no_such_method");
        ADD_FAILURE() << "an unknown method answered";
    } catch (const AgentError& error) {
        EXPECT_STREQ(error.what(), "ipc error: unknown method");
    }

    // The server's own thread writes to this list, so it is read under the same lock.
    std::lock_guard<std::mutex> lock(service.mutex);
    // The four requests sent above. The unknown method is counted as well, because the route
    // records the peer before it dispatches.
    ASSERT_EQ(service.peers.size(), 4u);
    for (const auto& peer : service.peers) {
        ASSERT_TRUE(peer.has_value());
        // Windows has no Unix user or group ids, so both are reported as -1. The process id is
        // this test's own, since client and server share one process.
        EXPECT_EQ(peer->uid, -1);
        EXPECT_EQ(peer->gid, -1);
        EXPECT_EQ(peer->pid, static_cast<std::int64_t>(::GetCurrentProcessId()));
    }
}

TEST(NamedPipeServer, AppliesTheDescriptorBuiltForIt) {
    Service service(echo_table());
    const std::string name = unique_pipe();
    auto options = options_for(name);
    // The blank entry must leave no trace in the descriptor.
    options.extra_sids = std::vector<std::string>{" ", ACCOUNT};
    ipc::NamedPipeServer pipe(service.route(), options);
    // Checked before start, which shows that the descriptor is already built when the constructor
    // returns.
    EXPECT_EQ(pipe.sddl(), std::string("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;") + ACCOUNT + ")");
    pipe.start();
    wait_listening(name);

    HANDLE handle = open_raw(name);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    // Reads the access list back from the open pipe, so the test sees what the system applied and
    // not just what was asked for. The dacl pointer points into the descriptor, so freeing the
    // descriptor releases both.
    ASSERT_EQ(::GetSecurityInfo(handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &dacl, nullptr, &descriptor),
              ERROR_SUCCESS);
    LPWSTR text = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    // Copied because the next line frees the buffer.
    const std::wstring applied(text);
    ::LocalFree(text);
    ::LocalFree(descriptor);
    ::CloseHandle(handle);
    // Windows stores generic rights mapped to the pipe's own (GA as FA), Wine
    // as given; the protection flag and the three SIDs in order are what
    // matter.
    const std::wstring built = wide(pipe.sddl());
    std::wstring mapped = built;
    // The semicolons on both sides limit the match to the rights field. Both texts are four
    // characters long, so moving on by four continues right after the replacement.
    for (std::size_t at = 0; (at = mapped.find(L";GA;", at)) != std::wstring::npos; at += 4)
        mapped.replace(at, 4, L";FA;");
    EXPECT_TRUE(applied == built || applied == mapped)
        << std::string(applied.begin(), applied.end());
}

TEST(NamedPipeServer, RefusesAnAccountTheDescriptorLeavesOut) {
    // A pipe only SYSTEM may open, as the client meets one that leaves its
    // account out.
    const std::string name = unique_pipe();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Administrators are left out too. On Windows the test therefore needs an account other than
    // SYSTEM, which this list would let in.
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;;GA;;;SY)", SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    HANDLE pipe = ::CreateNamedPipeW(wide(name).c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                     65536, 65536, 0, &attributes);
    ::LocalFree(descriptor);
    // Comes after the descriptor has been freed, so a failure here does not leak it. The pipe no
    // longer needs that memory once it has been created.
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // Opened as the client opens it; if the open got through, a request
    // would wait for an answer that never comes.
    HANDLE opened =
        ::CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    // Read straight after the open, before another system call can overwrite it.
    const DWORD error = ::GetLastError();
    if (opened != INVALID_HANDLE_VALUE) {
        ::CloseHandle(opened);
        ::CloseHandle(pipe);
        // An open that succeeds is expected under Wine and is a failure on Windows.
        if (under_wine()) GTEST_SKIP() << "Wine does not check a pipe's access list on open";
        FAIL() << "an account the access list leaves out opened the pipe";
    }
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The client has to keep a refusal apart from a service that is not running, which would be an
    // IpcUnavailable.
    EXPECT_EQ(ipc_failure([&] { ipc::IpcClient(name, 2s).request("status"); }),
              "IpcNotPermitted: the IPC pipe refused this account");
    ::CloseHandle(pipe);
}

TEST(NamedPipeServer, ARefusedSidCreatesNoPipe) {
    Service service(echo_table());
    const std::string name = unique_pipe();
    auto options = options_for(name);
    // The valid account comes first, to show that it does not save the list.
    options.extra_sids = std::vector<std::string>{ACCOUNT, "WD"};
    try {
        // The refusal comes from the constructor, so there is no object to start and no pipe with
        // this name, as the request below confirms.
        ipc::NamedPipeServer pipe(service.route(), options);
        ADD_FAILURE() << "a server was built that grants Everyone";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(),
                     "refusing to grant the IPC pipe to 'WD': that is every account that can log "
                     "on to this machine");
    }
    EXPECT_EQ(ipc_failure([&] { ipc::IpcClient(name, 1s).request("status"); }),
              "IpcUnavailable: no IPC pipe: the service is not running");
}

TEST(NamedPipeServer, ServesTwoClientsOneAfterTheOther) {
    Gate first_may_answer;
    // entered counts the requests that have reached the handler, inside those running at the
    // moment, and most_inside the highest number seen at once.
    std::atomic<int> entered{0}, inside{0}, most_inside{0};
    std::mutex order_mutex;
    std::vector<std::string> order;
    const auto handler = [&](const Json& payload) {
        const int now = ++inside;
        most_inside = std::max(most_inside.load(), now);
        const std::string who = payload.at("who").get<std::string>();
        {
            std::lock_guard<std::mutex> lock(order_mutex);
            order.push_back(who);
        }
        // Raised after the name is stored, so once the test sees a count of 1, "first" is already
        // in the order list.
        ++entered;
        // Holds the first request alone; the second runs straight through when its turn comes.
        if (who == "first") first_may_answer.wait();
        --inside;
        return Json(who);
    };
    Service service({{"status", handler}});
    const std::string name = unique_pipe();
    ipc::NamedPipeServer pipe(service.route(), options_for(name));
    pipe.start();
    wait_listening(name);

    // Each is written by one thread and read after that thread has been joined, so no lock is
    // needed.
    Json first_result, second_result;
    // A failed request is an answer the test can compare, not a crash.
    const auto ask = [&name](const char* who) {
        try {
            // Ten seconds is well beyond the 300 ms hold below, so the second client does not give
            // up while it waits.
            return ipc::IpcClient(name, 10s).request("status", {{"who", who}});
        } catch (const std::exception& error) {
            return Json(std::string("failed: ") + error.what());
        }
    };
    std::thread first([&] { first_result = ask("first"); });
    while (entered.load() < 1) std::this_thread::sleep_for(5ms);
    // Started after the first request is known to be in the handler, which fixes the order of the
    // two.
    std::thread second([&] { second_result = ask("second"); });
    // The second client waits for the one instance while the first is served.
    std::this_thread::sleep_for(300ms);
    // Still 1 after the pause, so the second request has not reached the handler.
    EXPECT_EQ(entered.load(), 1);
    first_may_answer.open();
    first.join();
    second.join();

    EXPECT_EQ(first_result, "first");
    EXPECT_EQ(second_result, "second");
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(most_inside.load(), 1);
}

TEST(NamedPipeServer, ClientsArrivingBackToBackNeverFindThePipeGone) {
    Service service(echo_table());
    const std::string name = unique_pipe();
    ipc::NamedPipeServer pipe(service.route(), options_for(name));
    pipe.start();
    wait_listening(name);

    std::atomic<int> answered{0};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    // Four threads with 15 requests each give the 60 answers expected below.
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            const ipc::IpcClient client(name, 10s);
            for (int i = 0; i < 15; ++i) {
                try {
                    // The number is unique to the request: thread 2 at step 7 sends 207. An answer
                    // meant for another client would not match and would not be counted.
                    const Json result = client.request("status", {{"n", t * 100 + i}});
                    if (result["echo"]["n"] == t * 100 + i) ++answered;
                } catch (const std::exception& error) {
                    std::lock_guard<std::mutex> lock(failures_mutex);
                    failures.push_back(error.what());
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered.load(), 60);
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST(NamedPipeServer, AStalledClientIsDroppedAtTheBound) {
    struct Case {
        const char* name;
        std::string sends;
    };
    // A header that promises 100 bytes, and 10 of them.
    const std::string half = std::string("\0\0\0d", 4) + std::string(10, '{');
    const std::vector<Case> cases = {
        {"sends nothing", ""},
        {"sends half a frame", half},
        {"never reads its answer", ipc::encode(ipc::build_request("status"))},
    };
    Service service(echo_table());
    const std::string name = unique_pipe();
    // The server drops a silent client after 300 ms, far below the eight seconds the next client
    // is willing to wait and the four seconds the test allows.
    ipc::NamedPipeServer pipe(service.route(), options_for(name, 300ms));
    pipe.start();
    wait_listening(name);

    for (const auto& c : cases) {
        HANDLE stalled = open_raw(name);
        ASSERT_NE(stalled, INVALID_HANDLE_VALUE) << c.name;
        if (!c.sends.empty()) {
            ASSERT_TRUE(write_raw(stalled, c.sends)) << c.name;
        }
        // Taken once the stalled client holds the pipe, so the measured time includes waiting for
        // it to be dropped.
        const auto began = Clock::now();
        // Served once the stalled one is dropped: well inside the client's wait.
        EXPECT_EQ(ipc::IpcClient(name, 8s).request("status", {{"after", c.name}})["echo"]["after"],
                  c.name);
        EXPECT_LT(Clock::now() - began, 4s) << c.name;
        // The server has let go of the stalled client's end.
        char byte = 0;
        DWORD got = 0;
        BOOL read = TRUE;
        // ReadFile fails once the server has disconnected or closed its end. Up to ten single
        // bytes are read first, so a few left in the pipe do not hide that.
        for (int i = 0; i < 10 && read; ++i) read = ::ReadFile(stalled, &byte, 1, &got, nullptr);
        EXPECT_FALSE(read) << c.name;
        ::CloseHandle(stalled);
    }
}

TEST(NamedPipeServer, StopReturnsWithinItsBound) {
    // Waiting for a client.
    {
        Service service(echo_table());
        const std::string name = unique_pipe();
        ipc::NamedPipeServer pipe(service.route(), options_for(name));
        pipe.start();
        wait_listening(name);
        const auto began = Clock::now();
        pipe.stop();
        // No client ever connects here, so stop has to break off the server's wait for one.
        EXPECT_LT(Clock::now() - began, 1s);
        EXPECT_EQ(ipc_failure([&] { ipc::IpcClient(name, 1s).request("status"); }),
                  "IpcUnavailable: no IPC pipe: the service is not running");
    }
    // In the middle of an exchange with a client that has gone quiet.
    {
        Service service(echo_table());
        const std::string name = unique_pipe();
        // The exchange timeout of 30 seconds is far above the one second allowed, so a quick
        // return has to come from stop itself and not from the timeout.
        ipc::NamedPipeServer pipe(service.route(), options_for(name, 30s));
        pipe.start();
        wait_listening(name);
        HANDLE quiet = open_raw(name);
        ASSERT_NE(quiet, INVALID_HANDLE_VALUE);
        // Gives the server time to accept the connection and begin reading before it is stopped.
        std::this_thread::sleep_for(100ms);
        const auto began = Clock::now();
        pipe.stop();
        EXPECT_LT(Clock::now() - began, 1s);
        ::CloseHandle(quiet);
    }
    // With a handler still running: stop gives up waiting at its bound and the
    // handler runs to completion.
    {
        // The gate and the flags are captured by reference and are used by a thread that outlives
        // the server object, so they must stay alive until the handler has ended.
        Gate release;
        std::atomic<bool> handler_began{false}, handler_ended{false};
        Service service({{"status", [&](const Json&) {
                              handler_began = true;
                              release.wait();
                              handler_ended = true;
                              return Json("late");
                          }}});
        const std::string name = unique_pipe();
        auto options = options_for(name);
        // Limits how long stop waits for the serving thread.
        options.stop_join = 300ms;
        // Held by pointer so the server can be destroyed in the middle of the test, while its
        // handler is still blocked.
        auto pipe = std::make_unique<ipc::NamedPipeServer>(service.route(), options);
        pipe->start();
        wait_listening(name);
        // Whether this request is answered or fails does not matter here. The exception is
        // swallowed because one that leaves a thread's function ends the whole process.
        std::thread client([&] {
            try {
                ipc::IpcClient(name, 5s).request("status");
            } catch (const std::exception&) {
            }
        });
        while (!handler_began) std::this_thread::sleep_for(5ms);
        const auto began = Clock::now();
        pipe->stop();
        const auto took = Clock::now() - began;
        // Slightly below the 300 ms bound to allow for timer slack. It shows that stop did wait
        // for the handler before giving up.
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 1500ms);
        // Destroys the server before the gate opens, so the handler's thread finishes without the
        // object that started it.
        pipe.reset();
        release.open();
        client.join();
        const auto until = Clock::now() + 5s;
        while (!handler_ended && Clock::now() < until) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(handler_ended);
        // The abandoned thread is done with the service before it goes.
        std::this_thread::sleep_for(200ms);
    }
}

TEST(NamedPipeServer, TheClientWaitsOnlyAsLongAsItsTimeoutForABusyPipe) {
    Gate release;
    std::atomic<bool> busy{false};
    Service service({{"status", [&](const Json&) {
                          busy = true;
                          release.wait();
                          return Json("done");
                      }}});
    const std::string name = unique_pipe();
    ipc::NamedPipeServer pipe(service.route(), options_for(name));
    pipe.start();
    wait_listening(name);
    std::thread holder([&] {
        try {
            // The holder's five seconds outlast the other client's 300 ms, so its own request
            // should still succeed.
            ipc::IpcClient(name, 5s).request("status");
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    });
    while (!busy) std::this_thread::sleep_for(5ms);

    const std::string outcome = ipc_failure([&] { ipc::IpcClient(name, 300ms).request("status"); });
    // Opened before the outcome is checked, so the holder's request can finish and its thread can
    // be joined.
    release.open();
    holder.join();
    // Either message fits, depending on where the client's time runs out. Both say that the pipe
    // exists but no instance came free.
    EXPECT_TRUE(outcome == "IpcUnavailable: timed out waiting for a free IPC pipe instance" ||
                outcome == "IpcUnavailable: every IPC pipe instance stayed busy")
        << outcome;
}

TEST(NamedPipeServer, TheIpcServerServesOnTheServicePipe) {
    // Runs on the fixed service name and not on a unique one, so the test shares that name with
    // whatever else uses it on the machine.
    ipc::IpcServer server(echo_table());
    server.start();
    wait_listening(ipc::PIPE_NAME);
    // A client built without arguments has to find the same pipe, which ties the defaults of both
    // sides together.
    const Json result = ipc::IpcClient().request("status", {{"from", "ui"}});
    EXPECT_EQ(result["echo"]["from"], "ui");
    server.stop();
    // No name is given, so the default pipe is used again, with a shorter timeout. After stop, its
    // name must be gone.
    EXPECT_EQ(ipc_failure([] { ipc::IpcClient(std::nullopt, 1s).request("status"); }),
              "IpcUnavailable: no IPC pipe: the service is not running");
}
