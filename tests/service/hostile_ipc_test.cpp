// The real service's IPC endpoint under callers that try to take it down:
// silent connections, connections declaring the largest frame, and byte-a-
// second senders, all at once and kept up. A legitimate status request must
// still be answered promptly, memory must stay bounded, and once the flood
// ends the service is back to its usual threads and descriptors.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ipc_flood.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quillmarsh::testing;

namespace {

struct Service {
    explicit Service(const TempDir& dir) {
        const std::vector<std::string> env = {
            "QUILLMARSH_AGENT_CONFIG_DIR=" + (dir / "etc").string(),
            "QUILLMARSH_AGENT_STATE_DIR=" + (dir / "state").string(),
            "QUILLMARSH_AGENT_LOG_DIR=" + (dir / "log").string(),
            "QUILLMARSH_AGENT_RUNTIME_DIR=" + (dir / "run").string(),
            "QUILLMARSH_AGENT_DRYRUN=1",
            "HOME=" + (dir / "home").string(),
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        };
        socket = dir / "run" / "agent.sock";
        pid = spawn_process(QM_SERVICE_BINARY, {}, env, "/dev/null", "/dev/null", dir / "err");
    }
    ~Service() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            if (wait_exit(pid, 15s) < 0) ADD_FAILURE() << "the service did not stop";
        }
    }
    bool answers(std::chrono::seconds bound) const {
        const auto deadline = FloodClock::now() + bound;
        while (FloodClock::now() < deadline) {
            if (timed_get_status(socket, 1s)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    pid_t pid = -1;
    fs::path socket;
};

// Waits until the figures settle at or below the bounds.
bool settles(pid_t pid, int threads, int fds, std::chrono::seconds bound, ProcessFigures& seen) {
    const auto deadline = FloodClock::now() + bound;
    while (FloodClock::now() < deadline) {
        seen = process_figures(pid);
        if (seen.threads <= threads && seen.fds <= fds) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

}  // namespace

// Each kind of caller alone, then all at once; get_status is probed every
// 100 ms throughout. The service gets the 1024 descriptors a unit without
// LimitNOFILE= gets, and more silent callers than that. The full-size flood
// is the hostile_ipc benchmark.
TEST(HostileIpc, FloodedEndpointKeepsAnsweringStaysSmallAndRecovers) {
    struct Row {
        const char* name;
        FloodCounts counts;
    };
    for (const Row& row :
         {Row{"silent callers past the descriptor limit", {1100, 0, 0}},
          Row{"headers declaring the largest frame", {0, 100, 0}},
          Row{"one byte a second", {0, 0, 50}}, Row{"all at once", {1100, 100, 20}}}) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        Service service(dir);
        ASSERT_TRUE(service.answers(20s)) << read_text(dir / "err");
        ASSERT_TRUE(limit_descriptors(service.pid, 1024));
        // The usual figures, with one request's thread lingering as after any poll.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(timed_get_status(service.socket, 1s));
        std::this_thread::sleep_for(300ms);
        const ProcessFigures before = process_figures(service.pid);

        const int total = row.counts.idle + row.counts.declaring + row.counts.dripping;
        int probes = 0, answered_in_time = 0, peak_threads = 0;
        long peak_rss_kb = 0;
        {
            IpcFlood flood(service.socket, row.counts);
            const auto start = FloodClock::now();
            // Let the flood reach its size (or the service's limit) first.
            while (flood.opened_total() < total * 9 / 10 && FloodClock::now() - start < 5s)
                std::this_thread::sleep_for(20ms);
            for (; probes < 30; ++probes) {
                if (timed_get_status(service.socket, 1s)) ++answered_in_time;
                const auto figures = process_figures(service.pid);
                peak_rss_kb = std::max(peak_rss_kb, figures.rss_kb);
                peak_threads = std::max(peak_threads, figures.threads);
                std::this_thread::sleep_for(100ms);
            }
            EXPECT_GE(flood.opened_total(), total);
        }
        EXPECT_GE(answered_in_time, probes - 1) << "of " << probes << " probes";
        EXPECT_LT(peak_rss_kb, 64 * 1024);
        // Slow callers hold no thread: only the probes' requests take one.
        EXPECT_LE(peak_threads, before.threads + 4);

        // Back to normal once the callers are gone: a few request threads may
        // linger for the next request, nothing else.
        ProcessFigures after;
        EXPECT_TRUE(settles(service.pid, before.threads + 4, before.fds, 15s, after))
            << "threads " << before.threads << " -> " << after.threads << ", descriptors "
            << before.fds << " -> " << after.fds;
        EXPECT_TRUE(timed_get_status(service.socket, 1s));
    }
}
