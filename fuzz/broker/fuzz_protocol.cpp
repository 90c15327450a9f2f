// Every answer parser and validator over arbitrary broker bytes. Strict parsers
// may refuse only with ProtocolError; the four riding documents must never
// throw at all; anything else (a crash, a sanitizer report, another exception
// kind) is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "broker/protocol.h"

using namespace quillmarsh;
using namespace quillmarsh::broker;

namespace {

// Fixed values, so a saved input meets the same device and origins when it is replayed.
const std::string DEVICE = "3f6c0a2e-0d4b-4b7e-9f55-1f9a3c1e2d77";
const std::vector<std::string> ORIGINS = {"https://broker.example.com",
                                          "https://login.example.org"};

// Runs one parser and swallows ProtocolError alone. Another exception type leaves the fuzz entry
// point uncaught and ends the process, which the fuzzer reports.
template <class F>
void strict(F&& parse) {
    try {
        parse();
    } catch (const ProtocolError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    // The text checks run before the JSON step, so they also see input that is not JSON.
    strict([&] { validate_version_string(text); });
    strict([&] { validate_submit_path(text, DEVICE); });
    strict([&] { validate_flow_submit_path(text, DEVICE); });
    strict([&] { validate_verification_uri(text, ORIGINS); });
    (void)https_origin_of(text);
    (void)parse_utc_time(text);
    (void)clean_cloud_text(text, 300, true);

    // With exceptions off, malformed text yields a discarded value instead of a throw. An input of
    // "{" ends here, while "{}" goes on to the parsers.
    Json answer = Json::parse(text.begin(), text.end(), nullptr, false);
    if (answer.is_discarded()) return 0;

    // Each parser has its own wrapper, so a refusal by one does not keep the others from seeing
    // the same document. The calls after the last wrapped one are bare, so even a ProtocolError
    // from them is a finding.
    strict([&] { parse_enroll_response(answer); });
    strict([&] { parse_identity_response(answer); });
    strict([&] { parse_enroll_requirements(answer); });
    strict([&] { parse_posture_response(answer); });
    strict([&] { parse_connect_grant(answer); });
    strict([&] { parse_heartbeat_response(answer); });
    strict([&] { parse_device_authorization(answer, ORIGINS); });
    strict([&] { parse_source_status(answer); });
    strict([&] { parse_device_token_grant(answer); });
    strict([&] { parse_login_session(answer); });
    strict([&] { parse_session_introspection(answer); });
    strict([&] { parse_update_manifest(answer); });
    strict([&] { parse_host_policy(answer); });
    strict([&] { parse_agent_policy(answer); });

    (void)parse_diagnostics(answer, DEVICE);
    (void)parse_posture_requirements(answer);
    (void)parse_flow_collection(answer, DEVICE);
    return 0;
}
