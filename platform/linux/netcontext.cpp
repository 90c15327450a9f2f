/*
 * Tells which network the host is on: the default route's gateway and interface, the local subnet
 * and the DNS suffix. LinuxNetcontext::observe returns its last reading until changed_locked
 * reports a reason to look again; then rearm_watch resets the change detection and read collects
 * anew. read calls default_route_view once per address family, which picks a route from one
 * netlink dump and a subnet from a second, and takes the suffix from the resolver files. The
 * watch, the marks and the last reading are shared state under one mutex.
 */
#include "platform/linux/netcontext.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>

#include "platform/linux/netlink.h"
#include "utils/atomic_io.h"
#include "utils/log_router.h"
#include "utils/text.h"

namespace quillmarsh::os_linux {
namespace {

constexpr std::size_t MAX_DOMAIN_LEN = 253;

log_router::Logger netcontext_logger() {
    return log_router::get_logger("misc", "netcontext");
}

// A route or address dump for `family`, every answer message to `each`.
bool route_dump(netlink::Socket& socket, std::uint16_t type, int family,
                const std::function<void(const nlmsghdr*)>& each) {
    rtgenmsg body{};
    body.rtgen_family = static_cast<unsigned char>(family);
    return socket.dump(type, std::string_view(reinterpret_cast<const char*>(&body), sizeof body),
                       [&](const nlmsghdr& h) { each(&h); });
}

std::string address_text(int family, const void* bytes) {
    std::array<char, INET6_ADDRSTRLEN> out{};
    if (!::inet_ntop(family, bytes, out.data(), out.size())) return {};
    return out.data();
}

// Empty for index 0, which means no interface, and for an interface that has gone since the dump;
// callers skip the route in both cases.
std::string interface_name(unsigned index) {
    std::array<char, IF_NAMESIZE> name{};
    if (index == 0 || !::if_indextoname(index, name.data())) return {};
    return name.data();
}

struct DefaultRoute {
    unsigned oif = 0;
    std::string gateway;  // may be empty: a device route
    std::uint32_t priority = std::numeric_limits<std::uint32_t>::max();
};

std::size_t address_size(int family) {
    return family == AF_INET ? 4 : 16;
}

// The usable default routes of the main table, as the route message holds them.
void read_default_route(const nlmsghdr* h, int family, const std::string& own_prefix,
                        std::optional<DefaultRoute>& best) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    // A destination length of 0 is what makes a route a default one; the unicast test leaves out
    // blackhole and unreachable routes.
    if (rt->rtm_family != family || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
    // This header field has only 8 bits. A larger table number comes in RTA_TABLE, which
    // overwrites it, so the table can be judged only after the attribute loop.
    std::uint32_t table = rt->rtm_table;
    std::vector<DefaultRoute> hops;
    DefaultRoute route;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        switch (a->rta_type) {
            case RTA_TABLE:
                if (RTA_PAYLOAD(a) >= sizeof(std::uint32_t))
                    std::memcpy(&table, RTA_DATA(a), sizeof table);
                break;
            case RTA_OIF:
                if (RTA_PAYLOAD(a) >= sizeof(int)) std::memcpy(&route.oif, RTA_DATA(a), 4);
                break;
            case RTA_GATEWAY:
                if (RTA_PAYLOAD(a) >= address_size(family))
                    route.gateway = address_text(family, RTA_DATA(a));
                break;
            case RTA_PRIORITY:
                if (RTA_PAYLOAD(a) >= sizeof(std::uint32_t))
                    std::memcpy(&route.priority, RTA_DATA(a), 4);
                break;
            case RTA_MULTIPATH: {
                auto* nh = static_cast<rtnexthop*>(RTA_DATA(a));
                int left = static_cast<int>(RTA_PAYLOAD(a));
                while (RTNH_OK(nh, left)) {
                    DefaultRoute hop;
                    hop.oif = static_cast<unsigned>(nh->rtnh_ifindex);
                    int alen = static_cast<int>(nh->rtnh_len - sizeof(rtnexthop));
                    for (auto* na = RTNH_DATA(nh); RTA_OK(na, alen); na = RTA_NEXT(na, alen))
                        if (na->rta_type == RTA_GATEWAY && RTA_PAYLOAD(na) >= address_size(family))
                            hop.gateway = address_text(family, RTA_DATA(na));
                    hops.push_back(hop);
                    // The remainder shrinks before nh moves on, since both steps need the length
                    // of the current hop.
                    left -= NLMSG_ALIGN(nh->rtnh_len);
                    nh = RTNH_NEXT(nh);
                }
                break;
            }
            default:
                break;
        }
    }
    if (table != RT_TABLE_MAIN) return;
    // A route without a multipath list becomes a single hop, so one loop serves both kinds. Hops
    // carry no priority of their own and take the route's.
    if (hops.empty()) hops.push_back(route);
    for (auto& hop : hops) {
        hop.priority = route.priority;
        const std::string name = interface_name(hop.oif);
        // Passes over tunnels named with own_prefix, so that the network beneath them is reported.
        // The prefix must not be empty, as that would match every name.
        if (name.empty() || name.rfind(own_prefix, 0) == 0) continue;
        // The comparison is strict, so of two routes with equal priority the one dumped first
        // stays. The break then limits each route to its first usable hop.
        if (!best || hop.priority < best->priority) best = hop;
        break;
    }
}

struct LocalAddress {
    std::array<unsigned char, 16> bytes{};
    int prefix = 0;
};

std::string network_of(int family, LocalAddress a) {
    const int bits = family == AF_INET ? 32 : 128;
    for (int bit = a.prefix; bit < bits; ++bit)
        a.bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
    return address_text(family, a.bytes.data()) + "/" + std::to_string(a.prefix);
}

bool contains(const LocalAddress& a, const std::array<unsigned char, 16>& address) {
    for (int bit = 0; bit < a.prefix; ++bit) {
        const auto mask = static_cast<unsigned char>(0x80u >> (bit % 8));
        if ((a.bytes[bit / 8] & mask) != (address[bit / 8] & mask)) return false;
    }
    return true;
}

// The interface's global addresses in the order the kernel lists them.
std::vector<LocalAddress> read_addresses(netlink::Socket& nl, int family, unsigned oif) {
    std::vector<LocalAddress> out;
    route_dump(nl, RTM_GETADDR, family, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWADDR) return;
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        if (ifa->ifa_family != family || ifa->ifa_index != oif ||
            ifa->ifa_scope != RT_SCOPE_UNIVERSE)
            return;
        LocalAddress local, address;
        bool have_local = false, have_address = false;
        int len = static_cast<int>(IFA_PAYLOAD(h));
        for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            // Guards the copies below, which read a full address of this family whatever length
            // the attribute states.
            if (RTA_PAYLOAD(a) < address_size(family)) continue;
            if (a->rta_type == IFA_LOCAL) {
                std::memcpy(local.bytes.data(), RTA_DATA(a), address_size(family));
                have_local = true;
            } else if (a->rta_type == IFA_ADDRESS) {
                std::memcpy(address.bytes.data(), RTA_DATA(a), address_size(family));
                have_address = true;
            }
        }
        // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's
        // on a point-to-point link and the same address elsewhere.
        if (!have_local && !have_address) return;
        LocalAddress chosen = have_local ? local : address;
        chosen.prefix = ifa->ifa_prefixlen;
        out.push_back(chosen);
    });
    return out;
}

// The network namespace of the calling thread, as (device, inode).
std::optional<std::pair<dev_t, ino_t>> thread_netns() {
    // Asks for the thread and not the process, because setns moves a single thread.
    struct stat st {};
    if (::stat("/proc/thread-self/ns/net", &st) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

// What identifies one version of a resolver file; a missing file is all zero.
struct FileMark {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    // Inode and ctime matter beside size and mtime: a file replaced by one of equal size, with its
    // mtime set back, still differs.
    bool operator==(const FileMark& other) const {
        return dev == other.dev && ino == other.ino && size == other.size &&
               mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec &&
               ctime.tv_sec == other.ctime.tv_sec && ctime.tv_nsec == other.ctime.tv_nsec;
    }
};

FileMark mark_of(const std::filesystem::path& file) {
    struct stat st {};
    FileMark mark;
    // stat follows symbolic links, so a linked resolver file is marked by its target. A file that
    // appears later differs from the zero mark and counts as a change.
    if (::stat(file.c_str(), &st) != 0) return mark;
    mark.dev = st.st_dev;
    mark.ino = st.st_ino;
    mark.size = st.st_size;
    mark.mtime = st.st_mtim;
    mark.ctime = st.st_ctim;
    return mark;
}

// Route and address changes, as the kernel announces them to a socket
// subscribed in one network namespace. Reading stays a dump per observation;
// this only tells whether a dump could answer differently.
constexpr unsigned WATCH_GROUPS =
    RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
// Drain at most this many reads per observation; a storm leaves the watch
// dirty rather than spinning.
constexpr int MAX_DRAIN_READS = 256;

// Caches one reading and the evidence that it still holds. read_at_ is set only after rearm_watch
// and a reading that found something, so when it has a value file_marks_ matches the resolver
// files one to one. The socket and marks belong to the namespace in watch_ns_.
class LinuxNetcontext final : public platform_dispatch::NetcontextBackend {
  public:
    explicit LinuxNetcontext(NetcontextOptions options) : options_(std::move(options)) {}
    ~LinuxNetcontext() override {
        if (watch_fd_ >= 0) ::close(watch_fd_);
    }
    LinuxNetcontext(const LinuxNetcontext&) = delete;
    LinuxNetcontext& operator=(const LinuxNetcontext&) = delete;

    // Does not use up the change: the answer stays true until observe has taken a new reading.
    bool may_have_changed() override {
        std::lock_guard<std::mutex> lock(watch_mutex_);
        return changed_locked();
    }

    // The last reading while nothing moved; status asks on every poll.
    Json observe() override {
        std::lock_guard<std::mutex> lock(watch_mutex_);
        if (!changed_locked()) return last_;
        // Before reading: whatever is announced after this point is news.
        rearm_watch();
        last_ = read();
        // Nothing seen may be a failed read: not worth keeping.
        read_at_.reset();
        if (!last_.empty()) read_at_ = std::chrono::steady_clock::now();
        return last_;
    }

  private:
    // Without a reading, a watch or a known namespace the answer is true, so a failing watch costs
    // extra dumps but does not freeze the result. max_age bounds the life of a reading even when
    // nothing is announced. Peeking leaves the announcement queued for rearm_watch to drain, and
    // dirty_ remembers an overflow that the kernel will not report again.
    bool changed_locked() {
        if (!read_at_ || watch_fd_ < 0 || dirty_) return true;
        if (std::chrono::steady_clock::now() - *read_at_ >= options_.max_age) return true;
        const auto ns = thread_netns();
        if (!ns || *ns != watch_ns_) return true;
        char byte = 0;
        const ssize_t n = ::recv(watch_fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // An announcement waits, or the socket overflowed (ENOBUFS, which
            // the kernel reports once): either way, read again.
            dirty_ = true;
            return true;
        }
        for (std::size_t i = 0; i < options_.resolver_files.size(); ++i)
            if (!(mark_of(options_.resolver_files[i]) == file_marks_[i])) return true;
        return false;
    }

    Json read() const {
        Json out = Json::object();
        const Json v4 = default_route_view(AF_INET, options_.own_prefix);
        const Json v6 = default_route_view(AF_INET6, options_.own_prefix);
        // IPv4 fills the top-level keys when it has a default route, and IPv6 only stands in for
        // it; both views are still given under their own keys.
        const Json& primary = !v4.empty() ? v4 : v6;
        for (const char* key : {"gateway_ip", "interface", "local_subnet"})
            if (primary.contains(key)) out[key] = primary[key];
        // The first file that yields a suffix wins; a file that is unreadable or names none is
        // passed over.
        for (const auto& file : options_.resolver_files) {
            const auto text = atomic_io::read_file(file);
            if (!text) continue;
            if (auto suffix = dns_suffix_from_resolv_conf(*text)) {
                out["dns_suffix"] = *suffix;
                break;
            }
        }
        if (!v4.empty()) out["ipv4"] = v4;
        if (!v6.empty()) out["ipv6"] = v6;
        return out;
    }

    // Subscribes in the calling thread's namespace (again, when the caller
    // moved), or empties the pending announcements; notes the resolver files.
    void rearm_watch() {
        const auto ns = thread_netns();
        dirty_ = false;
        if (watch_fd_ >= 0 && ns && *ns == watch_ns_) {
            alignas(nlmsghdr) std::array<char, 8192> buffer{};
            int reads = 0;
            for (; reads < MAX_DRAIN_READS; ++reads) {
                const ssize_t n = ::recv(watch_fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
                // An overflow or a signal does not mean the queue is empty, so both go on reading;
                // EAGAIN is the usual end.
                if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
                break;
            }
            // The queue may still hold something, so the next observation must read again.
            if (reads == MAX_DRAIN_READS) dirty_ = true;
        } else {
            // Reached on the first call, after a move to another namespace, or when the namespace
            // cannot be told. A socket stays in the namespace it was opened in, so it is replaced
            // and not reused.
            if (watch_fd_ >= 0) ::close(watch_fd_);
            watch_fd_ = -1;
            if (ns) {
                watch_ns_ = *ns;
                watch_fd_ = open_watch();
            }
        }
        // Marked before read opens the files, so a write during the reading shows up as a
        // difference next time.
        file_marks_.clear();
        for (const auto& file : options_.resolver_files) file_marks_.push_back(mark_of(file));
    }

    static int open_watch() {
        // Non-blocking, because it is only polled while the mutex is held. The bind below is what
        // subscribes it to the groups.
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd < 0) return -1;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = WATCH_GROUPS;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            netcontext_logger()->debug("cannot watch for network changes: {}",
                                       std::strerror(errno));
            ::close(fd);
            return -1;
        }
        return fd;
    }

    NetcontextOptions options_;
    std::mutex watch_mutex_;
    int watch_fd_ = -1;
    std::pair<dev_t, ino_t> watch_ns_{};
    bool dirty_ = false;
    std::vector<FileMark> file_marks_;
    Json last_;
    std::optional<std::chrono::steady_clock::time_point> read_at_;
};

}  // namespace

// An empty object means no usable default route. Because out lives outside the try, an exception
// after the route was chosen still returns the keys set so far.
Json default_route_view(int family, const std::string& own_prefix) {
    Json out = Json::object();
    try {
        netlink::Socket nl(NETLINK_ROUTE, std::chrono::seconds(1));
        std::optional<DefaultRoute> best;
        if (!route_dump(nl, RTM_GETROUTE, family, [&](const nlmsghdr* h) {
                read_default_route(h, family, own_prefix, best);
            })) {
            netcontext_logger()->debug("cannot read the IPv{} routes", family == AF_INET ? 4 : 6);
            return out;
        }
        if (!best) return out;
        const std::string name = interface_name(best->oif);
        if (name.empty()) return out;
        if (!best->gateway.empty()) out["gateway_ip"] = best->gateway;
        out["interface"] = name;
        const auto addresses = read_addresses(nl, family, best->oif);
        std::array<unsigned char, 16> gateway{};
        const bool have_gateway = !best->gateway.empty() &&
                                  ::inet_pton(family, best->gateway.c_str(), gateway.data()) == 1;
        const LocalAddress* chosen = nullptr;
        for (const auto& a : addresses)
            if (have_gateway && contains(a, gateway)) {
                chosen = &a;
                break;
            }
        if (!chosen && !addresses.empty()) chosen = &addresses.front();
        if (chosen) out["local_subnet"] = network_of(family, *chosen);
    } catch (const std::exception& error) {
        netcontext_logger()->debug("network observation failed: {}", error.what());
    }
    return out;
}

// From "search Corp.Example. lab.example" only the first name is used, one final dot is dropped,
// and the result is "corp.example". A later line whose first name is not a domain name clears an
// earlier find, while a bare "search" has no blank after trimming and is ignored.
std::optional<std::string> dns_suffix_from_resolv_conf(std::string_view text) {
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = text::trim(text.substr(start, end - start));
        // At the last line end is the text's size, so this steps past it and ends the loop.
        start = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        const auto space = line.find_first_of(" \t");
        if (space == std::string::npos) continue;
        const std::string keyword = line.substr(0, space);
        if (keyword != "search" && keyword != "domain") continue;
        const std::string rest = text::trim(line.substr(space));
        std::string first = rest.substr(0, rest.find_first_of(" \t"));
        if (!first.empty() && first.back() == '.') first.pop_back();
        // The last search or domain line is the one the resolver uses.
        found = text::is_domain_name(first) ? std::optional<std::string>(text::lower(first))
                                            : std::nullopt;
    }
    return found;
}

std::shared_ptr<platform_dispatch::NetcontextBackend> make_netcontext_backend(
    NetcontextOptions options) {
    // Keep the returned object between observations: the cached reading and the watch live in it,
    // and a new one starts with a full read.
    return std::make_shared<LinuxNetcontext>(std::move(options));
}

}  // namespace quillmarsh::os_linux
