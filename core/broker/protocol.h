// The broker message codec: every route path, request body and answer shape of
// the broker contract (docs/broker-api.md), and nothing else.
//
// Pure: no I/O, no clock, no network. The client moves the bytes this module
// builds and hands the decoded answers back here; nothing the broker sends
// reaches a caller unvalidated. Two kinds of parser live here:
//  - strict parsers give a result whose fields callers may rely on, or throw
//    ProtocolError;
//  - the four documents that ride a grant (diagnostics, flow collection,
//    posture requirements, org agent policy) never cost the device its grant:
//    they parse totally to a safe reading ("nothing on", "absent", or a
//    refusal text the caller logs).
//
// Every path that embeds a device id or a broker-chosen name validates it, so a
// hostile answer can never steer a request (and the bearer credential that
// rides on it) away from this device's own routes on the broker origin.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::broker {

// The codec's refusal. Deliberately not an AgentError: it carries no user
// sentence, and callers that must handle it catch it beside AgentError and
// supply their own.
class ProtocolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using UtcTime = std::chrono::system_clock::time_point;
// Raw bytes (artifacts, signatures, signed manifests), held in a std::string.
using Bytes = std::string;

// ISO 8601 date-time with an explicit offset ("2024-05-01T13:45:12Z",
// "2024-05-01T15:45:12.250+02:00"). A time without an offset is refused:
// the device cannot guess which zone the cloud meant.
std::optional<UtcTime> parse_utc_time(std::string_view text) noexcept;
// "YYYY-MM-DDTHH:MM:SSZ" (whole seconds, UTC).
std::string format_utc_time(UtcTime time);

// Remove every character below code 32 and the character 127, optionally trim
// surrounding white space, and cut to `max_chars` characters (code points; a
// multi-byte sequence is never split). Used for every sentence the cloud
// writes for the user.
std::string clean_cloud_text(std::string_view text, std::size_t max_chars, bool trim);

// ---------------------------------------------------------------------------
// Vocabulary

// The broker's posture grades. Anything else on a heartbeat is refused.
inline constexpr std::array<std::string_view, 4> POSTURE_VERDICTS = {"pass", "warn", "fail",
                                                                     "unknown"};
// Sign-in flows this build can drive; a source using another one is unusable.
inline constexpr std::array<std::string_view, 3> SIGN_IN_FLOWS = {"oidc", "saml", "password"};

inline constexpr std::size_t MAX_ID_CHARS = 128;
inline constexpr std::size_t MAX_VERSION_CHARS = 64;
inline constexpr std::size_t MAX_HOST_CHARS = 253;
inline constexpr std::size_t MAX_TOKEN_CHARS = 8192;
inline constexpr int DEFAULT_LOG_TAIL_LINES = 200;
inline constexpr int DEFAULT_SIGN_IN_INTERVAL_SECONDS = 5;

// ---------------------------------------------------------------------------
// Route paths, relative to the broker origin. Those taking a device id throw
// ProtocolError for an id that is not a plain identifier.

std::string enroll_path();
std::string enroll_requirements_path();
std::string identity_path(std::string_view device_id);
std::string posture_path(std::string_view device_id);
std::string connect_path(std::string_view device_id);
std::string heartbeat_path(std::string_view device_id);
std::string device_authorize_path();
std::string device_lookup_path();
std::string device_token_path();
std::string session_introspect_path();
std::string session_refresh_path();
std::string session_revoke_path();
std::string update_manifest_path(std::string_view device_id);
std::string update_artifact_path(std::string_view device_id);
std::string update_signature_path(std::string_view device_id);
std::string support_bundle_path();
std::string host_policy_path(std::string_view device_id);
std::string connection_answer_path(std::string_view device_id);
std::string access_request_path(std::string_view device_id);
// The submit routes the broker names inside its documents; given here so the
// broker side (and tests) build exactly what the validators accept.
std::string flow_submit_path(std::string_view device_id, std::string_view window_id);
std::string log_tail_submit_path(std::string_view device_id, std::string_view request_id);

// ---------------------------------------------------------------------------
// Request builders

// Exactly one of principal and code (a blank one counts as absent); both or
// neither throws ProtocolError before anything can be sent.
Json build_enroll_request(std::string_view provisioning_key, std::string_view device_id,
                          std::string_view platform, std::string_view wg_public_key,
                          const std::optional<std::string>& user_principal,
                          const std::optional<std::string>& enrollment_code,
                          const std::optional<std::string>& hostname,
                          std::string_view agent_version);
// The key and nothing else, built from scratch.
Json build_enroll_requirements_request(std::string_view provisioning_key);
Json build_identity_request(std::string_view enrollment_code);
Json build_posture_request(const Json& signals);
Json build_heartbeat_request(bool is_online);
Json build_device_authorize_request(std::string_view platform,
                                    const std::optional<std::string>& hostname);
Json build_user_code_request(std::string_view user_code);
Json build_device_token_request(std::string_view device_code);
Json build_session_token_request(std::string_view session_token);
Json build_update_manifest_request(std::string_view channel, std::string_view current_version,
                                   std::string_view platform);
Json build_connection_answer_request(std::string_view event_id, std::string_view answer);
Json build_access_request(std::string_view target, std::string_view reason);
// `records` must be a list.
Json build_flow_report(std::string_view window_id, const Json& records);
// Either lines (with truncated) or an error text, never both and never neither.
Json build_log_tail_answer(std::string_view request_id,
                           const std::optional<std::vector<std::string>>& lines, bool truncated,
                           const std::optional<std::string>& error);

// ---------------------------------------------------------------------------
// Answers

struct EnrollResponse {
    std::string device_token;  // secret: never log it
    std::string device_uuid;
    std::optional<std::string> org_id;
    std::optional<std::string> user_principal;  // what the broker stored
    bool principal_bound = false;
};

struct IdentityResponse {
    std::optional<std::string> user_principal;
    bool principal_bound = false;
};

struct HeartbeatResponse {
    std::optional<std::string> posture_verdict;    // a known token, or absent
    std::optional<std::string> preferred_site_id;  // present when sent (empty text included)
};

struct DebugLogging {
    bool enabled = false;
    std::optional<UtcTime> expires_at;
    std::optional<std::string> user_notice;
    std::optional<std::string> reason;
    std::optional<std::string> requested_by;
};

struct LogTailRequest {
    std::string request_id;
    std::string subsystem;
    int max_lines = DEFAULT_LOG_TAIL_LINES;
    std::string submit_path;  // already checked against the device id
};

struct Diagnostics {
    DebugLogging debug_logging;
    std::optional<LogTailRequest> log_tail_request;
};

struct FlowCollection {
    bool enabled = false;
    std::string window_id;
    std::optional<UtcTime> expires_at;
    std::optional<std::string> user_notice;
    std::optional<std::string> reason;
    std::optional<std::string> requested_by;
    std::string submit_path;  // already checked against the device id
    int max_records_per_report = 0;
    int report_interval_seconds = 0;
};

struct DeviceAuthorization {
    std::string device_code;  // opaque; never shown or logged
    std::string user_code;
    std::string verification_uri;
    std::optional<std::string> verification_uri_complete;
    UtcTime expires_at;
    int interval = DEFAULT_SIGN_IN_INTERVAL_SECONDS;
};

struct SessionGrant {
    std::string access_token;  // secret
    UtcTime expires_at;
    std::string principal;
    std::optional<std::string> directory_user_id;
};

struct DeviceTokenGrant {
    SessionGrant session;
    std::string enrollment_code;
    std::optional<std::string> enrollment_code_device_uuid;
};

struct LoginSession {
    UtcTime expires_at;
    std::string principal;
};

struct UpdateManifest {
    bool available = false;
    std::optional<std::string> version;  // validated; present when available
    std::optional<std::string> channel;
    std::optional<std::string> reason;
    std::optional<std::int64_t> size_bytes;
    std::optional<std::string> release_notes_url;
    bool mandatory = false;
    std::optional<std::string> sha256;  // lower-case hex
    Bytes signed_manifest;              // empty when absent
    Bytes manifest_signature;           // empty when absent
};

Diagnostics diagnostics_off();
FlowCollection flow_collection_off();

// Strict parsers: ProtocolError on anything they cannot fully accept.
EnrollResponse parse_enroll_response(const Json& answer);
IdentityResponse parse_identity_response(const Json& answer);
bool parse_enroll_requirements(const Json& answer);
// A flat map: `verdict` (a known token) beside the broker's signal values.
Json parse_posture_response(const Json& answer);
// The grant, with the four riding documents removed (read them through their
// own parsers). Unknown members are kept for the site plan and the renderer;
// every member named in docs/broker-api.md is type- and shape-checked.
Json parse_connect_grant(const Json& answer);
HeartbeatResponse parse_heartbeat_response(const Json& answer);
DeviceAuthorization parse_device_authorization(const Json& answer,
                                               const std::vector<std::string>& allowed_origins);
// Rows with `id`, `name`, `available`, `reason`, `flow` as sent, plus `usable`
// (available and a flow this build knows).
Json parse_source_status(const Json& answer);
DeviceTokenGrant parse_device_token_grant(const Json& answer);
LoginSession parse_login_session(const Json& answer);
// true: the session is live; false: it is not.
bool parse_session_introspection(const Json& answer);
UpdateManifest parse_update_manifest(const Json& answer);
Json parse_host_policy(const Json& answer);

// Total parsers of the documents riding a connect or heartbeat answer; given
// the whole answer.
Diagnostics parse_diagnostics(const Json& answer, std::string_view device_id) noexcept;
// null for absent and for anything not fully acceptable alike.
std::optional<Json> parse_posture_requirements(const Json& answer) noexcept;
FlowCollection parse_flow_collection(const Json& answer, std::string_view device_id) noexcept;
// null when the answer carries no policy; ProtocolError when it carries one
// that cannot be read (the client turns that into the refusal text).
std::optional<Json> parse_agent_policy(const Json& answer);

// ---------------------------------------------------------------------------
// Validators

std::string validate_version_string(std::string_view version);
// A plain identifier: 1..128 of [A-Za-z0-9._-], not "." or "..". Device ids,
// window ids, request ids.
std::string validate_identifier(std::string_view id, std::string_view what);
std::string validate_submit_path(std::string_view path, std::string_view device_id);
std::string validate_flow_submit_path(std::string_view path, std::string_view device_id);
std::string validate_verification_uri(std::string_view uri,
                                      const std::vector<std::string>& allowed_origins);
// "https://host[:port]" in canonical form (lower-case host, no default port),
// or nullopt when `url` is not an https URL with a plain host.
std::optional<std::string> https_origin_of(std::string_view url) noexcept;

}  // namespace quillmarsh::broker
