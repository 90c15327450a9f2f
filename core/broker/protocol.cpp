/*
 * Builds the route paths and JSON bodies sent to the broker and turns the broker's JSON answers
 * into checked values. Parsing runs through small member readers that treat null as absent and
 * throw ProtocolError, by way of refuse, on a wrong type, length or range. The strict parsers let
 * that error reach the caller, while the noexcept ones catch it and return an empty or
 * switched-off result, so a bad optional block costs no more than itself. The validators at the
 * end are shared by builders, parsers and path functions. No state is kept between calls; results
 * depend on the arguments alone.
 */
#include "broker/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "utils/base64.h"
#include "utils/constants.h"
#include "utils/text.h"

namespace quillmarsh::broker {

namespace {

using text::lower;

constexpr std::string_view API = "/api/v1";
// Compared with std::string::size(), so this limit and the other reader limits count bytes, not
// characters. A text of 2000 three-byte characters is 6000 bytes and is refused.
constexpr std::size_t MAX_TEXT_CHARS = 4096;
// Unlike the limits around it, this one is counted in UTF-8 characters, because clean_cloud_text
// does the cutting, and longer text is shortened instead of refused.
constexpr std::size_t MAX_SENTENCE_CHARS = 300;
constexpr std::size_t MAX_URI_CHARS = 2048;
constexpr std::size_t MAX_MANIFEST_SIGNATURE_BYTES = 1024;
constexpr int MAX_RECORDS_PER_REPORT = 100000;
// Bounds the list in parse_posture_requirements; a longer list makes the whole requirements
// document count as absent.
constexpr std::size_t MAX_REQUIRED_SIGNALS = 64;

// The noreturn mark is what lets value-returning functions such as parse_enroll_requirements and
// validate_verification_uri end in a call to this with no return after it. It must therefore throw
// on every path.
[[noreturn]] void refuse(const std::string& message) {
    throw ProtocolError(message);
}

// The cast to unsigned char matters here and in the other character tests: the <cctype> functions
// are undefined for negative values, which a plain char can hold for any byte above 0x7f.
bool is_id_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

// An empty text passes, so callers that need content test for emptiness themselves. The predicate
// is a plain function pointer, which means a lambda given here cannot capture anything.
bool all_of(std::string_view s, bool (*pred)(char)) {
    return std::all_of(s.begin(), s.end(), pred);
}

// Printable ASCII without space: what may travel in a header or a JSON token
// field without any chance of splitting a header line.
bool is_token_char(char c) {
    return c > 0x20 && c < 0x7f;
}

// The colon admits IPv6 literals. This tests characters one by one and says nothing about whether
// the whole is a well-formed host.
bool is_host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':';
}

// Hosts of granted apps may also be prefixes ("10.0.0.0/24") or wildcards.
bool is_app_host_char(char c) {
    return is_host_char(c) || c == '/' || c == '*' || c == '_';
}

// Hexadecimal digits with dots and colons cover both IPv4 and IPv6 text, and the slash lets a
// prefix length follow. Letters beyond f are refused, so most host names fail here.
bool is_address_char(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '/';
}

bool is_base64_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
}

// Leaves out "%", "?" and "#", so a submit path can carry neither escapes nor a query or fragment.
bool is_path_char(char c) {
    return is_id_char(c) || c == '/' || c == '~';
}

// The device id is validated before it enters the path, so it cannot add a segment or be "..". The
// tail is inserted as it stands and may hold slashes; callers pass fixed text or a part they have
// validated first.
std::string device_route(std::string_view device_id, std::string_view tail) {
    return fmt::format("{}/devices/{}/{}", API, validate_identifier(device_id, "device id"), tail);
}

// --- member readers --------------------------------------------------------

const Json& require_object(const Json& value, std::string_view what) {
    if (!value.is_object()) refuse(fmt::format("{} is not a map", what));
    return value;
}

// Makes a JSON null and a missing key look the same to the readers built on it. The pointer refers
// into obj and lasts only while that member stays in place, so finish using it before overwriting
// or erasing the key.
const Json* member(const Json& obj, std::string_view key) {
    auto it = obj.find(std::string(key));
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

// Absent or null gives nullopt, but an empty string counts as present and is returned. Some
// callers drop the result and use the call purely to refuse a wrong type or an excessive length.
std::optional<std::string> opt_text(const Json& obj, std::string_view key,
                                    std::size_t max_chars = MAX_TEXT_CHARS) {
    const Json* v = member(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) refuse(fmt::format("{} is not text", key));
    const auto& s = v->get_ref<const std::string&>();
    if (s.size() > max_chars) refuse(fmt::format("{} is too long", key));
    return s;
}

// Here an empty string is as bad as a missing one, in contrast to opt_text.
std::string req_text(const Json& obj, std::string_view key,
                     std::size_t max_chars = MAX_TEXT_CHARS) {
    auto v = opt_text(obj, key, max_chars);
    if (!v || v->empty()) refuse(fmt::format("{} is missing", key));
    return *v;
}

std::optional<bool> opt_bool(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) refuse(fmt::format("{} is not a boolean", key));
    return v->get<bool>();
}

bool req_bool(const Json& obj, std::string_view key) {
    auto v = opt_bool(obj, key);
    if (!v) refuse(fmt::format("{} is missing", key));
    return *v;
}

// Both bounds are inclusive. A number stored as floating point is refused even when its value is
// whole, such as 5.0. The unsigned branch casts hi to an unsigned type, so hi must not be
// negative.
std::optional<std::int64_t> opt_int(const Json& obj, std::string_view key, std::int64_t lo,
                                    std::int64_t hi) {
    const Json* v = member(obj, key);
    if (!v) return std::nullopt;
    std::int64_t n = 0;
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        // The comparison has to come before the cast. A value such as 18446744073709551615 would
        // otherwise turn into -1 and be judged as a small negative number.
        if (u > static_cast<std::uint64_t>(hi)) refuse(fmt::format("{} is out of range", key));
        n = static_cast<std::int64_t>(u);
    } else if (v->is_number_integer()) {
        n = v->get<std::int64_t>();
    } else {
        refuse(fmt::format("{} is not a whole number", key));
    }
    if (n < lo || n > hi) refuse(fmt::format("{} is out of range", key));
    return n;
}

// Absent gives nullopt, while text that does not parse is refused, so a caller can tell "no time
// given" from "time garbled". An empty string falls in the second group.
std::optional<UtcTime> opt_time(const Json& obj, std::string_view key) {
    auto text = opt_text(obj, key, 64);
    if (!text) return std::nullopt;
    auto t = parse_utc_time(*text);
    if (!t) refuse(fmt::format("{} is not a date-time with an offset", key));
    return t;
}

UtcTime req_time(const Json& obj, std::string_view key) {
    auto t = opt_time(obj, key);
    if (!t) refuse(fmt::format("{} is missing", key));
    return *t;
}

// Two limits apply in turn. Raw text over 4096 bytes is refused by opt_text; what passes is
// stripped of control characters and cut to 300 characters. A 500-letter reason is thus shortened,
// a 5000-letter one is an error, and one made of spaces or control characters alone counts as
// absent.
std::optional<std::string> opt_sentence(const Json& obj, std::string_view key) {
    auto v = opt_text(obj, key);
    if (!v) return std::nullopt;
    auto cleaned = clean_cloud_text(*v, MAX_SENTENCE_CHARS, true);
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

std::string req_token(const Json& obj, std::string_view key) {
    auto v = req_text(obj, key, MAX_TOKEN_CHARS);
    if (!all_of(v, is_token_char)) refuse(fmt::format("{} holds characters a token cannot", key));
    return v;
}

// The caller picks the alphabet through pred: is_host_char for peers, is_app_host_char for granted
// apps, is_address_char for assigned addresses. Only length and characters are checked.
void check_host(std::string_view host, std::string_view key, bool (*pred)(char)) {
    if (host.empty() || host.size() > MAX_HOST_CHARS || !all_of(host, pred))
        refuse(fmt::format("{} is not a host", key));
}

void check_wireguard_key(std::string_view key, std::string_view what) {
    // 32 bytes in standard Base64: 43 characters and one "=".
    if (key.size() != 44 || key.back() != '=' || !all_of(key.substr(0, 43), is_base64_char))
        refuse(fmt::format("{} is not a WireGuard key", what));
}

// Standard Base64 with padding; anything else is refused rather than guessed.
Bytes decode_base64(std::string_view text, std::string_view what) {
    // Only std::invalid_argument becomes a ProtocolError; other exceptions, such as a failed
    // allocation, pass through unchanged.
    try {
        return base64::decode_strict(text);
    } catch (const std::invalid_argument&) {
        refuse(fmt::format("{} is not Base64", what));
    }
}

// Absent, empty and whitespace-only all count as blank, so build_enroll_request does not take a
// field of spaces for a real answer.
bool blank(const std::optional<std::string>& s) {
    if (!s) return true;
    return std::all_of(s->begin(), s->end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

bool is_known(std::string_view value, const auto& list) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Accepts a path only if it is this device's route of the given kind plus exactly one further
// segment. For device dev-1 and kind log-tails, "/api/v1/devices/dev-1/log-tails/req-7" is
// returned unchanged. Another device's id or another kind fails the prefix test.
std::string submit_path_checked(std::string_view path, std::string_view device_id,
                                std::string_view kind, std::string_view what) {
    auto id = validate_identifier(device_id, "device id");
    if (path.size() > MAX_URI_CHARS || path.empty() || path.front() != '/' ||
        !all_of(path, is_path_char))
        refuse(fmt::format("{} submit path is not a path on the broker origin", what));
    auto prefix = fmt::format("{}/devices/{}/{}/", API, id, kind);
    if (path.substr(0, prefix.size()) != prefix)
        refuse(fmt::format("{} submit path is not one of this device's routes", what));
    // Validating the remainder as an identifier rejects an empty last segment, any further slash,
    // and "." or "..", which the wider path alphabet above would let through.
    validate_identifier(path.substr(prefix.size()), "submit path's last segment");
    return std::string(path);
}

}  // namespace

// ---------------------------------------------------------------------------
// Time and text

std::optional<UtcTime> parse_utc_time(std::string_view s) noexcept {
    using namespace std::chrono;
    // Reads exactly n digits at pos and reports false when the text ends too soon, so the offset
    // code below can call it near the end without its own bounds check.
    auto digits = [&](std::size_t pos, std::size_t n, int& out) {
        if (pos + n > s.size()) return false;
        out = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, se;
    // The shortest valid form is 19 characters of date and time plus a "Z", hence 20. Testing the
    // size first is what makes the fixed indexes into s valid. The short-circuit chain also
    // ensures that every number is set before it is used below.
    if (s.size() < 20 || !digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
        !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) ||
        s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se))
        return std::nullopt;
    // The clock's nanosecond range ends in 2262; later dates are refused, not wrapped.
    if (y < 1970 || y > 2199 || h > 23 || mi > 59 || se > 59) return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Catches dates whose parts look fine but do not exist, such as month 13 or 30 February; the
    // range test above leaves month and day to this one.
    if (!ymd.ok()) return std::nullopt;
    std::size_t pos = 19;
    nanoseconds frac{0};
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        std::int64_t value = 0;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
            // Digits past the ninth are read but ignored, so a long fraction is truncated to
            // nanoseconds and value cannot overflow.
            if (pos - start < 9) value = value * 10 + (s[pos] - '0');
            ++pos;
        }
        std::size_t n = pos - start;
        if (n == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds. For ".5", n is 1 and value is 5; eight
        // multiplications give 500000000, half a second.
        for (std::size_t i = std::min<std::size_t>(n, 9); i < 9; ++i) value *= 10;
        frac = nanoseconds{value};
    }
    minutes offset{0};
    // A time without "Z" or an offset is refused, since it would not name a definite instant.
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        if (!digits(pos, 2, oh)) return std::nullopt;
        pos += 2;
        // The colon is optional, so both "+02:00" and "+0200" are read.
        if (pos < s.size() && s[pos] == ':') ++pos;
        if (!digits(pos, 2, om)) return std::nullopt;
        pos += 2;
        if (oh > 23 || om > 59) return std::nullopt;
        offset = minutes{sign * (oh * 60 + om)};
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // The offset is subtracted because local time runs ahead of UTC by that amount: 12:00 with
    // +02:00 has offset 120 minutes and becomes 10:00 UTC. The cast that follows drops whatever is
    // finer than the system clock's tick.
    auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + frac - offset;
    return time_point_cast<system_clock::duration>(tp);
}

std::string format_utc_time(UtcTime time) {
    using namespace std::chrono;
    // Floor rounds towards the past, so a time before 1970 still yields a non-negative time of
    // day. Half a second before the epoch prints as 23:59:59 on 31 December 1969. Fractions of a
    // second are lost, so parsing the output again may not give the same instant.
    auto secs = floor<seconds>(time);
    auto day_point = floor<days>(secs);
    year_month_day ymd{day_point};
    hh_mm_ss hms{secs - day_point};
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Works in a fixed order: drop control bytes, trim if asked, then cut. Tabs and newlines are
// removed, not turned into spaces, so "a", newline, "b" becomes "ab". Because dropping comes
// first, trimming has only spaces to look for, and removed characters do not use up the limit.
std::string clean_cloud_text(std::string_view text, std::size_t max_chars, bool trim) {
    std::string kept;
    kept.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127) continue;
        kept.push_back(c);
    }
    std::string_view view = kept;
    if (trim) {
        while (!view.empty() && view.front() == ' ') view.remove_prefix(1);
        while (!view.empty() && view.back() == ' ') view.remove_suffix(1);
    }
    std::size_t chars = 0;
    std::size_t end = 0;
    for (; end < view.size(); ++end) {
        // UTF-8 continuation bytes have the form 10xxxxxx and do not count as characters. The loop
        // stops only at a byte that starts one, so valid input is never cut in mid-character. With
        // a limit of 2, "aéb" is bytes 61 C3 A9 62 and stops at index 3, giving "aé".
        bool starts_char = (static_cast<unsigned char>(view[end]) & 0xC0) != 0x80;
        if (starts_char) {
            if (chars == max_chars) break;
            ++chars;
        }
    }
    return std::string(view.substr(0, end));
}

// ---------------------------------------------------------------------------
// Paths

std::string enroll_path() {
    return fmt::format("{}/enroll", API);
}
std::string enroll_requirements_path() {
    return fmt::format("{}/enroll/requirements", API);
}
std::string identity_path(std::string_view id) {
    return device_route(id, "identity");
}
std::string posture_path(std::string_view id) {
    return device_route(id, "posture");
}
std::string connect_path(std::string_view id) {
    return device_route(id, "connect");
}
std::string heartbeat_path(std::string_view id) {
    return device_route(id, "heartbeat");
}
std::string device_authorize_path() {
    return fmt::format("{}/device/authorize", API);
}
std::string device_lookup_path() {
    return fmt::format("{}/device/lookup", API);
}
std::string device_token_path() {
    return fmt::format("{}/device/token", API);
}
std::string session_introspect_path() {
    return fmt::format("{}/sessions/introspect", API);
}
std::string session_refresh_path() {
    return fmt::format("{}/sessions/refresh", API);
}
std::string session_revoke_path() {
    return fmt::format("{}/sessions/revoke", API);
}
std::string update_manifest_path(std::string_view id) {
    return device_route(id, "updates/manifest");
}
std::string update_artifact_path(std::string_view id) {
    return device_route(id, "updates/artifact");
}
std::string update_signature_path(std::string_view id) {
    return device_route(id, "updates/signature");
}
std::string support_bundle_path() {
    return fmt::format("{}/support/bundles", API);
}
std::string host_policy_path(std::string_view id) {
    return device_route(id, "host-policy");
}
std::string connection_answer_path(std::string_view id) {
    return device_route(id, "connection-answers");
}
std::string access_request_path(std::string_view id) {
    return device_route(id, "access-requests");
}
// The result has the shape that validate_flow_submit_path accepts: for dev-1 and w-7 it is
// "/api/v1/devices/dev-1/flows/w-7". Change the segment name here and the kind passed there
// together.
std::string flow_submit_path(std::string_view id, std::string_view window_id) {
    return device_route(id, fmt::format("flows/{}", validate_identifier(window_id, "window id")));
}
// Pairs with validate_submit_path in the same way, through the segment name "log-tails".
std::string log_tail_submit_path(std::string_view id, std::string_view request_id) {
    return device_route(id,
                        fmt::format("log-tails/{}", validate_identifier(request_id, "request id")));
}

// ---------------------------------------------------------------------------
// Builders

Json build_enroll_request(std::string_view provisioning_key, std::string_view device_id,
                          std::string_view platform, std::string_view wg_public_key,
                          const std::optional<std::string>& user_principal,
                          const std::optional<std::string>& enrollment_code,
                          const std::optional<std::string>& hostname,
                          std::string_view agent_version) {
    bool has_principal = !blank(user_principal);
    bool has_code = !blank(enrollment_code);
    // Equality covers both bad cases at once: neither value given, or both given. Whichever one is
    // used goes into the body as supplied, with surrounding spaces kept.
    if (has_principal == has_code)
        refuse("enrolment needs exactly one of user_principal and enrollment_code");
    if (provisioning_key.empty()) refuse("provisioning key is empty");
    check_wireguard_key(wg_public_key, "wg_public_key");
    Json body = Json::object();
    body["provisioning_key"] = provisioning_key;
    body["device_id"] = validate_identifier(device_id, "device id");
    body["platform"] = platform;
    body["wg_public_key"] = wg_public_key;
    if (has_principal)
        body["user_principal"] = *user_principal;
    else
        body["enrollment_code"] = *enrollment_code;
    // An unknown hostname is sent as an explicit null, so the key is present either way.
    body["hostname"] = hostname ? Json(*hostname) : Json(nullptr);
    body["agent_version"] = agent_version;
    return body;
}

Json build_enroll_requirements_request(std::string_view provisioning_key) {
    Json body = Json::object();
    body["provisioning_key"] = provisioning_key;
    return body;
}

Json build_identity_request(std::string_view enrollment_code) {
    if (enrollment_code.empty()) refuse("enrolment code is empty");
    // With nested braces nlohmann::json reads a list of pairs whose first element is text as an
    // object, so this gives a map with one member. The single-member builders below rely on the
    // same rule.
    return Json{{"enrollment_code", enrollment_code}};
}

Json build_posture_request(const Json& signals) {
    if (!signals.is_object()) refuse("posture signals are not a map");
    return Json{{"signals", signals}};
}

Json build_heartbeat_request(bool is_online) {
    return Json{{"is_online", is_online}};
}

Json build_device_authorize_request(std::string_view platform,
                                    const std::optional<std::string>& hostname) {
    Json body = Json::object();
    body["platform"] = platform;
    body["hostname"] = hostname ? Json(*hostname) : Json(nullptr);
    return body;
}

Json build_user_code_request(std::string_view user_code) {
    return Json{{"user_code", user_code}};
}

Json build_device_token_request(std::string_view device_code) {
    return Json{{"device_code", device_code}};
}

Json build_session_token_request(std::string_view session_token) {
    return Json{{"session_token", session_token}};
}

Json build_update_manifest_request(std::string_view channel, std::string_view current_version,
                                   std::string_view platform) {
    Json body = Json::object();
    body["channel"] = channel;
    body["current_version"] = current_version;
    body["platform"] = platform;
    return body;
}

Json build_connection_answer_request(std::string_view event_id, std::string_view answer) {
    Json body = Json::object();
    body["event_id"] = event_id;
    body["answer"] = answer;
    return body;
}

Json build_access_request(std::string_view target, std::string_view reason) {
    Json body = Json::object();
    body["target"] = target;
    body["reason"] = reason;
    return body;
}

// The records are copied as they are; neither their contents nor their number is checked here.
Json build_flow_report(std::string_view window_id, const Json& records) {
    if (!records.is_array()) refuse("flow records are not a list");
    Json body = Json::object();
    body["window_id"] = validate_identifier(window_id, "window id");
    body["records"] = records;
    return body;
}

// Exactly one of lines and error must be set. What counts is presence, not content: an empty list
// of lines is a valid answer for a log with nothing to show. The truncated flag is sent only
// alongside lines and is ignored for an error.
Json build_log_tail_answer(std::string_view request_id,
                           const std::optional<std::vector<std::string>>& lines, bool truncated,
                           const std::optional<std::string>& error) {
    if (lines.has_value() == error.has_value())
        refuse("a log-tail answer carries either lines or an error");
    Json body = Json::object();
    body["request_id"] = validate_identifier(request_id, "request id");
    if (lines) {
        body["lines"] = *lines;
        body["truncated"] = truncated;
    } else {
        body["error"] = *error;
    }
    return body;
}

// ---------------------------------------------------------------------------
// Strict parsers

EnrollResponse parse_enroll_response(const Json& answer) {
    require_object(answer, "enrolment answer");
    EnrollResponse r;
    r.device_token = req_token(answer, "device_token");
    r.device_uuid = validate_identifier(req_text(answer, "device_uuid"), "device_uuid");
    r.org_id = opt_text(answer, "org_id", MAX_ID_CHARS);
    r.user_principal = opt_text(answer, "user_principal");
    r.principal_bound = opt_bool(answer, "principal_bound").value_or(false);
    return r;
}

IdentityResponse parse_identity_response(const Json& answer) {
    require_object(answer, "identity answer");
    IdentityResponse r;
    r.user_principal = opt_text(answer, "user_principal");
    r.principal_bound = opt_bool(answer, "principal_bound").value_or(false);
    return r;
}

// Accepts a bare boolean or a map with a boolean require_enrollment_code. Anything else, a null
// value included, is refused instead of being taken as either answer, so the caller is never
// handed a guessed requirement.
bool parse_enroll_requirements(const Json& answer) {
    if (answer.is_boolean()) return answer.get<bool>();
    if (answer.is_object()) {
        auto it = answer.find("require_enrollment_code");
        if (it != answer.end() && it->is_boolean()) return it->get<bool>();
    }
    refuse("enrolment requirement is not a single boolean");
}

// Checks the known members, then returns a flat copy. Members holding a map or list are dropped,
// while unknown members with simple values are kept unchecked, so a reader of the result can rely
// on types just for the names tested here.
Json parse_posture_response(const Json& answer) {
    require_object(answer, "posture answer");
    auto verdict = req_text(answer, "verdict", 32);
    if (!is_known(verdict, POSTURE_VERDICTS))
        refuse(fmt::format("unknown posture verdict '{}'", clean_cloud_text(verdict, 32, true)));
    // The return values are dropped on purpose; the calls are made to refuse a member that is
    // present but not a boolean.
    for (auto key : {"disk_encrypted", "screen_lock", "av_present", "av_healthy", "os_patch_ok"})
        opt_bool(answer, key);
    opt_text(answer, "os_version", 256);
    Json flat = Json::object();
    for (auto it = answer.begin(); it != answer.end(); ++it)
        if (it.value().is_primitive()) flat[it.key()] = it.value();
    return flat;
}

namespace {

// Returns nothing, because parse_connect_grant copies the entry unchanged once it passes. Only
// host is mandatory. Port 0 is accepted here, whereas a peer's target_port must be at least 1.
void check_allowed_app(const Json& app) {
    require_object(app, "allowed app");
    check_host(req_text(app, "host", MAX_HOST_CHARS), "app host", is_app_host_char);
    if (const Json* id = member(app, "id"); id && !id->is_string() && !id->is_number_integer())
        refuse("app id is neither text nor a whole number");
    opt_text(app, "name");
    opt_int(app, "port", 0, 65535);
    if (auto proto = opt_text(app, "protocol", 16);
        proto &&
        !all_of(*proto, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
        refuse("app protocol is not a word");
    if (auto kind = opt_text(app, "host_kind", 16); kind && *kind != "ip" && *kind != "hostname")
        refuse("app host_kind is neither ip nor hostname");
    if (auto site = opt_text(app, "site_id", MAX_ID_CHARS))
        validate_identifier(*site, "app site_id");
}

// The rest of a site whose identifier was checked; its blocked reason as a
// sentence.
Json checked_site(const Json& site) {
    opt_text(site, "name");
    opt_text(site, "region");
    check_host(req_text(site, "target_host", MAX_HOST_CHARS), "site target_host", is_host_char);
    if (!opt_int(site, "target_port", 1, 65535)) refuse("site target_port is missing");
    if (auto key = opt_text(site, "server_public_key", 64))
        check_wireguard_key(*key, "site server_public_key");
    if (auto ip = opt_text(site, "assigned_client_ip", 64))
        check_host(*ip, "site assigned_client_ip", is_address_char);
    opt_bool(site, "connectable");
    opt_text(site, "blocked_reason");
    opt_int(site, "persistent_keepalive", 0, 65535);
    Json copy = site;
    if (auto reason = opt_sentence(site, "blocked_reason")) copy["blocked_reason"] = *reason;
    return copy;
}

}  // namespace

Json parse_connect_grant(const Json& answer) {
    require_object(answer, "grant");
    // Edits are made to a copy and answer stays untouched. The four keys erased next are the ones
    // that parse_diagnostics, parse_flow_collection, parse_agent_policy and
    // parse_posture_requirements read, so those must be given the original answer and not the
    // grant returned from here.
    Json grant = answer;
    for (auto key : {"diagnostics", "flow_collection", "agent_policy", "posture_requirements"})
        grant.erase(key);

    bool connectable = req_bool(grant, "connectable");
    // After this the key is always present, holding either a cleaned sentence or null, so readers
    // of the grant need no test for its existence.
    if (auto reason = opt_sentence(grant, "blocked_reason"))
        grant["blocked_reason"] = *reason;
    else
        grant["blocked_reason"] = nullptr;

    for (auto key : {"multi_site", "on_fallback_site"}) opt_bool(grant, key);
    for (auto key : {"home_site_id", "preferred_site_id"}) opt_text(grant, key, MAX_ID_CHARS);
    opt_time(grant, "expires_at");
    opt_int(grant, "expires_in", 0, 366LL * 86400);
    if (auto ip = opt_text(grant, "assigned_client_ip", 64))
        check_host(*ip, "assigned_client_ip", is_address_char);
    if (auto key = opt_text(grant, "server_public_key", 64))
        check_wireguard_key(*key, "server_public_key");

    Json apps = Json::array();
    // The list pointer refers into grant itself, so entries are gathered in a separate array and
    // assigned after the loop; writing to the member earlier would pull the list from under the
    // iteration. An absent list ends up as an empty one. The sites below follow the same pattern.
    if (const Json* list = member(grant, "allowed_apps")) {
        if (!list->is_array()) refuse("allowed_apps is not a list");
        for (const auto& app : *list) {
            check_allowed_app(app);
            apps.push_back(app);
        }
    }
    grant["allowed_apps"] = apps;

    Json sites = Json::array();
    std::set<std::string> site_ids;
    if (const Json* list = member(grant, "sites")) {
        if (!list->is_array()) refuse("sites is not a list");
        for (const auto& site : *list) {
            require_object(site, "site");
            auto id = validate_identifier(req_text(site, "site_id", MAX_ID_CHARS), "site_id");
            // insert reports false in second when the id is already in the set. A repeated id
            // refuses the whole grant, so a site id in the result names exactly one entry.
            if (!site_ids.insert(id).second) refuse(fmt::format("site {} is listed twice", id));
            sites.push_back(checked_site(site));
        }
    }
    grant["sites"] = sites;

    auto host = opt_text(grant, "target_host", MAX_HOST_CHARS);
    if (host) check_host(*host, "target_host", is_host_char);
    auto port = opt_int(grant, "target_port", 1, 65535);
    // A connectable grant must say where to connect: through at least one site, or through both
    // target_host and target_port. A grant that is not connectable may omit them all.
    if (connectable && sites.empty() && (!host || !port))
        refuse("a connectable grant without sites names no peer");
    return grant;
}

HeartbeatResponse parse_heartbeat_response(const Json& answer) {
    require_object(answer, "heartbeat answer");
    HeartbeatResponse r;
    auto verdict = opt_text(answer, "posture_verdict", 32);
    // An empty verdict is treated like an absent one and leaves the field unset, while a non-empty
    // unknown verdict refuses the answer.
    if (verdict && !verdict->empty()) {
        if (!is_known(*verdict, POSTURE_VERDICTS))
            refuse(
                fmt::format("unknown posture verdict '{}'", clean_cloud_text(*verdict, 32, true)));
        r.posture_verdict = verdict;
    }
    r.preferred_site_id = opt_text(answer, "preferred_site_id", MAX_ID_CHARS);
    return r;
}

DeviceAuthorization parse_device_authorization(const Json& answer,
                                               const std::vector<std::string>& allowed_origins) {
    require_object(answer, "device authorisation");
    DeviceAuthorization r;
    r.device_code = req_token(answer, "device_code");
    r.user_code = req_text(answer, "user_code", 64);
    if (!all_of(r.user_code, [](char c) { return is_id_char(c); }))
        refuse("user_code holds characters a person cannot type");
    // Both the plain and the complete address must have an origin in allowed_origins, so neither
    // can lead the user to a different site. The complete form is optional, but a bad one refuses
    // the whole answer.
    r.verification_uri = validate_verification_uri(
        req_text(answer, "verification_uri", MAX_URI_CHARS), allowed_origins);
    if (auto complete = opt_text(answer, "verification_uri_complete", MAX_URI_CHARS))
        r.verification_uri_complete = validate_verification_uri(*complete, allowed_origins);
    r.expires_at = req_time(answer, "expires_at");
    // The range check caps the interval at 3600 before the narrowing to int; a missing value takes
    // the default, but 0 is refused.
    r.interval = static_cast<int>(
        opt_int(answer, "interval", 1, 3600).value_or(DEFAULT_SIGN_IN_INTERVAL_SECONDS));
    return r;
}

// Rebuilds each row from chosen members instead of copying it, so unknown members are dropped and
// the keys set below are always there, with null for what was not given. A missing list yields no
// rows, but one malformed row refuses the whole answer.
Json parse_source_status(const Json& answer) {
    require_object(answer, "sign-in sources");
    Json rows = Json::array();
    const Json* list = member(answer, "sources");
    if (!list) return rows;
    if (!list->is_array()) refuse("sources is not a list");
    for (const auto& row : *list) {
        require_object(row, "sign-in source");
        bool available = req_bool(row, "available");
        auto flow = opt_text(row, "flow", 64);
        Json out = Json::object();
        out["id"] = row.contains("id") ? row["id"] : Json(nullptr);
        out["name"] = opt_text(row, "name") ? row["name"] : Json(nullptr);
        out["available"] = available;
        auto reason = opt_sentence(row, "reason");
        out["reason"] = reason ? Json(*reason) : Json(nullptr);
        out["flow"] = flow ? Json(*flow) : Json(nullptr);
        // Usable is worked out here, not read from the broker. A source that is available but
        // names a flow outside SIGN_IN_FLOWS, or names none, is still listed, with usable false.
        out["usable"] = available && flow && is_known(*flow, SIGN_IN_FLOWS);
        rows.push_back(std::move(out));
    }
    return rows;
}

// The session is a nested map, while the enrolment code sits beside it at the top level; both are
// mandatory. The device uuid that goes with the code is optional, but if given it must be a plain
// identifier.
DeviceTokenGrant parse_device_token_grant(const Json& answer) {
    require_object(answer, "sign-in grant");
    const Json* session = member(answer, "session");
    if (!session) refuse("session is missing");
    require_object(*session, "session");
    DeviceTokenGrant r;
    r.session.access_token = req_token(*session, "access_token");
    r.session.expires_at = req_time(*session, "expires_at");
    r.session.principal = req_text(*session, "principal");
    r.session.directory_user_id = opt_text(*session, "directory_user_id", MAX_ID_CHARS);
    r.enrollment_code = req_token(answer, "enrollment_code");
    if (auto device = opt_text(answer, "enrollment_code_device_uuid", MAX_ID_CHARS))
        r.enrollment_code_device_uuid = validate_identifier(*device, "enrollment_code_device_uuid");
    return r;
}

LoginSession parse_login_session(const Json& answer) {
    require_object(answer, "session");
    // The values are matched to LoginSession's fields by position, so reordering those fields
    // means changing this line too.
    return LoginSession{req_time(answer, "expires_at"), req_text(answer, "principal")};
}

bool parse_session_introspection(const Json& answer) {
    require_object(answer, "session introspection");
    return req_bool(answer, "active");
}

// Version is needed only when available is true; an answer saying there is no update may leave out
// everything else. The signed manifest and its signature are decoded to bytes here and not
// compared with each other.
UpdateManifest parse_update_manifest(const Json& answer) {
    require_object(answer, "update manifest");
    UpdateManifest r;
    r.available = req_bool(answer, "available");
    // The offered version is only checked for shape here: whether it is a
    // version at all is the comparison's call, which words its own refusal.
    r.version = opt_text(answer, "version", MAX_VERSION_CHARS);
    if (r.version && !all_of(*r.version, [](char c) { return is_id_char(c) || c == '+'; }))
        refuse("version holds characters no version has");
    if (r.available && (!r.version || r.version->empty()))
        refuse("an available update names no version");
    r.channel = opt_text(answer, "channel", 32);
    r.reason = opt_text(answer, "reason");
    r.size_bytes = opt_int(answer, "size_bytes", 0, INT64_MAX);
    r.release_notes_url = opt_text(answer, "release_notes_url", MAX_URI_CHARS);
    r.mandatory = opt_bool(answer, "mandatory").value_or(false);
    if (auto sha = opt_text(answer, "sha256", 64)) {
        // The reader has already refused more than 64 characters, so this length test catches the
        // shorter ones, the empty text included.
        if (sha->size() != 64 ||
            !all_of(*sha, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
            refuse("sha256 is not 64 hexadecimal digits");
        // Stored in lower case so that a later text comparison does not depend on how the broker
        // wrote the digits.
        r.sha256 = lower(*sha);
    }
    // The limit is the padded Base64 length of the largest allowed manifest: every 3 bytes,
    // rounded up, take 4 characters. The signature below uses the same sum: 1024 bytes give 342
    // groups, so 1368 characters. Oversized text is refused before it is decoded.
    if (auto m =
            opt_text(answer, "signed_manifest", (constants::MAX_SIGNED_MANIFEST_BYTES + 2) / 3 * 4))
        r.signed_manifest = decode_base64(*m, "signed_manifest");
    if (auto s = opt_text(answer, "manifest_signature", (MAX_MANIFEST_SIGNATURE_BYTES + 2) / 3 * 4))
        r.manifest_signature = decode_base64(*s, "manifest_signature");
    return r;
}

// Checks the outer shape only: rules must be present and hold maps, though the list may be empty.
// What a rule contains is left unchecked, and the answer is returned whole.
Json parse_host_policy(const Json& answer) {
    require_object(answer, "host policy");
    const Json* rules = member(answer, "rules");
    if (!rules || !rules->is_array()) refuse("host policy rules are not a list");
    for (const auto& rule : *rules) require_object(rule, "host policy rule");
    opt_int(answer, "version", 0, INT32_MAX);
    return answer;
}

// ---------------------------------------------------------------------------
// Total parsers

Diagnostics diagnostics_off() {
    return Diagnostics{};
}
FlowCollection flow_collection_off() {
    return FlowCollection{};
}

Diagnostics parse_diagnostics(const Json& answer, std::string_view device_id) noexcept {
    Diagnostics out;
    try {
        if (!answer.is_object()) return out;
        const Json* doc = member(answer, "diagnostics");
        if (!doc || !doc->is_object()) return out;
        // The two blocks stand apart: a malformed log-tail request must not
        // cancel verbose logging an operator asked for, nor the reverse.
        try {
            if (const Json* block = member(*doc, "debug_logging")) {
                require_object(*block, "debug_logging");
                DebugLogging d;
                d.enabled = opt_bool(*block, "enabled").value_or(false);
                d.expires_at = opt_time(*block, "expires_at");
                d.user_notice = opt_sentence(*block, "user_notice");
                d.reason = opt_sentence(*block, "reason");
                d.requested_by = opt_sentence(*block, "requested_by");
                // Each block is stored as its last step, so an exception on the way leaves it
                // unset, never half filled. A well-formed block with enabled false is left unset
                // too, so presence of debug_logging means it is on.
                if (d.enabled) out.debug_logging = d;
            }
        } catch (const std::exception&) {
        }
        try {
            if (const Json* block = member(*doc, "log_tail_request")) {
                require_object(*block, "log_tail_request");
                LogTailRequest t;
                t.request_id = validate_identifier(req_text(*block, "request_id"), "request_id");
                t.subsystem = req_text(*block, "subsystem", 32);
                if (!all_of(t.subsystem, [](char c) {
                        return std::islower(static_cast<unsigned char>(c)) || c == '_';
                    }))
                    refuse("subsystem is not a log name");
                auto lines =
                    opt_int(*block, "max_lines", 1, INT32_MAX).value_or(DEFAULT_LOG_TAIL_LINES);
                // A request for more lines than allowed is lowered to the maximum instead of being
                // dropped. Zero, a negative number or one beyond INT32_MAX fails the reader before
                // this and cancels the log-tail request.
                t.max_lines =
                    static_cast<int>(std::min<std::int64_t>(lines, constants::MAX_LOG_TAIL_LINES));
                t.submit_path =
                    validate_submit_path(req_text(*block, "submit_path", MAX_URI_CHARS), device_id);
                out.log_tail_request = t;
            }
        } catch (const std::exception&) {
        }
    } catch (...) {
        return diagnostics_off();
    }
    return out;
}

// All or nothing: one bad signal name, or more than 64 entries, discards the whole document
// instead of returning part of it. An empty list is accepted. On success the full document is
// returned, with members other than signals left unchecked.
std::optional<Json> parse_posture_requirements(const Json& answer) noexcept {
    try {
        if (!answer.is_object()) return std::nullopt;
        const Json* doc = member(answer, "posture_requirements");
        if (!doc || !doc->is_object()) return std::nullopt;
        const Json* signals = member(*doc, "signals");
        if (!signals || !signals->is_array() || signals->size() > MAX_REQUIRED_SIGNALS)
            return std::nullopt;
        for (const auto& s : *signals) {
            if (!s.is_string()) return std::nullopt;
            const auto& name = s.get_ref<const std::string&>();
            if (name.empty() || name.size() > 64 || !all_of(name, is_id_char)) return std::nullopt;
        }
        return *doc;
    } catch (...) {
        return std::nullopt;
    }
}

// Collection is on only if every check passes. The window id, submit path and record cap are
// mandatory, and an optional member that is present but malformed also switches it off, since the
// readers' exceptions all end in the catch below.
FlowCollection parse_flow_collection(const Json& answer, std::string_view device_id) noexcept {
    try {
        if (!answer.is_object()) return flow_collection_off();
        const Json* doc = member(answer, "flow_collection");
        if (!doc || !doc->is_object()) return flow_collection_off();
        const Json* enabled = member(*doc, "enabled");
        if (!enabled || !enabled->is_boolean() || !enabled->get<bool>())
            return flow_collection_off();
        FlowCollection f;
        f.enabled = true;
        f.window_id = validate_identifier(req_text(*doc, "window_id"), "window_id");
        f.expires_at = opt_time(*doc, "expires_at");
        f.user_notice = opt_sentence(*doc, "user_notice");
        f.reason = opt_sentence(*doc, "reason");
        f.requested_by = opt_sentence(*doc, "requested_by");
        f.submit_path =
            validate_flow_submit_path(req_text(*doc, "submit_path", MAX_URI_CHARS), device_id);
        auto cap = opt_int(*doc, "max_records_per_report", 1, MAX_RECORDS_PER_REPORT);
        // Without a stated cap there is no bound on a report, so a missing one means off instead
        // of a default. A missing interval, by contrast, becomes 0.
        if (!cap) return flow_collection_off();
        f.max_records_per_report = static_cast<int>(*cap);
        f.report_interval_seconds =
            static_cast<int>(opt_int(*doc, "report_interval_seconds", 0, 7 * 86400).value_or(0));
        return f;
    } catch (...) {
        return flow_collection_off();
    }
}

// Unlike the noexcept parsers above, this one can throw. No policy gives nullopt, but a policy
// that is present and not a map is refused, so the caller can tell "none set" from "unreadable"
// and must be ready for ProtocolError.
std::optional<Json> parse_agent_policy(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const Json* doc = member(answer, "agent_policy");
    if (!doc) return std::nullopt;
    if (!doc->is_object()) refuse("org agent policy is not a map");
    return *doc;
}

// ---------------------------------------------------------------------------
// Validators

std::string validate_identifier(std::string_view id, std::string_view what) {
    if (id.empty() || id.size() > MAX_ID_CHARS || id == "." || id == ".." ||
        !all_of(id, is_id_char))
        refuse(fmt::format("{} is not a plain identifier", what));
    return std::string(id);
}

std::string validate_version_string(std::string_view v) {
    // 1 to 4 numeric parts, then an optional "-pre" and "+build" of [0-9A-Za-z.-].
    auto bad = [&] { refuse("version is not a release version"); };
    if (v.empty() || v.size() > MAX_VERSION_CHARS) bad();
    std::size_t pos = 0;
    int parts = 0;
    while (true) {
        std::size_t start = pos;
        while (pos < v.size() && std::isdigit(static_cast<unsigned char>(v[pos]))) ++pos;
        if (pos == start) bad();
        ++parts;
        // A dot is consumed only while fewer than four parts have been read. In "1.2.3.4.5" the
        // fourth dot stays unread and fails the final length test. In "1." the dot is consumed,
        // and the next round finds no digits and refuses.
        if (pos < v.size() && v[pos] == '.' && parts < 4) {
            ++pos;
            continue;
        }
        break;
    }
    // An absent tail is fine, but a lead character with nothing after it is refused. The "-" call
    // must come before the "+" call: in "1.2-rc.1+b7" the first stops at "+", which is not in its
    // alphabet, and the second goes on from there.
    auto tail_ok = [&](char lead) {
        if (pos < v.size() && v[pos] == lead) {
            ++pos;
            std::size_t start = pos;
            while (pos < v.size() && (std::isalnum(static_cast<unsigned char>(v[pos])) ||
                                      v[pos] == '.' || v[pos] == '-'))
                ++pos;
            if (pos == start) bad();
        }
    };
    tail_ok('-');
    tail_ok('+');
    if (pos != v.size()) bad();
    return std::string(v);
}

std::string validate_submit_path(std::string_view path, std::string_view device_id) {
    return submit_path_checked(path, device_id, "log-tails", "log-tail");
}

std::string validate_flow_submit_path(std::string_view path, std::string_view device_id) {
    return submit_path_checked(path, device_id, "flows", "flow report");
}

// Reduces an address to a comparable scheme, host and port: letters are lowered and port 443 is
// left out, so a host written with ":443" and the same host without it compare equal. Path, query
// and fragment are discarded. Every failure, an exception included, gives nullopt.
std::optional<std::string> https_origin_of(std::string_view url) noexcept {
    try {
        if (url.size() > MAX_URI_CHARS) return std::nullopt;
        for (char c : url) {
            auto u = static_cast<unsigned char>(c);
            // Browsers may read a backslash as a slash or skip some control characters, which
            // would make them see a different host than this parser does, so such an address is
            // turned down outright.
            if (u <= 32 || u == 127 || c == '\\') return std::nullopt;
        }
        if (url.size() < 8 || lower(url.substr(0, 8)) != "https://") return std::nullopt;
        std::string_view rest = url.substr(8);
        auto end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        // An "@" would mean user information precedes the host, and text placed there can look
        // like the host itself.
        if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
        std::string host;
        std::string_view port_text;
        // An IPv6 literal holds colons of its own, so the port can be looked for only after the
        // closing bracket. The brackets stay part of the host.
        if (authority.front() == '[') {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = lower(authority.substr(0, close + 1));
            if (!all_of(std::string_view(host).substr(1, host.size() - 2), is_address_char))
                return std::nullopt;
            auto after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                port_text = after.substr(1);
            }
        } else {
            auto colon = authority.find(':');
            host = lower(authority.substr(0, colon));
            if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
            if (host.empty() || !all_of(host, [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
                }))
                return std::nullopt;
        }
        int port = 443;
        // The second test catches a colon with no digits after it, where port_text is empty just
        // as it is when no port was given; that form is refused, not read as 443.
        if (!port_text.empty() || authority.back() == ':') {
            if (port_text.empty() || port_text.size() > 5 || !all_of(port_text, [](char c) {
                    return std::isdigit(static_cast<unsigned char>(c)) != 0;
                }))
                return std::nullopt;
            // At most five digits get this far, so the largest value is 99999 and std::stoi cannot
            // overflow. Leading zeros vanish here, so "0443" compares equal to 443.
            port = std::stoi(std::string(port_text));
            if (port < 1 || port > 65535) return std::nullopt;
        }
        if (port == 443) return "https://" + host;
        return fmt::format("https://{}:{}", host, port);
    } catch (...) {
        return std::nullopt;
    }
}

std::string validate_verification_uri(std::string_view uri,
                                      const std::vector<std::string>& allowed_origins) {
    auto origin = https_origin_of(uri);
    if (!origin) refuse("verification page is not an https address");
    // Allowed entries go through the same reduction as the address, so differences in case, path
    // or a written default port do not matter. An entry that is not an https address is skipped,
    // and an empty list refuses every address. The return value is the address as received, not
    // its reduced form.
    for (const auto& allowed : allowed_origins) {
        auto candidate = https_origin_of(allowed);
        if (candidate && *candidate == *origin) return std::string(uri);
    }
    refuse(fmt::format("verification page origin {} is not one this device trusts", *origin));
}

}  // namespace quillmarsh::broker
