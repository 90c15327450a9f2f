#include "os_specific/linux/wireguard_backend.h"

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

namespace {

constexpr const char* SETUP_REASON =
    "Quillmarsh couldn't set up the connection to your firewall. It will keep trying.";

bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
    });
}

std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (line.size() > 200) line.resize(200);
    return line;
}

bool is_default_route(const std::string& cidr) {
    return cidr == "0.0.0.0/0" || cidr == "::/0";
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
        remove(interface);
        // Written before the interface exists: a crash in between leaves an
        // interface a later run can still attribute and remove.
        write_config(interface, split.stored);
        try {
            create(interface);
            MemoryFile secret(split.setconf);
            run_tool("wg", {"setconf", interface, secret.path()}, {}, /*quote_error=*/false);
            unsigned table = routing_table_for(interface);
            const bool full =
                std::any_of(split.routes.begin(), split.routes.end(), is_default_route);
            if (full) run_tool("wg", {"set", interface, "fwmark", std::to_string(table)});
            for (const auto& address : split.addresses)
                run_tool("ip", {family(address), "address", "add", address, "dev", interface});
            std::vector<std::string> link = {"link", "set", "dev", interface};
            if (split.mtu) {
                link.push_back("mtu");
                link.push_back(std::to_string(*split.mtu));
            }
            link.push_back("up");
            run_tool("ip", link);
            for (const auto& route : split.routes) {
                if (is_default_route(route)) {
                    const std::string f = family(route);
                    const std::string t = std::to_string(table);
                    run_tool("ip", {f, "route", "replace", route, "dev", interface, "table", t});
                    run_tool("ip", {f, "rule", "add", "not", "fwmark", t, "table", t});
                    run_tool("ip",
                             {f, "rule", "add", "table", "main", "suppress_prefixlength", "0"});
                } else {
                    run_tool("ip", {family(route), "route", "replace", route, "dev", interface});
                }
            }
            install_tunnel_resolvers(interface, split.dns);
        } catch (...) {
            remove(interface);
            throw;
        }
    }

    void down(const std::string& interface) override {
        check_name(interface);
        std::lock_guard lock(mutex_);
        remove(interface);
    }

    bool sync(const std::string& interface, const std::string& config) override {
        check_name(interface);
        const SplitConfig split = split_config(config);
        std::lock_guard lock(mutex_);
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
        options.timeout = std::chrono::milliseconds(15000);
        os_posix::CommandResult r;
        try {
            r = os_posix::run_command(args, options);
        } catch (const std::system_error& e) {
            throw TunnelError(fmt::format("cannot start {}: {}", name, e.what()), SETUP_REASON);
        }
        if (!r.ok()) {
            // The configuration tools may echo what they were fed, which holds
            // the key: their output is left out of the message then.
            std::string detail = quote_error ? first_line(r.err) : std::string("output withheld");
            throw TunnelError(
                fmt::format("{} {} failed (exit {}{}): {}", name, args.size() > 1 ? args[1] : "",
                            r.exit_code, r.timed_out ? ", timed out" : "", detail),
                SETUP_REASON);
        }
        return r;
    }

    bool try_tool(const std::string& name, std::vector<std::string> args) const {
        try {
            run_tool(name, std::move(args));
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

    // Idempotent: whatever of the interface, its rules and its stored
    // configuration exists is removed; what does not is skipped.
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
            // Each full tunnel added one rule to its table and one rule that
            // keeps the main table's specific routes in force; both go.
            if (try_tool("ip", {f, "rule", "del", "not", "fwmark", table, "table", table}))
                try_tool("ip", {f, "rule", "del", "table", "main", "suppress_prefixlength", "0"});
        }
        if (exists(interface)) run_tool("ip", {"link", "del", "dev", interface});
        std::error_code ec;
        fs::remove(config_path(interface), ec);
    }

    WireGuardOptions options_;
    std::mutex mutex_;
};

}  // namespace

std::shared_ptr<platform_dispatch::TunnelBackend> make_wireguard_backend(WireGuardOptions options) {
    return std::make_shared<WireGuardBackend>(std::move(options));
}

std::shared_ptr<platform_dispatch::TunnelBackend> make_tunnel_backend() {
    return make_wireguard_backend({});
}

}  // namespace quillmarsh::os_linux
