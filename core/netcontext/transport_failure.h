// How a probe's request failed, by kind rather than by message, so that the
// captive-portal classifier can tell a network that drops everything (time-out)
// from one that actively turns us away (refused).
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace quillmarsh::netcontext {

// Failure kinds a transport reports. The classifier understands each of these
// and treats any other text like ERROR.
inline constexpr const char* FAILURE_TIMEOUT = "timeout";
inline constexpr const char* FAILURE_REFUSED = "refused";
inline constexpr const char* FAILURE_UNREACHABLE = "unreachable";
inline constexpr const char* FAILURE_NAME_NOT_RESOLVED = "name_not_resolved";
inline constexpr const char* FAILURE_RESET = "reset";
inline constexpr const char* FAILURE_TOO_LARGE = "too_large";
inline constexpr const char* FAILURE_ERROR = "error";

class TransportError : public std::runtime_error {
  public:
    TransportError(std::string kind, const std::string& message)
        : std::runtime_error(message), kind_(std::move(kind)) {}
    const std::string& kind() const noexcept { return kind_; }

  private:
    std::string kind_;
};

}  // namespace quillmarsh::netcontext
