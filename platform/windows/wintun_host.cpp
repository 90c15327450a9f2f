// The system behind TunnelHost: wireguard-go.exe started from the install
// folder inside a job that ends it with the service, its control pipe, and
// the IP Helper calls for addresses and routes.

#include "platform/windows/netio_headers.h"

#include "platform/windows/wintun_tunnel.h"

#if !defined(_WIN32)

#include "platform/windows/win32.h"
#include "utils/dryrun.h"

namespace quillmarsh::os_windows {

// Off Windows the factory throws instead of returning a null host, so a caller needs no null
// check, and the Windows headers below are left out of the build.
std::shared_ptr<TunnelHost> make_system_tunnel_host() {
    throw win32::WindowsUnavailable(dryrun::platform_id());
}

}  // namespace quillmarsh::os_windows

#else

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/windows/ip_net.h"
#include "platform/windows/private_folder.h"
#include "platform/windows/process_runner.h"
#include "platform/windows/wfp_firewall.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win_handle.h"
#include "utils/atomic_io.h"
#include "utils/config.h"
#include "utils/errors.h"

namespace quillmarsh::os_windows {
namespace {

namespace fs = std::filesystem;

// wintun_tunnel.cpp holds the same sentence in its own constant, so a change of wording belongs in
// both places.
constexpr const char* SETUP_REASON =
    "Quillmarsh couldn't set up the connection to your firewall. It will keep trying.";
// Only administrators (and SYSTEM) may create a pipe under this prefix, so
// a pipe of this name was made by a privileged process; the exchange also
// checks that it is the very process we started.
constexpr const wchar_t* PIPE_PREFIX = L"\\\\.\\pipe\\ProtectedPrefix\\Administrators\\WireGuard\\";
// 1 MiB (1,048,576 bytes). exchange tests it before a read, not after, so a response can end up to
// one buffer less a byte above it.
constexpr std::size_t RESPONSE_MAX = 1 << 20;

// The code is a parameter because some callers hold a status returned by an IP Helper call, and
// others must save GetLastError before cleaning up. With code 5 the message ends in "(error 5)".
[[noreturn]] void fail(const std::string& what, DWORD code) {
    throw TunnelError(what + " (error " + std::to_string(code) + ")", SETUP_REASON);
}

// Converts a deadline into a Win32 wait time. The cast drops fractions, so 900 microseconds left
// gives 0, as does a deadline already past. The cap of 0x7fffffff keeps a distant deadline from
// being cut to 32 bits or turning into INFINITE (0xffffffff).
DWORD milliseconds_until(TunnelDeadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : DWORD(std::min<long long>(left.count(), 0x7fffffff));
}

// The name goes into the path unescaped. WintunBackend checks names with valid_adapter_name first,
// which refuses backslashes, so a name cannot lead to another pipe folder.
std::wstring pipe_path(const std::string& name) {
    return PIPE_PREFIX + widen(name);
}

// Starts from a zeroed structure and fills in just the family and the address, leaving port and
// scope at zero. unpin_endpoints relies on this, since it compares the whole structure byte for
// byte.
SOCKADDR_INET socket_address(const IpNet& net) {
    SOCKADDR_INET out{};
    if (net.v6) {
        out.Ipv6.sin6_family = AF_INET6;
        std::copy(net.bytes.begin(), net.bytes.end(), out.Ipv6.sin6_addr.s6_addr);
    } else {
        out.Ipv4.sin_family = AF_INET;
        std::copy(net.bytes.begin(), net.bytes.begin() + 4,
                  reinterpret_cast<unsigned char*>(&out.Ipv4.sin_addr));
    }
    return out;
}

// Holds the running programs by adapter name and does one system step per call; WintunBackend
// decides the order. A program must have been started through this same object before exchange
// will talk to it or stop_program will end it. The mutex covers the process map and the guard
// engine, not the slow waits.
class SystemTunnelHost final : public TunnelHost {
  public:
    SystemTunnelHost() {
        std::wstring path(32768, L'\0');
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        // GetModuleFileNameW returns the buffer size when it had to cut the path, so a length
        // equal to the size is a failure too. Going on would look for the program in a wrong
        // folder.
        if (length == 0 || length >= path.size())
            fail("cannot name the running program", ::GetLastError());
        path.resize(length);
        // A full path beside the running executable. start_program passes it as the application
        // name, so CreateProcessW does not go through the search path.
        program_ = fs::path(path).parent_path() / "wireguard-go.exe";
        shapes_ = config::state_dir() / "wireguard";
        // Every program we start is ended with the service, crash included:
        // a tunnel nobody runs any more is one the agent cannot justify.
        job_ = ::CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        // The system ends the job's processes when the last handle to the job closes. The handle
        // is not inheritable and children are started without inheritance, so they cannot keep the
        // job open themselves.
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (job_ == nullptr || !::SetInformationJobObject(job_, JobObjectExtendedLimitInformation,
                                                          &limits, sizeof limits))
            fail("cannot make the job for the tunnel programs", ::GetLastError());
    }
    ~SystemTunnelHost() override {
        // Closing the job is also what ends programs that were not stopped one by one.
        if (job_ != nullptr) ::CloseHandle(job_);
    }

    // Either sign counts: an adapter with this alias, or a control pipe of this name. The pipe
    // catches a program that is running while its adapter cannot be found, so remove does not take
    // the tunnel for gone.
    bool adapter_exists(const std::string& name) override {
        NET_LUID luid{};
        if (::ConvertInterfaceAliasToLuid(widen(name).c_str(), &luid) == NO_ERROR) return true;
        return pipe_present(name);
    }

    std::vector<std::string> adapters_with_prefix(const std::string& prefix) override {
        MIB_IF_TABLE2* table = nullptr;
        if (::GetIfTable2(&table) != NO_ERROR) fail("cannot list the adapters", ::GetLastError());
        std::vector<std::string> out;
        for (ULONG i = 0; i < table->NumEntries; ++i) {
            const std::string alias = narrow(table->Table[i].Alias);
            // rfind with position 0 can match at the start alone, which makes it a prefix test:
            // "qm" matches "qm-site" but not "my-qm".
            if (alias.rfind(prefix, 0) == 0) out.push_back(alias);
        }
        ::FreeMibTable(table);
        return out;
    }

    // Returns once the control pipe exists, which is the sign that exchange can be used. If the
    // wait fails, the process stays in the map on purpose: the bring-up's error path calls
    // stop_program, which finds it there and ends it.
    void start_program(const std::string& name, TunnelDeadline deadline) override {
        // CreateProcessW may write into the command line it is given, so it needs this modifiable
        // string rather than a literal.
        std::wstring line = widen(command_line({narrow(program_.wstring()), name}));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        // Created suspended, so it is in the job before it runs a line.
        if (!::CreateProcessW(program_.c_str(), line.data(), nullptr, nullptr, FALSE,
                              CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup,
                              &started))
            fail("cannot start wireguard-go", ::GetLastError());
        ::CloseHandle(started.hThread);
        if (!::AssignProcessToJobObject(job_, started.hProcess)) {
            // Saved first, because the two cleanup calls below can overwrite the last error.
            const DWORD code = ::GetLastError();
            ::TerminateProcess(started.hProcess, 1);
            ::CloseHandle(started.hProcess);
            fail("cannot hold wireguard-go in the service's job", code);
        }
        {
            std::lock_guard lock(mutex_);
            // The map now owns the process handle. While it is open, Windows cannot give the
            // process id to another process, which is what makes the id comparison in check_server
            // meaningful.
            processes_[name] = started.hProcess;
        }
        // The handle from CreateProcessW was closed above, so the thread is opened again by id.
        // The id still fits, since a suspended thread cannot have ended by itself.
        HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, started.dwThreadId);
        if (thread != nullptr) {
            ::ResumeThread(thread);
            ::CloseHandle(thread);
        }
        // The pipe is looked for first, so one that appears right at the deadline still counts.
        // The exit code comes next, so a program that died is reported with its code and not as a
        // timeout.
        while (!pipe_present(name)) {
            DWORD code = 0;
            if (::GetExitCodeProcess(started.hProcess, &code) && code != STILL_ACTIVE)
                throw TunnelError(
                    "wireguard-go for " + name + " ended with " + std::to_string(code),
                    SETUP_REASON);
            if (milliseconds_until(deadline) == 0)
                throw TunnelError("wireguard-go for " + name + " did not open its pipe in time",
                                  SETUP_REASON);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void stop_program(const std::string& name, TunnelDeadline deadline) override {
        // The handle is taken out of the map under the lock, and the waiting is done after the
        // lock is released. From then on this call owns the handle and closes it.
        HANDLE process = nullptr;
        {
            std::lock_guard lock(mutex_);
            const auto found = processes_.find(name);
            // A program this object did not start is left alone and no error is raised. The caller
            // finds out by asking adapter_exists afterwards, as remove does.
            if (found == processes_.end()) return;
            process = found->second;
            processes_.erase(found);
        }
        ::TerminateProcess(process, 0);
        ::WaitForSingleObject(process, milliseconds_until(deadline));
        ::CloseHandle(process);
        // The driver removes the adapter once its last handle is gone.
        while (adapter_exists(name) && milliseconds_until(deadline) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::string exchange(const std::string& name, const std::string& request,
                         TunnelDeadline deadline) override {
        // Opened for overlapped use so that transfer can give up at the deadline. The
        // identification level lets the server see who is calling but not act with the service's
        // rights, and it takes effect only together with SECURITY_SQOS_PRESENT.
        Handle pipe(::CreateFileW(
            pipe_path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (!pipe.valid()) fail("cannot open the control pipe of " + name, ::GetLastError());
        // This must come before the first write, because a configuration request carries the
        // private key.
        check_server(name, pipe.get());
        // Manual reset, and shared by the transfers of this exchange; transfer resets it before it
        // starts an operation.
        Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        // WriteFile only reads from the buffer. The const_cast is there because transfer has one
        // signature for both directions.
        transfer(pipe.get(), event.get(), const_cast<char*>(request.data()), request.size(), true,
                 deadline);
        std::string response;
        char buffer[4096];
        while (response.size() < RESPONSE_MAX) {
            const std::size_t got =
                transfer(pipe.get(), event.get(), buffer, sizeof buffer, false, deadline);
            if (got == 0) break;
            response.append(buffer, got);
            // An empty line ends a response. The test looks at the collected text, not the last
            // read, so "errno=0\n" followed by a separate "\n" is still recognised.
            if (response.size() >= 2 && response.compare(response.size() - 2, 2, "\n\n") == 0)
                break;
        }
        return response;
    }

    void set_addresses(const std::string& name, const std::vector<std::string>& addresses,
                       std::optional<int> mtu) override {
        const NET_LUID luid = luid_of(name);
        for (const auto& text : addresses) {
            const auto net = parse_ip_net(text, true);
            if (!net) throw TunnelError("not an address: " + text, SETUP_REASON);
            MIB_UNICASTIPADDRESS_ROW row;
            ::InitializeUnicastIpAddressEntry(&row);
            row.InterfaceLuid = luid;
            row.Address = socket_address(*net);
            // The adapter carries its own address only: a shorter prefix
            // would add an on-link route for the whole network.
            row.OnLinkPrefixLength = UINT8(net->v6 ? 128 : 32);
            row.DadState = IpDadStatePreferred;
            const DWORD status = ::CreateUnicastIpAddressEntry(&row);
            // An address that is already there counts as success, so repeating the call does no
            // harm. The same holds for routes and pins below.
            if (status != NO_ERROR && status != ERROR_OBJECT_ALREADY_EXISTS)
                fail("cannot add an address to " + name, status);
        }
        if (!mtu) return;
        for (const ADDRESS_FAMILY family : {AF_INET, AF_INET6}) {
            MIB_IPINTERFACE_ROW row;
            ::InitializeIpInterfaceEntry(&row);
            row.InterfaceLuid = luid;
            row.Family = family;
            if (::GetIpInterfaceEntry(&row) != NO_ERROR) continue;  // family off
            row.NlMtu = ULONG(*mtu);
            // SetIpInterfaceEntry expects 0 here for IPv4, whatever the read above filled in.
            if (family == AF_INET) row.SitePrefixLength = 0;
            const DWORD status = ::SetIpInterfaceEntry(&row);
            if (status != NO_ERROR) fail("cannot set the MTU of " + name, status);
        }
    }

    void add_routes(const std::string& name, const std::vector<std::string>& routes) override {
        const NET_LUID luid = luid_of(name);
        for (const auto& text : routes) {
            const auto net = parse_ip_net(text, true, HostBits::clear);
            if (!net) throw TunnelError("not a network: " + text, SETUP_REASON);
            MIB_IPFORWARD_ROW2 row;
            ::InitializeIpForwardEntry(&row);
            row.InterfaceLuid = luid;
            row.DestinationPrefix.Prefix = socket_address(*net);
            row.DestinationPrefix.PrefixLength = UINT8(net->prefix);
            // Setting the family and leaving the address zero makes the route on-link: packets go
            // straight to the adapter, with no gateway.
            row.NextHop.si_family = net->v6 ? AF_INET6 : AF_INET;
            row.Metric = 0;
            row.Protocol = RouteProtocolNetMgmt;
            const DWORD status = ::CreateIpForwardEntry2(&row);
            if (status != NO_ERROR && status != ERROR_OBJECT_ALREADY_EXISTS)
                fail("cannot add a route to " + name, status);
        }
    }

    void pin_endpoints(const std::string& name,
                       const std::vector<std::string>& addresses) override {
        for (const auto& text : addresses) {
            const auto net = parse_ip_net(text, false);
            if (!net) throw TunnelError("not an address: " + text, SETUP_REASON);
            SOCKADDR_INET destination = socket_address(*net);
            MIB_IPFORWARD_ROW2 best{};
            SOCKADDR_INET source{};
            DWORD status = ::GetBestRoute2(nullptr, 0, nullptr, &destination, 0, &best, &source);
            if (status != NO_ERROR) fail("no way to reach the endpoint of " + name, status);
            MIB_IPFORWARD_ROW2 row;
            ::InitializeIpForwardEntry(&row);
            row.InterfaceLuid = best.InterfaceLuid;
            row.DestinationPrefix.Prefix = destination;
            row.DestinationPrefix.PrefixLength = UINT8(net->v6 ? 128 : 32);
            row.NextHop = best.NextHop;
            row.Metric = 0;
            row.Protocol = RouteProtocolNetMgmt;
            status = ::CreateIpForwardEntry2(&row);
            if (status != NO_ERROR && status != ERROR_OBJECT_ALREADY_EXISTS)
                fail("cannot pin the endpoint of " + name, status);
        }
    }

    void unpin_endpoints(const std::string& name,
                         const std::vector<std::string>& addresses) override {
        MIB_IPFORWARD_TABLE2* table = nullptr;
        if (::GetIpForwardTable2(AF_UNSPEC, &table) != NO_ERROR)
            fail("cannot read the routes to unpin " + name, ::GetLastError());
        for (const auto& text : addresses) {
            const auto net = parse_ip_net(text, false);
            // Unlike pinning, an unreadable address is skipped here, so one bad entry in a stored
            // shape does not stop the rest of the teardown.
            if (!net) continue;
            const SOCKADDR_INET wanted = socket_address(*net);
            for (ULONG i = 0; i < table->NumEntries; ++i) {
                MIB_IPFORWARD_ROW2& row = table->Table[i];
                // A row must match in protocol, full prefix length and address, the values
                // pin_endpoints writes. The interface is not compared, so a pin is found even if
                // the best route now leads through another adapter.
                if (row.Protocol != RouteProtocolNetMgmt ||
                    row.DestinationPrefix.PrefixLength != (net->v6 ? 128 : 32) ||
                    std::memcmp(&row.DestinationPrefix.Prefix, &wanted, sizeof wanted) != 0)
                    continue;
                ::DeleteIpForwardEntry2(&row);
            }
        }
        ::FreeMibTable(table);
    }

    // Lists the networks on the machine's own links, which raise_guard adds to the ranges it
    // treats as local. Adapters whose alias starts with our_prefix are left out, so a tunnel's
    // network does not count as a LAN; an empty prefix would match every alias that can be read.
    std::vector<std::string> directly_connected(const std::string& our_prefix) override {
        MIB_IPFORWARD_TABLE2* table = nullptr;
        if (::GetIpForwardTable2(AF_UNSPEC, &table) != NO_ERROR)
            fail("cannot read the routes", ::GetLastError());
        std::vector<std::string> out;
        for (ULONG i = 0; i < table->NumEntries; ++i) {
            const MIB_IPFORWARD_ROW2& row = table->Table[i];
            // Only what the system derived from an address on a link: a
            // direct route someone added by hand is no proof of a LAN.
            if (row.Protocol != RouteProtocolLocal) continue;
            const bool v6 = row.DestinationPrefix.Prefix.si_family == AF_INET6;
            const int length = row.DestinationPrefix.PrefixLength;
            if (length == 0 || length >= (v6 ? 128 : 32)) continue;
            const SOCKADDR_INET& hop = row.NextHop;
            const bool on_link =
                v6 ? IN6_IS_ADDR_UNSPECIFIED(&hop.Ipv6.sin6_addr) : hop.Ipv4.sin_addr.s_addr == 0;
            if (!on_link) continue;
            wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
            if (::ConvertInterfaceLuidToAlias(&row.InterfaceLuid, alias, IF_MAX_STRING_SIZE + 1) ==
                    NO_ERROR &&
                narrow(alias).rfind(our_prefix, 0) == 0)
                continue;
            IpNet net;
            net.v6 = v6;
            net.prefix = length;
            const auto* bytes = v6 ? reinterpret_cast<const unsigned char*>(
                                         &row.DestinationPrefix.Prefix.Ipv6.sin6_addr)
                                   : reinterpret_cast<const unsigned char*>(
                                         &row.DestinationPrefix.Prefix.Ipv4.sin_addr);
            std::copy(bytes, bytes + (v6 ? 16 : 4), net.bytes.begin());
            if (std::find(out.begin(), out.end(), net.text()) == out.end())
                out.push_back(net.text());
        }
        ::FreeMibTable(table);
        return out;
    }

    // Replaces the guard's filters as a set, so an empty list takes the guard down; remove uses
    // that for a full tunnel. The engine is made on first use and kept for later calls.
    void load_guard(const std::vector<WfpFilter>& filters) override {
        std::lock_guard lock(mutex_);
        try {
            // Its own dynamic session: the guard goes with the service too.
            if (!guard_) guard_ = make_system_wfp_engine();
            replace_filters(*guard_, WfpNamespace::tunnel_guard, filters);
        } catch (const std::exception& error) {
            throw TunnelError(std::string("cannot load the full-tunnel guard: ") + error.what(),
                              SETUP_REASON);
        }
    }

    void store_shape(const std::string& name, const std::string& shape) override {
        try {
            ensure_private_folder(shapes_);
        } catch (const PrivateFolderError& error) {
            throw TunnelError(error.what(), SETUP_REASON);
        }
        atomic_io::atomic_write(shape_path(name), shape);
    }
    std::optional<std::string> stored_shape(const std::string& name) override {
        if (!is_real_folder(shapes_)) return std::nullopt;
        return atomic_io::read_file(shape_path(name));
    }
    void remove_shape(const std::string& name) override {
        std::error_code ec;
        // The error code overload keeps a missing file from throwing, so a teardown can be
        // repeated.
        fs::remove(shape_path(name), ec);
    }
    std::vector<std::string> stored_names() override {
        std::vector<std::string> out;
        if (!is_real_folder(shapes_)) return out;
        std::error_code ec;
        for (fs::directory_iterator it(shapes_, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".json") out.push_back(it->path().stem().string());
        return out;
    }

  private:
    fs::path shape_path(const std::string& name) const { return shapes_ / (name + ".json"); }

    static bool pipe_present(const std::string& name) {
        // A pipe whose every instance is busy is there too.
        return ::WaitNamedPipeW(pipe_path(name).c_str(), 1) ||
               ::GetLastError() == ERROR_SEM_TIMEOUT;
    }

    static NET_LUID luid_of(const std::string& name) {
        NET_LUID luid{};
        const DWORD status = ::ConvertInterfaceAliasToLuid(widen(name).c_str(), &luid);
        if (status != NO_ERROR) fail("no adapter named " + name, status);
        return luid;
    }

    // The pipe's server must be the program we started for this name.
    void check_server(const std::string& name, HANDLE pipe) {
        ULONG server = 0;
        if (!::GetNamedPipeServerProcessId(pipe, &server))
            fail("cannot tell who serves the pipe of " + name, ::GetLastError());
        std::lock_guard lock(mutex_);
        const auto found = processes_.find(name);
        if (found == processes_.end() || ::GetProcessId(found->second) != server)
            throw TunnelError("the control pipe of " + name + " is not served by our wireguard-go",
                              SETUP_REASON);
    }

    // One overlapped read or write, bounded by the deadline.
    static std::size_t transfer(HANDLE pipe, HANDLE event, char* data, std::size_t size, bool write,
                                TunnelDeadline deadline) {
        // The system writes to this structure and to the caller's buffer until the operation ends,
        // so no path may return while it is still pending.
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        ::ResetEvent(event);
        DWORD done = 0;
        // The byte count is not asked for here, because for overlapped calls it comes from
        // GetOverlappedResult.
        const BOOL ok = write ? ::WriteFile(pipe, data, DWORD(size), nullptr, &overlapped)
                              : ::ReadFile(pipe, data, DWORD(size), nullptr, &overlapped);
        if (!ok && ::GetLastError() != ERROR_IO_PENDING) {
            const DWORD code = ::GetLastError();
            // On a read, a broken pipe means the server closed its end, which exchange takes as
            // the end of the response. On a write it is a failure.
            if (!write && code == ERROR_BROKEN_PIPE) return 0;
            fail(write ? "cannot write to the control pipe" : "cannot read the control pipe", code);
        }
        // On a timeout the operation is cancelled and then waited for, since cancelling only
        // requests it. Throwing earlier would let the system write into a stack frame that is
        // gone.
        if (::WaitForSingleObject(event, milliseconds_until(deadline)) != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe, &overlapped);
            ::GetOverlappedResult(pipe, &overlapped, &done, TRUE);
            throw TunnelError("the control pipe did not answer in time", SETUP_REASON);
        }
        if (!::GetOverlappedResult(pipe, &overlapped, &done, FALSE)) {
            const DWORD code = ::GetLastError();
            if (!write && code == ERROR_BROKEN_PIPE) return 0;
            // A message longer than the buffer: the rest comes with the next read.
            if (!write && code == ERROR_MORE_DATA) return done;
            fail("the control pipe failed", code);
        }
        return done;
    }

    fs::path program_;
    fs::path shapes_;
    HANDLE job_ = nullptr;
    std::mutex mutex_;
    // Handles here are owned by the map until stop_program takes them out.
    std::map<std::string, HANDLE> processes_;  // under mutex_
    std::shared_ptr<WfpEngine> guard_;         // under mutex_
};

}  // namespace

// Each call makes a host with its own job and process map. Programs started through one host are
// unknown to another, so a backend has to keep using the same one.
std::shared_ptr<TunnelHost> make_system_tunnel_host() {
    return std::make_shared<SystemTunnelHost>();
}

}  // namespace quillmarsh::os_windows

#endif
