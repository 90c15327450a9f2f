#include "platform/posix/command_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace px = quillmarsh::os_posix;

namespace {

TEST(PosixFindProgram, SearchesOnlyAbsoluteFoldersForPlainNames) {
    quillmarsh::testing::TempDir dir;
    const auto tool = dir / "qm-tool";
    quillmarsh::testing::write_text(tool, "#!/bin/sh\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    const auto plain = dir / "qm-plain";
    quillmarsh::testing::write_text(plain, "data");

    const std::string folder = dir.path().string();
    EXPECT_EQ(px::find_program("qm-tool", "/nonexistent:" + folder), tool.string());
    EXPECT_EQ(px::find_program("qm-plain", folder), std::nullopt);  // not executable
    EXPECT_EQ(px::find_program(tool.string(), folder), std::nullopt);
    EXPECT_EQ(px::find_program("../qm-tool", folder), std::nullopt);
    EXPECT_EQ(px::find_program("", folder), std::nullopt);

    // A relative entry would depend on the folder the service runs in.
    std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(px::find_program("qm-tool", ".:"), std::nullopt);
    std::filesystem::current_path(before);

    EXPECT_TRUE(px::find_program("sh").has_value());
}

TEST(PosixRunCommand, ResultsAndTimeOut) {
    auto ok = px::run_command({*px::find_program("sh"), "-c", "echo out; echo err >&2; exit 0"});
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.out, "out\n");
    EXPECT_EQ(ok.err, "err\n");

    auto failed = px::run_command({*px::find_program("sh"), "-c", "exit 3"});
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.exit_code, 3);

    const auto started = std::chrono::steady_clock::now();
    px::CommandOptions quick;
    quick.timeout = std::chrono::milliseconds(200);
    // The grandchild holds the output open; the whole group is killed.
    auto slow = px::run_command({*px::find_program("sh"), "-c", "sleep 30 & sleep 30"}, quick);
    EXPECT_TRUE(slow.timed_out);
    EXPECT_FALSE(slow.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    // Cancelled from another thread long before its time-out: the whole
    // group goes at once, whether the child is still writing or not.
    std::atomic<bool> cancel{false};
    px::CommandOptions patient;
    patient.timeout = std::chrono::seconds(60);
    patient.cancel = &cancel;
    std::thread stopper([&cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel.store(true);
    });
    const auto asked = std::chrono::steady_clock::now();
    auto cancelled =
        px::run_command({*px::find_program("sh"), "-c", "sleep 30 & sleep 30"}, patient);
    stopper.join();
    EXPECT_TRUE(cancelled.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));

    EXPECT_THROW(px::run_command({"sh", "-c", "true"}), std::invalid_argument);
    EXPECT_THROW(px::run_command({"/nonexistent/qm-program"}), std::system_error);
}

TEST(PosixRunCommand, ChildGetsAFixedEnvironmentAndNoStrayDescriptors) {
    auto env = px::run_command({*px::find_program("env")});
    EXPECT_EQ(env.out, std::string("PATH=") + px::SYSTEM_SEARCH_PATH + "\nLC_ALL=C\n");

    // A descriptor opened without close-on-exec must still not reach the child.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, 57), 57);
    auto probe = px::run_command({*px::find_program("test"), "-e", "/proc/self/fd/57"});
    ::close(57);
    ::close(fd);
    EXPECT_EQ(probe.exit_code, 1);
}

TEST(PosixRunCommand, ChildStartsWithDefaultSignalsWhateverThisProcessIgnores) {
    if (!std::filesystem::exists("/proc/self/status")) GTEST_SKIP() << "no /proc here";
    // A caller that ignores SIGHUP or blocks SIGTERM must not hand that on to
    // the programs it starts: an installer expects to be stoppable.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved), 0);
    sigset_t term, old_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
    const auto status =
        px::run_command({"/bin/sh", "-c", "grep -E '^Sig(Ign|Blk):' /proc/self/status"});
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGHUP, &saved, nullptr);
    ASSERT_TRUE(status.ok()) << status.err;
    // The shell's own dispositions aside, neither SIGHUP (bit 0) nor SIGTERM
    // (bit 14) may be ignored or blocked.
    for (const std::string prefix : {"SigIgn:", "SigBlk:"}) {
        const auto at = status.out.find(prefix);
        ASSERT_NE(at, std::string::npos) << status.out;
        const unsigned long long mask =
            std::stoull(status.out.substr(at + prefix.size()), nullptr, 16);
        EXPECT_EQ(mask & (1ull << (SIGHUP - 1)), 0u) << prefix << status.out;
        EXPECT_EQ(mask & (1ull << (SIGTERM - 1)), 0u) << prefix << status.out;
    }
}

}  // namespace
