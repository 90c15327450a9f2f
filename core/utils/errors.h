// The failure vocabulary shared by the three programs.
//
// Every kind carries a technical message (what(), for logs) and a reason: one
// plain-language sentence the UI may show unchanged. Callers catch the specific
// kinds first and AgentError last.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh {

// Shown when a refusal arrives without a sentence of its own.
inline constexpr const char* UNEXPLAINED_REASON =
    "Something went wrong, and Quillmarsh didn't say why. Try again in a moment.";

class AgentError : public std::runtime_error {
public:
    explicit AgentError(const std::string& message, std::string reason = {})
        : std::runtime_error(message), reason_(std::move(reason)) {}
    const std::string& reason() const noexcept { return reason_; }
    // The name of the concrete kind, for logs and IPC error mapping.
    virtual const char* kind() const noexcept { return "AgentError"; }

private:
    std::string reason_;
};

// Broker unreachable, body unreadable, or an HTTP status >= 400 other than 401/403.
class BrokerError : public AgentError {
public:
    explicit BrokerError(const std::string& message, std::string reason = {},
                         std::optional<int> status = std::nullopt)
        : AgentError(message, std::move(reason)), status_(status) {}
    std::optional<int> status() const noexcept { return status_; }
    const char* kind() const noexcept override { return "BrokerError"; }

private:
    std::optional<int> status_;
};

// The broker answered 401: terminal for this device's identity.
class DeviceRevoked : public AgentError {
public:
    explicit DeviceRevoked(const std::string& message, std::string reason = {})
        : AgentError(message, std::move(reason)) {}
    const char* kind() const noexcept override { return "DeviceRevoked"; }
};

inline constexpr const char* POSTURE_BLOCKED_REASON =
    "This device doesn't meet your organization's security policy.";

// The broker answered 403.
class PostureBlocked : public AgentError {
public:
    explicit PostureBlocked(const std::string& message, std::string reason = {})
        : AgentError(message, reason.empty() ? std::string(POSTURE_BLOCKED_REASON)
                                             : std::move(reason)) {}
    const char* kind() const noexcept override { return "PostureBlocked"; }
};

// The sign-in surface answered 400 or more. The message is the machine code.
class LoginRefused : public AgentError {
public:
    explicit LoginRefused(const std::string& error, std::string reason = {},
                          std::optional<int> status = std::nullopt)
        : AgentError(error.empty() ? std::string("unspecified") : error, std::move(reason)),
          status_(status) {}
    // The machine code ("authorization_pending", "slow_down", ...).
    std::string error() const { return what(); }
    std::optional<int> status() const noexcept { return status_; }
    std::optional<int> interval() const noexcept { return interval_; }
    void set_interval(std::optional<int> seconds) noexcept { interval_ = seconds; }
    const char* kind() const noexcept override { return "LoginRefused"; }

private:
    std::optional<int> status_;
    std::optional<int> interval_;
};

inline constexpr const char* NOT_ENROLLED_MESSAGE = "this device is not enrolled";
inline constexpr const char* NOT_ENROLLED_REASON =
    "This device isn't enrolled yet. Set it up with your organization first.";

class NotEnrolled : public AgentError {
public:
    NotEnrolled() : AgentError(NOT_ENROLLED_MESSAGE, NOT_ENROLLED_REASON) {}
    explicit NotEnrolled(const std::string& message, std::string reason = NOT_ENROLLED_REASON)
        : AgentError(message, std::move(reason)) {}
    const char* kind() const noexcept override { return "NotEnrolled"; }
};

// A host or kill-switch policy cannot be rendered whole.
class PolicyRefused : public AgentError {
public:
    explicit PolicyRefused(const std::string& message, std::string reason = {},
                           std::vector<std::string> refusals = {})
        : AgentError(message, std::move(reason)), refusals_(std::move(refusals)) {}
    const std::vector<std::string>& refusals() const noexcept { return refusals_; }
    const char* kind() const noexcept override { return "PolicyRefused"; }

private:
    std::vector<std::string> refusals_;
};

class SecretUnavailable : public AgentError {
public:
    explicit SecretUnavailable(const std::string& message, std::string reason = {})
        : AgentError(message, std::move(reason)) {}
    const char* kind() const noexcept override { return "SecretUnavailable"; }
};

class TunnelError : public AgentError {
public:
    explicit TunnelError(const std::string& message, std::string reason = {},
                         std::optional<std::vector<std::string>> unresolved = std::nullopt)
        : AgentError(message, std::move(reason)), unresolved_(std::move(unresolved)) {}
    const std::optional<std::vector<std::string>>& unresolved() const noexcept {
        return unresolved_;
    }
    const char* kind() const noexcept override { return "TunnelError"; }

private:
    std::optional<std::vector<std::string>> unresolved_;
};

class DryRunRefused : public AgentError {
public:
    explicit DryRunRefused(const std::string& message, std::string reason = {})
        : AgentError(message, std::move(reason)) {}
    const char* kind() const noexcept override { return "DryRunRefused"; }
};

// A frame or field failed validation; the message is sent as the IPC error text.
class IpcValidationError : public AgentError {
public:
    explicit IpcValidationError(const std::string& message) : AgentError(message) {}
    const char* kind() const noexcept override { return "IpcValidationError"; }
};

}  // namespace quillmarsh
