// The client's end of the Windows named pipe: IpcClient's exchange with the
// service's message-mode pipe. Windows only.
#include "ipc/client.h"  // before <windows.h>: it names constants Windows defines as macros
#include "platform/windows/wide_text.h"

#include <stdexcept>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <system_error>

#include "ipc/framing.h"
#include "utils/log_router.h"

namespace quillmarsh::ipc {

namespace {

using os_windows::widen;

// Callers pass the error code in, read straight after the failing call, before another system call
// can replace it.
[[noreturn]] void raise_win32(DWORD error, const char* what) {
    throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

// Closes the handle whatever happens; a failing close only costs a debug line.
class PipeHandle {
  public:
    explicit PipeHandle(HANDLE handle) : handle_(handle) {}
    ~PipeHandle() {
        if (handle_ != INVALID_HANDLE_VALUE && !::CloseHandle(handle_))
            log_router::get_logger("ui", "ipc_client")
                ->debug("could not close the IPC pipe handle");
    }
    // A copy would close the same handle twice.
    PipeHandle(const PipeHandle&) = delete;
    PipeHandle& operator=(const PipeHandle&) = delete;
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

// Opens the pipe, waiting while every instance is busy. A successful wait reserves nothing:
// another client may take the free instance first, so the loop tries to open again and recomputes
// the time left, keeping all rounds under one deadline.
HANDLE open_pipe(const std::wstring& name, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Identification level only: whoever serves this pipe may learn who
        // this account is, never act as it.
        HANDLE handle =
            ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (handle != INVALID_HANDLE_VALUE) return handle;
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) throw IpcUnavailable(NO_PIPE);
        if (error == ERROR_ACCESS_DENIED) throw IpcNotPermitted(PIPE_REFUSED_ACCOUNT);
        if (error != ERROR_PIPE_BUSY) raise_win32(error, "opening the IPC pipe");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // Zero must not reach WaitNamedPipeW, which takes it as the server's default wait, and a
        // negative value would turn into a huge DWORD. The count is cut to whole milliseconds, so
        // 0.6 ms left already ends the attempt.
        if (left <= 0) throw IpcUnavailable(PIPE_STAYED_BUSY);
        if (!::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(left)))
            throw IpcUnavailable(PIPE_WAIT_FAILED);
    }
}

// Returns exactly `count` bytes or throws; a count of zero returns an empty string without
// touching the pipe.
std::string read_exact(HANDLE handle, std::size_t count) {
    std::string data(count, '\0');
    std::size_t have = 0;
    while (have < count) {
        DWORD got = 0;
        const BOOL ok =
            ::ReadFile(handle, data.data() + have, static_cast<DWORD>(count - have), &got, nullptr);
        // In message mode ReadFile reports failure when the message is longer than the buffer,
        // although the buffer was filled and `got` is set. Reading a header ahead of its body in
        // the same message takes this path, so it must count as progress.
        if (!ok) {
            const DWORD error = ::GetLastError();
            // Part of a message: the rest is read on the next turn.
            if (error == ERROR_MORE_DATA) {
                have += got;
                continue;
            }
            if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED)
                throw IpcUnavailable(PIPE_CLOSED_MID_FRAME);
            raise_win32(error, "reading the IPC pipe");
        }
        // A successful read of nothing would leave `have` unchanged and could repeat forever, so
        // it ends the exchange.
        if (got == 0) throw IpcUnavailable(PIPE_CLOSED_MID_FRAME);
        have += got;
    }
    return data;
}

}  // namespace

// Sends one request and returns the body of the answer, without its header. Each call opens its
// own pipe, and PipeHandle closes it on return or on a throw.
std::string pipe_exchange(const std::string& name, std::string_view frame, Seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    PipeHandle pipe(open_pipe(widen(name.empty() ? pipe_name() : name), deadline));

    // A client handle starts in byte mode even when the pipe was created with message type, so the
    // mode is set before any read.
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr))
        raise_win32(::GetLastError(), "setting the IPC pipe to message mode");
    DWORD written = 0;
    // The frame goes out in a single write because each write on a message pipe forms one message.
    if (!::WriteFile(pipe.get(), frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr))
        raise_win32(::GetLastError(), "writing the IPC pipe");
    if (written != frame.size())
        throw std::runtime_error("the IPC pipe took only part of the request");
    // The header is read first since it gives the length of the body; the second read then takes
    // up the same byte stream where the first stopped.
    const std::uint32_t length = frame_length(read_exact(pipe.get(), HEADER_SIZE));
    return read_exact(pipe.get(), length);
}

std::string platform_exchange(const std::optional<std::string>& endpoint, std::string_view frame,
                              Seconds timeout) {
    // A missing endpoint and an empty one both end at pipe_name(), the latter through the check in
    // pipe_exchange.
    return pipe_exchange(endpoint ? *endpoint : pipe_name(), frame, timeout);
}

}  // namespace quillmarsh::ipc
