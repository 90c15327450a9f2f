/*
 * Answers a device agent's calls from state kept in memory, with a second, token-checked admin
 * surface that changes and reads that state. A broker request first passes pre_route, which
 * records it and may answer it from a script; otherwise its handler locks mutex_ and, on device
 * routes, finds the device by its bearer token. Enrolment creates the device and token, and a
 * posture report must follow before connect gives out the grant. An approved sign-in mints a
 * session and a one-time enrolment code, which enrolment and identity then accept. Member helpers
 * that take no lock themselves expect the caller to hold mutex_.
 */
#include "standin.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace quillmarsh::standin {

namespace {

constexpr const char* SERVER_KEY = "2o7rOnIS3f/m0wuYIjb2hCEjwxYL2dmM3ULbBN3bYEs=";

// The east-west scope a broker grades flow records against when the
// configuration names none: the private IPv4 ranges and unique-local IPv6.
const std::vector<std::string> DEFAULT_FLOW_SCOPE = {"10.0.0.0/8", "172.16.0.0/12",
                                                     "192.168.0.0/16", "fc00::/7"};

// Whether `address` (IPv4 or IPv6 text, IPv4-mapped IPv6 read as IPv4) lies
// in `cidr`; false for anything unreadable.
bool in_cidr(const std::string& address, const std::string& cidr) {
    auto parse = [](std::string text, unsigned char out[16], bool& v4) {
        std::memset(out, 0, 16);
        v4 = false;
        if (::inet_pton(AF_INET, text.c_str(), out + 12) == 1) {
            out[10] = out[11] = 0xFF;
            v4 = true;
            return true;
        }
        if (::inet_pton(AF_INET6, text.c_str(), out) != 1) return false;
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        v4 = std::memcmp(out, mapped, 12) == 0;
        return true;
    };
    const auto slash = cidr.find('/');
    unsigned char a[16], net[16];
    bool a_v4 = false, net_v4 = false;
    if (!parse(address, a, a_v4) || !parse(cidr.substr(0, slash), net, net_v4)) return false;
    // The families must agree; otherwise an IPv6 range with a short prefix could take in mapped
    // IPv4 addresses.
    if (a_v4 != net_v4) return false;
    // A range without a slash is a single address, so all 128 bits are compared.
    int bits = slash == std::string::npos ? 128 : std::atoi(cidr.c_str() + slash + 1);
    // An IPv4 prefix counts from byte 12 of the common form, so the 96 bits before it are added:
    // /12 becomes 108.
    if (net_v4 && slash != std::string::npos) bits += 96;
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        const unsigned char mask =
            bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
        if ((a[i] & mask) != (net[i] & mask)) return false;
    }
    return true;
}

// Gives two lowercase digits for each byte, so 24 bytes make 48 characters. The small buffer holds
// the two digits and a NUL.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    RAND_bytes(buf.data(), static_cast<int>(buf.size()));
    std::string out;
    char hex[3];
    for (auto b : buf) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

// Makes a code such as BCDF-GHJK for a person to type. The alphabet has 20 consonants and no
// vowels or digits, so codes do not form words or mix up 0 with O.
std::string user_code() {
    static const char letters[] = "BCDFGHJKLMNPQRSTVWXZ";
    unsigned char buf[8];
    RAND_bytes(buf, sizeof buf);
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == 4) out += '-';
        out += letters[buf[i] % 20];
    }
    return out;
}

// UTC in whole seconds, with every field at a fixed width. Two such strings therefore compare as
// text in time order, which documents_for and flows rely on for expiry.
std::string iso(Clock::time_point t) {
    std::time_t secs = Clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

void answer(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Ordinary refusals carry the sentence as a plain string under detail; the sign-in routes use the
// structured form of refuse_sign_in instead.
void refuse(httplib::Response& res, int status, const std::string& detail) {
    answer(res, status, Json{{"detail", detail}});
}

// Here detail is an object with a machine-readable code beside the message. The interval is added
// only when the caller gives one, as slow_down does.
void refuse_sign_in(httplib::Response& res, int status, const std::string& code,
                    const std::string& message, std::optional<int> interval = std::nullopt) {
    Json detail = {{"error", code}, {"message", message}};
    if (interval) detail["interval"] = *interval;
    answer(res, status, Json{{"detail", detail}});
}

// Gives nothing both for text that is not JSON and for JSON that is no object, so callers can look
// up fields without a type check.
std::optional<Json> body_json(const httplib::Request& req) {
    Json value = Json::parse(req.body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// A missing field and one that is not a string both read as empty, so callers need a single test
// for "not given".
std::string text_of(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns what follows the seven characters of the scheme. Without that exact prefix the result is
// empty, which device_for_token treats as no credential.
std::string bearer(const httplib::Request& req) {
    auto header = req.get_header_value("Authorization");
    if (header.rfind("Bearer ", 0) != 0) return {};
    return header.substr(7);
}

// Splits a version into numbers and drops any pre-release or build suffix: 1.10.2-rc1 becomes 1,
// 10, 2. One unreadable part empties the whole result, which update_manifest takes as "cannot be
// ordered".
std::vector<long> version_parts(const std::string& v) {
    std::vector<long> parts;
    std::stringstream in(v.substr(0, v.find_first_of("-+")));
    std::string item;
    while (std::getline(in, item, '.')) {
        try {
            parts.push_back(std::stol(item));
        } catch (...) {
            return {};
        }
    }
    return parts;
}

// Base64 through OpenSSL's block codec; padding-aware.
std::string decode_base64(const std::string& text) {
    if (text.empty()) return {};
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    // The decoder returns a negative number for characters outside the alphabet and for a length
    // that is not a multiple of four.
    if (n < 0) throw std::runtime_error("bad base64");
    // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here. "QQ==" decodes to 3
    // bytes, and less its two pads leaves the single byte A.
    std::size_t pad = 0;
    if (text.size() >= 1 && text.back() == '=') ++pad;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// The grant served until a configuration replaces it. The text is split around SERVER_KEY because
// a raw string literal cannot take in a constant.
Json default_grant() {
    return Json::parse(std::string(R"({
        "connectable": true, "blocked_reason": null, "multi_site": false,
        "home_site_id": "hq", "preferred_site_id": "hq", "on_fallback_site": false,
        "assigned_client_ip": "100.64.0.2/32",
        "sites": [{"site_id": "hq", "name": "Head office", "region": "local",
                   "target_host": "127.0.0.1", "target_port": 51820,
                   "server_public_key": ")") +
                       SERVER_KEY + R"(", "connectable": true, "persistent_keepalive": 25}],
        "allowed_apps": [{"id": "wiki", "name": "Team wiki", "host": "10.64.0.10",
                          "host_kind": "ip", "port": 443, "protocol": "tcp", "site_id": "hq"}]})");
}

}  // namespace

// The start-up key gets -1 uses, which means no limit. apply_config can add further keys beside
// it.
Standin::Standin(std::string provisioning_key, std::string admin_token, bool auto_approve)
    : admin_token_(std::move(admin_token)), auto_approve_(auto_approve) {
    provisioning_keys_[provisioning_key] = -1;
    grant_ = default_grant();
    sign_in_sources_ = Json::parse(
        R"([{"id": "corp", "name": "Corporate sign-in", "available": true, "reason": null, "flow": "oidc"}])");
}

// Called once the port is bound. device_authorize builds the sign-in page's address from this
// value unless a verification origin was configured.
void Standin::set_origin(std::string origin) {
    std::lock_guard<std::mutex> lock(mutex_);
    origin_ = std::move(origin);
}

void Standin::stop() {
    {
        // The flag changes under the lock so that a request just about to wait in pre_route cannot
        // miss both the flag and the notification.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
}

// Each section is optional, and an absent one leaves its state alone. Sections apply from top to
// bottom and a missing or ill-typed field throws, so those before it have already taken effect. It
// locks mutex_ itself, so no caller may hold it.
void Standin::apply_config(const Json& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Adds to the known keys or resets the count of one already there; no key is removed. Uses of
    // -1 means no limit, and 0 lets only devices that are already known enrol again.
    if (c.contains("provisioning_keys"))
        for (const auto& k : c["provisioning_keys"])
            provisioning_keys_[k.at("key").get<std::string>()] = k.value("uses", -1);
    if (c.contains("require_enrollment_code"))
        require_code_ = c["require_enrollment_code"].get<bool>();
    if (c.contains("auto_approve")) auto_approve_ = c["auto_approve"].get<bool>();
    if (c.contains("auto_approve_principal"))
        auto_principal_ = c["auto_approve_principal"].get<std::string>();
    if (c.contains("org_id")) org_id_ = c["org_id"].get<std::string>();
    if (c.contains("sign_in")) {
        const auto& s = c["sign_in"];
        // The current value is passed as the default, so a partial sign_in section changes only
        // what it names.
        sign_in_interval_ = s.value("interval", sign_in_interval_);
        sign_in_ttl_ = s.value("ttl_seconds", sign_in_ttl_);
        session_ttl_ = s.value("session_ttl_seconds", session_ttl_);
        slow_down_increment_ = s.value("slow_down_increment", slow_down_increment_);
        enforce_interval_ = s.value("enforce_interval", enforce_interval_);
        if (s.contains("sources")) sign_in_sources_ = s["sources"];
        if (s.contains("verification_origin")) {
            // Null is not the same as absent: it drops the override, and sign-in pages go back to
            // the broker's own origin.
            if (s["verification_origin"].is_null())
                verification_origin_.reset();
            else
                verification_origin_ = s["verification_origin"].get<std::string>();
        }
    }
    if (c.contains("grant")) grant_ = c["grant"];
    if (c.contains("support_bundle_ids")) bundle_ids_ = c["support_bundle_ids"].get<bool>();
    if (c.contains("flow_scope")) {
        // An array replaces the scope, and an empty one puts every record out of scope. Any other
        // value, such as null, brings back the default ranges.
        flow_scope_.clear();
        if (c["flow_scope"].is_array())
            for (const auto& range : c["flow_scope"])
                flow_scope_.push_back(range.get<std::string>());
        else
            flow_scope_ = DEFAULT_FLOW_SCOPE;
    }
    if (c.contains("posture")) {
        const auto& p = c["posture"];
        if (p.contains("required_signals")) {
            // Null removes the requirements, after which a report passes whatever it says, unless
            // a verdict is forced below.
            if (p["required_signals"].is_null())
                required_signals_.reset();
            else
                required_signals_ = p["required_signals"];
        }
        if (p.contains("verdict")) {
            // A forced verdict overrides the grading of later reports. Verdicts already stored on
            // devices stay until those devices report again.
            if (p["verdict"].is_null())
                forced_verdict_.reset();
            else
                forced_verdict_ = p["verdict"].get<std::string>();
        }
    }
    if (c.contains("agent_policy")) agent_policy_ = c["agent_policy"];
    if (c.contains("host_policy")) host_policy_ = c["host_policy"];
    if (c.contains("update")) {
        update_ = c["update"];
        // The old bytes go first, so a new release is never served with the previous one's
        // artifact or signature.
        artifact_.clear();
        signature_.clear();
        if (update_.is_object()) {
            if (update_.contains("artifact_base64"))
                artifact_ = decode_base64(update_["artifact_base64"].get<std::string>());
            // Makes filler of a given length without sending it: size 5 gives AAAAA, or five of
            // the first character of artifact_fill. It runs after the Base64 case and so wins when
            // both are given.
            if (update_.contains("artifact_size"))
                artifact_ = std::string(update_["artifact_size"].get<std::size_t>(),
                                        update_.value("artifact_fill", std::string("A")).at(0));
            if (update_.contains("signature_base64"))
                signature_ = decode_base64(update_["signature_base64"].get<std::string>());
        }
    }
    if (c.contains("enrollment_codes"))
        for (const auto& e : c["enrollment_codes"]) {
            // Without a device_id the code works for any device at enrolment, but identity refuses
            // it. Giving a code that already exists replaces its entry.
            EnrollmentCode code;
            code.principal = e.at("principal").get<std::string>();
            if (e.contains("device_id") && e["device_id"].is_string())
                code.device_id = e["device_id"].get<std::string>();
            if (e.contains("directory_user_id"))
                code.directory_user_id = e["directory_user_id"].get<std::string>();
            codes_[e.at("code").get<std::string>()] = code;
        }
    if (c.contains("scripts"))
        for (const auto& s : c["scripts"]) {
            // Scripts are appended and pre_route takes the first that matches, so an older script
            // hides a newer one for the same path until it is used up or cleared.
            Script script;
            script.method = s.value("method", std::string());
            script.path = s.at("path").get<std::string>();
            script.status = s.value("status", 200);
            // The json field is served serialised and wins over body, which is sent exactly as
            // given and so may be malformed on purpose.
            if (s.contains("json"))
                script.body = s["json"].dump();
            else
                script.body = s.value("body", std::string("{}"));
            script.content_type = s.value("content_type", std::string("application/json"));
            script.hang_seconds = s.value("hang_seconds", 0.0);
            script.location = s.value("location", std::string());
            script.times = s.value("times", -1);
            scripts_.push_back(script);
        }
}

// --- request plumbing ------------------------------------------------------

httplib::Server::HandlerResponse Standin::pre_route(const httplib::Request& req,
                                                    httplib::Response& res) {
    // A unique_lock and not a lock_guard, because the wait below has to let go of the mutex while
    // it sleeps.
    std::unique_lock<std::mutex> lock(mutex_);
    // The last field says only that an Authorization header was present, not that its token was
    // accepted. Every request is recorded, including those a script answers and those that match
    // no route.
    Recorded record{req.method, req.path, {}, req.has_header("Authorization")};
    // The query is cut from the raw target and kept undecoded, since req.path does not contain it.
    auto q = req.target.find('?');
    if (q != std::string::npos) record.query = req.target.substr(q + 1);
    requests_.push_back(record);

    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
        // The path must match exactly; an empty method matches any.
        if (it->path != req.path || (!it->method.empty() && it->method != req.method)) continue;
        // A copy, because the entry may be erased on the next line, and the list may change while
        // the wait has the mutex released.
        Script script = *it;
        // Counts down the limited scripts. With times 2 the first match leaves 1, the second
        // reaches 0 and removes the entry, and the third goes on to later scripts or the real
        // route. Zero or less from the start means no limit.
        if (it->times > 0 && --it->times == 0) scripts_.erase(it);
        // Sleeps with mutex_ released, so other requests go on meanwhile. stop() ends the wait
        // early, and either way the scripted answer is then sent.
        if (script.hang_seconds > 0)
            stop_cv_.wait_for(
                lock, std::chrono::milliseconds(static_cast<long>(script.hang_seconds * 1000)),
                [this] { return stopping_; });
        res.status = script.status;
        if (!script.location.empty()) res.set_header("Location", script.location);
        // The request body may be unread: this connection cannot carry another.
        res.set_header("Connection", "close");
        res.set_content(script.body, script.content_type.c_str());
        return httplib::Server::HandlerResponse::Handled;
    }
    // Lets the server go on to the registered handlers.
    return httplib::Server::HandlerResponse::Unhandled;
}

// Returns null when there is no usable token. The pointer leads into devices_, so it may be used
// only while the caller holds mutex_.
Device* Standin::device_for_token(const httplib::Request& req) {
    auto token = bearer(req);
    auto it = tokens_.find(token);
    if (token.empty() || it == tokens_.end()) return nullptr;
    // Cannot miss: enroll writes the token entry together with its device, and nothing here
    // removes a device.
    return &devices_.at(it->second);
}

// On failure it fills in the response itself and returns null, so a handler simply returns. The
// checks run from unknown token (401) to revoked (401) to another device's id in the path (403).
// An empty path_device skips the last check, for routes with no id in their path.
Device* Standin::authorize_device(const httplib::Request& req, httplib::Response& res,
                                  const std::string& path_device) {
    Device* device = device_for_token(req);
    if (!device) {
        refuse(res, 401, "This device's registration isn't recognised.");
        return nullptr;
    }
    if (device->revoked) {
        refuse(res, 401, "This device's registration was revoked.");
        return nullptr;
    }
    if (!path_device.empty() && device->id != path_device) {
        refuse(res, 403, "That device id doesn't belong to this credential.");
        return nullptr;
    }
    return device;
}

// Collects the per-device documents that connect and heartbeat both merge into their answers, so a
// change reaches the agent by whichever call comes first.
Json Standin::documents_for(const Device& device) const {
    Json docs = Json::object();
    if (!device.diagnostics.is_null()) docs["diagnostics"] = device.diagnostics;
    if (required_signals_) docs["posture_requirements"] = Json{{"signals", *required_signals_}};
    if (!agent_policy_.is_null()) docs["agent_policy"] = agent_policy_;
    // Works on a copy: an expired window is hidden from this answer but stays stored. The
    // comparison is on text, which holds for times in the form iso() writes.
    Json window = device.flow_window;
    if (window.is_object() && window.contains("expires_at") && window["expires_at"].is_string() &&
        window["expires_at"].get<std::string>() <= iso(Clock::now()))
        window = nullptr;
    // Present in every answer, so the agent is told outright that collection is off and need not
    // infer it from a missing field.
    docs["flow_collection"] = window.is_null() ? Json{{"enabled", false}} : window;
    return docs;
}

// Starts at pass. A required signal that is missing or not a boolean lowers it to warn, and one
// that is false sets fail. Since warn replaces only pass, a fail sticks: a missing signal and then
// a false one go pass, warn, fail, and the reverse order also ends at fail.
Json Standin::grade(const Json& signals) const {
    std::string verdict = "pass";
    if (required_signals_) {
        for (const auto& name : *required_signals_) {
            auto it = signals.find(name.get<std::string>());
            if (it == signals.end() || !it->is_boolean()) {
                if (verdict == "pass") verdict = "warn";
            } else if (!it->get<bool>()) {
                verdict = "fail";
            }
        }
    }
    // Comes after the grading, so a test can fix the outcome whatever the device sends.
    if (forced_verdict_) verdict = *forced_verdict_;
    Json out = {{"verdict", verdict}};
    // Echoes only these signals, and only when they are booleans; other fields in the report do
    // not come back.
    for (auto key : {"disk_encrypted", "screen_lock", "av_present", "av_healthy", "os_patch_ok"}) {
        auto it = signals.find(key);
        if (it != signals.end() && it->is_boolean()) out[key] = *it;
    }
    auto os = signals.find("os_version");
    if (os != signals.end() && os->is_string()) out["os_version"] = *os;
    return out;
}

// --- broker surface --------------------------------------------------------

void Standin::enroll(const httplib::Request& req, httplib::Response& res) {
    // All refusals come before the first change, so a failed enrolment uses up neither a key nor a
    // code and leaves an existing device as it was.
    std::lock_guard<std::mutex> lock(mutex_);
    auto body = body_json(req);
    if (!body) return refuse(res, 400, "Enrolment needs a JSON body.");
    auto key = text_of(*body, "provisioning_key");
    auto id = text_of(*body, "device_id");
    auto principal = text_of(*body, "user_principal");
    auto code_text = text_of(*body, "enrollment_code");
    auto wg = text_of(*body, "wg_public_key");
    // 44 is the Base64 length of a 32-byte key. The comparison of the two empty() results is true
    // when both identities are given or both are missing, so exactly one gets through.
    if (id.empty() || wg.size() != 44 || principal.empty() == code_text.empty())
        return refuse(res, 400, "Enrolment needs a device id, a key and exactly one identity.");
    auto k = provisioning_keys_.find(key);
    if (key.empty() || k == provisioning_keys_.end())
        return refuse(res, 403, "That provisioning key isn't valid.");
    if (require_code_ && !principal.empty())
        return refuse(res, 403, "Your organization requires an enrolment code to set up a device.");
    // A known device may enrol again even with a used-up key, because only new devices count
    // against it.
    bool known = devices_.count(id) > 0;
    if (!known && k->second == 0)
        return refuse(res, 403, "That provisioning key has been used up.");
    // Points into codes_, so that the code can be marked used once everything else is settled.
    EnrollmentCode* code = nullptr;
    if (!code_text.empty()) {
        auto c = codes_.find(code_text);
        if (c == codes_.end() || c->second.used || c->second.withdrawn ||
            (c->second.device_id && *c->second.device_id != id))
            return refuse(res, 403, "That enrolment code isn't valid for this device.");
        code = &c->second;
    }
    // Only a new device costs a use, and only on a limited key; -1 stays -1.
    if (!known && k->second > 0) --k->second;
    Device& device = devices_[id];
    // Drops the device's earlier token, so only the latest one is accepted. This has to happen
    // before device.token is overwritten.
    if (!device.token.empty()) tokens_.erase(device.token);
    device.id = id;
    device.token = "dt-" + random_hex(24);
    // Enrolling again lifts a revocation. The verdict, flow window and other documents from before
    // are kept.
    device.revoked = false;
    device.platform = text_of(*body, "platform");
    device.wg_public_key = wg;
    device.hostname = text_of(*body, "hostname");
    device.agent_version = text_of(*body, "agent_version");
    // A code proves who the user is and binds the device to that principal. A name merely claimed
    // in the request stays unbound, and identity may replace it later.
    if (code) {
        code->used = true;
        device.principal = code->principal;
        device.principal_bound = true;
    } else {
        device.principal = principal;
        device.principal_bound = false;
    }
    tokens_[device.token] = id;
    answer(res, 200,
           Json{{"device_token", device.token},
                {"device_uuid", id},
                {"org_id", org_id_},
                {"user_principal", *device.principal},
                {"principal_bound", device.principal_bound}});
}

// Tells an installer whether it must ask for an enrolment code. An unknown key gets true rather
// than an error.
void Standin::enroll_requirements(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto body = body_json(req);
    // The size check holds the caller to this one field, so a client that sends more about the
    // device is noticed.
    if (!body || body->size() != 1 || !body->contains("provisioning_key"))
        return refuse(res, 400, "This route takes the provisioning key and nothing else.");
    bool known = provisioning_keys_.count(text_of(*body, "provisioning_key")) > 0;
    answer(res, 200, Json{{"require_enrollment_code", require_code_ || !known}});
}

// Lets an enrolled device take on a principal through a code made for it, for instance the one a
// sign-in minted.
void Standin::identity(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* device = authorize_device(req, res, req.matches[1]);
    if (!device) return;
    auto body = body_json(req);
    auto code_text = body ? text_of(*body, "enrollment_code") : std::string();
    auto c = codes_.find(code_text);
    if (c == codes_.end() || c->second.used || c->second.withdrawn)
        return refuse(res, 403, "That enrolment code isn't valid.");
    // Only codes tied to a device are accepted here; a general one works at enrolment alone.
    if (!c->second.device_id)
        return refuse(res, 403, "That enrolment code isn't tied to a device.");
    if (*c->second.device_id != device->id)
        return refuse(res, 403, "That enrolment code belongs to a different device.");
    // A bound device may confirm its principal again but not switch to another. An unbound one
    // takes whatever the code says.
    if (device->principal_bound && device->principal != c->second.principal)
        return refuse(res, 409, "This device is already bound to someone else.");
    // Marked only after every check, so a refused attempt leaves the code usable.
    c->second.used = true;
    device->principal = c->second.principal;
    device->principal_bound = true;
    answer(res, 200, Json{{"user_principal", *device->principal}, {"principal_bound", true}});
}

void Standin::posture(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* device = authorize_device(req, res, req.matches[1]);
    if (!device) return;
    auto body = body_json(req);
    if (!body || !body->contains("signals") || !(*body)["signals"].is_object())
        return refuse(res, 400, "A posture report needs its signals.");
    Json graded = grade((*body)["signals"]);
    // Kept on the device because connect decides by it and heartbeat reports it back.
    device->verdict = graded["verdict"].get<std::string>();
    answer(res, 200, graded);
}

void Standin::connect(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* device = authorize_device(req, res, req.matches[1]);
    if (!device) return;
    // Posture has to be reported at least once after the device first enrols. Of the graded
    // verdicts only fail blocks; warn connects as pass does.
    if (!device->verdict)
        return refuse(res, 403, "This device hasn't reported its security checks yet.");
    if (*device->verdict == "fail")
        return refuse(res, 403, "This device doesn't meet your organization's security policy.");
    // A copy, so merging this device's documents does not leak them into the grant other devices
    // get. A document replaces a grant field of the same name.
    Json out = grant_;
    Json docs = documents_for(*device);
    for (auto it = docs.begin(); it != docs.end(); ++it) out[it.key()] = it.value();
    answer(res, 200, out);
}

void Standin::heartbeat(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* device = authorize_device(req, res, req.matches[1]);
    if (!device) return;
    // The verdict is null until the first posture report, so the agent can tell "not graded yet"
    // from a result.
    Json out = {{"posture_verdict", device->verdict ? Json(*device->verdict) : Json(nullptr)},
                {"preferred_site_id", grant_.value("preferred_site_id", Json(nullptr))}};
    Json docs = documents_for(*device);
    for (auto it = docs.begin(); it != docs.end(); ++it) out[it.key()] = it.value();
    answer(res, 200, out);
}

void Standin::flows(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* device = authorize_device(req, res, req.matches[1]);
    if (!device) return;
    std::string window_id = req.matches[2];
    const Json& window = device->flow_window;
    // A window accepts reports while its id matches and its expiry has not passed; one without a
    // text expiry stays open until it is replaced or removed. A device with no window ends up here
    // too and gets the 409.
    bool live = window.is_object() && window.value("window_id", std::string()) == window_id &&
                !(window.contains("expires_at") && window["expires_at"].is_string() &&
                  window["expires_at"].get<std::string>() <= iso(Clock::now()));
    if (!live) return refuse(res, 409, "There's no open flow window with that id.");
    auto body = body_json(req);
    if (!body || !body->contains("records") || !(*body)["records"].is_array())
        return refuse(res, 400, "A flow report needs its records.");
    auto count = (*body)["records"].size();
    // A window that names no limit counts as 0, so only an empty report would fit.
    auto cap = window.value("max_records_per_report", 0);
    if (count > static_cast<std::size_t>(cap))
        return refuse(res, 400, "That report has more records than the window allows.");
    // Graded like a broker: a record whose peer lies outside the east-west
    // scope is discarded and counted, never stored.
    std::size_t out_of_scope = 0;
    for (const auto& record : (*body)["records"]) {
        // A record that is no object, or has no remote_ip, gives an empty address. in_cidr rejects
        // that, so the record counts as out of scope.
        const std::string peer =
            record.is_object() ? record.value("remote_ip", std::string()) : std::string();
        const bool internal =
            std::any_of(flow_scope_.begin(), flow_scope_.end(),
                        [&](const std::string& range) { return in_cidr(peer, range); });
        if (!internal) ++out_of_scope;
    }
    // Kept as the whole body received, for tests to read through /admin/state; the scope decides
    // only the counts in the answer.
    flow_reports_.push_back(
        Json{{"device_id", device->id}, {"window_id", window_id}, {"body", *body}});
    // The two counts add up to the records sent: of 5 records with 2 outside the scope, 3 are
    // accepted.
    answer(res, 200,
           Json{{"accepted", count - out_of_scope},
                {"out_of_scope", out_of_scope},
                {"dropped", 0},
                {"capped", false},
                {"cap", 50000},
                {"window_id", window_id}});
}

void Standin::log_tail(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* device = authorize_device(req, res, req.matches[1]);
    if (!device) return;
    std::string request_id = req.matches[2];
    auto body = body_json(req);
    if (!body) return refuse(res, 400, "A log-tail answer needs a JSON body.");
    // Stored even when no request with this id is open.
    log_tails_.push_back(
        Json{{"device_id", device->id}, {"request_id", request_id}, {"body", *body}});
    // Answered: stop asking.
    auto& diag = device->diagnostics;
    // Removes the request only if its id is the one just answered, so a newer request set in the
    // meantime is still served. The type checks are there because the admin surface stores
    // diagnostics of any shape.
    if (diag.is_object() && diag.contains("log_tail_request") &&
        diag["log_tail_request"].is_object() &&
        diag["log_tail_request"].value("request_id", std::string()) == request_id)
        diag.erase("log_tail_request");
    answer(res, 200, Json{{"accepted", true}});
}

void Standin::update_manifest(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* device = authorize_device(req, res, req.matches[1]);
    if (!device) return;
    auto body = body_json(req);
    std::string channel = body ? text_of(*body, "channel") : std::string();
    std::string current = body ? text_of(*body, "current_version") : std::string();
    // The answer when nothing is on offer. The channel is the one the device asked for, or stable.
    Json out = {{"available", false},
                {"channel", channel.empty() ? "stable" : channel},
                {"reason", nullptr}};
    if (update_.is_object()) {
        std::string version = update_.value("version", std::string());
        auto offered = version_parts(version);
        auto running = version_parts(current);
        // Compares number by number, so 1.10.0 is newer than 1.9.3, which a text comparison would
        // get wrong. If either version is unreadable, any difference counts as an update.
        bool newer = offered.empty() || running.empty() ? version != current : offered > running;
        if (newer) {
            // The size is that of the bytes actually held, while sha256 and the signed fields are
            // passed on as configured and not checked against them. A test can therefore serve a
            // manifest that does not fit its artifact.
            out = Json{{"available", true},
                       {"version", version},
                       {"channel", update_.value("channel", out["channel"].get<std::string>())},
                       {"reason", nullptr},
                       {"size_bytes", artifact_.size()},
                       {"release_notes_url", update_.value("release_notes_url", Json(nullptr))},
                       {"mandatory", update_.value("mandatory", false)},
                       {"sha256", update_.value("sha256", Json(nullptr))}};
            if (update_.contains("signed_manifest_base64"))
                out["signed_manifest"] = update_["signed_manifest_base64"];
            if (update_.contains("manifest_signature_base64"))
                out["manifest_signature"] = update_["manifest_signature_base64"];
        } else if (update_.contains("reason")) {
            out["reason"] = update_["reason"];
        }
    }
    answer(res, 200, out);
}

// Serves both download routes; the flag picks the detached signature over the artifact.
void Standin::update_download(const httplib::Request& req, httplib::Response& res, bool signature) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* device = authorize_device(req, res, req.matches[1]);
    if (!device) return;
    // Only the release now configured can be fetched, so a manifest obtained before a change of
    // update leads to a 404 here.
    if (!update_.is_object() ||
        req.get_param_value("version") != update_.value("version", std::string()))
        return refuse(res, 404, "No such release.");
    res.status = 200;
    res.set_content(signature ? signature_ : artifact_, "application/octet-stream");
}

void Standin::support_bundle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The path carries no device id, so the token alone decides whose bundle this is.
    Device* device = authorize_device(req, res, "");
    if (!device) return;
    if (!req.is_multipart_form_data() || !req.has_file("bundle"))
        return refuse(res, 400, "The upload has no bundle.");
    // A missing manifest field reads as empty text, which fails to parse and so ends in the 422
    // below.
    Json manifest = Json::parse(req.get_file_value("manifest").content, nullptr, false);
    // Comparing as Json values demands the boolean true; the text "true" or the number 1 does not
    // count, and neither makes value() throw.
    bool applied = manifest.is_object() && manifest.contains("redaction") &&
                   manifest["redaction"].is_object() &&
                   manifest["redaction"].value("applied", Json(false)) == Json(true);
    if (!applied)
        return refuse(res, 422,
                      "The bundle's manifest doesn't declare that redaction was applied.");
    auto file = req.get_file_value("bundle");
    // counter_ is shared with request references and flow windows, so ids are unique but may skip
    // numbers.
    std::string id = "bnd-" + std::to_string(++counter_);
    // The digest of exactly the bytes received, so a test can hold the
    // device's reference against what arrived.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(file.content.data(), file.content.size(), digest, &length, EVP_sha256(), nullptr);
    std::string sha256;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        sha256 += pair;
    }
    // Only the description, digest and manifest are kept; the bundle's content is dropped once
    // hashed.
    bundles_.push_back(Json{{"bundle_id", id},
                            {"device_id", device->id},
                            {"filename", file.filename},
                            {"content_type", file.content_type},
                            {"size", file.content.size()},
                            {"sha256", sha256},
                            {"manifest", manifest}});
    Json out = {{"received_bytes", file.content.size()}};
    // Can be switched off by support_bundle_ids, so a test can see how the agent copes with an
    // answer that names no bundle.
    if (bundle_ids_) out["bundle_id"] = id;
    answer(res, 200, out);
}

void Standin::host_policy(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* device = authorize_device(req, res, req.matches[1]);
    if (!device) return;
    // The device's own policy wins; a null one falls back to the policy shared by all devices.
    const Json& policy = device->host_policy.is_null() ? host_policy_ : device->host_policy;
    if (policy.is_null()) return refuse(res, 404, "No host policy was set for this device.");
    answer(res, 200, policy);
}

// Serves two routes that differ only in kind, which is both the prefix of the reference and the
// choice of list: "ans" goes to the connection answers, anything else to the access requests.
void Standin::user_request(const httplib::Request& req, httplib::Response& res, const char* kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* device = authorize_device(req, res, req.matches[1]);
    if (!device) return;
    auto body = body_json(req);
    if (!body) return refuse(res, 400, "That request needs a JSON body.");
    std::string reference = std::string(kind) + "-" + std::to_string(++counter_);
    Json record = {{"device_id", device->id}, {"reference", reference}, {"body", *body}};
    (std::string(kind) == "ans" ? connection_answers_ : access_requests_).push_back(record);
    answer(res, 200, Json{{"reference", reference}});
}

// --- sign-in surface -------------------------------------------------------

Json Standin::mint_sign_in_grant(SignInFlow& flow) {
    // Turns an approved flow into a session and an enrolment code, and returns the body that
    // carries both. The caller holds mutex_.
    auto now = Clock::now();
    std::string code = "ec-" + random_hex(12);
    EnrollmentCode enrollment;
    enrollment.principal = flow.principal;
    enrollment.directory_user_id = flow.directory_user_id;
    // Tied to the device that began the sign-in, so the code is of no use on another one and meets
    // identity's demand for a device.
    enrollment.device_id = flow.device_id;
    codes_[code] = enrollment;
    std::string token = "st-" + random_hex(24);
    // The session remembers its code, so that revoking it can withdraw the code too. The issue
    // time stays fixed and caps later refreshes.
    Session session{flow.principal,
                    flow.directory_user_id,
                    flow.device_id,
                    code,
                    now,
                    now + std::chrono::seconds(session_ttl_)};
    sessions_[token] = session;
    // Makes the device code good for one grant; a repeated poll gets already_consumed.
    flow.state = SignInFlow::State::Consumed;
    return Json{{"session",
                 {{"access_token", token},
                  {"expires_at", iso(session.expires_at)},
                  {"principal", flow.principal},
                  {"directory_user_id", flow.directory_user_id}}},
                {"enrollment_code", code},
                {"enrollment_code_device_uuid", flow.device_id}};
}

void Standin::device_authorize(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked by hand and not with authorize_device, because sign-in clients expect the structured
    // error form.
    Device* device = device_for_token(req);
    if (!device || device->revoked)
        return refuse_sign_in(res, 401, "invalid_client", "This device isn't recognised.");
    SignInFlow flow;
    flow.device_code = "dc-" + random_hex(24);
    flow.user_code = user_code();
    flow.device_id = device->id;
    flow.expires_at = Clock::now() + std::chrono::seconds(sign_in_ttl_);
    flow.interval = sign_in_interval_;
    // The flow is approved from birth, so its first poll already brings the grant.
    if (auto_approve_) {
        flow.state = SignInFlow::State::Approved;
        flow.principal = auto_principal_;
        flow.directory_user_id = auto_directory_user_;
    }
    std::string page = verification_origin_.value_or(origin_) + "/device";
    // Stored under the secret device code that the agent polls with; the user code is only for the
    // person and has to be searched for.
    flows_[flow.device_code] = flow;
    answer(res, 200,
           Json{{"device_code", flow.device_code},
                {"user_code", flow.user_code},
                {"verification_uri", page},
                {"verification_uri_complete", page + "?user_code=" + flow.user_code},
                {"expires_at", iso(flow.expires_at)},
                {"interval", flow.interval}});
}

void Standin::device_lookup(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto body = body_json(req);
    std::string code = body ? text_of(*body, "user_code") : std::string();
    // The user code is not the map's key, hence the scan. An empty code finds nothing, since every
    // flow has one.
    bool known = std::any_of(flows_.begin(), flows_.end(),
                             [&](const auto& f) { return f.second.user_code == code; });
    if (!known) return refuse_sign_in(res, 400, "unknown_request", "That code isn't known.");
    answer(res, 200, Json{{"sources", sign_in_sources_}});
}

void Standin::device_token(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto body = body_json(req);
    auto it = flows_.find(body ? text_of(*body, "device_code") : std::string());
    if (it == flows_.end())
        return refuse_sign_in(res, 400, "unknown_request", "That sign-in isn't known.");
    SignInFlow& flow = it->second;
    auto now = Clock::now();
    using S = SignInFlow::State;
    // Tested before expiry, so a used sign-in keeps saying so even after its time has run out.
    if (flow.state == S::Consumed)
        return refuse_sign_in(res, 400, "already_consumed", "That sign-in was already used.");
    // The state is written back so that the admin view shows the expiry. Expiry also comes before
    // approval: a sign-in approved but not fetched in time yields no grant.
    if (flow.state == S::Expired || now >= flow.expires_at) {
        flow.state = S::Expired;
        return refuse_sign_in(res, 400, "expired_token", "That sign-in code ran out.");
    }
    if (flow.state == S::Denied)
        return refuse_sign_in(res, 400, "access_denied", "The sign-in was declined.");
    if (flow.state == S::Approved) return answer(res, 200, mint_sign_in_grant(flow));
    // The interval is in seconds and the factor is 800 ms, so polls may come at 80 percent of it:
    // with an interval of 5, anything under 4 seconds is too fast. The slack forgives timer
    // jitter, and a first poll is never too fast.
    bool too_fast = enforce_interval_ && flow.last_poll &&
                    now - *flow.last_poll < std::chrono::milliseconds(flow.interval * 800);
    // Updated on refused polls as well, so the wait is always measured from the latest attempt.
    flow.last_poll = now;
    if (flow.slow_down_next || too_fast) {
        flow.slow_down_next = false;
        // The longer interval stays with this flow and adds up: from 5 with an increment of 5, two
        // slow-downs lead to 15. The answer carries the new value.
        flow.interval += slow_down_increment_;
        return refuse_sign_in(res, 400, "slow_down", "Polling too fast.", flow.interval);
    }
    answer(res, 202, Json{{"status", "authorization_pending"}, {"interval", flow.interval}});
}

void Standin::session_introspect(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto body = body_json(req);
    auto it = sessions_.find(body ? text_of(*body, "session_token") : std::string());
    // Unknown, revoked and expired sessions look the same to the caller: a 200 that says inactive.
    if (it == sessions_.end() || it->second.revoked || Clock::now() >= it->second.expires_at)
        return answer(res, 200, Json{{"active", false}});
    answer(res, 200,
           Json{{"active", true},
                {"expires_at", iso(it->second.expires_at)},
                {"principal", it->second.principal}});
}

void Standin::session_refresh(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto body = body_json(req);
    auto it = sessions_.find(body ? text_of(*body, "session_token") : std::string());
    auto now = Clock::now();
    // A session can be stretched to at most 24 hours after it was issued. For an unknown session
    // the value is only a filler that avoids reading through the end iterator.
    auto ceiling = it == sessions_.end() ? now : it->second.issued_at + std::chrono::hours(24);
    if (it == sessions_.end() || it->second.revoked || now >= it->second.expires_at ||
        now >= ceiling)
        return refuse_sign_in(res, 401, "session_invalid", "Your sign-in has ended.");
    // With a lifetime of one hour, a refresh 23.5 hours after issue extends the session to hour
    // 24, not 24.5.
    it->second.expires_at = std::min(now + std::chrono::seconds(session_ttl_), ceiling);
    answer(res, 200,
           Json{{"expires_at", iso(it->second.expires_at)}, {"principal", it->second.principal}});
}

void Standin::session_revoke(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto body = body_json(req);
    auto it = sessions_.find(body ? text_of(*body, "session_token") : std::string());
    // An unknown token changes nothing yet still gets the same answer, so signing out twice does
    // no harm.
    if (it != sessions_.end()) {
        it->second.revoked = true;
        auto code = codes_.find(it->second.enrollment_code);
        // A code not yet used goes with its session, so it cannot enrol or bind a device after
        // sign-out. A used one is left alone, and the device keeps its principal.
        if (code != codes_.end() && !code->second.used) code->second.withdrawn = true;
    }
    answer(res, 200, Json{{"revoked", true}});
}

// --- registration ----------------------------------------------------------

void Standin::register_broker(httplib::Server& s) {
    using Req = const httplib::Request&;
    using Res = httplib::Response&;
    // The first group becomes req.matches[1], the device id, and the id pattern below becomes
    // matches[2]. Handlers rely on these positions, so a new group placed in front would shift
    // them.
    const std::string dev = R"(/api/v1/devices/([A-Za-z0-9._-]+))";
    const std::string id = R"(([A-Za-z0-9._-]+))";
    // Runs ahead of every route, which is how scripts can take over any path, even one that has no
    // handler.
    s.set_pre_routing_handler([this](Req req, Res res) { return pre_route(req, res); });
    s.Post("/api/v1/enroll", [this](Req q, Res r) { enroll(q, r); });
    s.Post("/api/v1/enroll/requirements", [this](Req q, Res r) { enroll_requirements(q, r); });
    s.Post(dev + "/identity", [this](Req q, Res r) { identity(q, r); });
    s.Post(dev + "/posture", [this](Req q, Res r) { posture(q, r); });
    s.Post(dev + "/connect", [this](Req q, Res r) { connect(q, r); });
    s.Post(dev + "/heartbeat", [this](Req q, Res r) { heartbeat(q, r); });
    s.Post(dev + "/flows/" + id, [this](Req q, Res r) { flows(q, r); });
    s.Post(dev + "/log-tails/" + id, [this](Req q, Res r) { log_tail(q, r); });
    s.Post(dev + "/updates/manifest", [this](Req q, Res r) { update_manifest(q, r); });
    s.Get(dev + "/updates/artifact", [this](Req q, Res r) { update_download(q, r, false); });
    s.Get(dev + "/updates/signature", [this](Req q, Res r) { update_download(q, r, true); });
    s.Get(dev + "/host-policy", [this](Req q, Res r) { host_policy(q, r); });
    s.Post(dev + "/connection-answers", [this](Req q, Res r) { user_request(q, r, "ans"); });
    s.Post(dev + "/access-requests", [this](Req q, Res r) { user_request(q, r, "req"); });
    s.Post("/api/v1/support/bundles", [this](Req q, Res r) { support_bundle(q, r); });
    s.Post("/api/v1/device/authorize", [this](Req q, Res r) { device_authorize(q, r); });
    s.Post("/api/v1/device/lookup", [this](Req q, Res r) { device_lookup(q, r); });
    s.Post("/api/v1/device/token", [this](Req q, Res r) { device_token(q, r); });
    s.Post("/api/v1/sessions/introspect", [this](Req q, Res r) { session_introspect(q, r); });
    s.Post("/api/v1/sessions/refresh", [this](Req q, Res r) { session_refresh(q, r); });
    s.Post("/api/v1/sessions/revoke", [this](Req q, Res r) { session_revoke(q, r); });
    // A fixed page that needs no token and ignores the user code in the query; approval goes
    // through the admin routes.
    s.Get("/device", [](Req, Res r) {
        r.set_content(
            "<html><body><p>Stand-in sign-in page. Approve a code through the admin "
            "surface.</p></body></html>",
            "text/html");
    });
}

// Wraps a handler so that it only has to return its JSON. The wrapper checks the admin token,
// parses the body and sends the result with 200. It takes no lock, because some handlers lock
// mutex_ themselves and others call apply_config, which does.
void Standin::admin(httplib::Server& server, const char* method, const char* pattern,
                    std::function<Json(const httplib::Request&, const Json&)> handler) {
    auto wrapped = [this, handler](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("X-Admin-Token") != admin_token_)
            return refuse(res, 401, "admin token required");
        // An empty body reads as an empty object, so GET and DELETE need not send one.
        Json body = req.body.empty() ? Json::object() : Json::parse(req.body, nullptr, false);
        if (body.is_discarded()) return refuse(res, 400, "admin body is not JSON");
        try {
            // Whatever the handler throws, such as at() on an unknown device or a missing field,
            // becomes a 400 with the exception's text.
            answer(res, 200, handler(req, body));
        } catch (const std::exception& e) {
            refuse(res, 400, e.what());
        }
    };
    // Anything other than GET or DELETE is registered as POST.
    std::string m = method;
    if (m == "GET")
        server.Get(pattern, wrapped);
    else if (m == "DELETE")
        server.Delete(pattern, wrapped);
    else
        server.Post(pattern, wrapped);
}

void Standin::register_admin(httplib::Server& s) {
    using Req = const httplib::Request&;
    admin(s, "GET", "/admin/requests", [this](Req, const Json&) {
        std::lock_guard<std::mutex> lock(mutex_);
        Json list = Json::array();
        for (const auto& r : requests_)
            list.push_back(Json{{"method", r.method},
                                {"path", r.path},
                                {"query", r.query},
                                {"authorized", r.authorized}});
        return Json{{"requests", list}};
    });
    admin(s, "DELETE", "/admin/requests", [this](Req, const Json&) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.clear();
        return Json::object();
    });
    admin(s, "POST", "/admin/config", [this](Req, const Json& body) {
        // Called without the lock, which apply_config takes and which must not be taken twice by
        // one thread.
        apply_config(body);
        return Json::object();
    });
    admin(s, "POST", "/admin/scripts", [this](Req, const Json& body) {
        // Wrapped as a list of one, so a single script goes through the same parsing and defaults
        // as a configuration file.
        apply_config(Json{{"scripts", Json::array({body})}});
        return Json::object();
    });
    admin(s, "DELETE", "/admin/scripts", [this](Req, const Json&) {
        std::lock_guard<std::mutex> lock(mutex_);
        scripts_.clear();
        return Json::object();
    });
    admin(s, "POST", "/admin/flow-window", [this](Req, const Json& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto id = body.at("device_id").get<std::string>();
        // Throws for a device that has not enrolled, so a window can be opened only after
        // enrolment.
        Device& device = devices_.at(id);
        // The default is worked out even when the body names a window, so the counter moves on
        // either way.
        std::string window_id = body.value("window_id", "w-" + std::to_string(++counter_));
        Json window = {
            {"enabled", true},
            {"window_id", window_id},
            {"expires_at",
             iso(Clock::now() + std::chrono::seconds(body.value("ttl_seconds", 3600)))},
            {"user_notice",
             body.value("user_notice",
                        std::string("Your IT team is recording this device's internal "
                                    "connections for a while."))},
            {"reason", body.value("reason", Json(nullptr))},
            {"requested_by", body.value("requested_by", std::string("admin@standin.test"))},
            {"submit_path", "/api/v1/devices/" + id + "/flows/" + window_id},
            {"max_records_per_report", body.value("max_records_per_report", 500)},
            {"report_interval_seconds", body.value("report_interval_seconds", 60)}};
        // Anything else given is served as is, so tests can serve hostile windows.
        for (auto& [key, value] : body.items())
            if (key != "device_id" && key != "ttl_seconds") window[key] = value;
        // Replaces any earlier window; reports under the old id then get a 409.
        device.flow_window = window;
        return window;
    });
    admin(s, "DELETE", "/admin/flow-window", [this](Req req, const Json&) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Null means no window, which documents_for turns into enabled false.
        devices_.at(req.get_param_value("device_id")).flow_window = nullptr;
        return Json::object();
    });
    admin(s, "POST", "/admin/diagnostics", [this](Req, const Json& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.at(body.at("device_id").get<std::string>()).diagnostics =
            body.value("diagnostics", Json(nullptr));
        return Json::object();
    });
    admin(s, "POST", "/admin/host-policy", [this](Req, const Json& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.at(body.at("device_id").get<std::string>()).host_policy =
            body.value("policy", Json(nullptr));
        return Json::object();
    });
    admin(s, "POST", "/admin/devices/revoke", [this](Req, const Json& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The token stays on record, so the device is told that it was revoked and not that it is
        // unknown.
        devices_.at(body.at("device_id").get<std::string>()).revoked = true;
        return Json::object();
    });
    admin(s, "POST", "/admin/enrollment-codes", [this](Req, const Json& body) {
        Json entry = body;
        // apply_config requires a code, so one is made up here, where it can also be returned to
        // the caller.
        if (!entry.contains("code")) entry["code"] = "ec-" + random_hex(8);
        apply_config(Json{{"enrollment_codes", Json::array({entry})}});
        return Json{{"code", entry["code"]}};
    });
    // Shared by the four sign-in routes: finds the flow by its user code under the lock, applies
    // the given change and returns the device id. The routes capture it by copy, because this
    // local is gone by the time they run.
    auto sign_in = [this](const Json& body, auto&& change) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto code = body.at("user_code").get<std::string>();
        for (auto& [_, flow] : flows_)
            if (flow.user_code == code) {
                change(flow);
                return Json{{"device_id", flow.device_id}};
            }
        throw std::runtime_error("no sign-in with that user code");
    };
    admin(s, "POST", "/admin/sign-in/approve", [this, sign_in](Req, const Json& body) {
        // Runs inside sign_in with mutex_ held, so reading the automatic principal and changing
        // the flow are covered. Nothing is minted yet; the agent's next poll does that.
        return sign_in(body, [&](SignInFlow& flow) {
            flow.state = SignInFlow::State::Approved;
            flow.principal = body.value("principal", auto_principal_);
            flow.directory_user_id = body.value("directory_user_id", auto_directory_user_);
        });
    });
    admin(s, "POST", "/admin/sign-in/deny", [sign_in](Req, const Json& body) {
        return sign_in(body, [](SignInFlow& flow) { flow.state = SignInFlow::State::Denied; });
    });
    admin(s, "POST", "/admin/sign-in/expire", [sign_in](Req, const Json& body) {
        return sign_in(body, [](SignInFlow& flow) { flow.state = SignInFlow::State::Expired; });
    });
    admin(s, "POST", "/admin/sign-in/slow-down", [sign_in](Req, const Json& body) {
        // Acts once: the next poll of a sign-in still pending gets slow_down and clears the flag.
        return sign_in(body, [](SignInFlow& flow) { flow.slow_down_next = true; });
    });
    // A snapshot for tests, taken under one lock so its parts agree with each other. Device
    // tokens, session tokens and device codes are left out.
    admin(s, "GET", "/admin/state", [this](Req, const Json&) {
        std::lock_guard<std::mutex> lock(mutex_);
        Json devices = Json::object();
        for (const auto& [id, d] : devices_)
            devices[id] = Json{{"principal", d.principal ? Json(*d.principal) : Json(nullptr)},
                               {"principal_bound", d.principal_bound},
                               {"revoked", d.revoked},
                               {"verdict", d.verdict ? Json(*d.verdict) : Json(nullptr)},
                               {"platform", d.platform},
                               {"hostname", d.hostname},
                               {"wg_public_key", d.wg_public_key},
                               {"flow_window", d.flow_window}};
        Json keys = Json::object();
        // Shows the uses left, with -1 for a key without a limit.
        for (const auto& [k, uses] : provisioning_keys_) keys[k] = uses;
        Json sign_ins = Json::array();
        for (const auto& [_, f] : flows_)
            sign_ins.push_back(Json{{"user_code", f.user_code},
                                    {"device_id", f.device_id},
                                    {"state", static_cast<int>(f.state)},
                                    {"interval", f.interval}});
        Json sessions = Json::array();
        for (const auto& [_, sess] : sessions_)
            sessions.push_back(Json{{"principal", sess.principal},
                                    {"device_id", sess.device_id},
                                    {"revoked", sess.revoked},
                                    {"expires_at", iso(sess.expires_at)}});
        return Json{{"devices", devices},
                    {"provisioning_keys", keys},
                    {"sign_ins", sign_ins},
                    {"sessions", sessions},
                    {"bundles", bundles_},
                    {"flow_reports", flow_reports_},
                    {"log_tails", log_tails_},
                    {"connection_answers", connection_answers_},
                    {"access_requests", access_requests_}};
    });
}

}  // namespace quillmarsh::standin
