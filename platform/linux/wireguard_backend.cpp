#include "platform/linux/wireguard_backend.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/linux/tunnel_dns.h"
#include "platform/linux/wg_text.h"
#include "platform/posix/command_runner.h"
#include "identity/wg_keys.h"
#include "utils/atomic_io.h"
#include "utils/config.h"
#include "utils/errors.h"

namespace quillmarsh::os_linux {
namespace fs = std::filesystem;

unsigned routing_table_for(const std::string& interface) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : interface) {
        h ^= c;
        h *= 16777619u;
    }
    return 0x51000000u + (h & 0xffffffu);
}

unsigned full_table_for(const std::string& interface) {
    return routing_table_for(interface) + 0x01000000u;
}

std::string guard_table_for(const std::string& interface) {
    std::string name = "qm_tun_" + interface;
    for (char& c : name)
        if (c == '-' || c == '.') c = '_';
    return name;
}

namespace {

constexpr const char* SETUP_REASON =
    "Quillmarsh couldn't set up the connection to your firewall. It will keep trying.";

bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
    });
}

bool is_default_route(const std::string& cidr) {
    return cidr == "0.0.0.0/0" || cidr == "::/0";
}

bool is_v6(const std::string& cidr) {
    return cidr.find(':') != std::string::npos;
}

// The interface carries its own address only: a shorter prefix would make the
// kernel add a connected route for the whole prefix (for "fd7a::7/0", a
// default route) in the main table, past every rule of ours.
std::string host_address(const std::string& cidr) {
    return cidr.substr(0, cidr.find('/')) + (is_v6(cidr) ? "/128" : "/32");
}

std::string hex(unsigned value) {
    return fmt::format("{:#x}", value);
}

// The nftables table that lets strict reverse-path filtering accept the
// appliance's replies and keeps the tunnel address from being reached from
// outside the tunnel. The mark our encrypted packets leave with is kept in
// their connection and put back on the replies before routing, so the
// reverse-path check (with src_valid_mark) looks the appliance up where the
// packets really came from.
//
// One grant gives every site the same client address, so the address sits on
// several of our interfaces at once while the kernel's local route names only
// one of them: the guard accepts the address arriving on any interface of
// ours (`siblings`, a name or a prefix ending in '*') and on loopback.
//
// For the full-tunnel interface the table also holds the standing rule that
// makes full tunnel mean what it says: routes alone lose to any more specific
// route in the main table (a LAN route overlapping the internet, a rogue
// DHCP server's 0/1 + 128/1), so everything the device sends or forwards is
// refused unless it leaves through one of our interfaces, is a tunnel's own
// encrypted packet, keeps the link alive (DHCP, neighbour discovery), or
// stays on a network this device is directly connected to (`local`: the
// LAN, container bridges, link-local and its multicast).
std::string full_tunnel_chains(const std::string& siblings, const std::vector<std::string>& local) {
    std::vector<std::string> v4, v6;
    for (const auto& net : local) (is_v6(net) ? v6 : v4).push_back(net);
    auto join = [](const std::vector<std::string>& list) {
        std::string out;
        for (const auto& item : list) out += (out.empty() ? "" : ", ") + item;
        return out;
    };
    std::string common = "\t\toifname \"lo\" accept\n";
    common += "\t\toifname \"" + siblings + "\" accept\n";
    common += "\t\tip daddr { " + join(v4) + " } accept\n";
    common += "\t\tip6 daddr { " + join(v6) + " } accept\n";
    const std::string refuse = "\t\treject with icmpx type admin-prohibited\n";
    std::string text =
        "\tchain fullout {\n\t\ttype filter hook output priority filter; policy accept;\n";
    text += common;
    text += "\t\tmeta mark and " + hex(TUNNEL_FWMARK) + " == " + hex(TUNNEL_FWMARK) + " accept\n";
    text += "\t\tudp sport 68 udp dport 67 accept\n";
    text += "\t\tudp sport 546 udp dport 547 accept\n";
    text +=
        "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } "
        "accept\n";
    text += refuse + "\t}\n";
    text += "\tchain fullfwd {\n\t\ttype filter hook forward priority filter; policy accept;\n";
    text += common + refuse + "\t}\n";
    return text;
}

std::string guard_script(const std::string& interface, const std::vector<std::string>& addresses,
                         const std::string& siblings,
                         const std::optional<std::vector<std::string>>& full_local) {
    const std::string table = guard_table_for(interface);
    const std::string mark = hex(TUNNEL_FWMARK);
    std::string text = "add table inet " + table + "\ndelete table inet " + table + "\n";
    text += "table inet " + table + " {\n";
    text += "\tchain preraw {\n\t\ttype filter hook prerouting priority raw; policy accept;\n";
    for (const auto& address : addresses) {
        const std::string bare = address.substr(0, address.find('/'));
        text += fmt::format("\t\t{} daddr {} iifname != \"lo\" iifname != \"{}\" drop\n",
                            is_v6(address) ? "ip6" : "ip", bare, siblings);
    }
    text += "\t}\n";
    text +=
        "\tchain premangle {\n\t\ttype filter hook prerouting priority mangle; policy accept;\n";
    // Masked both ways, so marks another tool keeps in the same packet or
    // connection survive ours.
    text += "\t\tmeta l4proto udp ct mark and " + mark + " == " + mark +
            " meta mark set meta mark or " + mark + "\n\t}\n";
    text +=
        "\tchain postmangle {\n\t\ttype filter hook postrouting priority mangle; policy accept;\n";
    text += "\t\tmeta l4proto udp meta mark and " + mark + " == " + mark +
            " ct mark set ct mark or " + mark + "\n\t}\n";
    if (full_local) text += full_tunnel_chains(siblings, *full_local);
    text += "}\n";
    return text;
}

// Networks the device reaches directly: the main table's link-scope routes
// (the LAN, container bridges) and the link-local ranges. Read when a full
// tunnel comes up.
std::vector<std::string> directly_connected(const std::string& ip_json_v4,
                                            const std::string& ip_json_v6) {
    std::vector<std::string> out = {"169.254.0.0/16", "224.0.0.0/24", "255.255.255.255",
                                    "fe80::/10", "ff02::/16"};
    for (const std::string* text : {&ip_json_v4, &ip_json_v6}) {
        const Json routes = Json::parse(*text, nullptr, false);
        if (!routes.is_array()) continue;
        for (const auto& route : routes) {
            if (!route.is_object() || !route.contains("dst") || !route["dst"].is_string()) continue;
            const std::string dst = route["dst"].get<std::string>();
            if (dst == "default" || route.contains("gateway") ||
                route.value("type", "unicast") != "unicast")
                continue;
            // Only what the kernel derived from an address on a link: a
            // direct route someone added by hand is no proof of a LAN.
            if (route.value("protocol", "") != "kernel") continue;
            if (dst.rfind("fe80:", 0) == 0) continue;
            if (std::find(out.begin(), out.end(), dst) == out.end()) out.push_back(dst);
        }
    }
    return out;
}

// Whether IPv6 can be configured on `interface`: the host may have it off
// entirely (no /proc/net/if_inet6) or for this interface (disable_ipv6).
bool ipv6_usable(const std::string& interface) {
    if (::access("/proc/net/if_inet6", F_OK) != 0) return false;
    const auto value =
        atomic_io::read_file("/proc/sys/net/ipv6/conf/" + interface + "/disable_ipv6");
    return value && value->rfind('0', 0) == 0;
}

// The tool's text with our mark in its [Interface] section (always its first
// line): the first handshake already carries it, which the kill switch's
// peer exception and the routing rules both rely on.
std::string with_mark(const std::string& setconf) {
    const auto end = setconf.find('\n');
    if (end == std::string::npos) return setconf;
    return setconf.substr(0, end + 1) + "FwMark = " + hex(TUNNEL_FWMARK) + "\n" +
           setconf.substr(end + 1);
}

// The tool's configuration, private key included, in an anonymous memory file
// the tool opens through /proc: the key never reaches a disk, a command line
// or the tool's standard input (a socket, which `wg` cannot open by name).
class MemoryFile {
  public:
    explicit MemoryFile(const std::string& text) {
        fd_ = ::memfd_create("qm-wg", MFD_CLOEXEC);
        if (fd_ < 0)
            throw TunnelError("cannot make a memory file for the configuration", SETUP_REASON);
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n <= 0) {
                ::close(fd_);
                throw TunnelError("cannot write the configuration to memory", SETUP_REASON);
            }
            done += static_cast<std::size_t>(n);
        }
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    std::string path() const { return fmt::format("/proc/{}/fd/{}", ::getpid(), fd_); }

  private:
    int fd_ = -1;
};

class WireGuardBackend final : public platform_dispatch::TunnelBackend {
  public:
    explicit WireGuardBackend(WireGuardOptions options) : options_(std::move(options)) {}

    platform_dispatch::WireGuardKeyPair generate_keypair() override { return wg_keys::generate(); }

    void up(const std::string& interface, const std::string& config) override {
        check_name(interface);
        const SplitConfig split = split_config(config);
        std::lock_guard lock(mutex_);
        Budget budget(*this, interface, true);
        // The configuration is written before anything else of the interface
        // exists and removed after everything else: without it and without
        // the interface, nothing of a previous one is left to clear.
        if (exists(interface) || fs::exists(config_path(interface))) remove(interface);
        // Written before the interface exists: a crash in between leaves an
        // interface a later run can still attribute and remove.
        write_config(interface, split.stored);
        try {
            create(interface);
            // The mark rides in the configuration (with_mark), so the first
            // handshake already carries it.
            MemoryFile secret(with_mark(split.setconf));
            run_tool("wg", {"setconf", interface, secret.path()}, {}, /*quote_error=*/false);
            const bool v6_on = ipv6_usable(interface);
            std::vector<std::string> addresses;
            bool v6_address = false;
            std::string batch;
            for (const auto& address : split.addresses) {
                // An IPv6 address on a host with IPv6 off cannot be added; its
                // routes are then refused below, like those of a grant
                // without one.
                if (is_v6(address) && !v6_on) continue;
                v6_address = v6_address || is_v6(address);
                addresses.push_back(host_address(address));
                batch += "address add " + addresses.back() + " dev " + interface + "\n";
            }
            batch += "link set dev " + interface;
            if (split.mtu) batch += " mtu " + std::to_string(*split.mtu);
            batch += " up\n";
            run_tool("ip", {"-batch", "-"}, batch);
            enable_src_valid_mark();
            std::optional<std::vector<std::string>> full_local;
            if (std::any_of(split.routes.begin(), split.routes.end(), is_default_route))
                full_local = directly_connected(
                    run_tool("ip", {"-j", "-4", "route", "show", "table", "main"}).out,
                    v6_on ? run_tool("ip", {"-j", "-6", "route", "show", "table", "main"}).out
                          : std::string());
            run_tool("nft", {"-f", "-"},
                     guard_script(interface, addresses, siblings(interface), full_local));
            route(interface, split.routes, false, true);
            route(interface, split.routes, true, v6_address);
            install_tunnel_resolvers(interface, split.dns, split.domains, resolver_options());
        } catch (...) {
            // The cleanup gets a budget of its own: one that ran out must not
            // leave half an interface behind.
            budget.renew(OPERATION_BUDGET);
            remove(interface);
            throw;
        }
    }

    void down(const std::string& interface) override {
        check_name(interface);
        std::lock_guard lock(mutex_);
        Budget budget(*this, interface, false);
        remove(interface);
    }

    bool sync(const std::string& interface, const std::string& config) override {
        check_name(interface);
        const SplitConfig split = split_config(config);
        std::lock_guard lock(mutex_);
        Budget budget(*this, interface, true);
        if (!exists(interface)) return false;
        // Only the peer may change in place: addresses and routes are written
        // when the interface is built, so any change there needs a rebuild.
        auto stored = atomic_io::read_file(config_path(interface));
        if (!stored) return false;
        SplitConfig before;
        try {
            before = split_config(*stored);
        } catch (const TunnelError&) {
            return false;
        }
        if (before.addresses != split.addresses || before.routes != split.routes ||
            before.mtu != split.mtu || before.dns != split.dns || before.domains != split.domains)
            return false;
        // The mark is the interface's, not the configuration's: with_mark
        // puts it back whatever the configuration said.
        MemoryFile secret(with_mark(split.setconf));
        run_tool("wg", {"syncconf", interface, secret.path()}, {}, /*quote_error=*/false);
        write_config(interface, split.stored);
        return true;
    }

    std::optional<bool> is_up(const std::string& interface) override {
        if (!valid_name(interface)) return false;
        return exists(interface);
    }

    Json state(const std::string& interface) override {
        check_name(interface);
        const os_posix::CommandResult r = run_tool("wg", {"show", interface, "dump"});
        return parse_dump(r.out);
    }

    std::optional<platform_dispatch::ManagedInterfaces> managed_interfaces(
        const std::string& prefix) override {
        struct if_nameindex* list = if_nameindex();
        if (list == nullptr) return std::nullopt;
        platform_dispatch::ManagedInterfaces found;
        for (auto* entry = list; entry->if_index != 0 || entry->if_name != nullptr; ++entry) {
            if (entry->if_name == nullptr) break;
            const std::string name = entry->if_name;
            if (name.rfind(prefix, 0) != 0) continue;
            found.names.push_back(name);
            if (valid_name(name) && config_is_ours(name)) found.managed.push_back(name);
        }
        if_freenameindex(list);
        // A configuration of ours whose interface is gone (its process killed,
        // a crash mid-teardown) still has rules, routes, a guard table and
        // perhaps resolvers on the host: listed too, so start-up's teardown
        // sweeps them.
        std::error_code ec;
        for (fs::directory_iterator it(config_dir(), ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path file = it->path();
            if (file.extension() != ".conf") continue;
            const std::string name = file.stem().string();
            if (name.rfind(prefix, 0) != 0 || !valid_name(name) || exists(name) ||
                !config_is_ours(name))
                continue;
            found.names.push_back(name);
            found.managed.push_back(name);
        }
        found.complete = true;
        return found;
    }

  private:
    static void check_name(const std::string& interface) {
        if (!valid_name(interface))
            throw TunnelError(fmt::format("'{}' is not an interface name", interface),
                              SETUP_REASON);
    }

    static bool exists(const std::string& interface) {
        return if_nametoindex(interface.c_str()) != 0;
    }

    fs::path config_dir() const {
        return options_.config_dir.empty() ? config::state_dir() / CONFIG_SUBDIR
                                           : options_.config_dir;
    }
    fs::path config_path(const std::string& interface) const {
        return config_dir() / (interface + ".conf");
    }

    void write_config(const std::string& interface, const std::string& text) {
        const fs::path dir = config_dir();
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec || ::chmod(dir.c_str(), 0700) != 0)
            throw TunnelError(fmt::format("cannot prepare {}", dir.string()), SETUP_REASON);
        atomic_io::atomic_write(config_path(interface), text, 0600);
    }

    // Ours: a regular file owned by this user that no one else may read or change.
    bool config_is_ours(const std::string& interface) const {
        struct stat st {};
        if (::lstat(config_path(interface).c_str(), &st) != 0) return false;
        return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
    }

    std::string tool(const std::string& name) const {
        for (const auto& dir : options_.search_path) {
            const fs::path candidate = fs::path(dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
        throw TunnelError(fmt::format("{} is not installed", name),
                          "Quillmarsh needs WireGuard tools that aren't installed on this device.");
    }

    os_posix::CommandResult run_tool(const std::string& name, std::vector<std::string> args,
                                     std::string_view input = {}, bool quote_error = true) const {
        args.insert(args.begin(), tool(name));
        os_posix::CommandOptions options;
        options.input = input;
        options.timeout = TOOL_TIMEOUT;
        if (current_budget.deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *current_budget.deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0))
                throw TunnelError(
                    fmt::format("{} ran out of its time budget before {} {}",
                                current_budget.subject, name, args.size() > 1 ? args[1] : ""),
                    SETUP_REASON);
            options.timeout = std::min(options.timeout, left);
        }
        os_posix::CommandResult r;
        try {
            r = os_posix::run_command(args, options);
        } catch (const std::system_error& e) {
            throw TunnelError(fmt::format("cannot start {}: {}", name, e.what()), SETUP_REASON);
        }
        if (!r.ok()) {
            // The configuration tools may echo what they were fed, which holds
            // the key: their output is left out of the message then.
            std::string detail =
                quote_error ? os_posix::first_line(r.err) : std::string("output withheld");
            throw TunnelError(
                fmt::format("{} {} failed (exit {}{}): {}", name, args.size() > 1 ? args[1] : "",
                            r.exit_code, r.timed_out ? ", timed out" : "", detail),
                SETUP_REASON);
        }
        return r;
    }

    bool try_tool(const std::string& name, std::vector<std::string> args,
                  std::string_view input = {}) const {
        try {
            run_tool(name, std::move(args), input);
            return true;
        } catch (const TunnelError&) {
            return false;
        }
    }

    void create(const std::string& interface) {
        if (!options_.userspace_only && kernel_wireguard_ != false) {
            // Without the kernel module the userspace implementation takes
            // over; a kernel that said no once is not asked again.
            if (try_tool("ip", {"link", "add", "dev", interface, "type", "wireguard"})) {
                kernel_wireguard_ = true;
                return;
            }
            if (kernel_wireguard_ != true && ::access("/sys/module/wireguard", F_OK) != 0)
                kernel_wireguard_ = false;
        }
        // wireguard-go makes the device and its control socket, then leaves a
        // detached copy of itself serving them and exits.
        run_tool("wireguard-go", {interface});
        if (!exists(interface))
            throw TunnelError(fmt::format("wireguard-go did not create {}", interface),
                              SETUP_REASON);
    }

    // Idempotent: whatever of the interface, its rules, its nftables table and
    // its stored configuration exists is removed; what does not is skipped.
    void remove(const std::string& interface) {
        // Resolvers are taken back only for a configuration that installed
        // some: a host whose resolver file we never touched stays untouched.
        if (auto stored = atomic_io::read_file(config_path(interface))) {
            try {
                if (!split_config(*stored).dns.empty())
                    remove_tunnel_resolvers(interface, resolver_options());
            } catch (const TunnelError&) {
            }
        }
        for (const char* f : {"-4", "-6"}) {
            for (const unsigned number :
                 {routing_table_for(interface), full_table_for(interface)}) {
                const std::string table = std::to_string(number);
                // A rule never names more than its table; the bound only
                // guards against a host that keeps answering yes.
                for (int i = 0; i < 8; ++i)
                    if (!try_tool("ip", {f, "rule", "del", "table", table})) break;
                // The last-resort routes outlive the device by design.
                try_tool("ip", {f, "route", "flush", "table", table});
            }
            // The main-table rule is shared by every full tunnel and goes
            // with the last of them; it is named by its whole selector, so
            // a rule of someone else's at the same preference stays.
            if (!rules_at(f, RULE_PREF_FULL))
                for (int i = 0; i < 8; ++i)
                    if (!try_tool("ip", {f, "rule", "del", "table", "main", "suppress_prefixlength",
                                         "0", "pref", std::to_string(RULE_PREF_SUPPRESS)}))
                        break;
        }
        const std::string guard = guard_table_for(interface);
        try_tool("nft", {"-f", "-"},
                 "add table inet " + guard + "\ndelete table inet " + guard + "\n");
        if (exists(interface)) run_tool("ip", {"link", "del", "dev", interface});
        std::error_code ec;
        fs::remove(config_path(interface), ec);
    }

    // Whether any rule sits at `pref`; a host that cannot be asked counts as
    // yes, which keeps the shared rule in place.
    bool rules_at(const char* family_flag, unsigned pref) const {
        try {
            return !run_tool("ip", {family_flag, "rule", "show", "pref", std::to_string(pref)})
                        .out.empty();
        } catch (const TunnelError&) {
            return true;
        }
    }

    // One family's routes into the interface's tables and the rules that lead
    // there, in one `ip -batch`: a stuck netlink costs one tool's time, not
    // one per route. Specific routes go into the interface's table, looked up
    // ahead of the main table; a full tunnel's default route into a table of
    // its own, looked up after the main table's specific routes (the LAN).
    //
    // Each route has a last-resort twin, unreachable at the highest metric:
    // when the device vanishes (its wireguard-go killed, a rebuild under way)
    // the kernel takes its routes with it, and without the twin the traffic
    // would fall through to the main table and leave in the clear. A family
    // the interface cannot carry (no address of that family in the grant, or
    // IPv6 off) gets only the twins, so programs are refused at once and fall
    // back to the other family instead of sending into a black hole.
    void route(const std::string& interface, const std::vector<std::string>& routes, bool v6,
               bool carried) {
        const std::string f = v6 ? "-6" : "-4";
        const std::string site_table = std::to_string(routing_table_for(interface));
        const std::string full_table = std::to_string(full_table_for(interface));
        const std::string mark = hex(TUNNEL_FWMARK);
        std::string batch;
        bool full = false, specific = false;
        for (const auto& r : routes) {
            if (is_v6(r) != v6) continue;
            const bool everything = is_default_route(r);
            full = full || everything;
            specific = specific || !everything;
            const std::string& table = everything ? full_table : site_table;
            if (carried)
                batch += "route replace " + r + " dev " + interface + " table " + table + "\n";
            batch += "route replace unreachable " + r + " table " + table + " metric " +
                     std::to_string(LAST_RESORT_METRIC) + "\n";
        }
        if (!full && !specific) return;
        const std::string not_ours = "rule add not fwmark " + mark + "/" + mark + " table ";
        if (specific)
            batch += not_ours + site_table + " pref " + std::to_string(RULE_PREF_SITE) + "\n";
        if (full) {
            if (!rules_at(f.c_str(), RULE_PREF_SUPPRESS))
                batch += "rule add table main suppress_prefixlength 0 pref " +
                         std::to_string(RULE_PREF_SUPPRESS) + "\n";
            batch += not_ours + full_table + " pref " + std::to_string(RULE_PREF_FULL) + "\n";
        }
        if (v6 && !carried && ::access("/proc/net/if_inet6", F_OK) != 0) {
            // No IPv6 on this host at all: nothing can leave by it to refuse.
            try_tool("ip", {f, "-batch", "-"}, batch);
            return;
        }
        run_tool("ip", {f, "-batch", "-"}, batch);
    }

    // The resolver tools run inside the operation's time budget too.
    static TunnelDnsOptions resolver_options() {
        TunnelDnsOptions options;
        options.deadline = current_budget.deadline;
        return options;
    }

    // The guard's idea of "one of our interfaces": every name with the
    // configured prefix when this interface has it, else this one alone.
    std::string siblings(const std::string& interface) const {
        const std::string& prefix = options_.interface_prefix;
        if (!prefix.empty() && interface.rfind(prefix, 0) == 0) return prefix + "*";
        return interface;
    }

    // Strict reverse-path filtering checks a packet's source with the mark it
    // arrived with only when this is set.
    static void enable_src_valid_mark() {
        const char* path = "/proc/sys/net/ipv4/conf/all/src_valid_mark";
        if (auto current = atomic_io::read_file(path); current && current->rfind('1', 0) == 0)
            return;
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        const bool done = fd >= 0 && ::write(fd, "1\n", 2) == 2;
        if (fd >= 0) ::close(fd);
        if (!done) throw TunnelError("cannot set src_valid_mark", SETUP_REASON);
    }

    // The deadline of the operation in progress on this thread. Per thread,
    // because the read-only calls (state) run tools without the lock and
    // outside any operation's budget.
    struct Deadline {
        std::optional<std::chrono::steady_clock::time_point> deadline;
        std::string subject;
    };
    static thread_local Deadline current_budget;

    class Budget {
      public:
        // A bring-up also ends by the caller's shared deadline, when one is
        // set; a teardown has its own budget whatever came before.
        Budget(const WireGuardBackend& owner, const std::string& interface, bool bring_up) {
            current_budget.subject = "work on " + interface;
            renew(owner.options_.budget);
            const auto shared = platform_dispatch::SharedBringUpDeadline::current();
            if (bring_up && shared && *shared < *current_budget.deadline)
                current_budget.deadline = shared;
        }
        ~Budget() { current_budget = {}; }
        Budget(const Budget&) = delete;
        Budget& operator=(const Budget&) = delete;
        void renew(std::chrono::milliseconds length) {
            current_budget.deadline = std::chrono::steady_clock::now() + length;
        }
    };

    static constexpr std::chrono::milliseconds TOOL_TIMEOUT{15000};
    static constexpr std::uint32_t LAST_RESORT_METRIC = 4294967295u;

    WireGuardOptions options_;
    std::mutex mutex_;
    std::optional<bool> kernel_wireguard_;  // under mutex_; unknown until first asked
};

thread_local WireGuardBackend::Deadline WireGuardBackend::current_budget;

}  // namespace

std::shared_ptr<platform_dispatch::TunnelBackend> make_wireguard_backend(WireGuardOptions options) {
    return std::make_shared<WireGuardBackend>(std::move(options));
}

std::shared_ptr<platform_dispatch::TunnelBackend> make_tunnel_backend() {
    return make_wireguard_backend({});
}

}  // namespace quillmarsh::os_linux
