/*
 * Checks the guard that lets a process change the host only when it runs as root and the dry-run
 * flag is not set. The root side is tested in this process and the other side in a forked child,
 * because a process that has given up root cannot take it back for later tests. Both tests are
 * skipped without root.
 */
#include "utils/dryrun.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.h"
#include "utils/errors.h"

using quillmarsh::testing::ScopedEnv;
namespace dryrun = quillmarsh::dryrun;

TEST(DryRun, PrivilegedProcessFollowsTheFlag) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    {
        ScopedEnv flag(dryrun::DRYRUN_ENV, "1");
        EXPECT_TRUE(dryrun::is_dry_run());
        EXPECT_THROW(dryrun::require_host_mutation("load a ruleset"), quillmarsh::DryRunRefused);
    }
    {
        // An empty value counts as no flag.
        ScopedEnv flag(dryrun::DRYRUN_ENV, "");
        EXPECT_TRUE(dryrun::may_mutate_host());
        EXPECT_NO_THROW(dryrun::require_host_mutation("load a ruleset"));
        auto d = dryrun::describe();
        EXPECT_EQ(d["is_root"], true);
        EXPECT_EQ(d["dryrun_flag"], false);
        EXPECT_EQ(d["may_mutate_host"], true);
        EXPECT_EQ(d["platform"], "linux");
    }
}

// Drop to an unprivileged uid in a child and report what the guard says.
TEST(DryRun, UnprivilegedProcessIsRefusedWithTheSentence) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
    ScopedEnv flag(dryrun::DRYRUN_ENV, std::nullopt);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group must go first, since without root the process may no longer change it. Each
        // exit code marks one failed step, because a test assertion in the child would not reach
        // the parent's results.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        if (dryrun::may_mutate_host() || !dryrun::is_dry_run()) ::_exit(11);
        try {
            dryrun::require_host_mutation("bring up wg0");
            ::_exit(12);
        } catch (const quillmarsh::DryRunRefused& e) {
            if (std::string(e.what()) !=
                "refusing to bring up wg0: not root, or QUILLMARSH_AGENT_DRYRUN is set")
                ::_exit(13);
            if (e.reason() != dryrun::DRYRUN_REFUSED_REASON) ::_exit(14);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code means something only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
