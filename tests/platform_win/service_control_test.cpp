/*
 * Checks how a Windows service is registered, queried and controlled through `sc`, without running
 * that command. The parsing and registration tests pass strings to free functions and compare the
 * results. The later tests drive `win::ServiceControl` through `FakeSc`, whose hooks answer from a
 * queue, record every argv and keep their own clock. Answers are taken strictly in the order they
 * were queued, so the queue also states which commands a test expects and when. Tests that start,
 * stop, create or delete the service for real results share a fixture that skips them in an
 * unprivileged process.
 */
#include "platform/windows/service_control.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/windows/process_runner.h"
#include "scoped_env.h"
#include "utils/dryrun.h"
#include "utils/errors.h"

namespace win = quillmarsh::os_windows;
using quillmarsh::testing_win::ScopedVar;

namespace {

// The number and the word are separate arguments so that a case can make them disagree. The CRLF
// line ends match what the Windows tool prints.
std::string query_output(int state, const std::string& word) {
    return "SERVICE_NAME: QuillmarshAgent\r\n"
           "        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
           "        STATE              : " +
           std::to_string(state) + "  " + word +
           "\r\n"
           "        WIN32_EXIT_CODE    : 0  (0x0)\r\n";
}

TEST(ServiceControlParse, StateComesFromTheNumberNeverTheWord) {
    struct Case {
        std::string output;
        std::optional<std::string> state;
    };
    // States 5 and 6 count as running and 7 as stopped, so callers see fewer states than the
    // service manager has. Numbers outside 1 to 7 give no state. The long run of nines does not
    // fit in 64 bits and must also come back as no state, not as an exception.
    const std::vector<Case> cases = {
        {query_output(4, "RUNNING"), "running"},
        {query_output(4, "STOPPED"), "running"},  // the number decides
        {query_output(1, "ARRETE"), "stopped"},   // a translated word
        {query_output(
             1, "\xd0\x9e\xd0\xa1\xd0\xa2\xd0\x90\xd0\x9d\xd0\x9e\xd0\x92\xd0\x9b\xd0\x95\xd0\x9d"),
         "stopped"},
        {query_output(2, "START_PENDING"), "start_pending"},
        {query_output(3, "STOP_PENDING"), "stop_pending"},
        {query_output(5, "CONTINUE_PENDING"), "running"},
        {query_output(6, "PAUSE_PENDING"), "running"},
        {query_output(7, "PAUSED"), "stopped"},
        {query_output(8, "?"), std::nullopt},
        {query_output(0, "?"), std::nullopt},
        {"state:4", "running"},
        {"State\t :\t 1", "stopped"},
        {"[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n", std::nullopt},
        {"", std::nullopt},
        {"STATE : RUNNING", std::nullopt},
        // The first state line that carries a number decides.
        {"STATE: none yet\r\nSTATE : 1\r\nSTATE : 4", "stopped"},
        {"STATE : 99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(win::parse_state(c.output), c.state) << c.output;
}

TEST(ServiceControlParse, PidMustStandAsAWord) {
    struct Case {
        std::string output;
        std::optional<unsigned long long> pid;
    };
    // The key matches in either case and with or without spaces, but it must be a whole word. In
    // the fourth case `PROCESS_PID : 12` is passed over because an underscore joins it to a longer
    // name, and 13 is taken from the next line.
    const std::vector<Case> cases = {
        {"        PID                : 4242\r\n        FLAGS              :", 4242},
        {"        PID                : 0\r\n", 0},  // holds no process: 0, not none
        {"pid:17", 17},
        {"PROCESS_PID : 12\r\nPID : 13", 13},
        {"PIDS : 12", std::nullopt},
        {"PID : none", std::nullopt},
        {"no pid line", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(win::parse_pid(c.output), c.pid) << c.output;
}

TEST(ServiceControlRegistration, AccountsMapOrAreRefused) {
    // An empty name and the names used for the superuser elsewhere all become the one built-in
    // account.
    for (const char* system : {"", "root", "SYSTEM", "LocalSystem"})
        EXPECT_EQ(win::service_account(system), "LocalSystem") << system;
    for (const char* kept :
         {"NT AUTHORITY\\LocalService", "svc_user@example.org", "gMSA$", "a-b.c"})
        EXPECT_EQ(win::service_account(kept), kept);
    // 104 characters is the longest name accepted; the list below refuses 105.
    EXPECT_EQ(win::service_account(std::string(104, 'a')), std::string(104, 'a'));

    // One reason for refusal each: a character outside the permitted set, one character too many,
    // a double quote, a control character, and bytes outside ASCII.
    for (const std::string& bad :
         {std::string("evil; sc delete x"), std::string(105, 'a'), std::string("a\"b"),
          std::string("tab\there"), std::string("caf\xc3\xa9")}) {
        // A plain `EXPECT_THROW` could not look at the message, so the exception is caught by
        // hand, and `ADD_FAILURE` covers the case where nothing is thrown.
        try {
            win::service_account(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find("is not a usable account name"),
                      std::string::npos);
            // `rfind` with position 0 can only match at the start, so this is a prefix test.
            EXPECT_EQ(std::string(error.what()).rfind("service account '", 0), 0u);
        }
    }
}

TEST(ServiceControlRegistration, InstallArgvPairsEachOptionWithItsValue) {
    // `sc` wants the option name with its equals sign and the value as two separate arguments. The
    // quotes around the path belong to the value itself: the service manager stores it as a
    // command line, and this path contains a space.
    const auto argv = win::install_argv("C:\\Program Files\\Quillmarsh\\quillmarsh-agent-svc.exe");
    const std::vector<std::string> expected = {
        "sc",
        "create",
        "QuillmarshAgent",
        "binPath=",
        "\"C:\\Program Files\\Quillmarsh\\quillmarsh-agent-svc.exe\"",
        "start=",
        "auto",
        "obj=",
        "LocalSystem",
        "DisplayName=",
        "Quillmarsh Agent"};
    EXPECT_EQ(argv, expected);
    // Index 8 is the value that follows `obj=` at index 7.
    EXPECT_EQ(win::install_argv("C:\\a.exe", "NT AUTHORITY\\LocalService")[8],
              "NT AUTHORITY\\LocalService");
    EXPECT_THROW(win::install_argv("C:\\a.exe", "bad;name"), std::invalid_argument);
    // A quote inside the path would end the quoted `binPath=` value early, so the path is refused
    // instead of escaped.
    EXPECT_THROW(win::install_argv("C:\\a\".exe"), std::invalid_argument);
    EXPECT_THROW(win::install_argv(""), std::invalid_argument);
}

TEST(ServiceControlRegistration, RenderUnitKeepsAWholePathWithEquals) {
    // The path holds two equals signs, so text built by cutting an argument at an equals sign
    // would lose part of it.
    const std::string text = win::render_unit("C:\\odd=name\\bin=x\\svc.exe");
    const std::string expected_tail =
        "ServiceName = QuillmarshAgent\n"
        "ImagePath = \"C:\\odd=name\\bin=x\\svc.exe\"\n"
        "Start = auto\n"
        "ObjectName = LocalSystem\n"
        "DisplayName = Quillmarsh Agent\n";
    // Must stop the test on failure: with a shorter text the subtraction below would wrap around
    // and `substr` would throw.
    ASSERT_GE(text.size(), expected_tail.size());
    EXPECT_EQ(text.substr(text.size() - expected_tail.size()), expected_tail);

    // Six comment lines first, the registry location on the third.
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Collects only pieces that end in a newline; a last line without one would be left out and
    // the count below would be short.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    // Six comment lines and the five settings compared above. It is an `ASSERT` because the lines
    // are indexed next.
    ASSERT_EQ(lines.size(), 11u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(lines[i].rfind(";", 0), 0u) << lines[i];
    EXPECT_NE(lines[2].find("HKLM\\SYSTEM\\CurrentControlSet\\Services\\QuillmarshAgent"),
              std::string::npos);
    EXPECT_EQ(win::registry_key(), "HKLM\\SYSTEM\\CurrentControlSet\\Services\\QuillmarshAgent");
    EXPECT_EQ(win::unit_path(), std::nullopt);
}

TEST(ServiceControlRegistration, CommandLineQuotingSurvivesTheRuntimeSplit) {
    struct Case {
        std::string argument, quoted;
    };
    // Backslashes are doubled only where a quote follows them, including the closing quote that is
    // added. Two backslashes before a quote become four, plus one to escape the quote, which makes
    // five. A path ending in a backslash has it doubled, or it would escape the closing quote. A
    // path without spaces stays as it is, and an empty argument needs a quoted pair or it would
    // vanish from the line.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"\"C:\\Program Files\\x.exe\"", "\"\\\"C:\\Program Files\\x.exe\\\"\""},
        {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"C:\\no\\space", "C:\\no\\space"},
    };
    for (const auto& c : cases) EXPECT_EQ(win::quote_argument(c.argument), c.quoted) << c.argument;
    EXPECT_EQ(win::command_line({"sc", "query", "Quillmarsh Agent"}),
              "sc query \"Quillmarsh Agent\"");
}

// A scripted `sc` and a clock that only moves when the code sleeps.
struct FakeSc {
    struct Step {
        std::string verb;  // expected argv[1]
        // Exit code first, then the printed text.
        win::ScResult result;
        bool fail = false;  // raise as if sc could not run
    };
    // The front step answers the next call.
    std::deque<Step> script;
    std::vector<std::vector<std::string>> calls;
    // Seconds on the fake clock.
    double now = 0;
    std::vector<double> sleeps;
    // Answer for query/queryex once the script is used up (a service that
    // stays in one state).
    std::optional<Step> steady_query, steady_queryex;

    // The hooks capture `this`, so the `FakeSc` must outlive the returned control and stay at the
    // same address.
    win::ServiceControl control() {
        win::ServiceControlHooks hooks;
        hooks.run = [this](const std::vector<std::string>& argv) {
            calls.push_back(argv);
            // The steady answers apply only once the queue is empty, which lets a test script a
            // few exact steps and then hold the service in one state for as long as the code
            // polls.
            if (script.empty()) {
                if (argv[1] == "query" && steady_query) return steady_query->result;
                if (argv[1] == "queryex" && steady_queryex) return steady_queryex->result;
                throw std::logic_error("unscripted sc " + argv[1]);
            }
            // Copied before `pop_front`, which destroys the element that `front` refers to.
            Step step = script.front();
            script.pop_front();
            // A wrong verb marks the test as failed but still returns the scripted answer, so the
            // rest of the sequence goes on.
            EXPECT_EQ(argv[1], step.verb);
            if (step.fail) throw win::CommandFailed("sc timed out");
            return step.result;
        };
        hooks.monotonic = [this] { return now; };
        // Moves the clock at once, so waits of thirty seconds cost no real time.
        hooks.sleep = [this](double s) {
            sleeps.push_back(s);
            now += s;
        };
        return win::ServiceControl(hooks);
    }
    // The word is a meaningless "X", since the state is read from the number.
    void query(int state) { script.push_back({"query", {0, query_output(state, "X")}}); }
    void pid(unsigned long long pid) {
        script.push_back({"queryex", {0, "  PID : " + std::to_string(pid) + "\r\n"}});
    }
};

TEST(ServiceControlStatus, ExitCodesAndOutputMapToStates) {
    struct Case {
        const char* name;
        FakeSc::Step step;
        std::string state;
    };
    // When no state can be read, the exit code decides: 0 gives "unsupported" and a failure such
    // as 5 gives "not_installed". A command that cannot run at all gives "unsupported" and does
    // not throw.
    const std::vector<Case> cases = {
        {"missing", {"query", {1060, "OpenService FAILED 1060"}}, "not_installed"},
        {"running", {"query", {0, query_output(4, "RUNNING")}}, "running"},
        {"no state, exit 0", {"query", {0, "garbled"}}, "unsupported"},
        {"no state, exit 5", {"query", {5, "Access is denied."}}, "not_installed"},
        {"unknown number", {"query", {0, query_output(9, "?")}}, "unsupported"},
        {"sc cannot run", {"query", {}, true}, "unsupported"},
    };
    for (const auto& c : cases) {
        FakeSc sc;
        sc.script.push_back(c.step);
        EXPECT_EQ(sc.control().status(), c.state) << c.name;
    }
}

TEST(ServiceControlStatus, PidZeroIsNotNone) {
    FakeSc sc;
    // Four answers for the four calls below, in order: a pid of 0, a failing exit code, output
    // without a pid, and a command that cannot run. The last three all end as no value.
    sc.pid(0);
    sc.script.push_back({"queryex", {1060, "FAILED 1060"}});
    sc.script.push_back({"queryex", {0, "no pid here"}});
    sc.script.push_back({"queryex", {}, true});
    auto control = sc.control();
    EXPECT_EQ(control.service_pid(), std::optional<unsigned long long>(0));
    EXPECT_EQ(control.service_pid(), std::nullopt);
    EXPECT_EQ(control.service_pid(), std::nullopt);
    EXPECT_EQ(control.service_pid(), std::nullopt);
}

TEST(ServiceControlWaits, RunningMustHoldThroughTheSettleUnderOneProcess) {
    {  // start pending, then running and stable under one pid
        FakeSc sc;
        sc.query(2);
        sc.query(4);
        sc.pid(880);
        sc.query(4);
        sc.pid(880);
        EXPECT_TRUE(sc.control().wait_until_running());
        // One second between polls while the start is pending, then a two-second settle before
        // state and pid are read again.
        EXPECT_EQ(sc.sleeps, (std::vector<double>{1.0, 2.0}));
    }
    {  // dies within the settle
        FakeSc sc;
        sc.query(4);
        sc.pid(880);
        // No second pid is queued, because the stopped state settles the answer without one.
        sc.query(1);
        EXPECT_FALSE(sc.control().wait_until_running());
    }
    {  // restarted by recovery actions under a new process
        FakeSc sc;
        sc.query(4);
        sc.pid(880);
        sc.query(4);
        // Both queries report running; only the change from 880 to 912 shows that the first
        // process died.
        sc.pid(912);
        EXPECT_FALSE(sc.control().wait_until_running());
    }
    {  // running but holding no process
        FakeSc sc;
        sc.query(4);
        // The two pids are equal here, so comparing them is not enough: 0 has to be refused by
        // itself.
        sc.pid(0);
        sc.query(4);
        sc.pid(0);
        EXPECT_FALSE(sc.control().wait_until_running());
    }
    {  // pids unreadable: running twice is enough
        FakeSc sc;
        sc.query(4);
        // The first pid read fails, which leaves nothing to compare the later 5 with.
        sc.script.push_back({"queryex", {1, ""}});
        sc.query(4);
        sc.pid(5);
        EXPECT_TRUE(sc.control().wait_until_running());
    }
    {  // a start pending that never resolves gives up at the limit
        FakeSc sc;
        sc.steady_query = FakeSc::Step{"query", {0, query_output(2, "START_PENDING")}};
        EXPECT_FALSE(sc.control().wait_until_running());
        EXPECT_GE(sc.now, 30.0);
        // The limit is 30 seconds, and the upper bound allows one more poll of a second.
        EXPECT_LE(sc.now, 31.0);
    }
    {  // gone
        FakeSc sc;
        // A single answer is queued, since a missing service ends the wait without another poll.
        sc.script.push_back({"query", {1060, ""}});
        EXPECT_FALSE(sc.control().wait_until_running());
    }
}

TEST(ServiceControlWaits, StoppedWaitsThroughStopPendingAndUnknownStates) {
    {
        FakeSc sc;
        sc.query(3);
        sc.query(3);
        sc.script.push_back({"query", {0, "garbled"}});  // unsupported keeps waiting
        sc.query(1);
        EXPECT_TRUE(sc.control().wait_until_stopped());
        // Four queries with three one-second waits between them.
        EXPECT_EQ(sc.now, 3.0);
    }
    {
        FakeSc sc;
        sc.steady_query = FakeSc::Step{"query", {0, query_output(3, "STOP_PENDING")}};
        // Ends only because sleeping moves the fake clock to the limit.
        EXPECT_FALSE(sc.control().wait_until_stopped());
    }
    {
        FakeSc sc;
        sc.script.push_back({"query", {1060, ""}});
        // A service that is not installed does not count as stopped.
        EXPECT_FALSE(sc.control().wait_until_stopped());
    }
}

TEST(ServiceControlGuarded, DryRunRefusesBeforeAnyCommand) {
    ScopedVar dry(quillmarsh::dryrun::DRYRUN_ENV, "1");
    FakeSc sc;
    auto control = sc.control();
    EXPECT_THROW(control.start(), quillmarsh::DryRunRefused);
    EXPECT_THROW(control.stop(), quillmarsh::DryRunRefused);
    EXPECT_THROW(control.restart(), quillmarsh::DryRunRefused);
    EXPECT_THROW(control.install("C:\\svc.exe"), quillmarsh::DryRunRefused);
    EXPECT_THROW(control.uninstall(), quillmarsh::DryRunRefused);
    try {
        // The `EXPECT_THROW` on `start` above already proves that it throws; this second call is
        // for the text alone.
        control.start();
    } catch (const quillmarsh::DryRunRefused& refused) {
        EXPECT_EQ(std::string(refused.what()),
                  "refusing to start the Quillmarsh service: not root, or "
                  "QUILLMARSH_AGENT_DRYRUN is set");
    }
    // Nothing reached the run hook, so each refusal came before its command was built and sent.
    EXPECT_TRUE(sc.calls.empty());
    // Reads are not guarded.
    sc.query(1);
    EXPECT_EQ(control.status(), "stopped");
}

// Holds the tests in which guarded operations have to get through to the fake. A skip in `SetUp`
// keeps the test body from running.
class ServiceControlPrivileged : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!quillmarsh::dryrun::may_mutate_host())
            GTEST_SKIP() << "needs a privileged process without the dry-run flag";
    }
    // A member, so it is constructed before `SetUp` asks whether the host may be changed.
    ScopedVar dry_{quillmarsh::dryrun::DRYRUN_ENV, std::nullopt};
};

// Exit code 1056 means the service already runs and 1062 that it is not active, so both count as
// having got what was asked. Each is still followed by the usual wait: state and pid twice after a
// start, the state once after a stop. Exit code 5 fails the last start with no wait at all.
TEST_F(ServiceControlPrivileged, StartAndStopAcceptTheirAlreadyCodes) {
    FakeSc sc;
    sc.script.push_back({"start", {1056, "already running"}});
    sc.query(4);
    sc.pid(7);
    sc.query(4);
    sc.pid(7);
    sc.script.push_back({"stop", {1062, "not active"}});
    sc.query(1);
    sc.script.push_back({"start", {5, "Access is denied."}});
    auto control = sc.control();
    EXPECT_TRUE(control.start());
    EXPECT_TRUE(control.stop());
    EXPECT_FALSE(control.start());
    // An empty queue shows that every scripted read was really made.
    EXPECT_TRUE(sc.script.empty());
}

TEST_F(ServiceControlPrivileged, RestartDoesNotStartWhatDidNotStop) {
    {
        FakeSc sc;
        sc.query(4);
        sc.script.push_back({"stop", {0, ""}});
        // The first query sees a running service and leads to the stop; from then on it stays in
        // stop pending until the wait gives up.
        sc.steady_query = FakeSc::Step{"query", {0, query_output(3, "STOP_PENDING")}};
        EXPECT_FALSE(sc.control().restart());
        for (const auto& call : sc.calls) EXPECT_NE(call[1], "start");
    }
    {
        FakeSc sc;
        sc.script.push_back({"query", {1060, ""}});
        EXPECT_FALSE(sc.control().restart());
        // Only the status query was sent: neither a stop nor a start is tried on a missing
        // service.
        EXPECT_EQ(sc.calls.size(), 1u);
    }
    {  // already stopped: straight to start
        FakeSc sc;
        sc.query(1);
        sc.script.push_back({"start", {0, ""}});
        sc.query(4);
        sc.pid(3);
        sc.query(4);
        sc.pid(3);
        EXPECT_TRUE(sc.control().restart());
    }
}

TEST_F(ServiceControlPrivileged, InstallAndUninstallReadTheScmBack) {
    {
        FakeSc sc;
        sc.script.push_back({"create", {0, "[SC] CreateService SUCCESS"}});
        // After a successful create the service is queried, and a stopped one proves that it now
        // exists.
        sc.query(1);
        EXPECT_TRUE(sc.control().install("C:\\Program Files\\Q\\svc.exe"));
        EXPECT_EQ(sc.calls[0], win::install_argv("C:\\Program Files\\Q\\svc.exe"));
    }
    {
        FakeSc sc;
        // 1073 says that the service already exists, and this is reported as failure, with no
        // query to follow.
        sc.script.push_back({"create", {1073, "exists"}});
        EXPECT_FALSE(sc.control().install("C:\\svc.exe"));
    }
    {
        FakeSc sc;
        // Deleting a service that is already missing counts as success.
        sc.script.push_back({"delete", {1060, ""}});
        EXPECT_TRUE(sc.control().uninstall());
    }
    {  // only marked for deletion: never disappears
        FakeSc sc;
        sc.script.push_back({"delete", {0, "[SC] DeleteService SUCCESS"}});
        sc.steady_query = FakeSc::Step{"query", {0, query_output(1, "STOPPED")}};
        EXPECT_FALSE(sc.control().uninstall());
        EXPECT_GE(sc.now, 30.0);
    }
    {
        FakeSc sc;
        sc.script.push_back({"delete", {0, ""}});
        // Still listed at the first look and gone at the second, so uninstall has to poll until
        // 1060 comes back.
        sc.query(1);
        sc.script.push_back({"query", {1060, ""}});
        EXPECT_TRUE(sc.control().uninstall());
    }
    {  // sc that cannot run propagates from a guarded operation
        FakeSc sc;
        sc.script.push_back({"start", {}, true});
        // The same failure that `status` turns into "unsupported" reaches the caller here.
        EXPECT_THROW(sc.control().start(), win::CommandFailed);
    }
}

TEST(WindowsServiceBackend, SpeaksTheBackendInterface) {
    FakeSc sc;
    sc.query(4);
    win::WindowsServiceBackend backend(sc.control());
    // The backend wraps the plain state string in JSON.
    EXPECT_EQ(backend.status(), quillmarsh::Json("running"));
    // An empty settings object is refused before any command; the queue holds no create step.
    EXPECT_THROW(backend.install(quillmarsh::Json::object()), std::invalid_argument);
}

}  // namespace
