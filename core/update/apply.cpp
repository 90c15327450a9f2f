/*
 * Takes an offered version through its refusals, the download, verification and staging, and then
 * passes the staged files to an installer function. apply_update drives the sequence;
 * stage_artifact writes the files and clears out other staged versions once the new one is
 * complete. The order matters: checks that need no download come first, and nothing is written to
 * the updates folder before digest and signature have been checked. Refusals before staging are
 * thrown, while an installer's refusal is recorded in quarantine and returned in the result. That
 * record is what a later call consults before downloading the same version again.
 */
#include "update/apply.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "update/quarantine.h"
#include "update/release_keys.h"
#include "update/updater_seam.h"
#include "update/versions.h"
#include "utils/atomic_io.h"
#include "utils/base64.h"
#include "utils/config.h"
#include "utils/constants.h"
#include "utils/digest.h"
#include "utils/dryrun.h"
#include "utils/log_router.h"

namespace fs = std::filesystem;

namespace quillmarsh::update::applier {
namespace {

log_router::Logger apply_logger() {
    return log_router::get_logger("misc", "update");
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Seconds since the epoch with a fraction. The system clock is used because the value is stored in
// staged.json and must still mean something after a restart.
double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Staged versions other than `keep` are folders named by a version; the
// updater's own private folders start with a dot and are its business.
void remove_other_versions(const fs::path& updates, const std::string& keep) {
    // If the folder cannot be opened, the error code overload yields an end iterator, so the loop
    // body does not run and nothing is removed.
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(updates, ec)) {
        const std::string name = item.path().filename().string();
        if (name == keep || name.empty() || name[0] == '.') continue;
        // is_directory follows links, so a link to a folder would pass it; the separate symlink
        // test leaves such links alone.
        if (!item.is_directory(ec) || item.is_symlink(ec)) continue;
        // Parsing serves as the filter: a folder whose name is not a version was not made by
        // staging and is kept.
        try {
            (void)versions::parse_version(Json(name));
        } catch (...) {
            continue;
        }
        // A folder that cannot be removed is only logged, since the new version is already fully
        // staged by then.
        std::error_code removed;
        fs::remove_all(item.path(), removed);
        if (removed)
            apply_logger()->warn("could not remove the staged version {}: {}", name,
                                 removed.message());
        else
            apply_logger()->info("removed the staged version {}; {} is the one pending", name,
                                 keep);
    }
}

}  // namespace

std::string this_platform() noexcept {
    return dryrun::platform_id();
}

// Precondition: the artifact has been verified and the version parsed. This function checks
// neither, yet writes "verified": true into the record and uses the version as a folder name and
// within the artifact's file name.
Json stage_artifact(const fs::path& state_dir, const std::string& version,
                    const std::string& artifact, const std::string& signature,
                    const Json& metadata) {
    const fs::path updates = state_dir / "updates";
    const fs::path dir = updates / version;
    // Succeeds when the folder already exists, so staging the same version again reuses it and
    // replaces its files.
    fs::create_directories(dir);
    // Owner only (on Windows the state folder's access list, inherited).
    std::error_code ignored;
    fs::permissions(updates, fs::perms::owner_all, ignored);
    fs::permissions(dir, fs::perms::owner_all, ignored);
    const fs::path artifact_path = dir / fmt::format("quillmarsh-agent-{}.bundle", version);
    const fs::path signature_path = fs::path(artifact_path.string() + ".sig");
    const fs::path record_path = dir / "staged.json";
    // The record is written last, after the two files it names, so a first staging that fails
    // midway leaves no staged.json behind.
    atomic_io::atomic_write(artifact_path, artifact, 0600);
    atomic_io::atomic_write(signature_path, signature, 0600);
    // Read once, so the record and the returned map carry the same time.
    const double staged_at = wall_clock();
    Json record = {{"version", version},
                   {"size_bytes", artifact.size()},
                   {"artifact", artifact_path.string()},
                   {"signature", signature_path.string()},
                   {"staged_at", staged_at},
                   {"verified", true}};
    // Metadata is merged over the fields above, so an entry with the same name, such as "version",
    // would replace the one set here.
    if (metadata.is_object())
        for (const auto& [key, value] : metadata.items()) record[key] = value;
    atomic_io::atomic_write(record_path, config::dump_file_format(record), 0600);
    std::error_code tightened;
    fs::permissions(dir, fs::perms::owner_all, tightened);
    if (tightened) apply_logger()->debug("could not tighten {}", dir.string());
    // Comes after the writes: if one of them throws, the versions staged earlier are still on
    // disk.
    remove_other_versions(updates, version);
    return {{"path", artifact_path.string()},
            {"signature_path", signature_path.string()},
            {"manifest_path", record_path.string()},
            {"size_bytes", artifact.size()},
            {"version", version},
            {"previous_version", record.value("previous_version", Json(nullptr))},
            {"state_dir", state_dir.string()},
            {"staged_at", staged_at}};
}

// The caller supplies the download function, and whatever it throws passes through unchanged.
// options.force lifts only the tunnel check; version, quarantine, digest and signature checks
// apply regardless.
Json apply_update(const std::string& version, const std::string& running_version,
                  const fs::path& state_dir, const DownloadFn& download,
                  const ApplyOptions& options) {
    try {
        (void)versions::parse_version(Json(version));
    } catch (const std::exception& error) {
        throw UpdateRefused(
            fmt::format("refusing an unparseable version: {}", error.what()),
            "That update's version number didn't make sense, so Quillmarsh hasn't installed it.");
    }
    bool newer = false;
    try {
        newer = versions::is_newer(Json(version), Json(running_version));
    } catch (const std::exception& error) {
        throw UpdateRefused(
            fmt::format("cannot compare {} with {}: {}", version, running_version, error.what()),
            "Quillmarsh couldn't tell whether that update is newer, so it hasn't installed it.");
    }
    // Equal versions end here too: offering 2.1.0 to a host running 2.1.0 is refused, with the
    // same message as a real downgrade.
    if (!newer)
        throw UpdateRefused(
            fmt::format("refusing a downgrade: {} is not newer than {}", version, running_version),
            "That update is older than the version you're running, so Quillmarsh hasn't "
            "installed it.");
    // An entry alone does not block: a version with recorded failures whose "quarantined" is false
    // may be tried again.
    if (const auto entry = quarantine::entry(state_dir, version);
        entry && entry->value("quarantined", false))
        throw UpdateRefused(fmt::format("refusing a quarantined version: {}", version),
                            quarantine::refusal_reason(entry));
    // release_fault is false because a connected tunnel says nothing about the release.
    if (options.tunnel_up && !options.force)
        throw UpdateRefused("refusing to update while the tunnel is up",
                            "Quillmarsh is connected right now. Disconnect first, then install "
                            "the update.",
                            false);

    const Download downloaded = download(version);
    // Resolved once and used for the manifest, the artifact and the lookup of the key id, so the
    // position returned below indexes this same list.
    const std::vector<std::string> keys = options.keys ? *options.keys : release_keys::configured();
    const std::string channel = options.channel.value_or("stable");

    std::optional<std::string> expected =
        options.digest ? std::optional(lower(*options.digest)) : std::nullopt;
    // One non-empty half is enough to enter, so a manifest without its signature, or the reverse,
    // is refused by verify_signed_manifest instead of being treated as absent.
    if (!options.signed_manifest.empty() || !options.manifest_signature.empty()) {
        const Json manifest =
            verify_signed_manifest(options.signed_manifest, options.manifest_signature, version,
                                   options.platform.value_or(this_platform()), channel, keys);
        const std::string bound = manifest["sha256"].get<std::string>();
        // A digest from the unsigned manifest may not contradict the signed one. Both sides are in
        // lower case by now, so the comparison does not depend on letter case.
        if (expected && *expected != bound)
            throw SignatureRefused(
                fmt::format("the manifest's digest {} is not the one the signed manifest binds "
                            "to {}",
                            *expected, version),
                UNAUTHENTICATED_VERSION_REASON);
        expected = bound;
    } else if (constants::REQUIRE_SIGNED_MANIFEST) {
        throw SignatureRefused("the update channel served no signed manifest",
                               UNAUTHENTICATED_VERSION_REASON);
    }
    // With neither a given digest nor a signed manifest, expected is empty and this comparison is
    // skipped; the artifact's own signature is still required below.
    if (expected && digest::sha256_hex(downloaded.artifact) != *expected)
        throw SignatureRefused(
            "artifact digest does not match the manifest",
            "That update didn't arrive intact, so Quillmarsh hasn't installed it.");
    if (downloaded.signature.empty())
        throw SignatureRefused("update signature is missing or not bytes");
    const std::size_t position =
        verify_detached_signature(downloaded.artifact, downloaded.signature, keys);
    const std::string key_id = release_keys::key_id(keys[position]);
    apply_logger()->info("update {} verified against release key {} (position {})", version, key_id,
                         position);

    const Json staged =
        stage_artifact(state_dir, version, downloaded.artifact, downloaded.signature,
                       {{"verified_with_key", position},
                        {"verified_with_key_id", key_id},
                        {"previous_version", running_version},
                        {"signed_manifest", base64::encode(options.signed_manifest)},
                        {"manifest_signature", base64::encode(options.manifest_signature)},
                        {"channel", channel}});

    // Two levels of absence: nullopt asks updater_seam for this machine's installer, while an
    // optional holding an empty function means there is none.
    const Installer seam = options.installer ? *options.installer : updater_seam::installer();
    Json result = {{"version", version},     {"staged", true},          {"applied", false},
                   {"path", staged["path"]}, {"handoff", nullptr},      {"state", "unsupported"},
                   {"quarantined", false},   {"reason", NO_SEAM_REASON}};
    // An empty std::function would throw when called. The prepared result goes back as it stands:
    // staged, not applied, state "unsupported".
    if (!seam) return result;

    Json handoff = seam(staged);
    // An answer that is not an object becomes an empty one, so state ends up "unsupported" and no
    // failure is recorded.
    if (!handoff.is_object()) handoff = Json::object();
    // The type is tested first because value() with a string default throws when "state" exists
    // with another type.
    const std::string state = handoff.value("state", Json("")).is_string()
                                  ? handoff.value("state", std::string())
                                  : std::string();
    const Json host_fault = handoff.value("host_fault", Json(false));
    // Only a literal true excuses the release; a missing or non-boolean host_fault leads to the
    // branch that records a failure.
    if (state == "refused" && host_fault.is_boolean() && host_fault.get<bool>()) {
        apply_logger()->warn("platform updater could not take {}; not counted against the release",
                             version);
    } else if (state == "refused") {
        const Json retryable = handoff.value("retryable", Json(nullptr));
        quarantine::Failure failure;
        if (handoff.contains("detail") && handoff["detail"].is_string())
            failure.detail = handoff["detail"].get<std::string>();
        failure.stage = "handoff";
        // Permanent only when retryable is explicitly false. A missing, null or non-boolean value
        // leaves the failure as one that may be tried again.
        failure.permanent = retryable.is_boolean() && !retryable.get<bool>();
        failure.agent_version = running_version;
        const Json reason = handoff.value("reason", Json(nullptr));
        const Json entry = quarantine::record_failure(
            state_dir, version,
            reason.is_string() ? reason.get<std::string>()
                               : std::string("That update couldn't be installed."),
            failure);
        apply_logger()->warn("platform updater refused {} (attempt {}, quarantined={})", version,
                             entry.value("attempts", Json(0)).dump(),
                             entry.value("quarantined", false));
    }
    result["applied"] = handoff.value("applied", Json(false)).is_boolean()
                            ? handoff.value("applied", false)
                            : false;
    result["handoff"] = handoff;
    result["state"] = state.empty() ? std::string("unsupported") : state;
    // Read after record_failure, so a refusal that has just tipped the version into quarantine
    // already shows here.
    result["quarantined"] = quarantine::is_quarantined(state_dir, version);
    result["reason"] = handoff.value("reason", Json(nullptr));
    return result;
}

}  // namespace quillmarsh::update::applier
