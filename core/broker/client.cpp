/*
 * Carries the agent's calls to its broker: each operation builds a JSON or multipart request,
 * sends it through the transport and hands the reply to a parser. Two routes share send():
 * broker_raw() turns error statuses into revocation, posture or general broker errors, while
 * sign_in_call() turns them into login refusals. The base URL, sign-in origins and security
 * settings are fixed in the constructor and only read afterwards. The device token can change
 * while requests run, so it sits behind its own mutex. Calls that carry the token fail before any
 * traffic until one is set, either at construction or by a successful enroll().
 */
#include "broker/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "utils/log_router.h"
#include "utils/text.h"

namespace quillmarsh::broker {

namespace {

using text::trim;

// These strings come in pairs: the plain one is the technical detail of the error, and its _REASON
// partner is the sentence meant for the person using the device.
constexpr const char* URL_NOT_HTTPS = "broker URL must be https";
constexpr const char* URL_NOT_HTTPS_REASON =
    "Quillmarsh can only talk to its cloud over a secure connection.";
constexpr const char* NO_TOKEN = "no device token; enroll first";
constexpr const char* NO_TOKEN_REASON = "This device isn't enrolled yet.";
constexpr const char* UNREACHABLE_REASON =
    "Quillmarsh can't reach your cloud right now. It will keep trying.";
constexpr const char* PIN_UNAVAILABLE =
    "certificate pinning is configured but the peer certificate is unavailable";
constexpr const char* PIN_UNAVAILABLE_REASON =
    "Quillmarsh couldn't verify your cloud's identity, so it didn't connect.";
constexpr const char* PIN_MISMATCH = "broker certificate does not match the configured pin";
constexpr const char* PIN_MISMATCH_REASON =
    "Your Quillmarsh cloud presented an unexpected certificate. Not connecting.";
constexpr const char* REFUSED_REASON = "Quillmarsh's cloud refused that request.";
constexpr const char* NOT_JSON = "broker response was not JSON";
constexpr const char* NOT_JSON_REASON = "Quillmarsh got an unexpected reply from your cloud.";
constexpr const char* TOO_LARGE_REASON = "That download was larger than Quillmarsh will accept.";
// Caps sentences taken from broker replies, since they end up in errors that may be shown to a
// person.
constexpr std::size_t MAX_DETAIL_CHARS = 300;

log_router::Logger client_logger() {
    return log_router::get_logger("broker", "client");
}

// Parses with exceptions switched off, so malformed or empty text gives nullopt instead of a
// throw. A body holding the literal null is valid JSON and comes back as a null value, so callers
// still have to check the type.
std::optional<Json> decode(const std::string& body) {
    Json value = Json::parse(body, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The broker surface's refusal sentence: `detail` when it is text, cleaned.
std::optional<std::string> refusal_detail(const std::string& body) {
    // Any other shape, such as an HTML error page or a structured detail, gives nullopt, and the
    // caller supplies its own wording.
    auto value = decode(body);
    if (!value || !value->is_object()) return std::nullopt;
    auto it = value->find("detail");
    if (it == value->end() || !it->is_string()) return std::nullopt;
    auto cleaned = clean_cloud_text(it->get_ref<const std::string&>(), MAX_DETAIL_CHARS, false);
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

// Returns nullopt both for a value that isn't text and for text that is empty once cleaned, so the
// caller has a single "no sentence" case.
std::optional<std::string> clean_sign_in_sentence(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    auto cleaned = clean_cloud_text(value.get_ref<const std::string&>(), MAX_DETAIL_CHARS, true);
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

// Accepts two shapes of `detail`: plain text becomes the sentence, while an object can supply a
// code, a message and a polling interval. Each part is optional, so an unreadable body still
// throws LoginRefused with the status, an empty code and an empty sentence.
[[noreturn]] void raise_login_refused(int status, const std::string& body) {
    std::string code;
    std::optional<std::string> sentence;
    std::optional<int> interval;
    if (auto value = decode(body); value && value->is_object()) {
        auto it = value->find("detail");
        if (it != value->end() && it->is_string()) {
            sentence = clean_sign_in_sentence(*it);
        } else if (it != value->end() && it->is_object()) {
            auto error = it->find("error");
            if (error != it->end() && error->is_string())
                code = clean_cloud_text(error->get_ref<const std::string&>(), 64, true);
            auto message = it->find("message");
            if (message != it->end()) sentence = clean_sign_in_sentence(*message);
            auto iv = it->find("interval");
            // Read as 64 bits and range-checked before narrowing to int. An interval of 5 is kept;
            // -1 or 86401 is dropped and the interval stays unset, rather than being clamped.
            if (iv != it->end() && iv->is_number_integer()) {
                auto n = iv->get<std::int64_t>();
                if (n >= 0 && n <= 86400) interval = static_cast<int>(n);
            }
        }
    }
    LoginRefused refused(code, sentence.value_or(""), status);
    refused.set_interval(interval);
    throw refused;
}

// For calls where the reply is only an acknowledgement: a list, number or null becomes an empty
// object, so callers can look up keys without checking the type first.
Json ack_map(const Json& value) {
    return value.is_object() ? value : Json::object();
}

// Keeps letters, digits and - . _ ~ and writes any other byte as % and two hex digits, so "1.2+3"
// becomes "1.2%2B3". The loop variable is unsigned because std::isalnum is undefined for negative
// values, which a plain char can hold for bytes above 0x7f.
std::string percent_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Allows visible ASCII only. Space, CR, LF, other control characters and bytes above 0x7f all
// fail, whether char is signed or not, and so does an empty token.
bool header_safe(std::string_view token) {
    return !token.empty() &&
           std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

BrokerClient::BrokerClient(std::string broker_url, BrokerClientOptions options)
    : max_artifact_bytes_(options.max_artifact_bytes),
      max_signature_bytes_(options.max_signature_bytes) {
    while (!broker_url.empty() && broker_url.back() == '/') broker_url.pop_back();
    if (broker_url.rfind("https://", 0) != 0)
        throw BrokerError(URL_NOT_HTTPS, URL_NOT_HTTPS_REASON);
    base_url_ = std::move(broker_url);

    // The broker itself is always an accepted sign-in origin; configured portals are added to it.
    // A setting that isn't a list adds nothing, and entries that aren't text or are blank are
    // skipped.
    login_origins_.push_back(base_url_);
    if (options.login_portal_origins.is_array()) {
        for (const auto& entry : options.login_portal_origins)
            if (entry.is_string() && !trim(entry.get_ref<const std::string&>()).empty())
                login_origins_.push_back(entry.get<std::string>());
    }

    security_.verify_tls = options.verify_tls;
    security_.timeout_seconds = options.timeout_seconds;
    security_.ca_file = options.ca_file;
    // A blank proxy setting counts as no proxy at all.
    if (options.proxy && !trim(*options.proxy).empty()) security_.proxy = trim(*options.proxy);
    if (options.pinned_spki) {
        std::string pin = trim(*options.pinned_spki);
        // The pin may be written with or without its "sha256//" prefix, which is 8 characters
        // long; only the part after it is stored.
        if (pin.rfind("sha256//", 0) == 0) pin.erase(0, 8);
        if (!pin.empty()) security_.pinned_spki = pin;
    }
    // A transport passed in the options replaces the real HTTPS one, which lets a caller supply a
    // substitute.
    transport_ = options.transport ? options.transport : make_https_transport();
    set_token(options.device_token);
}

// Destructors are noexcept by default, so an exception leaving close() would end the process; it
// is swallowed here.
BrokerClient::~BrokerClient() {
    try {
        close();
    } catch (...) {
    }
}

// An empty or absent token clears the stored one. The new string is built before the lock is taken
// and then swapped in whole, never edited in place, so a request that already copied the old
// pointer finishes with the old token intact.
void BrokerClient::set_token(std::optional<std::string> token) {
    std::shared_ptr<const std::string> value;
    if (token && !token->empty()) value = std::make_shared<const std::string>(std::move(*token));
    std::lock_guard<std::mutex> guard(token_mutex_);
    token_ = std::move(value);
}

bool BrokerClient::has_token() const {
    std::lock_guard<std::mutex> guard(token_mutex_);
    return token_ != nullptr;
}

void BrokerClient::close() {
    transport_->close();
}

void BrokerClient::cancel() {
    transport_->cancel();
}

// --- plumbing --------------------------------------------------------------

HttpRequest BrokerClient::make_request(std::string_view method, std::string_view path,
                                       bool with_token, bool json_body) const {
    HttpRequest request;
    request.method = std::string(method);
    request.url = base_url_ + std::string(path);
    // Left out for multipart uploads, whose content type has to carry the boundary between parts
    // and so can't be set here.
    if (json_body) request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "application/json");
    if (with_token) {
        std::shared_ptr<const std::string> token;
        {
            // Only the pointer is copied under the lock. The checks and the header below work on
            // that copy, so a set_token() on another thread can't change the token between them.
            std::lock_guard<std::mutex> guard(token_mutex_);
            token = token_;
        }
        if (!token) throw BrokerError(NO_TOKEN, NO_TOKEN_REASON);
        // A credential that could split a header line is never sent.
        if (!header_safe(*token))
            throw BrokerError("device token holds characters a header cannot carry",
                              NO_TOKEN_REASON);
        request.headers.emplace_back("Authorization", "Bearer " + *token);
    }
    return request;
}

// Every request passes through here. Transport failures are turned into BrokerError with a
// sentence for the user, but HTTP statuses are not judged: a 500 returns normally, and
// broker_raw() or sign_in_call() decides what it means.
HttpResponse BrokerClient::send(const HttpRequest& request) {
    using K = TransportFailure::Kind;
    // Checked before anything is sent: with a pin configured, a transport that can't compare it
    // must not carry the request, or the token would go out over a connection whose pin was never
    // checked.
    if (security_.pinned_spki && !transport_->can_pin())
        throw BrokerError(PIN_UNAVAILABLE, PIN_UNAVAILABLE_REASON);
    try {
        auto response = transport_->send(request, security_);
        // Logs the path without the base URL. The cut is valid because make_request() starts every
        // URL with base_url_. Headers and bodies are left out, which keeps tokens and keys from
        // the log.
        client_logger()->debug("{} {} -> {}", request.method, request.url.substr(base_url_.size()),
                               response.status);
        return response;
    } catch (const TransportFailure& failure) {
        switch (failure.kind()) {
            case K::PinMismatch:
                client_logger()->warn(PIN_MISMATCH);
                throw BrokerError(PIN_MISMATCH, PIN_MISMATCH_REASON);
            case K::PinUnavailable:
                throw BrokerError(PIN_UNAVAILABLE, PIN_UNAVAILABLE_REASON);
            case K::BodyTooLarge:
                throw BrokerError(
                    fmt::format("response body exceeds {} bytes", request.max_body_bytes),
                    TOO_LARGE_REASON);
            // Leaves the switch for the general throw below, which also catches any kind the
            // switch doesn't name.
            case K::Unreachable:
                break;
        }
        throw BrokerError(fmt::format("broker unreachable: {}", failure.what()),
                          UNREACHABLE_REASON);
    }
}

// The order matters: 401 and 403 have exception types of their own and must be tested before the
// general 400-and-up case, which would otherwise take them. A 403 without a readable detail
// carries an empty sentence, while other errors fall back to a fixed one.
HttpResponse BrokerClient::broker_raw(HttpRequest request) {
    HttpResponse response = send(request);
    if (response.status == 401) throw DeviceRevoked("broker returned 401");
    if (response.status == 403)
        throw PostureBlocked("broker returned 403", refusal_detail(response.body).value_or(""));
    if (response.status >= 400)
        throw BrokerError(fmt::format("broker returned {}", response.status),
                          refusal_detail(response.body).value_or(REFUSED_REASON), response.status);
    return response;
}

Json BrokerClient::broker_call(std::string_view method, std::string_view path, const Json* body,
                               bool with_token) {
    HttpRequest request = make_request(method, path, with_token, true);
    // With the replace handler, invalid UTF-8 in a string is sent as the replacement character;
    // the default handler would throw. A null body pointer leaves the request body empty.
    if (body) request.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    HttpResponse response = broker_raw(std::move(request));
    auto value = decode(response.body);
    // An empty success reply isn't JSON either, so it ends in this error too.
    if (!value) throw BrokerError(NOT_JSON, NOT_JSON_REASON, response.status);
    return *value;
}

// Differs from broker_call() in two ways: 401 and 403 become LoginRefused, so a failed sign-in
// isn't taken for a revoked device, and the status is returned because device_token() has to tell
// 202 from other successes.
std::pair<int, Json> BrokerClient::sign_in_call(std::string_view path, const Json& body,
                                                bool with_token) {
    HttpRequest request = make_request("POST", path, with_token, true);
    request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    HttpResponse response = send(request);
    if (response.status >= 400) raise_login_refused(response.status, response.body);
    auto value = decode(response.body);
    if (!value) throw BrokerError(NOT_JSON, NOT_JSON_REASON, response.status);
    return {response.status, *value};
}

// Reads the side documents that both connect and heartbeat answers can carry, so the two calls
// treat them alike.
AnswerDocuments BrokerClient::read_documents(const Json& body, std::string_view device_id) const {
    AnswerDocuments docs;
    docs.diagnostics = parse_diagnostics(body, device_id);
    docs.posture_requirements = parse_posture_requirements(body);
    try {
        // A policy the parser refuses is recorded as text instead of failing the call, so the
        // grant or heartbeat and the other documents in the same answer still get through.
        docs.agent_policy = parse_agent_policy(body);
    } catch (const ProtocolError& refusal) {
        docs.agent_policy_refused = refusal.what();
    }
    docs.flow_collection = parse_flow_collection(body, device_id);
    // A window that parses as disabled while the broker served `enabled: true` was refused, not
    // switched off. Without this warning the two cases would look the same. Only key names are
    // logged, not their values.
    if (!docs.flow_collection.enabled && body.is_object()) {
        auto served = body.find("flow_collection");
        if (served != body.end() && served->is_object()) {
            auto enabled = served->find("enabled");
            if (enabled != served->end() && enabled->is_boolean() && enabled->get<bool>()) {
                std::vector<std::string> keys;
                for (auto it = served->begin(); it != served->end(); ++it) keys.push_back(it.key());
                std::sort(keys.begin(), keys.end());
                client_logger()->warn(
                    "the cloud says flow reporting is on for this device and the window it "
                    "described was refused; nothing is being collected. Keys served: {}",
                    fmt::join(keys, ", "));
            }
        }
    }
    return docs;
}

// --- broker surface --------------------------------------------------------

EnrollResponse BrokerClient::enroll(std::string_view provisioning_key, std::string_view device_id,
                                    std::string_view platform, std::string_view wg_public_key,
                                    const std::optional<std::string>& user_principal,
                                    const std::optional<std::string>& enrollment_code,
                                    const std::optional<std::string>& hostname,
                                    std::string_view agent_version) {
    Json body = build_enroll_request(provisioning_key, device_id, platform, wg_public_key,
                                     user_principal, enrollment_code, hostname, agent_version);
    // Sent without a token, since this is the call that obtains one.
    auto answer = parse_enroll_response(broker_call("POST", enroll_path(), &body, false));
    // Reached only once the answer has parsed, so a failed enrollment leaves any earlier token in
    // place. From here on, authenticated calls use the new one.
    set_token(answer.device_token);
    return answer;
}

IdentityResponse BrokerClient::bind_identity(std::string_view device_id,
                                             std::string_view enrollment_code) {
    Json body = build_identity_request(enrollment_code);
    return parse_identity_response(broker_call("POST", identity_path(device_id), &body));
}

bool BrokerClient::enroll_requirements(std::string_view provisioning_key) {
    // Also sent without a token, so it can be asked before the device is enrolled.
    Json body = build_enroll_requirements_request(provisioning_key);
    return parse_enroll_requirements(broker_call("POST", enroll_requirements_path(), &body, false));
}

Json BrokerClient::report_posture(std::string_view device_id, const Json& signals) {
    Json body = build_posture_request(signals);
    return parse_posture_response(broker_call("POST", posture_path(device_id), &body));
}

ConnectAnswer BrokerClient::connect(std::string_view device_id) {
    // One reply is parsed twice, first for the grant and then for the documents. If the grant
    // parser throws, the documents in that reply are lost with it.
    Json answer = broker_call("POST", connect_path(device_id), nullptr);
    ConnectAnswer result;
    result.grant = parse_connect_grant(answer);
    result.documents = read_documents(answer, device_id);
    return result;
}

HeartbeatAnswer BrokerClient::heartbeat(std::string_view device_id, bool is_online) {
    Json body = build_heartbeat_request(is_online);
    Json answer = broker_call("POST", heartbeat_path(device_id), &body);
    HeartbeatAnswer result;
    result.heartbeat = parse_heartbeat_response(answer);
    result.documents = read_documents(answer, device_id);
    return result;
}

Json BrokerClient::submit_flows(std::string_view device_id, std::string_view submit_path,
                                const Json& body) {
    // The path is supplied by the caller rather than built here, so it is validated against this
    // device's id first, and the request uses the validator's result, not the raw argument.
    auto path = validate_flow_submit_path(submit_path, device_id);
    return ack_map(broker_call("POST", path, &body));
}

Json BrokerClient::submit_log_tail(std::string_view device_id, std::string_view submit_path,
                                   const Json& body) {
    auto path = validate_submit_path(submit_path, device_id);
    return ack_map(broker_call("POST", path, &body));
}

UpdateManifest BrokerClient::update_manifest(std::string_view device_id, std::string_view channel,
                                             std::string_view platform,
                                             std::string_view current_version) {
    Json body = build_update_manifest_request(channel, current_version, platform);
    return parse_update_manifest(broker_call("POST", update_manifest_path(device_id), &body));
}

UpdateBundle BrokerClient::fetch_update_bundle(std::string_view device_id,
                                               std::string_view version) {
    UpdateBundle bundle;
    // Validated before it goes into a query string; the bundle then carries the validated form.
    bundle.version = validate_version_string(version);
    std::string query = "?version=" + percent_encode(bundle.version);
    // Both downloads share this helper and so ask for the same version. Each has its own size cap,
    // and a body over it surfaces from send() as the "larger than Quillmarsh will accept" error.
    // The minimum rate is set for these downloads only.
    auto fetch = [&](const std::string& path, std::uint64_t max) {
        HttpRequest request = make_request("GET", path + query, true, true);
        request.max_body_bytes = max;
        request.min_bytes_per_second = MIN_DOWNLOAD_BYTES_PER_SECOND;
        return broker_raw(std::move(request)).body;
    };
    // An exception from either fetch leaves the function, so a caller never receives half a
    // bundle. The bytes are only collected here; the signature is not checked against the
    // artifact.
    bundle.artifact = fetch(update_artifact_path(device_id), max_artifact_bytes_);
    // Fetched second and separately: an artifact without its signature is a
    // plain refusal for the applier, never an empty field.
    bundle.signature = fetch(update_signature_path(device_id), max_signature_bytes_);
    return bundle;
}

Json BrokerClient::upload_support_bundle(std::string_view file_name, std::string_view bytes,
                                         const std::map<std::string, std::string>& fields) {
    // Goes straight to broker_raw() because broker_call() can only send JSON. The final false
    // keeps the JSON content type off the request.
    HttpRequest request = make_request("POST", support_bundle_path(), true, false);
    request.multipart.push_back(MultipartPart{FILE_PART_NAME, std::string(bytes),
                                              std::string(file_name), "application/zip"});
    // Plain form fields have an empty file name and content type, unlike the zip part above.
    for (const auto& [name, value] : fields)
        request.multipart.push_back(MultipartPart{name, value, "", ""});
    HttpResponse response = broker_raw(std::move(request));
    auto value = decode(response.body);
    if (!value) throw BrokerError(NOT_JSON, NOT_JSON_REASON, response.status);
    return *value;
}

Json BrokerClient::host_policy(std::string_view device_id) {
    return parse_host_policy(broker_call("GET", host_policy_path(device_id), nullptr));
}

Json BrokerClient::report_connection_answer(std::string_view device_id, std::string_view event_id,
                                            std::string_view answer) {
    Json body = build_connection_answer_request(event_id, answer);
    return ack_map(broker_call("POST", connection_answer_path(device_id), &body));
}

Json BrokerClient::request_access(std::string_view device_id, std::string_view target,
                                  std::string_view reason) {
    Json body = build_access_request(target, reason);
    return ack_map(broker_call("POST", access_request_path(device_id), &body));
}

// --- sign-in surface -------------------------------------------------------

DeviceAuthorization BrokerClient::device_authorize(std::string_view platform,
                                                   const std::optional<std::string>& hostname) {
    // The one sign-in call that sends the device token, so the device must already be enrolled.
    // The parser also gets the accepted origins gathered in the constructor.
    auto [status, answer] = sign_in_call(device_authorize_path(),
                                         build_device_authorize_request(platform, hostname), true);
    return parse_device_authorization(answer, login_origins_);
}

Json BrokerClient::device_lookup(std::string_view user_code) {
    return parse_source_status(
        sign_in_call(device_lookup_path(), build_user_code_request(user_code), false).second);
}

TokenPoll BrokerClient::device_token(std::string_view device_code) {
    // One poll of the sign-in. It ends in one of three ways: pending, a grant, or LoginRefused
    // thrown from sign_in_call() for a status of 400 or above.
    auto [status, answer] =
        sign_in_call(device_token_path(), build_device_token_request(device_code), false);
    TokenPoll poll;
    // Waiting can be signalled by status 202 or by the body, so a 200 with "authorization_pending"
    // is also pending and is not parsed as a grant.
    bool pending_body = answer.is_object() && answer.contains("status") &&
                        answer["status"] == "authorization_pending";
    if (status == 202 || pending_body) {
        poll.pending = true;
        if (answer.is_object() && answer.contains("interval") &&
            answer["interval"].is_number_integer()) {
            auto n = answer["interval"].get<std::int64_t>();
            // Same range as for a refusal: 0 to 86400 is kept, and anything else leaves the
            // interval as TokenPoll set it up.
            if (n >= 0 && n <= 86400) poll.interval = static_cast<int>(n);
        }
        return poll;
    }
    poll.pending = false;
    poll.grant = parse_device_token_grant(answer);
    return poll;
}

bool BrokerClient::session_introspect(std::string_view session_token) {
    // The session token travels in the request body and no device token is sent, so this works
    // without enrollment; refresh and revoke below do the same.
    return parse_session_introspection(
        sign_in_call(session_introspect_path(), build_session_token_request(session_token), false)
            .second);
}

LoginSession BrokerClient::session_refresh(std::string_view session_token) {
    return parse_login_session(
        sign_in_call(session_refresh_path(), build_session_token_request(session_token), false)
            .second);
}

Json BrokerClient::session_revoke(std::string_view session_token) {
    return ack_map(
        sign_in_call(session_revoke_path(), build_session_token_request(session_token), false)
            .second);
}

}  // namespace quillmarsh::broker
