// Sending a built support bundle to the platform's bundle intake through the
// broker client's pinned transport.
//
// Three rules: every path answers the same shape (upload_result); an upload
// that did not happen raises and is never reported as a success; and the
// build's redaction declaration is required and sent as produced, so a bundle
// whose declaration is missing or not applied is never read nor sent.
#pragma once

#include <optional>
#include <string>

#include "broker/client.h"
#include "utils/json.h"

namespace quillmarsh::support {

inline constexpr const char* UPLOAD_PRODUCT = "quillmarsh-agent";
inline constexpr std::size_t MAX_BUNDLE_ID_CHARS = 64;

// {reference, path, size_bytes, uploaded, reason}.
Json upload_result(const Json& reference, const Json& path = nullptr,
                   const Json& size_bytes = nullptr, bool uploaded = false,
                   const Json& reason = nullptr);

// The intake's `manifest` field: one line, keys sorted, ", " and ": "
// separators. Raises AgentError when the declaration is missing or its
// `applied` is not exactly true.
std::string build_manifest(const Json& built);

// Uploads a build result; answers upload_result with `uploaded` true. Raises
// AgentError on every failure; the local archive is left where it is.
Json upload(broker::BrokerClient& broker, const Json& built);

}  // namespace quillmarsh::support
