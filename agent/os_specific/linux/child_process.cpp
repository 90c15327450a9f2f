/*
 * Spawns a program, pumps its three standard streams from one poll loop and then reaps it, all
 * against a single deadline. run_child opens the channels, describes the child through the action
 * and attribute wrappers, and closes its own copies of the child's ends once the child runs. The
 * poll loop ends when both outputs reach end of file or time runs out; the wait loop then collects
 * the exit status, killing the process group first if the deadline has passed. Local objects own
 * the descriptors, so an early throw closes them.
 */
#include "os_specific/linux/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <tuple>

namespace quillmarsh::os_linux {

namespace {

// Sole owner of a descriptor: copying is deleted so that two objects cannot close the same number,
// and reset() stores -1 so that the destructor after it does nothing.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

[[noreturn]] void fail(const char* what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}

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

// The pointers refer into `items`, which must outlive the result and stay unchanged. The closing
// null marks the end of the list for exec.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
    out.push_back(nullptr);
    return out;
}

// Keeps the first `cap` bytes. With a cap of 10 and 8 bytes held, a read of 5 adds min(5, 2) = 2,
// and later reads add nothing.
void append_capped(std::string& to, const char* data, std::size_t n, std::size_t cap) {
    if (to.size() < cap) to.append(data, std::min(n, cap - to.size()));
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
        throw std::invalid_argument("run_child needs an absolute program path");

    // Standard input is a socket so that writing to a child that already
    // exited gives EPIPE (MSG_NOSIGNAL) instead of killing us with SIGPIPE.
    int in_pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0)
        fail("socketpair", errno);
    Fd in_child(in_pair[0]), in_parent(in_pair[1]);
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) fail("pipe2", errno);
    Fd out_parent(out_pipe[0]), out_child(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe2", errno);
    Fd err_parent(err_pipe[0]), err_child(err_pipe[1]);

    SpawnActions actions;
    // dup2 onto 0..2 clears close-on-exec for those three only; closefrom
    // drops anything a library opened without it.
    posix_spawn_file_actions_adddup2(actions.get(), in_child.get(), 0);
    posix_spawn_file_actions_adddup2(actions.get(), out_child.get(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), err_child.get(), 2);
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    SpawnAttr attr;
    // Ignored and blocked signals stay that way across exec, so SIGPIPE goes back to its default
    // and the mask is emptied; otherwise the child would inherit this process's settings.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(attr.get(), &defaults);
    posix_spawnattr_setsigmask(attr.get(), &none);
    // Group 0 means a new group whose id is the child's own pid, so kill(-pid) below also reaches
    // descendants that stayed in it.
    posix_spawnattr_setpgroup(attr.get(), 0);
    posix_spawnattr_setflags(
        attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const std::vector<std::string> env =
        options.env ? *options.env
                    : std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    auto c_argv = c_strings(argv);
    auto c_env = c_strings(env);

    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, argv[0].c_str(), actions.get(), attr.get(), c_argv.data(),
                               c_env.data());
        rc != 0)
        fail("posix_spawn", rc);
    // While this process holds a write end of an output pipe, read never reports end of file, and
    // the loop below would run to the deadline.
    in_child.reset();
    out_child.reset();
    err_child.reset();

    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    std::size_t written = 0;
    if (options.input.empty()) ::shutdown(in_parent.get(), SHUT_WR);
    bool in_open = !options.input.empty();
    bool out_open = true, err_open = true;
    char buffer[8192];

    while (out_open || err_open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd fds[3];
        nfds_t n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) {
            out_i = static_cast<int>(n);
            fds[n++] = {out_parent.get(), POLLIN, 0};
        }
        if (err_open) {
            err_i = static_cast<int>(n);
            fds[n++] = {err_parent.get(), POLLIN, 0};
        }
        if (in_open) {
            in_i = static_cast<int>(n);
            fds[n++] = {in_parent.get(), POLLOUT, 0};
        }
        // Waits at most a second per turn, which also keeps a long timeout within poll's int. A
        // turn without events falls through and rechecks the clock.
        int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            result.timed_out = true;  // cannot wait any more; treat as a failure to finish
            break;
        }
        if (in_i >= 0 && fds[in_i].revents != 0) {
            ssize_t sent = ::send(in_parent.get(), options.input.data() + written,
                                  options.input.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) written += static_cast<std::size_t>(sent);
            // A hard error such as EPIPE means the child takes no more input. Counting everything
            // as written ends the input without failing the run, whose output and exit status
            // still matter.
            if (sent < 0 && errno != EAGAIN && errno != EINTR) written = options.input.size();
            if (written >= options.input.size()) {
                ::shutdown(in_parent.get(), SHUT_WR);
                in_open = false;
            }
        }
        for (auto [index, open, sink] : {std::tuple{out_i, &out_open, &result.out},
                                         std::tuple{err_i, &err_open, &result.err}}) {
            // Any event leads to a read, since a closed pipe may report POLLHUP without POLLIN;
            // read then returns 0 and the stream is marked closed. Output past the cap is still
            // read, or the child would block on a full pipe.
            if (index < 0 || fds[index].revents == 0) continue;
            ssize_t got = ::read(fds[index].fd, buffer, sizeof buffer);
            if (got > 0)
                append_capped(*sink, buffer, static_cast<std::size_t>(got), options.max_output);
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                *open = false;
        }
    }

    // Closed output does not mean the child has exited; keep to the deadline.
    int status = 0;
    for (;;) {
        if (!result.timed_out) {
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (done < 0 && errno != EINTR) fail("waitpid", errno);
            if (std::chrono::steady_clock::now() < deadline) {
                ::usleep(2000);
                continue;
            }
            result.timed_out = true;
        }
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) fail("waitpid", errno);
        }
        break;
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    // The child may have exited with 0 while a descendant held its output open past the deadline.
    // The run still counts as timed out, so that code is replaced.
    if (result.timed_out) result.exit_code = -1;
    return result;
}

}  // namespace quillmarsh::os_linux
