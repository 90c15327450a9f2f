/*
 * Checks program lookup and the running of child processes with real programs and a temporary
 * folder. find_program turns a plain name into an absolute path, and run_command starts that path
 * and reports the exit code, both output streams and whether time ran out. The tests chain the
 * two, because run_command refuses a bare name.
 */
#include "os_specific/posix/command_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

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
    // The file exists and is executable, but a name containing a slash is refused before any
    // folder counts.
    EXPECT_EQ(px::find_program(tool.string(), folder), std::nullopt);
    EXPECT_EQ(px::find_program("../qm-tool", folder), std::nullopt);
    EXPECT_EQ(px::find_program("", folder), std::nullopt);

    // A relative entry would depend on the folder the service runs in.
    std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // The list holds a relative entry and an empty one, which shells also read as the current
    // folder. The tool does lie there, so following either would find it.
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
    // Far below the 30 second sleeps, so a return within 10 seconds shows that the group was
    // killed and not waited for.
    quick.timeout = std::chrono::milliseconds(200);
    // The grandchild holds the output open; the whole group is killed.
    auto slow = px::run_command({*px::find_program("sh"), "-c", "sleep 30 & sleep 30"}, quick);
    EXPECT_TRUE(slow.timed_out);
    EXPECT_FALSE(slow.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    EXPECT_THROW(px::run_command({"sh", "-c", "true"}), std::invalid_argument);
    EXPECT_THROW(px::run_command({"/nonexistent/qm-program"}), std::system_error);
}

TEST(PosixRunCommand, ChildGetsAFixedEnvironmentAndNoStrayDescriptors) {
    auto env = px::run_command({*px::find_program("env")});
    EXPECT_EQ(env.out, std::string("PATH=") + px::SYSTEM_SEARCH_PATH + "\nLC_ALL=C\n");

    // A descriptor opened without close-on-exec must still not reach the child.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 leaves close-on-exec off on the copy, so a plain fork and exec would pass 57 on. test
    // exits with 1 when the path does not exist.
    ASSERT_EQ(::dup2(fd, 57), 57);
    auto probe = px::run_command({*px::find_program("test"), "-e", "/proc/self/fd/57"});
    ::close(57);
    ::close(fd);
    EXPECT_EQ(probe.exit_code, 1);
}

}  // namespace
