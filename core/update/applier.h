// Verification of an update before it is staged or installed: the detached
// Ed25519 signature over the artifact, and the signed release manifest that
// binds the version, platform, channel, product and device class to the
// artifact's digest under the same keys.
//
// Service and updater share these functions, one key list and one set of
// messages. Every refusal is a SignatureRefused; nothing is retried and nothing
// falls back. Callers resolve the key list once (release_keys::configured())
// and pass the same list to both checks of one verification run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors.h"
#include "utils/json.h"

namespace quillmarsh::update::applier {

inline constexpr const char* SIGNATURE_REFUSED_REASON =
    "Quillmarsh couldn't confirm that update really came from Quillmarsh, so it hasn't "
    "installed it.";
inline constexpr const char* UNAUTHENTICATED_VERSION_REASON =
    "Quillmarsh couldn't confirm that update is the version it claims to be, so it hasn't "
    "installed it.";

// An update whose signature or signed manifest failed verification, or whose
// verification was impossible. One kind for both, so that no caller can treat
// one of them as harmless.
//
// release_fault(): whether the failure says something about the release
// itself. Only those count strikes against a version: a connected tunnel, a
// build without release keys or a broken host say nothing about it.
class SignatureRefused : public AgentError {
  public:
    explicit SignatureRefused(const std::string& message, std::string reason = {},
                              bool release_fault = true)
        : AgentError(message,
                     reason.empty() ? std::string(SIGNATURE_REFUSED_REASON) : std::move(reason)),
          release_fault_(release_fault) {}
    const char* kind() const noexcept override { return "SignatureRefused"; }
    bool release_fault() const noexcept { return release_fault_; }

  private:
    bool release_fault_;
};

// Every refusal of an update that is not about a signature.
class UpdateRefused : public AgentError {
  public:
    UpdateRefused(const std::string& message, std::string reason, bool release_fault = true)
        : AgentError(message, std::move(reason)), release_fault_(release_fault) {}
    const char* kind() const noexcept override { return "UpdateRefused"; }
    bool release_fault() const noexcept { return release_fault_; }

  private:
    bool release_fault_;
};

// The list position of the pinned key whose Ed25519 signature over `payload`
// verifies. Revoked, unparseable and non-Ed25519 keys are skipped with a
// warning; the remaining keys are still tried.
std::size_t verify_detached_signature(std::string_view payload, std::string_view signature);
// The same against an explicit list of PEM texts (an empty list refuses).
std::size_t verify_detached_signature(std::string_view payload, std::string_view signature,
                                      const std::vector<std::string>& keys);

// Verifies the signed manifest against the pinned keys (or `keys`) and checks
// that it describes this update: the exact version text being installed, this
// host's platform token, the offered channel, and this product and device
// class. Returns the parsed manifest with sha256 in lower case.
Json verify_signed_manifest(std::string_view signed_manifest, std::string_view manifest_signature,
                            std::string_view version, std::string_view platform,
                            std::string_view channel);
Json verify_signed_manifest(std::string_view signed_manifest, std::string_view manifest_signature,
                            std::string_view version, std::string_view platform,
                            std::string_view channel, const std::vector<std::string>& keys);

}  // namespace quillmarsh::update::applier
