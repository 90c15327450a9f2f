// The managed enrolment file: how device management enrols a device without
// a person, and the record of what became of it.
//
// File: "managed-enrollment.json" in the state folder, a JSON object with
// `provisioning_key` and exactly one of `user_principal` and
// `enrollment_code`. It must be a regular file (not a link) owned by root (or
// the service's own user) and readable by its owner only: a file anyone else
// could have written might enrol this device into another organisation.
//
// Record: "managed-enrollment-state.json" beside it, owner-only:
// {"format": 1, "state", "reason", "attempts", "last_attempt_at", "device_uuid"}.
// Failed attempts back off: 1 minute after the first, doubling up to an hour.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "utils/errors.h"
#include "utils/json.h"

namespace quillmarsh::provisioning {

inline constexpr const char* FILE_NAME = "managed-enrollment.json";
inline constexpr const char* RECORD_NAME = "managed-enrollment-state.json";

inline constexpr const char* NONE = "NONE";
inline constexpr const char* PENDING = "PENDING";
inline constexpr const char* REFUSED = "REFUSED";
inline constexpr const char* FAILED = "FAILED";
inline constexpr const char* ENROLLED = "ENROLLED";

inline constexpr double FIRST_RETRY_SECONDS = 60.0;
inline constexpr double MAX_RETRY_SECONDS = 3600.0;

class ProvisioningRefused : public AgentError {
  public:
    using AgentError::AgentError;
    const char* kind() const noexcept override { return "ProvisioningRefused"; }
};

struct EnrollmentFile {
    std::string provisioning_key;  // a secret: never logged
    std::optional<std::string> user_principal;
    std::optional<std::string> enrollment_code;
};

bool present(const std::filesystem::path& state_dir);
// nullopt when the file is gone or empty of anything usable; raises
// ProvisioningRefused for a file it will not accept.
std::optional<EnrollmentFile> read(const std::filesystem::path& state_dir);
void consume(const std::filesystem::path& state_dir) noexcept;

Json load_record(const std::filesystem::path& state_dir);
bool due(const Json& record, double now);
// Records an outcome. Without `attempts`, a failure counts one more attempt
// than the record held.
Json note(const std::filesystem::path& state_dir, const std::string& state,
          const std::optional<std::string>& reason, const std::optional<std::string>& device_id,
          std::optional<int> attempts, double now);
// `state`, `reason`, `attempts` as the set-up screen shows them.
Json describe(const std::filesystem::path& state_dir, std::optional<bool> file_present = {});

}  // namespace quillmarsh::provisioning
