/*
 * Asks the broker for an update offer and turns the reply into one flat JSON answer.
 * check_for_update fetches through the supplied function, starts from the defaults in _answer and
 * fills in the offer only when its version is newer than the running one. Nothing is downloaded
 * and no signature is verified here; the signed manifest and its signature are passed along for a
 * later check. Expected situations come back as an answer with a reason, while other broker errors
 * and malformed replies are thrown.
 */
#include "update/channel_client.h"

#include "update/release_keys.h"
#include "update/versions.h"
#include "utils/constants.h"
#include "utils/errors.h"
#include "utils/log_router.h"

namespace quillmarsh::update::channel_client {
namespace {

log_router::Logger channel_client_logger() {
    return log_router::get_logger("misc", "update");
}

// Every path starts here, so no path can add or omit a key.
Json _answer(std::string_view channel, std::string_view current_version, bool can_verify) {
    // The defaults describe "nothing on offer, service reachable", so an early return needs to set
    // only what differs.
    return {{"available", false},
            {"version", nullptr},
            {"channel", std::string(channel)},
            {"size_bytes", nullptr},
            {"release_notes_url", nullptr},
            {"mandatory", false},
            {"sha256", nullptr},
            {"current_version", std::string(current_version)},
            {"service_available", true},
            {"can_verify", can_verify},
            {"signature_invalid", false},
            {"version_authenticated", false},
            {"signed_manifest", ""},
            {"manifest_signature", ""},
            {"reason", nullptr}};
}

template <typename T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json check_for_update(const ManifestFetch& fetch, std::string_view device_id,
                      std::string_view channel, std::string_view platform,
                      std::string_view current_version) {
    return check_for_update(fetch, device_id, channel, platform, current_version,
                            release_keys::have_release_key());
}

Json check_for_update(const ManifestFetch& fetch, std::string_view device_id,
                      std::string_view channel, std::string_view platform,
                      std::string_view current_version, bool can_verify) {
    broker::UpdateManifest offer;
    try {
        offer = fetch(device_id, channel, platform, current_version);
    } catch (const BrokerError& error) {
        // A 404 is taken as a broker without an update service and gives a normal answer. Any
        // other status is rethrown by the bare throw with its original type.
        if (error.status() == 404) {
            Json answer = _answer(channel, current_version, can_verify);
            answer["service_available"] = false;
            answer["reason"] = NO_SERVICE_REASON;
            return answer;
        }
        throw;
    } catch (const broker::ProtocolError& error) {
        channel_client_logger()->warn("update manifest was malformed: {}", error.what());
        throw AgentError("malformed update manifest",
                         "Quillmarsh got an update reply it couldn't make sense of, so it hasn't "
                         "installed anything.");
    }
    // The channel shown is the one the broker named, falling back to the one asked for. The view
    // points into offer, and _answer copies it into a string.
    Json answer = _answer(offer.channel ? std::string_view(*offer.channel) : channel,
                          current_version, can_verify);
    // An offer marked available but without a version is handled like no offer.
    if (!offer.available || !offer.version) {
        answer["reason"] = or_null(offer.reason);
        return answer;
    }
    bool newer = false;
    try {
        newer = versions::is_newer(Json(*offer.version), Json(std::string(current_version)));
    } catch (const std::exception& error) {
        channel_client_logger()->warn("cannot compare offered version: {}", error.what());
        answer["reason"] =
            "Quillmarsh couldn't work out whether that update is newer, so it hasn't offered it.";
        return answer;
    }
    // Being up to date is no fault, so reason stays null: an offer of 2.1.0 to a host on 2.1.0
    // ends here.
    if (!newer) return answer;

    answer["available"] = true;
    answer["version"] = *offer.version;
    answer["size_bytes"] = or_null(offer.size_bytes);
    answer["release_notes_url"] = or_null(offer.release_notes_url);
    answer["mandatory"] = offer.mandatory;
    answer["sha256"] = or_null(offer.sha256);
    answer["signed_manifest"] = offer.signed_manifest;
    answer["manifest_signature"] = offer.manifest_signature;
    // This tests presence only: both texts must be non-empty.
    const bool authenticated = !offer.signed_manifest.empty() && !offer.manifest_signature.empty();
    answer["version_authenticated"] = authenticated;
    if (!authenticated) {
        channel_client_logger()->warn("update {} was offered without a signed release manifest",
                                      *offer.version);
        if (constants::REQUIRE_SIGNED_MANIFEST) {
            answer["signature_invalid"] = true;
            answer["reason"] =
                "Quillmarsh couldn't confirm that update is the version it claims to be, so it "
                "hasn't offered it.";
            return answer;
        }
    }
    // "available" stays true here, so a caller has to read signature_invalid as well before acting
    // on the offer.
    if (!can_verify) {
        answer["signature_invalid"] = true;
        answer["reason"] = NO_RELEASE_KEY_REASON;
    }
    return answer;
}

}  // namespace quillmarsh::update::channel_client
