// Named values shared by the three programs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quillmarsh::constants {

inline constexpr const char* AGENT_VERSION = "0.1.0";

// Service loop cadences. A minute between beats keeps revocation and grant
// changes felt within a minute without loading the broker.
inline constexpr int HEARTBEAT_INTERVAL_SECONDS = 60;
// Posture changes slowly (encryption, patches); fifteen minutes matches the
// default the configuration file documents.
inline constexpr int POSTURE_INTERVAL_SECONDS = 900;
// Host firewall policy is operator-edited and rarely changes; every ten minutes.
inline constexpr int HOST_POLICY_INTERVAL_SECONDS = 600;
// A UI that reports its session signals in a loop cannot make us re-grade more
// than once a minute.
inline constexpr int USER_POSTURE_MIN_INTERVAL_SECONDS = 60;

// A pause shorter than a minute is a misclick; longer than eight hours outlives
// a working day and should be a sign-out instead.
inline constexpr int PAUSE_MIN_SECONDS = 60;
inline constexpr int PAUSE_MAX_SECONDS = 8 * 3600;
inline constexpr int PAUSE_UNTIL_SESSION_END = 0;

inline constexpr const char* STATE_UNENROLLED = "unenrolled";
inline constexpr const char* STATE_CONNECTED = "connected";

inline constexpr const char* SIGN_IN_SIGNED_OUT = "signed_out";
inline constexpr const char* SIGN_IN_WAITING = "waiting";
inline constexpr const char* SIGN_IN_SIGNED_IN = "signed_in";
inline constexpr const char* SIGN_IN_DENIED = "denied";
inline constexpr const char* SIGN_IN_EXPIRED = "expired";
inline constexpr const char* SIGN_IN_UNKNOWN = "unknown";
inline constexpr std::array<std::string_view, 6> SIGN_IN_STATES = {
    SIGN_IN_SIGNED_OUT, SIGN_IN_WAITING, SIGN_IN_SIGNED_IN,
    SIGN_IN_DENIED,     SIGN_IN_EXPIRED, SIGN_IN_UNKNOWN};

inline constexpr std::array<std::string_view, 8> SUBSYSTEMS = {
    "broker", "tunnel", "posture", "policy", "flows", "ipc", "misc", "ui"};
inline constexpr std::array<std::string_view, 7> SERVICE_SUBSYSTEMS = {
    "broker", "tunnel", "posture", "policy", "flows", "ipc", "misc"};
inline constexpr std::string_view GUI_SUBSYSTEM = "ui";

inline constexpr std::array<std::string_view, 3> COMPLEXITY_LEVELS = {"novice", "normal", "expert"};
inline constexpr std::array<std::string_view, 3> NOTIFICATION_LEVELS = {"quiet", "normal",
                                                                        "verbose"};
inline constexpr std::array<std::string_view, 2> UPDATE_CHANNELS = {"stable", "beta"};

// What a user may answer when asked about a connection the agent blocked.
inline constexpr std::array<std::string_view, 3> CONNECTION_ANSWERS = {"expected", "unexpected",
                                                                       "not_sure"};

// Posture signal -> settings pane token. The keys are the signals a user may
// ask us to open settings for, named as the signals are reported.
inline const std::map<std::string, std::string>& SIGNAL_TO_PANE() {
    static const std::map<std::string, std::string> table = {
        {"disk_encrypted", "privacy_security"}, {"av_present", "privacy_security"},
        {"av_healthy", "privacy_security"},     {"firewall_enabled", "firewall"},
        {"screen_lock", "lock_screen"},         {"os_patch_ok", "software_update"},
    };
    return table;
}

// IPC field limits: long enough for a real host name or URL and a sentence of
// justification, short enough that a hostile UI cannot make us hold megabytes.
inline constexpr std::size_t MAX_ACCESS_TARGET_LEN = 253;
inline constexpr std::size_t MAX_ACCESS_REASON_LEN = 500;
inline constexpr int MAX_LOG_TAIL_LINES = 2000;
inline constexpr int MAX_UI_LOG_LINES = 500;
inline constexpr std::size_t MAX_UI_LOG_LINE_CHARS = 1000;

// Support limits: enough log for a support engineer, small enough to upload on
// a poor link.
inline constexpr int MAX_SUPPORT_LOG_LINES = 1000;
inline constexpr std::size_t MAX_SUPPORT_BUNDLE_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t MAX_TAIL_ERROR_CHARS = 200;

inline constexpr const char* KILL_SWITCH_UNENFORCEABLE = "unenforceable";
inline constexpr const char* POLICY_FORBIDDEN = "forbidden";

inline constexpr const char* CHECK_OK = "ok";
inline constexpr const char* CHECK_FAIL = "fail";
inline constexpr const char* CHECK_UNCHECKED = "unchecked";
inline constexpr std::array<std::string_view, 5> DIAGNOSTIC_STAGES = {"local", "dns", "broker",
                                                                      "tunnel", "apps"};

// Download caps: an agent package is tens of megabytes; 512 MiB leaves room
// for growth without letting a hostile server fill the disk.
inline constexpr std::uint64_t MAX_UPDATE_ARTIFACT_BYTES = 512ull * 1024 * 1024;
// A detached Ed25519 signature is 64 bytes; a little slack for a hostile or
// confused server to be refused rather than truncated.
inline constexpr std::uint64_t MAX_UPDATE_SIGNATURE_BYTES = 4096;

// A manifest is eight short fields; 64 KiB is far beyond any honest one.
inline constexpr std::size_t MAX_SIGNED_MANIFEST_BYTES = 64 * 1024;
inline constexpr std::size_t MANIFEST_SIGNATURE_BYTES = 64;
inline constexpr int RELEASE_MANIFEST_SCHEMA = 1;
inline constexpr std::array<std::string_view, 8> RELEASE_MANIFEST_FIELDS = {
    "schema", "product", "device_class", "version", "platform", "channel", "sha256", "size_bytes"};
inline constexpr const char* RELEASE_PRODUCT_SLUG = "quillmarsh-agent";
inline constexpr const char* RELEASE_DEVICE_CLASS = "endpoint";
inline constexpr bool REQUIRE_SIGNED_MANIFEST = true;

inline constexpr const char* HANDOFF_HANDED_OFF = "handed_off";

inline constexpr int UPDATE_CHECK_INTERVAL_SECONDS = 14400;
inline constexpr double UPDATE_CHECK_JITTER_FRACTION = 0.25;
inline constexpr int UPDATE_CHECK_MAX_BACKOFF_SECONDS = 86400;
// The first check waits a few minutes after start so a fleet rebooting at once
// does not hit the broker together, and never blocks the first connect.
inline constexpr int UPDATE_CHECK_STARTUP_MIN_SECONDS = 120;
inline constexpr int UPDATE_CHECK_STARTUP_MAX_SECONDS = 900;

template <std::size_t N>
constexpr bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
    for (auto item : list)
        if (item == value) return true;
    return false;
}

}  // namespace quillmarsh::constants
