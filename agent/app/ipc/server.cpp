/*
 * Answers framed JSON requests from local callers, one per connection, over a Unix socket or a
 * Windows named pipe. On the socket, start() launches accept_loop, which gives each connection to
 * a waiting worker or a new thread; serve_connection admits the caller by uid, reads the request
 * and has route run the handler. These threads hold the Shared block by shared_ptr, so it outlives
 * the server object if they do. stop() sets the stop flag before it wakes anything, then waits a
 * limited time for open connections to finish.
 */
#include "ipc/server.h"

#include <fmt/format.h>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "ipc/framing.h"
#include "ipc/validators.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/log_router.h"

namespace fs = std::filesystem;

namespace quillmarsh::ipc {

// State common to the server object, the accept loop and the workers. The handlers and settings
// are filled in by the constructor, before any thread exists, and only read afterwards, so they
// need no lock; the connection bookkeeping further down does.
struct IpcServer::Shared {
    HandlerTable handlers;
    std::string group;
    std::function<bool(std::optional<std::int64_t>)> authoriser;
    std::chrono::milliseconds timeout{CONNECTION_TIMEOUT};
    Event stop;
    // Changed together with open_fds under connections_mutex; it is atomic so that
    // active_connections() can read it without the lock.
    std::atomic<std::size_t> active{0};
    std::chrono::milliseconds drain{STOP_DRAIN};
    // Descriptors of connections being served; a descriptor leaves before it
    // is closed, so stop() never shuts down a reused number.
    std::mutex connections_mutex;
    std::condition_variable drained;
    // Holds connections still waiting in pending as well as those being served, so stop() waits
    // for both.
    std::set<int> open_fds;
    // Accepted connections waiting for an idle thread, and the threads
    // waiting for one; under connections_mutex.
    std::deque<int> pending;
    // Goes down only when a waiting thread wakes and runs again, not when a connection is queued
    // for it. The number of threads still free is therefore idle_workers minus pending.size().
    std::size_t idle_workers = 0;
    std::condition_variable work;
#ifndef _WIN32
    // The accept loop sleeps until a connection arrives or stop() writes to
    // this pipe: an idle service wakes for nothing. Closed with the last
    // owner, so a loop still running after stop() gave up waiting for it
    // never polls a reused descriptor.
    int wake_read = -1, wake_write = -1;
    ~Shared() {
        if (wake_read >= 0) ::close(wake_read);
        if (wake_write >= 0) ::close(wake_write);
    }
#endif
};

namespace {

log_router::Logger server_logger() {
    return log_router::get_logger("ipc", "server");
}

#ifndef _WIN32
// The symbolic name of an errno value ("EPERM"), or its number.
std::string errno_name(int error) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    if (const char* name = strerrorname_np(error)) return name;
#endif
    return std::to_string(error);
}
#endif

// Tab, newline and the other control characters below 32 are missing because clean_reason has
// already dropped them before it asks.
bool is_unicode_space(std::uint32_t cp) {
    return cp == ' ' || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Turns a request into a response whatever the handler does: exceptions thrown inside the try
// block become error answers. Validation errors return their text and refusals a cleaned reason;
// anything else is logged and answered with a bare "internal error". The socket, the Windows pipe
// and dispatch() share this path.
Json route(const IpcServer::Shared& shared, const Json& request,
           const std::optional<PeerCredentials>& peer) {
    const Json request_id = json_member(request, "request_id");
    if (!peer) {
        server_logger()->error(
            "dispatch called with no authenticated peer; refusing \u2014 the transport must "
            "authenticate first");
        return build_response(request_id, nullptr, "unauthorized");
    }
    try {
        const std::string name = validators::validate_method(json_member(request, "method"));
        const auto handler = shared.handlers.find(name);
        if (handler == shared.handlers.end())
            return build_response(request_id, nullptr, "unknown method");
        // A payload that is_falsy accepts becomes an empty object, so a handler is always given an
        // object.
        Json payload = json_member(request, "payload");
        if (is_falsy(payload))
            payload = Json::object();
        else if (!payload.is_object())
            return build_response(request_id, nullptr, "invalid payload");
        // The handler runs on the connection's own thread, with no lock held. Two callers can be
        // in the same handler at once, so handlers must cope with that.
        return build_response(request_id, handler->second(payload));
    } catch (const IpcValidationError& error) {
        return build_response(request_id, nullptr, error.what());
    } catch (const AgentError& error) {
        server_logger()->info("IPC handler refused: {}", error.what());
        // Stays null unless the error carries a status of its own; on the client side an integer
        // here makes the difference between BrokerError and AgentError.
        Json status = nullptr;
        if (const auto* broker = dynamic_cast<const BrokerError*>(&error)) {
            if (broker->status()) status = *broker->status();
        } else if (const auto* login = dynamic_cast<const LoginRefused*>(&error)) {
            if (login->status()) status = *login->status();
        }
        return build_response(request_id, nullptr, "refused", clean_reason(error.reason()), status);
    } catch (const std::exception& error) {
        log_router::log_exception(server_logger(), log_router::Level::Error, "IPC handler raised",
                                  error);
        return build_response(request_id, nullptr, "internal error");
    } catch (...) {
        server_logger()->error("IPC handler raised\nunknown exception");
        return build_response(request_id, nullptr, "internal error");
    }
}

#ifndef _WIN32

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

// A missing group and a failed look-up both give an empty result, and apply_socket_mode treats
// them alike by keeping the socket private.
std::optional<gid_t> group_id(const std::string& group) {
    struct group entry {};
    std::vector<char> buffer;
    bool found = false;
    const int error =
        lookup_entry([&](struct group* e, char* b, std::size_t n,
                         struct group** r) { return getgrnam_r(group.c_str(), e, b, n, r); },
                     entry, buffer, found);
    if (error != 0 || !found) return std::nullopt;
    return entry.gr_gid;
}

// The password database has one enumeration position per process.
std::mutex& passwd_walk_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The limit applies to each single read or write, not to the connection as a whole. 2500 ms
// becomes 2 s and 500 * 1000 = 500000 microseconds. The system takes a value of zero as no limit
// at all.
void set_timeouts(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        throw std::system_error(errno, std::generic_category(), "setting the connection timeout");
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            // On a blocking socket this means that the send time-out ran out; it is renamed so
            // that the log says so.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                throw std::system_error(ETIMEDOUT, std::generic_category(), "send timed out");
            throw std::system_error(errno, std::generic_category(), "send");
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Collects exactly count bytes however the stream splits them. A caller that hangs up early causes
// an exception, which serve_connection logs before the connection is closed without an answer.
std::string read_exact(int fd, std::size_t count) {
    std::string data(count, '\0');
    std::size_t have = 0;
    while (have < count) {
        const ssize_t got = ::recv(fd, data.data() + have, count - have, 0);
        if (got == 0) throw IpcValidationError(CLOSED_MID_FRAME);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                throw std::system_error(ETIMEDOUT, std::generic_category(), "read timed out");
            throw std::system_error(errno, std::generic_category(), "recv");
        }
        have += static_cast<std::size_t>(got);
    }
    return data;
}

std::string uid_text(std::optional<std::int64_t> uid) {
    return uid ? std::to_string(*uid) : "None";
}

// An authoriser given in the options replaces the whole rule, for root and for unknown callers
// too. Otherwise peer_is_authorized decides, and the empty set passed in the first case is enough
// because the group cannot change that answer.
bool admitted(const IpcServer::Shared& shared, std::optional<std::int64_t> uid) {
    if (shared.authoriser) return shared.authoriser(uid);
    const std::int64_t service_uid = static_cast<std::int64_t>(::geteuid());
    // Root and the service's own uid are admitted before the group matters;
    // only other callers cost a walk of the user database.
    if (!uid || *uid == 0 || *uid == service_uid) return peer_is_authorized(uid, service_uid, {});
    return peer_is_authorized(uid, service_uid, group_member_uids(shared.group));
}

// Handles one request and leaves closing the descriptor to worker. Nothing may escape from here:
// an exception leaving a detached thread would end the whole process.
void serve_connection(const IpcServer::Shared& shared, int fd) {
    try {
        set_timeouts(fd, shared.timeout);
        const auto peer = peer_credentials(fd);
        const std::optional<std::int64_t> uid =
            peer ? std::optional<std::int64_t>(peer->uid) : std::nullopt;
        if (!admitted(shared, uid)) {
            server_logger()->warn("refusing IPC from uid {}", uid_text(uid));
            // The request has not been read at this point, so there is no request id to send back.
            // The client allows for this by reading the answer even when its own send fails.
            send_all(fd, encode(build_response(nullptr, nullptr, "unauthorized")));
        } else {
            // The header is read first and gives the length of the body. A bad length or
            // undecodable body throws, and the caller then sees the connection close without an
            // answer.
            const std::uint32_t length = frame_length(read_exact(fd, HEADER_SIZE));
            const Json request = decode(read_exact(fd, length));
            // A request read while the server stops is answered, not run: what
            // it would act on is being torn down.
            if (shared.stop.is_set())
                send_all(fd, encode(build_response(json_member(request, "request_id"), nullptr,
                                                   "refused", SERVICE_STOPPING)));
            else
                send_all(fd, encode(route(shared, request, peer)));
        }
    } catch (const std::exception& error) {
        log_router::log_exception(server_logger(), log_router::Level::Debug,
                                  "IPC connection failed", error);
    } catch (...) {
        server_logger()->debug("IPC connection failed\nunknown exception");
    }
}

// Serves `fd`, then waits a while for the next accepted connection rather
// than ending, so that a steady trickle of requests starts no threads. The
// thread counts itself idle before it closes the descriptor: a caller that
// connects again as soon as it has its answer finds it waiting. A connection
// handed over after the stop is still taken: the stop waits for every open
// descriptor, and serving it refuses the request.
void worker(std::shared_ptr<IpcServer::Shared> shared, int fd) {
    for (;;) {
        serve_connection(*shared, fd);
        std::unique_lock<std::mutex> lock(shared->connections_mutex);
        // Leaves the set of open descriptors before closing, so stop() never
        // shuts down a reused number.
        shared->open_fds.erase(fd);
        ::close(fd);
        shared->active.fetch_sub(1);
        // Decided under the lock, so no more than MAX_IDLE_WORKERS threads wait at a time; any
        // further one ends here.
        const bool linger = shared->idle_workers < MAX_IDLE_WORKERS && !shared->stop.is_set();
        if (linger) ++shared->idle_workers;
        shared->drained.notify_all();
        if (!linger) return;
        // Gives up the lock while it waits. It ends when a connection is queued, when the server
        // stops or when the linger time is over.
        shared->work.wait_for(lock, WORKER_LINGER,
                              [&] { return !shared->pending.empty() || shared->stop.is_set(); });
        --shared->idle_workers;
        // Looks at the queue and not at how the wait ended. This thread counted as idle until the
        // line above, so accept_loop may have queued a connection for it just as the time ran out;
        // leaving then would strand that caller.
        if (shared->pending.empty()) return;
        fd = shared->pending.front();
        shared->pending.pop_front();
    }
}

// Opens the socket to the group only when the group exists and the change of ownership worked. In
// the two other cases the socket stays private and the log says what to do or what failed. A mode
// that cannot be set throws, and start() then removes the socket.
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
    // An owner of -1 leaves the owner as it is and changes only the group. This comes before the
    // wider mode, which would otherwise apply for a moment to whatever group the file was created
    // with.
    if (::chown(path.c_str(), static_cast<uid_t>(-1), *gid) != 0) {
        // Saved at once, because set_mode and the logger may overwrite errno before the message is
        // written.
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

// Both ends are non-blocking, so the write in stop() cannot hang, and close-on-exec, so child
// programs do not inherit them.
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

// Runs until the stop flag is set or the listener fails. It takes its shared_ptr by value, which
// keeps the wake pipe open for as long as it polls, and signals done at the end so that stop() can
// wait with a limit.
void accept_loop(std::shared_ptr<IpcServer::Shared> shared, int listen_fd,
                 std::shared_ptr<Event> done) {
    pthread_setname_np(pthread_self(), "ipc-server");
    while (!shared->stop.is_set()) {
        pollfd waiting[2] = {{listen_fd, POLLIN, 0}, {shared->wake_read, POLLIN, 0}};
        const int ready = ::poll(waiting, 2, -1);
        if (shared->stop.is_set()) break;
        if (ready < 0 && errno == EINTR) continue;
        // Only stop() writes to the wake pipe, and it sets the flag first.
        if (ready > 0 && waiting[0].revents == 0) continue;
        // When poll itself fails, fd stays at -1 and the error is handled below like a failed
        // accept.
        int fd = -1;
        if (ready > 0) fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A client that gave up between poll and accept is no failure of
            // the listener.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
                continue;
            if (!shared->stop.is_set()) {
                log_router::log_exception(
                    server_logger(), log_router::Level::Error, "IPC accept failed",
                    std::system_error(errno, std::generic_category(), "accept"));
            }
            break;
        }
        bool handed_over = false;
        {
            std::lock_guard<std::mutex> lock(shared->connections_mutex);
            // Registered before it is queued or given a thread, so a stop() that runs in between
            // already knows about it.
            shared->open_fds.insert(fd);
            shared->active.fetch_add(1);
            // A waiting thread takes it; only when every thread is busy does
            // a new one start, so a slow request never holds up another.
            if (shared->idle_workers > shared->pending.size()) {
                shared->pending.push_back(fd);
                handed_over = true;
            }
        }
        // After the lock is let go: a thread woken under it would only block
        // again on the mutex, a second trip through the scheduler per request.
        if (handed_over) {
            shared->work.notify_one();
            continue;
        }
        try {
            // Workers are never joined; stop() learns that they are done from open_fds becoming
            // empty.
            std::thread(worker, shared, fd).detach();
        } catch (const std::system_error& error) {
            // No thread to serve it: the caller sees a closed connection.
            {
                std::lock_guard<std::mutex> lock(shared->connections_mutex);
                // Takes back the registration made above; otherwise stop() would wait for a
                // connection that nobody serves.
                shared->open_fds.erase(fd);
                shared->active.fetch_sub(1);
                ::close(fd);
            }
            log_router::log_exception(server_logger(), log_router::Level::Error,
                                      "could not start an IPC connection thread", error);
        }
    }
    done->set();
}

#endif  // !_WIN32

}  // namespace

fs::path runtime_dir() {
    const char* value = std::getenv(RUNTIME_DIR_ENV);
    // An empty variable counts as unset; taken literally it would make the socket path relative to
    // the working directory.
    if (value != nullptr && *value != '\0') return fs::path(value);
    return fs::path(DEFAULT_RUNTIME_DIR);
}

fs::path socket_path() {
#ifdef _WIN32
    throw std::logic_error(WINDOWS_NO_SOCKET_PATH);
#else
    return runtime_dir() / SOCKET_NAME;
#endif
}

// Reads the fields at fixed offsets: version at 0, uid at 4, the 16-bit group count at 8 and the
// first group at 12, after two bytes of padding. memcpy is used because a byte buffer need not be
// aligned for wider types. The record has no process id, so that is -1, as is the group when the
// count is not positive.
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
    // Another version could lay the fields out differently, and the uid read above might then be
    // some other value.
    if (version != 0) {
        server_logger()->error("unexpected xucred version {}; refusing the peer", version);
        return std::nullopt;
    }
    return PeerCredentials{-1, static_cast<std::int64_t>(uid),
                           groups > 0 ? static_cast<std::int64_t>(first_group) : -1};
}

// The answer comes from the kernel and not from anything the caller sends. An empty result means
// that the caller is unknown, which peer_is_authorized refuses.
std::optional<PeerCredentials> peer_credentials(int fd) {
#if defined(SO_PEERCRED) && defined(__linux__)
    struct ucred cred {};
    socklen_t size = sizeof cred;
    // The structure is three 4-byte fields, pid, uid and gid; any other size means it was not
    // filled in as expected.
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
#ifdef _WIN32
    const char* platform = "win32";
#else
    const char* platform = "this platform";
#endif
    server_logger()->error("no peer-credential mechanism on {}; refusing every caller", platform);
    return std::nullopt;
#endif
}

// Membership is recorded in two places: the group entry lists supplementary members by name, while
// a user's primary group appears only in the user's own entry. The second kind is found only by
// walking the whole user database. Look-up failures leave people out of the set, never in.
std::set<std::int64_t> group_member_uids(const std::string& group) {
    std::set<std::int64_t> uids;
#ifndef _WIN32
    auto log = server_logger();
    struct group entry {};
    std::vector<char> buffer;
    bool found = false;
    const int error =
        lookup_entry([&](struct group* e, char* b, std::size_t n,
                         struct group** r) { return getgrnam_r(group.c_str(), e, b, n, r); },
                     entry, buffer, found);
    // Some systems report a missing group with one of these two codes; that is an ordinary empty
    // answer and gets no warning.
    if (error != 0 && error != ENOENT && error != ESRCH) {
        log->warn("could not resolve group {}; treating it as empty", group);
        return uids;
    }
    if (!found) return uids;
    const gid_t gid = entry.gr_gid;

    // The list ends with a null pointer and lies inside buffer, so the user look-ups need a buffer
    // of their own.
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

    // Held until the function returns, so it covers the whole walk from setpwent to endpwent; two
    // interleaved walks would each see only some of the users.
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
        // The end of the database may be reported as ENOENT. After any other error the walk ends
        // as well, and the uids found so far are kept.
        if (walk_error != 0 || result == nullptr) {
            if (walk_error != 0 && walk_error != ENOENT)
                log->debug("could not enumerate the password database");
            break;
        }
        if (user.pw_gid == gid) uids.insert(static_cast<std::int64_t>(user.pw_uid));
    }
    ::endpwent();
#else
    (void)group;
#endif
    return uids;
}

// Uses nothing but its arguments. With service uid 990 and group {1000}, callers 0, 990 and 1000
// are admitted, while 1001 and an unknown caller are not.
bool peer_is_authorized(std::optional<std::int64_t> peer_uid, std::int64_t service_uid,
                        const std::set<std::int64_t>& group_uids) {
    if (!peer_uid) return false;
    if (*peer_uid == 0) return true;
    if (*peer_uid == service_uid) return true;
    return group_uids.count(*peer_uid) > 0;
}

// Returns text fit to show, or null when the reason is not text or nothing is left of it. Trimming
// comes after the cut, so the result can be shorter than MAX_REASON_CHARS even when the input was
// longer.
Json clean_reason(const Json& reason) {
    if (!reason.is_string()) return nullptr;
    const std::string& text = reason.get_ref<const std::string&>();
    // Drop the control bytes, then cut to whole characters.
    std::string kept;
    kept.reserve(text.size());
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 32 || byte == 127) continue;
        // Only the first byte of a UTF-8 character counts; later bytes have the form 10xxxxxx. In
        // C3 A9 the C3 is counted and the A9 is simply kept. The limit is tested at first bytes
        // only, so a cut never splits a character.
        if ((byte & 0xC0) != 0x80) {
            if (chars == MAX_REASON_CHARS) break;
            ++chars;
        }
        kept += text[i];
    }
    // Trim white space from both ends, by whole characters.
    std::vector<std::pair<std::size_t, std::uint32_t>> points;  // (offset, code point)
    for (std::size_t i = 0; i < kept.size();) {
        const auto b0 = static_cast<unsigned char>(kept[i]);
        // The first byte gives the length of the character, and the remaining bytes add 6 bits
        // each. For C2 A0 that is 2 * 64 + 0x20 = 0xA0, a no-break space, which is trimmed at
        // either end.
        const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
        std::uint32_t cp = len == 1   ? b0
                           : len == 2 ? (b0 & 0x1F)
                           : len == 3 ? (b0 & 0x0F)
                                      : (b0 & 0x07);
        for (std::size_t k = 1; k < len && i + k < kept.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(kept[i + k]) & 0x3F);
        points.emplace_back(i, cp);
        i += len;
    }
    std::size_t first = 0, last = points.size();
    while (first < last && is_unicode_space(points[first].second)) ++first;
    while (last > first && is_unicode_space(points[last - 1].second)) --last;
    if (first == last) return nullptr;
    const std::size_t begin = points[first].first;
    // The text ends where the first trimmed character starts. When nothing was trimmed at the end,
    // points[last] does not exist and the full size is used.
    const std::size_t end = last == points.size() ? kept.size() : points[last].first;
    return kept.substr(begin, end - begin);
}

// Only stores the settings and works out the path; no socket exists until start().
IpcServer::IpcServer(HandlerTable handlers, IpcServerOptions options)
    : shared_(std::make_shared<Shared>()) {
    shared_->handlers = std::move(handlers);
    shared_->group = std::move(options.group);
    shared_->authoriser = std::move(options.authoriser);
    shared_->timeout = options.connection_timeout;
    shared_->drain = options.stop_drain;
#ifndef _WIN32
    path_ = options.socket_path ? *options.socket_path : socket_path();
#endif
}

IpcServer::~IpcServer() {
    // An exception leaving a destructor would end the process, so a failing stop() is swallowed
    // here.
    if (started_ && !stopped_) {
        try {
            stop();
        } catch (...) {
        }
    }
}

std::size_t IpcServer::active_connections() const {
    return shared_->active.load();
}

// Goes through the same routing as a real connection but without a socket. The peer has to be
// supplied, or the answer is "unauthorized".
Json IpcServer::dispatch(const Json& request, const std::optional<PeerCredentials>& peer) const {
    return route(*shared_, request, peer);
}

void IpcServer::start() {
    if (started_) throw std::logic_error("an IpcServer is started once");
    // Set before anything can fail, so a start() that threw cannot be repeated on the same object.
    started_ = true;
#ifdef _WIN32
    // The callback holds the shared state and not this object, so it does not depend on how long
    // the server object lives.
    auto shared = shared_;
    pipe_ = make_named_pipe_server(
        [shared](const Json& request, const std::optional<PeerCredentials>& peer) {
            return route(*shared, request, peer);
        });
    pipe_->start();
    server_logger()->info("IPC listening on the Windows named pipe");
#else
    const fs::path dir = path_.parent_path();
    if (!dir.empty() && !fs::exists(dir)) fs::create_directories(dir);
    // bind fails on a path that already exists, even when nobody listens there any more.
    // symlink_status looks at the entry itself, so a link whose target is gone is found and
    // removed as well.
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

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "creating the IPC socket");
    // Failures are undone in layers: the inner steps remove the socket file once bind has created
    // it, and the outer catch closes the descriptor. A failed bind leaves the path alone.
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
        // The try block above is already finished, so the descriptor and the socket file are
        // cleaned up by hand here, with errno saved first.
        const int error = errno;
        ::close(fd);
        fs::remove(path_, ignored);
        throw std::system_error(error, std::generic_category(), "creating the IPC wake pipe");
    }
    // Stored before the thread starts, because accept_loop reads wake_read without a lock.
    shared_->wake_read = wake[0];
    shared_->wake_write = wake[1];
    listen_fd_ = fd;
    accept_done_ = std::make_shared<Event>();
    accept_thread_ = std::thread(accept_loop, shared_, fd, accept_done_);
    server_logger()->info("IPC listening on {}", native);
#endif
}

// True means that no connection is left open. A second call does not wait again; it only reports
// whether the connections have ended by now.
bool IpcServer::stop() {
    if (stopped_) return active_connections() == 0;
    stopped_ = true;
    // Comes before every wake-up below, since a thread that woke and found the flag unset would go
    // back to sleep.
    shared_->stop.set();
    {
        // Under the lock, so no waiting thread misses the wake-up.
        std::lock_guard<std::mutex> lock(shared_->connections_mutex);
        shared_->work.notify_all();
    }
    if (pipe_) {
        try {
            pipe_->stop();
        } catch (const std::exception& error) {
            log_router::log_exception(server_logger(), log_router::Level::Warning,
                                      "could not stop the IPC pipe server", error);
        }
        pipe_.reset();
    }
#ifndef _WIN32
    // Wakes the accept loop, which sleeps without a time-out.
    if (shared_->wake_write >= 0) {
        const char byte = 1;
        // Nobody reads this byte, so the pipe stays readable and the loop cannot miss it, even if
        // it was not in poll at the time.
        [[maybe_unused]] const ssize_t ignored = ::write(shared_->wake_write, &byte, 1);
    }
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (accept_thread_.joinable()) {
        // Joining only after the loop has signalled its end keeps the wait bounded by STOP_JOIN. A
        // loop that does not finish in time is detached and keeps its own hold on the shared
        // state.
        if (accept_done_->wait_for(STOP_JOIN))
            accept_thread_.join();
        else
            accept_thread_.detach();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    // A server that was never started has created no socket file and must not delete one found at
    // that path.
    if (started_) {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    // Workers remove a descriptor from the set under this same lock before closing it, so the
    // numbers shut down below still belong to their connections. The wait further down releases
    // the lock to let them do so.
    std::unique_lock<std::mutex> lock(shared_->connections_mutex);
    // A caller still sending its request would hold its thread for the whole
    // connection timeout; one whose request is being handled still gets its
    // answer, since only the reading side is shut.
    for (const int fd : shared_->open_fds) ::shutdown(fd, SHUT_RD);
    if (!shared_->drained.wait_for(lock, shared_->drain,
                                   [this] { return shared_->open_fds.empty(); })) {
        server_logger()->error("{} IPC request(s) still running {} ms after the stop",
                               shared_->open_fds.size(), shared_->drain.count());
        // The remaining workers are not stopped by force; they hold the shared state and can still
        // finish after this returns.
        return false;
    }
#endif
    return true;
}

}  // namespace quillmarsh::ipc
