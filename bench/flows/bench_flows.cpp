// One Activity snapshot against `ss -tanpH`, in the same run, over a network
// namespace this program makes (and removes) holding 10 000 established TCP
// connections across 50 processes: each process listens on its own loopback
// port and holds 200 connections to itself, both ends.
//
// Time: the median of several runs each; ss is timed from its start to its
// exit with its output discarded, as a user would run it. Peak memory: the
// maximum resident size of a process that takes one snapshot, beside ss's.
// Goal: the snapshot takes at most 1.0 times ss's time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/linux/flows.h"

namespace {

// 50 processes with 200 connections each make 10,000 connections. Both ends live in the namespace,
// so about 20,000 sockets are established.
constexpr int PROCESSES = 50;
constexpr int CONNECTIONS_PER_PROCESS = 200;
// An odd count gives the median a true middle: with 7 runs it is the fourth smallest time.
constexpr int RUNS = 7;
constexpr double GOAL = 1.0;
constexpr const char* IP = "/usr/sbin/ip";
constexpr const char* SS = "/usr/bin/ss";

using Clock = std::chrono::steady_clock;

// Forks and execs argv[0], which must be a full path because execv does not search PATH. Returns
// the exit code, 127 when the exec fails, or 128 when a signal ended the child. wait4 reports the
// usage of this one child, so the peak memory is not mixed with that of earlier children.
int run(const std::vector<std::string>& argv, long* max_rss_kib = nullptr) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (max_rss_kib) *max_rss_kib = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// One holder: listens, connects to itself, accepts every connection, says so
// on `ready`, then waits to be killed.
[[noreturn]] void holder(int index, int ready) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(static_cast<std::uint16_t>(20000 + index));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(listener, 1024) != 0)
        ::_exit(2);
    // One thread can play both sides, because the kernel finishes the handshake from the listen
    // queue and connect returns before accept is called. Neither end is closed: the process keeps
    // 400 connection sockets and the listener open until it is killed.
    for (int i = 0; i < CONNECTIONS_PER_PROCESS; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
            ::_exit(3);
        if (::accept(listener, nullptr, nullptr) < 0) ::_exit(4);
    }
    // Written only after the last accept, so one byte stands for 200 finished connections.
    const char ok = 'r';
    if (::write(ready, &ok, 1) != 1) ::_exit(5);
    while (true) ::pause();
}

// Takes a copy, so the caller's samples keep their order. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Current resident size of this process, or 0 when the line is absent. stol skips the padding
// after the six characters of the key and stops before the unit.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

}  // namespace

// Exits with 0 when the goal is met, 2 when the snapshot is slower than the goal allows, and 1
// when the measurement itself could not be made.
int main() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_flows needs root to make a network namespace\n");
        return 1;
    }
    // The process id in the name keeps two concurrent runs apart.
    const std::string ns = "qmbflows" + std::to_string(::getpid());
    if (run({IP, "netns", "add", ns}) != 0) {
        std::fprintf(stderr, "cannot make the namespace %s\n", ns.c_str());
        return 1;
    }
    std::vector<pid_t> holders;
    int rc = 0;
    try {
        // Moves this process into the namespace. Everything forked from here on inherits it, so
        // the holders, ss and the snapshots all see the same sockets.
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
            throw std::runtime_error("cannot enter " + ns);
        ::close(fd);
        if (run({IP, "link", "set", "lo", "up"}) != 0) throw std::runtime_error("lo");
        // Set before the forks because children inherit it; each holder needs 401 descriptors for
        // its sockets alone.
        rlimit files{4096, 4096};
        ::setrlimit(RLIMIT_NOFILE, &files);

        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        for (int i = 0; i < PROCESSES; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(ready[0]);
                holder(i, ready[1]);
            }
            holders.push_back(pid);
        }
        ::close(ready[1]);
        // Counts bytes, not senders, so the holders may finish in any order. Measuring starts once
        // all 50 have reported.
        for (int i = 0; i < PROCESSES; ++i) {
            char c = 0;
            if (::read(ready[0], &c, 1) != 1) throw std::runtime_error("a holder failed");
        }
        ::close(ready[0]);

        auto backend = quillmarsh::os_linux::make_flows_backend();
        // An untimed snapshot first: it supplies the row count that each timed one is held to, and
        // keeps any first-call cost out of the medians.
        const auto check = backend->snapshot();
        long long established = 0, attributed = 0;
        for (const auto& row : check["rows"])
            if (row["state"] == "ESTAB") ++established;
        attributed = static_cast<long long>(check["inode_to_pid"].size());
        std::printf(
            "namespace: %lld established TCP sockets (%d connections, both ends), %lld "
            "sockets joined to %d processes\n",
            established, PROCESSES * CONNECTIONS_PER_PROCESS, attributed, PROCESSES);

        std::vector<double> ours, theirs;
        long ss_rss = 0;
        // ss and the snapshot take turns within each round, so a slow spell on the machine tends
        // to touch both medians. ss_rss is overwritten each time and ends as the figure of the
        // last run.
        for (int i = 0; i < RUNS; ++i) {
            auto start = Clock::now();
            if (run({SS, "-tanpH"}, &ss_rss) != 0) throw std::runtime_error("ss failed");
            theirs.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            start = Clock::now();
            const auto snap = backend->snapshot();
            ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            // Checked after the clock has been read, so it adds nothing to the time. A snapshot
            // that is fast because it dropped sockets ends the run.
            if (snap["rows"].size() < static_cast<std::size_t>(established))
                throw std::runtime_error("a snapshot lost rows");
        }

        // Peak memory of one snapshot, in a process of its own.
        const long baseline = rss_kib();
        long our_rss = 0;
        // The child starts with this process's memory, which is why the baseline is subtracted in
        // the report. It leaves through _exit, so it neither flushes the parent's buffered output
        // again nor reaches the cleanup below.
        const pid_t child = ::fork();
        if (child == 0) {
            const auto snap = quillmarsh::os_linux::make_flows_backend()->snapshot();
            ::_exit(snap["rows"].empty() ? 1 : 0);
        }
        int status = 0;
        rusage usage{};
        ::wait4(child, &status, 0, &usage);
        our_rss = usage.ru_maxrss;

        // For example, 30 ms against 40 ms for ss gives 0.75, which meets the goal of 1.0.
        const double ss_ms = median(theirs), our_ms = median(ours), ratio = our_ms / ss_ms;
        std::printf("ss -tanpH:        %8.2f ms (median of %d), peak RSS %ld KiB\n", ss_ms, RUNS,
                    ss_rss);
        std::printf(
            "flows snapshot:   %8.2f ms (median of %d), peak RSS %ld KiB (%ld KiB above "
            "the process's %ld KiB before it)\n",
            our_ms, RUNS, our_rss, our_rss - baseline, baseline);
        std::printf("ratio: %.2f (goal <= %.1f): %s\n", ratio, GOAL,
                    ratio <= GOAL ? "met" : "NOT met");
        rc = ratio <= GOAL ? 0 : 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_flows: %s\n", error.what());
        rc = 1;
    }
    // Reached after success and after an exception alike. The holders sleep forever, so they are
    // killed, then reaped.
    for (pid_t pid : holders) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // This removes the name; the namespace itself lasts until its last process, this one included,
    // has gone.
    run({IP, "netns", "del", ns});
    return rc;
}
