// The support bundle: logs, settings and device state for a support
// engineer, and no credential.
//
// Built from allowlists: only the configuration keys and posture signals named
// here, the tails of the service's own log files and the lines the desktop UI
// handed over are gathered; nothing reads a credential. As a second pass every
// member except the manifest is searched for every secret value the caller
// holds, which catches a credential a faulty module wrote into a log. The
// manifest's redaction declaration is produced by the same code that runs
// both passes, and the upload refuses a bundle without it.
//
// The archive is a zip with deflate, members in ascending name order and
// manifest.json last, written atomically with mode 0600. Its reference is
// derived from the finished bytes, so the UI, the upload and the file on disk
// all compute the same one.
//
// No shared state: runs on the caller's thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/constants.h"
#include "utils/errors.h"
#include "utils/json.h"

namespace quillmarsh::support {

inline constexpr std::array<std::string_view, 14> SUPPORT_CONFIG_KEYS = {
    "broker_url",
    "device_uuid",
    "principal_type",
    "update_channel",
    "complexity_level",
    "notification_level",
    "log_level",
    "start_on_login",
    "full_tunnel",
    "block_doh",
    "kill_switch",
    "verify_tls",
    "posture_interval_seconds",
    "heartbeat_interval_seconds"};
inline constexpr std::array<std::string_view, 6> SUPPORT_POSTURE_KEYS = {
    "disk_encrypted", "screen_lock", "av_present", "av_healthy", "os_patch_ok", "os_version"};

inline constexpr const char* REDACTED = "[redacted]";
inline constexpr const char* REDACTION_METHOD = "allowlist";
inline constexpr mode_t BUNDLE_MODE = 0600;
inline constexpr const char* MANIFEST_MEMBER = "manifest.json";
// Secrets shorter than this are not searched for: replacing very short
// strings would wipe out ordinary text without protecting anything.
inline constexpr std::size_t MIN_SECRET_CHARS = 8;

class BundleError : public AgentError {
  public:
    explicit BundleError(const std::string& message, std::string reason = {})
        : AgentError(message, std::move(reason)) {}
    const char* kind() const noexcept override { return "BundleError"; }
};

struct BundleInputs {
    std::filesystem::path log_dir;  // the service log directory
    Json config;                    // the effective configuration, or null
    Json posture;                   // the last broker posture result, or null
    Json preview;                   // the last local posture preview, or null
    Json diagnostics;               // a diagnostics answer when one was asked for, else null
    std::vector<std::string> secrets;
    int tail_lines = constants::MAX_SUPPORT_LOG_LINES;
    Json ui_lines;  // the UI's lines (a list), or null
    Json tunnel;    // {up, interface, verified, liveness, sites}, or null when not looked
};

// Member name -> redacted text, manifest excluded, in ascending name order.
std::map<std::string, std::string> collect(const BundleInputs& inputs);

// The library build_bundle opens on its first call rather than links, so that
// a service that never makes a bundle does not map it and what it brings in.
// A Windows program looks for it beside itself only; where none is installed
// a bundle is refused with the load failure.
#ifdef _WIN32
inline constexpr const char* ZIP_LIBRARY = "libzip.dll";
#else
inline constexpr const char* ZIP_LIBRARY = "libzip.so.4";
#endif

// Writes the archive to `dest` and answers {path, reference, size_bytes,
// members, generated_at, redaction}. Raises BundleError for an empty
// collection, an archive over `max_bytes` or a failed write; nothing is
// written then.
Json build_bundle(const std::filesystem::path& dest, const BundleInputs& inputs,
                  std::size_t max_bytes = constants::MAX_SUPPORT_BUNDLE_BYTES);

// Every occurrence of each value of at least MIN_SECRET_CHARS replaced by
// REDACTED. The longest value goes first, so a secret that contains another
// leaves no fragment behind.
std::string redact(std::string text, const std::vector<std::string>& values);

// {applied: true, method: "allowlist", known_secret_substitution}.
Json redaction_declaration(const std::vector<std::string>& secrets);

// The last `lines` lines (at least 1) of a text file, each with its line
// ending, as UTF-8 with undecodable bytes replaced. Read from the end, so a
// large file costs what its tail costs. Null when the file does not exist or
// cannot be read (logged at debug).
std::optional<std::string> log_tail(const std::filesystem::path& path, int lines);

// The tail as above, but absent gives nullopt and a read error raises
// std::system_error, for callers that must tell the two apart.
std::optional<std::string> read_tail(const std::filesystem::path& path, int lines);

// "QM-" and the first 8 hex digits, upper case, of the SHA-256 of `payload`.
std::string reference_for(std::string_view payload);

// A broker URL as it may travel: user information (user:password@) removed.
std::string url_without_userinfo(const std::string& url);

// The member texts as the archive would hold them (tests and benchmarks).
std::string zip_members(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace quillmarsh::support
