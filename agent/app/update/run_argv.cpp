// The default command runner of the plan executor.
//
// Children are started with posix_spawn (no code of ours runs between fork and
// exec in a process that may hold other threads), and every descriptor above
// standard error is closed in the child whatever its close-on-exec flag says: a
// root updater must leak nothing into an installer or a hand-off. Neither does
// its environment reach them: a plan names its programs by absolute path and
// they run with a fixed PATH and locale, so nothing the updater was started
// with can choose which program runs or change how it behaves.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "update/steps.h"
#include "update/text_util.h"

namespace quillmarsh::update::steps {
namespace {

class FileActions {
  public:
    FileActions() { check(posix_spawn_file_actions_init(&actions_), "file actions"); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

    static void check(int rc, const char* what) {
        if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
    }

  private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
  public:
    // A new session for a hand-off; otherwise a process group of its own, so a
    // time-out ends the command together with everything it started.
    explicit SpawnAttributes(bool new_session) {
        FileActions::check(posix_spawnattr_init(&attr_), "spawn attributes");
        // A clean signal state: whatever this process blocks or ignores is not
        // the child's business.
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (new_session) {
            flags |= POSIX_SPAWN_SETSID;
        } else {
            flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attr_, 0);
        }
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        FileActions::check(posix_spawnattr_setflags(&attr_, flags), "spawn flags");
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

struct ResettableFd {
    int fd = -1;
    ResettableFd() = default;
    explicit ResettableFd(int value) : fd(value) {}
    ~ResettableFd() { reset(); }
    ResettableFd(const ResettableFd&) = delete;
    ResettableFd& operator=(const ResettableFd&) = delete;
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

const char* const CHILD_ENVIRONMENT[] = {
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "LC_ALL=C",
    nullptr,
};

void check_argv(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("argv is empty");
    if (argv[0].empty() || argv[0][0] != '/')
        throw std::invalid_argument(fmt::format(
            "refusing to run {}: programs are named by absolute path", text::repr(argv[0])));
}

pid_t spawn(const std::vector<std::string>& argv, FileActions& actions, bool new_session) {
    check_argv(argv);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    SpawnAttributes attributes(new_session);
    // Close everything above standard error in the child, close-on-exec or not.
    FileActions::check(posix_spawn_file_actions_addclosefrom_np(actions.get(), 3), "closefrom");
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], actions.get(), attributes.get(), args.data(),
                               const_cast<char* const*>(CHILD_ENVIRONMENT));
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// The whole group: a shell's children hold its output open and would outlive
// a kill of the shell alone.
void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    wait_for(pid);
}

}  // namespace

CommandResult run_argv(const std::vector<std::string>& argv, bool detach, double timeout) {
    check_argv(argv);
    if (!detach && !(std::isfinite(timeout) && timeout > 0))
        throw std::invalid_argument(fmt::format(
            "a command's time-out must be a positive number of seconds, not {}", timeout));
    FileActions actions;
    CommandResult result;
    if (detach) {
        FileActions::check(
            posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0), "stdin");
        FileActions::check(
            posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0), "stdout");
        FileActions::check(
            posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0), "stderr");
        const pid_t pid = spawn(argv, actions, true);
        // Nobody waits for a hand-off; reap it when it ends so that it does not
        // linger as a zombie under a long-running updater.
        std::thread([pid] { wait_for(pid); }).detach();
        result.pid = pid;
        return result;
    }

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    ResettableFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    ResettableFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    FileActions::check(posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0),
                       "stdin");
    FileActions::check(posix_spawn_file_actions_adddup2(actions.get(), out_write.fd, 1), "stdout");
    FileActions::check(posix_spawn_file_actions_adddup2(actions.get(), err_write.fd, 2), "stderr");
    const pid_t pid = spawn(argv, actions, false);
    out_write.reset();
    err_write.reset();

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(timeout));
    std::string out, err;
    char buffer[65536];
    while (out_read.fd >= 0 || err_read.fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            kill_group(pid);
            throw CommandTimeout(
                fmt::format("command {} timed out after {} seconds", text::repr(argv[0]), timeout));
        }
        pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 60000)));
        if (ready < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "poll");
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                (i == 0 ? out_read : err_read).reset();
            }
        }
    }
    // Output closed; the process may still run past its deadline.
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.returncode = WIFEXITED(status)     ? WEXITSTATUS(status)
                                : WIFSIGNALED(status) ? -WTERMSIG(status)
                                                      : -1;
            break;
        }
        if (done < 0 && errno != EINTR) {
            result.returncode = -1;
            break;
        }
        if (clock::now() >= deadline) {
            kill_group(pid);
            throw CommandTimeout(
                fmt::format("command {} timed out after {} seconds", text::repr(argv[0]), timeout));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.out = text::to_utf8(out);
    result.err = text::to_utf8(err);
    return result;
}

}  // namespace quillmarsh::update::steps
