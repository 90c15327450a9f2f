// The one place where the Windows layer calls the operating system.
//
// Every other Windows module decides, parses, renders and validates, and
// comes here only when it needs the system. Nothing here makes a product
// decision or interprets a value: a status, a health value or a table row is
// passed back as the system gave it, and turning it into a word for the user
// happens once, in the caller, where it can be exercised without Windows.
//
// Every binding is resolved when it is called, so this module builds and
// loads on every platform. Off Windows each entry point raises
// WindowsUnavailable, except `available` (false) and `process_is_elevated`
// (null). On Windows a binding reports failure as null or an empty list,
// never as a plausible-looking value; null versus false and null versus
// empty are part of every answer.
//
// The record layouts and the pure helpers below (table unpacking, the
// signature-check sequence) are portable so they are tested everywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::os_windows::win32 {

// Raised by every binding called off Windows; not an AgentError.
class WindowsUnavailable : public std::runtime_error {
  public:
    // "Win32 is not available on <platform> (this code path only runs on Windows)"
    explicit WindowsUnavailable(const std::string& platform);
};

inline constexpr std::uint32_t AF_INET_FAMILY = 2;
inline constexpr std::uint32_t AF_INET6_FAMILY = 23;
inline constexpr std::uint32_t TCP_TABLE_OWNER_PID_ALL = 5;
inline constexpr std::uint32_t UDP_TABLE_OWNER_PID = 1;
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER_CODE = 122;
inline constexpr std::uint32_t PROCESS_QUERY_LIMITED_INFORMATION_RIGHT = 4096;
inline constexpr std::size_t IMAGE_PATH_BUFFER_CHARS = 32768;

inline constexpr std::uint32_t WTD_UI_NONE = 2;
inline constexpr std::uint32_t WTD_REVOKE_NONE = 0;
inline constexpr std::uint32_t WTD_CHOICE_FILE = 1;
inline constexpr std::uint32_t WTD_STATEACTION_VERIFY = 1;
inline constexpr std::uint32_t WTD_STATEACTION_CLOSE = 2;
inline constexpr std::uint32_t WTD_SAFER_FLAG = 256;
inline constexpr std::uint32_t TRUST_E_NOSIGNATURE = 2148204800u;
inline constexpr std::uint32_t TRUST_E_BAD_DIGEST = 2148098064u;
inline constexpr std::uint32_t CERT_E_UNTRUSTEDROOT = 2148204809u;
inline constexpr std::uint32_t CERT_E_EXPIRED = 2148204801u;

inline constexpr std::uint32_t WSC_SECURITY_PROVIDER_ANTIVIRUS = 4;
inline constexpr int WSC_SECURITY_PROVIDER_HEALTH_GOOD = 0;
inline constexpr int WSC_SECURITY_PROVIDER_HEALTH_NOTMONITORED = 1;
inline constexpr int WSC_SECURITY_PROVIDER_HEALTH_POOR = 2;
inline constexpr int WSC_SECURITY_PROVIDER_HEALTH_SNOOZE = 3;

// The TCP row state number as a word ("established"), or null for a number
// the system does not define.
std::optional<std::string> mib_tcp_state(std::uint32_t state);

// Connection-table rows in the layouts the system publishes. Ports and IPv4
// addresses stay in network byte order, as the system stores them.
struct MibTcpRowOwnerPid {
    std::uint32_t dwState;
    std::uint32_t dwLocalAddr;
    std::uint32_t dwLocalPort;
    std::uint32_t dwRemoteAddr;
    std::uint32_t dwRemotePort;
    std::uint32_t dwOwningPid;
};
struct MibTcp6RowOwnerPid {
    std::array<std::uint8_t, 16> ucLocalAddr;
    std::uint32_t dwLocalScopeId;
    std::uint32_t dwLocalPort;
    std::array<std::uint8_t, 16> ucRemoteAddr;
    std::uint32_t dwRemoteScopeId;
    std::uint32_t dwRemotePort;
    std::uint32_t dwState;
    std::uint32_t dwOwningPid;
};
struct MibUdpRowOwnerPid {
    std::uint32_t dwLocalAddr;
    std::uint32_t dwLocalPort;
    std::uint32_t dwOwningPid;
};
struct MibUdp6RowOwnerPid {
    std::array<std::uint8_t, 16> ucLocalAddr;
    std::uint32_t dwLocalScopeId;
    std::uint32_t dwLocalPort;
    std::uint32_t dwOwningPid;
};
static_assert(sizeof(MibTcpRowOwnerPid) == 24);
static_assert(sizeof(MibTcp6RowOwnerPid) == 56);
static_assert(sizeof(MibUdpRowOwnerPid) == 12);
static_assert(sizeof(MibUdp6RowOwnerPid) == 28);

// The two-call protocol of the extended-table functions. `call` is one call
// of GetExtendedTcpTable/GetExtendedUdpTable: it gets the buffer (null on
// the sizing call) and the size in and out, and answers the status. Gives
// the filled buffer, or nothing when either call answered an unexpected
// status (logged at debug).
using TableCall = std::function<std::uint32_t(void* buffer, std::uint32_t* size)>;
std::vector<std::uint8_t> read_table(const TableCall& call);

// Rows copied out of a table buffer: an unsigned 32-bit row count, the rows
// straight after it. A count larger than the buffer holds is cut to the rows
// that are really there.
template <class Row>
std::vector<Row> unpack_rows(const std::vector<std::uint8_t>& buffer);

// Signature-check records laid out as the published WINTRUST_FILE_INFO,
// WINTRUST_DATA and GUID.
struct Guid {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::array<std::uint8_t, 8> Data4;
};
struct WintrustFileInfo {
    std::uint32_t cbStruct;
    const wchar_t* pcwszFilePath;
    void* hFile;
    const Guid* pgKnownSubject;
};
struct WintrustData {
    std::uint32_t cbStruct;
    void* pPolicyCallbackData;
    void* pSIPClientData;
    std::uint32_t dwUIChoice;
    std::uint32_t fdwRevocationChecks;
    std::uint32_t dwUnionChoice;
    WintrustFileInfo* pFile;
    std::uint32_t dwStateAction;
    void* hWVTStateData;
    wchar_t* pwszURLReference;
    std::uint32_t dwProvFlags;
    std::uint32_t dwUIContext;
    void* pSignatureSettings;
};
// WINTRUST_ACTION_GENERIC_VERIFY_V2.
inline constexpr Guid GENERIC_VERIFY_V2_ACTION = {
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

// One WinVerifyTrust call; nullopt when the call itself could not be made.
using TrustCall =
    std::function<std::optional<std::int32_t>(const Guid& action, WintrustData& data)>;
// Verifies, then always releases the verification state (ignoring how that
// goes). The status of the verify call as an unsigned 32-bit number, or null
// when it could not be made.
std::optional<std::uint32_t> authenticode_check(const std::wstring& path, const TrustCall& call);

enum class RegistryRoot { LocalMachine, CurrentUser };

// ---- The bindings ----

// True on Windows when the Win32 call facility is present.
bool available() noexcept;

// Rows of the system's TCP and UDP tables with the owning process; empty
// when the table could not be read.
std::vector<MibTcpRowOwnerPid> tcp_rows();
std::vector<MibTcp6RowOwnerPid> tcp6_rows();
std::vector<MibUdpRowOwnerPid> udp_rows();
std::vector<MibUdp6RowOwnerPid> udp6_rows();

// Whether this process can open processes of other accounts (the shell's
// administrator test, true for LocalSystem); null when it cannot be asked.
std::optional<bool> process_is_elevated();

// Full Win32 image path of a process; null when it cannot be opened (it has
// exited, routinely) or queried.
std::optional<std::string> process_image_path(std::uint32_t pid);

// The raw signature-check status of a file (0 trusted), or null when the
// check could not run. No revocation lookups, no UI.
std::optional<std::uint32_t> verify_authenticode(const std::string& path);

// Rows of a WQL query, each a map of property name to value; an empty list
// when nothing matched, null when WMI could not be reached at all.
Json wmi_query(const std::string& wmi_namespace, const std::string& query);

// The antivirus provider's health from Security Center, unchanged, or null.
std::optional<int> security_center_av_health();

// Named values of one registry key: text values as text, numbers as numbers,
// values of other types and missing values left out; null when the key
// cannot be opened.
Json registry_values(RegistryRoot root, const std::string& key,
                     const std::vector<std::string>& names);

// Number of applicable software updates not installed, from the Windows
// Update agent (whatever update source the machine is configured for).
// Raises std::runtime_error with the failing step when the search fails.
long long windows_update_pending_count();

// The operating system's version as "major.minor.build", as the kernel
// reports it; null when it cannot be read.
std::optional<std::string> os_version_string();

}  // namespace quillmarsh::os_windows::win32
