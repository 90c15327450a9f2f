/*
 * Exercises a store that keeps one encrypted file per service and key. The fixture gives each test
 * its own temporary folder, and options() points the store at a subfolder of it. Tests then change
 * file modes, swap blobs or replace the program behind the store's back, and check the value
 * returned or the error kind that kind_of_failure extracts. All of them need root and are skipped
 * otherwise.
 */
#include "platform/linux/systemd_creds_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_support.h"

namespace fs = std::filesystem;
namespace pd = quillmarsh::platform_dispatch;
using quillmarsh::os_linux::SystemdCredsOptions;
using quillmarsh::os_linux::SystemdCredsStore;
using quillmarsh::testing::read_text;
using quillmarsh::testing::TempDir;
using quillmarsh::testing::write_text;
using Kind = pd::SecureStoreErrorKind;

namespace {

constexpr const char* SERVICE = "quillmarsh-agent";

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray special
// bit also fails a comparison with 0700. If stat fails, the test is marked failed and the zeroed
// struct yields 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Returns the kind of the SecureStoreError that the call throws. A call that returns normally
// marks the test failed, and BackendError is then only a filler, which no test here expects.
// Exceptions of other types pass through to the test framework.
Kind kind_of_failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const pd::SecureStoreError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no SecureStoreError";
    return Kind::BackendError;
}

class SystemdCredsStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "systemd-creds reads a host key only root can read";
    }
    // The fixture does not create this subfolder; the store has to, which is why the round trip
    // checks its mode.
    SystemdCredsOptions options() const { return SystemdCredsOptions{dir / "credentials"}; }
    TempDir dir;
};

}  // namespace

TEST_F(SystemdCredsStoreTest, RoundTripKeepsBlobsEncryptedAndPrivate) {
    SystemdCredsStore store(options());
    ASSERT_TRUE(store.binary_works());
    EXPECT_EQ(store.available(), true);

    // The newline, the non-ASCII character and the trailing space would each expose trimming or
    // re-encoding on the way through the program.
    const std::string secret = "wg-key line1\nline2 \xc3\xbcnicode ";
    store.set(SERVICE, "wg_private_key", secret);
    EXPECT_EQ(store.get(SERVICE, "wg_private_key"), secret);

    const fs::path folder = dir / "credentials";
    const fs::path blob = folder / "quillmarsh-agent.wg_private_key.cred";
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(blob), 0600u);
    EXPECT_EQ(read_text(blob).find("line1"), std::string::npos) << "blob holds the plaintext";

    store.set(SERVICE, "wg_private_key", "replaced");
    EXPECT_EQ(store.get(SERVICE, "wg_private_key"), "replaced");

    EXPECT_TRUE(store.remove(SERVICE, "wg_private_key"));
    EXPECT_EQ(store.get(SERVICE, "wg_private_key"), std::nullopt);
    EXPECT_FALSE(store.remove(SERVICE, "wg_private_key"));
    EXPECT_EQ(store.get(SERVICE, "never_written"), std::nullopt);
}

TEST_F(SystemdCredsStoreTest, ABlobCopiedOntoAnotherEntryDoesNotDecrypt) {
    SystemdCredsStore store(options());
    store.set(SERVICE, "device_token", "device-credential");
    const fs::path folder = dir / "credentials";
    // A byte-for-byte copy of a valid blob still fails under the other name, so a blob is bound to
    // the entry it was written for.
    fs::copy_file(folder / "quillmarsh-agent.device_token.cred",
                  folder / "quillmarsh-agent.login_session_token.cred");
    EXPECT_EQ(kind_of_failure([&] { store.get(SERVICE, "login_session_token"); }), Kind::Corrupt);

    write_text(folder / "quillmarsh-agent.device_token.cred", "not a credential");
    // Damage is an error, not nullopt: nullopt is what a missing entry gives, and a caller could
    // take that as "never stored".
    EXPECT_EQ(kind_of_failure([&] { store.get(SERVICE, "device_token"); }), Kind::Corrupt);
}

// The blocks depend on their order: the first leaves the folder at 0700 for the second, and the
// third deletes it.
TEST_F(SystemdCredsStoreTest, StrictJudgementRefusesStorageOthersCanRead) {
    const fs::path folder = dir / "credentials";
    {
        SystemdCredsStore store(options());
        store.set(SERVICE, "device_token", "x");
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        EXPECT_EQ(store.available(), false);
        EXPECT_EQ(kind_of_failure([&] { store.set(SERVICE, "device_token", "y"); }),
                  Kind::Insecure);
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        // The same store object turns from unfit to fit, so the folder's mode is looked at on each
        // call and not remembered.
        EXPECT_EQ(store.available(), true);
    }
    {
        auto opts = options();
        opts.host_key = dir / "credential.secret";
        // The same 32 bytes are refused at 0644 and accepted at 0400, so the mode decides and not
        // the content.
        write_text(opts.host_key, std::string(32, 'k'));
        ASSERT_EQ(::chmod(opts.host_key.c_str(), 0644), 0);
        EXPECT_EQ(SystemdCredsStore(opts).available(), false) << "host key readable by all";
        ASSERT_EQ(::chmod(opts.host_key.c_str(), 0400), 0);
        EXPECT_EQ(SystemdCredsStore(opts).available(), true);
    }
    {
        // The real folder has to go first, since a symlink cannot be created over it.
        fs::remove_all(folder);
        fs::create_directory_symlink(dir.path(), folder);
        EXPECT_EQ(SystemdCredsStore(options()).available(), false) << "folder is a symlink";
    }
}

TEST_F(SystemdCredsStoreTest, FailuresOfTheProgramAreBoundedAndNamed) {
    // Shares its folder with the failing stores below, so its entry shows whether their attempts
    // did damage.
    SystemdCredsStore good(options());
    good.set(SERVICE, "device_token", "x");

    auto missing = options();
    missing.binary = dir / "no-such-program";
    SystemdCredsStore absent(missing);
    EXPECT_FALSE(absent.binary_works());
    EXPECT_EQ(absent.available(), false);
    // The entry exists, so the failure comes from the program that cannot be run.
    EXPECT_EQ(kind_of_failure([&] { absent.get(SERVICE, "device_token"); }), Kind::Unavailable);

    auto hanging = options();
    hanging.binary = dir / "hang";
    // exec turns the script itself into the sleep, so no extra shell is left waiting.
    write_text(hanging.binary, "#!/bin/sh\nexec sleep 30\n");
    ASSERT_EQ(::chmod(hanging.binary.c_str(), 0700), 0);
    hanging.timeout = std::chrono::milliseconds(300);
    SystemdCredsStore stuck(hanging);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kind_of_failure([&] { stuck.get(SERVICE, "device_token"); }), Kind::TimedOut);
    EXPECT_EQ(kind_of_failure([&] { stuck.set(SERVICE, "device_token", "y"); }), Kind::TimedOut);
    // Two calls at 300 ms each take about 0.6 seconds; a single unbounded one would take 30.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(good.get(SERVICE, "device_token"), "x") << "a failed write leaves the entry";

    // Names that climb out of the folder, hold a separator, are empty or hold a dot are refused as
    // names, before they can become part of a file path.
    for (const char* bad : {"../escape", "a/b", "", "dot.ted"})
        EXPECT_EQ(kind_of_failure([&] { good.set(SERVICE, bad, "v"); }), Kind::InvalidName) << bad;
}
