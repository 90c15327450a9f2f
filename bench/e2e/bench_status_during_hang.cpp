// 100 get_status calls while the service's loop is stuck in a heartbeat and a
// connect from the command line is stuck too, both on a broker that never
// answers. Each must answer in under 50 ms: status never waits for the
// controller lock or the network. Prints every figure and exits 1 when the
// goal is missed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "e2e_support.h"
#include "ipc/client.h"

using quillmarsh::Json;
using quillmarsh::testing::AgentSandbox;
using quillmarsh::testing::StandinOptions;
using Clock = std::chrono::steady_clock;

int main() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_status_during_hang: needs root (the credential store)\n");
        return 2;
    }
    constexpr int CALLS = 100;
    constexpr double GOAL_MS = 50.0;

    StandinOptions options;
    options.provisioning_key = "pk-bench-hang";
    options.auto_approve = true;
    options.state = Json{{"sign_in", {{"interval", 1}, {"ttl_seconds", 60}}}};
    AgentSandbox box(options);
    box.start_service();
    // The org's shortest beat, adopted at connect, so the loop reaches the
    // hung route within about a minute.
    box.standin().admin("POST", "/admin/config",
                        Json{{"agent_policy", {{"heartbeat_interval_seconds", 15}}}});
    if (box.cli({"enroll", "--principal", "ana@corp.example"}, "pk-bench-hang\n").status != 0 ||
        box.cli({"sign-in"}).status != 0 || box.cli({"connect"}).status != 0) {
        std::fprintf(stderr, "bench_status_during_hang: could not enrol, sign in and connect\n");
        return 2;
    }
    const std::string device = box.status()["device_id"].get<std::string>();
    for (const char* route : {"posture", "connect", "heartbeat"}) {
        box.standin().script(Json{{"path", "/api/v1/devices/" + device + "/" + route},
                                  {"hang_seconds", 15},
                                  {"times", -1}});
    }

    // Wait for the loop's next beat to be stuck in the hung route.
    const std::string beat = "/api/v1/devices/" + device + "/heartbeat";
    box.standin().clear_requests();
    bool loop_stuck = false;
    for (int i = 0; i < 900 && !loop_stuck; ++i) {
        for (const auto& request : box.standin().requests())
            loop_stuck = loop_stuck || request["path"] == beat;
        if (!loop_stuck) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!loop_stuck) {
        std::fprintf(stderr, "bench_status_during_hang: the loop never reached the hung route\n");
        return 2;
    }

    // The connect holds the controller lock for as long as the broker hangs.
    auto stuck = std::async(std::launch::async, [&] { return box.cli({"connect"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    quillmarsh::ipc::IpcClient client(box.socket_path().string());
    std::vector<double> took;
    int failed = 0;
    for (int i = 0; i < CALLS; ++i) {
        const auto start = Clock::now();
        try {
            const Json status = client.request("get_status");
            if (!status.is_object()) ++failed;
        } catch (const std::exception&) {
            ++failed;
        }
        took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool still_stuck =
        stuck.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
    box.standin().admin("DELETE", "/admin/scripts");
    stuck.wait();

    std::vector<double> sorted = took;
    std::sort(sorted.begin(), sorted.end());
    const double p50 = sorted[sorted.size() / 2];
    const double p99 = sorted[sorted.size() * 99 / 100];
    const double worst = sorted.back();
    std::printf(
        "get_status while the loop's heartbeat and a connect hang: %d calls, p50 %.2f ms, p99 "
        "%.2f ms, max %.2f ms, failed %d, connect still waiting at the end: %s\n",
        CALLS, p50, p99, worst, failed, still_stuck ? "yes" : "no");
    const bool met = failed == 0 && worst < GOAL_MS && still_stuck;
    std::printf("goal (every call < %.0f ms while the loop and the connect wait): %s\n", GOAL_MS,
                met ? "met" : "MISSED");
    return met ? 0 : 1;
}
