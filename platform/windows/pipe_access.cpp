/*
 * Builds the pipe's access list as plain text and decides which SIDs may appear in it. The lookup
 * asks the caller's two functions for the console session and its user, then passes the answer
 * through is_user_sid. build_sddl applies the same test to numeric SIDs, so neither path relies on
 * the other having checked. The lookup reports failure by logging and returning none, while
 * build_sddl throws. No state is kept between calls.
 */
#include "platform/windows/pipe_access.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "utils/log_router.h"
#include "utils/text.h"

namespace quillmarsh::ipc {
namespace {

using text::trim;
using text::upper;

log_router::Logger pipe_access_logger() {
    return log_router::get_logger("ipc", "pipe_server");
}

}  // namespace

// An absent SID becomes empty text and fails the prefix test. "S-1-5-21-1-2-3-1001" splits into 8
// parts and passes; without its last part it has 7 and fails.
bool is_user_sid(const std::optional<std::string>& sid) {
    const std::string text = upper(trim(sid.value_or("")));
    if (text.rfind("S-1-5-21-", 0) != 0) return false;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dash = text.find('-', start);
        // On the last part dash is npos, so the count is huge and substr stops at the end of the
        // text.
        parts.push_back(text.substr(start, dash - start));
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    if (parts.size() < 8) return false;
    for (std::size_t i = 3; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (part.empty()) return false;
        if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
    }
    return true;
}

std::string build_sddl(const std::vector<std::string>& extra_sids) {
    std::vector<std::string> sids = {SID_LOCAL_SYSTEM, SID_ADMINISTRATORS};
    for (const std::string& given : extra_sids) {
        const std::string sid = trim(given);
        if (sid.empty()) continue;
        const std::string folded = upper(sid);
        // std::find compares each const char* with a std::string, so contents are compared, not
        // pointers.
        if (std::find(FORBIDDEN_SIDS.begin(), FORBIDDEN_SIDS.end(), folded) != FORBIDDEN_SIDS.end())
            throw std::invalid_argument("refusing to grant the IPC pipe to " + text::repr(sid) +
                                        ": that is every account that can log on to this machine");
        // A parenthesis or semicolon could close this entry and open another: "SY)(A;;GA;;;WD"
        // would add a grant for WD.
        if (sid.find_first_of("();") != std::string::npos)
            throw std::invalid_argument("SID contains SDDL punctuation: " + text::repr(sid));
        // This catches the broad groups in numeric form: "S-1-1-0" starts with "S-" but lacks the
        // account prefix, so it throws.
        if (folded.rfind("S-", 0) == 0 && !is_user_sid(sid))
            throw std::invalid_argument(
                "refusing to grant the IPC pipe to " + text::repr(sid) +
                ": only a specific user account (S-1-5-21-...) may be added");
        if (std::find(sids.begin(), sids.end(), sid) == sids.end()) sids.push_back(sid);
    }
    std::string sddl = "D:P";
    // With no extra SIDs the result is "D:P(A;;GA;;;SY)(A;;GA;;;BA)".
    for (const std::string& sid : sids) sddl += "(A;;GA;;;" + sid + ")";
    return sddl;
}

std::optional<std::string> console_user_sid(const ConsoleLookup& lookup) {
    std::string sid;
    try {
        const std::uint32_t session = lookup.active_session();
        if (session == NO_CONSOLE_SESSION) {
            pipe_access_logger()->warn("no active console session; the UI will not be granted");
            return std::nullopt;
        }
        sid = lookup.session_user_sid(session);
    } catch (const std::exception& error) {
        log_router::log_exception(pipe_access_logger(), log_router::Level::Warning,
                                  "could not resolve the console user; the UI will not be "
                                  "granted access to the IPC pipe",
                                  error);
        return std::nullopt;
    } catch (...) {
        pipe_access_logger()->warn(
            "could not resolve the console user; the UI will not be granted access to the IPC "
            "pipe\nunknown exception");
        return std::nullopt;
    }
    // A lookup that succeeds may still name something other than an account, so the result is
    // tested before it is returned.
    if (!is_user_sid(sid)) {
        pipe_access_logger()->error(
            "console user resolved to {}, which is not an account SID; refusing to grant it",
            text::repr(sid));
        return std::nullopt;
    }
    return sid;
}

}  // namespace quillmarsh::ipc
