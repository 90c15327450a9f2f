/*
 * Runs the agent's service loop under the Windows service manager and turns stop and shutdown
 * controls into an orderly end of that loop. Control passes from dispatch through the
 * start_dispatcher hook to service_main, which builds the service with a factory and runs SvcDoRun
 * on its own thread, while controls arrive on the dispatcher's thread. The two sides meet in the
 * stop event and a finished flag; a helper thread keeps sending stop-pending reports until that
 * flag is set. That thread must be joined before a clean stop is reported. Off Windows the hooks
 * are empty, so dispatch returns false unless a caller supplies its own.
 */
#include "platform/windows/service_dispatcher.h"

#include <utility>

#include "utils/log_router.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/windows/wide_text.h"
#endif

namespace quillmarsh::os_windows {

namespace {

log_router::Logger service_dispatcher_logger() {
    return log_router::get_logger("misc", "service");
}

void name_this_thread([[maybe_unused]] const char* name) {
#if defined(_WIN32)
    // Present from Windows 10 1607; older systems simply go without names.
    using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // The function is looked up at run time instead of being linked, so the program still loads
    // where kernel32 does not export it.
    if (HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
        auto fn = reinterpret_cast<SetThreadDescriptionFn>(
            reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
        if (fn != nullptr) fn(::GetCurrentThread(), widen(name).c_str());
    }
#endif
}

}  // namespace

Json StatusReport::to_json() const {
    Json out = Json::object();
    out["state"] = state;
    out["wait_hint"] = wait_hint;
    out["win32_exit_code"] = win32_exit_code;
    out["svc_exit_code"] = svc_exit_code;
    return out;
}

// An empty argument list falls back to the service's own name, so args[0] is read only when it
// exists.
ServiceFrameworkBase::ServiceFrameworkBase(std::vector<std::string> args)
    : name_(args.empty() ? std::string(QuillmarshAgentService::svc_name) : std::move(args[0])) {}

StatusReport RecordingServiceBase::report_status(int state, int wait_hint, int win32_exit_code,
                                                 int svc_exit_code) {
    StatusReport report{state, wait_hint, win32_exit_code, svc_exit_code};
    // Reports can come from the running thread, the control thread and the holding thread, so the
    // list changes only under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(report);
    return report;
}

std::vector<StatusReport> RecordingServiceBase::reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made while the lock is held, so a caller can walk it while other threads go on
    // reporting.
    return reports_;
}

ServiceTarget& default_service_target() {
    // The object is allocated once and never deleted, so the reference stays valid even while
    // other static objects are being destroyed at exit.
    static ServiceTarget* target = new ServiceTarget();
    return *target;
}

#if defined(_WIN32)
namespace {
std::mutex event_source_mutex;
HANDLE event_source = nullptr;

void open_event_source() {
    std::lock_guard<std::mutex> lock(event_source_mutex);
    // The handle is opened once and then kept for the process. After a failure it stays null, so
    // the next call tries again.
    if (event_source != nullptr) return;
    event_source = ::RegisterEventSourceW(nullptr, widen(QuillmarshAgentService::svc_name).c_str());
    if (event_source == nullptr)
        throw std::runtime_error("RegisterEventSource failed with error " +
                                 std::to_string(::GetLastError()));
}
}  // namespace
#endif

bool log_event(const std::string& line) {
    service_dispatcher_logger()->info("Quillmarsh service: {}", line);
#if defined(_WIN32)
    try {
        // This call takes and releases event_source_mutex itself. The mutex is not recursive, so
        // the lock below may be taken only after it returns.
        open_event_source();
    } catch (const std::exception& error) {
        service_dispatcher_logger()->debug("could not initialise the Windows event log source: {}",
                                           error.what());
        return false;
    }
    std::wstring text = widen(std::string(QuillmarshAgentService::svc_name) + ": " + line);
    // The array holds only a pointer into `text`, which therefore has to live until ReportEventW
    // has returned.
    LPCWSTR strings[] = {text.c_str()};
    std::lock_guard<std::mutex> lock(event_source_mutex);
    return ::ReportEventW(event_source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings,
                          nullptr) != FALSE;
#else
    return false;
#endif
}

QuillmarshAgentService::QuillmarshAgentService(std::unique_ptr<ServiceFrameworkBase> base,
                                               ServiceOptions options)
    : base_(std::move(base)), options_(std::move(options)) {
    // The default target is copied here, so one assigned after construction does not reach this
    // object. If it is still empty, SvcDoRun reports the run as failed.
    if (!options_.target) options_.target = default_service_target();
    if (!options_.event_log) options_.event_log = log_event;
}

QuillmarshAgentService::~QuillmarshAgentService() {
    // Should the loop never have run, nothing else would release the thread.
    set_finished(true);
    // Joining with this lock held cannot deadlock, because hold_scm_off takes the finished lock
    // and the base's lock but never thread_mutex_.
    std::lock_guard<std::mutex> lock(thread_mutex_);
    if (stop_pending_.joinable()) stop_pending_.join();
}

bool QuillmarshAgentService::finished() const {
    std::lock_guard<std::mutex> lock(finished_mutex_);
    return finished_;
}

void QuillmarshAgentService::set_finished(bool value) {
    {
        // The flag changes under the lock that waiters hold while testing it, so a waiter cannot
        // test the old value and then miss the notification.
        std::lock_guard<std::mutex> lock(finished_mutex_);
        finished_ = value;
    }
    finished_cv_.notify_all();
}

bool QuillmarshAgentService::wait_finished(double seconds) {
    std::unique_lock<std::mutex> lock(finished_mutex_);
    // The predicate covers spurious wake-ups and a flag set before the wait began, which returns
    // true at once. False means the time ran out with the loop still going.
    return finished_cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [this] { return finished_; });
}

void QuillmarshAgentService::SvcDoRun() {
    set_finished(false);
    options_.event_log("starting");
    // Running before the loop starts: its start-up includes broker round
    // trips, and the SCM may give up on a service left in start pending.
    base_->report_status(SERVICE_RUNNING_CODE);
    try {
        if (!options_.target) throw std::runtime_error("no service loop was registered");
        // The returned exit code is not examined: any normal return counts as a clean stop, and
        // only an exception takes the failure path.
        options_.target(stop_);
    } catch (...) {
        log_router::log_current_exception(service_dispatcher_logger(), log_router::Level::Error,
                                          "the Quillmarsh service loop stopped with an error");
        // The flag goes up before the stopped report, so the holding thread is already being
        // released when the final state is sent.
        set_finished(true);
        options_.event_log("stopped after an error; see the service log");
        // A failure, not a clean stop, so the SCM applies the recovery
        // actions the installer registered.
        base_->report_status(SERVICE_STOPPED_CODE, DEFAULT_WAIT_HINT_MS,
                             ERROR_SERVICE_SPECIFIC_ERROR_CODE, EXIT_LOOP_FAILED);
        return;
    }
    // No stopped report is sent on this path. service_main sends it after destroying the service,
    // which joins the holding thread first.
    set_finished(true);
    options_.event_log("stopped");
}

void QuillmarshAgentService::SvcStop() {
    // The pending state is reported before the event is set, so the SCM hears of the stop before
    // the loop can react to it.
    base_->report_status(SERVICE_STOP_PENDING_CODE, STOP_WAIT_HINT_MS);
    // The loop leaves at the top of its next pass and runs its teardown.
    stop_->set();
    std::lock_guard<std::mutex> lock(thread_mutex_);
    // A thread stays joinable until it is joined, even after it has ended. A shutdown that follows
    // a stop therefore repeats the report and sets the event again, but starts no second thread.
    if (stop_pending_.joinable()) return;
    stop_pending_ = std::thread([this] { hold_scm_off(); });
}

void QuillmarshAgentService::SvcShutdown() {
    options_.event_log("stopping: the machine is shutting down");
    SvcStop();
}

void QuillmarshAgentService::hold_scm_off() {
    name_this_thread(STOP_PENDING_THREAD_NAME);
    // One report with a long hint does not buy time: the SCM watches the
    // checkpoint advance, one report per interval until the loop is done.
    while (!wait_finished(options_.checkpoint_seconds)) {
        base_->report_status(SERVICE_STOP_PENDING_CODE, STOP_WAIT_HINT_MS);
        ++extra_reports_;
    }
}

bool not_started_by_scm(const DispatcherError& error) {
    // The Win32 field wins when it is present: code 5 with a first argument of 1063 gives false,
    // while no code with a first argument of 1063 gives true. An empty list or a non-integer first
    // argument gives false.
    std::optional<long> code = error.winerror();
    if (!code && !error.args().empty() && error.args().front().is_number_integer())
        code = error.args().front().get<long>();
    return code && *code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT_CODE;
}

bool dispatch(ServiceFactory factory, std::optional<DispatchHooks> hooks) {
    DispatchHooks h = hooks ? std::move(*hooks) : platform_dispatch_hooks();
    // A service built by this default factory gets default options, so it runs whatever
    // default_service_target() holds at that moment.
    if (!factory)
        factory = [](std::unique_ptr<ServiceFrameworkBase> base) {
            return std::make_unique<QuillmarshAgentService>(std::move(base));
        };
    if (!h.binding_present || !h.start_dispatcher) {
        service_dispatcher_logger()->debug(
            "no Windows service manager binding on this host; running in the foreground");
        return false;
    }
    // A failure here is only logged, because the service can run without the event log; log_event
    // tries to open the source again on its own.
    if (h.init_event_log) {
        try {
            h.init_event_log();
        } catch (const std::exception& error) {
            service_dispatcher_logger()->debug(
                "could not initialise the Windows event log source: {}", error.what());
        } catch (...) {
            service_dispatcher_logger()->debug("could not initialise the Windows event log source");
        }
    }
    try {
        h.start_dispatcher(factory);
    } catch (const DispatcherError& error) {
        // Only 1063 means that no SCM is waiting, which makes a foreground run correct. Every
        // other dispatcher error is rethrown unchanged.
        if (not_started_by_scm(error)) {
            service_dispatcher_logger()->debug("no service controller connected; foreground run");
            return false;
        }
        throw;
    }
    return true;
}

#if !defined(_WIN32)

DispatchHooks platform_dispatch_hooks() {
    // The default binding_present of false makes dispatch return false before it tries to host
    // anything.
    return DispatchHooks{};
}

#else

namespace {

// The SCM as the framework base: SetServiceStatus with the checkpoint
// advancing on every pending report.
class ScmServiceBase : public ServiceFrameworkBase {
  public:
    ScmServiceBase(std::vector<std::string> args, SERVICE_STATUS_HANDLE handle)
        : ServiceFrameworkBase(std::move(args)), handle_(handle) {}

    StatusReport report_status(int state, int wait_hint, int win32_exit_code,
                               int svc_exit_code) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nothing may follow the final report: the SCM may already be ending
        // the process, and a late pending report would revive the service.
        if (last_state_ == SERVICE_STOPPED && state != SERVICE_STOPPED)
            return StatusReport{state, wait_hint, win32_exit_code, svc_exit_code};
        SERVICE_STATUS status{};
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status.dwCurrentState = static_cast<DWORD>(state);
        // Stop and shutdown are accepted only while running, so the SCM is told to send neither
        // once a stop is pending.
        status.dwControlsAccepted =
            state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
        status.dwWin32ExitCode = static_cast<DWORD>(win32_exit_code);
        // The SCM reads this field only when the Win32 code is 1066, which is why a failed loop
        // sends 1066 together with service code 1.
        status.dwServiceSpecificExitCode = static_cast<DWORD>(svc_exit_code);
        const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                             state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
        // Pending reports in a row carry 1, 2, 3 and so on; any settled state sends 0 and restarts
        // the count.
        status.dwCheckPoint = pending ? ++checkpoint_ : 0;
        if (!pending) checkpoint_ = 0;
        status.dwWaitHint = static_cast<DWORD>(wait_hint);
        last_state_ = state;
        if (!::SetServiceStatus(handle_, &status))
            service_dispatcher_logger()->debug("SetServiceStatus failed with error {}",
                                               ::GetLastError());
        return StatusReport{state, wait_hint, win32_exit_code, svc_exit_code};
    }

    int last_state() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_state_;
    }

  private:
    SERVICE_STATUS_HANDLE handle_;
    std::mutex mutex_;
    DWORD checkpoint_ = 0;
    int last_state_ = 0;
};

// The dispatcher calls ServiceMain without a context, so the factory it
// needs waits here for the one dispatch of the process.
ServiceFactory* active_factory = nullptr;

struct ControlContext {
    // Null until the service is built and again after its run; a control that finds null is
    // acknowledged without any action.
    std::atomic<QuillmarshAgentService*> service{nullptr};
};

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto* service = static_cast<ControlContext*>(context)->service.load();
    switch (control) {
        case SERVICE_CONTROL_STOP:
            if (service != nullptr) service->SvcStop();
            return NO_ERROR;
        case SERVICE_CONTROL_SHUTDOWN:
            if (service != nullptr) service->SvcShutdown();
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
    std::vector<std::string> args;
    for (DWORD i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
    // Registration below reads args[0], so the list must not be empty.
    if (args.empty()) args.push_back(QuillmarshAgentService::svc_name);

    // The handler is given this object's address for as long as it is registered, so it has to
    // outlive this function's frame.
    static ControlContext context;
    SERVICE_STATUS_HANDLE handle =
        ::RegisterServiceCtrlHandlerExW(widen(args[0]).c_str(), control_handler, &context);
    if (handle == nullptr) {
        service_dispatcher_logger()->error(
            "could not register the service control handler: error {}", ::GetLastError());
        return;
    }
    auto base = std::make_unique<ScmServiceBase>(args, handle);
    // Ownership moves to the factory below. This pointer is kept to read the last state after the
    // run and must not be used once the service is destroyed.
    ScmServiceBase* scm = base.get();
    std::unique_ptr<QuillmarshAgentService> service;
    try {
        service = (*active_factory)(std::move(base));
    } catch (...) {
        log_router::log_current_exception(service_dispatcher_logger(), log_router::Level::Error,
                                          "the Quillmarsh service could not be built");
    }
    // Reached when the factory threw or returned null. The base may have gone with it, so the
    // failure is sent straight through the handle.
    if (!service) {
        SERVICE_STATUS status{};
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status.dwCurrentState = SERVICE_STOPPED;
        status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR_CODE;
        status.dwServiceSpecificExitCode = EXIT_LOOP_FAILED;
        ::SetServiceStatus(handle, &status);
        return;
    }
    context.service = service.get();
    service->SvcDoRun();
    // A stopped state here means SvcDoRun has already reported a failure. It must be read before
    // the reset, and it prevents the clean report below from replacing the error codes.
    const bool failed = scm->last_state() == SERVICE_STOPPED_CODE;
    context.service = nullptr;
    // The holding thread must be gone before the last report: once the SCM
    // reads "stopped" it may end the process.
    service.reset();
    if (!failed) {
        SERVICE_STATUS status{};
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status.dwCurrentState = SERVICE_STOPPED;
        ::SetServiceStatus(handle, &status);
    }
}

}  // namespace

DispatchHooks platform_dispatch_hooks() {
    DispatchHooks hooks;
    hooks.binding_present = true;
    hooks.init_event_log = open_event_source;
    hooks.start_dispatcher = [](const ServiceFactory& factory) {
        ServiceFactory held = factory;
        // The pointer refers to a local copy, which is enough because StartServiceCtrlDispatcherW
        // does not return until the service has stopped.
        active_factory = &held;
        std::wstring name = widen(QuillmarshAgentService::svc_name);
        // The table ends with a null entry, and `name` must live as long as the call because the
        // table points into it.
        SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
        const BOOL ok = ::StartServiceCtrlDispatcherW(table);
        // The error code is saved first, since later calls could overwrite the thread's last
        // error.
        const DWORD error = ok ? 0 : ::GetLastError();
        active_factory = nullptr;
        if (!ok)
            throw DispatcherError(
                "StartServiceCtrlDispatcher failed with error " + std::to_string(error),
                static_cast<long>(error), {Json(static_cast<long long>(error))});
    };
    return hooks;
}

#endif

}  // namespace quillmarsh::os_windows
