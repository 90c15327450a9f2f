/*
 * Works out when the next update check is due and sorts a check's answer into what may be done
 * unattended. UpdateSchedule loads its record once at construction; arm sets the first due time,
 * due compares it with the clock, and completed updates the record, saves it and sets the next
 * time. Until arm or completed has run, due answers false. The random source and the clock can be
 * passed in, which makes the timing reproducible.
 */
#include "update/schedule.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "utils/atomic_io.h"
#include "utils/config.h"
#include "utils/constants.h"
#include "utils/log_router.h"

namespace fs = std::filesystem;

namespace quillmarsh::update::schedule {
namespace {

log_router::Logger schedule_logger() {
    return log_router::get_logger("misc", "update");
}

double uniform(const Random& random, double low, double high) {
    if (random) return random(low, high);
    // Each thread gets its own engine, seeded on first use, so concurrent callers share no
    // generator state.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    // uniform_real_distribution leaves out its upper bound; moving the bound up by one
    // representable step lets high itself be drawn.
    return std::uniform_real_distribution<double>(low, std::nextafter(high, high + 1))(engine);
}

double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Json text_or_null(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

}  // namespace

fs::path record_path(const fs::path& state_dir) {
    return state_dir / "updates" / "schedule.json";
}

Record load(const fs::path& state_dir) {
    const fs::path path = record_path(state_dir);
    const Json document = atomic_io::read_json_or_none(path);
    if (document.is_null()) return {};
    if (!document.is_object() || document.value("format", Json(nullptr)) != Json(1)) {
        schedule_logger()->warn(
            "update schedule record at {} is not readable; treating it as never checked",
            path.string());
        return {};
    }
    try {
        Record record;
        // value returns a temporary, which the const reference keeps alive to the end of the
        // block. An absent field takes the default, but one present as null fails the type check.
        const Json& last = document.value("last_check", Json(0.0));
        const Json& failures = document.value("failures", Json(0));
        if (!last.is_number() || !failures.is_number_integer())
            throw std::invalid_argument("wrong types");
        record.last_check = last.get<double>();
        record.failures = std::max<int>(0, failures.get<int>());
        for (auto [key, slot] : {std::pair{"last_version", &record.last_version},
                                 std::pair{"last_reason", &record.last_reason}}) {
            const Json value = document.value(key, Json(nullptr));
            if (value.is_string()) {
                *slot = value.get<std::string>();
            } else if (!value.is_null()) {
                // One bad field rejects the whole record: the handler below catches this and
                // returns a fresh one, so a half-read record doesn't escape.
                throw std::invalid_argument("wrong types");
            }
        }
        return record;
    } catch (const std::exception&) {
        schedule_logger()->warn(
            "update schedule record at {} holds values we cannot read; treating it as never "
            "checked",
            path.string());
        return {};
    }
}

bool save(const fs::path& state_dir, const Record& record) noexcept {
    try {
        const Json document = {{"format", 1},
                               {"last_check", record.last_check},
                               {"failures", std::max(0, record.failures)},
                               {"last_version", text_or_null(record.last_version)},
                               {"last_reason", text_or_null(record.last_reason)}};
        fs::create_directories(record_path(state_dir).parent_path());
        atomic_io::atomic_write(record_path(state_dir), config::dump_file_format(document), 0600);
        return true;
    } catch (...) {
        // Logging can throw as well, and an exception leaving a noexcept function would end the
        // process.
        try {
            schedule_logger()->debug("could not persist the update schedule");
        } catch (...) {
        }
        return false;
    }
}

double jittered_interval(int failures, const Random& random, double base) {
    double interval = base > 0 ? base : constants::UPDATE_CHECK_INTERVAL_SECONDS;
    const double cap = constants::UPDATE_CHECK_MAX_BACKOFF_SECONDS;
    // Doubles once per failure and stops at the cap, which also keeps the loop short for a huge
    // count. With a base of 100 and a cap of 1000, 3 failures give 800 and 4 or more give 1000.
    for (int i = 0; i < failures && interval < cap; ++i) interval = std::min(interval * 2, cap);
    const double fraction = constants::UPDATE_CHECK_JITTER_FRACTION;
    // Jitter is applied after the cap, so the cap limits the interval before jitter, not the final
    // wait. The floor of one second holds whatever the random source returns.
    return std::max(1.0, interval * uniform(random, 1 - fraction, 1 + fraction));
}

double startup_delay(const Random& random) {
    return uniform(random, constants::UPDATE_CHECK_STARTUP_MIN_SECONDS,
                   constants::UPDATE_CHECK_STARTUP_MAX_SECONDS);
}

// The startup delay applies even when a check is long overdue. With now at 1000, a drawn delay of
// 60, the last check at 500 and an interval of 300, the check was due at 800 and is set for 1060.
double first_due(const Record& record, double now, const Random& random) {
    const double earliest = now + startup_delay(random);
    if (record.last_check <= 0) return earliest;
    return std::max(earliest, record.last_check + jittered_interval(record.failures, random));
}

std::pair<std::string, Json> decide(const Json& answer, bool tunnel_is_up) {
    if (!answer.is_object()) return {NOTHING, nullptr};
    const Json reason = answer.value("reason", Json(nullptr));
    // Only a JSON true counts; a missing key, a string or the number 1 reads as false.
    const auto flag = [&answer](const char* key) {
        const auto it = answer.find(key);
        return it != answer.end() && it->is_boolean() && it->get<bool>();
    };
    const Json version = answer.value("version", Json(nullptr));
    if (!flag("available") || !version.is_string() || version.get<std::string>().empty())
        return {NOTHING, reason};
    const auto can_verify = answer.find("can_verify");
    // An answer that doesn't plainly say it can be verified is blocked. This comes before the
    // mandatory test, so being mandatory doesn't get a version past it.
    if (can_verify == answer.end() || !can_verify->is_boolean() || !can_verify->get<bool>())
        return {BLOCKED, reason};
    if (flag("signature_invalid") || flag("quarantined")) return {BLOCKED, reason};
    if (!flag("mandatory")) return {NOTIFY, reason};
    if (tunnel_is_up) return {DEFER, reason};
    return {APPLY, reason};
}

// Members are initialised in declaration order, so load reads state_dir_ after the parameter has
// been moved into it. record_ has to stay declared after state_dir_.
UpdateSchedule::UpdateSchedule(fs::path state_dir, Random random, Clock clock)
    : state_dir_(std::move(state_dir)),
      random_(std::move(random)),
      clock_(clock ? std::move(clock) : Clock(wall_clock)),
      record_(load(state_dir_)) {}

double UpdateSchedule::arm() {
    due_at_ = first_due(record_, clock_(), random_);
    return *due_at_;
}

bool UpdateSchedule::due() const {
    return due_at_.has_value() && clock_() >= *due_at_;
}

double UpdateSchedule::completed(bool succeeded, const std::optional<std::string>& version,
                                 const std::optional<std::string>& reason) {
    const double now = clock_();
    // The new count feeds the interval below: the first failure already doubles the wait, up to
    // the cap, and a success returns to the base.
    record_.failures = succeeded ? 0 : record_.failures + 1;
    record_.last_check = now;
    record_.last_version = version;
    record_.last_reason = reason;
    // The result is ignored because the record in memory still sets the next due time; a failed
    // write matters only after a restart, which reads the file again.
    save(state_dir_, record_);
    due_at_ = now + jittered_interval(record_.failures, random_);
    if (!succeeded)
        schedule_logger()->info("update check failed {} time(s) in a row; next attempt in {} s",
                                record_.failures, static_cast<long long>(*due_at_ - now));
    return *due_at_;
}

Json UpdateSchedule::describe() const {
    return {{"last_check", record_.last_check > 0 ? Json(record_.last_check) : Json(nullptr)},
            {"failures", record_.failures},
            {"due_at", due_at_ ? Json(*due_at_) : Json(nullptr)},
            {"last_version", text_or_null(record_.last_version)},
            {"last_reason", text_or_null(record_.last_reason)}};
}

}  // namespace quillmarsh::update::schedule
