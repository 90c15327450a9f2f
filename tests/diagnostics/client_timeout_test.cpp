// The client's per-method waits over a real socket: a slow self-check is
// waited for, while the same delay on an ordinary method, or an explicit
// short wait, still reads as a service that did not answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ipc/client.h"
#include "ipc/contract.h"
#include "ipc/server.h"
#include "support/test_support.h"
#include "utils/log_router.h"

namespace ipc = quillmarsh::ipc;
using quillmarsh::Json;
using namespace std::chrono_literals;

TEST(ClientTimeouts, LongMethodsAreWaitedForAndAHungServiceIsStillNoticed) {
    for (const char* method :
         {"connect", "run_diagnostics", "build_support_bundle", "upload_support_bundle"}) {
        ASSERT_TRUE(ipc::contract::client_timeout(method)) << method;
        EXPECT_GT(*ipc::contract::client_timeout(method), ipc::DEFAULT_TIMEOUT.count()) << method;
    }
    EXPECT_FALSE(ipc::contract::client_timeout("get_status"));

    quillmarsh::log_router::reset_for_tests();
    quillmarsh::testing::TempDir dir;
    auto slow = [](const Json&) {
        std::this_thread::sleep_for(1200ms);
        return Json{{"answered", true}};
    };
    ipc::IpcServerOptions options;
    options.socket_path = dir / "agent.sock";
    options.authoriser = [](std::optional<std::int64_t>) { return true; };
    ipc::IpcServer server({{"run_diagnostics", slow}, {"get_status", slow}}, options);
    server.start();

    // A client whose own default is far shorter than the delay.
    const ipc::IpcClient client(options.socket_path->string(), ipc::Seconds(0.4));
    EXPECT_EQ(client.request("run_diagnostics")["answered"], true);
    EXPECT_THROW(client.request("get_status"), ipc::IpcUnavailable);
    EXPECT_THROW(client.request("run_diagnostics", Json::object(), ipc::Seconds(0.3)),
                 ipc::IpcUnavailable);
    server.stop();
    // Let the slow handlers finish before the test's state goes away.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (server.active_connections() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
}
