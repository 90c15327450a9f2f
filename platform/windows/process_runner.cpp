/*
 * Starts other programs on Windows, either waiting for one and capturing its output or leaving it
 * to run on its own. Both ways build a single command line from an argument list, quoted so that
 * the child's usual parsing gives the same arguments back. The waiting form alternates between
 * emptying the output pipe and checking for exit, until the child ends or the time is up. The
 * quoting is plain string work and is compiled on every platform; elsewhere the functions that
 * need Windows throw.
 */
#include "platform/windows/process_runner.h"

#include "platform/windows/win32.h"
#include "utils/dryrun.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <system_error>

#include "platform/windows/wide_text.h"
#endif

namespace quillmarsh::os_windows {

std::string quote_argument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos)
        return argument;
    std::string out = "\"";
    // Counts the backslashes seen but not yet written, since how many to write depends on the
    // character that follows. Before a quote, one backslash becomes three, then the quote; at the
    // end of a quoted argument, one becomes two.
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote are doubled, and the quote escaped.
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            // Backslashes before an ordinary character are literal, so they are written out
            // undoubled.
            out.append(backslashes, '\\');
            out += c;
        }
        backslashes = 0;
    }
    // Backslashes before the closing quote would escape it.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& argument : argv) {
        if (!line.empty()) line += ' ';
        line += quote_argument(argument);
    }
    return line;
}

#if !defined(_WIN32)

std::string system_program(const std::string&) {
    throw win32::WindowsUnavailable(dryrun::platform_id());
}

ProcessResult run_process(const std::string&, const std::vector<std::string>&,
                          std::chrono::milliseconds) {
    throw win32::WindowsUnavailable(dryrun::platform_id());
}

unsigned long start_detached(const std::vector<std::string>&) {
    throw win32::WindowsUnavailable(dryrun::platform_id());
}

#else

namespace {

// Owns one Win32 handle and closes it on every way out, including exceptions. Copying is disabled
// because two owners would close the same handle twice.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    // For calls that return a handle through a pointer. The old handle is closed first, so it is
    // not lost when overwritten.
    HANDLE* out() {
        reset();
        return &handle_;
    }
    void reset() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        handle_ = nullptr;
    }

  private:
    HANDLE handle_ = nullptr;
};

// Call this directly after the failing call, since another Win32 call may replace the thread's
// last error.
[[noreturn]] void failed(const std::string& what) {
    throw CommandFailed(what + " failed with error " + std::to_string(::GetLastError()));
}

}  // namespace

std::string system_program(const std::string& name) {
    wchar_t folder[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
    // On success n is the length without the terminator; if the buffer is too small it is the size
    // needed. Both 0 and n >= MAX_PATH therefore mean that folder holds no usable path.
    if (n == 0 || n >= MAX_PATH) failed("GetSystemDirectory");
    return narrow(std::wstring(folder, n)) + "\\" + name + ".exe";
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout) {
    // The pipe ends and the NUL handle are created inheritable, which a handle must be before it
    // can go in the child's handle list.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle read_end, write_end;
    if (!::CreatePipe(read_end.out(), write_end.out(), &inheritable, 0)) failed("CreatePipe");
    // Only the child's end may be inherited.
    ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr));
    if (null_in.get() == INVALID_HANDLE_VALUE) failed("opening NUL");

    // The child gets exactly these two handles, not every inheritable handle
    // some other thread of this process happens to hold.
    HANDLE inherit[2] = {write_end.get(), null_in.get()};
    // The first call is expected to fail: it only reports how many bytes the list needs.
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_memory(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size))
        failed("InitializeProcThreadAttributeList");
    // Declared after list_memory and inherit, so it is destroyed before them. The list must be
    // deleted while its memory and the array it refers to still exist.
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
    } list_guard{list};
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                     sizeof inherit, nullptr, nullptr))
        failed("UpdateProcThreadAttribute");

    STARTUPINFOEXW startup{};
    // The size is that of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT below;
    // otherwise the attribute list would not be used.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_in.get();
    startup.StartupInfo.hStdOutput = write_end.get();
    // Errors share the pipe with normal output, so the caller gets both in one text.
    startup.StartupInfo.hStdError = write_end.get();
    startup.lpAttributeList = list;

    std::wstring application = widen(program);
    // CreateProcessW may write to its command line buffer, so this string cannot be const.
    std::wstring line = widen(command_line(argv));
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                          &startup.StartupInfo, &info))
        failed("starting " + program);
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    // The child has its own copy. With ours closed, the pipe breaks once the last copy on the
    // child's side is gone, and drain treats that like an empty pipe.
    write_end.reset();

    // Drained while waiting, so a child that prints more than the pipe holds
    // never blocks on it.
    std::string out;
    auto drain = [&out, pipe = read_end.get()] {
        char buffer[4096];
        for (;;) {
            DWORD ready = 0;
            // ReadFile would block on an empty pipe, so it is called only when bytes are waiting.
            if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &ready, nullptr) || ready == 0) return;
            DWORD got = 0;
            if (!::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) return;
            // Past 1 MiB, output is still read but thrown away, so the child can go on writing.
            // The size is tested before a block of up to 4096 bytes is added, so the result may
            // run slightly over.
            if (out.size() < (1u << 20)) out.append(buffer, got);
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        drain();
        // Exit is checked before the deadline, so a child that ends during the last wait still
        // counts as finished. The 10 ms wait also paces the loop.
        if (::WaitForSingleObject(process.get(), 10) == WAIT_OBJECT_0) break;
        // The child is ended and given up to 5 seconds to disappear, so the call can last that
        // much longer than the timeout. Output collected so far is dropped.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::TerminateProcess(process.get(), 1);
            ::WaitForSingleObject(process.get(), 5000);
            throw CommandTimedOut(program + " did not finish within " +
                                  std::to_string(timeout.count()) + " ms");
        }
    }
    // Picks up what the child wrote between the last drain and its exit; without it the end of the
    // output could be lost.
    drain();
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) failed("GetExitCodeProcess");
    // A non-zero exit code is not an error here; the caller judges it.
    return ProcessResult{code, std::move(out)};
}

unsigned long start_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("no program to start");
    std::wstring line = widen(command_line(argv));
    const std::wstring program = widen(argv.front());
    // The child starts in its own program's folder, not in the caller's current directory.
    const std::wstring folder = std::filesystem::path(program).parent_path().wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Out of the service's console, process group and, where the job allows
    // it, its job: stopping the service must not end an updater that is
    // stopping it.
    const DWORD base = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
    BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                                    base | CREATE_BREAKAWAY_FROM_JOB, nullptr, folder.c_str(),
                                    &startup, &process);
    // A job that forbids breakaway refuses the first attempt with ERROR_ACCESS_DENIED. Only then
    // is the start repeated without that flag, leaving the child in the job; other errors are
    // reported as they are.
    if (!started && ::GetLastError() == ERROR_ACCESS_DENIED)
        started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, base,
                                   nullptr, folder.c_str(), &startup, &process);
    if (!started)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "starting " + argv.front());
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // Closing the handles does not end the child. The id is all the caller keeps, and Windows may
    // reuse it once the child has exited.
    return process.dwProcessId;
}

#endif

}  // namespace quillmarsh::os_windows
