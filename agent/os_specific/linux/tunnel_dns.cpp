#include "os_specific/linux/tunnel_dns.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "os_specific/posix/command_runner.h"
#include "utils/errors.h"
#include "utils/log_router.h"
#include "utils/text.h"

namespace quillmarsh::os_linux {
namespace {

constexpr const char* RESOLVER_REASON =
    "Quillmarsh couldn't point name lookups at your firewall's resolvers, so it didn't connect. "
    "It will keep trying.";

log_router::Logger tunnel_dns_logger() {
    return log_router::get_logger("tunnel", "tunnel_dns");
}

// Runs a tool; raises TunnelError on any failure.
void run(const TunnelDnsOptions& options, const std::string& name,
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
        throw TunnelError(fmt::format("cannot start {}: {}", name, e.what()), RESOLVER_REASON);
    }
    if (!r.ok())
        throw TunnelError(
            fmt::format("{} {} failed (exit {}{}): {}", name, args.empty() ? "" : args.front(),
                        r.exit_code, r.timed_out ? ", timed out" : "", os_posix::first_line(r.err)),
            RESOLVER_REASON);
}

bool is_unix_socket(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

ResolverManager resolver_manager(const TunnelDnsOptions& options) {
    if (is_unix_socket(options.resolved_socket) &&
        os_posix::find_program("resolvectl", options.search_path))
        return ResolverManager::Resolved;
    if (os_posix::find_program("resolvconf", options.search_path))
        return ResolverManager::Resolvconf;
    return ResolverManager::None;
}

std::vector<std::string> checked_servers(const std::vector<std::string>& servers) {
    std::vector<std::string> out;
    for (const auto& server : servers) {
        std::array<unsigned char, 16> bytes{};
        std::array<char, INET6_ADDRSTRLEN> text{};
        const int family = server.find(':') == std::string::npos ? AF_INET : AF_INET6;
        if (server.size() > 64 || ::inet_pton(family, server.c_str(), bytes.data()) != 1 ||
            !::inet_ntop(family, bytes.data(), text.data(), text.size()))
            throw TunnelError("a configured resolver is not an IP address", RESOLVER_REASON);
        out.emplace_back(text.data());
    }
    return out;
}

std::string resolvconf_entry(const std::vector<std::string>& servers) {
    std::string out;
    for (const auto& server : checked_servers(servers)) out += "nameserver " + server + "\n";
    return out;
}

std::vector<std::string> routing_domain_args(const std::string& interface,
                                             const std::vector<std::string>& domains) {
    std::vector<std::string> args = {"domain", interface, "~."};
    for (const auto& domain : domains) {
        if (!text::is_domain_name(domain))
            throw TunnelError("a configured domain is not a DNS name", RESOLVER_REASON);
        const std::string routed = "~" + domain;
        if (std::find(args.begin(), args.end(), routed) == args.end()) args.push_back(routed);
    }
    return args;
}

void install_tunnel_resolvers(const std::string& interface, const std::vector<std::string>& servers,
                              const std::vector<std::string>& domains,
                              const TunnelDnsOptions& options) {
    if (servers.empty()) return;
    const std::vector<std::string> checked = checked_servers(servers);
    routing_domain_args(interface, domains);  // refuses a bad domain before anything changes
    switch (resolver_manager(options)) {
        case ResolverManager::Resolved: {
            std::vector<std::string> args = {"dns", interface};
            args.insert(args.end(), checked.begin(), checked.end());
            run(options, "resolvectl", args);
            run(options, "resolvectl", routing_domain_args(interface, domains));
            break;
        }
        case ResolverManager::Resolvconf:
            // -x: while the tunnel is up its resolvers are the only ones used.
            run(options, "resolvconf", {"-a", interface, "-m", "0", "-x"},
                resolvconf_entry(checked));
            break;
        case ResolverManager::None:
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
        tunnel_dns_logger()->debug("resolvers of {} not removed: {}", interface, error.what());
    }
}

}  // namespace quillmarsh::os_linux
