// Who may open the service's named pipe on Windows, as an SDDL access list.
//
// The pipe admits exactly SYSTEM, the Administrators group and the one user at
// the physical console; the kernel's access check on open is the whole of the
// admission, so this text is the security boundary of the Windows IPC. It is
// built here, without Win32, so every rule below is tested on every platform.
//
// Nothing is ever added that would admit every account that can log on
// (Everyone, Authenticated Users, Users, Interactive, Anonymous), whether by
// abbreviation or by numeric SID; only a specific local or domain account
// (S-1-5-21-...) may join SYSTEM and Administrators. When the console user
// cannot be resolved the list stays at SYSTEM and Administrators: the UI then
// fails visibly instead of the list being widened.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::ipc {

inline constexpr const char* SID_LOCAL_SYSTEM = "SY";
inline constexpr const char* SID_ADMINISTRATORS = "BA";
// Anonymous, Authenticated Users, Built-in Users, Interactive, Everyone.
inline constexpr std::array<const char*, 5> FORBIDDEN_SIDS = {"AN", "AU", "BU", "IU", "WD"};

// The active-console-session query's answer when no session is attached.
inline constexpr std::uint32_t NO_CONSOLE_SESSION = 0xFFFFFFFFu;

// "D:P" (protected: nothing inherited) and one generic-all allow entry per SID:
// SY, BA, then each extra SID once, in the order given. Blank entries are
// skipped. Raises std::invalid_argument for a forbidden abbreviation, a SID
// carrying SDDL punctuation, or a numeric SID that is not an account SID.
std::string build_sddl(const std::vector<std::string>& extra_sids = {});

// True only for the SID text of a specific local or domain account:
// S-1-5-21- followed by decimal parts, at least 8 parts in all.
bool is_user_sid(const std::optional<std::string>& sid);

// How the console user is found; each step may raise.
struct ConsoleLookup {
    // The active console session id, NO_CONSOLE_SESSION when none.
    std::function<std::uint32_t()> active_session;
    // The text SID of the user signed in to that session.
    std::function<std::string(std::uint32_t session)> session_user_sid;
};

// The console user's SID text, or none (logged) when there is no console
// session, the lookup fails, or the answer is not an account SID.
std::optional<std::string> console_user_sid(const ConsoleLookup& lookup);

}  // namespace quillmarsh::ipc
