/*
 * Asks a short list of hosts on the local network, one after another, to prove the appliance's
 * identity, and reports the first proof that verifies. probe keeps the pins that are objects,
 * derives endpoints from them and from the observed gateway, then for each endpoint makes a new
 * challenge, posts it and hands a 200 reply to box_identity::verify together with that same
 * challenge. An endpoint that fails only replaces the reason text, so the loop moves on and the
 * last reason is what the caller sees. Results share one builder and so have the same four keys;
 * nothing is kept between calls.
 */
#include "netcontext/box_probe.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "netcontext/box_identity.h"
#include "netcontext/http_fetch.h"
#include "utils/log_router.h"

namespace quillmarsh::netcontext::box_probe {
namespace {

log_router::Logger box_probe_logger() {
    return log_router::get_logger("misc", "netcontext");
}

// The arguments are Json so that null can be told from false: "verified" is null when no judgement
// was made, and false when hosts were asked and none proved itself.
Json result(const Json& verified, const Json& site_id, const Json& reason, bool checked) {
    Json out = Json::object();
    out["verified"] = verified;
    out["site_id"] = site_id;
    out["reason"] = reason;
    out["checked"] = checked;
    return out;
}

// The handlers in probe catch std::exception, so the cast is what recovers the failure kind for
// the log line when the error came from the transport.
std::string describe(const std::exception& error) {
    if (const auto* transport = dynamic_cast<const TransportError*>(&error))
        return fmt::format("{} ({})", transport->what(), transport->kind());
    return error.what();
}

}  // namespace

Json not_checked(const std::optional<std::string>& reason) {
    return result(nullptr, nullptr, reason ? Json(*reason) : Json(nullptr), false);
}

bool enabled() {
    const char* value = std::getenv(PROBE_ENABLED_ENV);
    // An unset variable leaves the probe on. The comparison below is exact, so "OFF" or an empty
    // value leaves it on as well.
    if (!value) return true;
    const std::string text(value);
    return !(text == "0" || text == "false" || text == "no" || text == "off");
}

std::vector<std::string> candidates(const Json& observations, const Json& pins) {
    std::vector<std::string> out;
    const auto add = [&out](const std::string& endpoint) {
        if (std::find(out.begin(), out.end(), endpoint) == out.end()) out.push_back(endpoint);
    };
    // Addresses an operator wrote down come before anything guessed.
    if (pins.is_array()) {
        for (const Json& pin : pins) {
            if (!pin.is_object()) continue;
            // A missing or malformed list drops this pin alone; the other pins still contribute
            // their endpoints.
            const auto endpoints = pin.find("lan_endpoints");
            if (endpoints == pin.end() || !endpoints->is_array()) continue;
            for (const Json& endpoint : *endpoints)
                if (endpoint.is_string()) add(endpoint.get<std::string>());
        }
    }
    if (observations.is_object()) {
        const auto gateway = observations.find("gateway_ip");
        if (gateway != observations.end() && gateway->is_string() &&
            !gateway->get_ref<const std::string&>().empty()) {
            const auto& address = gateway->get_ref<const std::string&>();
            // An IPv6 gateway needs brackets to take a port.
            const bool v6 = address.find(':') != std::string::npos;
            add(v6 ? fmt::format("[{}]:{}", address, box_identity::DEFAULT_PORT)
                   : fmt::format("{}:{}", address, box_identity::DEFAULT_PORT));
        }
    }
    // The cut comes after the gateway is appended, so four distinct pinned endpoints already push
    // the gateway off the list.
    if (out.size() > MAX_CANDIDATES) out.resize(MAX_CANDIDATES);
    return out;
}

// The challenge "abc" gives {"v": 1, "nonce": "abc"}. The doubled braces are fmt's escape for
// literal ones, and dump() supplies the quotes around the challenge.
std::string request_body(const std::string& nonce) {
    // Written by hand: the peer may compare bytes, and the separators are part
    // of the wire form.
    return fmt::format("{{\"v\": {}, \"nonce\": {}}}", box_identity::PROTOCOL_VERSION,
                       Json(nonce).dump());
}

PostReply _http_post(const std::string& endpoint, const std::string& body, double timeout) {
    HttpRequest request;
    request.method = "POST";
    // The endpoint goes into the URL unchanged, which is why candidates has to bracket an IPv6
    // gateway beforehand.
    request.url = fmt::format("http://{}{}", endpoint, box_identity::PATH);
    request.body = body;
    request.headers = {"Content-Type: application/json", "Accept: application/json",
                       "User-Agent: quillmarsh-agent"};
    request.timeout = timeout;
    // A hostile host on the local network must not make the service hold
    // megabytes; a real answer is a few hundred bytes.
    request.max_body = box_identity::MAX_ANSWER_BYTES;
    HttpReply reply = http_exchange(request);
    return PostReply{reply.status, std::move(reply.body)};
}

Json probe(const Json& observations, const Json& pins, double timeout, Fetch fetch) noexcept {
    try {
        // Filtered once, so that the endpoints and the verifier work from the same pins. This test
        // also precedes the switch: with no usable pin the reason names the pins even when the
        // probe is off.
        Json usable = Json::array();
        if (pins.is_array())
            for (const Json& pin : pins)
                if (pin.is_object()) usable.push_back(pin);
        if (usable.empty()) return not_checked("no appliance is pinned for this device");
        if (!fetch && !enabled()) return not_checked("the box-identity probe is switched off");

        const std::vector<std::string> endpoints = candidates(observations, usable);
        if (endpoints.empty())
            return not_checked("nothing on this network looks like an address to ask");

        // Stays empty when the observation is absent or not text, which tells verify that the
        // local network is unknown.
        std::optional<std::string> local_subnet;
        if (observations.is_object()) {
            const auto subnet = observations.find("local_subnet");
            if (subnet != observations.end() && subnet->is_string())
                local_subnet = subnet->get<std::string>();
        }

        const Fetch send = fetch ? fetch : Fetch(&_http_post);
        std::string reason;
        for (const std::string& endpoint : endpoints) {
            // A challenge per candidate: no host can hand its challenge to
            // another and replay that one's answer.
            std::string nonce;
            try {
                nonce = box_identity::new_nonce();
            } catch (const std::exception& error) {
                box_probe_logger()->warn("box-identity probe could not make a challenge: {}",
                                         error.what());
                // An empty reason is taken to mean that no endpoint has been asked yet, so the
                // outcome is "not checked". Otherwise the loop ends and the earlier endpoint's
                // reason is reported with "checked" true.
                if (reason.empty()) return not_checked("no challenge could be made");
                break;
            }
            PostReply reply;
            try {
                // Each endpoint gets the whole time-out, so the waits add up: four silent hosts at
                // 2.0 seconds each can hold the caller for 8 seconds or longer.
                reply = send(endpoint, request_body(nonce), timeout);
            } catch (const std::exception& error) {
                box_probe_logger()->debug("box-identity probe to {} failed: {}", endpoint,
                                          describe(error));
                // The transport's details stay in the debug log; the result names only the
                // endpoint.
                reason = fmt::format("no answer from {}", endpoint);
                continue;
            }
            if (reply.status != 200) {
                reason = fmt::format("{} answered {}, not a proof", endpoint, reply.status);
                continue;
            }
            const Json verdict = box_identity::verify(reply.body, nonce, usable, local_subnet);
            // A verdict without the key counts as not verified. The first success returns at once,
            // and the remaining endpoints are not contacted.
            if (verdict.value("verified", false)) {
                box_probe_logger()->info("box identity verified on this network (site {})",
                                         verdict["site_id"].get<std::string>());
                return result(true, verdict["site_id"], verdict["reason"], true);
            }
            reason = verdict.value("reason", std::string("the answer is not a proof"));
        }
        box_probe_logger()->debug("box identity not proved on this network: {}", reason);
        return result(false, nullptr, reason, true);
    } catch (const std::exception& error) {
        // Only an allocation failure or a broken logger can get here.
        return not_checked(std::string("the box-identity probe failed: ") + error.what());
    } catch (...) {
        // Something other than a std::exception carries no text to pass on, so the reason is null.
        return not_checked(std::nullopt);
    }
}

}  // namespace quillmarsh::netcontext::box_probe
