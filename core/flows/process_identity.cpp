/*
 * Reduces a process map to a short application name and its signer, dropping every other member.
 * The name is preferred over the path, and both go through the same shortening.
 */
#include "flows/process_identity.h"

namespace quillmarsh::flows::process_identity {

std::string application_name(std::string_view text) {
    const auto slash = text.find_last_of("/\\");
    if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Must come before the control character test: tab and line breaks are below 32 too, and
        // would be skipped, turning "foo\tbar" into "foobar".
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
        if (u < 32 || u == 127) continue;
        out.push_back(c);
    }
    if (out.size() > MAX_NAME_CHARS) {
        // `out[cut]` is the first byte to be dropped. If a two-byte character fills bytes 63 and
        // 64, the cut moves back to 63 and drops it whole.
        std::size_t cut = MAX_NAME_CHARS;
        // Never split a UTF-8 sequence: back up over continuation bytes.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

Json outbound_identity(const Json& process) {
    Json out = Json::object();
    std::string app;
    if (process.is_object()) {
        if (process.contains("name") && process["name"].is_string())
            app = application_name(process["name"].get<std::string>());
        // Also reached when a name is present but shortens to nothing.
        if (app.empty() && process.contains("path") && process["path"].is_string())
            app = application_name(process["path"].get<std::string>());
    }
    out["app"] = app.empty() ? Json(nullptr) : Json(app);
    const bool signed_by = process.is_object() && process.contains("signer") &&
                           process["signer"].is_string() &&
                           !process["signer"].get<std::string>().empty();
    out["signer"] = signed_by ? process["signer"] : Json(nullptr);
    return out;
}

}  // namespace quillmarsh::flows::process_identity
