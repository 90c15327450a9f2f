#include "platform/posix/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>

namespace quillmarsh::os_posix {

namespace {

bool cancelled(const CommandOptions& options) {
    return options.cancel != nullptr && options.cancel->load();
}

[[noreturn]] void fail(const char* what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// A pipe whose two ends are close-on-exec from birth where the system allows
// it; elsewhere the spawn below closes every descriptor it was not told about.
void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
#if defined(__APPLE__)
    if (::pipe(fds) != 0) fail("pipe", errno);
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2", errno);
#endif
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

#if !defined(__APPLE__) && \
    !(defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34)))
// Without closefrom in the spawn: a close action for every descriptor above
// the standard three that lacks close-on-exec now. One opened after this look
// by another thread is missed, which only a library that ignores
// close-on-exec could cause; a close of a number freed meanwhile is harmless.
void close_inheritable(posix_spawn_file_actions_t* actions) {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    const int top = limit > 0 && limit < 65536 ? static_cast<int>(limit) : 65536;
    for (int fd = 3; fd < top; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) posix_spawn_file_actions_addclose(actions, fd);
    }
}
#endif

class SpawnActions {
  public:
    SpawnActions() {
        if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0)
            fail("posix_spawn_file_actions_init", rc);
    }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
  public:
    SpawnAttr() {
        if (int rc = posix_spawnattr_init(&attr_); rc != 0) fail("posix_spawnattr_init", rc);
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

// Every signal at its default and none blocked: whatever this process ignores
// or blocks is not the child's business. A new session for a hand-off,
// otherwise a process group of its own.
void clean_signals_and_group(SpawnAttr& attr, bool new_session) {
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(attr.get(), &all);
    posix_spawnattr_setsigmask(attr.get(), &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (new_session) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        posix_spawnattr_setpgroup(attr.get(), 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
#if defined(__APPLE__)
    // Every descriptor not named in the file actions is closed in the child.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(attr.get(), flags);
}

void close_all_but_standard(SpawnActions& actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Drops anything a library opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#elif !defined(__APPLE__)
    close_inheritable(actions.get());
#else
    (void)actions;
#endif
}

void check_argv(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
        throw std::invalid_argument("run_command needs an absolute program path");
}

std::vector<char*> c_strings(const std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
    out.push_back(nullptr);
    return out;
}

void append_capped(std::string& to, const char* data, std::size_t n, std::size_t cap) {
    if (to.size() < cap) to.append(data, std::min(n, cap - to.size()));
}

// Input travels over a socket rather than a pipe: writing to a child that
// already exited then fails with EPIPE instead of raising SIGPIPE in this
// process.
#if defined(MSG_NOSIGNAL)
constexpr int SEND_FLAGS = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int SEND_FLAGS = MSG_DONTWAIT;
#endif

void make_input_socket(Fd& parent_end, Fd& child_end) {
    int fds[2];
#if defined(__APPLE__)
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fail("socketpair", errno);
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    int on = 1;
    ::setsockopt(fds[1], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair", errno);
#endif
    child_end.reset(fds[0]);
    parent_end.reset(fds[1]);
}

pid_t spawn(const std::vector<std::string>& argv, SpawnActions& actions, bool new_session,
            const std::optional<std::vector<std::string>>& env) {
    close_all_but_standard(actions);
    SpawnAttr attr;
    clean_signals_and_group(attr, new_session);
    const std::vector<std::string> child_env =
        env ? *env
            : std::vector<std::string>{std::string("PATH=") + SYSTEM_SEARCH_PATH, "LC_ALL=C"};
    auto c_argv = c_strings(argv);
    auto c_env = c_strings(child_env);
    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, argv[0].c_str(), actions.get(), attr.get(), c_argv.data(),
                               c_env.data());
        rc != 0)
        fail(("cannot start " + argv[0]).c_str(), rc);
    return pid;
}

void wait_reaping(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::optional<std::string> find_program(const std::string& name, const std::string& search_path) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    std::size_t start = 0;
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string::npos) end = search_path.size();
        const std::string dir = search_path.substr(start, end - start);
        // Relative entries would resolve against whatever folder we run in.
        if (!dir.empty() && dir[0] == '/') {
            const std::string candidate = dir + "/" + name;
            struct stat info {};
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

pid_t start_detached(const std::vector<std::string>& argv,
                     const std::optional<std::vector<std::string>>& env) {
    check_argv(argv);
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    const pid_t pid = spawn(argv, actions, true, env);
    std::thread([pid] { wait_reaping(pid); }).detach();
    return pid;
}

namespace {

// The parent's ends of a running child's standard streams; an end is reset
// once that stream is done with.
struct ChildStreams {
    Fd out, err, in;
};

using Deadline = std::chrono::steady_clock::time_point;

pid_t spawn_with_streams(const std::vector<std::string>& argv, const CommandOptions& options,
                         ChildStreams& streams) {
    Fd out_child, err_child, in_child;
    make_pipe(streams.out, out_child);
    make_pipe(streams.err, err_child);
    const bool feeding = !options.input.empty();
    if (feeding) make_input_socket(streams.in, in_child);

    SpawnActions actions;
    // dup2 onto 0..2 clears close-on-exec for those three only.
    if (feeding)
        posix_spawn_file_actions_adddup2(actions.get(), in_child.get(), 0);
    else
        posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out_child.get(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), err_child.get(), 2);
    return spawn(argv, actions, false, options.env);
}

// Feeds the input and drains both outputs until all three are done, the
// deadline passes or the run is cancelled (then `timed_out`).
void pump_streams(ChildStreams& streams, const CommandOptions& options, Deadline deadline,
                  CommandResult& result) {
    std::size_t written = 0;
    char buffer[8192];
    while (streams.out || streams.err || streams.in) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || cancelled(options)) {
            result.timed_out = true;
            return;
        }
        pollfd fds[3];
        nfds_t n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (streams.out) {
            out_i = static_cast<int>(n);
            fds[n++] = {streams.out.get(), POLLIN, 0};
        }
        if (streams.err) {
            err_i = static_cast<int>(n);
            fds[n++] = {streams.err.get(), POLLIN, 0};
        }
        if (streams.in) {
            in_i = static_cast<int>(n);
            fds[n++] = {streams.in.get(), POLLOUT, 0};
        }
        const long long slice = options.cancel != nullptr ? 100 : 1000;
        int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), slice)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            result.timed_out = true;  // cannot wait any more; treat as a failure to finish
            return;
        }
        if (in_i >= 0 && fds[in_i].revents != 0) {
            const ssize_t sent = ::send(streams.in.get(), options.input.data() + written,
                                        options.input.size() - written, SEND_FLAGS);
            if (sent > 0) written += static_cast<std::size_t>(sent);
            // A child that stops reading (or exited) ends the input, not the run.
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                written = options.input.size();
            if (written >= options.input.size()) streams.in.reset();
        }
        for (auto [index, end, sink] : {std::tuple{out_i, &streams.out, &result.out},
                                        std::tuple{err_i, &streams.err, &result.err}}) {
            if (index < 0 || fds[index].revents == 0) continue;
            ssize_t got = ::read(fds[index].fd, buffer, sizeof buffer);
            if (got > 0)
                append_capped(*sink, buffer, static_cast<std::size_t>(got), options.max_output);
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                end->reset();
        }
    }
}

// Waits for the child within the deadline; past it, or when the run was
// cancelled or already timed out, kills its whole group. Returns the wait
// status.
int reap(pid_t pid, const CommandOptions& options, Deadline deadline, CommandResult& result) {
    // Closed output does not mean the child has exited; keep to the deadline.
    int status = 0;
    while (!result.timed_out) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) fail("waitpid", errno);
        if (std::chrono::steady_clock::now() >= deadline || cancelled(options)) {
            result.timed_out = true;
            break;
        }
        ::usleep(2000);
    }
    // The whole group, and the child itself should it have left it.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) fail("waitpid", errno);
    }
    return status;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options) {
    check_argv(argv);
    ChildStreams streams;
    const pid_t pid = spawn_with_streams(argv, options, streams);

    CommandResult result;
    const Deadline deadline = std::chrono::steady_clock::now() + options.timeout;
    pump_streams(streams, options, deadline, result);
    const int status = reap(pid, options, deadline, result);
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    if (result.timed_out) result.exit_code = -1;
    return result;
}

}  // namespace quillmarsh::os_posix
