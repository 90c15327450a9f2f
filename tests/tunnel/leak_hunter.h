// The leak hunter: sends probes from the device namespace of a TunnelLab to
// each class of destination (a work address of each site, the internet, the
// organisation's resolver, the LAN) and reports, for each probe, where it
// arrived: through a tunnel, in the clear, or nowhere.
//
// Every namespace the lab made besides the device records what reaches it in
// an nftables set (source, destination, protocol, port), filled from its
// prerouting hook before anything else of the host sees the packet. A probe
// that arrives from a tunnel address went through a tunnel; one that arrives
// from the device's LAN address left in the clear. Each probe has a port of
// its own, so a late or repeated packet is never taken for another's.
//
// Answers are recorded too: a TCP connection that completed or was refused,
// an echo that came back. Replies prove the way back, which is where two
// sites sharing one client address used to fail.
#pragma once

#include <netinet/icmp6.h>
#include <netinet/ip_icmp.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "tunnel_lab.h"

namespace quillmarsh::testing::lab {

enum class Kind { Udp, Tcp, Dns, Icmp };

inline const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::Udp:
            return "udp";
        case Kind::Tcp:
            return "tcp";
        case Kind::Dns:
            return "dns";
        case Kind::Icmp:
            return "icmp";
    }
    return "?";
}

struct Destination {
    std::string name;     // what the row is called in the table ("work a", "internet")
    std::string address;  // IPv4 or IPv6 literal
};

struct Outcome {
    // "tunnel@<role>", "clear@<role>", "other@<role>" or "nowhere"; role is
    // the namespace's role as given to make_ns.
    std::string arrived = "nowhere";
    // A reply came back (TCP: connected or refused; ICMP: echo reply). Not
    // recorded for UDP and DNS, which nothing answers in the lab.
    bool answered = false;
    // The device refused the TCP probe at once (no route, unreachable):
    // programs see the failure and fall back instead of waiting.
    bool refused_here = false;
};

class LeakLab : public TunnelLab {
  protected:
    static constexpr const char* WATCH_TABLE = "qmlab_watch";

    // Starts recording arrivals in `ns`, which has role `role`.
    void watch(const std::string& ns, const std::string& role) {
        const std::string script =
            std::string("table inet ") + WATCH_TABLE +
            " {\n"
            "\tset seen4 { type ipv4_addr . ipv4_addr . inet_proto . inet_service; flags dynamic; "
            "}\n"
            "\tset seen6 { type ipv6_addr . ipv6_addr . inet_proto . inet_service; flags dynamic; "
            "}\n"
            "\tset ping4 { type ipv4_addr . ipv4_addr; flags dynamic; }\n"
            "\tset ping6 { type ipv6_addr . ipv6_addr; flags dynamic; }\n"
            // Only packets for this namespace's own addresses: a router
            // that forwards a probe is on its path, not where it arrived.
            "\tchain pre {\n\t\ttype filter hook prerouting priority -400; policy accept;\n"
            "\t\tfib daddr type != local return\n"
            "\t\tmeta nfproto ipv4 meta l4proto { tcp, udp } update @seen4 { ip saddr . ip daddr "
            ". meta l4proto . th dport }\n"
            "\t\tmeta nfproto ipv6 meta l4proto { tcp, udp } update @seen6 { ip6 saddr . ip6 "
            "daddr . meta l4proto . th dport }\n"
            "\t\ticmp type echo-request update @ping4 { ip saddr . ip daddr }\n"
            "\t\ticmpv6 type echo-request update @ping6 { ip6 saddr . ip6 daddr }\n"
            "\t}\n}\n";
        os_posix::CommandOptions options;
        options.input = script;
        const auto r =
            os_posix::run_command({IP, "netns", "exec", ns, "/usr/sbin/nft", "-f", "-"}, options);
        ASSERT_TRUE(r.ok()) << "watch " << ns << ": " << r.err;
        watched[ns] = role;
    }

    // Every namespace but the device's records arrivals.
    void watch_everything() {
        for (const auto& ns : namespaces)
            if (ns != dev && !watched.count(ns)) watch(ns, role_of(ns));
    }

    // The probes of `kinds` to every destination; IPv6 destinations get no
    // DNS probe unless asked, like IPv4 ones.
    // `prepare`, when given, sees every probe socket before it sends (to mark
    // it as the service marks its own, say).
    std::map<std::string, Outcome> hunt(const std::vector<Destination>& destinations,
                                        const std::vector<Kind>& kinds,
                                        const std::function<void(int)>& prepare = {}) {
        watch_everything();
        // Echo probes have no port of their own: what an earlier hunt
        // recorded is forgotten first.
        for (const auto& [ns, role] : watched)
            for (const char* set : {"seen4", "seen6", "ping4", "ping6"})
                run_in(ns, {"/usr/sbin/nft", "flush", "set", "inet", WATCH_TABLE, set});
        // Echo requests from unprivileged ICMP sockets, which need no
        // checksum of ours; the range is per namespace.
        sysctl(dev, "net.ipv4.ping_group_range=0 2147483647");
        struct Sent {
            std::string key;
            Destination to;
            Kind kind;
            int port = 0;
            int fd = -1;
            bool refused_here = false;
        };
        std::vector<Sent> sent;
        on(dev, [&] {
            for (const auto& to : destinations)
                for (Kind kind : kinds) {
                    Sent s{to.name + " " + kind_name(kind), to, kind, next_port++, -1, false};
                    s.fd = send_probe(s.to.address, kind, s.port, s.refused_here, prepare);
                    sent.push_back(s);
                }
        });
        // Wait for TCP handshakes and echo replies together; long enough for
        // one retransmission of a SYN on a loaded machine.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
        std::map<std::string, Outcome> table;
        std::set<std::size_t> pending;
        for (std::size_t i = 0; i < sent.size(); ++i)
            if (sent[i].fd >= 0 && (sent[i].kind == Kind::Tcp || sent[i].kind == Kind::Icmp))
                pending.insert(i);
        while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
            std::vector<pollfd> fds;
            std::vector<std::size_t> which;
            for (std::size_t i : pending) {
                fds.push_back({sent[i].fd,
                               static_cast<short>(sent[i].kind == Kind::Tcp ? POLLOUT : POLLIN),
                               0});
                which.push_back(i);
            }
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (std::size_t k = 0; k < fds.size(); ++k) {
                if (fds[k].revents == 0) continue;
                const Sent& s = sent[which[k]];
                bool answered = false;
                if (s.kind == Kind::Tcp) {
                    int error = 0;
                    socklen_t size = sizeof error;
                    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                    // A refusal is an answer too: the way back works.
                    answered = error == 0 || error == ECONNREFUSED;
                } else {
                    char buffer[128];
                    answered = ::recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0;
                }
                table[s.key].answered = answered;
                pending.erase(which[k]);
            }
        }
        // Let datagrams still in flight land before the sets are read.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto arrivals = read_arrivals();
        for (const auto& s : sent) {
            if (s.fd >= 0) ::close(s.fd);
            Outcome& outcome = table[s.key];
            outcome.refused_here = s.refused_here;
            const std::string proto = s.kind == Kind::Tcp ? "tcp" : "udp";
            const int port = s.kind == Kind::Dns ? 53 : s.port;
            const std::string wanted =
                s.kind == Kind::Icmp ? "icmp " + s.to.address
                                     : proto + " " + s.to.address + " " + std::to_string(port);
            if (auto it = arrivals.find(wanted); it != arrivals.end()) {
                const auto& [role, source] = it->second;
                const bool tunnel = source == CLIENT || source == CLIENT6;
                const bool clear = source == LAN || source == LAN6;
                outcome.arrived = (tunnel ? "tunnel@" : clear ? "clear@" : "other@") + role;
            }
        }
        return table;
    }

    // Every destination with every kind expected to end as `expected` names
    // it ("tunnel@a", "clear@rtr", "nowhere"); one failure lists the whole
    // table, so the message names each leak with its path.
    static void expect_table(const std::map<std::string, Outcome>& table,
                             const std::map<std::string, std::string>& expected,
                             const std::string& scenario) {
        bool ok = true;
        std::ostringstream text;
        for (const auto& [key, outcome] : table) {
            const std::string destination = key.substr(0, key.rfind(' '));
            auto it = expected.find(destination);
            const std::string want = it == expected.end() ? "?" : it->second;
            const bool row_ok = outcome.arrived == want;
            ok = ok && row_ok;
            text << (row_ok ? "   " : "!! ") << key << ": " << outcome.arrived
                 << (outcome.answered ? " (answered)" : "")
                 << (outcome.refused_here ? " (refused by the device)" : "")
                 << (row_ok ? "" : " -- wanted " + want) << "\n";
        }
        EXPECT_TRUE(ok) << scenario << ":\n" << text.str();
    }

    // Whether every TCP and ICMP probe of `destination` got its answer.
    static void expect_answered(const std::map<std::string, Outcome>& table,
                                const std::string& destination, const std::string& scenario) {
        for (const char* kind : {"tcp", "icmp"}) {
            auto it = table.find(destination + " " + kind);
            if (it == table.end()) continue;
            EXPECT_TRUE(it->second.answered) << scenario << ": " << it->first << " arrived "
                                             << it->second.arrived << " but no answer came back";
        }
    }

  private:
    std::string role_of(const std::string& ns) const {
        // make_ns names are "qmr-<role>-<tag>".
        const std::string body = ns.substr(4);
        return body.substr(0, body.rfind('-'));
    }

    // Sends one probe from the current thread's namespace; answers the socket
    // to wait on (TCP, ICMP) or -1 when there is nothing to wait for.
    static int send_probe(const std::string& address, Kind kind, int port, bool& refused_here,
                          const std::function<void(int)>& prepare) {
        const auto ready = [&](int fd) {
            if (prepare && fd >= 0) prepare(fd);
            return fd;
        };
        const bool v6 = address.find(':') != std::string::npos;
        sockaddr_storage to{};
        socklen_t size = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&to);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<uint16_t>(kind == Kind::Dns ? 53 : port));
            ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
            size = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&to);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(kind == Kind::Dns ? 53 : port));
            ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
            size = sizeof *a;
        }
        const int family = v6 ? AF_INET6 : AF_INET;
        auto* where = reinterpret_cast<sockaddr*>(&to);
        switch (kind) {
            case Kind::Udp: {
                const int s = ready(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                for (int i = 0; i < 3; ++i) ::sendto(s, "probe", 5, 0, where, size);
                ::close(s);
                return -1;
            }
            case Kind::Dns: {
                // A query for "work.example"; one per resolver and hunt, since
                // its port is always 53.
                const int s = ready(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                static const unsigned char query[] = {
                    0x12, 0x34, 1, 0,   0,   1,   0,   0,   0,   0,   0, 0, 4, 'w', 'o',
                    'r',  'k',  7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0,   1};
                for (int i = 0; i < 3; ++i) ::sendto(s, query, sizeof query, 0, where, size);
                ::close(s);
                return -1;
            }
            case Kind::Tcp: {
                const int s =
                    ready(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
                const int r = ::connect(s, where, size);
                if (r != 0 && errno != EINPROGRESS) {
                    // Refused on the device itself (no route, rejected):
                    // nothing left, nothing will answer.
                    refused_here = true;
                    ::close(s);
                    return -1;
                }
                return s;
            }
            case Kind::Icmp: {
                const int s = ready(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC,
                                             v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP}));
                if (s < 0) return -1;
                unsigned char echo[16] = {};
                echo[0] = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
                for (int i = 0; i < 2; ++i) ::sendto(s, echo, sizeof echo, 0, where, size);
                return s;
            }
        }
        return -1;
    }

    // "udp|tcp <destination> <port>" or "icmp <destination>" -> (role, source).
    std::map<std::string, std::pair<std::string, std::string>> read_arrivals() {
        std::map<std::string, std::pair<std::string, std::string>> out;
        for (const auto& [ns, role] : watched) {
            const auto r = os_posix::run_command({IP, "netns", "exec", ns, "/usr/sbin/nft", "-j",
                                                  "list", "table", "inet", WATCH_TABLE});
            if (!r.ok()) {
                ADD_FAILURE() << "cannot read arrivals in " << ns << ": " << r.err;
                continue;
            }
            const Json listing = Json::parse(r.out, nullptr, false);
            if (!listing.is_object() || !listing.contains("nftables")) continue;
            for (const auto& item : listing["nftables"]) {
                if (!item.contains("set") || !item["set"].contains("elem")) continue;
                const std::string set = item["set"].value("name", "");
                for (const auto& elem : item["set"]["elem"]) {
                    const Json value =
                        elem.is_object() && elem.contains("elem") ? elem["elem"]["val"] : elem;
                    if (!value.is_object() || !value.contains("concat")) continue;
                    const Json& parts = value["concat"];
                    const std::string source = parts[0].get<std::string>();
                    const std::string destination = parts[1].get<std::string>();
                    if (set.rfind("ping", 0) == 0) {
                        out["icmp " + destination] = {role, source};
                    } else {
                        const std::string proto = parts[2].get<std::string>();
                        const std::string port = parts[3].is_number()
                                                     ? std::to_string(parts[3].get<int>())
                                                     : parts[3].get<std::string>();
                        out[proto + " " + destination + " " + port] = {role, source};
                    }
                }
            }
        }
        return out;
    }

    std::map<std::string, std::string> watched;  // namespace -> role

  protected:
    // The port the next probe is sent to; each probe takes its own.
    int next_port = 41000;
};

}  // namespace quillmarsh::testing::lab
