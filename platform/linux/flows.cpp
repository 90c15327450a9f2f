/*
 * Builds one JSON picture of the TCP and UDP sockets and of the processes that hold them.
 * LinuxFlows::snapshot runs take, which first fills a vector of SockRow from the kernel, then
 * hands the inodes found there to scan_processes, and last turns the rows into JSON. The socket
 * inode is the key that joins the two halves. Nothing but the options is kept between calls. A
 * refused dump or an exception ends in the unavailable shape, not in half a table.
 */
#include "platform/linux/flows.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "flows/socket_table.h"
#include "platform/linux/netlink.h"
#include "utils/log_router.h"

namespace quillmarsh::os_linux {
namespace {

log_router::Logger flows_logger() {
    return log_router::get_logger("flows", "linux");
}

// Owns one descriptor and closes it on scope exit, which the early returns and continues below
// rely on. Copying is deleted because two owners would close the same number twice, and the second
// close could hit a descriptor opened since. A failed open's negative value may be held; it is not
// closed.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Addresses stay in network byte order, an IPv4 one in the first of the four words; the ports are
// already in host order.
struct SockRow {
    std::uint8_t protocol;  // IPPROTO_TCP or IPPROTO_UDP
    std::uint8_t family;
    std::uint8_t state;
    std::uint16_t sport, dport;
    std::uint32_t src[4], dst[4];
    std::uint32_t uid;
    std::uint32_t inode;
};

// One sock_diag dump; false when the kernel refused it or the socket failed.
bool dump(netlink::Socket& socket, std::uint8_t family, std::uint8_t protocol,
          std::vector<SockRow>& out) {
    inet_diag_req_v2 request{};
    request.sdiag_family = family;
    request.sdiag_protocol = protocol;
    // All state bits are set, so listening and TIME_WAIT sockets are dumped too, not just
    // established ones.
    request.idiag_states = ~0u;
    return socket.dump(SOCK_DIAG_BY_FAMILY,
                       std::string_view(reinterpret_cast<const char*>(&request), sizeof request),
                       [&](const nlmsghdr& h) {
                           // The length is checked before the payload is read as an inet_diag_msg;
                           // a shorter or different message is skipped and the dump goes on.
                           if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                               h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                               return;
                           const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(&h));
                           SockRow row{};
                           row.protocol = protocol;
                           row.family = m->idiag_family;
                           row.state = m->idiag_state;
                           row.sport = ntohs(m->id.idiag_sport);
                           row.dport = ntohs(m->id.idiag_dport);
                           std::memcpy(row.src, m->id.idiag_src, sizeof row.src);
                           std::memcpy(row.dst, m->id.idiag_dst, sizeof row.dst);
                           row.uid = m->idiag_uid;
                           row.inode = m->idiag_inode;
                           out.push_back(row);
                       });
}

// inet_ntop reads 4 bytes for AF_INET and 16 for AF_INET6, so the same four-word array serves
// both.
std::string address_text(std::uint8_t family, const std::uint32_t* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, bytes, text, sizeof text);
    return text;
}

// The whole file, small; nullopt when unreadable.
std::optional<std::string> read_small(int dir, const char* name) {
    Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    char buffer[4096];
    std::string out;
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
        // Tested after each append, so at most 65536 + 4096 bytes are held; longer text is cut
        // short without an error.
        if (out.size() > (1 << 16)) break;
    }
    return out;
}

// Field 22 of /proc/PID/stat (clock ticks after boot). The name in field 2
// may hold spaces and parentheses, so fields are counted after the last ')'.
std::optional<unsigned long long> start_time(int dir) {
    const auto stat = read_small(dir, "stat");
    if (!stat) return std::nullopt;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::size_t pos = close + 1;
    // In "42 (a) b) S 1 ..." the last ')' stands before S, so S is field 3 and counting goes on
    // from there. Text that ends before field 22 gives nullopt.
    for (int field = 3; field <= 22; ++field) {
        while (pos < stat->size() && (*stat)[pos] == ' ') ++pos;
        const std::size_t start = pos;
        while (pos < stat->size() && (*stat)[pos] != ' ') ++pos;
        if (start == pos) return std::nullopt;
        if (field == 22) {
            try {
                return std::stoull(stat->substr(start, pos - start));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

// The newline in the search ties the match to a line start. stoll skips the tab and stops at the
// next blank, so "Uid:\t1000\t1001" gives 1000, the real uid, which the kernel lists first.
std::optional<long long> real_uid(int dir) {
    const auto status = read_small(dir, "status");
    if (!status) return std::nullopt;
    const auto at = status->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    try {
        return std::stoll(status->substr(at + 5));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A failed lookup is cached as an empty string too, so a uid without a name is asked for once per
// snapshot and not once per process.
std::string user_name(long long uid, std::unordered_map<long long, std::string>& cache) {
    if (auto it = cache.find(uid); it != cache.end()) return it->second;
    std::string name;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(4096);
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found && found->pw_name)
        name = found->pw_name;
    cache.emplace(uid, name);
    return name;
}

class LinuxFlows final : public platform_dispatch::FlowsBackend {
  public:
    explicit LinuxFlows(FlowsOptions options) : options_(std::move(options)) {}

    // Both handlers fall through to the unavailable answer; this is also where the exception
    // scan_processes throws for an unlistable proc_root ends.
    Json snapshot() override {
        try {
            return take();
        } catch (const std::exception& error) {
            flows_logger()->warn("could not read the socket table: {}", error.what());
        } catch (...) {
            flows_logger()->warn("could not read the socket table");
        }
        return unavailable();
    }

  private:
    // Has the same top-level keys as a good snapshot, so a reader can index both alike; coverage
    // is an empty object because nothing was counted.
    static Json unavailable() {
        Json out = Json::object();
        out["rows"] = Json::array();
        out["inode_to_pid"] = Json::object();
        out["processes"] = Json::object();
        out["privileged"] = ::geteuid() == 0;
        out["coverage"] = Json::object();
        out["available"] = false;
        return out;
    }

    Json take() {
        std::vector<SockRow> sockets;
        sockets.reserve(1024);
        {
            netlink::Socket socket(NETLINK_SOCK_DIAG);
            if (!socket.is_open()) {
                flows_logger()->warn("could not open a sock_diag socket: {}", std::strerror(errno));
                return unavailable();
            }
            // Four dumps fill one vector, and one refusal discards them all: a table without its
            // UDP rows would otherwise look like a host that has none.
            for (std::uint8_t protocol : {IPPROTO_TCP, IPPROTO_UDP})
                for (std::uint8_t family : {AF_INET, AF_INET6})
                    if (!dump(socket, family, protocol, sockets)) {
                        flows_logger()->warn("the kernel refused a socket-table dump");
                        return unavailable();
                    }
        }

        // Inode 0 marks a socket that no process holds any more, such as one in TIME_WAIT, so it
        // is left out and its row stays without a process.
        std::unordered_set<std::uint32_t> wanted;
        wanted.reserve(sockets.size() * 2);
        for (const auto& s : sockets)
            if (s.inode != 0) wanted.insert(s.inode);

        Json inode_to_pid = Json::object();
        Json processes = Json::object();
        long long scanned = 0, unreadable = 0;
        scan_processes(wanted, inode_to_pid, processes, scanned, unreadable);

        // Room first: a row is a vector of pairs with a const key, which
        // growing would copy member by member, and there are thousands.
        Json rows = Json::array();
        rows.get_ref<Json::array_t&>().reserve(sockets.size());
        for (const auto& s : sockets) {
            Json row = object_with_room(9);
            const bool tcp = s.protocol == IPPROTO_TCP;
            row["protocol"] = tcp ? "tcp" : "udp";
            row["family"] = s.family == AF_INET ? 4 : 6;
            row["local_ip"] = address_text(s.family, s.src);
            row["local_port"] = s.sport;
            row["remote_ip"] = address_text(s.family, s.dst);
            row["remote_port"] = s.dport;
            row["state"] = flows::socket_table::tcp_state_name(s.state);
            row["inode"] = s.inode;
            row["uid"] = s.uid;
            rows.push_back(std::move(row));
        }

        Json out = Json::object();
        out["rows"] = std::move(rows);
        out["inode_to_pid"] = std::move(inode_to_pid);
        out["processes"] = std::move(processes);
        out["privileged"] = ::geteuid() == 0;
        // A process that vanished before its start time was read is in neither count.
        out["coverage"] = Json{{"processes", scanned},
                               {"unreadable_processes", unreadable},
                               {"complete", unreadable == 0}};
        out["available"] = true;
        return out;
    }

    // Walks proc_root once. Each process has its start time read, then its descriptors searched
    // for wanted inodes, and only a holder of at least one has its identity read. Owners are
    // recorded after the identity succeeded, so inode_to_pid does not name a pid that processes
    // lacks.
    void scan_processes(const std::unordered_set<std::uint32_t>& wanted, Json& inode_to_pid,
                        Json& processes, long long& scanned, long long& unreadable) {
        DIR* proc = ::opendir(options_.proc_root.c_str());
        if (!proc) throw std::runtime_error("cannot list " + options_.proc_root);
        std::unordered_map<long long, std::string> users;
        std::unordered_map<std::uint32_t, long long> owners;
        std::vector<std::uint32_t> held;
        char link[64];
        while (dirent* entry = ::readdir(proc)) {
            const char* name = entry->d_name;
            // Keeps the numeric folders: the first character rules out "self" and "..", and the
            // end test below rejects a name such as "12ab".
            if (name[0] < '1' || name[0] > '9') continue;
            char* end = nullptr;
            const long long pid = std::strtoll(name, &end, 10);
            if (*end != '\0') continue;
            // The process's files are opened relative to this descriptor and not by a new path, so
            // a folder that later appears under the same pid is not picked up halfway.
            Fd dir(::openat(::dirfd(proc), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (dir.get() < 0) continue;  // it exited meanwhile
            const auto started = start_time(dir.get());
            if (!started) continue;
            ++scanned;

            held.clear();
            const int fd_dir = ::openat(dir.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd_dir < 0) {
                if (errno == EACCES || errno == EPERM) ++unreadable;
                continue;
            }
            // On success the DIR owns fd_dir and closedir closes it; only a failure leaves it to
            // be closed by hand.
            DIR* fds = ::fdopendir(fd_dir);
            if (!fds) {
                ::close(fd_dir);
                continue;
            }
            // The folder opens with CAP_DAC_READ_SEARCH alone, but each link
            // in it needs the right to trace the process: a process whose
            // links cannot be read was not looked at, however its folder
            // opened.
            bool links_refused = false;
            while (dirent* fd_entry = ::readdir(fds)) {
                if (fd_entry->d_name[0] == '.') continue;
                // One byte is held back for the terminator, which readlinkat does not write. A
                // longer target is cut, which is harmless because its first 8 characters already
                // decide whether it is a socket.
                const ssize_t n = ::readlinkat(fd_dir, fd_entry->d_name, link, sizeof link - 1);
                if (n < 0 && (errno == EACCES || errno == EPERM)) links_refused = true;
                // "socket:[12345]"
                if (n < 9 || std::memcmp(link, "socket:[", 8) != 0) continue;
                link[n] = '\0';
                const unsigned long inode = std::strtoul(link + 8, nullptr, 10);
                if (wanted.count(static_cast<std::uint32_t>(inode)))
                    held.push_back(static_cast<std::uint32_t>(inode));
            }
            ::closedir(fds);
            if (links_refused) ++unreadable;
            if (held.empty()) continue;

            if (options_.between_reads) options_.between_reads(pid);
            Json process = identity(dir.get(), pid, *started, users);
            if (process.is_null()) continue;  // gone, or the pid now names another process
            // A socket shared after a fork stays with the first holder.
            for (auto inode : held) owners.emplace(inode, pid);
            processes[std::to_string(pid)] = std::move(process);
        }
        ::closedir(proc);
        // Keys are unique by construction, so they are appended without the
        // object's per-key search (linear in an insertion-ordered map).
        auto& map = inode_to_pid.get_ref<Json::object_t&>();
        map.reserve(owners.size());
        for (const auto& [inode, pid] : owners)
            map.Container::emplace_back(std::to_string(inode), Json(pid));
    }

    // The start time is read last: if it equals the one taken before the descriptors, everything
    // read in between belongs to the same process. A missing comm or a changed start time drops
    // the process, while a missing exe or uid only becomes null.
    Json identity(int dir, long long pid, unsigned long long started,
                  std::unordered_map<long long, std::string>& users) {
        auto comm = read_small(dir, "comm");
        char exe[4096];
        const ssize_t n = ::readlinkat(dir, "exe", exe, sizeof exe - 1);
        const auto uid = real_uid(dir);
        const auto again = start_time(dir);
        if (!comm || !again || *again != started) return nullptr;
        while (!comm->empty() && (comm->back() == '\n' || comm->back() == '\0')) comm->pop_back();
        Json p = Json::object();
        p["pid"] = pid;
        p["name"] = *comm;
        // Null for a kernel thread, which has no program file, and for a link that may not be
        // read.
        p["path"] = n > 0 ? Json(std::string(exe, static_cast<std::size_t>(n))) : Json(nullptr);
        p["uid"] = uid ? Json(*uid) : Json(nullptr);
        // Null when the uid could not be read, but an empty string when the uid has no account
        // name.
        p["user"] = uid ? Json(user_name(*uid, users)) : Json(nullptr);
        p["start_time"] = started;
        p["signer"] = nullptr;
        p["provenance"] = nullptr;
        return p;
    }

    FlowsOptions options_;
};

}  // namespace

std::shared_ptr<platform_dispatch::FlowsBackend> make_flows_backend(FlowsOptions options) {
    return std::make_shared<LinuxFlows>(std::move(options));
}

}  // namespace quillmarsh::os_linux
