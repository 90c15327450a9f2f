// The named-pipe transport of the IPC server. Windows only.
#include "platform/windows/ipc_pipe_server.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win_handle.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
//
#include <sddl.h>
#include <wtsapi32.h>

#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "ipc/framing.h"
#include "ipc/server.h"
#include "utils/errors.h"
#include "utils/event.h"
#include "utils/log_router.h"

namespace quillmarsh::ipc {

namespace {

using os_windows::narrow;
using os_windows::widen;

using Clock = std::chrono::steady_clock;

log_router::Logger pipe_server_win_logger() {
    return log_router::get_logger("ipc", "pipe_server");
}

// Pause after a failed instance creation, so a name held by someone else does
// not turn the serving loop into a busy spin.
constexpr DWORD CREATE_RETRY_MS = 250;

[[noreturn]] void raise_win32(DWORD error, const char* what) {
    throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

using os_windows::Handle;

// Raised inside an exchange when the stop event woke a wait.
struct Stopped {};

void name_this_thread() {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return;
    // Newer systems only; the name is a debugging aid.
    auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
    if (set != nullptr) set(::GetCurrentThread(), widen(PIPE_THREAD_NAME).c_str());
}

// One pipe instance with overlapped operations that end on completion, on a
// deadline or on the stop event, whichever comes first. A wait that ends
// early cancels the operation and waits for the cancel before returning, so
// no buffer is left to the system.
class Instance {
  public:
    Instance(HANDLE pipe, HANDLE stop_event)
        : pipe_(pipe), stop_(stop_event), io_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        if (!io_event_.valid()) raise_win32(::GetLastError(), "creating the IPC pipe I/O event");
    }
    ~Instance() { ::DisconnectNamedPipe(pipe_.get()); }

    HANDLE get() const { return pipe_.get(); }

    // Waits for a client; true once one is connected, false when it came and
    // went before the wait began.
    bool connect() {
        reset();
        if (::ConnectNamedPipe(pipe_.get(), &overlapped_)) return true;
        const DWORD error = ::GetLastError();
        if (error == ERROR_PIPE_CONNECTED) return true;
        if (error == ERROR_NO_DATA) return false;
        if (error != ERROR_IO_PENDING) raise_win32(error, "waiting for an IPC pipe client");
        const Outcome outcome = finish(std::nullopt);
        if (!outcome.ok) raise_win32(outcome.error, "waiting for an IPC pipe client");
        return true;
    }

    struct Outcome {
        bool ok = false;
        DWORD error = 0;
        DWORD bytes = 0;
    };

    Outcome read(char* buffer, std::size_t count, Clock::time_point deadline) {
        reset();
        if (!::ReadFile(pipe_.get(), buffer, static_cast<DWORD>(count), nullptr, &overlapped_))
            return pending_or_failed(deadline);
        return finish(deadline);
    }

    Outcome write(const std::string& data, Clock::time_point deadline) {
        reset();
        if (!::WriteFile(pipe_.get(), data.data(), static_cast<DWORD>(data.size()), nullptr,
                         &overlapped_))
            return pending_or_failed(deadline);
        return finish(deadline);
    }

  private:
    void reset() {
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = io_event_.get();
    }

    Outcome pending_or_failed(std::optional<Clock::time_point> deadline) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_IO_PENDING) return finish(deadline);
        // Part of a message read synchronously: the count is in the record.
        if (error == ERROR_MORE_DATA) return result();
        return Outcome{false, error, 0};
    }

    Outcome result() {
        Outcome outcome;
        outcome.ok = ::GetOverlappedResult(pipe_.get(), &overlapped_, &outcome.bytes, FALSE) != 0;
        if (!outcome.ok) outcome.error = ::GetLastError();
        return outcome;
    }

    Outcome finish(std::optional<Clock::time_point> deadline) {
        const HANDLE waits[2] = {io_event_.get(), stop_};
        for (;;) {
            DWORD wait_ms = INFINITE;
            if (deadline) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now())
                        .count();
                wait_ms = left > 0 ? static_cast<DWORD>(left) : 0;
            }
            const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, wait_ms);
            if (woke == WAIT_OBJECT_0) return result();
            if (woke == WAIT_OBJECT_0 + 1 || woke == WAIT_TIMEOUT) {
                ::CancelIoEx(pipe_.get(), &overlapped_);
                DWORD ignored = 0;
                ::GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, TRUE);
                if (woke == WAIT_OBJECT_0 + 1) throw Stopped{};
                throw std::system_error(static_cast<int>(ERROR_TIMEOUT), std::system_category(),
                                        "the IPC pipe client did not finish its exchange in time");
            }
            raise_win32(::GetLastError(), "waiting on the IPC pipe");
        }
    }

    Handle pipe_;
    HANDLE stop_;
    Handle io_event_;
    OVERLAPPED overlapped_{};
};

std::string read_exact(Instance& pipe, std::size_t count, Clock::time_point deadline) {
    std::string data(count, '\0');
    std::size_t have = 0;
    while (have < count) {
        const auto outcome = pipe.read(data.data() + have, count - have, deadline);
        if (!outcome.ok) {
            // Part of a message: the rest comes with the next read.
            if (outcome.error == ERROR_MORE_DATA) {
                have += outcome.bytes;
                continue;
            }
            if (outcome.error == ERROR_BROKEN_PIPE || outcome.error == ERROR_PIPE_NOT_CONNECTED)
                throw IpcValidationError(CLOSED_MID_FRAME);
            raise_win32(outcome.error, "reading the IPC pipe");
        }
        if (outcome.bytes == 0) throw IpcValidationError(CLOSED_MID_FRAME);
        have += outcome.bytes;
    }
    return data;
}

std::int64_t client_pid(HANDLE pipe) {
    ULONG pid = 0;
    if (!::GetNamedPipeClientProcessId(pipe, &pid)) {
        pipe_server_win_logger()->debug("could not read the pipe client pid");
        return -1;
    }
    return static_cast<std::int64_t>(pid);
}

}  // namespace

struct NamedPipeServer::State {
    Route route;
    std::string name;
    std::wstring wide_name;
    std::string sddl;
    std::chrono::milliseconds exchange_timeout{PIPE_EXCHANGE_TIMEOUT};
    std::chrono::milliseconds stop_join{PIPE_STOP_JOIN};
    Event stop;
    Handle stop_event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    Event done;
    std::thread thread;
};

namespace {

// `first`: the instance that claims the name. It must be the first of its
// name: otherwise someone else's pipe (and access list) already holds it.
std::unique_ptr<Instance> create_instance(const NamedPipeServer::State& state, bool first) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            widen(state.sddl).c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        raise_win32(::GetLastError(), "converting the IPC pipe's security descriptor");
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    const HANDLE pipe = ::CreateNamedPipeW(
        state.wide_name.c_str(), open_mode,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER_BYTES, PIPE_BUFFER_BYTES, 0, &attributes);
    const DWORD error = ::GetLastError();
    ::LocalFree(descriptor);
    if (pipe == INVALID_HANDLE_VALUE) raise_win32(error, "creating the IPC pipe");
    return std::make_unique<Instance>(pipe, state.stop_event.get());
}

void serve_exchange(const NamedPipeServer::State& state, Instance& pipe) {
    const auto read_deadline = Clock::now() + state.exchange_timeout;
    const std::uint32_t length = frame_length(read_exact(pipe, HEADER_SIZE, read_deadline));
    const Json request = decode(read_exact(pipe, length, read_deadline));
    const PeerCredentials peer{client_pid(pipe.get()), -1, -1};
    const std::string answer = encode(state.route(request, peer));

    const auto write_deadline = Clock::now() + state.exchange_timeout;
    const auto written = pipe.write(answer, write_deadline);
    if (!written.ok) raise_win32(written.error, "writing the IPC pipe");
    if (written.bytes != answer.size())
        throw std::runtime_error("the IPC pipe took only part of the answer");
    // Disconnecting discards what the client has not read yet: wait for it to
    // take the answer and hang up. Whatever ends this wait, the answer has
    // been offered in full.
    char spare = 0;
    try {
        pipe.read(&spare, 1, write_deadline);
    } catch (const std::system_error&) {
        pipe_server_win_logger()->debug("the IPC pipe client kept the pipe open after its answer");
    }
}

void log_failure(const NamedPipeServer::State& state, const std::exception& error) {
    if (!state.stop.is_set())
        log_router::log_exception(pipe_server_win_logger(), log_router::Level::Debug,
                                  "IPC pipe connection failed", error);
}

void serve(std::shared_ptr<NamedPipeServer::State> state) {
    name_this_thread();
    std::unique_ptr<Instance> next;
    while (!state->stop.is_set()) {
        std::unique_ptr<Instance> current = std::move(next);
        if (!current) {
            try {
                current = create_instance(*state, true);
            } catch (const std::exception& error) {
                log_failure(*state, error);
                ::WaitForSingleObject(state->stop_event.get(), CREATE_RETRY_MS);
                continue;
            }
        }
        try {
            if (current->connect()) serve_exchange(*state, *current);
        } catch (const Stopped&) {
            break;
        } catch (const std::exception& error) {
            log_failure(*state, error);
        } catch (...) {
            if (!state->stop.is_set())
                pipe_server_win_logger()->debug("IPC pipe connection failed");
        }
        if (state->stop.is_set()) break;
        // The next instance exists before this one goes, so the name never
        // lapses between clients: a waiting client is not told the service
        // is gone, and nobody else can claim the name in the gap.
        try {
            next = create_instance(*state, false);
        } catch (const std::exception& error) {
            log_failure(*state, error);
        }
    }
    next.reset();
    state->done.set();
}

}  // namespace

std::optional<std::string> console_user_sid() {
    ConsoleLookup lookup;
    lookup.active_session = [] {
        return static_cast<std::uint32_t>(::WTSGetActiveConsoleSessionId());
    };
    lookup.session_user_sid = [](std::uint32_t session) {
        HANDLE raw = nullptr;
        if (!::WTSQueryUserToken(session, &raw))
            raise_win32(::GetLastError(), "querying the console session's user token");
        const Handle token(raw);
        DWORD size = 0;
        ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        if (size == 0) raise_win32(::GetLastError(), "sizing the console user's token record");
        std::vector<unsigned char> record(size);
        if (!::GetTokenInformation(token.get(), TokenUser, record.data(), size, &size))
            raise_win32(::GetLastError(), "reading the console user's token record");
        const auto* user = reinterpret_cast<const TOKEN_USER*>(record.data());
        LPWSTR text = nullptr;
        if (!::ConvertSidToStringSidW(user->User.Sid, &text))
            raise_win32(::GetLastError(), "converting the console user's SID to text");
        std::string sid = narrow(std::wstring(text));
        ::LocalFree(text);
        return sid;
    };
    return console_user_sid(lookup);
}

NamedPipeServer::NamedPipeServer(Route route, NamedPipeOptions options)
    : state_(std::make_shared<State>()) {
    std::vector<std::string> extra;
    if (options.extra_sids) {
        extra = *options.extra_sids;
    } else if (auto console = console_user_sid()) {
        extra.push_back(*console);
    }
    state_->sddl = build_sddl(extra);
    state_->route = std::move(route);
    state_->name = std::move(options.pipe_name);
    state_->wide_name = widen(state_->name);
    state_->exchange_timeout = options.exchange_timeout;
    state_->stop_join = options.stop_join;
    if (!state_->stop_event.valid()) raise_win32(::GetLastError(), "creating the IPC stop event");
}

NamedPipeServer::~NamedPipeServer() {
    if (started_ && !stopped_) {
        try {
            stop();
        } catch (...) {
        }
    }
}

const std::string& NamedPipeServer::sddl() const {
    return state_->sddl;
}

const std::string& NamedPipeServer::pipe_name() const {
    return state_->name;
}

void NamedPipeServer::start() {
    if (started_) throw std::logic_error("a NamedPipeServer is started once");
    started_ = true;
    state_->thread = std::thread(serve, state_);
    pipe_server_win_logger()->info("IPC listening on {}", state_->name);
}

void NamedPipeServer::stop() {
    if (stopped_ || !started_) return;
    stopped_ = true;
    state_->stop.set();
    ::SetEvent(state_->stop_event.get());
    if (state_->thread.joinable()) {
        // A handler still running keeps the thread; it ends on its own.
        if (state_->done.wait_for(state_->stop_join))
            state_->thread.join();
        else
            state_->thread.detach();
    }
}

namespace {

// The pipe as the IPC server drives a transport: the pipe server is made when
// the route is known, and the access list it is made with is the whole of the
// admission, so the socket options do not apply.
class PipeServerTransport : public ServerTransport {
  public:
    void start(Route route) override {
        if (pipe_) throw std::logic_error("an IPC transport is started once");
        pipe_ = std::make_unique<NamedPipeServer>(std::move(route));
        pipe_->start();
        pipe_server_win_logger()->info("IPC listening on the Windows named pipe");
    }
    bool stop() override {
        if (!pipe_) return true;
        try {
            pipe_->stop();
        } catch (const std::exception& error) {
            log_router::log_exception(pipe_server_win_logger(), log_router::Level::Warning,
                                      "could not stop the IPC pipe server", error);
        }
        pipe_.reset();
        return true;
    }
    std::size_t active_connections() const override { return 0; }
    std::filesystem::path endpoint_path() const override { return {}; }

  private:
    std::unique_ptr<NamedPipeServer> pipe_;
};

}  // namespace

std::unique_ptr<ServerTransport> make_platform_transport(const IpcServerOptions&) {
    return std::make_unique<PipeServerTransport>();
}

}  // namespace quillmarsh::ipc
