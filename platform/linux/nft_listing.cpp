/*
 * Reads the JSON listings and error output of nft without running it. Both listing readers go
 * through entries_of, which settles the document's shape once, so they can look inside every entry
 * as an object. Text of another shape gives nullopt, which callers must keep apart from a plain
 * "no".
 */
#include "platform/linux/nft_listing.h"

#include <sstream>

#include "utils/digest.h"
#include "utils/json.h"

namespace quillmarsh::os_linux {
namespace {

// The entries of {"nftables": [...]}, or nullopt when the text is not that.
std::optional<Json> entries_of(const std::string& json_text) {
    // With exceptions turned off, malformed text yields a discarded value, tested on the next
    // line.
    const Json document = Json::parse(json_text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    const auto found = document.find("nftables");
    if (found == document.end() || !found->is_array()) return std::nullopt;
    for (const auto& entry : *found)
        if (!entry.is_object()) return std::nullopt;
    return *found;
}

}  // namespace

std::optional<bool> lists_table(const std::string& json_text, const std::string& family,
                                const std::string& name) {
    const auto entries = entries_of(json_text);
    if (!entries) return std::nullopt;
    for (const auto& entry : *entries) {
        const auto table = entry.find("table");
        if (table == entry.end() || !table->is_object()) continue;
        if (table->value("family", "") == family && table->value("name", "") == name) return true;
    }
    return false;
}

std::optional<std::string> listing_fingerprint(const std::string& json_text) {
    const auto entries = entries_of(json_text);
    if (!entries) return std::nullopt;
    Json kept = Json::array();
    for (const auto& entry : *entries) {
        // The banner is the entry with the "metainfo" key.
        if (entry.contains("metainfo")) continue;
        Json copy = entry;
        // Only the handle directly inside an entry's body goes: {"rule": {"handle": 5, "chain":
        // "input"}} keeps its chain.
        for (auto& [kind, body] : copy.items())
            if (body.is_object()) body.erase("handle");
        kept.push_back(std::move(copy));
    }
    // A listing without its table is not a listing of one.
    if (kept.empty()) return std::nullopt;
    try {
        return digest::sha256_hex(kept.dump());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> nft_error_lines(const std::string& error, std::size_t most) {
    std::vector<std::string> lines;
    std::istringstream in(error);
    std::string line;
    while (std::getline(in, line) && lines.size() < most) {
        // The 11 compared below is the length of "/dev/stdin:".
        const auto at = line.find("Error:");
        // nft writes "<input>:<line>:<col>: Error: ..." for script errors.
        if (at != std::string::npos && (at == 0 || line.compare(0, 11, "/dev/stdin:") == 0))
            lines.push_back(line.substr(0, 300));
    }
    if (lines.empty() && !error.empty()) lines.push_back(error.substr(0, 300));
    return lines;
}

}  // namespace quillmarsh::os_linux
