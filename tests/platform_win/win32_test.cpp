/*
 * Checks the Win32 binding layer without needing Windows: hand-built byte buffers and lambdas
 * stand in for the system calls. The table tests cover one path in pieces: read_table asks for a
 * size and then fetches, unpack_rows cuts the fetched bytes into rows, and mib_tcp_state turns a
 * row's state into a word. The Authenticode test drives authenticode_check through a callback and
 * records what it is handed. The last test is built off Windows, where the real bindings have to
 * raise WindowsUnavailable.
 */
#include "platform/windows/win32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace w32 = quillmarsh::os_windows::win32;

namespace {

TEST(Win32Tables, TcpStateWords) {
    // The words cover 1 to 12. Both neighbours, 0 and 13, are listed so that a lookup that is off
    // by one shows up.
    const std::vector<std::pair<std::uint32_t, std::optional<std::string>>> cases = {
        {0, std::nullopt},  {1, "closed"},      {2, "listen"},
        {3, "syn_sent"},    {4, "syn_recv"},    {5, "established"},
        {6, "fin_wait1"},   {7, "fin_wait2"},   {8, "close_wait"},
        {9, "closing"},     {10, "last_ack"},   {11, "time_wait"},
        {12, "delete_tcb"}, {13, std::nullopt}, {0xFFFFFFFF, std::nullopt}};
    for (const auto& [state, word] : cases) EXPECT_EQ(w32::mib_tcp_state(state), word) << state;
}

// Lays out a count followed directly by the row bytes. The count is passed apart from the byte
// length, so a test can claim more rows than it supplies.
std::vector<std::uint8_t> table_of(std::uint32_t count, const void* rows, std::size_t bytes) {
    std::vector<std::uint8_t> buffer(sizeof count + bytes);
    std::memcpy(buffer.data(), &count, sizeof count);
    // memcpy must not be given a null pointer, even for zero bytes, so an empty table skips the
    // copy.
    if (bytes > 0) std::memcpy(buffer.data() + sizeof count, rows, bytes);
    return buffer;
}

TEST(Win32Tables, RowsAreCopiedOutOfTheBufferAsLaidOut) {
    const w32::MibTcpRowOwnerPid rows[2] = {{5, 0x0100007F, 0x5000, 0x0200000A, 0xBB01, 4242},
                                            {2, 0, 0x1600, 0, 0, 4}};
    auto unpacked = w32::unpack_rows<w32::MibTcpRowOwnerPid>(table_of(2, rows, sizeof rows));
    ASSERT_EQ(unpacked.size(), 2u);
    EXPECT_EQ(unpacked[0].dwState, 5u);
    EXPECT_EQ(unpacked[0].dwLocalAddr, 0x0100007Fu);
    EXPECT_EQ(unpacked[0].dwLocalPort, 0x5000u);
    EXPECT_EQ(unpacked[0].dwRemotePort, 0xBB01u);
    EXPECT_EQ(unpacked[0].dwOwningPid, 4242u);
    EXPECT_EQ(unpacked[1].dwOwningPid, 4u);

    w32::MibUdp6RowOwnerPid v6{};
    // With the other fifteen bytes zero this is ::1, so a shifted row layout would move the 1 out
    // of place.
    v6.ucLocalAddr[15] = 1;
    v6.dwLocalScopeId = 3;
    v6.dwLocalPort = 0x3500;
    v6.dwOwningPid = 77;
    auto udp6 = w32::unpack_rows<w32::MibUdp6RowOwnerPid>(table_of(1, &v6, sizeof v6));
    ASSERT_EQ(udp6.size(), 1u);
    EXPECT_EQ(udp6[0].ucLocalAddr[15], 1);
    EXPECT_EQ(udp6[0].dwLocalScopeId, 3u);
    EXPECT_EQ(udp6[0].dwOwningPid, 77u);

    // A count the buffer cannot back is cut to the rows really there.
    auto short_table = w32::unpack_rows<w32::MibTcpRowOwnerPid>(table_of(1000, rows, sizeof rows));
    EXPECT_EQ(short_table.size(), 2u);
    EXPECT_TRUE(w32::unpack_rows<w32::MibUdpRowOwnerPid>({}).empty());
    // Two bytes are fewer than the four-byte count, so there is no count to read and the result is
    // empty.
    EXPECT_TRUE(w32::unpack_rows<w32::MibUdpRowOwnerPid>({1, 0}).empty());
}

TEST(Win32Tables, TheTwoCallProtocol) {
    {  // sizing, then fetch
        std::vector<bool> saw_buffer;
        auto buffer = w32::read_table([&](void* data, std::uint32_t* size) -> std::uint32_t {
            saw_buffer.push_back(data != nullptr);
            if (data == nullptr) {
                *size = 8;
                return w32::ERROR_INSUFFICIENT_BUFFER_CODE;
            }
            // Fills exactly the size reported by the sizing call. The eight 0xAB bytes expected
            // below show that the buffer was allocated from that answer.
            std::memset(data, 0xAB, *size);
            return 0;
        });
        EXPECT_EQ(saw_buffer, (std::vector<bool>{false, true}));
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(8, 0xAB));
    }
    {  // an unexpected sizing status: empty, no second call
        int calls = 0;
        auto buffer = w32::read_table([&](void*, std::uint32_t* size) -> std::uint32_t {
            ++calls;
            *size = 64;
            // A size is filled in here too, but the status decides: anything unexpected from the
            // sizing call ends the read.
            return 87;  // ERROR_INVALID_PARAMETER
        });
        EXPECT_TRUE(buffer.empty());
        EXPECT_EQ(calls, 1);
    }
    {  // the table grew between the calls: the fetch fails, empty
        auto buffer = w32::read_table([](void*, std::uint32_t* size) -> std::uint32_t {
            *size = 16;
            return w32::ERROR_INSUFFICIENT_BUFFER_CODE;
        });
        EXPECT_TRUE(buffer.empty());
    }
}

TEST(Win32Authenticode, VerifiesThenAlwaysReleasesTheState) {
    // Holds copies, because both calls may be handed the same structure with a different
    // dwStateAction, and the file info behind pFile need not outlive the check.
    struct Seen {
        std::uint32_t action;
        w32::WintrustData data;
        w32::WintrustFileInfo file;
    };
    const std::wstring path = L"C:\\Program Files\\Q\\svc.exe";
    for (int mode = 0; mode < 3; ++mode) {  // answers, cannot be made, raises
        std::vector<Seen> seen;
        auto status = w32::authenticode_check(
            path,
            [&](const w32::Guid& action, w32::WintrustData& data) -> std::optional<std::int32_t> {
                EXPECT_EQ(action.Data1, 0x00AAC56Bu);
                EXPECT_EQ(action.Data4[7], 0xEE);
                seen.push_back({data.dwStateAction, data, *data.pFile});
                // Closing succeeds whatever the mode, so modes 1 and 2 disturb the verify call
                // alone.
                if (data.dwStateAction == w32::WTD_STATEACTION_CLOSE) return 0;
                if (mode == 1) return std::nullopt;
                if (mode == 2) throw std::runtime_error("gone");
                return static_cast<std::int32_t>(w32::TRUST_E_NOSIGNATURE);
            });
        // Two calls in each mode: the close must follow even when verification gave no answer or
        // threw, and the exception must not escape.
        ASSERT_EQ(seen.size(), 2u) << mode;
        EXPECT_EQ(seen[0].action, w32::WTD_STATEACTION_VERIFY);
        EXPECT_EQ(seen[1].action, w32::WTD_STATEACTION_CLOSE);
        const auto& d = seen[0].data;
        EXPECT_EQ(d.cbStruct, sizeof(w32::WintrustData));
        EXPECT_EQ(d.dwUIChoice, w32::WTD_UI_NONE);
        EXPECT_EQ(d.fdwRevocationChecks, w32::WTD_REVOKE_NONE);
        EXPECT_EQ(d.dwUnionChoice, w32::WTD_CHOICE_FILE);
        EXPECT_EQ(d.dwProvFlags, w32::WTD_SAFER_FLAG);
        EXPECT_EQ(seen[0].file.cbStruct, sizeof(w32::WintrustFileInfo));
        EXPECT_EQ(std::wstring(seen[0].file.pcwszFilePath), path);
        EXPECT_EQ(seen[0].file.hFile, nullptr);
        EXPECT_EQ(seen[0].file.pgKnownSubject, nullptr);
        // TRUST_E_NOSIGNATURE is 0x800B0100, negative as a signed 32-bit value. The status comes
        // back unsigned, hence 2148204800.
        if (mode == 0)
            EXPECT_EQ(status, std::optional<std::uint32_t>(2148204800u));
        else
            EXPECT_EQ(status, std::nullopt);
    }
}

#if !defined(_WIN32)

TEST(Win32OffWindows, EveryBindingSaysSoNamingThePlatform) {
    EXPECT_FALSE(w32::available());
    // The elevation query answers "cannot tell" here instead of raising, so it is kept out of the
    // list below.
    EXPECT_EQ(w32::process_is_elevated(), std::nullopt);
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"tcp_rows", [] { w32::tcp_rows(); }},
        {"tcp6_rows", [] { w32::tcp6_rows(); }},
        {"udp_rows", [] { w32::udp_rows(); }},
        {"udp6_rows", [] { w32::udp6_rows(); }},
        {"process_image_path", [] { w32::process_image_path(1); }},
        {"verify_authenticode", [] { w32::verify_authenticode("/bin/sh"); }},
        {"wmi_query", [] { w32::wmi_query("root\\cimv2", "SELECT * FROM Win32_OperatingSystem"); }},
        {"security_center_av_health", [] { w32::security_center_av_health(); }},
        {"registry_values",
         [] { w32::registry_values(w32::RegistryRoot::LocalMachine, "SOFTWARE", {"x"}); }},
        {"windows_update_pending_count", [] { w32::windows_update_pending_count(); }},
        {"os_version_string", [] { w32::os_version_string(); }},
    };
    const std::string platform =
#if defined(__APPLE__)
        "darwin";
#else
        "linux";
#endif
    for (const auto& [name, call] : calls) {
        try {
            call();
            // Records the failure without leaving the loop, so the remaining bindings are still
            // tried.
            ADD_FAILURE() << name << " did not raise";
        } catch (const w32::WindowsUnavailable& error) {
            EXPECT_EQ(std::string(error.what()), "Win32 is not available on " + platform +
                                                     " (this code path only runs on Windows)")
                << name;
        }
    }
}

#endif

}  // namespace
