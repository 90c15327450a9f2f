// Asking the broker's update channel whether a newer build is offered. It
// downloads nothing and verifies nothing: it reports what was offered, with
// the signed manifest carried byte for byte to the applier.
//
// A failed check never reads as a current device: a 404 is its own answer
// (service_available false) and every other broker failure is raised.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "broker/protocol.h"
#include "utils/json.h"

namespace quillmarsh::update::channel_client {

inline constexpr const char* NO_SERVICE_REASON =
    "Quillmarsh couldn't check for updates: your cloud doesn't recognise this device. Ask your IT "
    "team whether it's still registered.";
inline constexpr const char* NO_RELEASE_KEY_REASON =
    "This build of Quillmarsh has no release key, so it can't confirm an update is genuine.";

// The broker client's update_manifest, bound by the caller (device id,
// channel, platform, running version).
using ManifestFetch = std::function<broker::UpdateManifest(
    std::string_view device_id, std::string_view channel, std::string_view platform,
    std::string_view current_version)>;

// The channel answer: available, version, channel, size_bytes,
// release_notes_url, mandatory, sha256, current_version, service_available,
// can_verify, signature_invalid, version_authenticated, signed_manifest and
// manifest_signature (raw bytes as text), reason. `can_verify` defaults to
// whether this build pins a release key.
Json check_for_update(const ManifestFetch& fetch, std::string_view device_id,
                      std::string_view channel, std::string_view platform,
                      std::string_view current_version);
Json check_for_update(const ManifestFetch& fetch, std::string_view device_id,
                      std::string_view channel, std::string_view platform,
                      std::string_view current_version, bool can_verify);

}  // namespace quillmarsh::update::channel_client
