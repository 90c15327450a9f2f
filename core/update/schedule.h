// The automatic update check: when the next check is due, and what the agent
// may do without a person on the channel's answer.
//
// Waits are jittered by a uniform factor (never derived from the device id, so
// devices do not share fixed slots) and back off by doubling after each check
// that could not be made. The last check's time lives in schedule.json, so
// restarting the service does not bring checks forward.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "utils/json.h"

namespace quillmarsh::update::schedule {

inline constexpr const char* NOTHING = "nothing";
inline constexpr const char* NOTIFY = "notify";
inline constexpr const char* APPLY = "apply";
inline constexpr const char* DEFER = "defer";
inline constexpr const char* BLOCKED = "blocked";
inline constexpr const char* DECISIONS[] = {NOTHING, NOTIFY, APPLY, DEFER, BLOCKED};

// A uniform draw from [low, high].
using Random = std::function<double(double low, double high)>;
using Clock = std::function<double()>;  // epoch seconds

struct Record {
    double last_check = 0.0;  // 0 for never
    int failures = 0;
    std::optional<std::string> last_version;
    std::optional<std::string> last_reason;
};

std::filesystem::path record_path(const std::filesystem::path& state_dir);
Record load(const std::filesystem::path& state_dir);
// Whether it wrote; never raises.
bool save(const std::filesystem::path& state_dir, const Record& record) noexcept;

double jittered_interval(int failures = 0, const Random& random = {},
                         double base = 0 /* UPDATE_CHECK_INTERVAL_SECONDS */);
double startup_delay(const Random& random = {});
double first_due(const Record& record, double now, const Random& random = {});

// The unattended decision and the sentence to carry (the answer's own reason).
std::pair<std::string, Json> decide(const Json& answer, bool tunnel_is_up);

class UpdateSchedule {
  public:
    explicit UpdateSchedule(std::filesystem::path state_dir, Random random = {}, Clock clock = {});
    double arm();
    std::optional<double> due_at() const { return due_at_; }
    int failures() const { return record_.failures; }
    bool due() const;
    double completed(bool succeeded, const std::optional<std::string>& version,
                     const std::optional<std::string>& reason);
    Json describe() const;

  private:
    std::filesystem::path state_dir_;
    Random random_;
    Clock clock_;
    Record record_;
    std::optional<double> due_at_;
};

}  // namespace quillmarsh::update::schedule
