/*
 * Builds network namespaces, veth pairs and WireGuard interfaces with command-line tools, and runs
 * test code inside them. The lab object records each namespace and tunnel it makes, and its
 * destructor removes the tunnels first, then the namespaces in reverse order. Set-up commands go
 * through run_checked, which throws on failure, while the destructor ignores results so that one
 * failed removal does not hold up the rest. Code of the test process itself enters a namespace on
 * a short-lived thread.
 */
#include "netns_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/posix/command_runner.h"

namespace quillmarsh::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* IP = "/usr/sbin/ip";
constexpr const char* OPENRESOLV_STATE = "/run/resolvconf";

std::string run_checked(const std::vector<std::string>& argv) {
    os_posix::CommandOptions options;
    options.timeout = std::chrono::milliseconds(15000);
    const auto r = os_posix::run_command(argv, options);
    if (!r.ok()) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        throw std::runtime_error(line + "failed: " + r.err);
    }
    return r.out;
}

void stop_wireguard_go(const std::string& interface) {
    // /proc separates arguments with NUL bytes. The closing NUL makes the match exact, so "qmwg12"
    // does not also stop the process serving "qmwg123".
    const std::string wanted = std::string("wireguard-go") + '\0' + interface + '\0';
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), {});
        // The first test finds the program started by its bare name, the second by a path such as
        // /usr/bin/wireguard-go.
        if (cmdline.rfind(wanted, 0) == 0 || cmdline.find("/" + wanted) != std::string::npos)
            ::kill(std::stoi(pid), SIGTERM);
    }
}

}  // namespace

// At most five digits keep interface names within the 15 characters Linux allows: process 1234567
// gives "34567", and "qmnv34567" has nine.
NetnsLab::NetnsLab() : tag_(std::to_string(::getpid() % 100000)) {}

NetnsLab::~NetnsLab() {
    for (const auto& [ns, interface] : wireguard_) {
        os_posix::run_command({IP, "-n", ns, "link", "del", interface});
        stop_wireguard_go(interface);
    }
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it)
        os_posix::run_command({IP, "netns", "del", *it});
}

std::string NetnsLab::unavailable() {
    if (::geteuid() != 0) return "needs root to create network namespaces";
    for (const char* tool : {IP, "/usr/bin/wg", "/usr/bin/wireguard-go"})
        if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing";
    return {};
}

std::string NetnsLab::add_namespace(const std::string& role) {
    const std::string name = "qmn" + role + tag_;
    run_checked({IP, "netns", "add", name});
    // Recorded before loopback is brought up, so the destructor removes the namespace even if that
    // next step throws.
    namespaces_.push_back(name);
    run_in(name, {IP, "link", "set", "lo", "up"});
    return name;
}

std::string NetnsLab::run_in(const std::string& ns, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {IP, "netns", "exec", ns});
    return run_checked(argv);
}

Json NetnsLab::ip_json(const std::string& ns, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {IP, "-j", "-n", ns};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = run_checked(argv);
    // Empty output counts as an empty list, so callers can loop over the result without a special
    // case.
    return out.empty() ? Json::array() : Json::parse(out);
}

void NetnsLab::veth(const std::string& ns_a, const std::string& if_a, const std::string& ns_b,
                    const std::string& if_b) const {
    // Each end is created directly in its namespace, so neither has to be moved there from the
    // host's.
    run_checked({IP, "link", "add", if_a, "netns", ns_a, "type", "veth", "peer", "name", if_b,
                 "netns", ns_b});
    run_in(ns_a, {IP, "link", "set", if_a, "up"});
    run_in(ns_b, {IP, "link", "set", if_b, "up"});
}

void NetnsLab::wireguard_go(const std::string& ns, const std::string& interface) {
    // Recorded before the start, so an interface or process left by a failed start is still
    // cleaned up.
    wireguard_.emplace_back(ns, interface);
    run_in(ns, {"/usr/bin/wireguard-go", interface});
}

void NetnsLab::on_thread_in(const std::string& ns, const std::function<void()>& body,
                            const std::string& resolver_dir) {
    std::exception_ptr failure;
    // setns changes the network namespace of the calling thread only. Using a worker leaves the
    // caller where it was, and joining it keeps the captured references valid.
    std::thread worker([&] {
        try {
            const std::string path = "/run/netns/" + ns;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
                throw std::runtime_error("cannot enter " + ns);
            ::close(fd);
            if (!resolver_dir.empty()) {
                const fs::path file = fs::path(resolver_dir) / "resolv.conf";
                const fs::path state = fs::path(resolver_dir) / "state";
                fs::create_directories(state);
                // A bind mount needs an existing source file. One already there is kept, so what
                // an earlier call wrote remains.
                if (!fs::exists(file)) std::ofstream(file) << "";
                // openresolv's own state folder, as a mount point only; it
                // stays empty on the host.
                fs::create_directories(OPENRESOLV_STATE);
                // The order matters: the thread first gets its own mount namespace, then its
                // mounts are made private, and only then come the two binds. With shared
                // propagation still on, the binds could reach the host.
                if (::unshare(CLONE_NEWNS) != 0 ||
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    ::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
                    ::mount(state.c_str(), OPENRESOLV_STATE, nullptr, MS_BIND, nullptr) != 0)
                    throw std::runtime_error("cannot make a private mount namespace");
            }
            body();
        } catch (...) {
            // An exception that leaves a thread's function ends the whole process, so it is
            // carried over and rethrown in the caller after the join.
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quillmarsh::testing
