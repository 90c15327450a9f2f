// What the service may ask of the packaged updater unit: one word, the
// instance name of quillmarsh-agent-update@.service. The unit's command line
// is fixed in the package; the word only says which of three things to do and
// for which version, and the updater derives every path from its own state
// folder and install root. A service that is not trusted any more can at most
// ask for an install of what is staged (verified again by the updater), a
// rollback, or the removal of a tree the updater itself kept.
//
//   install:VERSION   install the update staged for VERSION
//   rollback          undo the pending update
//   discard:VERSION   remove the tree kept for VERSION after a confirmed update
//
// Versions are semantic versions, which never hold "_": "+" (build metadata)
// is written as "_" so the word stays a plain unit name without escapes.
#pragma once

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace quillmarsh::update {

inline constexpr const char* UPDATER_UNIT_TEMPLATE = "quillmarsh-agent-update@";
inline constexpr const char* REQUEST_INSTALL = "install";
inline constexpr const char* REQUEST_ROLLBACK = "rollback";
inline constexpr const char* REQUEST_DISCARD = "discard";

struct UpdaterRequest {
    std::string action;   // one of the three above
    std::string version;  // empty for a rollback

    bool operator==(const UpdaterRequest&) const = default;
};

// A version text the word can carry: what a unit name and a folder name can
// hold, nothing that walks out of a folder.
inline bool request_version_ok(const std::string& version) {
    return !version.empty() && version.size() <= 64 && version != "." && version != ".." &&
           std::all_of(version.begin(), version.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '.' || c == '-' || c == '+';
           });
}

// The instance word, or none for a request that cannot be carried.
inline std::optional<std::string> request_word(const UpdaterRequest& request) {
    if (request.action == REQUEST_ROLLBACK)
        return request.version.empty() ? std::optional<std::string>(REQUEST_ROLLBACK)
                                       : std::nullopt;
    if (request.action != REQUEST_INSTALL && request.action != REQUEST_DISCARD) return std::nullopt;
    if (!request_version_ok(request.version)) return std::nullopt;
    std::string version = request.version;
    std::replace(version.begin(), version.end(), '+', '_');
    return request.action + ":" + version;
}

// The unit that carries out `request`, e.g. quillmarsh-agent-update@install:1.2.0.service.
inline std::optional<std::string> request_unit(const UpdaterRequest& request) {
    const auto word = request_word(request);
    if (!word) return std::nullopt;
    return std::string(UPDATER_UNIT_TEMPLATE) + *word + ".service";
}

// The request a word names, or none for anything else.
inline std::optional<UpdaterRequest> parse_request_word(const std::string& word) {
    if (word == REQUEST_ROLLBACK) return UpdaterRequest{REQUEST_ROLLBACK, ""};
    const auto colon = word.find(':');
    if (colon == std::string::npos) return std::nullopt;
    UpdaterRequest request{word.substr(0, colon), word.substr(colon + 1)};
    if (request.action != REQUEST_INSTALL && request.action != REQUEST_DISCARD) return std::nullopt;
    if (request.version.find('+') != std::string::npos) return std::nullopt;
    std::replace(request.version.begin(), request.version.end(), '_', '+');
    if (!request_version_ok(request.version)) return std::nullopt;
    return request;
}

}  // namespace quillmarsh::update
