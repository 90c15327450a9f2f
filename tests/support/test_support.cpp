/*
 * Gives the tests real temporary files, environment variables, child processes and a redirected
 * standard error, with most cleanup tied to destructors. Temporary paths get their unique part
 * from mkdtemp and mkstemp, so runs side by side don't collide. A child's streams are files, not
 * pipes: a test spawns it, waits with a bound, then reads the output as text. The environment and
 * descriptor 2 belong to the whole process, so scopes that change them must nest and must not
 * overlap across threads.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace quillmarsh::testing {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qm-test-XXXXXX").string();
    // mkdtemp fills in the X characters inside this buffer, so the path can be kept only after the
    // call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied before the change below, because setenv may invalidate the pointer getenv returned. A
    // variable that was unset leaves old_ empty, so the destructor unsets it again.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that is missing or empty yields an empty string, not an error.
    out << in.rdbuf();
    return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> list_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

pid_t spawn_process(const std::string& binary, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const fs::path& in, const fs::path& out,
                    const fs::path& err) {
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    // These pointers borrow from the strings in argv and env, so neither vector may change until
    // posix_spawn returns.
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn returns the error number directly and does not search PATH for the binary.
    const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + binary);
    return pid;
}

int wait_exit(pid_t pid, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG returns 0 while the child still runs. A child ended by SIGTERM, signal 15, gives
        // 143.
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

CaptureStderr::CaptureStderr() {
    std::string pattern = (fs::temp_directory_path() / "qm-stderr-XXXXXX").string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    file_ = pattern;
    ::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
}

std::string CaptureStderr::text() {
    // The flag lets the destructor call text() again without closing saved_ twice.
    if (!done_) {
        ::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        text_ = read_text(file_);
        std::error_code ec;
        fs::remove(file_, ec);
        done_ = true;
    }
    return text_;
}

CaptureStderr::~CaptureStderr() {
    text();
}

}  // namespace quillmarsh::testing
