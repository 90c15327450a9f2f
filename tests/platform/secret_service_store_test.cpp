// Runs under with_keyring.sh, which starts a private D-Bus session with GNOME
// Keyring and says which kind of login keyring it set up.
#include "platform/linux/secret_service_store.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/backends/secure_store.h"
#include "platform/platform_dispatch.h"
#include "support/test_support.h"
#include "utils/errors.h"
#include "utils/secrets.h"

namespace fs = std::filesystem;
namespace pd = quillmarsh::platform_dispatch;
namespace secrets = quillmarsh::secrets;
using quillmarsh::SecretUnavailable;
using quillmarsh::os_linux::keyring_file_is_encrypted;
using quillmarsh::os_linux::SECRET_SERVICE_LIBRARY;
using quillmarsh::os_linux::SecretServiceStore;
using quillmarsh::os_linux::unescape_object_path_component;
using quillmarsh::testing::read_text;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::TempDir;

namespace {

// Unset and empty look the same to callers: both give "", which makes the fixture skip.
std::string keyring_mode() {
    const char* mode = std::getenv("QM_TEST_KEYRING_MODE");
    return mode != nullptr ? mode : "";
}

// XDG_DATA_HOME must be set, since a path cannot be built from a null pointer. Callers get here
// only after the keyring mode has been checked.
fs::path login_keyring() {
    return fs::path(std::getenv("XDG_DATA_HOME")) / "keyrings" / "login.keyring";
}

class KeyringTest : public ::testing::Test {
  protected:
    // A skip raised in SetUp keeps the test body from running, so the bodies can rely on a mode
    // being set.
    void SetUp() override {
        if (keyring_mode().empty()) GTEST_SKIP() << "run through with_keyring.sh";
    }
    // The selection keys on the state folder: a fresh one forces a fresh choice.
    TempDir state;
    // Reads state.path() in its initializer, so it must stay declared after state.
    ScopedEnv state_dir{"QUILLMARSH_AGENT_STATE_DIR", state.path().string()};
};

}  // namespace

// Declared first: libsecret keeps the first service it reaches for the life
// of the process, so this must run before anything connects to the real bus.
TEST(KeyringSelection, ABusWithoutAnswerFallsThroughToSystemdCreds) {
    TempDir state;
    ScopedEnv state_dir("QUILLMARSH_AGENT_STATE_DIR", state.path().string());
    // The address names a socket in the fresh temporary folder that nothing creates, so no bus can
    // answer there.
    ScopedEnv dead_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (state / "no-bus").string());
    // libsecret is loaded by the first connect, not when the program starts.
    EXPECT_EQ(::dlopen(SECRET_SERVICE_LIBRARY, RTLD_LAZY | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(SecretServiceStore::connect(), nullptr);
    // RTLD_NOLOAD gives a handle only for a library that is already in the process. Null before
    // connect and non-null after it show that connect did the loading, even though it found no
    // service.
    EXPECT_NE(::dlopen(SECRET_SERVICE_LIBRARY, RTLD_LAZY | RTLD_NOLOAD), nullptr);
    auto chosen = pd::secure_store_backend();
    // With no Secret Service, an ordinary user is left without a backend; only root falls through
    // to systemd_creds.
    if (::geteuid() != 0) {
        EXPECT_EQ(chosen, nullptr);
        return;
    }
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->name(), "systemd_creds");
}

TEST(KeyringFormat, RecognisesEncryptedFilesAndUnescapesIds) {
    // The length of 18 counts the NUL bytes, which would otherwise cut the header short: 12
    // letters and 6 control bytes.
    EXPECT_TRUE(keyring_file_is_encrypted(std::string("GnomeKeyring\n\r\0\n\0\0", 18)));
    EXPECT_FALSE(keyring_file_is_encrypted("[keyring]\ndisplay-name=Login\n"));
    // An empty file has no header to recognise, so it counts as not encrypted.
    EXPECT_FALSE(keyring_file_is_encrypted(""));
    EXPECT_EQ(unescape_object_path_component("login"), "login");
    // An underscore and two hex digits stand for one byte: _5f is "_" and _2e is ".". An
    // underscore without two digits after it stays as it is, as in "odd_" below.
    EXPECT_EQ(unescape_object_path_component("My_5fKeys_2e"), "My_Keys.");
    EXPECT_EQ(unescape_object_path_component("odd_"), "odd_");
}

TEST_F(KeyringTest, EncryptedKeyringRoundTrip) {
    if (keyring_mode() != "encrypted") GTEST_SKIP();
    auto store = SecretServiceStore::connect();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->name(), "secret_service");
    EXPECT_EQ(store->available(), true);

    const std::string secret = "ss-secret-\xc3\xa9-4b1d";
    store->set("quillmarsh-agent", "device_token", secret);
    EXPECT_EQ(store->get("quillmarsh-agent", "device_token"), secret);
    // The same key name under another service must miss: an entry is found by service and key
    // together.
    EXPECT_EQ(store->get("another-service", "device_token"), std::nullopt);
    store->set("quillmarsh-agent", "device_token", "second");
    EXPECT_EQ(store->get("quillmarsh-agent", "device_token"), "second");
    // Removal tells whether there was an entry: true here, false on the second try, and no error
    // in either case.
    EXPECT_TRUE(store->remove("quillmarsh-agent", "device_token"));
    EXPECT_EQ(store->get("quillmarsh-agent", "device_token"), std::nullopt);
    EXPECT_FALSE(store->remove("quillmarsh-agent", "device_token"));
}

TEST_F(KeyringTest, EncryptedKeyringServesTheSecretStore) {
    if (keyring_mode() != "encrypted") GTEST_SKIP();
    auto chosen = pd::secure_store_backend();
    ASSERT_NE(chosen, nullptr);
    if (::geteuid() == 0) {
        // Root trusts no session bus from its environment (sudo -E, a user's
        // terminal): the device's secrets never go to a user's keyring.
        EXPECT_EQ(chosen->name(), "systemd_creds") << "a Secret Service answers, yet root";
        const std::string secret = "root-canary-83c1d9";
        secrets::set_secret(secrets::LOGIN_SESSION_TOKEN, secret);
        // Searched while the secret is still stored, before the delete below, so a leak into the
        // user's keyring would still be in the file.
        EXPECT_EQ(read_text(login_keyring()).find(secret), std::string::npos);
        EXPECT_TRUE(secrets::delete_secret(secrets::LOGIN_SESSION_TOKEN));
        return;
    }
    EXPECT_EQ(chosen->name(), "secret_service") << "a session bus with a Secret Service wins";
    EXPECT_TRUE(secrets::store_available());
    EXPECT_TRUE(secrets::strict_store_available());

    const std::string secret = "keyring-canary-61f0c2";
    secrets::set_secret(secrets::LOGIN_SESSION_TOKEN, secret);
    EXPECT_EQ(secrets::get_secret(secrets::LOGIN_SESSION_TOKEN), secret);
    // The read-back above proves the entry exists, and the delete comes later, so the file is
    // scanned while it has the entry in it. A miss then means the value is not there as plain
    // bytes.
    EXPECT_EQ(read_text(login_keyring()).find(secret), std::string::npos)
        << "the keyring file holds the secret in clear";
    EXPECT_TRUE(secrets::delete_secret(secrets::LOGIN_SESSION_TOKEN));
    EXPECT_EQ(secrets::get_secret(secrets::LOGIN_SESSION_TOKEN, false), std::nullopt);
    EXPECT_FALSE(secrets::delete_secret(secrets::LOGIN_SESSION_TOKEN));
}

TEST_F(KeyringTest, PlaintextKeyringIsRefusedForWrites) {
    if (keyring_mode() != "plaintext") GTEST_SKIP();
    auto store = SecretServiceStore::connect();
    ASSERT_NE(store, nullptr);
    // Connecting succeeds even with a clear-text keyring; it is available() that reports it as
    // unfit.
    EXPECT_EQ(store->available(), false);
    // Root never writes to a session bus's keyring; it keeps systemd-creds.
    if (::geteuid() == 0) {
        EXPECT_EQ(pd::secure_store_backend()->name(), "systemd_creds");
        return;
    }

    // The two questions part here: a store was selected, yet it fails the strict judgement. With
    // the encrypted keyring both are true.
    EXPECT_TRUE(secrets::store_available());
    EXPECT_FALSE(secrets::strict_store_available());
    for (const char* name :
         {secrets::DEVICE_TOKEN, secrets::WG_PRIVATE_KEY, secrets::LOGIN_SESSION_TOKEN}) {
        try {
            secrets::set_secret(name, "plaintext-canary-93ad");
            // Reached only if the write did not throw. It records the failure without leaving the
            // loop, so the other names are still tried.
            ADD_FAILURE() << "write accepted for " << name;
        } catch (const SecretUnavailable& error) {
            EXPECT_STREQ(error.what(),
                         "the selected keyring backend is not fit to hold a credential");
            EXPECT_EQ(error.reason(), secrets::UNFIT_STORE_REASON);
        }
    }
    EXPECT_EQ(read_text(login_keyring()).find("plaintext-canary-93ad"), std::string::npos);
    // Guards the check above: in an encrypted file the canary would be missing whether or not the
    // write had been refused.
    EXPECT_NE(read_text(login_keyring()).find("[keyring]"), std::string::npos)
        << "the fixture's keyring should still be the clear-text one";
}
