// The Windows credential store's names and limits, which hold on every
// platform; the sealing itself is exercised under Wine (dpapi_live_test.cpp).
#include "platform/windows/dpapi_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/win32.h"

namespace win = quillmarsh::os_windows;
using quillmarsh::platform_dispatch::SecureStoreError;
using quillmarsh::platform_dispatch::SecureStoreErrorKind;

namespace {

// The file name is service, dot, entry and ".dpapi". Names are refused rather than cleaned up, so
// two different entries cannot be folded into one file.
TEST(DpapiStoreNames, OnlyPlainNamesBecomeFilesInTheFolder) {
    EXPECT_EQ(win::credential_file_name("quillmarsh-agent", "device_token"),
              "quillmarsh-agent.device_token.dpapi");
    // 64 characters is the longest part accepted; the table below refuses 65.
    EXPECT_EQ(win::credential_file_name("a", std::string(64, 'b')),
              "a." + std::string(64, 'b') + ".dpapi");

    struct Case {
        std::string service;
        std::string entry;
    };
    // The entry with a zero byte is built with its length, 6, because a plain literal would end at
    // "tok" and be a valid name.
    const std::vector<Case> refused = {
        {"quillmarsh-agent", ""},
        {"", "device_token"},
        {"quillmarsh-agent", "..\\..\\Windows\\x"},
        {"quillmarsh-agent", "../x"},
        {"quillmarsh-agent", "a/b"},
        {"quillmarsh-agent", "C:x"},
        {"..", "x"},
        {"quillmarsh-agent", "token."},  // Windows strips a trailing dot
        {"quillmarsh-agent", "token "},
        {"quillmarsh-agent", "tok\xc3\xa9n"},
        {"quillmarsh-agent", std::string("tok\0en", 6)},
        {"quillmarsh-agent", std::string(65, 'x')},
        {"CON", "x"},  // device names open the device whatever follows
        {"nul", "x"},
        {"quillmarsh-agent", "com1"},
        {"Lpt9", "x"},
    };
    for (const auto& c : refused) {
        try {
            win::credential_file_name(c.service, c.entry);
            ADD_FAILURE() << "accepted " << c.service << " / " << c.entry;
        } catch (const SecureStoreError& error) {
            // An empty entry is searched for as "\x01", since looking for an empty string always
            // succeeds at 0. Some rows have "x" as their entry, so a message for those that
            // contains the letter x anywhere fails here.
            EXPECT_EQ(error.kind(), SecureStoreErrorKind::InvalidName) << c.entry;
            // The refusal names no part of what was given.
            EXPECT_EQ(std::string(error.what()).find(c.entry.empty() ? "\x01" : c.entry),
                      std::string::npos);
        }
    }
    // Names that merely look like devices are fine.
    EXPECT_NO_THROW(win::credential_file_name("console", "com10"));
}

TEST(DpapiStoreNames, EachEntryHasItsOwnEntropy) {
    EXPECT_NE(win::credential_entropy("quillmarsh-agent", "device_token"),
              win::credential_entropy("quillmarsh-agent", "wg_private_key"));
    // Joined with an underscore, both pairs would read "a_b_c". The entropy must keep the border
    // between service and entry, or one entry's blob could be opened as the other's.
    EXPECT_NE(win::credential_entropy("a", "b_c"), win::credential_entropy("a_b", "c"));
}

TEST(DpapiStoreLimits, EmptyAndOversizedSecretsAreRefused) {
    EXPECT_NO_THROW(win::check_secret_size("x"));
    // The limit itself is allowed; the loop below tries the two sizes just outside the range, zero
    // and one byte more.
    EXPECT_NO_THROW(win::check_secret_size(std::string(win::MAX_SECRET_BYTES, 'x')));
    for (const std::string& value : {std::string(), std::string(win::MAX_SECRET_BYTES + 1, 'x')}) {
        try {
            win::check_secret_size(value);
            ADD_FAILURE() << "accepted " << value.size() << " bytes";
        } catch (const SecureStoreError& error) {
            EXPECT_EQ(error.kind(), SecureStoreErrorKind::BackendError);
        }
    }
}

#if !defined(_WIN32)
// Off Windows the store can still be built and named, and available() answers false without
// throwing. Reading and writing do throw, so a caller cannot take the missing platform for a
// missing entry.
TEST(DpapiStoreOffWindows, AnswersUnavailableAndStoresNothing) {
    win::DpapiStore store(win::DpapiStoreOptions{"/nonexistent/credentials"});
    EXPECT_EQ(store.name(), "dpapi_machine");
    EXPECT_EQ(store.available(), false);
    EXPECT_THROW(store.get("quillmarsh-agent", "device_token"), win::win32::WindowsUnavailable);
    EXPECT_THROW(store.set("quillmarsh-agent", "device_token", "v"),
                 win::win32::WindowsUnavailable);
    // Bad names are refused as such first, on every platform.
    EXPECT_THROW(store.set("quillmarsh-agent", "../x", "v"), SecureStoreError);
}
#endif

}  // namespace
