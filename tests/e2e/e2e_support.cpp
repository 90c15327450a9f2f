#include "e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace quillmarsh::testing {
namespace {

int wait_status(pid_t pid, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

pid_t spawn(const std::string& binary, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const fs::path& in, const fs::path& out,
            const fs::path& err) {
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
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
    const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + binary);
    return pid;
}

}  // namespace

AgentSandbox::AgentSandbox(StandinOptions standin_options)
    : standin_(std::make_unique<StandinProcess>(std::move(standin_options))) {
    fs::create_directories(dir_ / "etc");
    write_text(dir_ / "etc" / "base.json", Json{{"broker_url", standin_->url()},
                                                 {"pinned_broker_spki", standin_->pin()},
                                                 {"verify_tls", false}}
                                               .dump());
}

AgentSandbox::~AgentSandbox() {
    if (service_ > 0) stop_service(5);
}

std::vector<std::string> AgentSandbox::environment() const {
    return {
        "QUILLMARSH_AGENT_CONFIG_DIR=" + (dir_ / "etc").string(),
        "QUILLMARSH_AGENT_STATE_DIR=" + (dir_ / "state").string(),
        "QUILLMARSH_AGENT_LOG_DIR=" + (dir_ / "log").string(),
        "QUILLMARSH_AGENT_RUNTIME_DIR=" + (dir_ / "run").string(),
        "QUILLMARSH_AGENT_DRYRUN=1",
        "HOME=" + (dir_ / "home").string(),
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
    };
}

fs::path AgentSandbox::socket_path() const {
    for (auto& name : list_names(dir_ / "run"))
        if (name.size() > 5 && name.substr(name.size() - 5) == ".sock") return dir_ / "run" / name;
    return {};
}

void AgentSandbox::start_service() {
    write_text(dir_ / "empty", "");
    service_ = spawn(QM_SERVICE_BINARY, {}, environment(), dir_ / "empty", dir_ / "service.out",
                     dir_ / "service.err");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!socket_path().empty() && cli({"status", "--json"}).status == 0) return;
        int status = 0;
        if (::waitpid(service_, &status, WNOHANG) == service_) {
            service_ = -1;
            throw std::runtime_error("the service exited at start: " +
                                     read_text(dir_ / "service.err"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the service did not open its socket: " +
                             read_text(dir_ / "service.err"));
}

int AgentSandbox::stop_service(int bound_seconds) {
    if (service_ <= 0) return -1;
    ::kill(service_, SIGTERM);
    const int status = wait_status(service_, std::chrono::seconds(bound_seconds));
    service_ = -1;
    return status;
}

CommandResult AgentSandbox::cli(const std::vector<std::string>& args,
                                const std::string& input) const {
    static int counter = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
    const fs::path in = dir_ / ("cli-" + tag + ".in"), out = dir_ / ("cli-" + tag + ".out"),
                   err = dir_ / ("cli-" + tag + ".err");
    write_text(in, input);
    const pid_t pid = spawn(QM_CLI_BINARY, args, environment(), in, out, err);
    CommandResult result;
    result.status = wait_status(pid, std::chrono::seconds(60));
    result.out = read_text(out);
    result.err = read_text(err);
    return result;
}

Json AgentSandbox::status() const {
    auto r = cli({"status", "--json"});
    if (r.status != 0) throw std::runtime_error("status failed: " + r.err);
    return Json::parse(r.out);
}

std::string AgentSandbox::all_logs() const {
    std::string all;
    for (auto& name : list_names(dir_ / "log")) all += read_text(dir_ / "log" / name);
    return all + read_text(dir_ / "service.err") + read_text(dir_ / "service.out");
}

}  // namespace quillmarsh::testing
