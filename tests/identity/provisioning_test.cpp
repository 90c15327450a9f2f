/*
 * Exercises the one-time provisioning file and the record kept beside it, using real files in
 * temporary directories. The file is looked for, read into a key plus one identity, and removed
 * with consume; a file that breaks a rule makes read throw, while an absent or empty one gives no
 * value. Attempts are noted in the separate record, which decides when the next try is due.
 */
#include "identity/provisioning.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"

namespace fs = std::filesystem;
namespace pv = quillmarsh::provisioning;
using quillmarsh::Json;
using quillmarsh::testing::TempDir;
using quillmarsh::testing::write_text;

namespace {
fs::path drop(const TempDir& dir, const std::string& text, mode_t mode = 0600) {
    const fs::path path = dir / pv::FILE_NAME;
    write_text(path, text);
    ::chmod(path.c_str(), mode);
    return path;
}
}  // namespace

TEST(Provisioning, ReadsExactlyOneIdentityFromAPrivateFile) {
    TempDir dir;
    EXPECT_FALSE(pv::present(dir.path()));
    EXPECT_EQ(pv::read(dir.path()), std::nullopt);
    drop(dir, R"({"provisioning_key": "pk", "enrollment_code": "c-1"})");
    EXPECT_TRUE(pv::present(dir.path()));
    auto file = pv::read(dir.path());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->provisioning_key, "pk");
    EXPECT_EQ(file->enrollment_code, "c-1");
    EXPECT_FALSE(file->user_principal);
    drop(dir, R"({})");
    // An empty map is treated like no file. That differs from a map naming a user but no key,
    // which is refused in the next test.
    EXPECT_EQ(pv::read(dir.path()), std::nullopt);  // nothing to use
    pv::consume(dir.path());
    EXPECT_FALSE(pv::present(dir.path()));
}

TEST(Provisioning, RefusesFilesItWillNotTrust) {
    struct Row {
        const char* name;
        std::string text;
        mode_t mode;
    };
    // The first two rows have complete, valid content, so only their mode can cause the refusal.
    // 0602 shows that write permission for others is enough.
    const std::vector<Row> rows = {
        {"group readable", R"({"provisioning_key": "pk", "user_principal": "a"})", 0640},
        {"world writable", R"({"provisioning_key": "pk", "user_principal": "a"})", 0602},
        {"both identities", R"({"provisioning_key": "pk", "user_principal": "a", "enrollment_code": "c"})", 0600},
        {"no key", R"({"user_principal": "a"})", 0600},
        {"not json", "{", 0600},
        {"not a map", "[]", 0600},
        {"key not text", R"({"provisioning_key": 5, "user_principal": "a"})", 0600},
    };
    for (const auto& row : rows) {
        TempDir dir;
        drop(dir, row.text, row.mode);
        EXPECT_THROW(pv::read(dir.path()), pv::ProvisioningRefused) << row.name;
    }
    TempDir dir;
    write_text(dir / "elsewhere.json", R"({"provisioning_key": "pk", "user_principal": "a"})");
    ::chmod((dir / "elsewhere.json").c_str(), 0600);
    // The target is valid and private, so the link itself is the only ground for refusing.
    fs::create_symlink(dir / "elsewhere.json", dir / pv::FILE_NAME);
    EXPECT_THROW(pv::read(dir.path()), pv::ProvisioningRefused) << "a link";
}

TEST(Provisioning, FileOwnedByAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    TempDir dir;
    const fs::path path = drop(dir, R"({"provisioning_key": "pk", "user_principal": "a"})");
    // Content and mode stay good; only the owner changes.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_THROW(pv::read(dir.path()), pv::ProvisioningRefused);
}

TEST(Provisioning, RecordsAndBacksOff) {
    TempDir dir;
    EXPECT_EQ(pv::describe(dir.path())["state"], pv::NONE);
    drop(dir, "{}");
    // Pending follows from the file being there; its content is not judged yet.
    EXPECT_EQ(pv::describe(dir.path())["state"], pv::PENDING);
    EXPECT_TRUE(pv::due(pv::load_record(dir.path()), 0));
    // The first failure at 1000 sets a wait of 60 seconds: not due at 1059, due at 1060.
    EXPECT_EQ(pv::note(dir.path(), pv::FAILED, "down", std::nullopt, std::nullopt, 1000)["attempts"], 1);
    EXPECT_FALSE(pv::due(pv::load_record(dir.path()), 1059));
    EXPECT_TRUE(pv::due(pv::load_record(dir.path()), 1060));
    EXPECT_EQ(pv::note(dir.path(), pv::FAILED, "down", std::nullopt, std::nullopt, 1060)["attempts"], 2);
    EXPECT_FALSE(pv::due(pv::load_record(dir.path()), 1179));  // doubled: 120 s
    EXPECT_TRUE(pv::due(pv::load_record(dir.path()), 1180));
    // Success passes an explicit 0, which replaces the count of 2, and the old reason is cleared.
    Json done = pv::note(dir.path(), pv::ENROLLED, std::nullopt, "dev-1", 0, 2000);
    EXPECT_EQ(done, (Json{{"state", "ENROLLED"}, {"reason", nullptr}, {"attempts", 0}}));
    EXPECT_EQ(pv::describe(dir.path())["state"], "ENROLLED");
    struct stat st {};
    ASSERT_EQ(::stat((dir / pv::RECORD_NAME).c_str(), &st), 0);
    // The record must be readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
