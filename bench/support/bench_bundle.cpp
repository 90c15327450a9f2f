// A support bundle of the seven service logs, each at the 5 MiB rotation
// limit, against `zip -6` over the same files, in one run.
//
// Two bundle runs: with every line of every log in the archive (the same
// bytes zip compresses, so the comparison is like for like; the goal is at
// most 1.2 times zip's time) and with the default tail length (what the
// service really builds, reading only the end of each file). CPU time is
// printed beside the real time, ours from this process and zip's from its
// children: on a shared machine it is the steadier of the two figures.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "support/bundle.h"
#include "utils/constants.h"
#include "utils/log_router.h"

namespace fs = std::filesystem;
namespace sp = quillmarsh::support;

namespace {

constexpr double GOAL = 1.2;

struct Logs {
    fs::path dir;
    std::size_t lines_per_log = 0;

    Logs() {
        std::string pattern = (fs::temp_directory_path() / "qm-bench-bundle-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        dir = pattern;
        fs::create_directories(dir / "log");
        std::mt19937_64 random(7);
        static const char* levels[] = {"DEBUG  ", "INFO   ", "INFO   ", "WARNING"};
        static const char* messages[] = {
            "heartbeat answered in {} ms",  "site {} reconciled: connected",
            "posture report accepted ({})", "flow window {} rolled up",
            "peer {} handshake refreshed",  "ipc request get_status from uid {}"};
        for (auto subsystem : quillmarsh::constants::SERVICE_SUBSYSTEMS) {
            std::ofstream out(dir / "log" / (std::string(subsystem) + ".log"), std::ios::binary);
            std::size_t written = 0, lines = 0;
            while (true) {
                char line[256];
                const std::string message = messages[random() % 6];
                const std::string filled = message.substr(0, message.find("{}")) +
                                           std::to_string(random() % 100000) +
                                           message.substr(message.find("{}") + 2);
                const int n = std::snprintf(
                    line, sizeof line, "2026-12-15 10:%02d:%02d,%03d %s quillmarsh.%s.module %s\n",
                    static_cast<int>(random() % 60), static_cast<int>(random() % 60),
                    static_cast<int>(random() % 1000), levels[random() % 4],
                    std::string(subsystem).c_str(), filled.c_str());
                if (written + static_cast<std::size_t>(n) >=
                    quillmarsh::log_router::DEFAULT_MAX_BYTES)
                    break;
                out.write(line, n);
                written += static_cast<std::size_t>(n);
                ++lines;
            }
            lines_per_log = std::max(lines_per_log, lines);
        }
    }
    ~Logs() { fs::remove_all(dir); }
};

Logs& logs() {
    static Logs l;
    return l;
}

// User plus system time of this process (RUSAGE_SELF) or of its waited-for
// children (RUSAGE_CHILDREN), in seconds.
double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds per iteration, by benchmark.
std::map<std::string, double>& cpu_per_iteration() {
    static std::map<std::string, double> m;
    return m;
}

void bundle(benchmark::State& state, int tail_lines, const char* key) {
    sp::BundleInputs in;
    in.log_dir = logs().dir / "log";
    in.tail_lines = tail_lines;
    const fs::path dest = logs().dir / "bundle.zip";
    std::size_t size = 0;
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    for (auto _ : state) {
        // The limit is for uploads; here the archive's size is not the question.
        size = sp::build_bundle(dest, in, SIZE_MAX)["size_bytes"].get<std::size_t>();
    }
    cpu_per_iteration()[key] =
        (cpu_seconds(RUSAGE_SELF) - cpu_before) / static_cast<double>(state.iterations());
    state.counters["archive_bytes"] = static_cast<double>(size);
    fs::remove(dest);
}

void BM_Bundle_AllLines(benchmark::State& state) {
    bundle(state, static_cast<int>(logs().lines_per_log + 1), "BM_Bundle_AllLines");
}
void BM_Bundle_DefaultTail(benchmark::State& state) {
    bundle(state, quillmarsh::constants::MAX_SUPPORT_LOG_LINES, "BM_Bundle_DefaultTail");
}
void BM_Zip6(benchmark::State& state) {
    const fs::path dest = logs().dir / "zip.zip";
    const std::string command =
        "cd '" + (logs().dir / "log").string() + "' && zip -q -6 '" + dest.string() + "' *.log";
    const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(dest);
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) state.SkipWithError("zip failed");
    }
    // The shell's own time is in here too: zip's figure is a touch high.
    cpu_per_iteration()["BM_Zip6"] =
        (cpu_seconds(RUSAGE_CHILDREN) - cpu_before) / static_cast<double>(state.iterations());
    state.counters["archive_bytes"] = static_cast<double>(fs::file_size(dest));
    fs::remove(dest);
}

BENCHMARK(BM_Zip6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Bundle_AllLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Bundle_DefaultTail)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Keeps each run's real time per iteration (in the runs' unit, milliseconds),
// for the ratio printed at the end.
class Recorder : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                milliseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> milliseconds;
};

}  // namespace

int main(int argc, char** argv) {
    if (std::system("zip -v >/dev/null 2>&1") != 0) {
        std::cerr << "zip is not installed (Debian package zip)\n";
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    auto find = [&](const std::string& prefix) {
        for (const auto& [name, value] : recorder.milliseconds)
            if (name.rfind(prefix, 0) == 0) return value;
        return 0.0;
    };
    const double zip = find("BM_Zip6"), all = find("BM_Bundle_AllLines"),
                 tail = find("BM_Bundle_DefaultTail");
    if (zip <= 0 || all <= 0) {
        std::cout << "ratio: not measured\n";
        return 1;
    }
    auto cpu = [&](const std::string& prefix) {
        for (const auto& [name, value] : cpu_per_iteration())
            if (name.rfind(prefix, 0) == 0) return value;
        return 0.0;
    };
    const double ratio = all / zip;
    std::cout << "real time: zip -6 " << zip << " ms, bundle (every line) " << all
              << " ms, bundle (default tail) " << tail << " ms\n"
              << "CPU time: zip -6 " << cpu("BM_Zip6") * 1e3 << " ms, bundle (every line) "
              << cpu("BM_Bundle_AllLines") * 1e3 << " ms";
    if (cpu("BM_Zip6") > 0)
        std::cout << " (ratio " << cpu("BM_Bundle_AllLines") / cpu("BM_Zip6") << ")";
    std::cout << "\nbundle (every line) / zip -6, real time: " << ratio << " (goal <= " << GOAL
              << "): " << (ratio <= GOAL ? "goal met" : "goal NOT met") << "\n"
              << "bundle (default tail) / zip -6: " << tail / zip << "\n";
    return ratio <= GOAL ? 0 : 1;
}
