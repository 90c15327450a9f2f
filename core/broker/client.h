// The service's only conversation with the cloud broker.
//
// Thin on purpose: every body is built and every answer checked by the codec
// (broker/protocol.h). This module moves bytes over HTTPS, enforces TLS
// verification and the optional certificate pin, bounds what it downloads and
// maps HTTP statuses onto the agent's failure vocabulary:
//
//   broker surface   401 -> DeviceRevoked, 403 -> PostureBlocked,
//                    other >= 400 -> BrokerError with status
//   sign-in surface  >= 400 -> LoginRefused (machine code, sentence, status,
//                    interval)
//   transport        BrokerError "broker unreachable: <kind>", no status
//
// No redirect is followed, nothing is retried (the run loop's next pass is the
// retry; the one exception is a GET whose pooled connection turned out to be
// closed before any answer byte), and every request ends within the timeout
// from its start, whatever trickles in (a download gets its size's worth of
// time on top). With a proxy configured, connections are tunnelled through it
// with CONNECT and the pin is checked on the broker's own certificate.
// When a pin is configured the broker's leaf key is checked on every new
// connection right after its (always full) TLS handshake, before any request
// byte (and so the bearer credential) is written, whether or not certificate
// verification is on.
//
// One client serves the run loop, IPC threads and the sign-in poll thread at
// once: the connection pool and the credential are safe to share.
//
// The device credential is a secret: it never reaches a log line or an
// exception message.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/protocol.h"
#include "utils/constants.h"
#include "utils/errors.h"
#include "utils/json.h"

namespace quillmarsh::broker {

inline constexpr double DEFAULT_TIMEOUT_SECONDS = 20.0;
inline constexpr const char* FILE_PART_NAME = "bundle";
// JSON answers are small; a broker (or an impostor) streaming more than this
// is refused before it can fill memory.
inline constexpr std::uint64_t MAX_JSON_ANSWER_BYTES = 16ull * 1024 * 1024;
// The slowest link an update download is given time for: the deadline of a
// download is the timeout plus its size at this rate.
inline constexpr std::uint64_t MIN_DOWNLOAD_BYTES_PER_SECOND = 64 * 1024;

// --- transport seam --------------------------------------------------------

struct MultipartPart {
    std::string name;
    std::string data;
    std::string filename;      // empty for a text field
    std::string content_type;  // empty for a text field
};

struct HttpRequest {
    std::string method;  // "GET" or "POST"
    std::string url;     // absolute: base URL + route
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<MultipartPart> multipart;  // non-empty: send a multipart form instead of body
    std::uint64_t max_body_bytes = MAX_JSON_ANSWER_BYTES;
    // 0: the whole exchange ends within the timeout. Otherwise a download:
    // once its length is known the deadline moves out by the time that
    // length takes at this rate (the largest allowed when none is announced).
    std::uint64_t min_bytes_per_second = 0;
};

struct HttpResponse {
    int status = 0;
    std::string body;
};

struct TransportSecurity {
    bool verify_tls = true;
    std::optional<std::string> pinned_spki;  // Base64 SHA-256 of the leaf's SPKI
    std::optional<std::string> ca_file;      // extra trust anchor (PEM), for tests and labs
    double timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
    // "http://host:port": an HTTP proxy every connection is tunnelled
    // through with CONNECT. Only ever from configuration or the org's policy.
    std::optional<std::string> proxy;
};

class TransportFailure : public std::runtime_error {
  public:
    enum class Kind { Unreachable, PinMismatch, PinUnavailable, BodyTooLarge };
    TransportFailure(Kind kind, const std::string& detail)
        : std::runtime_error(detail), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

  private:
    Kind kind_;
};

// How requests leave the device. send() throws TransportFailure; it never
// follows redirects and must stop reading once max_body_bytes is passed.
class Transport {
  public:
    virtual ~Transport() = default;
    // Whether the transport can check the pin during the handshake. A client
    // with a pin refuses to send anything through one that cannot.
    virtual bool can_pin() const = 0;
    virtual HttpResponse send(const HttpRequest& request, const TransportSecurity& security) = 0;
    // Release pooled connections; the next send opens new ones.
    virtual void close() {}
    // Abandon every request in flight and refuse every later one (each fails
    // as unreachable), for a process that is stopping and must not wait out a
    // broker that does not answer.
    virtual void cancel() {}
};

// HTTP/1.1 over OpenSSL with a small keep-alive pool shared by every thread.
std::shared_ptr<Transport> make_https_transport();

// The pin an operator configures for a certificate: standard Base64 (44
// characters) of the SHA-256 of its DER SubjectPublicKeyInfo. Throws
// std::invalid_argument for bytes that are not a DER certificate.
std::string spki_sha256(std::string_view der_certificate);

// --- client ----------------------------------------------------------------

struct BrokerClientOptions {
    std::optional<std::string> device_token;
    bool verify_tls = true;
    // Base64 pin; a "sha256//" prefix is accepted and dropped. Blank means none.
    std::optional<std::string> pinned_spki;
    double timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
    std::shared_ptr<Transport> transport;  // make_https_transport() when null
    // The configured `login_portal_origins`: entries that are not text or are
    // blank after trimming are skipped.
    Json login_portal_origins = Json::array();
    std::optional<std::string> ca_file;
    // See TransportSecurity::proxy; blank means none.
    std::optional<std::string> proxy;
    std::uint64_t max_artifact_bytes = constants::MAX_UPDATE_ARTIFACT_BYTES;
    std::uint64_t max_signature_bytes = constants::MAX_UPDATE_SIGNATURE_BYTES;
};

// The four documents parsed off a connect or heartbeat answer.
struct AnswerDocuments {
    Diagnostics diagnostics;
    std::optional<Json> posture_requirements;
    // Never both: a policy the codec refused leaves `agent_policy` null and
    // the refusal here, so the caller keeps the policy in force and logs it.
    std::optional<Json> agent_policy;
    std::optional<std::string> agent_policy_refused;
    FlowCollection flow_collection;
};

struct ConnectAnswer {
    Json grant;
    AnswerDocuments documents;
};

struct HeartbeatAnswer {
    HeartbeatResponse heartbeat;
    AnswerDocuments documents;
};

struct TokenPoll {
    bool pending = true;
    std::optional<int> interval;            // when pending and the broker named one
    std::optional<DeviceTokenGrant> grant;  // when not pending
};

struct UpdateBundle {
    Bytes artifact;
    Bytes signature;
    std::string version;  // the validated text used in the query
};

class BrokerClient {
  public:
    // Throws BrokerError "broker URL must be https" for anything but an
    // "https://" URL.
    explicit BrokerClient(std::string broker_url, BrokerClientOptions options = {});
    ~BrokerClient();
    BrokerClient(const BrokerClient&) = delete;
    BrokerClient& operator=(const BrokerClient&) = delete;

    const std::string& base_url() const noexcept { return base_url_; }
    std::vector<std::string> login_origins() const { return login_origins_; }
    void set_token(std::optional<std::string> token);
    bool has_token() const;
    void close();
    // See Transport::cancel; there is no way back.
    void cancel();

    // Adopts the returned credential at once.
    EnrollResponse enroll(std::string_view provisioning_key, std::string_view device_id,
                          std::string_view platform, std::string_view wg_public_key,
                          const std::optional<std::string>& user_principal,
                          const std::optional<std::string>& enrollment_code,
                          const std::optional<std::string>& hostname,
                          std::string_view agent_version);
    IdentityResponse bind_identity(std::string_view device_id, std::string_view enrollment_code);
    bool enroll_requirements(std::string_view provisioning_key);
    Json report_posture(std::string_view device_id, const Json& signals);
    ConnectAnswer connect(std::string_view device_id);
    HeartbeatAnswer heartbeat(std::string_view device_id, bool is_online = true);
    // The path is validated against this device right before the request; a
    // path the codec refuses is never requested (ProtocolError).
    Json submit_flows(std::string_view device_id, std::string_view submit_path, const Json& body);
    Json submit_log_tail(std::string_view device_id, std::string_view submit_path,
                         const Json& body);

    DeviceAuthorization device_authorize(std::string_view platform,
                                         const std::optional<std::string>& hostname);
    Json device_lookup(std::string_view user_code);
    TokenPoll device_token(std::string_view device_code);
    bool session_introspect(std::string_view session_token);
    LoginSession session_refresh(std::string_view session_token);
    Json session_revoke(std::string_view session_token);

    UpdateManifest update_manifest(std::string_view device_id, std::string_view channel,
                                   std::string_view platform, std::string_view current_version);
    UpdateBundle fetch_update_bundle(std::string_view device_id, std::string_view version);
    Json upload_support_bundle(std::string_view file_name, std::string_view bytes,
                               const std::map<std::string, std::string>& fields);
    Json host_policy(std::string_view device_id);
    Json report_connection_answer(std::string_view device_id, std::string_view event_id,
                                  std::string_view answer);
    Json request_access(std::string_view device_id, std::string_view target,
                        std::string_view reason);

  private:
    HttpRequest make_request(std::string_view method, std::string_view path, bool with_token,
                             bool json_body) const;
    HttpResponse send(const HttpRequest& request);
    Json broker_call(std::string_view method, std::string_view path, const Json* body,
                     bool with_token = true);
    HttpResponse broker_raw(HttpRequest request);
    std::pair<int, Json> sign_in_call(std::string_view path, const Json& body, bool with_token);
    AnswerDocuments read_documents(const Json& body, std::string_view device_id) const;

    std::string base_url_;
    std::vector<std::string> login_origins_;
    TransportSecurity security_;
    std::shared_ptr<Transport> transport_;
    std::uint64_t max_artifact_bytes_;
    std::uint64_t max_signature_bytes_;
    mutable std::mutex token_mutex_;
    std::shared_ptr<const std::string> token_;
};

}  // namespace quillmarsh::broker
