/*
 * Keeps the pending-update marker and the start beacon as small JSON files and derives from the
 * marker what should happen to an update. begin writes the marker, note_start raises its start
 * count, and decide weighs versions, starts, deadline and broker contact without touching the
 * disk. confirm removes the marker once decide says commit, while describe reports the decision
 * without changing anything. Marker reads go through pending, so an unusable marker counts as no
 * update at all.
 */
#include "update/rollback.h"

#include <unistd.h>

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "utils/atomic_io.h"
#include "utils/config.h"
#include "utils/constants.h"
#include "utils/json.h"
#include "utils/log_router.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace quillmarsh::update::rollback {
namespace {

log_router::Logger rollback_logger() {
    return log_router::get_logger("misc", "update");
}

double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void write_json(const fs::path& path, const Json& document) {
    atomic_io::atomic_write(path, config::dump_file_format(document), 0600);
}

// A missing or mistyped field reads as 0, so a marker without a deadline counts as already past
// it, and one without starts has none held against it.
double number_field(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number() && !it->is_boolean() ? it->get<double>() : 0.0;
}

Json field_or_null(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() ? *it : Json(nullptr);
}

}  // namespace

fs::path marker_path(const fs::path& state_dir) {
    return state_dir / "updates" / "pending.json";
}

fs::path beacon_path(const fs::path& state_dir) {
    return state_dir / "updates" / "started.json";
}

std::optional<Json> write_beacon(const fs::path& state_dir, const std::string& version,
                                 std::optional<pid_t> pid, std::optional<double> now) {
    Json beacon = Json::object();
    beacon["version"] = text::to_utf8(version);
    // The await-beacon step compares this value with its own after field, so both have to be epoch
    // seconds.
    beacon["started_at"] = now ? *now : wall_clock();
    beacon["pid"] = pid ? *pid : ::getpid();
    try {
        write_json(beacon_path(state_dir), beacon);
    } catch (const std::exception& error) {
        rollback_logger()->warn("could not write the start beacon: {}", error.what());
        return std::nullopt;
    }
    return beacon;
}

std::optional<Json> read_beacon(const fs::path& path) {
    Json beacon = atomic_io::read_json_or_none(path);
    if (!beacon.is_object()) return std::nullopt;
    return beacon;
}

Json begin(const fs::path& state_dir, const std::string& version,
           const std::string& previous_version, const BeginOptions& options) {
    const double now = options.now ? *options.now : wall_clock();
    Json marker = Json::object();
    marker["format"] = FORMAT;
    marker["version"] = text::to_utf8(version);
    marker["previous_version"] = text::to_utf8(previous_version);
    marker["previous_path"] =
        options.previous_path ? Json(text::to_utf8(*options.previous_path)) : Json(nullptr);
    marker["install_root"] =
        options.install_root ? Json(text::to_utf8(*options.install_root)) : Json(nullptr);
    marker["started_at"] = now;
    // With now at 1000 and the default window of 86400 the deadline is 87400. From then on decide
    // answers warn instead of wait, as long as the start count stays below its limit.
    marker["deadline"] = now + options.window;
    marker["starts"] = 0;
    marker["confirmed"] = false;
    // Written before the log line, so a failed write throws past it and the log doesn't announce a
    // pending update that isn't on disk.
    write_json(marker_path(state_dir), marker);
    rollback_logger()->info("update {} pending confirmation; {} kept at {}", version,
                            previous_version, options.previous_path.value_or("nothing"));
    return marker;
}

std::optional<Json> pending(const fs::path& state_dir) {
    const Json marker = atomic_io::read_json_or_none(marker_path(state_dir));
    // Having no marker is the ordinary state and stays silent; one with the wrong shape or format
    // gets a warning below.
    if (marker.is_null()) return std::nullopt;
    const auto format = marker.is_object() ? marker.find("format") : marker.end();
    if (!marker.is_object() || format == marker.end() || !format->is_number() ||
        *format != FORMAT) {
        rollback_logger()->warn("pending-update marker is not readable; ignoring it");
        return std::nullopt;
    }
    return marker;
}

std::optional<Json> note_start(const fs::path& state_dir, std::optional<double> now) {
    auto marker = pending(state_dir);
    if (!marker) return std::nullopt;
    // A count that is missing or not an integer restarts from 0 instead of stopping the service
    // start. The loaded marker is edited and written back whole, so its other fields survive.
    const auto starts = marker->find("starts");
    const std::int64_t counted =
        starts != marker->end() && starts->is_number_integer() ? starts->get<std::int64_t>() : 0;
    (*marker)["starts"] = counted + 1;
    (*marker)["last_start_at"] = now ? *now : wall_clock();
    write_json(marker_path(state_dir), *marker);
    return marker;
}

std::string decide(const std::optional<Json>& marker, std::string_view running_version, double now,
                   bool broker_ok) {
    if (!marker || !marker->is_object()) return NONE;
    const std::string version = text_of(*marker, "version");
    const std::string previous = text_of(*marker, "previous_version");
    // The second test matters when both versions in the marker are equal: that build must reach
    // the rules below instead of being rolled back onto itself.
    if (running_version == previous && running_version != version) return ROLL_BACK;
    if (running_version != version) return DISCARD;
    // Broker contact outranks the start count, so a build that gets through on its fifth start is
    // committed, not rolled back.
    if (broker_ok) return COMMIT;
    if (number_field(*marker, "starts") >= MAX_STARTS_WITHOUT_CONFIRM) return ROLL_BACK;
    if (now >= number_field(*marker, "deadline")) return WARN;
    return WAIT;
}

std::optional<Json> confirm(const fs::path& state_dir, std::string_view running_version,
                            std::optional<double> now) {
    const auto marker = pending(state_dir);
    // Passing true for the broker means the caller must already have made contact. A missing
    // marker yields none here, so the dereferences below are reached only with a marker in hand.
    if (decide(marker, running_version, now ? *now : wall_clock(), true) != COMMIT)
        return std::nullopt;
    // The caller lets the kept version go on our answer; a marker that stayed
    // behind could later roll back onto a version that is gone.
    if (!clear(state_dir)) return std::nullopt;
    Json out = Json::object();
    out["version"] = field_or_null(*marker, "version");
    out["previous_version"] = field_or_null(*marker, "previous_version");
    out["discard"] = field_or_null(*marker, "previous_path");
    rollback_logger()->info("update {} confirmed: it reached the broker; {} may be removed",
                            text::as_text(out["version"]), text::as_text(out["discard"]));
    return out;
}

bool clear(const fs::path& state_dir) {
    const fs::path path = marker_path(state_dir);
    std::error_code ec;
    // An absent file makes remove return false without setting an error. A false result therefore
    // covers both nothing to remove and a failed removal, and the log tells them apart.
    const bool removed = fs::remove(path, ec);
    if (ec) {
        rollback_logger()->warn("could not remove the pending-update marker at {}", path.string());
        return false;
    }
    return removed;
}

Json describe(const fs::path& state_dir, std::optional<std::string> running_version,
              std::optional<double> now, bool broker_ok) {
    const auto marker = pending(state_dir);
    const std::string running = running_version.value_or(constants::AGENT_VERSION);
    const std::string decision = decide(marker, running, now ? *now : wall_clock(), broker_ok);
    const Json empty = Json::object();
    // With no marker pending, the lookups below run on an empty object and give nulls, 0 and
    // false.
    const Json& m = marker ? *marker : empty;

    Json out = Json::object();
    out["pending"] = marker.has_value();
    out["version"] = field_or_null(m, "version");
    out["previous_version"] = field_or_null(m, "previous_version");
    const auto starts = m.find("starts");
    out["starts"] = starts != m.end() && starts->is_number() ? *starts : Json(0);
    const auto confirmed = m.find("confirmed");
    out["confirmed"] = confirmed != m.end() && confirmed->is_boolean() ? *confirmed : Json(false);
    out["decision"] = decision;
    const std::string version = text::as_text(out["version"]);
    if (decision == WARN)
        out["reason"] = fmt::format(
            "Quillmarsh updated to version {} but hasn't been able to check in with your "
            "firewall since. It has kept the previous version in case it needs to go back. If "
            "this doesn't clear up, contact whoever looks after your network.",
            version);
    else if (decision == WAIT)
        out["reason"] = fmt::format(
            "Quillmarsh has updated to version {} and is checking in with your firewall.", version);
    else
        out["reason"] = nullptr;
    return out;
}

}  // namespace quillmarsh::update::rollback
