/*
 * Runs a broker child process for the length of one object and talks to it over HTTP. The
 * constructor makes a private temporary directory, builds the command line, spawns the child with
 * its standard output on a pipe, and reads key=value lines until a bare "ready" line. Those lines
 * fill in the address and token that admin() needs, so admin calls work only between construction
 * and stop(). The helpers at the end are thin wrappers around admin().
 */
#include "broker_standin/standin_process.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quillmarsh::testing {

namespace {

using Json = nlohmann::ordered_json;

std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-standin-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

}  // namespace

std::string StandinProcess::binary_path() {
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("QUILLMARSH_STANDIN_BINARY"); env && *env) return env;
    return QM_STANDIN_BINARY;
}

StandinProcess::StandinProcess(StandinOptions options) : dir_(make_temp_dir()) {
    cert_path_ = dir_ / "standin-cert.pem";
    std::vector<std::string> args = {binary_path(), "--cert-out", cert_path_.string()};
    if (options.state) {
        auto state_path = dir_ / "state.json";
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the child starts.
        std::ofstream(state_path) << options.state->dump();
        args.insert(args.end(), {"--state", state_path.string()});
    }
    if (options.auto_approve) args.push_back("--auto-approve");
    if (!options.provisioning_key.empty())
        args.insert(args.end(), {"--provisioning-key", options.provisioning_key});
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

    int fds[2];
    // Close-on-exec keeps both pipe ends out of spawned programs; the dup2 copy on standard output
    // does not inherit the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // These pointers refer into args, which must not change until the spawn is done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a child that exits early gives end of file below instead
    // of a wait for the full deadline.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        std::filesystem::remove_all(dir_);
        throw std::runtime_error("could not start " + args[0]);
    }

    std::string buffer;
    bool ready = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes round again, so the deadline is checked at least
        // about every 200 ms.
        if (poll(&p, 1, 200) <= 0) continue;
        char chunk[512];
        ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t pos;
        // A read may end mid-line; the remainder stays in buffer for the next chunk.
        while ((pos = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, pos);
            buffer.erase(0, pos + 1);
            // Splitting at the first '=' keeps Base64 padding: "pin=sha256//AbC=" gives key "pin"
            // and finally pin_ "AbC=".
            auto eq = line.find('=');
            std::string key = line.substr(0, eq);
            std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
            if (line == "ready")
                ready = true;
            else if (key == "url")
                url_ = value;
            else if (key == "pin")
                pin_ = value.rfind("sha256//", 0) == 0 ? value.substr(8) : value;
            else if (key == "admin_url")
                admin_url_ = value;
            else if (key == "admin_token")
                admin_token_ = value;
            else if (key == "provisioning_key")
                provisioning_key_ = value;
        }
    }
    close(fds[0]);
    if (!ready) {
        // A throwing constructor never reaches the destructor, so the child must be stopped here.
        stop();
        throw std::runtime_error("the broker stand-in did not come up");
    }
}

StandinProcess::~StandinProcess() {
    stop();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void StandinProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Zero means still running; any other result ends the loop, with an exited child reaped.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Makes later calls return at once, so a process id the system has reused is never signalled.
    pid_ = -1;
}

Json StandinProcess::admin(const std::string& method, const std::string& path, const Json& body) {
    httplib::Client client(admin_url_);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    httplib::Headers headers = {{"X-Admin-Token", admin_token_}};
    auto call = [&] {
        if (method == "GET") return client.Get(path.c_str(), headers);
        if (method == "DELETE") return client.Delete(path.c_str(), headers);
        // Any other method is sent as POST, the only case that uses body.
        return client.Post(path.c_str(), headers, body.dump(), "application/json");
    };
    httplib::Result result = call();
    if (!result) throw std::runtime_error("admin call " + path + " got no answer");
    // Only 200 counts as success; even another 2xx status throws.
    if (result->status != 200)
        throw std::runtime_error("admin call " + path + " refused: " + result->body);
    return Json::parse(result->body);
}

Json StandinProcess::requests() {
    return admin("GET", "/admin/requests")["requests"];
}
void StandinProcess::clear_requests() {
    admin("DELETE", "/admin/requests");
}
void StandinProcess::script(const Json& script) {
    admin("POST", "/admin/scripts", script);
}
Json StandinProcess::state() {
    return admin("GET", "/admin/state");
}

}  // namespace quillmarsh::testing
