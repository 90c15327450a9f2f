// What the service can say about starting the desktop UI at sign-in. The
// logon item itself is per user and managed by the UI; a root service cannot
// see it.
#pragma once

namespace quillmarsh::autostart {

inline constexpr const char* SERVICE_CANNOT_SEE_REASON =
    "Starting at sign-in is set up for each person on this device, so the service can't see "
    "whether it's on for you.";
inline constexpr const char* UNSUPPORTED_REASON =
    "Quillmarsh can't start itself at sign-in on this system.";

// Whether this platform has a per-user logon item the UI can manage.
bool supported() noexcept;

}  // namespace quillmarsh::autostart
