// Sentences the kill switch's and the host policy's answers share, so the two
// say the same thing the same way.
#pragma once

namespace quillmarsh::service {

inline constexpr const char* GUARD_FORBIDS =
    "Quillmarsh didn't change this device's firewall: the privileged service isn't running that "
    "part.";
inline constexpr const char* ALREADY_VERIFIED = "Already in force; nothing changed.";
inline constexpr const char* ALREADY_UNCHECKED =
    "Already in force; this device couldn't be re-checked.";

}  // namespace quillmarsh::service
