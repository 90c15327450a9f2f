/*
 * Runs atomic_write and read_json_or_none against real files, with a new temporary directory for
 * each test. The write tests lean on one protocol: new content is staged under the destination's
 * name plus ".tmp" and then renamed over the destination, so a reader meets either the old file or
 * the new one. They disturb each stage in turn, with killed processes, competing threads, a
 * blocked staging name and a rename that cannot succeed, then look at what is left on disk. The
 * last test feeds read_json_or_none good and bad bytes and expects null in place of an error.
 */
#include "utils/atomic_io.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace fs = std::filesystem;
using quillmarsh::Json;
using quillmarsh::atomic_io::atomic_write;
using quillmarsh::atomic_io::read_json_or_none;
using quillmarsh::testing::TempDir;

namespace {

// The mask 07777 drops the file type bits that st_mode also carries but keeps setuid, setgid and
// sticky, so a comparison with 0600 fails if one of those is set too. If stat fails, the zeroed
// struct makes the result 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// The umask belongs to the whole process, so it has to be put back even when an assertion leaves
// the test early. Declare this after TempDir: the directory is then made under the old mask, and
// the mask is restored before the directory goes.
struct UmaskScope {
    explicit UmaskScope(mode_t mask) : old(::umask(mask)) {}
    ~UmaskScope() { ::umask(old); }
    mode_t old;
};

}  // namespace

// A child process rewrites the file with alternating large contents and is
// killed at arbitrary moments; every read in between must see one whole
// version, and the next write must clean up what the killed writer staged.
TEST(AtomicWrite, KilledWritersNeverLeaveAMixedFile) {
    TempDir dir;
    const fs::path dest = dir / "state.json";
    // Different letters and different lengths make a truncated file, or one version laid over the
    // tail of the other, unequal to both strings.
    const std::string a(256 * 1024, 'a');
    const std::string b(300 * 1024, 'b');
    // The file must exist before the first fork, since a child may be killed before its first
    // rename and the parent still expects to read a or b.
    atomic_write(dest, a);

    for (int round = 0; round < 40; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child loops until SIGKILL, so it does not fall through into the parent's checks
            // below.
            for (int i = 0;; ++i) atomic_write(dest, (i % 2) ? a : b);
        }
        // Spreads the start of the reads, and so the kill, over 200 to 3199 microseconds in a
        // repeatable way: round 0 waits 200, round 7 waits 200 + 2779 = 2979, and round 8 wraps
        // round to 200 + 176 = 376.
        std::this_thread::sleep_for(std::chrono::microseconds(200 + (round * 397) % 3000));
        for (int r = 0; r < 5; ++r) {
            std::string seen = quillmarsh::testing::read_text(dest);
            ASSERT_TRUE(seen == a || seen == b) << "round " << round << " read " << seen.size()
                                                << " mixed bytes";
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // waitpid has returned, so the writer is gone and this reads the state it left for good.
        std::string seen = quillmarsh::testing::read_text(dest);
        ASSERT_TRUE(seen == a || seen == b) << "round " << round;
    }
    // A killed writer's staging file is reused and consumed by the next write.
    atomic_write(dest, "final");
    EXPECT_EQ(quillmarsh::testing::read_text(dest), "final");
    EXPECT_EQ(quillmarsh::testing::list_names(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, ModesAreExactUnderAPermissiveUmask) {
    TempDir dir;
    // With a umask of 0 nothing is masked off, so the modes seen below are exactly those
    // atomic_write asked for.
    UmaskScope mask(0);
    atomic_write(dir / "private", "x", 0600);
    EXPECT_EQ(mode_of(dir / "private"), 0600u);
    atomic_write(dir / "shared", "x", 0644);
    EXPECT_EQ(mode_of(dir / "shared"), 0644u);
    atomic_write(dir / "default", "x");
    EXPECT_EQ(mode_of(dir / "default"), 0600u);
    // Rewriting with a narrower mode narrows the existing file too.
    atomic_write(dir / "shared", "y", 0600);
    EXPECT_EQ(mode_of(dir / "shared"), 0600u);
}

TEST(AtomicWrite, DefaultModeIsNarrowedByTheUmask) {
    TempDir dir;
    // 077 takes away group and other bits, which 0600 does not have, so the result matches the one
    // under a umask of 0.
    UmaskScope mask(077);
    atomic_write(dir / "f", "x");
    EXPECT_EQ(mode_of(dir / "f"), 0600u);
}

TEST(AtomicWrite, CreatesParentsAndReusesAStaleTemporary) {
    TempDir dir;
    const fs::path dest = dir / "a" / "b" / "c.json";
    // The leftover is longer than the new content, so reusing the file without truncating it would
    // leave a tail after "{}".
    quillmarsh::testing::write_text(dest.string() + ".tmp", "stale leftover from a crash, longer");
    atomic_write(dest, "{}");
    EXPECT_EQ(quillmarsh::testing::read_text(dest), "{}");
    EXPECT_FALSE(fs::exists(dest.string() + ".tmp"));
}

TEST(AtomicWrite, AFailedRenameLeavesTheDestinationAndNoTemporary) {
    TempDir dir;
    // A non-empty directory cannot be replaced by a file: the rename fails.
    const fs::path dest = dir / "occupied";
    fs::create_directories(dest / "inside");
    EXPECT_THROW(atomic_write(dest, "data"), std::system_error);
    EXPECT_TRUE(fs::is_directory(dest / "inside"));
    // The data was already staged when the rename failed, so the error path has to remove it.
    EXPECT_FALSE(fs::exists(dest.string() + ".tmp"));
}

TEST(AtomicWrite, AFailedOpenChangesNothing) {
    TempDir dir;
    const fs::path dest = dir / "f";
    atomic_write(dest, "old");
    // A directory squatting on the staging name makes the open fail.
    fs::create_directories(dest.string() + ".tmp");
    EXPECT_THROW(atomic_write(dest, "new"), std::system_error);
    EXPECT_EQ(quillmarsh::testing::read_text(dest), "old");
}

TEST(AtomicWrite, DoesNotFollowALinkPlantedAtTheStagingName) {
    TempDir dir;
    const fs::path victim = dir / "victim";
    quillmarsh::testing::write_text(victim, "untouched");
    // An open that followed the link would write "new" into victim, so the open itself has to
    // fail.
    fs::create_symlink(victim, dir / "f.tmp");
    EXPECT_THROW(atomic_write(dir / "f", "new"), std::system_error);
    EXPECT_EQ(quillmarsh::testing::read_text(victim), "untouched");
}

TEST(AtomicWrite, ConcurrentWritersOfOnePathAreSerialised) {
    TempDir dir;
    const fs::path dest = dir / "shared.json";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while threads start. The
        // rest can be by reference, as the joins come before dest is destroyed.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) atomic_write(dest, std::string(1000 + t, char('a' + t)));
        });
    }
    for (auto& th : threads) th.join();
    std::string seen = quillmarsh::testing::read_text(dest);
    ASSERT_FALSE(seen.empty());
    // Any writer may come last, so the expected text is built from what was read: 1002 bytes
    // starting with 'c' must be 'c' throughout.
    EXPECT_EQ(seen, std::string(seen.size(), seen[0]));
    EXPECT_FALSE(fs::exists(dest.string() + ".tmp"));
}

TEST(ReadJsonOrNone, GivesNullForAnythingButJson) {
    TempDir dir;
    struct Row {
        const char* name;
        std::string bytes;
        Json expected;
    };
    // The "not utf-8" row is well formed apart from its encoding, and the list and number rows
    // show that the top level need not be an object.
    const std::vector<Row> rows = {
        {"empty", "", nullptr},
        {"invalid", "{\"a\": ", nullptr},
        {"not utf-8", "\"\xff\xfe\"", nullptr},
        {"list", "[1, 2]", Json::array({1, 2})},
        {"number", "42", 42},
        {"object", "{\"k\": \"v\"}", Json{{"k", "v"}}},
    };
    for (const auto& row : rows) {
        quillmarsh::testing::write_text(dir / row.name, row.bytes);
        EXPECT_EQ(read_json_or_none(dir / row.name), row.expected) << row.name;
    }
    EXPECT_TRUE(read_json_or_none(dir / "missing").is_null());
    // A directory exists but cannot be read as a file, and it gives null just as a missing path
    // does.
    EXPECT_TRUE(read_json_or_none(dir.path()).is_null());
}
