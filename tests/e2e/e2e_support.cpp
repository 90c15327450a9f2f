/*
 * Runs the service and the command line as child processes inside one temporary folder that holds
 * their configuration, state, logs, socket and captured output. The constructor starts the broker
 * and writes its address and pin into the configuration, which start_service() then relies on.
 * Both programs get the same environment, which is how a command finds the service. status() and
 * the readiness check go through cli(), and service_ holds a process id only between a start and
 * the matching stop or early exit.
 */
#include "e2e_support.h"

#include <atomic>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace quillmarsh::testing {
AgentSandbox::AgentSandbox(StandinOptions standin_options)
    : standin_(std::make_unique<StandinProcess>(std::move(standin_options))) {
    fs::create_directories(dir_ / "etc");
    write_text(dir_ / "etc" / "base.json", Json{{"broker_url", standin_->url()},
                                                {"pinned_broker_spki", standin_->pin()},
                                                {"verify_tls", false}}
                                               .dump());
}

AgentSandbox::~AgentSandbox() {
    // Runs before the members are destroyed, so the broker and the folder still exist while the
    // service shuts down.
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
    // Matches agent.sock but not a file called just .sock, which is exactly five characters. An
    // empty path means no socket yet, and start_service() polls on that.
    for (auto& name : list_names(dir_ / "run"))
        if (name.size() > 5 && name.substr(name.size() - 5) == ".sock") return dir_ / "run" / name;
    return {};
}

void AgentSandbox::start_service(const std::string& binary) {
    write_text(dir_ / "empty", "");
    service_ = spawn_process(binary.empty() ? QM_SERVICE_BINARY : binary.c_str(), {}, environment(),
                             dir_ / "empty", dir_ / "service.out", dir_ / "service.err");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // The socket file may exist before the service answers, so a status command has to succeed
        // as well. Looking for the file first avoids starting commands that can't connect.
        if (!socket_path().empty() && cli({"status", "--json"}).status == 0) return;
        int status = 0;
        // With WNOHANG waitpid returns 0 while the child runs and its id once it has ended. The
        // child is then reaped and its id may be reused, so service_ is cleared before throwing
        // and the destructor won't signal a stranger.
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
    // This check must come before kill: an id of -1 would signal every process the test is allowed
    // to reach, and 0 its own process group.
    if (service_ <= 0) return -1;
    ::kill(service_, SIGTERM);
    const int status = wait_exit(service_, std::chrono::seconds(bound_seconds));
    service_ = -1;
    return status;
}

CommandResult AgentSandbox::cli(const std::vector<std::string>& args,
                                const std::string& input) const {
    // Commands may run from several test threads at once.
    static std::atomic<int> counter{0};
    // Process id plus counter, such as 4711-3, gives each call its own three files, so parallel
    // commands don't overwrite each other's output.
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
    const fs::path in = dir_ / ("cli-" + tag + ".in"), out = dir_ / ("cli-" + tag + ".out"),
                   err = dir_ / ("cli-" + tag + ".err");
    write_text(in, input);
    const pid_t pid = spawn_process(QM_CLI_BINARY, args, environment(), in, out, err);
    CommandResult result;
    result.status = wait_exit(pid, std::chrono::seconds(60));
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
    // The service's captured output is added to the log files, so a search for a leaked secret
    // covers what it printed as well.
    return all + read_text(dir_ / "service.err") + read_text(dir_ / "service.out");
}

}  // namespace quillmarsh::testing
