// The posture signal vocabulary and the normaliser every signal set passes
// through before it is previewed or reported.
//
// A normalised set names every known signal: a boolean, or null when nothing
// determined it (null is never folded into false). `os_version` is text or
// null. `raw` is a map of provenance; its `signal_sources` names, for each
// determined signal, whether the machine or the desktop session said so.
#pragma once

#include <array>
#include <string_view>

#include "utils/json.h"

namespace quillmarsh::posture::signals {

inline constexpr std::array<std::string_view, 6> BOOLEAN_SIGNALS = {
    "disk_encrypted", "firewall_enabled", "screen_lock", "av_present", "av_healthy", "os_patch_ok"};
inline constexpr std::string_view OS_VERSION = "os_version";
// Longer than any real version string; a collector that returns more is
// returning something else.
inline constexpr std::size_t MAX_OS_VERSION_CHARS = 64;

inline constexpr const char* SOURCE_MACHINE = "machine";
inline constexpr const char* SOURCE_USER_SESSION = "user_session";

bool is_known_signal(std::string_view name);

// Every known signal in a fixed order, wrong types as null, unknown names
// dropped, `av_healthy` false whenever `av_present` is false, and `raw` (a
// map) last with `signal_sources` kept only for determined signals. Input
// that is not a map reads as an empty one.
Json normalize(const Json& collected);

}  // namespace quillmarsh::posture::signals
