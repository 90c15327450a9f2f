// Include order matters on Windows: the system headers define several of the
// names above as macros, so ours come first.
#include "platform/windows/win32.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "utils/dryrun.h"
#include "utils/log_router.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
//
#include <oleauto.h>
#include <wbemcli.h>

#include "platform/windows/wide_text.h"
#endif

namespace quillmarsh::os_windows::win32 {

namespace {

log_router::Logger win32_logger() {
    return log_router::get_named_logger("quillmarsh.win32");
}

}  // namespace

WindowsUnavailable::WindowsUnavailable(const std::string& platform)
    : std::runtime_error("Win32 is not available on " + platform +
                         " (this code path only runs on Windows)") {}

// The table is 1-based: state 5 reads words[4], "established". 0 and anything above 12 have no
// word and give nullopt instead of reading outside the array.
std::optional<std::string> mib_tcp_state(std::uint32_t state) {
    static const char* const words[] = {"closed",      "listen",    "syn_sent",  "syn_recv",
                                        "established", "fin_wait1", "fin_wait2", "close_wait",
                                        "closing",     "last_ack",  "time_wait", "delete_tcb"};
    if (state < 1 || state > 12) return std::nullopt;
    return std::string(words[state - 1]);
}

// Calls the same function twice, first with no buffer to learn the size and then with one of that
// size. An empty result stands for both a failure and an empty table; the debug line is what tells
// them apart.
std::vector<std::uint8_t> read_table(const TableCall& call) {
    std::uint32_t size = 0;
    std::uint32_t status = call(nullptr, &size);
    // "Buffer too small" is the normal answer to the sizing call, so it counts as success here. A
    // plain 0 passes too and is settled by the size check that follows.
    if (status != ERROR_INSUFFICIENT_BUFFER_CODE && status != 0) {
        win32_logger()->debug("extended table sizing returned {}", status);
        return {};
    }
    if (size == 0) return {};
    std::vector<std::uint8_t> buffer(size);
    // The table is live and may have grown since it was sized. Any non-zero status, "too small"
    // included, ends in an empty result; there is no retry.
    status = call(buffer.data(), &size);
    if (status != 0) {
        win32_logger()->debug("extended table fetch returned {}", status);
        return {};
    }
    // The second call may report fewer bytes than the first. The min makes this a trim only, so
    // zero bytes that were not part of the answer can't be added at the end.
    buffer.resize(std::min<std::size_t>(buffer.size(), size));
    return buffer;
}

// Expects a 32-bit row count followed directly by the rows, with no padding between them. Row must
// be trivially copyable and match the system's layout byte for byte, since rows are copied raw.
template <class Row>
std::vector<Row> unpack_rows(const std::vector<std::uint8_t>& buffer) {
    if (buffer.size() < sizeof(std::uint32_t)) return {};
    std::uint32_t count = 0;
    std::memcpy(&count, buffer.data(), sizeof count);
    // The count in the buffer is held to what the bytes can contain. With 100 bytes and a 24-byte
    // Row, (100 - 4) / 24 = 4, so a count of 6 still yields 4 rows and a trailing partial row is
    // dropped.
    const std::size_t fit = (buffer.size() - sizeof count) / sizeof(Row);
    const std::size_t n = std::min<std::size_t>(count, fit);
    std::vector<Row> rows(n);
    if (n > 0) std::memcpy(rows.data(), buffer.data() + sizeof count, n * sizeof(Row));
    return rows;
}

// The template body lives in this source file, so other files can link only against the row types
// instantiated here. A new row type needs its own line.
template std::vector<MibTcpRowOwnerPid> unpack_rows(const std::vector<std::uint8_t>&);
template std::vector<MibTcp6RowOwnerPid> unpack_rows(const std::vector<std::uint8_t>&);
template std::vector<MibUdpRowOwnerPid> unpack_rows(const std::vector<std::uint8_t>&);
template std::vector<MibUdp6RowOwnerPid> unpack_rows(const std::vector<std::uint8_t>&);

// Runs a verify and a close through the supplied call and returns the verify status, with nullopt
// when that call gave no answer or threw. Taking the call as a parameter keeps this sequence free
// of Windows headers.
std::optional<std::uint32_t> authenticode_check(const std::wstring& path, const TrustCall& call) {
    WintrustFileInfo file{};
    file.cbStruct = sizeof(WintrustFileInfo);
    // Borrowed, not copied: path has to stay alive until the closing call has returned, which the
    // reference parameter ensures.
    file.pcwszFilePath = path.c_str();
    file.hFile = nullptr;
    file.pgKnownSubject = nullptr;

    WintrustData data{};
    data.cbStruct = sizeof(WintrustData);
    data.dwUIChoice = WTD_UI_NONE;
    // No revocation checks: a posture read must never wait on the network.
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    // The union choice set just above tells the system to read this member as a file description,
    // so the two must change together.
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_SAFER_FLAG;

    std::optional<std::int32_t> status;
    try {
        // The system leaves its state handle in data, which is why the same struct, with nothing
        // but the action changed, goes into the closing call.
        status = call(GENERIC_VERIFY_V2_ACTION, data);
    } catch (...) {
        // An exception is turned into "no answer" rather than passed on, so control still reaches
        // the close below.
        status.reset();
    }
    // The verification state is held by the system until released, whatever
    // the first call answered.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    try {
        (void)call(GENERIC_VERIFY_V2_ACTION, data);
    } catch (...) {
    }
    if (!status) return std::nullopt;
    // Same bits, read as unsigned, so that codes compare with their usual hex form: -2146762496
    // becomes 0x800B0100, "no signature". 0 means the file verified.
    return static_cast<std::uint32_t>(*status);
}

#if !defined(_WIN32)

// ---- Off Windows: every binding says so ----

namespace {
// Being noreturn lets the functions below, which promise a value, consist of this one call.
[[noreturn]] void unavailable() {
    throw WindowsUnavailable(dryrun::platform_id());
}
}  // namespace

bool available() noexcept {
    return false;
}
std::vector<MibTcpRowOwnerPid> tcp_rows() {
    unavailable();
}
std::vector<MibTcp6RowOwnerPid> tcp6_rows() {
    unavailable();
}
std::vector<MibUdpRowOwnerPid> udp_rows() {
    unavailable();
}
std::vector<MibUdp6RowOwnerPid> udp6_rows() {
    unavailable();
}
// Unlike its neighbours this one answers "unknown" instead of throwing, so it can be called on any
// platform without a catch.
std::optional<bool> process_is_elevated() {
    return std::nullopt;
}
std::optional<std::string> process_image_path(std::uint32_t) {
    unavailable();
}
std::optional<std::uint32_t> verify_authenticode(const std::string&) {
    unavailable();
}
Json wmi_query(const std::string&, const std::string&) {
    unavailable();
}
std::optional<int> security_center_av_health() {
    unavailable();
}
Json registry_values(RegistryRoot, const std::string&, const std::vector<std::string>&) {
    unavailable();
}
long long windows_update_pending_count() {
    unavailable();
}
std::optional<std::string> os_version_string() {
    unavailable();
}

#else

// ---- Windows ----

namespace {

// A system library by name from the system folder only, never from the
// program's folder or the current one where a planted copy could sit.
class SystemLibrary {
  public:
    // Pointers obtained through function() are valid only while this object lives, because the
    // destructor drops the library reference. Callers keep it in scope until their last call.
    explicit SystemLibrary(const wchar_t* name)
        : module_(::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {}
    ~SystemLibrary() {
        if (module_ != nullptr) ::FreeLibrary(module_);
    }
    SystemLibrary(const SystemLibrary&) = delete;
    SystemLibrary& operator=(const SystemLibrary&) = delete;
    explicit operator bool() const { return module_ != nullptr; }
    template <class Fn>
    Fn function(const char* name) const {
        if (module_ == nullptr) return nullptr;
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
    }

  private:
    HMODULE module_;
};

class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        // Windows calls signal failure with either null or INVALID_HANDLE_VALUE, depending on the
        // function, so both are treated as holding nothing.
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

using ExtendedTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, int, ULONG);

// The table class decides which layout the system writes, so Row, family and table_class must
// agree. A mismatch would compile and give rows of nonsense.
template <class Row>
std::vector<Row> extended_table(const char* function, ULONG family, int table_class) {
    SystemLibrary iphlpapi(L"iphlpapi.dll");
    auto fn = iphlpapi.function<ExtendedTableFn>(function);
    if (fn == nullptr) {
        win32_logger()->debug("{} is not available", function);
        return {};
    }
    auto buffer = read_table([&](void* data, std::uint32_t* size) {
        // DWORD and uint32_t are distinct types, so the size goes through a local and is copied
        // back. read_table depends on that copy: it carries the needed size out of the first call.
        DWORD dw = *size;
        // FALSE asks for no sorting, so the row order means nothing to callers.
        DWORD status = fn(data, &dw, FALSE, family, table_class, 0);
        *size = dw;
        return static_cast<std::uint32_t>(status);
    });
    return unpack_rows<Row>(buffer);
}

// COM for this thread for one call; leaves a thread that already had COM in
// another mode as it was.
class ComScope {
  public:
    // A thread already initialised in this mode answers S_FALSE. That is a success too, and it
    // adds a reference which the destructor must give back.
    ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        // RPC_E_CHANGED_MODE took no reference, so uninitialising then would undo the
        // initialisation made by the thread's other code.
        if (SUCCEEDED(hr_)) ::CoUninitialize();
    }
    bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
    HRESULT status() const { return hr_; }

  private:
    HRESULT hr_;
};

// Owns one COM reference. Declare it after the ComScope in a function: locals are destroyed in
// reverse order, so the interface is released before COM shuts down.
template <class T>
class ComPtr {
  public:
    ComPtr() = default;
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    // For calls that hand back an interface which already carries a reference. What was held is
    // released first, so reusing the pointer doesn't leak it.
    T** out() {
        reset();
        return &ptr_;
    }
    T* operator->() const { return ptr_; }
    T* get() const { return ptr_; }
    void reset() {
        if (ptr_ != nullptr) ptr_->Release();
        ptr_ = nullptr;
    }

  private:
    T* ptr_ = nullptr;
};

class Bstr {
  public:
    // Allocated with the length prefix that automation calls expect; a plain wide string pointer
    // lacks it. The copy stops at the first NUL in text.
    explicit Bstr(const std::wstring& text) : value_(::SysAllocString(text.c_str())) {}
    ~Bstr() { ::SysFreeString(value_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return value_; }

  private:
    BSTR value_;
};

class Variant {
  public:
    // Initialising is required before the first VariantClear. Clearing then frees whatever the
    // system stored, be it a string or an object reference.
    Variant() { ::VariantInit(&value_); }
    ~Variant() { ::VariantClear(&value_); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    VARIANT* get() { return &value_; }
    const VARIANT& ref() const { return value_; }

  private:
    VARIANT value_;
};

std::string hresult_text(HRESULT hr) {
    // An HRESULT is signed, so the cast is what makes -2147217405 print as 0x80041003 rather than
    // as a negative number.
    return fmt::format("0x{:08X}", static_cast<unsigned long>(hr));
}

// Maps the plain scalar types directly and tries a text conversion for the rest. A value that
// can't be converted becomes null, the same as one that is absent.
Json variant_to_json(const VARIANT& value) {
    switch (value.vt) {
        case VT_EMPTY:
        case VT_NULL:
            return nullptr;
        case VT_BSTR:
            // A null BSTR is a valid empty string in automation, so it gives "" and not null.
            // SysStringLen reads the stored length, which keeps embedded NULs.
            return value.bstrVal != nullptr
                       ? narrow(std::wstring(value.bstrVal, ::SysStringLen(value.bstrVal)))
                       : std::string();
        case VT_BOOL:
            // VARIANT_TRUE is -1, not 1, so the test is against VARIANT_FALSE.
            return value.boolVal != VARIANT_FALSE;
        case VT_I1:
            return static_cast<long long>(value.cVal);
        case VT_UI1:
            return static_cast<long long>(value.bVal);
        case VT_I2:
            return static_cast<long long>(value.iVal);
        case VT_UI2:
            return static_cast<long long>(value.uiVal);
        case VT_I4:
        case VT_INT:
            return static_cast<long long>(value.lVal);
        case VT_UI4:
        case VT_UINT:
            return static_cast<unsigned long long>(value.ulVal);
        case VT_I8:
            return static_cast<long long>(value.llVal);
        case VT_UI8:
            return static_cast<unsigned long long>(value.ullVal);
        case VT_R4:
            return static_cast<double>(value.fltVal);
        case VT_R8:
            return value.dblVal;
        default:
            break;
    }
    // Arrays, objects and dates: convert through text where the system can.
    Variant text;
    // The const_cast serves the API's signature; the result goes into a separate variant, so the
    // caller's value is left as it was.
    if (SUCCEEDED(::VariantChangeType(text.get(), const_cast<VARIANT*>(&value), 0, VT_BSTR)) &&
        text.ref().vt == VT_BSTR && text.ref().bstrVal != nullptr)
        return narrow(std::wstring(text.ref().bstrVal, ::SysStringLen(text.ref().bstrVal)));
    return nullptr;
}

// Late-bound automation: a member called by name.
HRESULT invoke(IDispatch* target, const wchar_t* name, WORD flags, VARIANT* args, UINT arg_count,
               VARIANT* result) {
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    // Names are resolved to ids at run time, so a misspelt member fails here with an HRESULT
    // instead of at compile time.
    HRESULT hr = target->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    // Automation reads the argument array last to first. With one argument this makes no
    // difference, but a caller passing several must reverse them.
    DISPPARAMS params{args, nullptr, arg_count, 0};
    return target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, nullptr,
                          nullptr);
}

}  // namespace

bool available() noexcept {
    return true;
}

std::vector<MibTcpRowOwnerPid> tcp_rows() {
    return extended_table<MibTcpRowOwnerPid>("GetExtendedTcpTable", AF_INET_FAMILY,
                                             TCP_TABLE_OWNER_PID_ALL);
}
std::vector<MibTcp6RowOwnerPid> tcp6_rows() {
    return extended_table<MibTcp6RowOwnerPid>("GetExtendedTcpTable", AF_INET6_FAMILY,
                                              TCP_TABLE_OWNER_PID_ALL);
}
std::vector<MibUdpRowOwnerPid> udp_rows() {
    return extended_table<MibUdpRowOwnerPid>("GetExtendedUdpTable", AF_INET_FAMILY,
                                             UDP_TABLE_OWNER_PID);
}
std::vector<MibUdp6RowOwnerPid> udp6_rows() {
    return extended_table<MibUdp6RowOwnerPid>("GetExtendedUdpTable", AF_INET6_FAMILY,
                                              UDP_TABLE_OWNER_PID);
}

// Answers for the calling process. nullopt means the question could not be asked and must not be
// read as "not elevated".
std::optional<bool> process_is_elevated() {
    SystemLibrary shell(L"shell32.dll");
    using IsUserAnAdminFn = BOOL(WINAPI*)();
    auto fn = shell.function<IsUserAnAdminFn>("IsUserAnAdmin");
    if (fn == nullptr) {
        win32_logger()->debug("IsUserAnAdmin could not be called");
        return std::nullopt;
    }
    return fn() != FALSE;
}

std::optional<std::string> process_image_path(std::uint32_t pid) {
    // The narrowest right that answers this, and one LocalSystem holds even
    // over elevated processes.
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION_RIGHT, FALSE, pid));
    // The process may have exited since its pid was listed, or may refuse access; both give
    // nullopt without a log line.
    if (process.get() == nullptr) return std::nullopt;
    std::wstring buffer(IMAGE_PATH_BUFFER_CHARS, L'\0');
    // In and out: the capacity in characters goes in, and the length without the terminator comes
    // back, which is what the resize relies on. A path longer than the buffer fails the call and
    // gives nullopt.
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!::QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size) || size == 0)
        return std::nullopt;
    buffer.resize(size);
    return narrow(buffer);
}

std::optional<std::uint32_t> verify_authenticode(const std::string& path) {
    SystemLibrary wintrust(L"wintrust.dll");
    using WinVerifyTrustFn = LONG(WINAPI*)(HWND, GUID*, LPVOID);
    auto fn = wintrust.function<WinVerifyTrustFn>("WinVerifyTrust");
    if (fn == nullptr) {
        win32_logger()->debug("WinVerifyTrust is not available");
        return std::nullopt;
    }
    const std::wstring wide_path = widen(path);
    // The lambda runs twice, for verify and for close. Both wintrust and wide_path are locals that
    // outlast it, so the captured function pointer and the borrowed path stay valid.
    return authenticode_check(
        wide_path, [fn](const Guid& action, WintrustData& data) -> std::optional<std::int32_t> {
            GUID id{};
            static_assert(sizeof(GUID) == sizeof(Guid));
            // Guid is this program's own type, so its bytes are copied into the system's GUID; the
            // size assertion stops the build if the two drift apart.
            std::memcpy(&id, &action, sizeof id);
            return static_cast<std::int32_t>(fn(nullptr, &id, &data));
        });
}

// Returns one object per row. An empty array means the query ran and matched nothing, while null
// means it failed, so callers can tell "none" from "unknown".
Json wmi_query(const std::string& wmi_namespace, const std::string& query) {
    try {
        // Declared first so that it is destroyed last, after every interface and string below, on
        // early returns and exceptions as well.
        ComScope com;
        if (!com.usable()) {
            win32_logger()->debug("WMI is unavailable: COM could not start ({})",
                                  hresult_text(com.status()));
            return nullptr;
        }
        ComPtr<IWbemLocator> locator;
        HRESULT hr = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IWbemLocator, reinterpret_cast<void**>(locator.out()));
        if (FAILED(hr)) {
            win32_logger()->debug("WMI is unavailable: no locator ({})", hresult_text(hr));
            return nullptr;
        }
        ComPtr<IWbemServices> services;
        // The prefix names the local machine: "ROOT\CIMV2" becomes "\\.\ROOT\CIMV2".
        Bstr ns(L"\\\\.\\" + widen(wmi_namespace));
        hr = locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                    services.out());
        if (FAILED(hr)) {
            win32_logger()->debug("WMI query failed: {}: connect {}", query, hresult_text(hr));
            return nullptr;
        }
        ::CoSetProxyBlanket(services.get(), RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_NONE, nullptr,
                            RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                            EOAC_NONE);
        Bstr language(L"WQL");
        Bstr text(widen(query));
        ComPtr<IEnumWbemClassObject> rows;
        // Returning immediately means success here says little: a bad query may surface only at
        // the first Next, so the loop has to check for failure as well.
        hr = services->ExecQuery(language.get(), text.get(),
                                 WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                 rows.out());
        if (FAILED(hr)) {
            win32_logger()->debug("WMI query failed: {}: {}", query, hresult_text(hr));
            return nullptr;
        }
        Json out = Json::array();
        for (;;) {
            ComPtr<IWbemClassObject> row;
            ULONG got = 0;
            // Waits without a time limit for one row. The end of the rows is a success code with
            // got = 0, which is why failure is tested first and got second.
            hr = rows->Next(static_cast<LONG>(WBEM_INFINITE), 1, row.out(), &got);
            if (FAILED(hr)) {
                win32_logger()->debug("WMI query failed: {}: {}", query, hresult_text(hr));
                // A failure partway discards the rows already collected, so a partial list can't
                // pass for a complete one.
                return nullptr;
            }
            if (got == 0) break;
            Json item = Json::object();
            // Leaves out WMI's own properties such as __CLASS and __PATH.
            hr = row->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY);
            if (FAILED(hr)) {
                win32_logger()->debug("WMI query failed: {}: {}", query, hresult_text(hr));
                return nullptr;
            }
            for (;;) {
                // Next allocates a fresh name for each property, and it is freed once copied. The
                // Variant is declared inside the loop so that each value is cleared before the
                // next one arrives.
                BSTR name = nullptr;
                Variant value;
                // The end of the properties is a success code other than WBEM_S_NO_ERROR, so
                // SUCCEEDED would not stop the loop.
                if (row->Next(0, &name, value.get(), nullptr, nullptr) != WBEM_S_NO_ERROR) break;
                if (name != nullptr) {
                    item[narrow(std::wstring(name, ::SysStringLen(name)))] =
                        variant_to_json(value.ref());
                    ::SysFreeString(name);
                }
            }
            row->EndEnumeration();
            out.push_back(std::move(item));
        }
        return out;
    } catch (const std::exception& error) {
        win32_logger()->debug("WMI query failed: {}: {}", query, error.what());
        return nullptr;
    }
}

std::optional<int> security_center_av_health() {
    SystemLibrary wscapi(L"wscapi.dll");
    using WscHealthFn = HRESULT(WINAPI*)(DWORD, int*);
    auto fn = wscapi.function<WscHealthFn>("WscGetSecurityProviderHealth");
    if (fn == nullptr) {
        win32_logger()->debug("Security Center is not available");
        return std::nullopt;
    }
    int health = -1;
    HRESULT hr = fn(WSC_SECURITY_PROVIDER_ANTIVIRUS, &health);
    // Compared with S_OK rather than tested with FAILED, because S_FALSE, the answer when the
    // Security Center service isn't running, would pass as success. health is meaningful only
    // after S_OK.
    if (hr != S_OK) {
        win32_logger()->debug("Security Center health query answered {}", hresult_text(hr));
        return std::nullopt;
    }
    return health;
}

// Null means the key could not be opened. Within an opened key, a value that is missing,
// unreadable or of a type not handled below is left out of the object, so callers test for its
// presence.
Json registry_values(RegistryRoot root, const std::string& key,
                     const std::vector<std::string>& names) {
    HKEY opened = nullptr;
    HKEY base = root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    if (::RegOpenKeyExW(base, widen(key).c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS)
        return nullptr;
    Json out = Json::object();
    for (const auto& name : names) {
        const std::wstring wide_name = widen(name);
        DWORD type = 0;
        DWORD size = 0;
        if (::RegQueryValueExW(opened, wide_name.c_str(), nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS)
            continue;
        // The spare character keeps the buffer non-empty for a zero-length value, since a null
        // data pointer would turn the second query into another size request.
        std::vector<BYTE> data(size + sizeof(wchar_t));
        // Set to the size without the spare character. If the value grew after the first query,
        // the second one fails and the value is skipped.
        DWORD got = size;
        if (::RegQueryValueExW(opened, wide_name.c_str(), nullptr, &type, data.data(), &got) !=
            ERROR_SUCCESS)
            continue;
        if (type == REG_SZ || type == REG_EXPAND_SZ) {
            // got counts bytes. Dividing drops an odd last byte: 7 bytes give 3 characters.
            // REG_EXPAND_SZ text keeps its %NAME% parts unexpanded.
            std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), got / sizeof(wchar_t));
            // Stored strings usually, but not always, end with their terminator.
            while (!text.empty() && text.back() == L'\0') text.pop_back();
            out[name] = narrow(text);
        } else if (type == REG_DWORD && got >= sizeof(DWORD)) {
            DWORD number = 0;
            std::memcpy(&number, data.data(), sizeof number);
            out[name] = static_cast<unsigned long long>(number);
        } else if (type == REG_QWORD && got >= sizeof(unsigned long long)) {
            unsigned long long number = 0;
            std::memcpy(&number, data.data(), sizeof number);
            out[name] = number;
        }
    }
    ::RegCloseKey(opened);
    return out;
}

// Walks session, searcher, search result, update list and count, each object obtained from the one
// before. Every failed step throws with its own text, so unlike the queries above this one needs a
// catch in the caller.
long long windows_update_pending_count() {
    ComScope com;
    if (!com.usable())
        throw std::runtime_error("COM could not start: " + hresult_text(com.status()));
    CLSID clsid{};
    HRESULT hr = ::CLSIDFromProgID(L"Microsoft.Update.Session", &clsid);
    if (FAILED(hr)) throw std::runtime_error("no update session class: " + hresult_text(hr));
    ComPtr<IDispatch> session;
    hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                            IID_IDispatch, reinterpret_cast<void**>(session.out()));
    if (FAILED(hr)) throw std::runtime_error("update session: " + hresult_text(hr));

    Variant searcher;
    hr =
        invoke(session.get(), L"CreateUpdateSearcher", DISPATCH_METHOD, nullptr, 0, searcher.get());
    // The type is checked as well as the status, because pdispVal is a union member and holds an
    // object only when vt says so.
    if (FAILED(hr) || searcher.ref().vt != VT_DISPATCH || searcher.ref().pdispVal == nullptr)
        throw std::runtime_error("update searcher: " + hresult_text(hr));

    // Counts software updates not yet installed; driver updates are outside this filter.
    Bstr criteria(L"IsInstalled=0 and Type='Software'");
    // A raw VARIANT on purpose: the string belongs to criteria, and a Variant here would free it a
    // second time.
    VARIANT arg;
    ::VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = criteria.get();
    Variant result;
    // The search is synchronous and can take long, as it may contact the update service, so keep
    // it off threads that must respond.
    hr = invoke(searcher.ref().pdispVal, L"Search", DISPATCH_METHOD, &arg, 1, result.get());
    if (FAILED(hr) || result.ref().vt != VT_DISPATCH || result.ref().pdispVal == nullptr)
        throw std::runtime_error("update search: " + hresult_text(hr));

    Variant updates;
    hr = invoke(result.ref().pdispVal, L"Updates", DISPATCH_PROPERTYGET, nullptr, 0, updates.get());
    if (FAILED(hr) || updates.ref().vt != VT_DISPATCH || updates.ref().pdispVal == nullptr)
        throw std::runtime_error("update list: " + hresult_text(hr));

    Variant count;
    hr = invoke(updates.ref().pdispVal, L"Count", DISPATCH_PROPERTYGET, nullptr, 0, count.get());
    if (FAILED(hr)) throw std::runtime_error("update count: " + hresult_text(hr));
    Variant as_number;
    // Converting accepts whichever integer type the property arrives in, and makes llVal the right
    // member to read.
    if (FAILED(::VariantChangeType(as_number.get(), count.get(), 0, VT_I8)))
        throw std::runtime_error("update count is not a number");
    return as_number.ref().llVal;
}

std::optional<std::string> os_version_string() {
    // The documented version calls answer what the program's manifest asks
    // for; the kernel's own call answers the truth.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return std::nullopt;
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    auto fn = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    if (fn == nullptr) return std::nullopt;
    OSVERSIONINFOW info{};
    // The call reads this field to learn which structure it was given, so it must be set
    // beforehand.
    info.dwOSVersionInfoSize = sizeof info;
    if (fn(&info) != 0) return std::nullopt;
    // Major, minor and build, as in "10.0.22631".
    return fmt::format("{}.{}.{}", info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
}

#endif

}  // namespace quillmarsh::os_windows::win32
