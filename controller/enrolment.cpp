// Everything that can be checked is checked before the broker is asked: the
// broker offers a device no way to undo a registration.
#include "enrolment.h"

#include <openssl/rand.h>

#include <cstdio>

#include "broker/client.h"
#include "config_store.h"
#include "controller_texts.h"
#include "identity/device_key.h"
#include "identity/provisioning.h"
#include "platform/backends/tunnel_backend.h"
#include "platform/platform_dispatch.h"
#include "utils/config.h"
#include "utils/constants.h"
#include "utils/dryrun.h"
#include "utils/errors.h"
#include "utils/log_router.h"
#include "utils/secrets.h"

namespace quillmarsh::service {
namespace {

log_router::Logger controller_enroll_logger() {
    return log_router::get_logger("misc", "enrollment");
}

// A random (version 4) UUID in canonical form.
std::string new_uuid() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random source for a device id");
    // Fixes the version and variant bits and keeps the other 122 random. A byte 6 of 0xa7 becomes
    // 0x47, so the third group starts with 4; a byte 8 of 0xff becomes 0xbf, and the fourth group
    // always starts with 8, 9, a or b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

constexpr const char* IDENTITY_REASON =
    "Quillmarsh needs either an enrolment code or the name your workplace knows you by, and it "
    "can't use both.";
constexpr const char* NO_TUNNEL_REASON =
    "Quillmarsh can't set up a secure connection on this system yet.";
constexpr const char* UNFIT_STORE_REASON =
    "Quillmarsh can't store this device's credentials securely on this system, so it hasn't "
    "registered it. Nothing has been changed on your firewall.";
// Starts with a space because it is appended to the store's own reason text.
constexpr const char* PERSIST_SUFFIX =
    " This device is now registered with your firewall but can't use that registration. Fix "
    "the credential store and enroll again — it will re-use the same registration.";
constexpr const char* REQUIREMENT_UNKNOWN_REASON =
    "Quillmarsh couldn't ask your workplace whether an enrolment code is needed.";

}  // namespace

Enrolment::Enrolment(Sources sources, ConfigStore& config)
    : sources_(std::move(sources)), config_(config) {}

// Checks the input and the host first, then under the lock settles a key pair and a device id,
// registers them with the broker, stores the credentials, saves the identity and last calls
// registered(). A failed registration or credential store throws before the identity is saved.
Json Enrolment::enroll(const std::string& provisioning_key,
                       const std::optional<std::string>& principal,
                       const std::optional<std::string>& code) {
    const bool has_principal = principal && !principal->empty();
    const bool has_code = code && !code->empty();
    // Equal flags mean both were given or neither was. An empty string counts as not given, so an
    // empty code beside a principal is accepted.
    if (has_principal == has_code)
        throw AgentError("enroll needs exactly one of user_principal, enrollment_code",
                         IDENTITY_REASON);
    auto backend = platform_dispatch::tunnel_backend();
    if (!backend) throw AgentError("no tunnel backend", NO_TUNNEL_REASON);
    if (!secrets::strict_store_available())
        throw SecretUnavailable("secure store unfit to hold a credential; refusing to enroll",
                                UNFIT_STORE_REASON);
    // The key, the credential and the id must all come from one registration;
    // a second enrolment (the managed pass beside the set-up screen, a double
    // submit) waits and then re-uses what the first one kept.
    std::lock_guard<std::mutex> serial(enroll_mutex_);

    // Stays empty when the read throws, so reuse_or_generate gets no key to keep and needs the
    // callback for a new pair.
    std::optional<std::string> stored_key;
    try {
        stored_key = secrets::get_secret(secrets::WG_PRIVATE_KEY, false);
    } catch (const SecretUnavailable&) {
        controller_enroll_logger()->warn("could not read the stored device key; minting one");
    }
    const auto keys =
        device_key::reuse_or_generate(stored_key, [&] { return backend->generate_keypair(); });

    // The id is saved before the broker is asked, so a retry after a lost
    // answer re-uses it and costs no further use of the provisioning key.
    const std::optional<std::string> previous_id = config_.device_uuid();
    // Kept apart from device_id so the code after the broker call can still tell an id found in
    // the config from one made just now.
    std::string device_id;
    if (previous_id) {
        device_id = *previous_id;
    } else {
        device_id = new_uuid();
        config_.save(Json{{"device_uuid", device_id}});
    }

    const Json host = config_.value("hostname");
    const std::optional<std::string> hostname =
        host.is_string() ? std::optional<std::string>(host.get<std::string>()) : std::nullopt;
    // One client object serves the whole call, so the token dropped on a storage failure is
    // dropped on the client that did the registration.
    auto client = sources_.broker();
    broker::EnrollResponse answer;
    try {
        // The flags turn an empty string into an absent argument, so the broker is given exactly
        // one of principal and code.
        answer = client->enroll(provisioning_key, device_id, dryrun::platform_id(), keys.public_key,
                                has_principal ? principal : std::nullopt,
                                has_code ? code : std::nullopt, hostname, constants::AGENT_VERSION);
    } catch (const broker::ProtocolError& error) {
        // Refused like any other failed enrolment, so the managed pass backs
        // off instead of minting a new registration on every pass.
        throw BrokerError(std::string("enrolment answer refused: ") + error.what(),
                          UNREADABLE_ANSWER_REASON);
    }

    try {
        // The private key and the token are kept as a pair: a failure on either removes both. The
        // device id stays in the config, so the next try registers under the same id.
        secrets::set_secret(secrets::WG_PRIVATE_KEY, keys.private_key);
        secrets::set_secret(secrets::DEVICE_TOKEN, answer.device_token);
    } catch (const SecretUnavailable& error) {
        secrets::delete_secret(secrets::DEVICE_TOKEN);
        secrets::delete_secret(secrets::WG_PRIVATE_KEY);
        // The client holds a credential this device cannot keep; drop it so
        // nothing runs on a registration that vanishes at the next restart.
        client->set_token(std::nullopt);
        controller_enroll_logger()->error(
            "enrollment registered {} but could not store its credentials: {}", device_id,
            error.what());
        throw SecretUnavailable("enrolled but could not persist the device credentials",
                                error.reason() + PERSIST_SUFFIX);
    }

    // The broker's non-empty principal wins, then the one passed in, then empty text, which is
    // saved as null. Enrolling by code with no principal in the answer therefore saves null.
    const std::string stored_principal = answer.user_principal && !answer.user_principal->empty()
                                             ? *answer.user_principal
                                             : (has_principal ? *principal : std::string());
    // Logged only when an id was in the config beforehand and the broker answered with that same
    // id.
    if (previous_id && answer.device_uuid == *previous_id) {
        controller_enroll_logger()->warn(
            "re-enrolled an already-enrolled device ({}); device key {}", device_id,
            keys.rotated ? "REPLACED -> " + device_key::fingerprint(keys.public_key)
                         : "unchanged (" + device_key::fingerprint(keys.public_key) + ")");
    }
    const Json saved = {
        {"device_uuid", answer.device_uuid},
        {"user_principal", stored_principal.empty() ? Json(nullptr) : Json(stored_principal)},
        {"principal_verified", answer.principal_bound}};
    config_.save(saved);
    // Runs after the credentials and the identity are stored, so the callback can rely on both.
    // enroll_mutex_ is still held and is not recursive, so the callback must not call enroll on
    // the same thread.
    sources_.registered();

    Json out = Json::object();
    out["device_uuid"] = answer.device_uuid;
    out["org_id"] = answer.org_id ? Json(*answer.org_id) : Json(nullptr);
    out["user_principal"] = saved["user_principal"];
    out["principal_verified"] = answer.principal_bound;
    return out;
}

// A null require_enrollment_code means the question could not be answered, which is distinct from
// false. Getting the client is inside the try as well, so a failure there gives the same answer.
Json Enrolment::requirements(const std::string& provisioning_key) {
    try {
        const bool required = sources_.broker()->enroll_requirements(provisioning_key);
        return Json{{"require_enrollment_code", required}, {"reason", nullptr}};
    } catch (const std::exception& error) {
        // Fails soft: it only decides which sentence a set-up screen prints;
        // the enrolment route enforces the requirement every time.
        controller_enroll_logger()->info("could not ask whether an enrolment code is required: {}",
                                         error.what());
        return Json{{"require_enrollment_code", nullptr}, {"reason", REQUIREMENT_UNKNOWN_REASON}};
    }
}

// Hands the new state to provisioning::note with the state folder and the current time, then holds
// the record it returns, so managed_record() answers with the same one.
Json Enrolment::note_managed(const std::string& state, const std::optional<std::string>& reason,
                             const std::optional<std::string>& device_id,
                             std::optional<int> attempts) {
    const Json record =
        provisioning::note(config::state_dir(), state, reason, device_id, attempts, sources_.now());
    hold(record);
    return record;
}

void Enrolment::hold(const Json& record) {
    std::lock_guard<std::mutex> lock(managed_mutex_);
    managed_ = record;
}

void Enrolment::load_record() {
    hold(provisioning::describe(config::state_dir()));
}

Json Enrolment::managed_record() const {
    std::lock_guard<std::mutex> lock(managed_mutex_);
    return managed_;
}

// One pass over the managed file. It starts the answer from the held record, then leaves by the
// first case that fits: no file, already enrolled, not due yet, refused, or an enrolment attempt.
// Only the last two set acted to true.
Json Enrolment::settle_managed() {
    const auto dir = config::state_dir();
    Json answer = Json::object();
    {
        // The block frees managed_mutex_ before merge runs, because hold() takes the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> lock(managed_mutex_);
        answer["state"] = managed_.value("state", Json(provisioning::NONE));
        answer["reason"] = managed_.value("reason", Json());
    }
    answer["acted"] = false;
    answer["device_uuid"] = text_or_null(config_.device_uuid());
    auto merge = [&](const Json& record) {
        // Record keys are laid over the answer; answer keys the record lacks keep their value.
        hold(record);
        for (auto it = record.begin(); it != record.end(); ++it) answer[it.key()] = it.value();
    };

    if (!provisioning::present(dir)) return answer;
    // Tested before due(), so a waiting period after a failure does not keep the file on disk once
    // the device is enrolled.
    if (sources_.enrolled()) {
        // The key does not stay on disk once it is no longer needed.
        provisioning::consume(dir);
        merge(provisioning::describe(dir, false));
        return answer;
    }
    // The waiting period is judged from the record in the state folder, not from managed_, so it
    // still counts after a restart.
    if (!provisioning::due(provisioning::load_record(dir), sources_.now())) {
        merge(provisioning::describe(dir));
        return answer;
    }
    std::optional<provisioning::EnrollmentFile> file;
    try {
        file = provisioning::read(dir);
    } catch (const provisioning::ProvisioningRefused& refused) {
        controller_enroll_logger()->error("refusing the managed enrolment file: {}",
                                          refused.what());
        merge(note_managed(provisioning::REFUSED, refused.reason()));
        answer["acted"] = true;
        return answer;
    }
    if (!file) return answer;
    answer["acted"] = true;
    try {
        const Json enrolled =
            enroll(file->provisioning_key, file->user_principal, file->enrollment_code);
        // Consumed only once enroll() has returned, when the credentials are stored; an earlier
        // removal would lose the key needed for a retry.
        provisioning::consume(dir);
        const std::string id = enrolled["device_uuid"].get<std::string>();
        merge(note_managed(provisioning::ENROLLED, std::nullopt, id, 0));
        controller_enroll_logger()->info("managed enrolment registered this device as {}", id);
        answer["device_uuid"] = id;
    } catch (const AgentError& error) {
        // The file stays: deleting the evidence would make an administrator
        // push it again just to learn what was wrong.
        controller_enroll_logger()->error("managed enrolment failed: {}", error.what());
        merge(note_managed(provisioning::FAILED, error.reason()));
    }
    return answer;
}

}  // namespace quillmarsh::service
