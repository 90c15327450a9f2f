/*
 * Turns the host's observations and the organisation's network definitions into a verdict, a list
 * of evidence and one sentence of reason. evaluate reads the appliance proof, parses the gateway
 * and subnet, then tests the definitions against those parsed addresses. The verdict comes from
 * the proof alone; addresses and matches affect only the evidence and the wording. An exception on
 * the way ends as an untrusted verdict.
 */
#include "netcontext/trust_eval.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "netcontext/box_identity.h"

namespace quillmarsh::netcontext::trust_eval {
namespace {

namespace bi = box_identity;

constexpr std::size_t MAX_NAME_CHARS = 80;

std::optional<std::string> nonempty_text(const Json& map, const char* key) {
    std::string text = text_of(map, key);
    if (text.empty()) return std::nullopt;
    return text;
}

// A definition's name as it may appear in a sentence: printable ASCII, cut.
std::string shown_name(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) continue;
        out += static_cast<char>(c);
        if (out.size() >= MAX_NAME_CHARS) break;
    }
    // Quotes go round a real name only, so the fallback reads as plain words.
    return out.empty() ? std::string("a trusted network") : "'" + out + "'";
}

bool matches(const Json& definition, const std::optional<bi::Subnet>& subnet,
             const std::optional<bi::Subnet>& gateway) {
    const auto want_subnet = nonempty_text(definition, "subnet");
    const auto want_gateway = nonempty_text(definition, "gateway_ip");
    if (!want_subnet && !want_gateway) return false;
    if (want_subnet) {
        const auto outer = bi::parse_subnet(*want_subnet);
        if (!outer || !subnet || !bi::subnet_contains(*outer, *subnet)) return false;
    }
    if (want_gateway) {
        const auto wanted = bi::parse_subnet(*want_gateway);
        if (!wanted || !gateway || wanted->prefix != (wanted->family == 4 ? 32 : 128) ||
            !bi::subnet_contains(*wanted, *gateway))
            return false;
    }
    return true;
}

}  // namespace

Json evaluate(const Json& observations, const Json& definitions) noexcept {
    try {
        const Json proof =
            observations.is_object() ? observations.value("box_identity_verified", Json()) : Json();
        // Only a JSON true counts; the string "true" or the number 1 is handled as not asked.
        const bool verified = proof.is_boolean() && proof.get<bool>();

        // Only addresses that parse are evidence; the host's text is not
        // repeated unchecked.
        std::optional<bi::Subnet> subnet, gateway;
        Json evidence = Json::array();
        if (auto gw = nonempty_text(observations, "gateway_ip");
            gw && (gateway = bi::parse_subnet(*gw)))
            evidence.push_back("gateway " + *gw);
        if (auto sn = nonempty_text(observations, "local_subnet");
            sn && (subnet = bi::parse_subnet(*sn)))
            evidence.push_back("local subnet " + *sn);

        std::optional<std::string> matched;
        if (definitions.is_array()) {
            for (const auto& definition : definitions) {
                if (!definition.is_object() || !matches(definition, subnet, gateway)) continue;
                const std::string name = shown_name(nonempty_text(definition, "name").value_or(""));
                evidence.push_back("matches trusted network " + name);
                // Later matches still appear as evidence, but the first in list order names the
                // network in the reason.
                if (!matched) matched = name;
            }
        }
        if (proof.is_boolean())
            evidence.push_back(verified ? "appliance proof verified" : "no appliance proof");
        else
            evidence.push_back("appliance not asked");

        Json out = Json::object();
        out["trust"] = verified ? TRUSTED : UNTRUSTED;
        out["evidence"] = evidence;
        // A false proof is tested before the match, so a lookalike network whose appliance proved
        // nothing gets NOT_PROVEN_REASON. An interface alone counts as something observed, though
        // it adds no evidence.
        if (verified)
            out["reason"] = VERIFIED_REASON;
        else if (!gateway && !subnet && !nonempty_text(observations, "interface") &&
                 !proof.is_boolean())
            out["reason"] = NOTHING_OBSERVED_REASON;
        else if (proof.is_boolean())
            out["reason"] = NOT_PROVEN_REASON;
        else if (matched)
            out["reason"] = fmt::format(fmt::runtime(LOOKS_LIKE_REASON), *matched);
        else
            out["reason"] = NOT_ASKED_REASON;
        return out;
    } catch (...) {
        return Json{
            {"trust", UNTRUSTED}, {"evidence", Json::array()}, {"reason", NOTHING_OBSERVED_REASON}};
    }
}

}  // namespace quillmarsh::netcontext::trust_eval
