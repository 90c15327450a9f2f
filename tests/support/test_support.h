// Helpers shared by the tests: a temporary folder that is always removed, and
// environment variables set for one scope.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::testing {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable and restores it.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);
std::vector<std::string> list_names(const std::filesystem::path& dir);

// Starts `binary` with exactly `env`, its standard streams opened on the given
// files (output files are created or truncated). Raises when it cannot start.
pid_t spawn_process(const std::string& binary, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::filesystem::path& in,
                    const std::filesystem::path& out, const std::filesystem::path& err);

// The child's exit status (128 + signal when a signal ended it), or -1 when it
// did not end within `bound`; it is then killed and reaped.
int wait_exit(pid_t pid, std::chrono::milliseconds bound);

// Captures what the process writes to standard error while alive.
class CaptureStderr {
  public:
    CaptureStderr();
    ~CaptureStderr();
    std::string text();  // stops capturing and returns what was written

  private:
    int saved_ = -1;
    std::filesystem::path file_;
    bool done_ = false;
    std::string text_;
};

}  // namespace quillmarsh::testing
