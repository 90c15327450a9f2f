/*
 * Points the host's name lookups at a tunnel's resolvers and takes them back. Installing checks
 * the addresses, picks systemd-resolved or resolvconf, runs its tool, then reads back what the
 * system reports and fails the bring-up unless the servers took effect. Nothing is remembered
 * between calls: removal looks for the manager again, so it needs the same options as the install.
 * Addresses from the configuration and from tool output go through the same canonical form, which
 * lets them be compared as plain strings.
 */
#include "os_specific/linux/tunnel_dns.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "os_specific/posix/command_runner.h"
#include "utils/errors.h"
#include "utils/log_router.h"

namespace quillmarsh::os_linux {
namespace {

constexpr const char* RESOLVER_REASON =
    "Quillmarsh couldn't point name lookups at your firewall's resolvers, so it didn't connect. "
    "It will keep trying.";

log_router::Logger tunnel_dns_logger() {
    return log_router::get_logger("tunnel", "tunnel_dns");
}

// Runs a tool and returns what it printed; raises TunnelError on any failure.
std::string run(const TunnelDnsOptions& options, const std::string& name,
                const std::vector<std::string>& args, std::string_view input = {}) {
    const auto program = os_posix::find_program(name, options.search_path);
    if (!program) throw TunnelError(fmt::format("{} is not installed", name), RESOLVER_REASON);
    std::vector<std::string> argv = {*program};
    argv.insert(argv.end(), args.begin(), args.end());
    os_posix::CommandOptions run_options;
    run_options.input = input;
    run_options.timeout = std::chrono::milliseconds(10000);
    os_posix::CommandResult r;
    try {
        r = os_posix::run_command(argv, run_options);
    } catch (const std::system_error& e) {
        // Turned into TunnelError so that callers such as WireGuardBackend::up meet the same type
        // whether a tool is missing, cannot start or fails.
        throw TunnelError(fmt::format("cannot start {}: {}", name, e.what()), RESOLVER_REASON);
    }
    if (!r.ok())
        throw TunnelError(
            fmt::format("{} {} failed (exit {}{}): {}", name, args.empty() ? "" : args.front(),
                        r.exit_code, r.timed_out ? ", timed out" : "", os_posix::first_line(r.err)),
            RESOLVER_REASON);
    return std::move(r.out);
}

bool is_unix_socket(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The address in canonical text form, or none when it is not one.
std::optional<std::string> canonical(std::string_view text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string address(text);
    std::array<unsigned char, 16> bytes{};
    std::array<char, INET6_ADDRSTRLEN> out{};
    // A colon decides the family, and the 16-byte buffer fits both. Going to bytes and back gives
    // one spelling for each address: "FD99:0:0::53" becomes "fd99::53".
    const int family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (::inet_pton(family, address.c_str(), bytes.data()) != 1 ||
        !::inet_ntop(family, bytes.data(), out.data(), out.size()))
        return std::nullopt;
    return std::string(out.data());
}

// "10.0.0.53#dns.example" or "fe80::1%3": the address alone.
std::string_view address_part(std::string_view token) {
    return token.substr(0, token.find_first_of("#%"));
}

// Order and extra entries do not matter. An empty wanted list counts as listed.
bool all_listed(const std::vector<std::string>& wanted, const std::vector<std::string>& listed) {
    return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& server) {
        return std::find(listed.begin(), listed.end(), server) != listed.end();
    });
}

// A file that cannot be opened reads as empty text, which lists no nameservers and so fails the
// checks after an install.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The installed servers did not take effect: take them away again (the
// caller tears the interface down, but a resolver entry outlives it) and
// fail the bring-up.
[[noreturn]] void not_in_effect(const std::string& interface, const TunnelDnsOptions& options,
                                const std::string& what) {
    // The removal is noexcept and logs its own failures, so the throw below still reports the
    // original cause.
    remove_tunnel_resolvers(interface, options);
    throw TunnelError(what, RESOLVER_REASON);
}

}  // namespace

std::vector<std::string> resolv_conf_nameservers(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword, value;
        // Lines with fewer than two words are skipped, and so are commented ones, whose first word
        // is not exactly "nameserver".
        if (!(words >> keyword >> value) || keyword != "nameserver") continue;
        if (auto address = canonical(address_part(value))) out.push_back(*address);
    }
    return out;
}

std::vector<std::string> resolvectl_link_servers(std::string_view text) {
    // "Link 7 (qmwg3f2a): 10.99.0.53 fd99::53"
    std::vector<std::string> out;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        // Searches for the bracket and colon together, because a lone colon also occurs inside
        // IPv6 addresses. The text after these two characters is the server list, which may be
        // empty.
        const auto colon = line.find("):");
        if (colon == std::string::npos) continue;
        std::istringstream words(line.substr(colon + 2));
        std::string word;
        while (words >> word)
            if (auto address = canonical(address_part(word))) out.push_back(*address);
    }
    return out;
}

// systemd-resolved needs both its live socket and its tool. It is tried first because on some
// systems resolvconf is only a front for it.
ResolverManager resolver_manager(const TunnelDnsOptions& options) {
    if (is_unix_socket(options.resolved_socket) &&
        os_posix::find_program("resolvectl", options.search_path))
        return ResolverManager::Resolved;
    if (os_posix::find_program("resolvconf", options.search_path))
        return ResolverManager::Resolvconf;
    return ResolverManager::None;
}

// Takes bare addresses only: a "#name" or "%zone" suffix is cut off when tool output is read, but
// raises here. One bad entry fails the whole list.
std::vector<std::string> checked_servers(const std::vector<std::string>& servers) {
    std::vector<std::string> out;
    for (const auto& server : servers) {
        auto address = canonical(server);
        if (!address)
            throw TunnelError("a configured resolver is not an IP address", RESOLVER_REASON);
        out.push_back(std::move(*address));
    }
    return out;
}

// Gives one "nameserver" line per address, in the given order, which is the format resolvconf
// reads on standard input.
std::string resolvconf_entry(const std::vector<std::string>& servers) {
    std::string out;
    for (const auto& server : checked_servers(servers)) out += "nameserver " + server + "\n";
    return out;
}

// A tool that fails midway raises without undoing the earlier steps. WireGuardBackend::up relies
// on its own remove for that, which calls remove_tunnel_resolvers when the stored configuration
// names resolvers.
void install_tunnel_resolvers(const std::string& interface, const std::vector<std::string>& servers,
                              const TunnelDnsOptions& options) {
    // Without servers the host's resolver setup is left alone, and a host with no manager is no
    // error.
    if (servers.empty()) return;
    // Checked before a tool runs, so a bad address raises while nothing has been changed.
    const std::vector<std::string> checked = checked_servers(servers);
    switch (resolver_manager(options)) {
        case ResolverManager::Resolved: {
            std::vector<std::string> args = {"dns", interface};
            args.insert(args.end(), checked.begin(), checked.end());
            run(options, "resolvectl", args);
            // The routing domain "~." sends lookups for all names to this link. With the servers
            // alone, other links' resolvers could still be asked.
            run(options, "resolvectl", {"domain", interface, "~."});
            // The same subcommand without servers prints the link's list instead of setting it.
            if (!all_listed(checked, resolvectl_link_servers(
                                         run(options, "resolvectl", {"dns", interface}))))
                not_in_effect(
                    interface, options,
                    fmt::format("systemd-resolved does not list the resolvers for {}", interface));
            // The stub, or resolved's own list of every link's servers.
            const auto used = resolv_conf_nameservers(read_text(options.resolv_conf));
            // One of the three is enough. If the file names only some other server, programs that
            // read it would bypass systemd-resolved, so the install is taken back even though the
            // link itself is set up correctly.
            if (!all_listed({"127.0.0.53"}, used) && !all_listed({"127.0.0.54"}, used) &&
                !all_listed(checked, used))
                not_in_effect(interface, options,
                              fmt::format("{} does not send lookups to systemd-resolved",
                                          options.resolv_conf.string()));
            break;
        }
        case ResolverManager::Resolvconf:
            // -x: while the tunnel is up its resolvers are the only ones used.
            run(options, "resolvconf", {"-a", interface, "-m", "0", "-x"},
                resolvconf_entry(checked));
            // openresolv answers 0 even when it could not write the file.
            if (!all_listed(checked, resolv_conf_nameservers(read_text(options.resolv_conf))))
                not_in_effect(interface, options,
                              fmt::format("resolvconf took the resolvers for {}, but {} does not "
                                          "list them",
                                          interface, options.resolv_conf.string()));
            break;
        case ResolverManager::None:
            // Thrown directly, since there is nothing installed to take away.
            throw TunnelError("neither systemd-resolved nor resolvconf is available",
                              RESOLVER_REASON);
    }
    tunnel_dns_logger()->info("installed {} resolver(s) for {}", checked.size(), interface);
}

void remove_tunnel_resolvers(const std::string& interface,
                             const TunnelDnsOptions& options) noexcept {
    try {
        switch (resolver_manager(options)) {
            case ResolverManager::Resolved:
                // Drops all of the link's settings at once, the servers and the "~." domain alike.
                run(options, "resolvectl", {"revert", interface});
                break;
            case ResolverManager::Resolvconf:
                // -f: no entry for the interface is not an error.
                run(options, "resolvconf", {"-d", interface, "-f"});
                break;
            case ResolverManager::None:
                break;
        }
    } catch (const std::exception& error) {
        // Logged and swallowed: callers use this during cleanup, where the steps that follow must
        // still run.
        tunnel_dns_logger()->debug("resolvers of {} not removed: {}", interface, error.what());
    }
}

}  // namespace quillmarsh::os_linux
