#include "netcontext/network_fingerprint.h"
#include "utils/digest.h"

#include <array>
#include <mutex>

namespace quillmarsh::netcontext::network_fingerprint {
namespace {

constexpr std::array<const char*, 5> FIELDS = {"gateway_ip", "local_subnet", "interface", "ssid",
                                               "dns_suffix"};
// Fields that identify a network on their own; the interface and the DNS
// suffix only refine an identification.
constexpr std::array<const char*, 3> IDENTIFYING = {"gateway_ip", "local_subnet", "ssid"};

std::string field(const Json& observations, const char* key) {
    if (!observations.is_object()) return {};
    auto it = observations.find(key);
    if (it == observations.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

std::string fingerprint(const Json& observations) {
    bool identified = false;
    for (const char* key : IDENTIFYING)
        identified = identified || !field(observations, key).empty();
    if (!identified) return {};

    // Each value is length-prefixed, so no two observations share an input.
    std::string input = "qm-net-v1";
    for (const char* key : FIELDS) {
        const std::string value = field(observations, key);
        input += "|" + std::to_string(value.size()) + ":" + value;
    }

    // Every status poll asks for the network it is on, which rarely moves:
    // the last answer is kept rather than hashing the same text again.
    static std::mutex last_mutex;
    static std::string last_input, last_output;
    {
        std::lock_guard<std::mutex> lock(last_mutex);
        if (!last_output.empty() && input == last_input) return last_output;
    }
    std::string out;
    try {
        out = digest::sha256_hex(input).substr(0, 16);
    } catch (const std::exception&) {
        return {};
    }
    std::lock_guard<std::mutex> lock(last_mutex);
    last_input = std::move(input);
    last_output = out;
    return out;
}

bool changed(const std::string& previous, const std::string& current) {
    return !previous.empty() && !current.empty() && previous != current;
}

}  // namespace quillmarsh::netcontext::network_fingerprint
