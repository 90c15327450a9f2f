// The credential store against the real Data Protection API and file
// system (run under Wine here, and as they are on Windows). Windows only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/backends/secure_store.h"
#include "platform/backends/updater_service.h"
#include "platform/platform_dispatch.h"
#include "platform/windows/dpapi_store.h"
#include "platform/windows/process_runner.h"

#include <windows.h>
//
#include <aclapi.h>
#include <sddl.h>

namespace win = quillmarsh::os_windows;
namespace fs = std::filesystem;
using quillmarsh::platform_dispatch::SecureStoreError;
using quillmarsh::platform_dispatch::SecureStoreErrorKind;

namespace {

// The first part of each blob's file name, as in "quillmarsh-agent.device_token.dpapi".
const std::string SERVICE = "quillmarsh-agent";

// Looks in the folder of the running test program, so the helper is found whatever the current
// directory is. The returned length `n` bounds the string.
std::string beside_me(const char* name) {
    char path[MAX_PATH];
    DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    return (fs::path(std::string(path, n)).parent_path() / name).string();
}

// Wine's ntdll exports wine_get_version and the one in Windows does not, so finding the symbol
// settles it.
bool under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Binary mode keeps Windows from translating line ends inside sealed data. A file that cannot be
// opened reads as empty.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, closed at the end of the statement, so the bytes are written out
// before the store next reads the file.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The DACL of a file or folder as SDDL text.
std::string dacl_of(const fs::path& path) {
    // Windows allocates the descriptor and the text, and both go back through LocalFree. On
    // failure the function returns a word that does not start with "D:", so the access list checks
    // fail and show it.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return "unreadable";
    LPSTR text = nullptr;
    std::string out = "unconvertible";
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorA(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        // Copied before the buffer is freed.
        out = text;
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return out;
}

class DpapiStoreLive : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name keep parallel runs and neighbouring tests out of each
        // other's folders.
        root_ = fs::temp_directory_path() /
                ("qm-dpapi-" + std::to_string(::GetCurrentProcessId()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that was cut off may have left this folder behind.
        fs::remove_all(root_);
        // Named but not created: the store has to make it, and one test relies on it not existing
        // after a read.
        folder_ = root_ / "state" / "credentials";
    }
    void TearDown() override {
        // This overload reports through `ec` instead of throwing, so a file still held open does
        // not turn clean-up into a test failure.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Runs the helper program on the same folder, to have a second process use the store. The
    // first argument is the program's own name, then come the folder and the command.
    win::ProcessResult probe(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"qm_secret_probe", folder_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return win::run_process(beside_me("qm_secret_probe.exe"), argv, std::chrono::seconds(60));
    }

    // Returns the kind of error the call was refused with. Other exception types are not caught
    // here and fail the test through gtest.
    SecureStoreErrorKind refusal(const std::function<void()>& call) {
        try {
            call();
        } catch (const SecureStoreError& error) {
            return error.kind();
        }
        // Records the failure without stopping. The value returned next may happen to match what
        // the caller expects, but the test has failed already.
        ADD_FAILURE() << "nothing was refused";
        return SecureStoreErrorKind::BackendError;
    }

    fs::path root_;
    fs::path folder_;
};

TEST_F(DpapiStoreLive, RoundTripsAndNeverKeepsTheSecretInClear) {
    win::DpapiStore store(win::DpapiStoreOptions{folder_});
    EXPECT_EQ(store.available(), true);
    EXPECT_EQ(store.get(SERVICE, "device_token"), std::nullopt);
    EXPECT_FALSE(fs::exists(folder_));  // a read creates nothing

    const std::string secret = "dt-7f3a9c1e-secret-value";
    store.set(SERVICE, "device_token", secret);
    EXPECT_EQ(store.get(SERVICE, "device_token"), secret);
    const fs::path blob = folder_ / "quillmarsh-agent.device_token.dpapi";
    ASSERT_TRUE(fs::exists(blob));
    // Searches the raw bytes on disk, so storing the secret unsealed would be noticed.
    EXPECT_EQ(read_file(blob).find(secret), std::string::npos);

    store.set(SERVICE, "device_token", "replaced");
    EXPECT_EQ(store.get(SERVICE, "device_token"), "replaced");
    // Only the blob is left: no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);

    // The result says whether there was something to remove: true for the first call, false for
    // the second.
    EXPECT_TRUE(store.remove(SERVICE, "device_token"));
    EXPECT_FALSE(store.remove(SERVICE, "device_token"));
    EXPECT_EQ(store.get(SERVICE, "device_token"), std::nullopt);
}

TEST_F(DpapiStoreLive, ABlobOneProcessWroteOpensInAnother) {
    // Written there and read here, then the other way round below. This would fail if the sealing
    // were tied to one process.
    auto written =
        probe({"set", SERVICE, "wg_private_key", "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs="});
    ASSERT_EQ(written.exit_code, 0u) << written.out;
    win::DpapiStore store(win::DpapiStoreOptions{folder_});
    EXPECT_EQ(store.get(SERVICE, "wg_private_key"), "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=");

    store.set(SERVICE, "login_session_token", "session-from-the-test");
    auto read = probe({"get", SERVICE, "login_session_token"});
    EXPECT_EQ(read.exit_code, 0u);
    // An exact match: the helper must add no newline, or the secret would appear changed.
    EXPECT_EQ(read.out, "session-from-the-test");
    // Exit code 3 is how the helper reports an entry that is not there, as opposed to a read that
    // worked.
    EXPECT_EQ(probe({"get", SERVICE, "device_token"}).exit_code, 3u);
}

TEST_F(DpapiStoreLive, OnlySystemAndAdministratorsMayOpenTheFolderAndItsFiles) {
    win::DpapiStore store(win::DpapiStoreOptions{folder_});
    store.set(SERVICE, "device_token", "v");
    const std::string folder_acl = dacl_of(folder_);
    const std::string file_acl = dacl_of(folder_ / "quillmarsh-agent.device_token.dpapi");
    // Nobody beyond SYSTEM and Administrators, under Wine as on Windows.
    for (const std::string& acl : {folder_acl, file_acl}) {
        // rfind with position 0 can match at the start alone, so this asks whether the text begins
        // with "D:".
        EXPECT_EQ(acl.rfind("D:", 0), 0u) << acl;
        EXPECT_NE(acl.find(";;;SY)"), std::string::npos) << acl;
        // These are the SDDL short names for Everyone, authenticated users, built-in users,
        // interactive users and anonymous logon. The semicolons and bracket tie the match to the
        // field that says who an entry is for.
        for (const char* everyone : {";;;WD)", ";;;AU)", ";;;BU)", ";;;IU)", ";;;AN)"})
            EXPECT_EQ(acl.find(everyone), std::string::npos) << acl;
    }
    // A folder someone else made first gets its owner and access list put
    // back before anything is written into it.
    const fs::path other = root_ / "other" / "credentials";
    // Made without the store, so it starts with whatever access list the temporary folder hands
    // down.
    fs::create_directories(other);
    win::DpapiStore second(win::DpapiStoreOptions{other});
    second.set(SERVICE, "device_token", "v");
    EXPECT_EQ(second.get(SERVICE, "device_token"), "v");

    // Wine keeps neither the protection flag nor the Administrators entry
    // (it puts the prefix's own user there), and does not replace the list
    // of a folder that exists; Windows does all three.
    if (under_wine()) GTEST_SKIP() << "Wine stores access lists only approximately";
    // "P" cuts the folder off from its parent's entries, and "OICI" passes these two on to what is
    // created inside. The file's list has no such flags, since nothing lies below a file.
    EXPECT_EQ(folder_acl, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_EQ(file_acl, "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
    EXPECT_EQ(dacl_of(other), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

TEST_F(DpapiStoreLive, RefusesWhatItCannotVouchFor) {
    win::DpapiStore store(win::DpapiStoreOptions{folder_});
    store.set(SERVICE, "device_token", "the-device-token");
    store.set(SERVICE, "wg_private_key", "the-wireguard-key");
    const fs::path token = folder_ / "quillmarsh-agent.device_token.dpapi";
    const fs::path key = folder_ / "quillmarsh-agent.wg_private_key.dpapi";
    // The intact bytes, kept so that each case can start from a good blob again.
    const std::string sealed = read_file(token);

    struct Case {
        const char* label;
        std::function<void()> damage;
        SecureStoreErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"a byte of the sealed data changed",
         [&] {
             std::string bytes = sealed;
             // Flips a single bit near the end. The byte is certain to differ and the length stays
             // the same, so the change has to be noticed from the content.
             bytes[bytes.size() - 20] ^= 0x40;
             write_file(token, bytes);
         },
         SecureStoreErrorKind::Corrupt},
        {"cut short", [&] { write_file(token, sealed.substr(0, sealed.size() / 2)); },
         SecureStoreErrorKind::Corrupt},
        // Another entry's blob: sealed with that entry's entropy.
        {"copied from another entry", [&] { write_file(token, read_file(key)); },
         SecureStoreErrorKind::Corrupt},
        {"empty", [&] { write_file(token, ""); }, SecureStoreErrorKind::Corrupt},
        {"oversized", [&] { write_file(token, std::string(win::MAX_BLOB_BYTES + 1, 'x')); },
         SecureStoreErrorKind::Corrupt},
    };
    for (const auto& c : cases) {
        // Puts the good blob back and proves that it opens, so the refusal that follows can only
        // come from this case's damage.
        write_file(token, sealed);
        ASSERT_EQ(store.get(SERVICE, "device_token"), "the-device-token") << c.label;
        c.damage();
        EXPECT_EQ(refusal([&] { store.get(SERVICE, "device_token"); }), c.kind) << c.label;
    }

    // The name is valid here and the value is at fault, hence BackendError and not InvalidName.
    // The next check goes one byte over the limit.
    EXPECT_EQ(refusal([&] { store.set(SERVICE, "device_token", ""); }),
              SecureStoreErrorKind::BackendError);
    EXPECT_EQ(refusal([&] {
                  store.set(SERVICE, "device_token", std::string(win::MAX_SECRET_BYTES + 1, 'x'));
              }),
              SecureStoreErrorKind::BackendError);
    for (const char* name : {"..\\..\\escaped", "../escaped", "C:\\escaped", "NUL", "x."}) {
        EXPECT_EQ(refusal([&] { store.set(SERVICE, name, "v"); }),
                  SecureStoreErrorKind::InvalidName)
            << name;
        // Reading and removing must refuse the same names as writing does, or a name with a path
        // in it could reach files outside the folder.
        EXPECT_EQ(refusal([&] { store.get(SERVICE, name); }), SecureStoreErrorKind::InvalidName);
        EXPECT_EQ(refusal([&] { store.remove(SERVICE, name); }), SecureStoreErrorKind::InvalidName);
    }
    EXPECT_FALSE(fs::exists(root_ / "state" / "escaped"));
    EXPECT_FALSE(fs::exists(root_ / "escaped.dpapi"));
}

// Goes through the platform's own lookup instead of building a store, to show that this table is
// wired to it. Nothing is stored or installed.
TEST(DpapiStoreRegistry, TheWindowsTableServesTheDpapiStore) {
    auto store = quillmarsh::platform_dispatch::secure_store_backend();
    // Fatal when null, because the next line dereferences it.
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->name(), "dpapi_machine");
    auto updater = quillmarsh::platform_dispatch::updater_backend();
    ASSERT_NE(updater, nullptr);
    EXPECT_TRUE(updater->available());
    EXPECT_TRUE(updater->retained_installer("C:\\ProgramData\\Quillmarsh", "0.1.0").has_value());
}

}  // namespace
