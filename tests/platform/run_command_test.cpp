/*
 * Runs real system programs through run_command and checks what the result reports: captured
 * output, exit code or signal, and whether the time-out struck. Failures of a program that did
 * start come back in the result, while a program that cannot be started at all makes the call
 * throw.
 */
#include "platform/posix/command_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "support/test_support.h"

using quillmarsh::os_posix::CommandOptions;
using quillmarsh::os_posix::run_command;
using quillmarsh::testing::ScopedEnv;

TEST(RunCommand, FeedsInputAndCapturesBothStreamsAndExitCode) {
    // The explicit length keeps the NUL in the middle: 9 bytes, the NUL, then 8 more make 18.
    // Without it the string would end at the NUL.
    const std::string binary("line one\n\0line two", 18);
    CommandOptions options;
    options.input = binary;
    auto echo = run_command({"/bin/cat"}, options);
    EXPECT_TRUE(echo.ok());
    EXPECT_EQ(echo.out, binary);

    auto failing = run_command({"/bin/sh", "-c", "echo out; echo complaint >&2; exit 3"});
    EXPECT_FALSE(failing.ok());
    EXPECT_EQ(failing.exit_code, 3);
    EXPECT_EQ(failing.out, "out\n");
    EXPECT_EQ(failing.err, "complaint\n");

    // $$ is the shell's own pid, so the child ends by a signal and not by an exit.
    auto killed = run_command({"/bin/sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(killed.signal, SIGTERM);
    EXPECT_FALSE(killed.ok());
}

TEST(RunCommand, ArgumentsAreNeverInterpretedByAShell) {
    auto result = run_command({"/bin/echo", "$(id)", ";", "rm -rf /", "`x`"});
    EXPECT_EQ(result.out, "$(id) ; rm -rf / `x`\n");
}

TEST(RunCommand, TimeOutKillsTheWholeProcessGroup) {
    CommandOptions options;
    options.timeout = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    // The background sleep keeps the output pipes open after the shell is gone.
    auto result = run_command({"/bin/sh", "-c", "sleep 30 & exec sleep 30"}, options);
    // Killing only the shell would leave the background sleep holding the pipes, and waiting for
    // end of file would take the full 30 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(result.timed_out);
    EXPECT_FALSE(result.ok());

    // A child that closes its output but keeps running is also bounded.
    auto detached = run_command({"/bin/sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, options);
    EXPECT_TRUE(detached.timed_out);
    // The clock still runs from the first command, so the 10 seconds cover both.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(RunCommand, ChildGetsOnlyStandardDescriptorsAndAMinimalEnvironment) {
    int opened = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(opened, 0);
    // A number far above the low ones cannot be confused with 0 to 3 in the listing below.
    const int leaky = ::dup2(opened, 57);  // dup2 never sets O_CLOEXEC either
    ::close(opened);
    ASSERT_EQ(leaky, 57);
    ScopedEnv marker("QM_CHILD_PROCESS_MARKER", "inherited");
    // The shell's glob holds the directory open as 3 while it lists.
    auto fds = run_command({"/bin/sh", "-c", "cd /proc/$$/fd && echo *"});
    ::close(leaky);
    EXPECT_EQ(fds.out, "0 1 2 3\n");

    // An exact match, so the marker set above must not show up either.
    auto env = run_command({"/usr/bin/env"});
    EXPECT_EQ(env.out,
              std::string("PATH=") + quillmarsh::os_posix::SYSTEM_SEARCH_PATH + "\nLC_ALL=C\n");
}

TEST(RunCommand, SurvivesAChildThatIgnoresItsInputAndCapsOutput) {
    // 4 MiB is more than a pipe buffers by default, so the write cannot finish before /bin/true
    // exits.
    const std::string big(4 << 20, 'x');
    CommandOptions options;
    options.input = big;
    auto ignored = run_command({"/bin/true"}, options);  // no SIGPIPE may reach us
    EXPECT_EQ(ignored.exit_code, 0);

    CommandOptions capped;
    capped.max_output = 1000;
    auto flood = run_command({"/usr/bin/head", "-c", "3000000", "/dev/zero"}, capped);
    // Success means head could write all 3,000,000 bytes: output past the cap is drained and
    // dropped, and the pipe is not closed early.
    EXPECT_TRUE(flood.ok());
    EXPECT_EQ(flood.out.size(), 1000u);
}

TEST(RunCommand, RefusesRelativeOrMissingPrograms) {
    EXPECT_THROW(run_command({"systemd-creds"}), std::invalid_argument);
    EXPECT_THROW(run_command({}), std::invalid_argument);
    EXPECT_THROW(run_command({"/nonexistent/program"}), std::system_error);
}
