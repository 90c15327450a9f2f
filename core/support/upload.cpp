/*
 * Sends a support bundle already saved on disk to the broker, together with a manifest describing
 * it. upload() first has build_manifest() confirm the redaction declaration, then reads the file,
 * sends both, and returns the outcome in the shape upload_result() fixes. Failures handled here
 * become AgentError with a separate sentence for the user, so a returned result always has
 * `uploaded` set to true when it comes from upload().
 */
#include "support/upload.h"

#include <nlohmann/json.hpp>

#include "utils/atomic_io.h"
#include "utils/constants.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/log_router.h"
#include "utils/text.h"

namespace quillmarsh::support {
namespace {

log_router::Logger upload_logger() {
    return log_router::get_logger("misc", "support");
}

constexpr const char* NOT_SCRUBBED_REASON =
    "Quillmarsh couldn't confirm those logs had been scrubbed, so it didn't send them.";
constexpr const char* UNREADABLE_REASON = "Quillmarsh couldn't read the logs it just saved.";
constexpr const char* SEND_FAILED_REASON = "Quillmarsh couldn't send those logs just now.";

// One line with ", " and ": " between members, the way the intake's other
// clients write it.
std::string one_line(const nlohmann::json& value) {
    if (value.is_object()) {
        std::string out = "{";
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += nlohmann::json(it.key()).dump() + ": " + one_line(it.value());
        }
        return out + "}";
    }
    if (value.is_array()) {
        std::string out = "[";
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0) out += ", ";
            out += one_line(value[i]);
        }
        return out + "]";
    }
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Each member is always present, and a value of an unexpected type becomes null, so readers can
// rely on the keys and on the type of what is not null.
Json upload_result(const Json& reference, const Json& path, const Json& size_bytes, bool uploaded,
                   const Json& reason) {
    Json out = Json::object();
    out["reference"] = reference.is_string() ? reference : Json(nullptr);
    out["path"] = path.is_string() ? path : Json(nullptr);
    out["size_bytes"] = size_bytes.is_number_integer() ? size_bytes : Json(nullptr);
    out["uploaded"] = uploaded;
    out["reason"] = reason.is_string() ? reason : Json(nullptr);
    return out;
}

std::string build_manifest(const Json& built) {
    const Json declaration = json_member(built, "redaction");
    // Only a literal true counts as applied. A missing declaration, the string "true" or the
    // number 1 all refuse the upload.
    if (!declaration.is_object() || json_member(declaration, "applied") != Json(true))
        throw AgentError("support bundle carries no redaction declaration; refusing to upload",
                         NOT_SCRUBBED_REASON);
    const Json members = json_member(built, "members");
    nlohmann::json manifest = nlohmann::json::object();  // sorted keys
    manifest["agent_version"] = constants::AGENT_VERSION;
    manifest["generated_at"] = json_member(built, "generated_at");
    manifest["members"] = members.is_array() ? members : Json::array();
    manifest["product"] = UPLOAD_PRODUCT;
    manifest["redaction"] = declaration;
    manifest["reference"] = json_member(built, "reference");
    manifest["size_bytes"] = json_member(built, "size_bytes");
    return one_line(manifest);
}

Json upload(broker::BrokerClient& broker, const Json& built) {
    // Built before the file is opened, so a bundle without the declaration is refused before its
    // contents are read or sent.
    const std::string manifest = build_manifest(built);
    const Json path = json_member(built, "path");
    std::optional<std::string> bytes;
    if (path.is_string()) bytes = atomic_io::read_file(path.get<std::string>());
    // Covers both a missing path and a failed read. Past this point `path` is known to be a
    // string, which the get() below depends on.
    if (!bytes)
        throw AgentError("could not read the support bundle: " +
                             (path.is_string() ? path.get<std::string>() : std::string("no path")),
                         UNREADABLE_REASON);
    const std::string name = std::filesystem::path(path.get<std::string>()).filename().string();
    Json answer;
    try {
        answer = broker.upload_support_bundle(name, *bytes, {{"manifest", manifest}});
    } catch (const BrokerError& error) {
        upload_logger()->warn("support bundle upload failed: {}", error.what());
        // The broker's own reason is shown to the user when it has one; otherwise the general
        // sentence is used. The technical error goes to the log only.
        throw AgentError("support bundle upload failed",
                         error.reason().empty() ? SEND_FAILED_REASON : error.reason());
    }
    // The bundle's local reference is the fallback, kept when the answer has no string id or only
    // a blank one.
    Json reference = json_member(built, "reference");
    const Json id = json_member(answer, "bundle_id");
    if (id.is_string()) {
        std::string trimmed = text::trim(id.get<std::string>());
        // Cut on a character boundary: the id is the platform's and may be UTF-8.
        if (trimmed.size() > MAX_BUNDLE_ID_CHARS) {
            std::size_t chars = 0, i = 0;
            for (; i < trimmed.size(); ++i) {
                // Bytes of the form 10xxxxxx continue a character, so only the others are counted,
                // and the loop stops at the first byte of the character past the limit. With a
                // limit of 2, "aéb" takes 4 bytes and is cut at byte 3, leaving "aé". If the text
                // is long in bytes but not in characters, the loop reaches the end and nothing is
                // cut.
                if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) != 0x80 &&
                    chars++ == MAX_BUNDLE_ID_CHARS)
                    break;
            }
            trimmed.resize(i);
        }
        if (!trimmed.empty()) reference = trimmed;
    }
    return upload_result(reference, path, json_member(built, "size_bytes"), true, nullptr);
}

}  // namespace quillmarsh::support
