// The Linux flows backend for real: sockets held by known programs inside a
// network namespace this test makes and removes, checked against what they
// are and against `ss` as the oracle for the same namespace; and, on a
// process table the test writes, a pid reused between two reads.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "flows/attribution.h"
#include "netcontext/netns_lab.h"
#include "platform/linux/flows.h"
#include "support/regex_match.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using quillmarsh::Json;
using quillmarsh::testing::NetnsLab;
namespace ol = quillmarsh::os_linux;
namespace qt = quillmarsh::testing;

// (protocol, local port, remote port): unique for every socket this test makes.
using Key = std::tuple<std::string, long long, long long>;
using Pairs = std::set<std::pair<Key, long long>>;

Json joined(const Json& snapshot) {
    return quillmarsh::flows::attribution::attribute(snapshot["rows"], snapshot["inode_to_pid"],
                                                     snapshot["processes"]);
}

long long port_of(const std::string& endpoint) {
    const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
    return port == "*" ? 0 : std::stoll(port);
}

// Whether some process's descriptor links refuse even this (privileged)
// reader: a sandbox's own init may, and then no snapshot can be complete.
bool some_process_refuses_its_links() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        for (fs::directory_iterator fd(entry.path() / "fd", ec), end; !ec && fd != end;
             fd.increment(ec)) {
            char target[256];
            if (::readlink(fd->path().c_str(), target, sizeof target) < 0 &&
                (errno == EACCES || errno == EPERM))
                return true;
        }
    }
    return false;
}

// Every (socket, pid) pair `ss -tanpH` / `ss -uanpH` reports in the namespace.
Pairs ss_pairs(const NetnsLab& lab, const std::string& ns) {
    Pairs out;
    for (const char* protocol : {"tcp", "udp"}) {
        const std::string flags = std::string("-") + protocol[0] + "anpH";
        std::istringstream lines(lab.run_in(ns, {"/usr/bin/ss", flags}));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string state, recv, send, local, peer;
            fields >> state >> recv >> send >> local >> peer;
            if (peer.empty()) continue;
            const Key key{protocol, port_of(local), port_of(peer)};
            for (const std::string& pid : qt::regex_find_all(line, R"(pid=(\d+))", 1))
                out.emplace(key, std::stoll(pid));
        }
    }
    return out;
}

Pairs our_pairs(const Json& flows) {
    Pairs out;
    for (const auto& flow : flows)
        if (flow["attributed"].get<bool>())
            out.emplace(Key{flow["protocol"], flow["local_port"], flow["remote_port"]},
                        flow["process"]["pid"].get<long long>());
    return out;
}

class Holders {
  public:
    explicit Holders(fs::path dir) : dir_(std::move(dir)) {}
    ~Holders() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Starts the holder on the calling thread (so in its namespace).
    pid_t start(const std::string& name, std::vector<std::string> argv) {
        const fs::path out = dir_ / (name + ".out");
        const std::string binary = argv.front();
        argv.erase(argv.begin());
        const pid_t pid =
            qt::spawn_process(binary, argv, {}, "/dev/null", out, dir_ / (name + ".err"));
        pids_.push_back(pid);
        outputs_[pid] = out;
        return pid;
    }
    // Waits up to 10 s until the holder printed `line` `times` times.
    bool wait_for(pid_t pid, const std::string& line, int times = 1) {
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(outputs_[pid]);
            int seen = 0;
            for (std::string l; std::getline(in, l);) seen += l == line;
            if (seen >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void kill(pid_t pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
    }

  private:
    fs::path dir_;
    std::vector<pid_t> pids_;
    std::map<pid_t, fs::path> outputs_;
};

class FlowsNamespaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = NetnsLab::unavailable(); !why.empty()) GTEST_SKIP() << why;
        if (::access("/usr/bin/ss", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "ss or setpriv is missing";
        lab = std::make_unique<NetnsLab>();
        ns = lab->add_namespace("fl");
        // A copy another user may run: the build tree's folders need not be
        // open to everyone.
        fs::create_directories(dir / "bin");
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::group_read);
        fs::permissions(dir / "bin", fs::perms::owner_all | fs::perms::others_exec |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::group_read);
        shared_holder = (dir / "bin" / "socket_holder").string();
        fs::copy_file(SOCKET_HOLDER, shared_holder);
        fs::permissions(shared_holder, fs::perms::owner_all | fs::perms::others_exec |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::group_read);
    }
    Json snapshot(ol::FlowsOptions options = {}) {
        Json out;
        NetnsLab::on_thread_in(ns, [&] { out = ol::make_flows_backend(options)->snapshot(); });
        return out;
    }

    qt::TempDir dir;
    std::unique_ptr<NetnsLab> lab;
    std::string ns;
    std::string shared_holder;
};

TEST_F(FlowsNamespaceTest, EachSocketIsItsProgramsAndEqualsSs) {
    Holders holders(dir.path());
    pid_t listener = 0, client = 0, other = 0;
    NetnsLab::on_thread_in(ns, [&] {
        listener = holders.start("listener",
                                 {SOCKET_HOLDER, "tcp-listen,127.0.0.1,5601", "tcp-listen,::1,5602",
                                  "udp-bind,127.0.0.1,5603", "udp-bind,::1,5604"});
        ASSERT_TRUE(holders.wait_for(listener, "ready"));
        std::vector<std::string> argv = {SOCKET_HOLDER};
        for (int i = 0; i < 5; ++i) argv.push_back("tcp-connect,127.0.0.1,5601");
        argv.push_back("udp-connect,127.0.0.1,5603");
        argv.push_back("udp-connect,::1,5604");
        client = holders.start("client", argv);
        // Another user's program, started by exec so its pid stays.
        other = holders.start("other", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups", shared_holder, "tcp-connect,::1,5602"});
        ASSERT_TRUE(holders.wait_for(client, "ready"));
        ASSERT_TRUE(holders.wait_for(other, "ready"));
        ASSERT_TRUE(holders.wait_for(listener, "accepted", 6));
    });
    if (HasFatalFailure()) return;

    const Json snap = snapshot();
    ASSERT_EQ(snap["available"], true);
    EXPECT_EQ(snap["privileged"], true);
    // Complete exactly when nothing on the host refuses its links.
    EXPECT_EQ(snap["coverage"]["complete"], !some_process_refuses_its_links()) << snap["coverage"];
    const Json flows = joined(snap);

    std::map<long long, std::vector<Json>> by_pid;
    for (const auto& flow : flows)
        if (flow["attributed"].get<bool>()) by_pid[flow["process"]["pid"]].push_back(flow);
    ASSERT_EQ(by_pid[listener].size(), 10u);  // 4 bound, 6 accepted
    ASSERT_EQ(by_pid[client].size(), 7u);
    ASSERT_EQ(by_pid[other].size(), 1u);
    const std::string holder_path = fs::canonical(SOCKET_HOLDER).string();
    for (const auto& flow : by_pid[listener]) EXPECT_EQ(flow["process"]["path"], holder_path);
    for (const auto& flow : by_pid[client]) {
        EXPECT_EQ(flow["process"]["path"], holder_path);
        EXPECT_EQ(flow["process"]["user"], "root");
    }
    const Json& theirs = by_pid[other][0];
    EXPECT_EQ(theirs["process"]["path"], fs::canonical(shared_holder).string());
    EXPECT_EQ(theirs["process"]["name"], "socket_holder");
    EXPECT_EQ(theirs["uid"], 65534);
    EXPECT_EQ(theirs["remote_ip"], "::1");
    EXPECT_EQ(theirs["remote_port"], 5602);
    EXPECT_EQ(snap["processes"][std::to_string(other)]["uid"], 65534);
    // The command line is never read.
    EXPECT_EQ(snap.dump().find("tcp-connect"), std::string::npos);

    // The oracle, both ways: every pair ss reports is ours, and every pair of
    // ours ss reports.
    EXPECT_EQ(our_pairs(flows), ss_pairs(*lab, ns));

    // The client exits: its half-closed sockets stay in the table without an
    // owner and are not pinned on anyone else.
    std::set<long long> client_ports;
    for (const auto& flow : by_pid[client])
        client_ports.insert(flow["local_port"].get<long long>());
    holders.kill(client);
    const Json after = joined(snapshot());
    std::size_t lingering = 0;
    for (const auto& flow : after) {
        if (flow["protocol"] != "tcp" || !client_ports.count(flow["local_port"])) continue;
        if (flow["remote_port"] != 5601) continue;
        ++lingering;
        EXPECT_FALSE(flow["attributed"].get<bool>()) << flow.dump();
    }
    EXPECT_GT(lingering, 0u);
    EXPECT_EQ(our_pairs(after), ss_pairs(*lab, ns));
}

// --- a process table written by the test --------------------------------------

class FakeProc {
  public:
    explicit FakeProc(const fs::path& root) : root_(root) {}
    void process(long long pid, const std::string& name, unsigned long long started,
                 const std::vector<std::string>& fds) {
        const fs::path dir = root_ / std::to_string(pid);
        fs::create_directories(dir / "fd");
        write_stat(pid, name, started);
        qt::write_text(dir / "comm", name + "\n");
        qt::write_text(dir / "status", "Name:\t" + name + "\nUid:\t0\t0\t0\t0\n");
        fs::create_symlink("/usr/bin/" + name, dir / "exe");
        int n = 3;
        for (const auto& target : fds) fs::create_symlink(target, dir / "fd" / std::to_string(n++));
    }
    void write_stat(long long pid, const std::string& name, unsigned long long started) {
        std::string stat = std::to_string(pid) + " (" + name + ") S";
        for (int field = 4; field <= 21; ++field) stat += " 0";
        stat += " " + std::to_string(started) + " 0 0\n";
        qt::write_text(root_ / std::to_string(pid) / "stat", stat);
        qt::write_text(root_ / std::to_string(pid) / "comm", name + "\n");
    }

  private:
    fs::path root_;
};

TEST(FlowsProcessTable, AReusedPidNeverJoinsAndAnExitedOneLeavesTheSocketUnattributed) {
    // A real socket in this process, so the kernel's table holds its inode.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    const std::string inode = std::to_string(info.st_ino);

    qt::TempDir dir;
    FakeProc proc(dir.path());
    proc.process(4242, "old", 1000, {"socket:[" + inode + "]", "/dev/null", "pipe:[7]"});
    proc.process(4343, "bystander", 1500, {"/dev/null"});

    ol::FlowsOptions options;
    options.proc_root = dir.path().string();
    Json snap = ol::make_flows_backend(options)->snapshot();
    ASSERT_EQ(snap["available"], true);
    EXPECT_EQ(snap["inode_to_pid"][inode], 4242);
    EXPECT_EQ(snap["processes"]["4242"]["name"], "old");
    EXPECT_EQ(snap["processes"]["4242"]["path"], "/usr/bin/old");
    EXPECT_FALSE(snap["processes"].contains("4343"));  // holds none of the table's sockets

    // Between its descriptors and its identity the process exits and its pid
    // goes to another program: nothing of either is joined.
    options.between_reads = [&](long long pid) {
        if (pid == 4242) proc.write_stat(4242, "new", 2000);
    };
    snap = ol::make_flows_backend(options)->snapshot();
    EXPECT_FALSE(snap["inode_to_pid"].contains(inode));
    EXPECT_FALSE(snap["processes"].contains("4242"));
    bool seen = false;
    for (const auto& flow : joined(snap))
        if (flow["inode"] == info.st_ino) {
            seen = true;
            EXPECT_FALSE(flow["attributed"].get<bool>());
        }
    EXPECT_TRUE(seen);

    // Gone altogether between the two reads.
    options.between_reads = [&](long long pid) { fs::remove_all(dir / std::to_string(pid)); };
    proc.write_stat(4242, "old", 1000);
    snap = ol::make_flows_backend(options)->snapshot();
    EXPECT_FALSE(snap["inode_to_pid"].contains(inode));
    ::close(fd);
}

// A scan by a process that may open other processes' descriptor folders
// (CAP_DAC_READ_SEARCH) but not read the links in them (no CAP_SYS_PTRACE):
// the folders open and list, every link is refused, and the coverage must say
// so rather than claim it looked at everything.
TEST(FlowsProcessTable, ProcessesWhoseLinksAreRefusedMakeTheCoverageIncomplete) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    // Held by this (root) process: the scan below must find it unreadable.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(held);
        ::close(pipe_fds[0]);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        caps[0].effective = caps[0].permitted = 1U << CAP_DAC_READ_SEARCH;
        if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
            ::syscall(SYS_capset, &header, caps) != 0)
            ::_exit(2);
        const std::string coverage =
            ol::make_flows_backend()->snapshot().value("coverage", Json()).dump();
        const bool written = ::write(pipe_fds[1], coverage.data(), coverage.size()) ==
                             static_cast<ssize_t>(coverage.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(held);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const Json coverage = Json::parse(text);
    EXPECT_EQ(coverage["complete"], false) << text;
    EXPECT_GE(coverage["unreadable_processes"].get<long long>(), 1) << text;
}

TEST(FlowsProcessTable, AnUnreadableProcessTableIsUnavailableNotAnError) {
    ol::FlowsOptions options;
    options.proc_root = "/nonexistent/proc";
    const Json snap = ol::make_flows_backend(options)->snapshot();
    EXPECT_EQ(snap["available"], false);
    EXPECT_EQ(snap["rows"], Json::array());
}

}  // namespace
