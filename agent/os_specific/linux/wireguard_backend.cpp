#include "os_specific/linux/wireguard_backend.h"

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

#include "os_specific/linux/tunnel_dns.h"
#include "os_specific/linux/wg_text.h"
#include "os_specific/posix/command_runner.h"
#include "os_specific/wg_keys.h"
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
std::string guard_script(const std::string& interface, const std::vector<std::string>& addresses) {
    const std::string table = guard_table_for(interface);
    const std::string mark = hex(TUNNEL_FWMARK);
    std::string text = "add table inet " + table + "\ndelete table inet " + table + "\n";
    text += "table inet " + table + " {\n";
    text += "\tchain preraw {\n\t\ttype filter hook prerouting priority raw; policy accept;\n";
    // The address may sit on several of our interfaces (one per site): what
    // counts is that it is configured on the one the packet came in by.
    for (const auto& address : addresses) {
        const std::string bare = address.substr(0, address.find('/'));
        text += fmt::format(
            "\t\t{} daddr {} fib daddr . iif type != local fib saddr type != local drop\n",
            is_v6(address) ? "ip6" : "ip", bare);
    }
    text += "\t}\n";
    text +=
        "\tchain premangle {\n\t\ttype filter hook prerouting priority mangle; policy accept;\n";
    text += "\t\tmeta l4proto udp ct mark " + mark + " meta mark set ct mark\n\t}\n";
    text +=
        "\tchain postmangle {\n\t\ttype filter hook postrouting priority mangle; policy accept;\n";
    text += "\t\tmeta l4proto udp meta mark " + mark + " ct mark set meta mark\n\t}\n";
    text += "}\n";
    return text;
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
        Budget budget(*this, interface);
        remove(interface);
        // Written before the interface exists: a crash in between leaves an
        // interface a later run can still attribute and remove.
        write_config(interface, split.stored);
        try {
            create(interface);
            MemoryFile secret(split.setconf);
            run_tool("wg", {"setconf", interface, secret.path()}, {}, /*quote_error=*/false);
            run_tool("wg", {"set", interface, "fwmark", hex(TUNNEL_FWMARK)});
            std::vector<std::string> addresses;
            for (const auto& address : split.addresses) {
                addresses.push_back(host_address(address));
                run_tool("ip",
                         {family(address), "address", "add", addresses.back(), "dev", interface});
            }
            std::vector<std::string> link = {"link", "set", "dev", interface};
            if (split.mtu) {
                link.push_back("mtu");
                link.push_back(std::to_string(*split.mtu));
            }
            link.push_back("up");
            run_tool("ip", link);
            enable_src_valid_mark();
            run_tool("nft", {"-f", "-"}, guard_script(interface, addresses));
            for (const bool v6 : {false, true}) route(interface, split.routes, v6);
            install_tunnel_resolvers(interface, split.dns);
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
        Budget budget(*this, interface);
        remove(interface);
    }

    bool sync(const std::string& interface, const std::string& config) override {
        check_name(interface);
        const SplitConfig split = split_config(config);
        std::lock_guard lock(mutex_);
        Budget budget(*this, interface);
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
            before.mtu != split.mtu || before.dns != split.dns)
            return false;
        MemoryFile secret(split.setconf);
        run_tool("wg", {"syncconf", interface, secret.path()}, {}, /*quote_error=*/false);
        // The mark is the interface's, not the configuration's: set it again
        // whatever the tool did with it.
        run_tool("wg", {"set", interface, "fwmark", hex(TUNNEL_FWMARK)});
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

    static std::string family(const std::string& cidr) {
        return cidr.find(':') == std::string::npos ? "-4" : "-6";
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
        if (!options_.userspace_only) {
            // Without the kernel module the userspace implementation takes over.
            if (try_tool("ip", {"link", "add", "dev", interface, "type", "wireguard"})) return;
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
                if (!split_config(*stored).dns.empty()) remove_tunnel_resolvers(interface);
            } catch (const TunnelError&) {
            }
        }
        const std::string table = std::to_string(routing_table_for(interface));
        for (const char* f : {"-4", "-6"}) {
            // A rule never names more than its table; the bound only guards
            // against a host that keeps answering yes.
            for (int i = 0; i < 8; ++i)
                if (!try_tool("ip", {f, "rule", "del", "table", table})) break;
            // The main-table rule is shared by every full tunnel and goes
            // with the last of them.
            if (!rules_at(f, RULE_PREF_FULL))
                for (int i = 0; i < 8; ++i)
                    if (!try_tool("ip",
                                  {f, "rule", "del", "pref", std::to_string(RULE_PREF_SUPPRESS)}))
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

    // One family's routes into the interface's table and the rules that lead
    // there, in one `ip -batch`: a stuck netlink costs one tool's time, not
    // one per route.
    void route(const std::string& interface, const std::vector<std::string>& routes, bool v6) {
        const std::string f = v6 ? "-6" : "-4";
        const std::string table = std::to_string(routing_table_for(interface));
        const std::string mark = hex(TUNNEL_FWMARK);
        std::string batch;
        bool full = false, any = false;
        for (const auto& r : routes) {
            if (is_v6(r) != v6) continue;
            any = true;
            full = full || is_default_route(r);
            batch += "route replace " + r + " dev " + interface + " table " + table + "\n";
        }
        if (!any) return;
        if (full && !rules_at(f.c_str(), RULE_PREF_SUPPRESS))
            batch += "rule add table main suppress_prefixlength 0 pref " +
                     std::to_string(RULE_PREF_SUPPRESS) + "\n";
        batch += "rule add not fwmark " + mark + " table " + table + " pref " +
                 std::to_string(full ? RULE_PREF_FULL : RULE_PREF_SITE) + "\n";
        run_tool("ip", {f, "-batch", "-"}, batch);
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
        Budget(const WireGuardBackend& owner, const std::string& interface) {
            current_budget.subject = "work on " + interface;
            renew(owner.options_.budget);
        }
        ~Budget() { current_budget = {}; }
        Budget(const Budget&) = delete;
        Budget& operator=(const Budget&) = delete;
        void renew(std::chrono::milliseconds length) {
            current_budget.deadline = std::chrono::steady_clock::now() + length;
        }
    };

    static constexpr std::chrono::milliseconds TOOL_TIMEOUT{15000};

    WireGuardOptions options_;
    std::mutex mutex_;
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
