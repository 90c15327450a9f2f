// The real service binary, started with every folder in a temporary one.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/test_support.h"

namespace fs = std::filesystem;
using quillmarsh::testing::list_names;
using quillmarsh::testing::read_text;
using quillmarsh::testing::TempDir;
using quillmarsh::testing::wait_exit;

namespace {

// Starts the service program as a child process with its folders inside a temporary directory, and
// judges it from outside by exit status, stderr and log files. spawn() builds the environment and
// starts the child. Tests that stop a running service first poll for a known log line, because a
// signal sent too early would meet a process that is not up yet. wait_exit() then collects the
// status within a time limit.
struct Child {
    pid_t pid = -1;
    fs::path err;
};

Child spawn(const TempDir& dir, const std::vector<std::string>& args,
            const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = {
        "QUILLMARSH_AGENT_CONFIG_DIR=" + (dir / "etc").string(),
        "QUILLMARSH_AGENT_STATE_DIR=" + (dir / "state").string(),
        "QUILLMARSH_AGENT_LOG_DIR=" + (dir / "log").string(),
        "QUILLMARSH_AGENT_RUNTIME_DIR=" + (dir / "run").string(),
        "QUILLMARSH_AGENT_DRYRUN=1",
        "HOME=" + (dir / "home").string(),
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
    };
    for (const auto& extra : extra_env) {
        // Keeps the '=' so that a name cannot match a longer one that starts the same way. Each
        // extra must be NAME=value: without '=', npos + 1 wraps to 0, the prefix is empty and
        // every entry is erased.
        const std::string name = extra.substr(0, extra.find('=') + 1);
        // Replaces the default instead of adding a second entry, since with duplicates it would be
        // unclear which value the child reads.
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env.push_back(extra);
    }
    Child child;
    child.err = dir / "stderr.txt";
    child.pid = quillmarsh::testing::spawn_process(QM_SERVICE_BINARY, args, env, "/dev/null",
                                                   "/dev/null", child.err);
    return child;
}

bool wait_for_text(const fs::path& file, const std::string& text, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        // Reads the whole file on each round, so a line caught half written is found on a later
        // one.
        if (read_text(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

TEST(ServiceProcess, UnknownArgumentsAreRefusedBeforeAnythingStarts) {
    struct Row {
        std::vector<std::string> args;
        std::string named;
    };
    // The words "--service" and "service" are accepted, so they are missing from the expected
    // message: of "a service b" only "a b" is named.
    for (const Row& row :
         {Row{{"--bogus"}, "--bogus"}, Row{{"--service", "--verbose"}, "--verbose"},
          Row{{"a", "service", "b"}, "a b"}}) {
        TempDir dir;
        Child child = spawn(dir, row.args);
        EXPECT_EQ(wait_exit(child.pid, std::chrono::seconds(10)), 2);
        EXPECT_EQ(
            read_text(child.err),
            "quillmarsh-agent-svc takes no arguments; it does not understand " + row.named + "\n");
        // Without a log folder, the refusal must have come before logging was set up.
        EXPECT_FALSE(fs::exists(dir / "log"));
    }
}

TEST(ServiceProcess, RunsLogsToSevenFilesAndStopsOnSigterm) {
    TempDir dir;
    Child child = spawn(dir, {"--service"});
    ASSERT_TRUE(wait_for_text(dir / "log" / "misc.log",
                              "this service was started with --service. The argument does nothing",
                              std::chrono::seconds(10)))
        << read_text(child.err);
    // Give it a pass and let it settle into the wait between passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto started = std::chrono::steady_clock::now();
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(child.pid, std::chrono::seconds(10)), 0);
    // The 10 seconds above only bound a hang; this tighter limit checks that the signal cuts short
    // the wait between passes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // Comparing the full list catches an extra file as well as a missing one.
    EXPECT_EQ(list_names(dir / "log"),
              (std::vector<std::string>{"broker.log", "flows.log", "ipc.log", "misc.log",
                                        "policy.log", "posture.log", "tunnel.log"}));
    EXPECT_NE(read_text(dir / "log" / "misc.log").find("stopping on SIGTERM"), std::string::npos);
}

TEST(ServiceProcess, SigintStopsItToo) {
    TempDir dir;
    Child child = spawn(dir, {});
    ASSERT_TRUE(wait_for_text(dir / "log" / "misc.log", "could not check for tunnels",
                              std::chrono::seconds(10)));
    ::kill(child.pid, SIGINT);
    EXPECT_EQ(wait_exit(child.pid, std::chrono::seconds(10)), 0);
}

TEST(ServiceProcess, AnUnwritableLogFolderFallsBackToThePerUserFolder) {
    TempDir dir;
    // A regular file in the middle of the path makes creating the folder fail with ENOTDIR. That
    // holds for root too, whom permission bits would not stop.
    quillmarsh::testing::write_text(dir / "not-a-dir", "x");
    Child child = spawn(dir, {},
                        {"QUILLMARSH_AGENT_LOG_DIR=" + (dir / "not-a-dir" / "log").string(),
                         "XDG_STATE_HOME=" + (dir / "xdg").string()});
    const fs::path fallback = dir / "xdg" / "quillmarsh-agent" / "logs";
    ASSERT_TRUE(wait_for_text(fallback / "misc.log", "could not check", std::chrono::seconds(10)));
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(child.pid, std::chrono::seconds(10)), 0);
    const std::string err = read_text(child.err);
    // rfind at position 0 tests for a prefix, so the message must come first on stderr but more
    // lines may follow it.
    EXPECT_EQ(
        err.rfind("cannot write the service log directory " + (dir / "not-a-dir" / "log").string() +
                      " (Not a directory); logging to " + fallback.string() + " instead\n",
                  0),
        0u)
        << err;
    EXPECT_EQ(list_names(fallback).size(), 7u);
}
