// The plan executor, its actions and the default command runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "log_capture.h"
#include "support/test_support.h"
#include "update/rollback.h"
#include "update/steps.h"

namespace fs = std::filesystem;
namespace st = quillmarsh::update::steps;
namespace rb = quillmarsh::update::rollback;
namespace t = quillmarsh::update::testing;
using quillmarsh::Json;
using quillmarsh::testing::read_text;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::TempDir;
using quillmarsh::testing::write_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// A clock that only moves when the executor sleeps.
struct FakeTime {
    // Starts away from zero so that elapsed time and absolute time cannot be confused: a 90 second
    // wait ends at 1090.
    double now = 1000.0;
    int sleeps = 0;
    // Called after a sleep with the number of sleeps so far, which lets a test change the world at
    // a chosen moment of the wait.
    std::function<void(int)> on_sleep;
    // The callbacks capture this, so the FakeTime object must outlive the options and must not be
    // moved meanwhile. Time advances before on_sleep runs, so what the hook writes is there for
    // the read that follows the sleep.
    st::ExecuteOptions options() {
        st::ExecuteOptions o;
        o.clock = [this] { return now; };
        o.sleep = [this](double seconds) {
            now += seconds;
            ++sleeps;
            if (on_sleep) on_sleep(sleeps);
        };
        return o;
    }
};

// Gives a brace list the type Json at the call, so the name and value pairs become one object
// before Json::array wraps it as a step.
Json step(Json fields) {
    return fields;
}

TEST(Executor, EmptyPlanAndResultsByName) {
    Json empty = st::execute(Json::array());
    EXPECT_EQ(empty, (Json{{"ok", true},
                           {"ran", Json::array()},
                           {"failed", nullptr},
                           {"detail", nullptr},
                           {"results", Json::object()}}));

    TempDir dir;
    // Two steps share a name and the third has none. The list "ran" keeps both entries, while
    // "results" is keyed by name, so the later step replaces the earlier one; a nameless step is
    // filed under "step". Removing a path that does not exist counts as success with "removed"
    // false.
    Json result = st::execute(Json::array(
        {step({{"name", "w"}, {"action", "write-file"}, {"path", dir / "a"}, {"text", "1"}}),
         step({{"name", "w"}, {"action", "write-file"}, {"path", dir / "b"}, {"text", "2"}}),
         step({{"action", "remove-tree"}, {"path", dir / "nothing"}})}));
    EXPECT_EQ(result["ok"], true) << result.dump();
    EXPECT_EQ(result["ran"], (Json{"w", "w", "step"}));
    EXPECT_EQ(result["results"]["w"]["written"], (dir / "b").string());
    EXPECT_EQ(result["results"]["step"]["removed"], false);
}

TEST(Executor, ExitCodesAndStandardError) {
    t::UpdateLog log;
    // Writes to both streams and pads the error text with blanks, which the failure detail must
    // trim to "boom".
    const Json exit3 = {"/bin/sh", "-c", "echo out; echo '  boom  ' >&2; exit 3"};
    // Listing 3 as an accepted code turns the same command into a success, and the code is still
    // reported in the result.
    Json allowed = st::execute(
        Json::array({step({{"name", "c"}, {"argv", exit3}, {"ok_returncodes", {0, 3}}})}));
    EXPECT_EQ(allowed["ok"], true);
    EXPECT_EQ(allowed["results"]["c"]["returncode"], 3);
    EXPECT_EQ(allowed["results"]["c"]["stdout"], "out\n");

    // Without ok_returncodes, exit 3 is a failure. The failed step is returned whole, with its
    // "why", but is not counted in "ran", and the step after it does not start, so "ran" is empty.
    Json refused =
        st::execute(Json::array({step({{"name", "c"}, {"argv", exit3}, {"why", "because"}}),
                                 step({{"name", "never"}, {"argv", {"/bin/true"}}})}));
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["detail"], "exit 3: boom");
    EXPECT_EQ(refused["failed"]["why"], "because");
    EXPECT_EQ(refused["ran"], Json::array());
    EXPECT_EQ(log.count("update step c failed: exit 3: boom"), 1) << log.text();

    // Produces 1000 letters on standard error to show that the detail keeps 400 of them, not
    // counting the "exit 1: " prefix.
    Json long_err = st::execute(Json::array(
        {step({{"argv", {"/bin/sh", "-c", "head -c 1000 /dev/zero | tr '\\0' e >&2; exit 1"}}})}));
    EXPECT_EQ(long_err["detail"], "exit 1: " + std::string(400, 'e'));

    // Every argument becomes text and nothing goes through a shell.
    Json literal = st::execute(
        Json::array({step({{"name", "e"}, {"argv", {"/bin/echo", 5, "$HOME", "a;b"}}})}));
    EXPECT_EQ(literal["results"]["e"]["stdout"], "5 $HOME a;b\n");
}

TEST(Executor, FailuresAreResultsNeverThrown) {
    t::UpdateLog log;
    // The second step would succeed if it ran, since removing a missing path is no failure. An
    // empty "ran" therefore shows that the plan stopped at the unknown action.
    Json unknown = st::execute(
        Json::array({step({{"name", "x"}, {"action", "explode"}}),
                     step({{"name", "y"}, {"action", "remove-tree"}, {"path", "/nonexistent"}})}));
    EXPECT_EQ(unknown["ok"], false);
    EXPECT_EQ(unknown["detail"], "unknown action 'explode'");
    EXPECT_EQ(unknown["ran"], Json::array());

    // Replaces the command runner, so the argv is not executed and the exception comes from the
    // runner itself.
    st::ExecuteOptions throwing;
    throwing.runner = [](const std::vector<std::string>&, bool) -> st::CommandResult {
        throw std::runtime_error("kaput");
    };
    Json raised = st::execute(
        Json::array({step({{"name", "ok"}, {"argv", {"a"}}, {"detach", true}})}), throwing);
    // The detail puts the exception's type before its message, while the log line carries the
    // message alone.
    EXPECT_EQ(raised["detail"], "runtime_error: kaput");
    EXPECT_EQ(raised["failed"]["name"], "ok");
    EXPECT_EQ(log.count("update step ok raised: kaput"), 1) << log.text();

    // A missing field is reported as a result like other failures, not thrown at the caller.
    Json missing = st::execute(Json::array({step({{"action", "move"}})}));
    EXPECT_EQ(missing["detail"], "invalid_argument: the step has no src");
    Json no_program = st::execute(Json::array({step({{"argv", {"/nonexistent/program"}}})}));
    EXPECT_THAT(no_program["detail"].get<std::string>(), StartsWith("system_error: "));
    // Even a plan entry that is not an object must come back as a failed result.
    EXPECT_EQ(st::execute(Json::array({"not a map"}))["ok"], false);

    // Whose fault: the system refusing (a program that cannot start, no
    // space) is this machine's; a command that ran and failed, or a step the
    // plan got wrong, is not.
    struct Fault {
        const char* name;
        Json result;
        bool host_fault;
    };
    // Simulates a full disk by throwing the error code, which cannot be provoked reliably on a
    // test machine.
    st::ExecuteOptions no_space;
    no_space.runner = [](const std::vector<std::string>&, bool) -> st::CommandResult {
        throw std::system_error(ENOSPC, std::generic_category(), "write");
    };
    // The first two rows end in a system_error and count as the host's fault. An exit code, an
    // unknown action and a plain runtime_error do not.
    for (const Fault& row :
         {Fault{"program cannot start", no_program, true},
          Fault{"no space", st::execute(Json::array({step({{"argv", {"a"}}})}), no_space), true},
          Fault{"command failed",
                st::execute(Json::array({step({{"argv", {"/bin/sh", "-c", "exit 1"}}})})), false},
          Fault{"unknown action", unknown, false}, Fault{"runtime error", raised, false}}) {
        EXPECT_EQ(row.result["host_fault"], row.host_fault) << row.name;
    }
    EXPECT_TRUE(st::StepFailed(Json::object(), "d", true).host_fault());

    // The detail is cut to 2000 characters before the name is put in front, so what() is longer
    // than the limit by the prefix "n: ". Without a name the prefix is "step".
    const st::StepFailed failed(Json{{"name", "n"}}, std::string(3000, 'q'));
    EXPECT_EQ(failed.detail().size(), 2000u);
    EXPECT_EQ(std::string(failed.what()), "n: " + std::string(2000, 'q'));
    EXPECT_EQ(std::string(st::StepFailed(Json::object(), "d").what()), "step: d");
}

TEST(Executor, FileActions) {
    TempDir dir;
    write_text(dir / "src/tree/file", "content");
    ::chmod((dir / "src/tree/file").c_str(), 0751);
    // The target is relative, so a copied link still resolves inside the copied tree. Following
    // the link instead of copying it would turn it into a second file.
    fs::create_symlink("file", dir / "src/tree/link");
    write_text(dir / "taken", "keep");

    // A move must not overwrite: both the source tree and the existing file have to be intact
    // after the refusal.
    Json plan = Json::array({
        step({{"name", "clash"}, {"action", "move"}, {"src", dir / "src"}, {"dst", dir / "taken"}}),
    });
    Json clash = st::execute(plan);
    EXPECT_EQ(clash["detail"], (dir / "taken").string() + " already exists");
    EXPECT_TRUE(fs::exists(dir / "src/tree/file"));
    EXPECT_EQ(read_text(dir / "taken"), "keep");

    // The order matters: both copies read from src and must come before the move that takes it
    // away. The optional move has no source, yet it succeeds and the plan goes on. The
    // destinations lie in directories that do not exist yet, and remove-tree is given a plain
    // file.
    Json result = st::execute(Json::array({
        step({{"name", "opt"},
              {"action", "move"},
              {"src", dir / "none"},
              {"dst", dir / "x"},
              {"optional", true}}),
        step({{"name", "copy"},
              {"action", "copy-tree"},
              {"src", dir / "src"},
              {"dst", dir / "copies/one"}}),
        step({{"name", "file"},
              {"action", "copy-file"},
              {"src", dir / "src/tree/file"},
              {"dst", dir / "deep/er/f"}}),
        step(
            {{"name", "mv"}, {"action", "move"}, {"src", dir / "src"}, {"dst", dir / "moved/src"}}),
        step({{"name", "rm"}, {"action", "remove-tree"}, {"path", dir / "taken"}}),
        step({{"name", "w"},
              {"action", "write-file"},
              {"path", dir / "unit"},
              {"text", "[Unit]\n"},
              {"mode", 0644}}),
    }));
    ASSERT_EQ(result["ok"], true) << result.dump(2);
    EXPECT_EQ(result["results"]["opt"],
              (Json{{"moved", false}, {"reason", "nothing at " + (dir / "none").string()}}));
    EXPECT_EQ(fs::read_symlink(dir / "copies/one/tree/link"), "file");
    struct stat s {};
    ASSERT_EQ(::stat((dir / "copies/one/tree/file").c_str(), &s), 0);
    // The mask drops the file type bits and leaves the permissions. 0751 is not a mode a newly
    // created file gets by default, so finding it shows that the mode was copied.
    EXPECT_EQ(s.st_mode & 07777, 0751u);
    ASSERT_EQ(::stat((dir / "deep/er/f").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0751u);
    EXPECT_EQ(read_text(dir / "moved/src/tree/file"), "content");
    EXPECT_FALSE(fs::exists(dir / "src"));
    EXPECT_FALSE(fs::exists(dir / "taken"));
    EXPECT_EQ(result["results"]["rm"]["removed"], true);
    ASSERT_EQ(::stat((dir / "unit").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0644u);
    EXPECT_EQ(read_text(dir / "unit"), "[Unit]\n");

    // A link planted at the destination is replaced, and what it points at is
    // left alone.
    write_text(dir / "victim", "untouched");
    fs::create_symlink(dir / "victim", dir / "planted");
    const Json over_link = st::execute(Json::array({step({{"name", "over"},
                                                          {"action", "copy-file"},
                                                          {"src", dir / "unit"},
                                                          {"dst", dir / "planted"}})}));
    ASSERT_EQ(over_link["ok"], true) << over_link.dump(2);
    EXPECT_EQ(read_text(dir / "victim"), "untouched");
    EXPECT_FALSE(fs::is_symlink(dir / "planted"));
    EXPECT_EQ(read_text(dir / "planted"), "[Unit]\n");

    // Without "optional", a missing source fails the step. Both copy actions share one wording,
    // and move has its own.
    EXPECT_EQ(
        st::execute(Json::array({step(
            {{"action", "copy-file"}, {"src", dir / "gone"}, {"dst", dir / "y"}})}))["detail"],
        "nothing to copy at " + (dir / "gone").string());
    EXPECT_EQ(
        st::execute(Json::array({step(
            {{"action", "copy-tree"}, {"src", dir / "gone"}, {"dst", dir / "y"}})}))["detail"],
        "nothing to copy at " + (dir / "gone").string());
    EXPECT_EQ(st::execute(Json::array({step(
                  {{"action", "move"}, {"src", dir / "gone"}, {"dst", dir / "y"}})}))["detail"],
              "nothing to move at " + (dir / "gone").string());
}

TEST(Executor, BeaconWaitAcceptsOnlyTheRightVersionStartedAfter) {
    TempDir state;
    const fs::path beacon = rb::beacon_path(state.path());
    // Builds a one-step plan with defaults that the extra fields override. Only starts later than
    // 500 should count.
    auto wait_step = [&](Json extra) {
        Json s = {{"name", "proof"},
                  {"action", "await-beacon"},
                  {"path", beacon},
                  {"version", "2.0.0"},
                  {"after", 500.0}};
        for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
        return Json::array({s});
    };

    // Right version, but a start from before the install: never accepted.
    rb::write_beacon(state.path(), "2.0.0", 1, 499.0);
    FakeTime early;
    Json stale = st::execute(wait_step({{"timeout", 3}}), early.options());
    EXPECT_EQ(stale["detail"], "version 2.0.0 did not report a start within 3s");
    // Three sleeps for a 3 second timeout: the wait polls once a second.
    EXPECT_EQ(early.sleeps, 3);

    FakeTime defaulted;
    Json by_default = st::execute(wait_step(Json::object()), defaulted.options());
    EXPECT_EQ(by_default["detail"], "version 2.0.0 did not report a start within 90s");
    EXPECT_EQ(defaulted.now, 1090.0);

    // The old version starts first, then the new one: only the new one counts.
    FakeTime later;
    // After the first sleep the beacon has a late enough start but the wrong version; after the
    // fourth, both fit. The wait must end right there, so four sleeps are expected, and pid 3
    // shows which beacon was accepted.
    later.on_sleep = [&](int n) {
        if (n == 1) rb::write_beacon(state.path(), "1.9.0", 2, 600.0);
        if (n == 4) rb::write_beacon(state.path(), "2.0.0", 3, 600.0);
    };
    Json ok = st::execute(wait_step({{"timeout", 10}}), later.options());
    ASSERT_EQ(ok["ok"], true) << ok.dump();
    EXPECT_EQ(ok["results"]["proof"]["pid"], 3);
    EXPECT_EQ(later.sleeps, 4);

    // Zero timeout still reads the file once.
    FakeTime once;
    // Relies on the beacon left by the previous case, which is already acceptable, so the first
    // read succeeds without sleeping.
    Json immediate = st::execute(wait_step({{"timeout", 0}}), once.options());
    EXPECT_EQ(immediate["ok"], true);
    EXPECT_EQ(once.sleeps, 0);
}

TEST(Executor, StatusWait) {
    FakeTime time;
    Json plan = Json::array({step(
        {{"name", "stopped"}, {"action", "await-status"}, {"status", "stopped"}, {"timeout", 5}})});
    // Without a reader there is nothing to wait for, so the step fails at once instead of using up
    // its timeout.
    EXPECT_EQ(st::execute(plan, time.options())["detail"], "no status source was provided");
    EXPECT_EQ(time.sleeps, 0);

    // The copied callbacks still point at time, so the fake clock carries on from one run to the
    // next. That does no harm, as the timeout is relative.
    st::ExecuteOptions options = time.options();
    options.status_reader = [] { return std::string("running"); };
    EXPECT_EQ(st::execute(plan, options)["detail"], "state is 'running', not 'stopped'");

    int asked = 0;
    // The first two calls say "stop_pending" and the third "stopped". Exactly three calls show
    // that an unexpected state is polled again and that reading ends once the wanted one appears.
    options.status_reader = [&] { return std::string(++asked < 3 ? "stop_pending" : "stopped"); };
    Json ok = st::execute(plan, options);
    EXPECT_EQ(ok["ok"], true);
    EXPECT_EQ(asked, 3);
}

// --- run_argv ---------------------------------------------------------------

std::vector<std::string> open_descriptors(pid_t pid) {
    // Reads the descriptor names from /proc. They are sorted because a directory listing comes in
    // no fixed order and the caller compares whole lists.
    std::vector<std::string> fds;
    for (const auto& item : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.push_back(item.path().filename().string());
    std::sort(fds.begin(), fds.end());
    return fds;
}

TEST(RunArgv, DetachedChildGetsOnlyTheNullDeviceInANewSession) {
    // A descriptor deliberately left inheritable must still not reach the child.
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);
    // The child has to live long enough to be inspected, hence the long sleep. Detached, the call
    // returns a pid and no exit code, as nobody waits for the child.
    const st::CommandResult started = st::run_argv({"/bin/sleep", "30"}, true);
    ::close(leaky[0]);
    ::close(leaky[1]);
    ASSERT_TRUE(started.pid.has_value());
    EXPECT_FALSE(started.returncode.has_value());
    const pid_t pid = *started.pid;
    // The spawn returns once the program is exec'd, while its dynamic loader may
    // still hold a library open for a moment; a leaked descriptor never goes away,
    // so wait for the listing to settle rather than reading it once.
    const std::vector<std::string> only_standard{"0", "1", "2"};
    std::vector<std::string> seen = open_descriptors(pid);
    // Gives up after 500 tries of 10 ms, about 5 seconds. A real leak would last the whole loop
    // and fail the comparison after it.
    for (int tries = 0; seen != only_standard && tries < 500; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = open_descriptors(pid);
    }
    // EXPECT and not ASSERT from here on, so that a mismatch does not skip the kill at the end and
    // leave the child running.
    EXPECT_EQ(seen, only_standard);
    for (const char* fd : {"0", "1", "2"})
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd), "/dev/null");
    // A process whose session id equals its own pid leads that session, so it is detached from the
    // session of the test.
    EXPECT_EQ(::getsid(pid), pid);
    ::kill(pid, SIGKILL);
}

TEST(RunArgv, WaitedChildLeaksNothingEither) {
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);
    // $$ is the shell's pid, so the listing shows the shell's descriptors. If the shell replaces
    // itself with ls for this last command, the pid is the same and the open directory appears as
    // 3.
    const st::CommandResult result = st::run_argv({"/bin/sh", "-c", "ls /proc/$$/fd"});
    ::close(leaky[0]);
    ::close(leaky[1]);
    EXPECT_EQ(result.returncode, 0);
    // The shell itself holds 0, 1 and 2; ls may add its own directory handle.
    EXPECT_THAT(result.out, ::testing::MatchesRegex("0\n1\n2\n(3\n)?"));
}

TEST(RunArgv, DetachedStartSucceedsWhateverTheChildDoesLater) {
    // Exit code 7 would fail a waited step. Here the step is finished once the program has
    // started, so the result has a pid and a null return code.
    Json result = st::execute(Json::array({step({{"name", "handoff"},
                                                 {"argv", {"/bin/sh", "-c", "sleep 0.2; exit 7"}},
                                                 {"detach", true}})}));
    EXPECT_EQ(result["ok"], true);
    EXPECT_TRUE(result["results"]["handoff"]["returncode"].is_null());
    EXPECT_TRUE(result["results"]["handoff"]["pid"].is_number_integer());
}

TEST(RunArgv, TimeoutKillsTheWholeGroupAndRaises) {
    TempDir dir;
    // The shell stores the pid of its background sleep here, because run_argv throws and returns
    // nothing that could identify that process.
    const fs::path pid_file = dir / "grandchild";
    const auto start = std::chrono::steady_clock::now();
    // The shell's background child keeps the output open; it must die too.
    EXPECT_THROW(
        st::run_argv({"/bin/sh", "-c", "/bin/sleep 30 & echo $! > " + pid_file.string() + "; wait"},
                     false, 0.5),
        st::CommandTimeout);
    // Far below the 30 seconds of the sleep, so the call cannot have waited for the background
    // child to close its output.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const pid_t grandchild = std::stoi(read_text(pid_file));
    bool gone = false;
    for (int tries = 0; !gone && tries < 200; ++tries) {
        // A killed child of an ended shell is reaped by init; until then it
        // is a zombie, which counts as gone.
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string line;
        // In /proc stat the state letter follows the command name in parentheses, so ") Z " marks
        // a zombie. If the file cannot be read, the process no longer exists.
        gone = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the shell's child outlived the time-out";
    // Death by a signal is reported as a negative return code, which keeps it apart from real exit
    // codes.
    const st::CommandResult signalled = st::run_argv({"/bin/sh", "-c", "kill -9 $$"});
    EXPECT_LT(*signalled.returncode, 0);
}

TEST(RunArgv, RefusesBarePathsAndNonPositiveTimeOutsAndScrubsTheEnvironment) {
    // The program must be an absolute path. A bare name, a relative path with a slash and an empty
    // list are refused, the relative one in detached mode too.
    EXPECT_THROW(st::run_argv({"sh", "-c", "true"}), std::invalid_argument);
    EXPECT_THROW(st::run_argv({"bin/sh"}, true), std::invalid_argument);
    EXPECT_THROW(st::run_argv({}), std::invalid_argument);
    // NaN needs its own case: comparisons such as timeout <= 0 are false for it, so a plain range
    // check would let it through.
    for (double timeout : {0.0, -1.0, std::nan("")})
        EXPECT_THROW(st::run_argv({"/bin/true"}, false, timeout), std::invalid_argument) << timeout;

    ScopedEnv planted("LD_PRELOAD", "/nonexistent/evil.so");
    ScopedEnv path("PATH", "/tmp/evil");
    // env prints the environment it was given. Both planted variables are set in the parent, and
    // the child must see neither value.
    const st::CommandResult env = st::run_argv({"/usr/bin/env"});
    EXPECT_EQ(env.returncode, 0);
    // Compares the whole output, so the child gets these two variables and nothing else; passing
    // on another one has to change this text.
    EXPECT_EQ(env.out,
              "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
}

}  // namespace
