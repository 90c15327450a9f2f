// Runs a Windows program from an argument list, without a shell, and
// collects what it prints within a time bound.
//
// The argument list is turned into one command line by the quoting rules of
// the C runtime that programs use to split it again, so every element
// arrives as the same single argument whatever spaces, quotes or backslashes
// it holds. The child inherits only its output pipe.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmarsh::os_windows {

// The program could not be started, or did not finish within its time.
class CommandFailed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// It started, and was terminated when its time ran out.
class CommandTimedOut : public CommandFailed {
  public:
    using CommandFailed::CommandFailed;
};

struct ProcessResult {
    unsigned long exit_code = 0;
    std::string out;  // standard output and standard error, as bytes
};

// One argument quoted for a command line (pure; the same on every platform).
std::string quote_argument(const std::string& argument);
// The whole command line for an argument list.
std::string command_line(const std::vector<std::string>& argv);

// The full path of a program in the Windows system folder ("sc" gives
// C:\Windows\System32\sc.exe). Off Windows raises WindowsUnavailable.
std::string system_program(const std::string& name);

// Runs `program` (a full path) with `argv` as its argument list (argv[0]
// included). Raises CommandFailed when it cannot start or overruns the
// time-out (the process is then terminated), WindowsUnavailable off Windows.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout);

// Starts argv[0] (a full path) detached: no console, its own process group,
// outside this process's job where the job allows, inheriting no handle, in
// its own folder. Answers its process id; raises std::system_error when it
// cannot start, WindowsUnavailable off Windows.
unsigned long start_detached(const std::vector<std::string>& argv);

}  // namespace quillmarsh::os_windows
