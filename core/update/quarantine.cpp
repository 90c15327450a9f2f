/*
 * Keeps a per-version record of failed updates in one JSON file under the state directory, and
 * decides when a version counts as quarantined. Nothing is cached between calls: each query goes
 * through load, and record_failure and clear load the entries, change the map and write the whole
 * file back. A version becomes quarantined through a permanent failure or enough attempts, and its
 * entry stays until clear removes it. Malformed content reads as absent, so a damaged record
 * yields no quarantine.
 */
#include "update/quarantine.h"

#include <chrono>

#include "utils/atomic_io.h"
#include "utils/config.h"
#include "utils/log_router.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace quillmarsh::update::quarantine {
namespace {

log_router::Logger quarantine_logger() {
    return log_router::get_logger("misc", "update");
}

// Seconds since the system clock's epoch, with a fraction. It is wall time rather than a steady
// clock because the stamps must keep their meaning across restarts.
double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(text::to_utf8(*value)) : Json(nullptr);
}

// Replaces the whole file, so `entries` must hold each version that is to survive, not just the
// changed one. Mode 0600 leaves it to the owner alone.
void write_record(const fs::path& state_dir, const std::map<std::string, Json>& entries) {
    Json versions = Json::object();
    for (const auto& [version, item] : entries) versions[text::to_utf8(version)] = item;
    Json document = Json::object();
    document["format"] = FORMAT;
    document["versions"] = std::move(versions);
    atomic_io::atomic_write(record_path(state_dir), config::dump_file_format(document), 0600);
}

}  // namespace

fs::path record_path(const fs::path& state_dir) {
    return state_dir / "updates" / "quarantine.json";
}

std::map<std::string, Json> load(const fs::path& state_dir) {
    std::map<std::string, Json> entries;
    const fs::path path = record_path(state_dir);
    const Json document = atomic_io::read_json_or_none(path);
    if (document.is_null()) return entries;
    // The order matters: operator[] on a const Json needs the key to exist, so contains comes
    // before the lookups.
    if (!document.is_object() || !document.contains("format") || !document["format"].is_number() ||
        document["format"] != FORMAT) {
        quarantine_logger()->warn("quarantine record at {} is not readable; treating it as empty",
                                  path.string());
        return entries;
    }
    const auto versions = document.find("versions");
    if (versions == document.end() || !versions->is_object()) return entries;
    // Entries that are not objects are dropped here, which lets the callers use contains and find
    // on an item without checking its type.
    for (auto it = versions->begin(); it != versions->end(); ++it)
        if (it.value().is_object()) entries[it.key()] = it.value();
    return entries;
}

std::optional<Json> entry(const fs::path& state_dir, const std::string& version) {
    auto entries = load(state_dir);
    const auto found = entries.find(version);
    if (found == entries.end()) return std::nullopt;
    return found->second;
}

// An unknown version, a missing flag or a flag that is not a boolean all answer false.
bool is_quarantined(const fs::path& state_dir, const std::string& version) {
    const auto found = entry(state_dir, version);
    if (!found) return false;
    const auto flag = found->find("quarantined");
    return flag != found->end() && flag->is_boolean() && flag->get<bool>();
}

Json record_failure(const fs::path& state_dir, const std::string& version,
                    const std::string& reason, const Failure& failure) {
    auto entries = load(state_dir);
    const auto found = entries.find(version);
    const Json existing = found == entries.end() ? Json::object() : found->second;

    // The conditional yields a temporary, which the reference keeps alive. A missing or
    // non-integer count starts again from 0: no entry gives 1, a stored 2 gives 3.
    const Json& old_attempts = existing.contains("attempts") ? existing["attempts"] : Json();
    const std::int64_t attempts =
        (old_attempts.is_number_integer() ? old_attempts.get<std::int64_t>() : 0) + 1;
    const bool was_permanent = existing.contains("permanent") && existing["permanent"].is_boolean()
                                   ? existing["permanent"].get<bool>()
                                   : false;
    // Permanence is sticky: a later ordinary failure cannot lower it, only clear can. With it set,
    // the version is quarantined even at attempt 1.
    const bool permanent = failure.permanent || was_permanent;
    const bool quarantined = permanent || attempts >= MAX_ATTEMPTS;
    const double now = failure.now ? *failure.now : wall_clock();

    Json item = Json::object();
    item["version"] = text::to_utf8(version);
    item["attempts"] = attempts;
    item["quarantined"] = quarantined;
    item["permanent"] = permanent;
    // The first failure's time is carried over from the old entry, while reason, detail and stage
    // always describe the latest failure.
    item["first_failed_at"] =
        existing.contains("first_failed_at") && existing["first_failed_at"].is_number()
            ? existing["first_failed_at"]
            : Json(now);
    item["last_failed_at"] = now;
    item["reason"] = text::to_utf8(reason);
    item["detail"] = failure.detail
                         ? Json(text::cut_chars(text::to_utf8(*failure.detail), MAX_DETAIL_CHARS))
                         : Json(nullptr);
    item["stage"] = optional_text(failure.stage);
    // Unlike detail and stage, an agent version that is not given keeps the earlier value instead
    // of becoming null.
    if (failure.agent_version)
        item["agent_version"] = text::to_utf8(*failure.agent_version);
    else
        item["agent_version"] =
            existing.contains("agent_version") ? existing["agent_version"] : Json(nullptr);

    entries[version] = item;
    write_record(state_dir, entries);

    if (quarantined)
        quarantine_logger()->error("update {} is quarantined after {} attempt(s): {}", version,
                                   attempts, reason);
    else
        quarantine_logger()->warn("update {} failed (attempt {} of {}): {}", version, attempts,
                                  MAX_ATTEMPTS, reason);
    return item;
}

// Without a version, everything is removed. The names removed are returned, and when there are
// none the file is left untouched.
std::vector<std::string> clear(const fs::path& state_dir,
                               const std::optional<std::string>& version) {
    auto entries = load(state_dir);
    std::vector<std::string> removed;
    if (version) {
        if (entries.erase(*version) > 0) removed.push_back(*version);
    } else {
        for (const auto& [name, item] : entries) removed.push_back(name);
        entries.clear();
    }
    if (removed.empty()) return removed;
    write_record(state_dir, entries);
    std::string names;
    for (const auto& name : removed) names += (names.empty() ? "" : ", ") + name;
    quarantine_logger()->warn("quarantine cleared for {}", names);
    return removed;
}

// Items come in the map's text order, not by release: "1.10.0" precedes "1.9.0".
std::vector<Json> describe(const fs::path& state_dir) {
    std::vector<Json> out;
    for (const auto& [version, item] : load(state_dir)) out.push_back(item);
    return out;
}

std::string refusal_reason(const std::optional<Json>& entry) {
    std::string reason;
    // The trimmed view points into a temporary string, so it is copied within the same expression.
    // A reason that is missing, not text or blank falls back to the default.
    if (entry && entry->is_object() && entry->contains("reason") && (*entry)["reason"].is_string())
        reason = std::string(text::trim_view((*entry)["reason"].get<std::string>()));
    if (reason.empty()) reason = DEFAULT_REASON;
    return reason + " " + REFUSAL_SUFFIX;
}

}  // namespace quillmarsh::update::quarantine
