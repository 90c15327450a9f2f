/*
 * Builds and uploads support bundles, serves redacted log tails to the UI and to remote requests,
 * and ends verbose logging when its time is up. One record guarded by mutex_ holds the remote
 * override, the person's own debug window, the UI's log lines and the waiting tail request; the
 * override and the window are also written to the state folder so that they outlive a restart. A
 * diagnostics document enters through apply, which settles the override and parks the tail request
 * until answer_pending_log_tail posts it. mutex_ is not recursive, so steps that lock it
 * themselves, such as withdraw_override, run after the caller has let go.
 */
#include "diagnostics_support.h"

#include <fmt/format.h>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

#include "broker/client.h"
#include "broker/protocol.h"
#include "broker_documents.h"
#include "config_store.h"
#include "platform/platform_dispatch.h"
#include "support/bundle.h"
#include "support/remote_diagnostics.h"
#include "support/self_check.h"
#include "support/text_sanitize.h"
#include "support/upload.h"
#include "tunnel/site_plan.h"
#include "utils/atomic_io.h"
#include "utils/config.h"
#include "utils/constants.h"
#include "utils/dryrun.h"
#include "utils/errors.h"
#include "utils/log_dir.h"
#include "utils/log_router.h"
#include "utils/secrets.h"
#include "utils/text.h"

namespace quillmarsh::service {
namespace fs = std::filesystem;
namespace {

log_router::Logger controller_diagnostics_logger() {
    return log_router::get_logger("misc", "diagnostics");
}

constexpr int DEFAULT_TAIL_LINES = 200;
// Bounds the memory of answered request ids: recording a 33rd drops the oldest.
constexpr std::size_t ANSWERED_TAILS_KEPT = 32;
constexpr const char* OVERRIDE_FILE = "debug_override.json";
constexpr const char* WINDOW_FILE = "debug_window.json";
constexpr const char* UI_LOG_REASON =
    "Quillmarsh's window keeps its own log, under your user account rather than with the "
    "service's. The Logs tab reads it directly.";

// The default folder stands in when the log router reports no service folder.
fs::path log_dir() {
    if (auto dir = log_router::service_log_dir()) return *dir;
    return log_router::default_log_dir();
}

fs::path override_path() {
    return config::state_dir() / OVERRIDE_FILE;
}

fs::path window_path() {
    return config::state_dir() / WINDOW_FILE;
}

// The double carries fractions of a second, while the system clock counts whole ticks, hence the
// explicit cast; anything finer than a tick is cut off.
std::string iso_utc(double epoch) {
    return broker::format_utc_time(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(epoch))));
}

// (seconds, index) from "quillmarsh-support-SECONDS[-INDEX].zip"; none for
// any other name.
std::optional<std::pair<long long, long long>> bundle_order(const fs::path& path) {
    // For "quillmarsh-support-1700000000-2.zip" the stem is "1700000000-2": stoll stops after 10
    // characters at the dash, the rest parses as 2, and the result is (1700000000, 2). The 4 taken
    // off the length is ".zip".
    const std::string prefix = "quillmarsh-support-";
    const std::string name = path.filename().string();
    if (name.rfind(prefix, 0) != 0 || path.extension() != ".zip") return std::nullopt;
    const std::string stem = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    try {
        std::size_t used = 0;
        const long long seconds = std::stoll(stem, &used);
        // A name without a suffix is the first bundle of its second, so it counts as index 1.
        // bundle_path writes names by the same convention, and the two must change together.
        if (used == stem.size()) return std::make_pair(seconds, 1LL);
        if (stem[used] != '-') return std::nullopt;
        const std::string rest = stem.substr(used + 1);
        std::size_t used_index = 0;
        const long long index = std::stoll(rest, &used_index);
        if (used_index != rest.size()) return std::nullopt;
        return std::make_pair(seconds, index);
    } catch (const std::exception&) {
        // stoll throws on an empty or non-numeric part and on a number too large for long long;
        // such a file is simply not one of ours, so pruning leaves it alone.
        return std::nullopt;
    }
}

// A name no bundle of this folder has had: two bundles in one second must
// not share one, nor may a later bundle take the name of one already pruned
// (an earlier answer may still point at it).
fs::path bundle_path(const fs::path& dir, long long seconds) {
    static std::mutex mutex;
    // Remembers the last name handed out by this process, which the folder can no longer show once
    // that bundle has been pruned.
    static std::pair<long long, long long> last{0, 0};
    std::lock_guard<std::mutex> lock(mutex);
    // Starts from memory, then lets the folder raise the number. If the last name was index 1 of
    // this second, the start is 2; a file with index 3 already on disk lifts it to 4, giving a
    // name that ends in "-4.zip".
    long long index = seconds == last.first ? last.second + 1 : 1;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (auto order = bundle_order(entry.path()); order && order->first == seconds)
            index = std::max(index, order->second + 1);
    last = {seconds, index};
    const std::string stem = fmt::format("quillmarsh-support-{}", seconds);
    return dir / (index == 1 ? stem + ".zip" : fmt::format("{}-{}.zip", stem, index));
}

// Keeps the newest bundles only (by the time and index in their names), so
// repeated uploads cannot fill the disk.
void prune_bundles(const fs::path& dir, std::size_t keep) {
    std::error_code ec;
    std::vector<std::pair<std::pair<long long, long long>, fs::path>> found;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (auto order = bundle_order(entry.path())) found.emplace_back(*order, entry.path());
    if (found.size() <= keep) return;
    // Pairs compare by seconds, then index, then path, so the oldest come first. The numeric order
    // matters: as text, "-10" would sort before "-2".
    std::sort(found.begin(), found.end());
    // With 7 bundles and keep at 5, this removes entries 0 and 1. Adding keep to i avoids an
    // unsigned subtraction, and a failed removal is passed over so that the others still go.
    for (std::size_t i = 0; i + keep < found.size(); ++i) fs::remove(found[i].second, ec);
}

}  // namespace

DiagnosticsSupport::DiagnosticsSupport(Sources sources, ConfigStore& config)
    : sources_(std::move(sources)), config_(config) {}

// --- answers for the UI ------------------------------------------------------

std::vector<std::string> DiagnosticsSupport::known_secret_values() const {
    // Gathers the literal values that log_tail, the support bundle and the remote tail answer hand
    // on for redaction. They are read afresh on each call, so a replaced token is picked up
    // without a restart.
    std::vector<std::string> out;
    for (const char* name :
         {secrets::DEVICE_TOKEN, secrets::WG_PRIVATE_KEY, secrets::LOGIN_SESSION_TOKEN}) {
        // The try sits inside the loop so that one unreadable secret does not lose the others.
        // Empty values are skipped, as they give redaction nothing to look for.
        try {
            auto value = secrets::get_secret(name, false);
            if (value && !value->empty()) out.push_back(*value);
        } catch (const std::exception&) {
            // A store error contributes nothing; the allowlist still holds.
        }
    }
    const Json pin = config_.value("pinned_broker_spki");
    if (pin.is_string() && !pin.get<std::string>().empty()) out.push_back(pin.get<std::string>());
    return out;
}

Json DiagnosticsSupport::log_tail(const std::string& subsystem, int lines) {
    // The name becomes part of a file path below, so it has to be on the fixed list before
    // anything is opened. Remote tail requests are read through this same method and meet the same
    // checks.
    if (!constants::contains(constants::SUBSYSTEMS, subsystem))
        throw AgentError("unknown subsystem", "That log doesn't exist.");
    if (subsystem == constants::GUI_SUBSYSTEM)
        throw AgentError("ui.log belongs to the GUI process", UI_LOG_REASON);
    // Zero or a negative count means the default of 200; larger requests are cut to the maximum.
    const int count =
        lines <= 0 ? DEFAULT_TAIL_LINES : std::min(lines, constants::MAX_LOG_TAIL_LINES);
    const fs::path path = log_dir() / (subsystem + ".log");
    std::optional<std::string> tail;
    try {
        // A missing or empty tail is not an error here: the answer then carries an empty list of
        // lines. An exception becomes an AgentError with a plain sentence, and the details go to
        // the debug log.
        tail = support::read_tail(path, count);
    } catch (const std::exception& error) {
        controller_diagnostics_logger()->debug("could not read {}: {}", path.string(),
                                               error.what());
        throw AgentError("log unreadable", "We couldn't read that log file.");
    }
    Json out_lines = Json::array();
    if (tail && !tail->empty()) {
        // A credential a faulty module logged must not reach the Logs tab.
        const std::string text = support::redact(*tail, known_secret_values());
        // Splits after redaction, on the whole text. Blank lines are kept, but a final newline
        // adds no extra entry: "a\n\nb\n" gives "a", "" and "b".
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                out_lines.push_back(text.substr(start));
                break;
            }
            out_lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    }
    return Json{{"subsystem", subsystem}, {"lines", out_lines}, {"path", path.string()}};
}

// Saves the level before changing the running one, so if the save throws, the logger stays as it
// was. Because the saved level lasts past a restart, a temporary raise needs its own record of
// when to end. It takes no lock on mutex_, and its callers do not hold it either.
void DiagnosticsSupport::apply_log_level(bool debug) {
    const char* level = debug ? "DEBUG" : "INFO";
    config_.save(Json{{"log_level", level}});
    log_router::set_service_level(debug ? log_router::Level::Debug : log_router::Level::Info);
    controller_diagnostics_logger()->info("debug logging {}", debug ? "on" : "off");
}

// The person's own switch, also used by expire_window to turn debug logging off. With enabled true
// and a positive number of minutes it opens a window; otherwise logging stays as chosen until
// something changes it.
Json DiagnosticsSupport::set_debug_logging(bool enabled, std::optional<int> minutes) {
    apply_log_level(enabled);
    std::optional<double> until;
    {
        // The person's own choice is what an operator's override returns to.
        std::lock_guard<std::mutex> lock(mutex_);
        if (record_.debug_override.is_object()) {
            record_.debug_override["restore_level"] = enabled ? "DEBUG" : "INFO";
            save_override(record_.debug_override);
        }
        // Any new choice replaces an earlier window; saved so that a restart
        // inside the window still ends it.
        record_.window_loaded = true;
        // At time 1000 with 15 minutes, until is 1000 + 15 * 60 = 1900. The multiplication is done
        // in double, so a large number of minutes cannot overflow an int.
        if (enabled && minutes && *minutes > 0) until = now() + *minutes * 60.0;
        record_.debug_until = until;
        // A failed write or removal is only logged: the window in memory still holds for this
        // process, but the file may not match it after a restart. Removing a file that is not
        // there is no error.
        try {
            if (until)
                atomic_io::atomic_write(window_path(),
                                        Json{{"format", 1}, {"until", *until}}.dump(), 0600);
            else
                fs::remove(window_path());
        } catch (const std::exception& error) {
            controller_diagnostics_logger()->warn("could not record the debug logging window: {}",
                                                  error.what());
        }
    }
    if (until) controller_diagnostics_logger()->info("debug logging on until {}", iso_utc(*until));
    return Json{{"debug", enabled},
                {"log_level", enabled ? "DEBUG" : "INFO"},
                {"until", until ? Json(*until) : Json(nullptr)}};
}

// The caller must hold mutex_. The flag is set before the read, so a damaged record is reported
// once and not on every pass.
void DiagnosticsSupport::load_window_locked() {
    if (record_.window_loaded) return;
    record_.window_loaded = true;
    const Json stored = atomic_io::read_json_or_none(window_path());
    if (stored.is_null()) return;
    // A record in another format, or without a numeric end time, is ignored as a whole;
    // debug_until then stays unset.
    if (json_member(stored, "format") != Json(1) || !json_member(stored, "until").is_number()) {
        controller_diagnostics_logger()->warn("ignoring a damaged debug logging window record");
        return;
    }
    record_.debug_until = stored["until"].get<double>();
}

void DiagnosticsSupport::expire_window() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        load_window_locked();
        if (!record_.debug_until || now() < *record_.debug_until) return;
    }
    // The lock's block has closed by now, which is required: set_debug_logging takes mutex_ itself
    // and would otherwise deadlock. It also clears debug_until and removes the file, so the next
    // pass returns early.
    set_debug_logging(false);
    controller_diagnostics_logger()->info("debug logging off: its window ran out");
}

Json DiagnosticsSupport::report_ui_log(const std::vector<std::string>& lines) {
    const std::size_t keep = static_cast<std::size_t>(constants::MAX_UI_LOG_LINES);
    // Keeps the newest lines, at the end of the list. With a limit of 3 and 5 lines sent, the last
    // 3 are held.
    std::vector<std::string> held(
        lines.size() > keep ? lines.end() - static_cast<std::ptrdiff_t>(keep) : lines.begin(),
        lines.end());
    const std::size_t count = held.size();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each report replaces the one before it; lines do not add up across calls.
        record_.ui_log_lines = std::move(held);
    }
    controller_diagnostics_logger()->debug("held {} GUI log line(s) for the next support bundle",
                                           count);
    return Json{{"accepted", true}, {"lines", count}};
}

// Collects everything first and takes bundle_mutex_ only for the work on the folder. mutex_ is
// held just long enough to copy the UI's lines, so a slow build does not block log settings or
// notices.
Json DiagnosticsSupport::build_support_bundle(bool include_diagnostics) {
    support::BundleInputs in;
    in.log_dir = log_dir();
    in.config = config_.copy();
    sources_.bundle_facts(in);
    if (include_diagnostics) in.diagnostics = sources_.self_check();
    in.secrets = known_secret_values();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        in.ui_lines = record_.ui_log_lines;
    }

    // One build at a time: naming and pruning look at the folder.
    std::lock_guard<std::mutex> lock(bundle_mutex_);
    const fs::path dir = config::state_dir() / "support";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Only the owner may enter the folder, since bundles hold logs and configuration.
    fs::permissions(dir, fs::perms::owner_all, ec);
    const fs::path dest = bundle_path(dir, static_cast<long long>(now()));
    Json built = support::build_bundle(dest, in);
    // Pruning comes after the build so that the new bundle counts towards the limit.
    prune_bundles(dir, MAX_SUPPORT_BUNDLES_KEPT);
    return built;
}

Json DiagnosticsSupport::upload_support_bundle(bool include_diagnostics) {
    // Built before the enrolment check on purpose: an unenrolled device still gets a bundle on
    // disk, and the error tells the person where it is.
    const Json built = build_support_bundle(include_diagnostics);
    const std::string path = built["path"].get<std::string>();
    if (!config_.device_uuid())
        throw AgentError("not enrolled; support bundle left on disk",
                         fmt::format("This device isn't enrolled, so Quillmarsh couldn't send "
                                     "those logs. They're saved at {} -- support can take them "
                                     "from there.",
                                     path));
    Json result = support::upload(*sources_.broker(), built);
    controller_diagnostics_logger()->info("support bundle {} uploaded ({} bytes)",
                                          result["reference"].dump(), result["size_bytes"].dump());
    return result;
}

// --- remote diagnostics --------------------------------------------------------

Json DiagnosticsSupport::debug_logging_notice() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return support::user_notice(record_.debug_override, now());
}

// Callers hold mutex_, so the file follows the record in the same order of changes. Anything but
// an object removes the file. A write error is logged and not thrown, which leaves the override in
// force in memory.
void DiagnosticsSupport::save_override(const Json& held) {
    try {
        if (held.is_object())
            atomic_io::atomic_write(override_path(), Json{{"format", 1}, {"override", held}}.dump(),
                                    0600);
        else
            fs::remove(override_path());
    } catch (const std::exception& error) {
        controller_diagnostics_logger()->warn("could not record the verbose-logging override: {}",
                                              error.what());
    }
}

void DiagnosticsSupport::load_override_locked() {
    // Reads the file once per process; the flag goes up first so that a damaged record is not
    // reported again on each pass.
    if (record_.override_loaded) return;
    record_.override_loaded = true;
    // The raised level is saved like a person's choice; the override behind
    // it is kept beside it, so a restart during the window still ends it.
    const Json stored = atomic_io::read_json_or_none(override_path());
    if (stored.is_null()) return;
    const Json held = json_member(stored, "override");
    // An override without a numeric expiry would have no known end, so it is refused here along
    // with unknown formats.
    if (json_member(stored, "format") != Json(1) || !held.is_object() ||
        !json_member(held, "expires_at").is_number()) {
        controller_diagnostics_logger()->warn("ignoring a damaged verbose-logging override record");
        return;
    }
    record_.debug_override = held;
}

void DiagnosticsSupport::withdraw_override(const std::string& cause) {
    Json held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        load_override_locked();
        // Takes the override out of the record and the file under one lock, so of two threads
        // ending it only one gets an object back and restores the level.
        held = record_.debug_override;
        record_.debug_override = nullptr;
        save_override(nullptr);
    }
    if (!held.is_object()) return;
    const Json restore = json_member(held, "restore_level");
    // Restores DEBUG if that was the level to return to, in upper or lower case; a missing or
    // different value gives INFO.
    apply_log_level(restore.is_string() && text::upper(restore.get<std::string>()) == "DEBUG");
    controller_diagnostics_logger()->info("verbose logging override ended: {}", cause);
}

Json DiagnosticsSupport::expire() {
    // Called first on every pass: it must never raise into the loop.
    try {
        bool lapsed = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            load_override_locked();
            // Only the test runs under this lock, because withdraw_override and expire_window lock
            // mutex_ themselves.
            lapsed = support::has_lapsed(record_.debug_override, now());
        }
        if (lapsed) withdraw_override("its window ran out");
        expire_window();
        // "expired" speaks for the remote override alone; the end of the person's own window is
        // not reported here.
        return Json{{"expired", lapsed}};
    } catch (const std::exception& error) {
        controller_diagnostics_logger()->warn("could not end a verbose-logging override: {}",
                                              error.what());
        return Json{{"expired", false}, {"error", error.what()}};
    }
}

void DiagnosticsSupport::reconcile_override(const Json& block) {
    Json decision;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        load_override_locked();
        // The decision is made on a consistent view of the record and carried out after the lock
        // is released. An action other than the three below changes nothing.
        decision = support::decide_debug_logging(block, record_.debug_override, now());
    }
    const std::string action = decision["action"].get<std::string>();
    if (action == support::ACTION_ENABLE) {
        Json held = decision["override"];
        // Must be read before apply_log_level(true) saves DEBUG; read afterwards, the level to
        // return to would always be DEBUG.
        const Json level = config_.value("log_level");
        held["restore_level"] = level.is_string() ? level : Json("INFO");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            record_.debug_override = held;
            // The record is saved before the level is raised, so a restart between the two steps
            // still finds what to restore.
            save_override(held);
        }
        apply_log_level(true);
        const Json by = json_member(held, "requested_by");
        controller_diagnostics_logger()->info("verbose logging turned on remotely by {} until {}",
                                              by.is_string() && !by.get<std::string>().empty()
                                                  ? by.get<std::string>()
                                                  : "an administrator",
                                              iso_utc(held["expires_at"].get<double>()));
    } else if (action == support::ACTION_REFRESH) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The level is already raised, so a refresh only replaces the stored terms.
        record_.debug_override = decision["override"];
        save_override(record_.debug_override);
    } else if (action == support::ACTION_WITHDRAW) {
        withdraw_override("the operator turned it off");
    }
}

void DiagnosticsSupport::apply(const Json& document) {
    // Anything but an object is treated as the document for diagnostics being off, and goes
    // through the same steps.
    const Json doc =
        document.is_object() ? document : diagnostics_to_json(broker::diagnostics_off());
    // The override has its own try so that a failure there does not lose the tail request below.
    try {
        reconcile_override(json_member(doc, "debug_logging"));
    } catch (const std::exception& error) {
        controller_diagnostics_logger()->warn("could not apply a verbose-logging override: {}",
                                              error.what());
    }
    // Answered by answer_pending_log_tail once the caller holds no
    // controller lock: connect adopts its documents under it.
    const Json request = json_member(doc, "log_tail_request");
    if (request.is_object()) {
        std::lock_guard<std::mutex> lock(mutex_);
        // There is one slot: a newer request replaces one not yet answered, while a document
        // without a request leaves the slot as it is.
        record_.pending_tail = request;
    }
}

void DiagnosticsSupport::answer_pending_log_tail() {
    // One answer at a time, so a request two threads both saw is posted once.
    std::lock_guard<std::mutex> answering(tail_answer_mutex_);
    Json request;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The slot is emptied before the answer is attempted, and mutex_ is released because log
        // reading and the network call may be slow. tail_answer_mutex_ is taken first and held
        // throughout; keep that order.
        request = record_.pending_tail;
        record_.pending_tail = nullptr;
    }
    try {
        answer_log_tail(request);
    } catch (const std::exception& error) {
        controller_diagnostics_logger()->warn("could not answer a log-tail request: {}",
                                              error.what());
    }
}

void DiagnosticsSupport::answer_log_tail(const Json& request) {
    if (!request.is_object()) return;
    const Json id = json_member(request, "request_id");
    if (!id.is_string()) return;
    const std::string request_id = id.get<std::string>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto& seen = record_.answered_tails;
        // The same request may arrive in several documents; one that was already sent is dropped
        // here without reading the log again.
        if (std::find(seen.begin(), seen.end(), request_id) != seen.end()) return;
    }
    const auto device = config_.device_uuid();
    if (!device) return;
    const Json subsystem = json_member(request, "subsystem");
    const std::string name = subsystem.is_string() ? subsystem.get<std::string>() : "";

    const Json answer = support::tail_answer(
        request, [this](const std::string& s, int n) { return log_tail(s, n); },
        known_secret_values());
    std::optional<std::vector<std::string>> lines;
    std::optional<std::string> error;
    // Exactly one of lines and error is set. A refusal is also an answer and is posted like a
    // tail, so the operator learns why there are no lines.
    if (answer.contains("error")) {
        error = answer["error"].get<std::string>();
    } else {
        lines = answer["lines"].get<std::vector<std::string>>();
    }
    try {
        const Json body = broker::build_log_tail_answer(request_id, lines,
                                                        answer.value("truncated", false), error);
        sources_.broker()->submit_log_tail(
            *device, json_member(request, "submit_path").get<std::string>(), body);
    } catch (const AgentError& failure) {
        controller_diagnostics_logger()->warn("could not send the {} log tail: {}", name,
                                              failure.what());
        // Returning before the id is recorded means that the same request is tried again if a
        // later document repeats it.
        return;
    } catch (const broker::ProtocolError& failure) {
        controller_diagnostics_logger()->warn("could not send the {} log tail: {}", name,
                                              failure.what());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& seen = record_.answered_tails;
        // Recorded only after a successful post, including when the posted answer was an error.
        seen.push_back(request_id);
        while (seen.size() > ANSWERED_TAILS_KEPT) seen.pop_front();
    }
    controller_diagnostics_logger()->info(
        "sent the {} log tail an operator asked for ({})", name,
        lines ? fmt::format("{} lines", lines->size()) : std::string("failed"));
}

}  // namespace quillmarsh::service
