// Peer authorisation with real accounts: throwaway users and a group made for
// each test, clients (and, once, the service) run under those uids in child
// processes. Needs root; removes every account it made, even on failure.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ipc/client.h"
#include "ipc/server.h"
#include "socket_util.h"
#include "support/test_support.h"
#include "utils/log_router.h"

namespace fs = std::filesystem;
namespace ipc = quillmarsh::ipc;
using namespace std::chrono_literals;
using quillmarsh::Json;
using quillmarsh::testing::TempDir;

// POSIX leaves it to the program to declare this variable. It is passed to posix_spawn so that the
// account commands inherit the test's environment.
extern char** environ;

namespace {

// Runs an administration command (useradd and friends); retried while another
// process holds the account database's lock.
bool run_admin(std::vector<std::string> argv) {
    // Any non-zero exit is retried, not only a held lock, so a command that cannot succeed costs
    // about two seconds (20 pauses of 100 ms) plus its own running time before this returns false.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // posix_spawn wants a null-terminated array of writable pointers. They point into argv,
        // which is this function's own copy, so argv must not change while args is in use.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        // posix_spawn does not search PATH, so the first argument has to be an absolute path. It
        // returns an error number instead of setting errno, and after a failure there is no child
        // to wait for, so that case returns at once without a retry.
        const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return false;
        int status = 0;
        waitpid(pid, &status, 0);
        // The exit code only means something after a normal exit, so a command killed by a signal
        // counts as a failed attempt.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The zero defaults are root's own ids, so an Account must be filled by make_user before a Peer
// runs under it.
struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Users and a group that exist for one test.
class Accounts {
  public:
    // The process id keeps parallel test runs apart: under pid 4321 the group is qmg4321 and the
    // first user qmu4321a. Within one process the names repeat, so one test's accounts must be
    // gone before the next test makes its own.
    Accounts() : tag_(std::to_string(::getpid())) {}
    ~Accounts() {
        // Users go before the group because groupdel refuses a group that is still some user's
        // primary one, as it is for user "c". Results are ignored so that one failed removal does
        // not stop the rest.
        for (const auto& user : users_) run_admin({"/usr/sbin/userdel", "-f", user});
        if (!group_.empty()) run_admin({"/usr/sbin/groupdel", group_});
    }
    const std::string& make_group() {
        // The name is stored before groupadd runs, so the destructor attempts the removal even if
        // this throws.
        group_ = "qmg" + tag_;
        if (!run_admin({"/usr/sbin/groupadd", group_})) throw std::runtime_error("groupadd failed");
        return group_;
    }
    // Looks the group up afresh on each call and uses the result unchecked, so call it only after
    // make_group has succeeded.
    gid_t group_gid() const { return ::getgrnam(group_.c_str())->gr_gid; }
    // `extra`: useradd options (-G GROUP for a listed member, -g GROUP for a
    // primary one).
    Account make_user(const std::string& letter, std::vector<std::string> extra = {}) {
        Account account;
        account.name = "qmu" + tag_ + letter;
        // -M creates no home folder and -N no group named after the user. The nologin shell is no
        // obstacle, because Peer switches ids and runs the helper directly.
        std::vector<std::string> argv = {"/usr/sbin/useradd", "-M", "-N", "-s",
                                         "/usr/sbin/nologin"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(account.name);
        if (!run_admin(argv)) throw std::runtime_error("useradd failed");
        // Recorded before the lookup below, which can throw, so that the destructor still removes
        // the new user.
        users_.push_back(account.name);
        // getpwnam returns a pointer to storage that later lookups may overwrite, so the ids are
        // copied out straight away.
        const passwd* entry = ::getpwnam(account.name.c_str());
        if (entry == nullptr) throw std::runtime_error("new user not found");
        account.uid = entry->pw_uid;
        account.gid = entry->pw_gid;
        return account;
    }

  private:
    std::string tag_;
    std::string group_;
    std::vector<std::string> users_;
};

// A child process running the peer helper as `account` with exactly the
// supplementary groups given (which may claim a group the database no longer
// lists: a login that predates a removal).
class Peer {
  public:
    Peer(const fs::path& helper, const Account& account, std::vector<gid_t> groups,
         std::vector<std::string> args) {
        // out carries the helper's output to the test, and in carries the test's end of the
        // helper's stdin.
        int out[2], in[2];
        // Close-on-exec keeps these descriptors out of other helpers. If a second child inherited
        // the write end of a serving helper's stdin, closing ours would no longer give that helper
        // end of file, and it would never stop. The copies dup2 makes on 0 and 1 do not have the
        // flag, so they survive exec.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> argv = {helper.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // The argument array is built before the fork because allocating memory is not allowed in
        // the child, as noted below.
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls from here to exec.
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            // The order is fixed: once setuid has given up root, the process may no longer change
            // its groups. Exit code 120 marks a failed switch of identity and 121 a failed exec.
            if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(account.gid) != 0 ||
                ::setuid(account.uid) != 0)
                ::_exit(120);
            ::execv(cargv[0], cargv.data());
            ::_exit(121);
        }
        ::close(out[1]);
        ::close(in[0]);
        // With the child's ends closed in this process, a read here reports end of file once the
        // helper exits, instead of blocking.
        stdout_ = out[0];
        stdin_ = in[1];
    }
    ~Peer() {
        // Stdin has to close before the wait: a helper in serve mode runs until its stdin ends, so
        // waiting first would block for good.
        close_stdin();
        if (stdout_ >= 0) ::close(stdout_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // One line of the helper's output.
    std::string line() {
        // Reads byte by byte so that nothing after the newline is consumed. It also ends at end of
        // file, so a helper that died before printing gives an empty string, which Json::parse
        // then rejects.
        std::string text;
        char c;
        while (::read(stdout_, &c, 1) == 1 && c != '\n') text += c;
        return text;
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        // The reset makes a second call harmless. Tests close stdin themselves and the destructor
        // does it again, by which time the number could belong to another descriptor.
        stdin_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int stdout_ = -1;
    int stdin_ = -1;
};

class PeerAuthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip leaves SetUp here and the test body does not run, but TearDown still does, so
        // TearDown cannot assume that a server exists.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create accounts and switch to them";
        quillmarsh::log_router::reset_for_tests();
        logs_ =
            quillmarsh::log_router::configure(dir / "log", quillmarsh::log_router::Level::Debug);
        // Every account must reach the helper and the socket's folder.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
        helper = dir / "ipc_peer";
        // The helper is copied because the throwaway users may have no access to the build folder.
        fs::copy_file(QM_IPC_PEER, helper);
        fs::permissions(helper, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
        // The group has to exist before useradd can refer to it. The three users cover the cases:
        // "a" is listed as a member, "c" has the group only as its primary one, and "b" has no tie
        // to it.
        group = accounts.make_group();
        member = accounts.make_user("a", {"-G", group});
        outsider = accounts.make_user("b");
        primary = accounts.make_user("c", {"-g", group});
    }
    void TearDown() override {
        // The pointer is null when SetUp was skipped or threw, and in a test that starts its
        // service in a child process. Otherwise connections are drained first, because the handler
        // uses this fixture.
        if (server) {
            server->stop();
            ipc::testing::eventually([&] { return server->active_connections() == 0; });
            server.reset();
        }
        quillmarsh::log_router::reset_for_tests();
    }

    void start_server(const std::string& server_group) {
        ipc::HandlerTable table;
        table["get_status"] = [this](const Json&) {
            // The count lets a test prove that a refused client never reached the handler.
            ++calls;
            return Json{{"state", "unenrolled"}};
        };
        ipc::IpcServerOptions options;
        options.socket_path = dir / "run" / "agent.sock";
        options.group = server_group;
        server = std::make_unique<ipc::IpcServer>(table, options);
        server->start();
    }
    // Runs one request in a new process, and so over a new connection. groups is what the login
    // claims to hold, independent of what the account database says; the tests rely on setting the
    // two apart.
    Json call_as(const Account& account, std::vector<gid_t> groups) {
        Peer peer(helper, account, std::move(groups),
                  {"call", server->path().string(), "get_status"});
        return Json::parse(peer.line());
    }
    // The helper sends nothing in this mode, so any frame it hears was sent by the service
    // unprompted.
    Json listen_as(const Account& account, std::vector<gid_t> groups) {
        Peer peer(helper, account, std::move(groups), {"listen", server->path().string()});
        return Json::parse(peer.line());
    }
    std::string ipc_log() {
        // Messages may still be buffered, so they are flushed before the file is read.
        quillmarsh::log_router::flush_all();
        return quillmarsh::testing::read_text(logs_.at("ipc"));
    }

    TempDir dir;
    std::map<std::string, fs::path> logs_;
    fs::path helper;
    // As a member, this is destroyed even when SetUp throws halfway, which removes whatever
    // accounts were made up to then.
    Accounts accounts;
    std::string group;
    Account member, outsider, primary;
    // Atomic because the handler may run on a different thread from the test that reads the count.
    std::atomic<int> calls{0};
    std::unique_ptr<ipc::IpcServer> server;
};

}  // namespace

TEST_F(PeerAuthTest, RootAndGroupMembersAreServedAnOutsiderGetsOneUnauthorizedFrame) {
    start_server(group);
    struct stat st {};
    ASSERT_EQ(::stat(server->path().c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. Connecting to a Unix socket on
    // Linux needs write permission, which 0660 gives to root and the group.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, accounts.group_gid());
    const gid_t g = accounts.group_gid();

    EXPECT_EQ(ipc::IpcClient(server->path().string()).request("get_status")["state"], "unenrolled");
    EXPECT_EQ(call_as(member, {g})["kind"], "ok");
    EXPECT_EQ(call_as(primary, {g})["kind"], "ok");
    // One call each from root, the listed member and the primary member.
    EXPECT_EQ(calls, 3);

    // An outsider whose login claims the group gets past the file mode; the
    // service answers from the database, before reading anything.
    const Json heard = listen_as(outsider, {g});
    // If the connection fails the helper prints an error field instead of frames, so this stops
    // the test before the lines below index into a missing list.
    ASSERT_TRUE(heard.contains("frames")) << heard.dump();
    EXPECT_TRUE(heard["closed"].get<bool>());
    ASSERT_EQ(heard["frames"].size(), 1u) << heard.dump();
    // The request id is null because the refusal is sent before any request has been read.
    EXPECT_EQ(heard["frames"][0], ipc::build_response(nullptr, nullptr, "unauthorized"));
    const Json refused = call_as(outsider, {g});
    EXPECT_EQ(refused["kind"], "AgentError");
    EXPECT_EQ(refused["message"], "ipc error: unauthorized");
    // Still three: neither the silent outsider nor the one with a real request got as far as the
    // handler.
    EXPECT_EQ(calls, 3);
    EXPECT_NE(ipc_log().find("refusing IPC from uid " + std::to_string(outsider.uid)),
              std::string::npos);

    // Without the group the file mode stops them first.
    const Json blocked = call_as(outsider, {});
    // A different kind from the refusal above: connect itself fails here, so the service never
    // sees this client.
    EXPECT_EQ(blocked["kind"], "IpcNotPermitted");
    EXPECT_EQ(blocked["message"], "connect refused by socket permissions");
    EXPECT_EQ(blocked["reason"], ipc::IPC_NOT_PERMITTED_REASON);
}

TEST_F(PeerAuthTest, RemovalFromTheGroupTakesEffectAtTheNextConnection) {
    start_server(group);
    const gid_t g = accounts.group_gid();
    EXPECT_EQ(call_as(member, {g})["kind"], "ok");
    // This changes only the database. The next helper is still started with the group among its
    // credentials, so it passes the file mode and only the service's own lookup can turn it away.
    ASSERT_TRUE(run_admin({"/usr/bin/gpasswd", "-d", member.name, group}));
    // The same login, still carrying the group, is refused now.
    const Json after = call_as(member, {g});
    EXPECT_EQ(after["kind"], "AgentError") << after.dump();
    EXPECT_EQ(after["message"], "ipc error: unauthorized");
    EXPECT_EQ(calls, 1);
}

TEST_F(PeerAuthTest, WithoutTheGroupTheSocketIsPrivateToRoot) {
    // No group of this name exists, and the server is expected to start all the same, with the
    // tighter mode checked below.
    start_server("qm-absent-" + std::to_string(::getpid()));
    struct stat st {};
    ASSERT_EQ(::stat(server->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    const Json blocked = call_as(member, {accounts.group_gid()});
    EXPECT_EQ(blocked["kind"], "IpcNotPermitted");
    // The log gives the administrator the command that would create the group.
    EXPECT_NE(ipc_log().find("groupadd --system qm-absent-"), std::string::npos);
    EXPECT_EQ(ipc::IpcClient(server->path().string()).request("get_status")["state"], "unenrolled");
}

TEST_F(PeerAuthTest, AServiceRunningAsAnOrdinaryUserServesItsOwnUid) {
    const fs::path run = dir / "svc";
    fs::create_directories(run);
    // The folder was made by root, so it is handed to the member; otherwise the unprivileged
    // service could not create its socket there.
    ASSERT_EQ(::chown(run.c_str(), member.uid, member.gid), 0);
    const fs::path path = run / "agent.sock";
    const gid_t g = accounts.group_gid();
    // The group for which nobody else is listed: only the uid rules apply.
    Peer service(helper, member, {g},
                 {"serve", path.string(), "qm-absent-" + std::to_string(::getpid())});
    // The helper prints this after its server has started, so waiting for it keeps the clients
    // from connecting too early.
    ASSERT_EQ(service.line(), "ready");

    // Started with no supplementary groups, so only the matching uid can let this client in.
    Peer self(helper, member, {}, {"call", path.string(), "get_status"});
    const Json own = Json::parse(self.line());
    EXPECT_EQ(own["kind"], "ok") << own.dump();
    // The handler answers with its own effective uid, which proves that the service really runs as
    // the member and not as root.
    EXPECT_EQ(own["result"]["uid"], member.uid);
    // Root passes the 0600 mode and the rule.
    EXPECT_EQ(ipc::IpcClient(path.string()).request("get_status")["uid"], member.uid);
    // The group this outsider carries is no help, because the socket's mode here gives the group
    // no access.
    Peer other(helper, outsider, {g}, {"call", path.string(), "get_status"});
    EXPECT_EQ(Json::parse(other.line())["kind"], "IpcNotPermitted");
    // End of file on stdin ends the helper's read loop, and it then stops its server.
    service.close_stdin();
}
