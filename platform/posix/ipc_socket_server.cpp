#include "platform/posix/ipc_socket_server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "ipc/framing.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/log_router.h"

namespace fs = std::filesystem;

namespace quillmarsh::ipc {

struct UnixSocketTransport::Shared {
    Route route;
    std::string group;
    std::function<bool(std::optional<std::int64_t>)> authoriser;
    std::chrono::milliseconds timeout{CONNECTION_TIMEOUT};
    Event stop;
    std::atomic<std::size_t> active{0};
    std::chrono::milliseconds drain{STOP_DRAIN};
    // Request bytes received and not yet decoded, across every connection.
    std::atomic<std::size_t> bytes_in_flight{0};
    // A request read whole, on its way to a handler thread.
    struct Request {
        int fd = -1;
        std::optional<PeerCredentials> peer;
        std::string body;
    };
    // Descriptors of connections whose request is being handled; a
    // descriptor leaves before it is closed, so nothing acts on a reused
    // number.
    std::mutex connections_mutex;
    std::condition_variable drained;
    std::set<int> open_fds;
    std::size_t handling = 0;
    // Requests waiting for an idle thread, and the threads waiting for one;
    // under connections_mutex.
    std::deque<Request> pending;
    std::size_t idle_workers = 0;
    std::condition_variable work;
    // The accept loop sleeps until a connection arrives or stop() writes to
    // this pipe: an idle service wakes for nothing. Closed with the last
    // owner, so a loop still running after stop() gave up waiting for it
    // never polls a reused descriptor.
    int wake_read = -1, wake_write = -1;
    ~Shared() {
        if (wake_read >= 0) ::close(wake_read);
        if (wake_write >= 0) ::close(wake_write);
    }
};

namespace {

using Request = UnixSocketTransport::Shared::Request;

log_router::Logger server_logger() {
    return log_router::get_logger("ipc", "server");
}

// The symbolic name of an errno value ("EPERM"), or its number.
std::string errno_name(int error) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    if (const char* name = strerrorname_np(error)) return name;
#endif
    return std::to_string(error);
}

// getgrnam_r and getpwnam_r with a buffer that grows until the entry fits.
// Answers the error number (0 when the lookup ran; `found` says whether it hit).
template <class Entry, class Lookup>
int lookup_entry(Lookup lookup, Entry& entry, std::vector<char>& buffer, bool& found) {
    buffer.resize(1024);
    for (;;) {
        Entry* result = nullptr;
        const int error = lookup(&entry, buffer.data(), buffer.size(), &result);
        if (error == ERANGE && buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        found = error == 0 && result != nullptr;
        return error;
    }
}

// The group entry named `group`; `buffer` holds what it points to.
int find_group(const std::string& group, struct group& entry, std::vector<char>& buffer,
               bool& found) {
    return lookup_entry([&](struct group* e, char* b, std::size_t n,
                            struct group** r) { return getgrnam_r(group.c_str(), e, b, n, r); },
                        entry, buffer, found);
}

std::optional<gid_t> group_id(const std::string& group) {
    struct group entry {};
    std::vector<char> buffer;
    bool found = false;
    if (find_group(group, entry, buffer, found) != 0 || !found) return std::nullopt;
    return entry.gr_gid;
}

// The password database has one enumeration position per process.
std::mutex& passwd_walk_mutex() {
    static std::mutex mutex;
    return mutex;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left before `deadline` for poll(), rounded up so that a wait
// never ends just short of it; 0 once it has passed.
int poll_millis(Clock::time_point deadline, Clock::time_point now) {
    if (deadline <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<std::int64_t>(left, 60000));
}

// Sends `data` whole before `deadline` on a non-blocking descriptor. The bound
// is on the whole answer: a reader that takes one byte now and then cannot
// keep the thread longer than one that reads nothing.
void send_before(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            throw std::system_error(errno, std::generic_category(), "send");
        const auto now = Clock::now();
        if (now >= deadline)
            throw std::system_error(ETIMEDOUT, std::generic_category(), "send timed out");
        pollfd waiting{fd, POLLOUT, 0};
        if (::poll(&waiting, 1, poll_millis(deadline, now)) < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "poll");
    }
}

// One short frame sent without waiting: it fits the socket's buffer, and a
// caller that does not read it is not worth a thread.
void send_short_frame(int fd, const Json& envelope) {
    const std::string frame = encode(envelope);
    [[maybe_unused]] const ssize_t sent =
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string uid_text(std::optional<std::int64_t> uid) {
    return uid ? std::to_string(*uid) : "null";
}

bool admitted(const UnixSocketTransport::Shared& shared, std::optional<std::int64_t> uid) {
    if (shared.authoriser) return shared.authoriser(uid);
    const std::int64_t service_uid = static_cast<std::int64_t>(::geteuid());
    // Root and the service's own uid are admitted before the group matters;
    // only other callers cost a walk of the user database.
    if (!uid || *uid == 0 || *uid == service_uid) return peer_is_authorized(uid, service_uid, {});
    return peer_is_authorized(uid, service_uid, group_member_uids(shared.group));
}

void log_connection_failure(const std::exception& error) {
    log_router::log_exception(server_logger(), log_router::Level::Debug, "IPC connection failed",
                              error);
}

// Runs one request that was read whole and sends its answer. The body's bytes
// count against the server's cap until they are decoded.
void serve_request(UnixSocketTransport::Shared& shared, Request& request) {
    try {
        Json decoded;
        {
            const std::size_t size = request.body.size();
            std::string body = std::move(request.body);
            try {
                decoded = decode(body);
            } catch (...) {
                shared.bytes_in_flight.fetch_sub(size);
                throw;
            }
            shared.bytes_in_flight.fetch_sub(size);
        }
        // A request read while the server stops is answered, not run: what
        // it would act on is being torn down.
        const Json answer = shared.stop.is_set()
                                ? build_response(json_member(decoded, "request_id"), nullptr,
                                                 "refused", SERVICE_STOPPING)
                                : shared.route(decoded, request.peer);
        send_before(request.fd, encode(answer), Clock::now() + shared.timeout);
    } catch (const std::exception& error) {
        log_connection_failure(error);
    } catch (...) {
        server_logger()->debug("IPC connection failed\nunknown exception");
    }
}

// Serves a request, then waits a while for the next one rather than ending,
// so that a steady trickle of requests starts no threads. The thread counts
// itself idle before it closes the descriptor: a caller that connects again
// as soon as it has its answer finds it waiting. A request handed over after
// the stop is still taken: the stop waits for every open descriptor, and
// serving it refuses the request.
void worker(std::shared_ptr<UnixSocketTransport::Shared> shared, Request request) {
    for (;;) {
        serve_request(*shared, request);
        std::unique_lock<std::mutex> lock(shared->connections_mutex);
        // Leaves the set of open descriptors before closing, so stop() never
        // shuts down a reused number.
        shared->open_fds.erase(request.fd);
        ::close(request.fd);
        shared->active.fetch_sub(1);
        --shared->handling;
        const bool linger = shared->idle_workers < MAX_IDLE_WORKERS && !shared->stop.is_set();
        if (linger) ++shared->idle_workers;
        shared->drained.notify_all();
        if (!linger) return;
        shared->work.wait_for(lock, WORKER_LINGER,
                              [&] { return !shared->pending.empty() || shared->stop.is_set(); });
        --shared->idle_workers;
        if (shared->pending.empty()) return;
        request = std::move(shared->pending.front());
        shared->pending.pop_front();
    }
}

// Gives a request read whole to a handler thread. Answers false when
// MAX_CONNECTIONS requests are being handled already; the caller still owns
// the descriptor then.
bool hand_over(const std::shared_ptr<UnixSocketTransport::Shared>& shared, Request&& request) {
    const int fd = request.fd;
    const std::size_t size = request.body.size();
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(shared->connections_mutex);
        if (shared->handling >= MAX_CONNECTIONS) return false;
        ++shared->handling;
        shared->open_fds.insert(fd);
        // A waiting thread takes it; only when every thread is busy does a
        // new one start, so a slow request never holds up another.
        if (shared->idle_workers > shared->pending.size()) {
            shared->pending.push_back(std::move(request));
            queued = true;
        }
    }
    // After the lock is let go: a thread woken under it would only block
    // again on the mutex.
    if (queued) {
        shared->work.notify_one();
        return true;
    }
    try {
        std::thread(worker, shared, std::move(request)).detach();
    } catch (const std::system_error& error) {
        // No thread to serve it: the caller sees a closed connection.
        {
            std::lock_guard<std::mutex> lock(shared->connections_mutex);
            shared->open_fds.erase(fd);
            --shared->handling;
            shared->active.fetch_sub(1);
            shared->bytes_in_flight.fetch_sub(size);
            ::close(fd);
            shared->drained.notify_all();
        }
        log_router::log_exception(server_logger(), log_router::Level::Error,
                                  "could not start an IPC connection thread", error);
    }
    return true;
}

void apply_socket_mode(const fs::path& path, const std::string& group) {
    auto log = server_logger();
    const auto set_mode = [&](unsigned mode) {
        if (::chmod(path.c_str(), mode) != 0)
            throw std::system_error(errno, std::generic_category(),
                                    "could not set the mode of " + path.string());
    };
    const auto gid = group_id(group);
    if (!gid) {
        set_mode(SOCKET_MODE_PRIVATE);
        log->error(
            "group {} does not exist: the IPC socket stays private to uid {}, so the desktop UI "
            "cannot connect. Create it and add the console user: groupadd --system {} && "
            "usermod -aG {} <user>",
            group, static_cast<long long>(::geteuid()), group, group);
        return;
    }
    if (::chown(path.c_str(), static_cast<uid_t>(-1), *gid) != 0) {
        const int error = errno;
        set_mode(SOCKET_MODE_PRIVATE);
        log->error(
            "could not give the IPC socket to group {} ({}): it stays private, so the desktop UI "
            "cannot connect",
            group, errno_name(error));
        return;
    }
    set_mode(SOCKET_MODE_GROUP);
    log->info("IPC socket is readable by group {}", group);
}

bool make_wake_pipe(int (&ends)[2]) {
#ifdef __linux__
    return ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0;
#else
    if (::pipe(ends) != 0) return false;
    for (const int end : ends) {
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
        ::fcntl(end, F_SETFL, O_NONBLOCK);
    }
    return true;
#endif
}

// A connection still sending its request. The reader thread owns it until
// the request is whole; it holds a descriptor and the bytes received so far,
// never the length the header declares.
struct Incoming {
    int fd = -1;
    std::optional<PeerCredentials> peer;
    // Set once at accept: the whole request must arrive before it, however
    // the bytes are spread out.
    Clock::time_point deadline;
    unsigned char header[HEADER_SIZE] = {};
    std::size_t header_have = 0;
    bool header_done = false;
    std::size_t length = 0;
    std::string body;
};

enum class ReadStep { more, complete };

// Takes what the socket holds without blocking. Raises for a peer that
// closed, a framing error, or bytes that would take the server past its cap
// when `make_room` finds none.
template <class MakeRoom>
ReadStep read_some(UnixSocketTransport::Shared& shared, Incoming& in, char* chunk,
                   std::size_t chunk_size, MakeRoom make_room) {
    for (;;) {
        std::size_t want =
            in.header_done ? in.length - in.body.size() : HEADER_SIZE - in.header_have;
        if (in.header_done && want == 0) return ReadStep::complete;
        want = std::min(want, chunk_size);
        const ssize_t got = ::recv(in.fd, chunk, want, 0);
        if (got == 0) throw IpcValidationError(CLOSED_MID_FRAME);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadStep::more;
            throw std::system_error(errno, std::generic_category(), "recv");
        }
        const auto count = static_cast<std::size_t>(got);
        if (!in.header_done) {
            std::memcpy(in.header + in.header_have, chunk, count);
            in.header_have += count;
            if (in.header_have == HEADER_SIZE) {
                in.length = frame_length(
                    std::string_view(reinterpret_cast<const char*>(in.header), HEADER_SIZE));
                in.header_done = true;
            }
            continue;
        }
        while (shared.bytes_in_flight.fetch_add(count) + count > MAX_BYTES_IN_FLIGHT) {
            shared.bytes_in_flight.fetch_sub(count);
            if (!make_room(in))
                throw std::system_error(ENOBUFS, std::generic_category(),
                                        "IPC requests being received are over the server's cap");
        }
        // Grown by doubling up to what has been declared, so a header alone
        // costs nothing and the buffer never outgrows the frame.
        if (in.body.size() + count > in.body.capacity())
            in.body.reserve(
                std::min(in.length, std::max(in.body.capacity() * 2, in.body.size() + count)));
        in.body.append(chunk, count);
    }
}

class Reader {
  public:
    Reader(std::shared_ptr<UnixSocketTransport::Shared> shared, int listen_fd)
        : shared_(std::move(shared)), listen_fd_(listen_fd), chunk_(new char[CHUNK]) {}
    ~Reader() {
        // Whoever is still sending a request when the server stops is cut off.
        for (auto& in : incoming_) drop(in);
    }

    void run() {
        while (!shared_->stop.is_set()) {
            const bool listening = Clock::now() >= backoff_until_;
            polled_.clear();
            polled_.push_back({shared_->wake_read, POLLIN, 0});
            // A negative descriptor is skipped by poll: backing off.
            polled_.push_back({listening ? listen_fd_ : -1, POLLIN, 0});
            for (const auto& in : incoming_) polled_.push_back({in.fd, POLLIN, 0});
            // Accepted in order with one time-out, so the oldest ends first.
            int wait = -1;
            const auto now = Clock::now();
            if (!incoming_.empty()) wait = poll_millis(incoming_.front().deadline, now);
            if (!listening) {
                const int backoff = poll_millis(backoff_until_, now);
                wait = wait < 0 ? backoff : std::min(wait, backoff);
            }
            const int ready = ::poll(polled_.data(), polled_.size(), wait);
            if (shared_->stop.is_set()) break;
            if (ready < 0 && errno != EINTR) {
                log_router::log_exception(
                    server_logger(), log_router::Level::Error, "IPC poll failed",
                    std::system_error(errno, std::generic_category(), "poll"));
                back_off(Clock::now());
                continue;
            }
            if (ready > 0) read_ready();
            expire(Clock::now());
            std::erase_if(incoming_, [](const Incoming& in) { return in.fd < 0; });
            if (ready > 0 && listening && polled_[1].revents != 0) accept_some();
        }
    }

  private:
    static constexpr std::size_t CHUNK = 65536;

    void drop(Incoming& in) {
        if (in.fd < 0) return;
        ::close(in.fd);
        in.fd = -1;
        shared_->bytes_in_flight.fetch_sub(in.body.size());
        shared_->active.fetch_sub(1);
        in.body = std::string();
    }

    void read_ready() {
        for (std::size_t i = 0; i < incoming_.size(); ++i) {
            Incoming& in = incoming_[i];
            if (polled_[i + 2].revents == 0 || in.fd < 0) continue;
            try {
                const auto make_room = [this](const Incoming& reading) {
                    return drop_largest_other(reading);
                };
                if (read_some(*shared_, in, chunk_.get(), CHUNK, make_room) == ReadStep::complete)
                    complete(in);
            } catch (const std::exception& error) {
                log_connection_failure(error);
                drop(in);
            }
        }
    }

    void complete(Incoming& in) {
        Request request{in.fd, in.peer, std::move(in.body)};
        const std::size_t size = request.body.size();
        if (hand_over(shared_, std::move(request))) {
            in.fd = -1;
            busy_logged_ = false;
            return;
        }
        // Every handler slot is taken: the caller hears so at once rather
        // than waiting out its own time-out, and may try again.
        if (!busy_logged_) {
            server_logger()->warn("IPC busy: {} requests are being handled; refusing more",
                                  MAX_CONNECTIONS);
            busy_logged_ = true;
        }
        send_short_frame(in.fd, build_response(nullptr, nullptr, "busy", SERVICE_BUSY));
        in.body = std::string();
        shared_->bytes_in_flight.fetch_sub(size);
        drop(in);
    }

    void expire(Clock::time_point now) {
        for (auto& in : incoming_) {
            if (in.fd < 0 || in.deadline > now) continue;
            log_connection_failure(std::system_error(
                ETIMEDOUT, std::generic_category(),
                fmt::format("no whole request within {} ms", shared_->timeout.count())));
            drop(in);
        }
    }

    void back_off(Clock::time_point now) {
        backoff_ =
            backoff_.count() == 0 ? ACCEPT_BACKOFF_MIN : std::min(backoff_ * 2, ACCEPT_BACKOFF_MAX);
        backoff_until_ = now + backoff_;
    }

    // Over the cap on bytes in flight, the connection holding the most gives
    // way, unless that is the one reading: a short request then still gets
    // in while a few large ones fill the room.
    bool drop_largest_other(const Incoming& reading) {
        Incoming* largest = nullptr;
        for (auto& in : incoming_) {
            if (in.fd < 0 || in.body.size() <= reading.body.size()) continue;
            if (largest == nullptr || in.body.size() > largest->body.size()) largest = &in;
        }
        if (largest == nullptr) return false;
        log_connection_failure(std::system_error(
            ENOBUFS, std::generic_category(),
            "dropped: the IPC requests being received are over the server's cap"));
        drop(*largest);
        return true;
    }

    // The oldest connection still sending its request has had the longest to
    // do so; it makes room for a new one.
    bool drop_oldest() {
        for (auto& in : incoming_) {
            if (in.fd < 0) continue;
            log_connection_failure(std::system_error(
                EBUSY, std::generic_category(), "dropped to make room for a newer connection"));
            drop(in);
            return true;
        }
        return false;
    }

    void accept_some() {
        for (int n = 0; n < ACCEPT_BATCH; ++n) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                const int error = errno;
                // A client that gave up between poll and accept is no
                // failure of the listener.
                if (error == EINTR || error == ECONNABORTED) continue;
                if (error == EAGAIN || error == EWOULDBLOCK) break;
                // Out of descriptors: one held by a caller that has not sent
                // its request yet is given back before anything else waits.
                if ((error == EMFILE || error == ENFILE) && drop_oldest()) continue;
                // Whatever the failure, the endpoint must outlive it: the
                // listener is tried again after a pause that grows to a cap.
                back_off(Clock::now());
                if (!accept_failure_logged_) {
                    server_logger()->error("IPC accept failed ({}); trying again in {} ms",
                                           errno_name(error), backoff_.count());
                    accept_failure_logged_ = true;
                }
                break;
            }
            backoff_ = std::chrono::milliseconds{0};
            if (accept_failure_logged_) {
                server_logger()->info("IPC accepts connections again");
                accept_failure_logged_ = false;
            }
            try {
                admit(fd);
            } catch (const std::exception& error) {
                ::close(fd);
                log_router::log_exception(server_logger(), log_router::Level::Error,
                                          "IPC admission check failed", error);
            }
        }
        std::erase_if(incoming_, [](const Incoming& in) { return in.fd < 0; });
    }

    void admit(int fd) {
        const auto peer = peer_credentials(fd);
        const std::optional<std::int64_t> uid =
            peer ? std::optional<std::int64_t>(peer->uid) : std::nullopt;
        if (!admitted(*shared_, uid)) {
            server_logger()->warn("refusing IPC from uid {}", uid_text(uid));
            send_short_frame(fd, build_response(nullptr, nullptr, "unauthorized"));
            ::close(fd);
            return;
        }
        std::size_t live = 0;
        for (const auto& in : incoming_) live += in.fd >= 0 ? 1 : 0;
        if (live >= MAX_WAITING_CONNECTIONS) drop_oldest();
        shared_->active.fetch_add(1);
        Incoming in;
        in.fd = fd;
        in.peer = peer;
        in.deadline = Clock::now() + shared_->timeout;
        incoming_.push_back(std::move(in));
    }

    std::shared_ptr<UnixSocketTransport::Shared> shared_;
    const int listen_fd_;
    std::unique_ptr<char[]> chunk_;
    std::vector<Incoming> incoming_;  // oldest first
    std::vector<pollfd> polled_;
    std::chrono::milliseconds backoff_{0};
    Clock::time_point backoff_until_{};
    bool accept_failure_logged_ = false;
    bool busy_logged_ = false;
};

// The one thread that accepts connections and reads every request: a caller
// that sends slowly or not at all holds a descriptor and its bytes, never a
// thread. Whole requests go to handler threads.
void accept_loop(std::shared_ptr<UnixSocketTransport::Shared> shared, int listen_fd,
                 std::shared_ptr<Event> done) {
    pthread_setname_np(pthread_self(), "ipc-server");
    {
        Reader reader(shared, listen_fd);
        while (!shared->stop.is_set()) {
            try {
                reader.run();
            } catch (const std::exception& error) {
                // Memory ran out, or an admission check raised: the endpoint
                // outlives it and carries on after a pause.
                log_router::log_exception(server_logger(), log_router::Level::Error,
                                          "IPC reader failed", error);
                shared->stop.wait_for(ACCEPT_BACKOFF_MAX);
            }
        }
    }
    done->set();
}

}  // namespace

std::optional<PeerCredentials> peer_from_xucred(const unsigned char* record, std::size_t size) {
    if (record == nullptr || size != XUCRED_SIZE) {
        server_logger()->debug("could not read peer credentials");
        return std::nullopt;
    }
    std::uint32_t version = 0, uid = 0, first_group = 0;
    std::int16_t groups = 0;
    std::memcpy(&version, record, 4);
    std::memcpy(&uid, record + 4, 4);
    std::memcpy(&groups, record + 8, 2);
    std::memcpy(&first_group, record + 12, 4);
    if (version != 0) {
        server_logger()->error("unexpected xucred version {}; refusing the peer", version);
        return std::nullopt;
    }
    return PeerCredentials{-1, static_cast<std::int64_t>(uid),
                           groups > 0 ? static_cast<std::int64_t>(first_group) : -1};
}

std::optional<PeerCredentials> peer_credentials(int fd) {
#if defined(SO_PEERCRED) && defined(__linux__)
    struct ucred cred {};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != 12) {
        server_logger()->debug("could not read peer credentials");
        return std::nullopt;
    }
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
#elif defined(__APPLE__)
    // LOCAL_PEERCRED (1) at level SOL_LOCAL (0).
    unsigned char record[XUCRED_SIZE] = {};
    socklen_t size = sizeof record;
    if (::getsockopt(fd, 0, 1, record, &size) != 0) {
        server_logger()->debug("could not read peer credentials");
        return std::nullopt;
    }
    return peer_from_xucred(record, size);
#else
    (void)fd;
    const char* platform = "this platform";
    server_logger()->error("no peer-credential mechanism on {}; refusing every caller", platform);
    return std::nullopt;
#endif
}

std::set<std::int64_t> group_member_uids(const std::string& group) {
    std::set<std::int64_t> uids;
    auto log = server_logger();
    struct group entry {};
    std::vector<char> buffer;
    bool found = false;
    const int error = find_group(group, entry, buffer, found);
    if (error != 0 && error != ENOENT && error != ESRCH) {
        log->warn("could not resolve group {}; treating it as empty", group);
        return uids;
    }
    if (!found) return uids;
    const gid_t gid = entry.gr_gid;

    for (char** name = entry.gr_mem; name != nullptr && *name != nullptr; ++name) {
        struct passwd user {};
        std::vector<char> user_buffer;
        bool user_found = false;
        lookup_entry([&](struct passwd* e, char* b, std::size_t n,
                         struct passwd** r) { return getpwnam_r(*name, e, b, n, r); },
                     user, user_buffer, user_found);
        if (user_found)
            uids.insert(static_cast<std::int64_t>(user.pw_uid));
        else
            log->debug("group {} lists unknown user '{}'", group, *name);
    }

    std::lock_guard<std::mutex> lock(passwd_walk_mutex());
    ::setpwent();
    std::vector<char> walk_buffer(4096);
    for (;;) {
        struct passwd user {};
        struct passwd* result = nullptr;
        const int walk_error = ::getpwent_r(&user, walk_buffer.data(), walk_buffer.size(), &result);
        if (walk_error == ERANGE && walk_buffer.size() < (1u << 24)) {
            walk_buffer.resize(walk_buffer.size() * 2);
            continue;
        }
        if (walk_error != 0 || result == nullptr) {
            if (walk_error != 0 && walk_error != ENOENT)
                log->debug("could not enumerate the password database");
            break;
        }
        if (user.pw_gid == gid) uids.insert(static_cast<std::int64_t>(user.pw_uid));
    }
    ::endpwent();
    return uids;
}

std::unique_ptr<ServerTransport> make_platform_transport(const IpcServerOptions& options) {
    return std::make_unique<UnixSocketTransport>(options);
}

UnixSocketTransport::UnixSocketTransport(IpcServerOptions options)
    : shared_(std::make_shared<Shared>()) {
    shared_->group = std::move(options.group);
    shared_->authoriser = std::move(options.authoriser);
    shared_->timeout = options.connection_timeout;
    shared_->drain = options.stop_drain;
    path_ = options.socket_path ? *options.socket_path : socket_path();
}

UnixSocketTransport::~UnixSocketTransport() {
    if (started_ && !stopped_) {
        try {
            stop();
        } catch (...) {
        }
    }
}

std::size_t UnixSocketTransport::active_connections() const {
    return shared_->active.load();
}

void UnixSocketTransport::start(Route route) {
    if (started_) throw std::logic_error("an IPC transport is started once");
    started_ = true;
    shared_->route = std::move(route);
    const fs::path dir = path_.parent_path();
    if (!dir.empty() && !fs::exists(dir)) fs::create_directories(dir);
    std::error_code ignored;
    // A socket left by a crashed run.
    if (fs::symlink_status(path_, ignored).type() != fs::file_type::not_found) fs::remove(path_);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string native = path_.string();
    if (native.size() >= sizeof address.sun_path)
        throw std::system_error(ENAMETOOLONG, std::generic_category(),
                                "IPC socket path is too long: " + native);
    std::memcpy(address.sun_path, native.c_str(), native.size() + 1);

    // Non-blocking: the accept loop takes every queued connection, then polls.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "creating the IPC socket");
    try {
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::system_error(errno, std::generic_category(), "binding " + native);
        try {
            // Before listen: nothing can connect under a wrong mode.
            apply_socket_mode(path_, shared_->group);
        } catch (...) {
            fs::remove(path_, ignored);
            throw;
        }
        if (::listen(fd, LISTEN_BACKLOG) != 0) {
            const int error = errno;
            fs::remove(path_, ignored);
            throw std::system_error(error, std::generic_category(), "listening on " + native);
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    int wake[2] = {-1, -1};
    if (!make_wake_pipe(wake)) {
        const int error = errno;
        ::close(fd);
        fs::remove(path_, ignored);
        throw std::system_error(error, std::generic_category(), "creating the IPC wake pipe");
    }
    shared_->wake_read = wake[0];
    shared_->wake_write = wake[1];
    listen_fd_ = fd;
    accept_done_ = std::make_shared<Event>();
    accept_thread_ = std::thread(accept_loop, shared_, fd, accept_done_);
    server_logger()->info("IPC listening on {}", native);
}

bool UnixSocketTransport::stop() {
    if (stopped_) return active_connections() == 0;
    stopped_ = true;
    shared_->stop.set();
    {
        // Under the lock, so no waiting thread misses the wake-up.
        std::lock_guard<std::mutex> lock(shared_->connections_mutex);
        shared_->work.notify_all();
    }
    // Wakes the accept loop, which sleeps without a time-out.
    if (shared_->wake_write >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(shared_->wake_write, &byte, 1);
    }
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (accept_thread_.joinable()) {
        if (accept_done_->wait_for(STOP_JOIN))
            accept_thread_.join();
        else
            accept_thread_.detach();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    if (started_) {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    // Callers still sending their request were cut off as the accept thread
    // ended; one whose request is being handled still gets its answer.
    std::unique_lock<std::mutex> lock(shared_->connections_mutex);
    if (!shared_->drained.wait_for(lock, shared_->drain,
                                   [this] { return shared_->open_fds.empty(); })) {
        server_logger()->error("{} IPC request(s) still running {} ms after the stop",
                               shared_->open_fds.size(), shared_->drain.count());
        return false;
    }
    return true;
}

}  // namespace quillmarsh::ipc
