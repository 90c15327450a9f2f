/*
 * Takes an update from the channel's offer to the updater's hands, and on the next start settles
 * whether the new version stays. At start it judges an update still awaiting confirmation and arms
 * the check schedule; a later broker contact confirms the running version. Each pass may ask the
 * channel, keep the offer with its signed manifest and decide whether to install, wait or leave it
 * to the user. User and unattended installs share one path that lets a single install run at a
 * time. The shared record sits behind one mutex, released during network and install work; a
 * separate mutex covers the install.
 */
#include <fmt/format.h>

#include "update_orchestrator.h"

#include "broker/client.h"
#include "config_store.h"
#include "policy/agent_policy.h"
#include "update/apply.h"
#include "update/channel_client.h"
#include "update/quarantine.h"
#include "update/release_keys.h"
#include "update/rollback.h"
#include "update/schedule.h"
#include "update/updater_seam.h"
#include "utils/config.h"
#include "utils/constants.h"
#include "utils/errors.h"
#include "utils/log_router.h"

namespace fs = std::filesystem;

namespace quillmarsh::service {
namespace {

namespace ap = update::applier;
namespace rb = update::rollback;
namespace sc = update::schedule;

log_router::Logger controller_update_logger() {
    return log_router::get_logger("misc", "service");
}

// Picks the user's sentence for a rollback: under way, impossible, or failed.
std::string _rollback_sentence(const Json& answer) {
    if (answer.value("handed_off", false))
        return "That update couldn't check in with your firewall, so Quillmarsh is going back to "
               "the version you had.";
    const Json reason = answer.value("reason", Json(nullptr));
    // The case is recognised by words inside the updater's reason, so rewording that text would
    // make this fall through to the general sentence below. A reason that is not a string does the
    // same.
    if (reason.is_string() &&
        reason.get<std::string>().find("no earlier version") != std::string::npos)
        return "That update couldn't check in with your firewall, and there is no earlier "
               "version on this device to go back to. Contact whoever looks after your network.";
    return "That update couldn't check in with your firewall, and Quillmarsh couldn't go back to "
           "the version you had. Contact whoever looks after your network.";
}

}  // namespace

// The configuration and policy are held by reference and must outlive this object.
UpdateOrchestrator::UpdateOrchestrator(Sources sources, const ConfigStore& config,
                                       const agent_policy::AgentPolicy& policy)
    : sources_(std::move(sources)), config_(config), policy_(policy) {}

// A version given in the sources takes precedence; an empty one means the version built into the
// agent.
std::string UpdateOrchestrator::running_version() const {
    return sources_.running_version.empty() ? std::string(constants::AGENT_VERSION)
                                            : sources_.running_version;
}

bool UpdateOrchestrator::key_pinned() const {
    return update::release_keys::have_release_key();
}

// Decides at start what becomes of an update that has not been confirmed: discard its marker, ask
// for a rollback, or let it run on. The answer has a `handed_off` member only when a rollback was
// asked for.
Json UpdateOrchestrator::settle_state() {
    const fs::path state_dir = config::state_dir();
    // Written before the early return, so it happens on every start and not only after an update.
    rb::write_beacon(state_dir, running_version());
    if (!rb::pending(state_dir))
        return {{"decision", "none"}, {"version", nullptr}, {"reason", nullptr}};
    // Notes this start in the marker before the decision, so the decision takes the present start
    // into account.
    const auto marker = rb::note_start(state_dir, now());
    const std::string decision = rb::decide(marker, running_version(), now(), false);
    const Json version = marker ? marker->value("version", Json(nullptr)) : Json(nullptr);
    Json out = {{"decision", decision}, {"version", version}, {"reason", nullptr}};
    if (decision == rb::DISCARD) {
        controller_update_logger()->warn(
            "discarding an update marker for {}: {} is running",
            version.is_string() ? version.get<std::string>() : version.dump(), running_version());
        // Removes the marker of a version that is not the one running, so the next start does not
        // judge it again.
        rb::clear(state_dir);
        return out;
    }
    if (decision == rb::ROLL_BACK) {
        controller_update_logger()->error(
            "update {} never checked in over {} starts; asking the updater to put {} back",
            version.is_string() ? version.get<std::string>() : version.dump(),
            marker->value("starts", Json(0)).dump(),
            marker->value("previous_version", Json("")).dump());
        // The updater does the actual swap; this only hands over the marker and reports whether it
        // was accepted.
        const Json answer = update::updater_seam::roll_back(*marker, state_dir.string());
        out["handed_off"] = answer.value("handed_off", false);
        out["reason"] = _rollback_sentence(answer);
        return out;
    }
    // Passes false where check() passes the broker's real state, since no contact has been made
    // this early in the run.
    out["reason"] =
        rb::describe(state_dir, running_version(), now(), false).value("reason", Json(nullptr));
    return out;
}

// Call before settle_check() is expected to look for updates. Without a release key no schedule is
// stored, and settle_check() then answers with the reason instead of asking the channel.
void UpdateOrchestrator::arm_schedule() {
    if (!key_pinned()) {
        controller_update_logger()->warn(
            "this build carries no release key, so it could not verify an update if it found "
            "one; no update checks will be scheduled");
        return;
    }
    // Only a warning: scheduling goes on with a development key.
    if (update::release_keys::development_key())
        controller_update_logger()->warn(
            "this build trusts a development release key: it is a test build, not a release, "
            "and must not be shipped");
    auto schedule = std::make_shared<sc::UpdateSchedule>(config::state_dir(), sc::Random{},
                                                         [this] { return now(); });
    // Armed before it is stored in the record, so settle_check() on another thread cannot pick up
    // a schedule with no due time.
    const double due = schedule->arm();
    // The remaining time is cut to whole seconds for the log: 60.9 shows as 60.
    controller_update_logger()->info("first update check due in {} s",
                                     static_cast<long long>(due - now()));
    std::lock_guard guard(mutex_);
    record_.schedule = std::move(schedule);
}

// Commits the running update once the broker has been reached, then has the previous version
// removed. Exceptions are logged and go no further.
void UpdateOrchestrator::confirm() {
    {
        std::lock_guard guard(mutex_);
        // The flag is claimed under the lock before any work, so of several simultaneous contacts
        // only one does the commit, and later ones return at once.
        if (record_.confirmed) return;
        record_.confirmed = true;
    }
    try {
        const fs::path state_dir = config::state_dir();
        const auto committed = rb::confirm(state_dir, running_version(), now());
        // Nothing was waiting to be confirmed, which is the ordinary case.
        if (!committed) return;
        controller_update_logger()->info("update to {} confirmed by a broker contact",
                                         committed->value("version", std::string()));
        // The commit's answer calls the old version's path `discard`, while the updater is given
        // it as `previous_path`, hence the rebuilt marker.
        const Json marker = {
            {"previous_path", committed->value("discard", Json(nullptr))},
            {"version", committed->value("version", Json(nullptr))},
            {"previous_version", committed->value("previous_version", Json(nullptr))}};
        const Json removed = update::updater_seam::discard_previous(marker, state_dir.string());
        const Json path = marker["previous_path"];
        controller_update_logger()->info(
            "previous version at {}: {}", path.is_string() ? path.get<std::string>() : "null",
            removed.value("removed", false) ? std::string("removed")
                                            : removed.value("reason", Json("not removed")).dump());
    } catch (const std::exception& error) {
        // The exchange that led here succeeded; a failed clean-up must not
        // turn it into a failure.
        controller_update_logger()->warn("could not finish committing the update: {}",
                                         error.what());
    }
}

// Asks the channel for this device's update and replaces the held offer with the result. An answer
// without a version clears the old offer; an exception leaves it as it was, because the record is
// changed last.
Json UpdateOrchestrator::fetch_offer(const std::string& device_id) {
    // The policy has the last word on the channel; the configured one, or "stable" when none is
    // set, is only its input.
    const std::string channel =
        policy_.channel(config_.copy().value("update_channel", std::string("stable")));
    auto client = sources_.broker();
    // The request goes through a callback that holds its own reference to the client, so the
    // client lives at least as long as the call needs it.
    const Json answer = update::channel_client::check_for_update(
        [client](std::string_view id, std::string_view ch, std::string_view platform,
                 std::string_view version) {
            return client->update_manifest(id, ch, platform, version);
        },
        device_id, channel, ap::this_platform(), running_version(), key_pinned());
    std::optional<UpdateOffer> offer;
    if (answer.is_object() && answer.value("version", Json()).is_string()) {
        // The channel that was asked is kept with the offer, so apply() can use it even if the
        // setting changes in between.
        offer = UpdateOffer{answer["version"].get<std::string>(), std::nullopt, channel,
                            answer.value("signed_manifest", std::string()),
                            answer.value("manifest_signature", std::string())};
        // The digest is optional; without one the offer is still kept.
        if (answer.value("sha256", Json()).is_string())
            offer->sha256 = answer["sha256"].get<std::string>();
    }
    std::lock_guard guard(mutex_);
    record_.offer = std::move(offer);
    return answer;
}

// The check as a caller sees it: the channel's answer, plus whether that version is quarantined
// here and how an earlier update stands. Raises NotEnrolled without a device id.
Json UpdateOrchestrator::check() {
    const auto device = config_.device_uuid();
    if (!device)
        throw NotEnrolled("not enrolled",
                          "This device isn't enrolled yet, so Quillmarsh can't check for updates.");
    const Json answer = fetch_offer(*device);
    Json out = answer;
    // The manifest and its signature are left out of the returned answer; apply() takes them from
    // the held offer.
    out.erase("signed_manifest");
    out.erase("manifest_signature");
    out["quarantined"] = false;
    out["pending_reason"] = nullptr;
    out["pending_state"] = "none";
    const fs::path state_dir = config::state_dir();
    if (answer["version"].is_string()) {
        const auto entry =
            update::quarantine::entry(state_dir, answer["version"].get<std::string>());
        if (entry && entry->value("quarantined", false)) {
            out["quarantined"] = true;
            // Overrides the channel's own reason, because the quarantine is what keeps this device
            // from taking the version.
            out["reason"] = update::quarantine::refusal_reason(entry);
        }
    }
    // Describes the update already on the device, which may be a different version from the one
    // just offered.
    const Json pending = rb::describe(state_dir, running_version(), now(), sources_.broker_ok());
    out["pending_reason"] = pending.value("reason", Json(nullptr));
    out["pending_state"] = pending.value("decision", Json("none"));
    return out;
}

// Installs one named version through the updater. It makes sure an offer of that version is held
// if the channel gives one, gathers the options from it and passes a download callback on.
// Refusals come as exceptions; the returned `state` tells whether the updater took over.
Json UpdateOrchestrator::apply(const std::string& version, bool force) {
    const auto device = config_.device_uuid();
    if (!device)
        throw NotEnrolled("not enrolled",
                          "This device isn't enrolled yet, so Quillmarsh can't install updates.");
    // One install at a time, and none after one was handed off: the updater
    // is about to replace this process.
    std::unique_lock running(apply_mutex_, std::try_to_lock);
    // A second caller is refused at once rather than queued. The lock is held until the function
    // returns, so it covers the download and the hand-off too.
    if (!running.owns_lock())
        throw ap::UpdateRefused("an update is already being installed",
                                "Quillmarsh is already installing an update.");
    {
        std::lock_guard guard(mutex_);
        // Tested after the install lock is taken. The flag is set while that lock is held, so a
        // hand-off that has just finished cannot be missed.
        if (record_.handed_off)
            throw ap::UpdateRefused(
                fmt::format("update {} was already handed to the updater", *record_.handed_off),
                "Quillmarsh is already installing an update.");
    }
    // Locks only for the comparison, since fetch_offer() takes the same mutex itself.
    const auto offered = [this, &version] {
        std::lock_guard guard(mutex_);
        return record_.offer && record_.offer->version == version;
    };
    if (!offered()) {
        // The signed manifest comes with an offer. Without an offer of this
        // version in this run (the service restarted since the check, or the
        // user named the version straight away) ask the channel now; a failed
        // ask leaves the install to be refused as unconfirmed below.
        try {
            fetch_offer(*device);
        } catch (const std::exception& error) {
            controller_update_logger()->warn(
                "could not fetch the offer of {} before installing: {}", version, error.what());
        }
    }
    auto client = sources_.broker();
    ap::ApplyOptions options;
    options.tunnel_up = sources_.tunnel_up();
    // Passed on as given; unattended installs use false.
    options.force = force;
    const std::string configured = config_.copy().value("update_channel", std::string("stable"));
    // Used only when no matching offer is held; otherwise the offer's own channel replaces it
    // below.
    options.channel = policy_.channel(configured);
    {
        // Facts of a different offer are never used.
        std::lock_guard guard(mutex_);
        // Compared again because a check on another thread may have replaced the offer since the
        // first test.
        if (record_.offer && record_.offer->version == version) {
            const UpdateOffer& offer = *record_.offer;
            if (offer.sha256) options.digest = *offer.sha256;
            // If the offer came from "stable" and the setting has changed since, the install still
            // names "stable", the channel its manifest was fetched from.
            options.channel = offer.asked_channel;
            options.signed_manifest = offer.signed_manifest;
            options.manifest_signature = offer.manifest_signature;
        }
    }
    const std::string device_id = *device;
    // The callback fetches the artifact together with its signature, so the two come from the same
    // answer. It owns copies of the client reference and the device id.
    Json result = ap::apply_update(
        version, running_version(), config::state_dir(),
        [client, device_id](const std::string& wanted) {
            const broker::UpdateBundle bundle = client->fetch_update_bundle(device_id, wanted);
            return ap::Download{bundle.artifact, bundle.signature};
        },
        options);
    // Only a hand-off blocks further installs in this run; after any other state the version can
    // be tried again.
    if (result.value("state", std::string()) == constants::HANDOFF_HANDED_OFF) {
        std::lock_guard guard(mutex_);
        record_.handed_off = version;
    }
    return result;
}

// An install without a user present: the outcome goes to the log and, for a faulty release, to the
// quarantine record. Returns true only when the updater took over.
bool UpdateOrchestrator::apply_unattended(const std::string& version) {
    try {
        const Json result = apply(version, false);
        const bool handed = result.value("state", std::string()) == constants::HANDOFF_HANDED_OFF;
        controller_update_logger()->info(
            "unattended update to {}: state={} staged={} handed_off={}", version,
            result.value("state", std::string()), result.value("staged", false), handed);
        // An install that ended without a hand-off and without an exception is logged but not
        // counted as a failure of the release.
        if (!handed)
            controller_update_logger()->warn(
                "unattended update to {} was not handed to any installer ({}): {}", version,
                result.value("state", std::string()), result.value("reason", Json(nullptr)).dump());
        return handed;
    } catch (const AgentError& error) {
        // Only a fault of the release counts against it: a broker that did
        // not answer, a connected tunnel or a broken host would otherwise
        // quarantine a good release after three tries.
        bool release_fault = false;
        // The two refusal types each say whether the release is to blame; any other error, such as
        // a device that is not enrolled, keeps the default of false.
        if (const auto* refused = dynamic_cast<const ap::UpdateRefused*>(&error))
            release_fault = refused->release_fault();
        else if (const auto* signature = dynamic_cast<const ap::SignatureRefused*>(&error))
            release_fault = signature->release_fault();
        if (!release_fault) {
            controller_update_logger()->warn(
                "unattended update to {} failed, not counted against the release: {}", version,
                error.what());
            return false;
        }
        update::quarantine::Failure failure;
        failure.detail = error.what();
        failure.stage = "unattended";
        // Recorded as a failed attempt rather than a lasting verdict, so the version is
        // quarantined only once attempts add up.
        failure.permanent = false;
        failure.agent_version = running_version();
        Json entry;
        try {
            // The user's sentence and the technical detail are stored separately; an empty reason
            // gets a general sentence.
            entry = update::quarantine::record_failure(
                config::state_dir(), version,
                error.reason().empty() ? std::string("That update couldn't be installed.")
                                       : error.reason(),
                failure);
        } catch (const std::exception& write) {
            // Failing to write the record does not hide the install's own error: `entry` stays
            // null and the final log line shows "?" for the attempt.
            controller_update_logger()->error("could not record the failure of {}: {}", version,
                                              write.what());
        }
        controller_update_logger()->error(
            "unattended update to {} failed (attempt {}, quarantined={}): {}", version,
            entry.is_object() ? entry.value("attempts", Json(0)).dump() : "?",
            entry.is_object() && entry.value("quarantined", false), error.what());
        return false;
    }
}

// One pass of update upkeep. A deferred mandatory update is dealt with first, then the schedule
// decides whether to ask the channel. The answer has the same members on every path, with
// `checked` true only if the channel's service was available.
Json UpdateOrchestrator::settle_check() {
    std::shared_ptr<sc::UpdateSchedule> schedule;
    std::optional<std::string> deferred;
    {
        std::lock_guard guard(mutex_);
        // Copied so the rest runs without the lock: check() and apply_unattended() take it
        // themselves and would deadlock if it were held here.
        schedule = record_.schedule;
        deferred = record_.deferred;
    }
    const auto due_at = [&schedule]() -> Json {
        // Read anew on each call, and null when there is no schedule or no due time yet.
        return schedule && schedule->due_at() ? Json(*schedule->due_at()) : Json(nullptr);
    };
    Json out = {{"checked", false},  {"decision", sc::NOTHING}, {"version", nullptr},
                {"reason", nullptr}, {"applied", false},        {"next_check_at", nullptr}};
    // Read once, so the deferred update and the decision on a new answer see the same tunnel
    // state.
    const bool tunnel_up = sources_.tunnel_up();
    if (deferred) {
        // A version quarantined while it waited is dropped, and the pass goes on to the ordinary
        // check.
        if (update::quarantine::is_quarantined(config::state_dir(), *deferred)) {
            std::lock_guard guard(mutex_);
            record_.deferred.reset();
        } else if (!tunnel_up) {
            {
                std::lock_guard guard(mutex_);
                // Cleared before the attempt, so a failed install is not repeated on every pass;
                // the version has to be offered again by a check.
                record_.deferred.reset();
            }
            controller_update_logger()->info(
                "the tunnel is down; installing the mandatory update {} that was waiting",
                *deferred);
            out["decision"] = sc::APPLY;
            out["version"] = *deferred;
            out["applied"] = apply_unattended(*deferred);
            out["next_check_at"] = due_at();
            // Ends the pass without asking the channel, even if a check is due as well.
            return out;
        }
    }
    // Comes after the deferred update, which does not need a schedule to be installed.
    if (!schedule) {
        out["reason"] = update::channel_client::NO_RELEASE_KEY_REASON;
        return out;
    }
    out["next_check_at"] = due_at();
    // Not being due is the usual end of a pass: nothing was checked, and only `next_check_at` is
    // filled in.
    if (!config_.device_uuid() || !schedule->due()) return out;

    Json answer;
    try {
        answer = check();
    } catch (const AgentError& error) {
        controller_update_logger()->info("scheduled update check failed: {}", error.reason());
        out["reason"] = error.reason();
        // A failed check is reported to the schedule as well, which returns the time of the next
        // one.
        out["next_check_at"] = schedule->completed(false, std::nullopt, error.reason());
        return out;
    }
    // Only an explicit false means the channel had no service to ask; an answer without the member
    // counts as a check that was made.
    const bool made = answer.value("service_available", Json(true)) != Json(false);
    const Json version = answer.value("version", Json(nullptr));
    const Json reason = answer.value("reason", Json(nullptr));
    out["checked"] = made;
    out["next_check_at"] = schedule->completed(
        made, version.is_string() ? std::optional(version.get<std::string>()) : std::nullopt,
        reason.is_string() ? std::optional(reason.get<std::string>()) : std::nullopt);
    // Weighs the answer against the tunnel state read at the start of the pass and returns the
    // decision with the sentence to show for it.
    const auto [decision, sentence] = sc::decide(answer, tunnel_up);
    out["decision"] = decision;
    out["version"] = version;
    out["reason"] = sentence;
    const std::string shown = version.is_string() ? version.get<std::string>() : "null";
    if (decision == sc::NOTIFY) {
        controller_update_logger()->info(
            "update {} is available; leaving it for the user to install", shown);
    } else if (decision == sc::BLOCKED) {
        controller_update_logger()->warn(
            "update {} was offered and this device will not take it: {}", shown,
            sentence.is_string() ? sentence.get<std::string>() : "null");
    } else if (decision == sc::DEFER) {
        std::lock_guard guard(mutex_);
        // Kept for later passes, which install it once they find the tunnel down.
        record_.deferred = shown;
        controller_update_logger()->info(
            "mandatory update {} is waiting for the tunnel to come down", shown);
    } else if (decision == sc::APPLY) {
        // Installs within this pass; `applied` is true only if the updater took over.
        out["applied"] = apply_unattended(shown);
    }
    return out;
}

// Returns a copy, so the caller can read it without the lock while another check replaces the held
// offer.
std::optional<UpdateOffer> UpdateOrchestrator::offer() const {
    std::lock_guard guard(mutex_);
    return record_.offer;
}

}  // namespace quillmarsh::service
