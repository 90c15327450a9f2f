// What the service costs a device while it sits connected: the real service,
// enrolled, signed in and connected (dry run) against the broker stand-in,
// idle for a while with one status poll a second. Reads its resident (RSS) and
// proportional (PSS) memory and its CPU time from /proc, names the largest
// mappings, and measures wireguard-go idling in a network namespace of its own
// in the same run for comparison. Prints every figure, the ratio and whether
// the goal is met (PSS at most 6 MB, under 0.1 % of a core); exits 1 when not.
//
//   bench_footprint [idle seconds, default 60] [baseline service binary]
//
// With a baseline (another build of the service), that build is measured the
// same way first, in the same run, and the two are printed side by side: PSS
// depends on what else maps the same libraries, so only figures from one run
// compare.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "ipc/client.h"
#include "platform/posix/command_runner.h"

using quillmarsh::Json;
using quillmarsh::testing::AgentSandbox;
using quillmarsh::testing::StandinOptions;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double GOAL_PSS_KB = 6 * 1024;
constexpr double GOAL_CPU_PERCENT = 0.1;
constexpr const char* IP = "/usr/sbin/ip";

// PSS divides each shared page among the processes that map it, so the
// service's share of libc, libstdc++ and libcrypto depends on what else runs
// on the machine (few processes on a CI machine, dozens on a desktop). USS,
// the pages only the service maps, does not; it is printed beside.
struct Memory {
    long rss_kb = 0, pss_kb = 0, anonymous_kb = 0, private_kb = 0;
};

// Sums of the "Rss:", "Pss:", "Anonymous:" and "Private_*:" lines of smaps_rollup.
Memory memory_of(pid_t pid) {
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        long value = 0;
        if (!(fields >> key >> value)) continue;  // the address-range header
        if (key == "Rss:") m.rss_kb = value;
        if (key == "Pss:") m.pss_kb = value;
        if (key == "Anonymous:") m.anonymous_kb = value;
        if (key == "Private_Clean:" || key == "Private_Dirty:") m.private_kb += value;
    }
    return m;
}

// User plus system CPU time in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// PSS per mapped file (anonymous and special mappings by their bracketed
// name), largest first.
std::vector<std::pair<std::string, long>> largest_mappings(pid_t pid, std::size_t count) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, long> by_name;
    std::string line, current = "[anonymous]";
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const bool header =
            line.find('-') < line.find(' ') && std::isxdigit(static_cast<unsigned char>(line[0]));
        if (header) {
            std::istringstream parts(line);
            std::string range, perms, offset, dev, inode, name;
            parts >> range >> perms >> offset >> dev >> inode;
            std::getline(parts >> std::ws, name);
            current = name.empty() ? "[anonymous]" : name;
        } else if (line.rfind("Pss:", 0) == 0) {
            std::istringstream parts(line.substr(4));
            long kb = 0;
            parts >> kb;
            by_name[current] += kb;
        }
    }
    std::vector<std::pair<std::string, long>> out(by_name.begin(), by_name.end());
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second > b.second; });
    if (out.size() > count) out.resize(count);
    return out;
}

std::size_t shared_libraries(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::map<std::string, int> names;
    std::string line;
    while (std::getline(in, line)) {
        const auto slash = line.find('/');
        if (slash != std::string::npos && line.find(".so", slash) != std::string::npos)
            names[line.substr(slash)] = 1;
    }
    return names.size();
}

// wireguard-go with one interface, idle, in a namespace made and removed here.
struct WireguardGo {
    Memory memory;
    bool measured = false;
};

WireguardGo measure_wireguard_go(int settle_seconds) {
    WireguardGo out;
    const std::string ns = "qm-fp-" + std::to_string(::getpid());
    const auto run = [](const std::vector<std::string>& args) {
        return quillmarsh::os_posix::run_command(args).ok();
    };
    if (!run({IP, "netns", "add", ns})) return out;
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, 0) != 0) ::_exit(127);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl("/usr/bin/wireguard-go", "wireguard-go", "-f", "qmfp0", nullptr);
        ::_exit(127);
    }
    if (child > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
        out.memory = memory_of(child);
        out.measured = out.memory.rss_kb > 0;
        ::kill(child, SIGTERM);
        quillmarsh::testing::wait_exit(child, std::chrono::seconds(5));
    }
    run({IP, "netns", "del", ns});
    return out;
}

// The package makes the service's group; a machine without the package lacks
// it, and the service's lookup at start then falls through the group file to
// NSS's further modules (systemd's, with libcap: 0.35 MB the installed service
// never maps). This process and its children get a private mount table in
// which the group file carries the group; the host's file is not touched.
// Answers what it did, for the report.
std::string give_the_service_its_group(const std::string& scratch) {
    constexpr const char* GROUP = "quillmarsh-agent";
    if (::getgrnam(GROUP) != nullptr) return "the host has the service's group";
    gid_t gid = 999;
    while (gid > 100 && ::getgrgid(gid) != nullptr) --gid;
    std::ifstream in("/etc/group");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += std::string(GROUP) + ":x:" + std::to_string(gid) + ":\n";
    const std::string copy = scratch + "/group";
    std::ofstream(copy) << text;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(copy.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
        return "could not add the service's group here; its lookup falls through to NSS";
    return "the service's group was added to a private copy of /etc/group";
}

double mb(long kb) {
    return static_cast<double>(kb) / 1024.0;
}

// One service build, enrolled, signed in and connected, then idle.
struct ServiceFigures {
    Memory unenrolled, connected;
    double cpu_percent = 0;
    int failed_polls = 0;
    std::vector<std::pair<std::string, long>> mappings;
    std::size_t libraries = 0;
};

std::optional<ServiceFigures> measure_service(const std::string& binary, int idle_seconds) {
    StandinOptions options;
    options.provisioning_key = "pk-bench-footprint";
    options.auto_approve = true;
    options.state = Json{{"sign_in", {{"interval", 1}, {"ttl_seconds", 60}}}};
    AgentSandbox box(options);
    box.start_service(binary);
    const pid_t service = box.service_pid();
    ServiceFigures figures;
    figures.unenrolled = memory_of(service);
    if (box.cli({"enroll", "--principal", "ana@corp.example"}, "pk-bench-footprint\n").status !=
            0 ||
        box.cli({"sign-in"}).status != 0 || box.cli({"connect"}).status != 0) {
        std::fprintf(stderr, "bench_footprint: could not enrol, sign in and connect\n");
        return std::nullopt;
    }
    if (box.status().value("state", "") != "connected") {
        std::fprintf(stderr, "bench_footprint: not connected: %s\n", box.status().dump().c_str());
        return std::nullopt;
    }

    quillmarsh::ipc::IpcClient client(box.socket_path().string());
    const double cpu_before = cpu_seconds(service);
    const auto started = Clock::now();
    for (int i = 0; i < idle_seconds; ++i) {
        try {
            if (!client.request("get_status").is_object()) ++figures.failed_polls;
        } catch (const std::exception&) {
            ++figures.failed_polls;
        }
        std::this_thread::sleep_until(started + std::chrono::seconds(i + 1));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    figures.cpu_percent = (cpu_seconds(service) - cpu_before) / wall * 100.0;
    figures.connected = memory_of(service);
    figures.mappings = largest_mappings(service, 12);
    figures.libraries = shared_libraries(service);
    box.stop_service();
    return figures;
}

void print_service(const char* title, const ServiceFigures& f, int idle_seconds) {
    std::printf("%s, unenrolled at start:  RSS %.1f MB, PSS %.1f MB, USS %.1f MB\n", title,
                mb(f.unenrolled.rss_kb), mb(f.unenrolled.pss_kb), mb(f.unenrolled.private_kb));
    std::printf(
        "%s, connected (dry run), %d s idle with one status poll a second (%d failed):\n"
        "  RSS %.1f MB, PSS %.1f MB, USS %.1f MB (anonymous %.1f MB), CPU %.3f %% of a core, %zu "
        "shared libraries mapped\n",
        title, idle_seconds, f.failed_polls, mb(f.connected.rss_kb), mb(f.connected.pss_kb),
        mb(f.connected.private_kb), mb(f.connected.anonymous_kb), f.cpu_percent, f.libraries);
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_footprint: needs root (credential store, network namespace)\n");
        return 2;
    }
    const int idle_seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const std::string baseline_binary = argc > 2 ? argv[2] : "";
    char scratch[] = "/tmp/qm-bench-footprint-XXXXXX";
    if (::mkdtemp(scratch) == nullptr) {
        std::perror("bench_footprint: mkdtemp");
        return 2;
    }
    struct RemoveScratch {
        const char* dir;
        ~RemoveScratch() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } remove_scratch{scratch};
    const std::string group_note = give_the_service_its_group(scratch);

    std::optional<ServiceFigures> baseline;
    if (!baseline_binary.empty() && !(baseline = measure_service(baseline_binary, idle_seconds)))
        return 2;
    const auto ours = measure_service("", idle_seconds);
    if (!ours) return 2;
    const WireguardGo wg = measure_wireguard_go(3);

    std::printf("%s\n", group_note.c_str());
    if (baseline) print_service("baseline service", *baseline, idle_seconds);
    print_service("service", *ours, idle_seconds);
    std::printf("  largest mappings by PSS:\n");
    for (const auto& [name, kb] : ours->mappings)
        std::printf("    %8.2f MB  %s\n", mb(kb), name.c_str());
    if (baseline)
        std::printf("this build/baseline: RSS %.2f, PSS %.2f, USS %.2f\n",
                    static_cast<double>(ours->connected.rss_kb) /
                        static_cast<double>(std::max(1L, baseline->connected.rss_kb)),
                    static_cast<double>(ours->connected.pss_kb) /
                        static_cast<double>(std::max(1L, baseline->connected.pss_kb)),
                    static_cast<double>(ours->connected.private_kb) /
                        static_cast<double>(std::max(1L, baseline->connected.private_kb)));
    if (wg.measured) {
        std::printf("wireguard-go, one idle interface: RSS %.1f MB, PSS %.1f MB\n",
                    mb(wg.memory.rss_kb), mb(wg.memory.pss_kb));
        std::printf(
            "ratio service/wireguard-go: RSS %.2f, PSS %.2f\n",
            static_cast<double>(ours->connected.rss_kb) / static_cast<double>(wg.memory.rss_kb),
            static_cast<double>(ours->connected.pss_kb) /
                static_cast<double>(std::max(1L, wg.memory.pss_kb)));
    } else {
        std::printf("wireguard-go: could not be measured here (no namespace or no binary)\n");
    }
    const bool met = ours->failed_polls == 0 && ours->connected.pss_kb <= GOAL_PSS_KB &&
                     ours->cpu_percent < GOAL_CPU_PERCENT;
    std::printf("goal (PSS <= %.0f MB and CPU < %.1f %% of a core): %s\n", GOAL_PSS_KB / 1024,
                GOAL_CPU_PERCENT, met ? "met" : "MISSED");
    return met ? 0 : 1;
}
