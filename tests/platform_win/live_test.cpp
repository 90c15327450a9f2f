// The Windows modules against the real system calls (run under Wine here,
// and as they are on Windows). Windows only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "platform/backends/posture.h"
#include "platform/backends/service.h"
#include "platform/platform_dispatch.h"
#include "platform/windows/posture.h"
#include "platform/windows/process_runner.h"
#include "platform/windows/service_control.h"
#include "platform/windows/win32.h"
#include "scoped_env.h"
#include "utils/dryrun.h"

// System headers after ours: several of our constant names are macros there.
#include <winsock2.h>
//
#include <ws2tcpip.h>
//
#include <iphlpapi.h>
#include <windows.h>
#include <wintrust.h>
//
#include <softpub.h>

#include <cstddef>

namespace win = quillmarsh::os_windows;
namespace w32 = quillmarsh::os_windows::win32;
namespace fs = std::filesystem;
using quillmarsh::Json;

namespace {

// A null module handle asks for the running executable's own path. The string is cut to the length
// the call returns, so a failed call, which returns 0, gives an empty path instead of
// uninitialised bytes.
std::string my_path() {
    char path[MAX_PATH];
    DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::string(path, n);
}

// Wine leaves some fields unset that Windows fills.
bool under_wine() {
    // Wine's ntdll exports wine_get_version and the Windows one does not, so the presence of that
    // export tells the two apart.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The helper program must sit in the same folder as this test program, since the process and
// service tests below all find it through here.
std::string probe_path() {
    return (fs::path(my_path()).parent_path() / "qm_service_probe.exe").string();
}

// Equal sizes alone would not notice two swapped fields of the same width, so offsets are compared
// field by field. The field name is printed because the offsets by themselves would not say which
// member moved.
#define SAME_FIELD(ours, theirs, field) \
    EXPECT_EQ(offsetof(ours, field), offsetof(theirs, field)) << #field

TEST(Win32Layouts, OurRecordsMatchTheSystemHeaders) {
    // Rows lie back to back in a table, so a row size that is off by even a few bytes would
    // misplace every row after the first.
    EXPECT_EQ(sizeof(w32::MibTcpRowOwnerPid), sizeof(MIB_TCPROW_OWNER_PID));
    EXPECT_EQ(sizeof(w32::MibTcp6RowOwnerPid), sizeof(MIB_TCP6ROW_OWNER_PID));
    EXPECT_EQ(sizeof(w32::MibUdpRowOwnerPid), sizeof(MIB_UDPROW_OWNER_PID));
    EXPECT_EQ(sizeof(w32::MibUdp6RowOwnerPid), sizeof(MIB_UDP6ROW_OWNER_PID));
    SAME_FIELD(w32::MibTcp6RowOwnerPid, MIB_TCP6ROW_OWNER_PID, dwRemotePort);
    SAME_FIELD(w32::MibTcp6RowOwnerPid, MIB_TCP6ROW_OWNER_PID, dwState);
    SAME_FIELD(w32::MibTcp6RowOwnerPid, MIB_TCP6ROW_OWNER_PID, dwOwningPid);
    SAME_FIELD(w32::MibUdp6RowOwnerPid, MIB_UDP6ROW_OWNER_PID, dwOwningPid);
    // The table header is one count followed directly by the rows.
    EXPECT_EQ(offsetof(MIB_TCP6TABLE_OWNER_PID, table), 4u);
    // No padding follows the 4-byte count because the rows hold nothing that needs more than
    // 4-byte alignment. A row with an 8-byte aligned member would start at offset 8 instead.
    EXPECT_EQ(offsetof(MIB_UDPTABLE_OWNER_PID, table), 4u);

    EXPECT_EQ(sizeof(w32::WintrustFileInfo), sizeof(WINTRUST_FILE_INFO));
    // MinGW's record stops before the last member that the published layout
    // has (pSignatureSettings); the system reads it by the size we send.
    EXPECT_EQ(sizeof(w32::WintrustData), sizeof(WINTRUST_DATA) + sizeof(void*));
    // Together with the size check above, this pins the extra member to the very end: it begins
    // where MinGW's record stops and adds exactly one pointer.
    EXPECT_EQ(offsetof(w32::WintrustData, pSignatureSettings), sizeof(WINTRUST_DATA));
    SAME_FIELD(w32::WintrustData, WINTRUST_DATA, dwUnionChoice);
    SAME_FIELD(w32::WintrustData, WINTRUST_DATA, pFile);
    SAME_FIELD(w32::WintrustData, WINTRUST_DATA, dwStateAction);
    SAME_FIELD(w32::WintrustData, WINTRUST_DATA, hWVTStateData);
    SAME_FIELD(w32::WintrustData, WINTRUST_DATA, dwProvFlags);
    SAME_FIELD(w32::WintrustData, WINTRUST_DATA, dwUIContext);
    SAME_FIELD(w32::WintrustFileInfo, WINTRUST_FILE_INFO, pgKnownSubject);

    // The macro expands to a braced initialiser, which has no address, so it needs a variable
    // before memcmp can read it.
    GUID generic = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    EXPECT_EQ(std::memcmp(&generic, &w32::GENERIC_VERIFY_V2_ACTION, sizeof generic), 0);
    // These status codes are signed in the headers and negative because the top bit is set. The
    // cast gives the unsigned form that verify_authenticode's results are compared in: 0x800B0100
    // becomes 2148204800.
    EXPECT_EQ(static_cast<std::uint32_t>(TRUST_E_NOSIGNATURE), 2148204800u);
    EXPECT_EQ(static_cast<std::uint32_t>(TRUST_E_BAD_DIGEST), 2148098064u);
    EXPECT_EQ(static_cast<std::uint32_t>(CERT_E_UNTRUSTEDROOT), 2148204809u);
    EXPECT_EQ(static_cast<std::uint32_t>(CERT_E_EXPIRED), 2148204801u);
    EXPECT_EQ(WTD_SAFER_FLAG, 256);
}

// Socket calls fail until WSAStartup has succeeded in the process, so the fixture brackets the
// test with startup and cleanup. A failed ASSERT in SetUp keeps the test body from running.
class Winsock : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data_), 0); }
    void TearDown() override { ::WSACleanup(); }
    WSADATA data_{};
};

TEST_F(Winsock, ConnectionTablesShowOurOwnSockets) {
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener, INVALID_SOCKET);
    // The port stays zero, which lets the system pick a free one at bind. getsockname then writes
    // the chosen port back into the same structure, and the table search below depends on that
    // value.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    int length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    // A UDP socket has no listening state. Binding it is enough to give it a local port and a row
    // in the table.
    SOCKET udp = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in udp_address{};
    udp_address.sin_family = AF_INET;
    udp_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&udp_address), sizeof udp_address), 0);
    length = sizeof udp_address;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&udp_address), &length);

    bool tcp_found = false;
    for (const auto& row : w32::tcp_rows()) {
        // Both sides are in network byte order, so they are compared without conversion. Port
        // 50000 (0xC350) reads as 20675 (0x50C3) on a little-endian machine in the row and in
        // sin_port alike; converting just one side would break the match.
        if (row.dwLocalPort == address.sin_port && row.dwLocalAddr == address.sin_addr.s_addr) {
            tcp_found = true;
            EXPECT_EQ(w32::mib_tcp_state(row.dwState), "listen");
            // Under Wine an owner of 0 is accepted as a field left unset, but any other value must
            // still be this process. On Windows 0 is a failure too.
            if (!under_wine() || row.dwOwningPid != 0) {
                EXPECT_EQ(row.dwOwningPid, ::GetCurrentProcessId());
            }
        }
    }
    EXPECT_TRUE(tcp_found);
    bool udp_found = false;
    for (const auto& row : w32::udp_rows())
        if (row.dwLocalPort == udp_address.sin_port) udp_found = true;
    EXPECT_TRUE(udp_found);
    (void)w32::tcp6_rows();
    (void)w32::udp6_rows();
    ::closesocket(udp);
    ::closesocket(listener);
}

TEST(Win32Live, ProcessIdentity) {
    EXPECT_TRUE(w32::available());
    // Only the presence of an answer is checked, because its value depends on how the test was
    // started.
    EXPECT_TRUE(w32::process_is_elevated().has_value());
    auto image = w32::process_image_path(::GetCurrentProcessId());
    ASSERT_TRUE(image.has_value());
    // The name is fixed here, so renaming the test executable means changing this line as well.
    EXPECT_EQ(fs::path(*image).filename().string(), "platform_win_test.exe");
    // A process that does not exist (pids are multiples of four).
    EXPECT_EQ(w32::process_image_path(0xFFFFFFF1u), std::nullopt);
}

TEST(Win32Live, SignatureChecksAnswerTheRawStatus) {
    // The optional tells whether a status was obtained at all, and the number inside is the status
    // itself, where 0 means the signature verified.
    auto own = w32::verify_authenticode(my_path());
    ASSERT_TRUE(own.has_value());
    EXPECT_NE(*own, 0u);  // this test program is not signed
    // A path with no file behind it also yields a status rather than nullopt, so a caller has to
    // compare with 0 and not merely test for a value.
    auto missing = w32::verify_authenticode(my_path() + ".missing");
    ASSERT_TRUE(missing.has_value());
    EXPECT_NE(*missing, 0u);
}

TEST(Win32Live, WmiKeepsNullAndEmptyApart) {
    // wmi_query has three outcomes that callers must keep apart: an array of rows, an empty array
    // when the query ran and matched nothing, and null when it could not be run. The asserts stop
    // the test before os[0] is read from anything but a filled array.
    Json os =
        w32::wmi_query("root\\cimv2", "SELECT Caption, BuildNumber FROM Win32_OperatingSystem");
    ASSERT_TRUE(os.is_array()) << os.dump();
    ASSERT_FALSE(os.empty());
    EXPECT_TRUE(os[0]["Caption"].is_string()) << os.dump();

    Json none = w32::wmi_query(
        "root\\cimv2", "SELECT Name FROM Win32_Process WHERE Name = 'qm-no-such-process.exe'");
    EXPECT_EQ(none, Json::array());

    EXPECT_TRUE(w32::wmi_query("root\\qm-no-such-namespace", "SELECT * FROM Nothing").is_null());
}

TEST(Win32Live, RegistryValuesFromARealKey) {
    // The current user's hive can be written without elevation, and the process id keeps this key
    // apart from one left by an earlier run.
    const std::string key = "Software\\QuillmarshTest\\" + std::to_string(::GetCurrentProcessId());
    HKEY created = nullptr;
    ASSERT_EQ(::RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &created, nullptr),
              ERROR_SUCCESS);
    // This is an array and not a pointer, so sizeof gives 2 bytes and the terminating zero is
    // stored with the text, as REG_SZ data requires.
    const char active[] = "1";
    ::RegSetValueExA(created, "ScreenSaveActive", 0, REG_SZ, reinterpret_cast<const BYTE*>(active),
                     sizeof active);
    DWORD secure = 1;
    ::RegSetValueExA(created, "ScreenSaverIsSecure", 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&secure), sizeof secure);
    ::RegCloseKey(created);

    Json values =
        w32::registry_values(w32::RegistryRoot::CurrentUser, key, win::SCREEN_SAVER_VALUES);
    ::RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\QuillmarshTest");
    // The comparison is exact: REG_SZ comes back as a string, REG_DWORD as a number, and a
    // requested value that is not in the key may not appear at all. The policy check that follows
    // therefore gets one flag of each type.
    EXPECT_EQ(values, (Json{{"ScreenSaveActive", "1"}, {"ScreenSaverIsSecure", 1}}));
    EXPECT_EQ(win::screen_lock_from_policy(values), std::optional<bool>(true));

    EXPECT_TRUE(w32::registry_values(w32::RegistryRoot::LocalMachine,
                                     "SOFTWARE\\QuillmarshTest\\missing", {"x"})
                    .is_null());
}

TEST(Win32Live, VersionAndSecurityCenterAnswerWithoutRaising) {
    auto version = w32::os_version_string();
    ASSERT_TRUE(version.has_value());
    // regex_match must cover the whole string, so "10.0.19045" passes while a fourth part or
    // trailing text fails.
    EXPECT_TRUE(std::regex_match(*version, std::regex(R"(\d+\.\d+\.\d+)"))) << *version;
    // Having no health value is an acceptable answer, so only a value that is present gets
    // checked.
    auto health = w32::security_center_av_health();
    if (health) {
        EXPECT_GE(*health, 0);
    }
    // Either a non-negative count or a std::runtime_error is acceptable. An exception of any type
    // not derived from that still fails the test.
    try {
        EXPECT_GE(w32::windows_update_pending_count(), 0);
    } catch (const std::runtime_error&) {
        // No update agent here; the collector turns this into null.
    }
}

TEST(WindowsPostureLive, TheRegisteredCollectorAnswersEverySignal) {
    // The backend is taken from platform dispatch instead of being constructed here, so the test
    // also fails when the Windows collector is not registered.
    auto backend = quillmarsh::platform_dispatch::posture_backend();
    ASSERT_NE(backend, nullptr);
    // Most signals may be null depending on the machine, so for those only the key is required.
    // The version and the WMI flag must have real values.
    Json signals = backend->collect();
    for (const char* key : {"disk_encrypted", "av_present", "av_healthy", "os_version",
                            "os_patch_ok", "screen_lock", "raw"})
        EXPECT_TRUE(signals.contains(key)) << key;
    EXPECT_TRUE(signals["os_version"].is_string());
    EXPECT_EQ(signals["raw"]["wmi_available"], true);
    EXPECT_EQ(signals["raw"]["collector"], "windows");

    Json capabilities = quillmarsh::platform_dispatch::capabilities();
    EXPECT_EQ(capabilities["platform"], "windows");
    EXPECT_EQ(capabilities["posture"], true);
    EXPECT_EQ(capabilities["service"], true);
    EXPECT_EQ(quillmarsh::dryrun::platform_id(), std::string("win32"));
}

TEST(ProcessRunnerLive, ArgumentsArriveWhole) {
    // Each argument is a quoting hazard. A backslash before a closing quote would escape that
    // quote, an empty argument would vanish if left unquoted, and the last one holds two
    // backslashes and a quote, which the usual Windows rules write as five backslashes and a
    // quote. The first element selects the probe's echo mode and is not echoed, so the expected
    // text starts at index 1.
    const std::vector<std::string> args = {
        "--echo-args",          "plain", "two words", "binPath=", "\"C:\\Program Files\\x.exe\"",
        "C:\\trailing slash\\", "",      "a\\\\\"b"};
    auto result = win::run_process(
        probe_path(),
        [&] {
            // The program path is passed separately, so argv still needs its own first element;
            // without it the mode switch would land in the program name's place.
            std::vector<std::string> argv = {"qm_service_probe"};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
        }(),
        std::chrono::seconds(20));
    EXPECT_EQ(result.exit_code, 0u);
    std::string expected;
    for (std::size_t i = 1; i < args.size(); ++i) expected += "[" + args[i] + "]\n";
    std::string out = result.out;
    // Text output on Windows ends lines with CR LF. Dropping each CR is harmless here because no
    // argument contains one.
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    EXPECT_EQ(out, expected);

    // A non-zero exit is returned, not thrown, and it must keep its full width: cut to eight bits,
    // 1060 would arrive as 36.
    EXPECT_EQ(
        win::run_process(probe_path(), {"p", "--exit", "1060"}, std::chrono::seconds(20)).exit_code,
        1060u);
    // The child would sleep far longer than the 300 ms limit, so running out of time has to
    // surface as CommandFailed, the same type as a program that cannot be started.
    EXPECT_THROW(
        win::run_process(probe_path(), {"p", "--sleep", "20000"}, std::chrono::milliseconds(300)),
        win::CommandFailed);
    EXPECT_THROW(win::run_process(probe_path() + ".missing", {"p"}, std::chrono::seconds(5)),
                 win::CommandFailed);
}

TEST(ServiceControlLive, StatusFromTheSystemsOwnSc) {
    win::ServiceControl missing({}, "QuillmarshNoSuchService");
    EXPECT_EQ(missing.status(), "not_installed");
    // This relies on the event log service running on the test machine.
    EXPECT_EQ(win::ServiceControl({}, "eventlog").status(), "running");
}

// The whole life of a service under the real SCM: register the probe, start
// it through the dispatcher, stop it cleanly, fail it, remove it.
TEST(ServiceControlLive, RegisterStartStopFailAndRemove) {
    // The dry-run variable is removed before may_mutate_host is asked. ScopedVar puts the old
    // value back when the test ends, including when it is skipped.
    quillmarsh::testing_win::ScopedVar wet(quillmarsh::dryrun::DRYRUN_ENV, std::nullopt);
    if (!quillmarsh::dryrun::may_mutate_host()) GTEST_SKIP() << "needs an elevated process";
    const std::string name = "QuillmarshProbe" + std::to_string(::GetCurrentProcessId());
    const fs::path state = fs::path(probe_path()).parent_path() / "qm_service_probe.state";
    const fs::path fail_flag = fs::path(probe_path()).parent_path() / "qm_service_probe.fail";
    // The service runs in another process, so these two files beside the probe are how the test
    // hears from it and steers it. Leftovers from an earlier run would spoil the exact text
    // comparison or make the first start fail.
    fs::remove(state);
    fs::remove(fail_flag);
    auto read_state = [&] {
        std::ifstream in(state);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    win::ServiceControl control({}, name);
    ASSERT_EQ(control.status(), "not_installed");
    ASSERT_TRUE(control.install(probe_path()));
    EXPECT_EQ(control.status(), "stopped");

    EXPECT_TRUE(control.start());
    EXPECT_EQ(control.status(), "running");
    EXPECT_TRUE(control.stop());
    // Read only after stop() has returned, when the clean-stop line must already be there. Exact
    // equality also proves that the service ran once and reported in this order.
    EXPECT_EQ(read_state(), "running\nstopped cleanly\n");

    // A loop that raises: running is reported, then a service-specific
    // failure. "stopped" is not a reason to stop waiting early, so bound it.
    std::ofstream(fail_flag) << "1";
    win::ServiceControlHooks brief;
    brief.wait_limit_seconds = 4;
    // This second controller names the same service, so it differs from the first only in how long
    // it waits.
    EXPECT_FALSE(win::ServiceControl(brief, name).start());
    auto query = win::run_sc({"sc", "query", name});
    EXPECT_EQ(win::parse_state(query.out), "stopped");
    // A clean stop and a failure both read as "stopped", so the exit code has to tell them apart.
    // 1066 is ERROR_SERVICE_SPECIFIC_ERROR, which Windows shows when a service ends with a code of
    // its own.
    EXPECT_NE(query.out.find("1066"), std::string::npos) << query.out;
    fs::remove(fail_flag);

    EXPECT_TRUE(control.uninstall());
    EXPECT_EQ(control.status(), "not_installed");
    fs::remove(state);
}

}  // namespace
