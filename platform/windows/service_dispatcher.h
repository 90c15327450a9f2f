// What the service process does when the SCM starts it: connect to the
// SCM's control dispatcher, host one service object that runs the agent's
// service loop, report its status, and turn the stop and shutdown controls
// into a clean end of that loop, so that the loop's own teardown (IPC closed,
// tunnels down, kill switch settled) runs instead of the process being
// killed. A console program registered as a service that never connects to
// the dispatcher is failed by the SCM (error 1053) after about 30 s.
//
// The service class sits on a framework base that carries the status
// reports. On Windows that is the SCM; everywhere a recording base keeps the
// reports as records instead, so the whole start-then-stop sequence is
// observable in tests on any platform.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/event.h"
#include "utils/json.h"

namespace quillmarsh::os_windows {

inline constexpr int SERVICE_RUNNING_CODE = 4;
inline constexpr int SERVICE_STOP_PENDING_CODE = 3;
inline constexpr int SERVICE_STOPPED_CODE = 1;
inline constexpr int ERROR_SERVICE_SPECIFIC_ERROR_CODE = 1066;
inline constexpr int EXIT_LOOP_FAILED = 1;
inline constexpr long ERROR_FAILED_SERVICE_CONTROLLER_CONNECT_CODE = 1063;
inline constexpr int STOP_WAIT_HINT_MS = 30000;
inline constexpr double STOP_CHECKPOINT_SECONDS = 5.0;
inline constexpr int DEFAULT_WAIT_HINT_MS = 5000;
inline constexpr const char* STOP_PENDING_THREAD_NAME = "quillmarsh-svc-stop-pending";

// What one report tells the SCM.
struct StatusReport {
    int state = 0;
    int wait_hint = DEFAULT_WAIT_HINT_MS;
    int win32_exit_code = 0;
    int svc_exit_code = 0;
    // `state`, `wait_hint`, `win32_exit_code`, `svc_exit_code`.
    Json to_json() const;
    bool operator==(const StatusReport&) const = default;
};

// What the service class needs of its framework. Built from the SCM's
// argument list (service name first; the rest is accepted and ignored).
class ServiceFrameworkBase {
  public:
    explicit ServiceFrameworkBase(std::vector<std::string> args);
    virtual ~ServiceFrameworkBase() = default;
    ServiceFrameworkBase(const ServiceFrameworkBase&) = delete;
    ServiceFrameworkBase& operator=(const ServiceFrameworkBase&) = delete;

    virtual StatusReport report_status(int state, int wait_hint = DEFAULT_WAIT_HINT_MS,
                                       int win32_exit_code = 0, int svc_exit_code = 0) = 0;
    const std::string& scm_name() const { return name_; }

  private:
    std::string name_;
};

// Appends every report to a list and returns it. Implements nothing else.
class RecordingServiceBase : public ServiceFrameworkBase {
  public:
    using ServiceFrameworkBase::ServiceFrameworkBase;
    StatusReport report_status(int state, int wait_hint = DEFAULT_WAIT_HINT_MS,
                               int win32_exit_code = 0, int svc_exit_code = 0) override;
    std::vector<StatusReport> reports() const;

  private:
    mutable std::mutex mutex_;
    std::vector<StatusReport> reports_;
};

// The work the service runs: called with the stop event, gives the loop's
// exit code.
using ServiceTarget = std::function<int(std::shared_ptr<Event> stop)>;

// The agent's service loop; the service program sets it before dispatching
// (this layer does not link the service controller).
ServiceTarget& default_service_target();

// Logs "Quillmarsh service: <line>" at info and, where the Windows event log
// can be reached, writes an information event "QuillmarshAgent: <line>".
// True when the event reached the event log.
bool log_event(const std::string& line);

struct ServiceOptions {
    ServiceTarget target;  // default default_service_target()
    double checkpoint_seconds = STOP_CHECKPOINT_SECONDS;
    std::function<bool(const std::string&)> event_log;  // default log_event
};

class QuillmarshAgentService {
  public:
    static constexpr const char* svc_name = "QuillmarshAgent";
    static constexpr const char* svc_display_name = "Quillmarsh Agent";
    static constexpr const char* svc_description =
        "Keeps this device protected by your Quillmarsh firewall.";

    explicit QuillmarshAgentService(std::unique_ptr<ServiceFrameworkBase> base,
                                    ServiceOptions options = {});
    // Waits for the stop-pending thread, which ends as soon as the loop has.
    ~QuillmarshAgentService();
    QuillmarshAgentService(const QuillmarshAgentService&) = delete;
    QuillmarshAgentService& operator=(const QuillmarshAgentService&) = delete;

    // The SCM's run callback: reports running, runs the target until it
    // returns; a target that raises is reported stopped with 1066 and
    // service code 1 so the SCM applies its recovery actions.
    void SvcDoRun();
    // The stop control; returns at once (it runs on the dispatcher thread).
    void SvcStop();
    // The shutdown control, handled like stop so a reboot runs the teardown.
    void SvcShutdown();

    ServiceFrameworkBase& base() { return *base_; }
    std::shared_ptr<Event> stop_event() const { return stop_; }
    bool finished() const;
    // Stop-pending reports sent after the first, by the holding thread.
    int extra_stop_reports() const { return extra_reports_.load(); }

  private:
    void set_finished(bool value);
    bool wait_finished(double seconds);
    void hold_scm_off();

    std::unique_ptr<ServiceFrameworkBase> base_;
    ServiceOptions options_;
    std::shared_ptr<Event> stop_ = std::make_shared<Event>();
    mutable std::mutex finished_mutex_;
    std::condition_variable finished_cv_;
    bool finished_ = false;
    std::mutex thread_mutex_;
    std::thread stop_pending_;
    std::atomic<int> extra_reports_{0};
};

// A failure of the control dispatcher: the Win32 code where one is known,
// and the values it was raised with.
class DispatcherError : public std::runtime_error {
  public:
    DispatcherError(const std::string& message, std::optional<long> winerror,
                    std::vector<Json> args = {})
        : std::runtime_error(message), winerror_(winerror), args_(std::move(args)) {}
    const std::optional<long>& winerror() const { return winerror_; }
    const std::vector<Json>& args() const { return args_; }

  private:
    std::optional<long> winerror_;
    std::vector<Json> args_;
};

// True when the error says no SCM started this process (1063), read from
// its Win32-code field when present, else from its first argument.
bool not_started_by_scm(const DispatcherError& error);

// Builds the service object the dispatcher hosts from its framework base.
using ServiceFactory =
    std::function<std::unique_ptr<QuillmarshAgentService>(std::unique_ptr<ServiceFrameworkBase>)>;

struct DispatchHooks {
    bool binding_present = false;
    std::function<void()> init_event_log;  // may raise; ignored
    // Hosts the service and returns when it has stopped; raises
    // DispatcherError.
    std::function<void(const ServiceFactory&)> start_dispatcher;
};

// The real hooks: the SCM on Windows, no binding elsewhere.
DispatchHooks platform_dispatch_hooks();

// Hands the process to the SCM when the SCM started it, blocking for the
// service's whole life: true once the hosted service has run and ended,
// false when no SCM started this process (run in the foreground). Any other
// dispatcher failure propagates: a service that fails to start must not
// carry on as a foreground process while the SCM waits for it. Decided by
// the process's situation, never by its command line.
bool dispatch(ServiceFactory factory = {}, std::optional<DispatchHooks> hooks = std::nullopt);

}  // namespace quillmarsh::os_windows
