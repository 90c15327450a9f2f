/*
 * Reduces whatever a collector returned to a fixed set of signals. Booleans and the version are
 * settled first, because the provenance in `raw.signal_sources` is then filtered against the
 * settled values rather than the collected ones.
 */
#include "posture/signals.h"

#include <algorithm>
#include <string>

namespace quillmarsh::posture::signals {

namespace {

Json clean_version(const Json& value) {
    if (!value.is_string()) return nullptr;
    std::string text;
    for (unsigned char c : value.get_ref<const std::string&>()) {
        // Control characters are dropped before trimming, so a tab, a space, 22.04 and a line feed
        // become 22.04. Bytes of 0x80 and above pass, which keeps UTF-8 text whole.
        if (c < 0x20 || c == 0x7f) continue;
        text.push_back(static_cast<char>(c));
    }
    const auto begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) return nullptr;
    text = text.substr(begin, text.find_last_not_of(' ') - begin + 1);
    // Measured in bytes after trimming; longer text is refused, not cut.
    if (text.size() > MAX_OS_VERSION_CHARS) return nullptr;
    return text;
}

}  // namespace

bool is_known_signal(std::string_view name) {
    return name == OS_VERSION ||
           std::find(BOOLEAN_SIGNALS.begin(), BOOLEAN_SIGNALS.end(), name) != BOOLEAN_SIGNALS.end();
}

Json normalize(const Json& collected) {
    static const Json empty = Json::object();
    const Json& in = collected.is_object() ? collected : empty;
    Json out = Json::object();
    for (auto name : BOOLEAN_SIGNALS) {
        const std::string key(name);
        auto it = in.find(key);
        out[key] = (it != in.end() && it->is_boolean()) ? *it : Json(nullptr);
    }
    // An antivirus that is not there cannot be healthy.
    if (out["av_present"] == false) out["av_healthy"] = false;
    {
        auto it = in.find(std::string(OS_VERSION));
        out[std::string(OS_VERSION)] = it != in.end() ? clean_version(*it) : Json(nullptr);
    }

    Json raw = Json::object();
    if (auto it = in.find("raw"); it != in.end() && it->is_object()) raw = *it;
    if (auto it = raw.find("signal_sources"); it != raw.end()) {
        Json kept = Json::object();
        if (it->is_object()) {
            for (auto& [name, source] : it->items()) {
                // A signal collected as a number was set to null above, so its source goes too.
                // Testing the name first keeps `out[name]` from adding an unknown member.
                if (is_known_signal(name) && !out[name].is_null() && source.is_string())
                    kept[name] = source;
            }
            // A health derived from absence carries the absence's source.
            if (out["av_healthy"].is_boolean() && !kept.contains("av_healthy") &&
                kept.contains("av_present"))
                kept["av_healthy"] = kept["av_present"];
        }
        *it = std::move(kept);
    }
    out["raw"] = std::move(raw);
    return out;
}

}  // namespace quillmarsh::posture::signals
