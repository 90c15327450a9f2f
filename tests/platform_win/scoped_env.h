// An environment variable set for one scope, on Windows and POSIX alike (the
// shared test support is POSIX-only).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace quillmarsh::testing_win {

class ScopedVar {
  public:
    ScopedVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        assign(value);
    }
    ~ScopedVar() { assign(old_); }
    ScopedVar(const ScopedVar&) = delete;
    ScopedVar& operator=(const ScopedVar&) = delete;

  private:
    void assign(const std::optional<std::string>& value) {
#if defined(_WIN32)
        _putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
#endif
    }
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace quillmarsh::testing_win
