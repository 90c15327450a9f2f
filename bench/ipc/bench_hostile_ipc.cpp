// The real service's IPC endpoint under the full hostile flood: 2000 silent
// connections, 500 declaring the largest frame, 100 sending a byte a second,
// all at once and kept up, with the descriptor limit the packaged unit sets.
// 100 get_status probes are timed first on a quiet socket, then during the
// flood; prints both, their ratio, the peak resident memory and the figures
// after the flood, and exits 1 when a goal is missed: at least 99 of 100
// answered within 1 s, under 64 MB resident, threads and descriptors back to
// their usual count.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "ipc_flood.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using namespace quillmarsh::testing;

namespace {

// The unit's LimitNOFILE=.
constexpr rlim_t UNIT_DESCRIPTOR_LIMIT = 2048;
constexpr int PROBES = 100;

struct Probed {
    int in_time = 0;
    std::vector<double> millis;
    long peak_rss_kb = 0;
};

Probed probe(const std::filesystem::path& socket, pid_t pid) {
    Probed out;
    for (int i = 0; i < PROBES; ++i) {
        const auto took = timed_get_status(socket, 1s);
        if (took) {
            ++out.in_time;
            out.millis.push_back(static_cast<double>(took->count()));
        } else {
            out.millis.push_back(1000.0);
        }
        out.peak_rss_kb = std::max(out.peak_rss_kb, process_figures(pid).rss_kb);
        std::this_thread::sleep_for(50ms);
    }
    std::sort(out.millis.begin(), out.millis.end());
    return out;
}

double percentile(const std::vector<double>& sorted, double p) {
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

}  // namespace

int main() {
    TempDir dir;
    const std::vector<std::string> env = {
        "QUILLMARSH_AGENT_CONFIG_DIR=" + (dir / "etc").string(),
        "QUILLMARSH_AGENT_STATE_DIR=" + (dir / "state").string(),
        "QUILLMARSH_AGENT_LOG_DIR=" + (dir / "log").string(),
        "QUILLMARSH_AGENT_RUNTIME_DIR=" + (dir / "run").string(),
        "QUILLMARSH_AGENT_DRYRUN=1",
        "HOME=" + (dir / "home").string(),
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
    };
    const auto socket = dir / "run" / "agent.sock";
    const pid_t pid =
        spawn_process(QM_SERVICE_BINARY, {}, env, "/dev/null", "/dev/null", dir / "err");
    const auto started = FloodClock::now();
    while (!timed_get_status(socket, 1s) && FloodClock::now() - started < 20s)
        std::this_thread::sleep_for(50ms);
    limit_descriptors(pid, UNIT_DESCRIPTOR_LIMIT);
    const Probed quiet = probe(socket, pid);
    const ProcessFigures before = process_figures(pid);

    Probed flooded;
    long opened = 0;
    {
        IpcFlood flood(socket, FloodCounts{2000, 500, 100});
        const auto begin = FloodClock::now();
        while (flood.opened_total() < 2600 && FloodClock::now() - begin < 10s)
            std::this_thread::sleep_for(20ms);
        flooded = probe(socket, pid);
        opened = flood.opened_total();
    }
    ProcessFigures after;
    const auto settle = FloodClock::now();
    do {
        std::this_thread::sleep_for(200ms);
        after = process_figures(pid);
    } while ((after.threads > before.threads + 4 || after.fds > before.fds) &&
             FloodClock::now() - settle < 20s);
    ::kill(pid, SIGTERM);
    wait_exit(pid, 15s);

    const double ratio =
        percentile(flooded.millis, 0.99) / std::max(1.0, percentile(quiet.millis, 0.99));
    std::printf("connections opened by the flood: %ld\n", opened);
    std::printf("get_status quiet:   p50 %.0f ms, p99 %.0f ms, %d/%d within 1 s\n",
                percentile(quiet.millis, 0.5), percentile(quiet.millis, 0.99), quiet.in_time,
                PROBES);
    std::printf("get_status flooded: p50 %.0f ms, p99 %.0f ms, %d/%d within 1 s\n",
                percentile(flooded.millis, 0.5), percentile(flooded.millis, 0.99), flooded.in_time,
                PROBES);
    std::printf("p99 flooded/quiet: %.1fx\n", ratio);
    std::printf("peak resident: %ld kB quiet, %ld kB flooded (goal < 65536 kB)\n",
                quiet.peak_rss_kb, flooded.peak_rss_kb);
    std::printf("threads %d -> %d, descriptors %d -> %d after the flood\n", before.threads,
                after.threads, before.fds, after.fds);
    const bool met = flooded.in_time >= 99 && flooded.peak_rss_kb < 64 * 1024 &&
                     after.threads <= before.threads + 4 && after.fds <= before.fds;
    std::printf("goal %s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
