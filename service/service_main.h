// Entry and run loop of quillmarsh-agent-svc.
//
// main: check the command line, attach logs, run. run: build the controller,
// settle what an earlier run left, open IPC, then one reconcile pass per
// heartbeat interval until the stop signal is set; then abandon broker calls
// in flight, close IPC (waiting a bounded time for requests being handled),
// take every tunnel down and clear the kill switch, in that order and for good.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_controller.h"
#include "utils/constants.h"
#include "utils/event.h"

namespace quillmarsh::service {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_USAGE = 2;
// Tokens left by service registrations of older installers; they do nothing.
inline const std::vector<std::string> LEGACY_ARGV = {"--service", "service"};

// (accepted, unexpected), each in input order.
std::pair<std::vector<std::string>, std::vector<std::string>> parse_argv(
    const std::vector<std::string>& argv);

// Attach the seven service log files, falling back to the per-user folder
// when the service folder cannot be written. Raises when neither works.
std::map<std::string, std::string> configure_logging();

// Something run() opens after start-up settling and stops first at teardown.
class Endpoint {
  public:
    virtual ~Endpoint() = default;
    // Refuses new requests and waits a bounded time for those being handled.
    // Answers whether none is still running (so the controller may go).
    virtual bool stop() = 0;
};

struct RunHooks {
    // Wall clock for the loop's stamps (epoch seconds); default the system's.
    Clock clock;
    // Opens the local IPC endpoint bound to the controller; none by default.
    std::function<std::unique_ptr<Endpoint>(AgentController&)> open_ipc;
};

// Returns EXIT_OK once the loop has ended on a stop; a failure outside the
// agent's vocabulary ends the loop, runs the teardown and propagates.
int run(std::shared_ptr<AgentController> controller = nullptr,
        std::shared_ptr<Event> stop = nullptr,
        int heartbeat_interval = constants::HEARTBEAT_INTERVAL_SECONDS, RunHooks hooks = {});

// The process entry: argv without the program name.
int service_main(const std::vector<std::string>& argv);

// The default IPC opener, filled in by the IPC layer when it is linked.
std::function<std::unique_ptr<Endpoint>(AgentController&)>& default_ipc_opener();

}  // namespace quillmarsh::service
