// Whole-system runs: the broker stand-in, the real quillmarsh-agent-svc with
// every folder in a temporary one, and the real quillmarsh-agent command line
// talking to it over its socket. Everything started is stopped and removed,
// also when a test fails.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "broker_standin/standin_process.h"
#include "support/test_support.h"
#include "utils/json.h"

namespace quillmarsh::testing {

struct CommandResult {
    int status = -1;
    std::string out, err;
};

class AgentSandbox {
  public:
    explicit AgentSandbox(StandinOptions standin_options);
    ~AgentSandbox();

    // Starts this build's service, or `binary` (a benchmark's baseline build).
    void start_service(const std::string& binary = "");
    // SIGTERM; the exit status, or -1 when it did not end within the bound.
    int stop_service(int bound_seconds = 10);
    // Runs quillmarsh-agent with `args`, `input` on its standard input.
    CommandResult cli(const std::vector<std::string>& args, const std::string& input = "") const;
    Json status() const;
    std::string all_logs() const;
    std::filesystem::path socket_path() const;
    // The running service's process id, or -1.
    pid_t service_pid() const { return service_; }

    StandinProcess& standin() { return *standin_; }
    const TempDir& dir() const { return dir_; }
    std::vector<std::string> environment() const;

  private:
    TempDir dir_;
    std::unique_ptr<StandinProcess> standin_;
    pid_t service_ = -1;
};

}  // namespace quillmarsh::testing
