// Connect, pause and tunnel settling: posture, grant, tunnels and the
// addresses behind them, the user's time-boxed pause, and the full-tunnel
// choice.
#include <algorithm>
#include <ctime>
#include <typeinfo>

#include "agent_controller.h"
#include "platform/backends/tunnel_backend.h"
#include "platform/platform_dispatch.h"
#include "tunnel/leftover_state.h"
#include "tunnel/site_plan.h"
#include "tunnel/split_include.h"
#include "utils/config.h"
#include "utils/constants.h"
#include "utils/dryrun.h"
#include "utils/errors.h"
#include "utils/log_router.h"
#include "utils/secrets.h"

namespace quillmarsh::service {
namespace {

// Keeps the tunnel, the displayed state and the kill switch in step with what the broker answers.
// A connect claims an epoch under lock_, talks to the broker without the lock, then takes lock_
// again to adopt the answer, store the grant and render the tunnel from cached addresses. Name
// lookups follow with the lock released, and a changed route map renders the tunnel once more. A
// disconnect claims a newer epoch, which makes a waiting connect stale. Smaller mutexes guard the
// display fields and the route map, and start-up leftovers are settled through a report that
// carries failures as text.
log_router::Logger controller_connect_logger() {
    return log_router::get_logger("misc", "service");
}

constexpr const char* COULD_NOT_CHECK =
    "Quillmarsh couldn't check whether an earlier connection is still running on this device.";
constexpr const char* STILL_CONNECTED =
    "Your device is still connected to a work network from an earlier session, and Quillmarsh "
    "couldn't disconnect it.";

constexpr const char* FULL_TUNNEL_PINNED =
    "Your workplace decides whether everything goes through the firewall on this device, so "
    "this can't be changed here.";

// A non-object, a missing key and a non-string value all come back as an empty string, so callers
// need one test for "nothing usable" and a badly shaped grant raises no type error here.
std::string text_of(const Json& map, const char* key) {
    if (!map.is_object() || !map.contains(key) || !map[key].is_string()) return {};
    return map[key].get<std::string>();
}

// Keeps first-seen order and ignores empty names, so lists from apps, peers and the broker can be
// merged by repeated calls.
void add_once(std::vector<std::string>& list, const std::string& value) {
    if (value.empty()) return;
    for (const auto& item : list)
        if (item == value) return;
    list.push_back(value);
}

// The grant's peers: one per site, or the grant's own when it has no sites.
Json peers_of(const Json& grant) {
    if (!grant.is_object()) return Json::array();
    if (grant.contains("sites") && grant["sites"].is_array() && !grant["sites"].empty())
        return grant["sites"];
    // With no usable sites the grant itself stands as the single peer, so callers read target_host
    // and target_port the same way in both shapes.
    return Json::array({grant});
}

std::optional<long long> port_of(const Json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) return static_cast<long long>(value.get<double>());
    if (value.is_string()) {
        try {
            std::size_t used = 0;
            const long long port = std::stoll(value.get<std::string>(), &used);
            // stoll stops at the first character it cannot read, so the whole string must have
            // been used: "51820" uses 5 of 5 and passes, "51820/udp" uses 5 of 9 and gives
            // nullopt. Text without digits, or a number too large, throws and ends as nullopt too.
            if (used == value.get<std::string>().size()) return port;
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

std::optional<std::string> blocked_reason(const Json& grant) {
    const std::string reason = text_of(grant, "blocked_reason");
    if (reason.empty()) return std::nullopt;
    return reason;
}

}  // namespace

// --- connect ---------------------------------------------------------------

Json AgentController::connect() {
    return _connect(true);
}

Json AgentController::reconnect() {
    return _connect(false);
}

Json AgentController::_connect(bool ends_pause) {
    // A log-tail request the answer carried is posted on the way out, after
    // the controller lock is released, whichever way connect ends.
    struct AnswerTailOnExit {
        AgentController* controller;
        // Destructors are noexcept by default, so an exception leaving this one would end the
        // process. Swallowing it also keeps a failed post from replacing connect's own result or
        // error.
        ~AnswerTailOnExit() {
            try {
                controller->_answer_pending_log_tail();
            } catch (...) {
            }
        }
    } answer_tail{this};
    // The posture report and the broker's connect run without the lock, so
    // a disconnect given meanwhile is answered at once; the answer is applied
    // under the lock only when no disconnect came in since, and no newer
    // connect has applied its own.
    std::optional<std::string> device;
    std::uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        device = device_uuid();
        if (!device) throw NotEnrolled();
        if (ends_pause) {
            // An explicit connect ends any pause before anything else happens.
            std::lock_guard<std::mutex> lock(display_mutex_);
            display_.paused_until.reset();
        } else if (paused_now()) {
            // status() runs with lock_ held, and std::mutex is not recursive, so nothing it calls
            // may take lock_. A reconnect during a pause ends here, before it claims an epoch, and
            // so cannot supersede anything.
            return status();
        }
        epoch = ++connect_epoch_;
    }
    broker::ConnectAnswer answer;
    // The error is carried out of the unlocked section instead of being handled there, because
    // handling it changes state and must wait for lock_.
    std::exception_ptr failure;
    try {
        // The posture report goes first: if it throws, the broker's connect is not called at all.
        posture(true);
        try {
            answer = broker()->connect(*device);
        } catch (const broker::ProtocolError& error) {
            // Rethrown as a BrokerError so that an unreadable answer takes the same path as a
            // failed contact in _adopt_connect_answer, with its own reason attached.
            throw BrokerError(std::string("connect answer refused: ") + error.what(),
                              UNREADABLE_ANSWER_REASON);
        }
    } catch (const AgentError&) {
        failure = std::current_exception();
    }
    Json taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Say this connect holds epoch 5. A disconnect meanwhile sets last_disconnect_ to 6, and 6
        // > 5 drops the answer. If a second connect holds 6 and applies first, 5 is dropped as
        // well; if 5 applies first, 6 still goes through.
        const bool superseded = last_disconnect_ > epoch || last_applied_connect_ > epoch;
        if (!superseded) last_applied_connect_ = epoch;
        // A returned value is connect's final reply; nullopt means the answer was adopted and its
        // grant is still to be handled. An error rethrown inside leaves _connect from here, and
        // the guard releases lock_.
        if (auto ended = _adopt_connect_answer(answer, failure, superseded)) return *ended;

        const Json& grant = answer.grant;
        // Only a boolean true counts. A missing flag or the string "true" takes the unavailable
        // branch, which stores no grant and renders no tunnel.
        if (!(grant.is_object() && grant.contains("connectable") && grant["connectable"] == true)) {
            _apply(state_machine::EV_GRANT_UNAVAILABLE, blocked_reason(grant));
            _reconcile_kill_switch();
            return status();
        }
        // _peer_endpoints, _protected_routes and _settle_addresses read the grant from grant_, not
        // from the answer, so it must be in place before they run.
        grant_.store(grant, now());
        // Only held answers here: a lookup under the lock would hang every IPC
        // request behind a resolver that does not answer.
        // Appliance names too: endpoints are written as the addresses the
        // service resolved, never looked up by the WireGuard tool.
        std::vector<std::string> hosts = _app_hostnames(grant);
        for (const auto& peer : _peer_hostnames(grant)) add_once(hosts, peer);
        // If the render throws, EV_GRANT_OK is not applied, so the state does not claim success
        // for a tunnel that was not set up.
        _reconcile_tunnel(grant, names_->cached_map(hosts));
        _apply(state_machine::EV_GRANT_OK);
        _reconcile_kill_switch();
        taken = status();
    }
    // Must stay outside the block above: _settle_addresses takes lock_ itself and would deadlock
    // if called while it is held.
    return _settle_addresses(taken);
}

std::optional<Json> AgentController::_adopt_connect_answer(const broker::ConnectAnswer& answer,
                                                           std::exception_ptr failure,
                                                           bool superseded) {
    const auto drop = [&] {
        controller_connect_logger()->info(
            "a disconnect, or a newer connect's answer, came in while connect waited on the "
            "broker; its answer is dropped");
        return status();
    };
    try {
        // Rethrowing here lets one set of handlers sort both the carried failure and errors raised
        // while adopting. The first matching handler wins, so the specific types stand before
        // BrokerError; an AgentError of another kind passes through to the caller.
        if (failure) std::rethrow_exception(failure);
        // Even a dropped answer shows that the broker was reached, so contact is noted before the
        // superseded test. The update confirmation and the policy documents come after it and are
        // skipped for a dropped answer.
        _note_broker(true);
        if (superseded) return drop();
        update_.confirm();
        const Json documents = documents_to_json(answer.documents, Json::object());
        _apply_diagnostics(documents["diagnostics"]);
        _apply_agent_policy(documents["agent_policy"], documents["agent_policy_refused"]);
        _apply_posture_requirements(documents["posture_requirements"]);
        _apply_flow_collection(documents["flow_collection"]);
    } catch (const PostureBlocked& error) {
        // The workplace answered and said no: reachable, and a different
        // fault from a workplace that cannot be found.
        _note_broker(true);
        if (superseded) return drop();
        _apply(state_machine::EV_POSTURE_FAIL, error.reason());
        _reconcile_kill_switch();
        return status();
    } catch (const DeviceRevoked& error) {
        // A revoked credential stands whatever else came in meanwhile.
        _note_broker(true);
        _apply(state_machine::EV_REVOKED, error.reason());
        return status();
    } catch (const BrokerError& error) {
        // The failed contact is recorded even when superseded, but then the caller gets the
        // current status instead of an error about a request that no longer counts.
        _note_broker(false, error.reason().empty() ? std::nullopt
                                                   : std::optional<std::string>(error.reason()));
        if (superseded) return drop();
        throw;
    }
    return std::nullopt;
}

Json AgentController::_reconcile_tunnel(const Json& grant, const Json& resolved) {
    {
        // Written before the render, so the kill switch works from the same
        // map as the tunnel even when the render fails.
        std::lock_guard<std::mutex> lock(route_map_mutex_);
        route_map_ = resolved;
    }
    const auto key = secrets::get_secret(secrets::WG_PRIVATE_KEY, true);
    std::vector<std::string> configured;
    const Json config = config_copy();
    if (config.contains("dns_servers") && config["dns_servers"].is_array())
        for (const auto& server : config["dns_servers"])
            if (server.is_string()) configured.push_back(server.get<std::string>());
    Json result;
    {
        // The stop test and the reconcile share one hold of this gate. Releasing it between them
        // would let other holders of the gate run after the test and before the tunnel comes up.
        std::lock_guard<std::mutex> gate(host_gate_mutex_);
        // After the teardown's down nothing may come up again.
        if (stopping_.load())
            throw AgentError("not reconciling tunnels: the service is stopping",
                             SERVICE_STOPPING_REASON);
        // A missing private key is passed on as an empty string. The DNS list is the policy's
        // answer to the locally configured servers, not necessarily those servers themselves.
        result = tunnel_->reconcile(grant, key.value_or(""), _full_tunnel(),
                                    Json(agent_policy_.dns_servers(configured)), resolved, now());
    }
    {
        std::lock_guard<std::mutex> lock(display_mutex_);
        // Reached only when the reconcile returned, so a throw leaves the previously displayed
        // sites in place. Missing or misshapen lists become empty arrays, which lets readers rely
        // on the type.
        display_.last_sites =
            result.is_object() && result.contains("sites") && result["sites"].is_array()
                ? result["sites"]
                : Json::array();
        display_.last_orphaned =
            result.is_object() && result.contains("orphaned") && result["orphaned"].is_array()
                ? result["orphaned"]
                : Json::array();
    }
    return result;
}

std::vector<std::string> AgentController::_app_hostnames(const Json& grant) const {
    std::vector<std::string> names;
    if (!grant.is_object() || !grant.contains("allowed_apps") || !grant["allowed_apps"].is_array())
        return names;
    for (const auto& app : grant["allowed_apps"]) {
        const std::string host = text_of(app, "host");
        if (host.empty()) continue;
        // A host that is already an address needs no lookup, so only the other kinds are
        // collected.
        if (split_include::host_kind(app) != "ip") add_once(names, host);
    }
    return names;
}

std::vector<std::string> AgentController::_peer_hostnames(const Json& grant) const {
    std::vector<std::string> names;
    // Unlike the app list, this one has no address filter: a target_host written as an address is
    // included too.
    for (const auto& peer : peers_of(grant)) add_once(names, text_of(peer, "target_host"));
    return names;
}

// --- addresses -------------------------------------------------------------

Json AgentController::_settle_addresses(const Json& status_in) {
    // Read without lock_, and used only to choose which names to look up. The grant can change
    // during the wait, so it is read again under the lock below.
    const Json held = grant_.grant();
    std::vector<std::string> names = _app_hostnames(held);
    for (const auto& name : _peer_hostnames(held)) add_once(names, name);
    // The broker and probe hosts join the lookup but not the route map built further down, so a
    // change in their addresses alone does not re-render the tunnel.
    if (const auto broker_host = _broker_host()) add_once(names, *broker_host);
    if (const auto probe_host = _probe_host_to_hold()) add_once(names, *probe_host);
    if (names.empty()) return status_in.is_null() ? status() : status_in;

    // The only wait for name resolution anywhere in the agent, and it runs
    // without the lock.
    names_->resolve_all(names);

    std::lock_guard<std::mutex> guard(lock_);
    const Json grant = grant_.grant();
    // Judged after the wait, so that a disconnect or pause given during the lookup is not undone
    // by a re-render.
    const bool connected =
        state() == constants::STATE_CONNECTED && !paused_now() && grant.is_object();
    if (connected) {
        std::vector<std::string> hosts = _app_hostnames(grant);
        for (const auto& peer : _peer_hostnames(grant)) add_once(hosts, peer);
        const Json resolved = names_->cached_map(hosts);
        // On a first connect the cache may have had no address for an app when the tunnel was
        // rendered. Once the lookup fills it in, the maps differ and the tunnel is rendered again;
        // equal maps leave the running tunnel alone.
        if (resolved != route_map()) {
            controller_connect_logger()->info(
                "app host resolution changed; re-rendering the tunnel");
            // A failed re-render is logged and not raised, so the kill switch below is still
            // settled and the caller still gets a status.
            try {
                _reconcile_tunnel(grant, resolved);
            } catch (const AgentError& error) {
                controller_connect_logger()->warn(
                    "could not re-render the tunnel after resolution: {}", error.what());
            }
        } else if (!status_in.is_null()) {
            _reconcile_kill_switch();
            return status_in;
        }
    }
    _reconcile_kill_switch();
    return status();
}

Json AgentController::route_map() const {
    std::lock_guard<std::mutex> lock(route_map_mutex_);
    return route_map_;
}

std::vector<std::string> AgentController::_known_addresses(const std::string& host) const {
    if (host.empty()) return {};
    return names_->cached(host);
}

// Builds one [address, port] pair for each cached address of each peer. A host with two addresses
// gives two pairs, and two sites sharing host and port add nothing new. Peers without a host or a
// readable port are left out, as are hosts with no cached address.
Json AgentController::_peer_endpoints() const {
    Json pairs = Json::array();
    const Json grant = grant_.grant();
    if (!grant.is_object()) return pairs;
    for (const auto& peer : peers_of(grant)) {
        const std::string host = text_of(peer, "target_host");
        if (host.empty() || !peer.contains("target_port")) continue;
        const auto port = port_of(peer["target_port"]);
        if (!port) continue;
        for (const auto& address : _known_addresses(host)) {
            Json pair = Json::array({address, *port});
            bool seen = false;
            for (const auto& known : pairs) seen = seen || known == pair;
            if (!seen) pairs.push_back(pair);
        }
    }
    return pairs;
}

std::vector<std::string> AgentController::_protected_routes() const {
    const Json grant = grant_.grant();
    const Json apps =
        grant.is_object() && grant.contains("allowed_apps") ? grant["allowed_apps"] : Json::array();
    std::vector<std::string> configured;
    const Json config = config_copy();
    if (config.contains("dns_servers") && config["dns_servers"].is_array())
        for (const auto& server : config["dns_servers"])
            if (server.is_string()) configured.push_back(server.get<std::string>());
    // Takes the same full-tunnel choice and DNS servers that _reconcile_tunnel passes on, plus the
    // route map it last wrote, so these routes follow the tunnel's own inputs without any lookup.
    const Json built = split_include::build_allowed_ips(
        apps, _full_tunnel(), Json(agent_policy_.dns_servers(configured)), route_map());
    std::vector<std::string> routes;
    for (const auto& route : built["allowed_ips"]) routes.push_back(route.get<std::string>());
    return routes;
}

// --- disconnect and pause --------------------------------------------------

Json AgentController::disconnect(std::optional<long long> pause_seconds) {
    std::lock_guard<std::mutex> guard(lock_);
    last_disconnect_ = ++connect_epoch_;  // a connect waiting on the broker drops its answer
    _apply(state_machine::EV_DISCONNECT);
    if (pause_seconds) {
        // Worked out before display_mutex_ is taken, because _bounded_pause locks sign_in_mutex_
        // and the two are thus never nested here.
        const long long bounded = _bounded_pause(pause_seconds);
        std::lock_guard<std::mutex> lock(display_mutex_);
        // Set only when a pause was asked for; a plain disconnect leaves paused_until as it was.
        // The inner lock ends with this block, before the kill switch and status() run.
        display_.paused_until = now() + static_cast<double>(bounded);
    }
    _reconcile_kill_switch();
    return status();
}

long long AgentController::_bounded_pause(const std::optional<long long>& requested) const {
    const long long asked = requested.value_or(constants::PAUSE_UNTIL_SESSION_END);
    const auto clamp = [](long long value) {
        return std::clamp<long long>(value, constants::PAUSE_MIN_SECONDS,
                                     constants::PAUSE_MAX_SECONDS);
    };
    // Values above the session-end marker are lengths in seconds. The marker itself, anything
    // below it and an absent request all mean "until the session ends".
    if (asked > constants::PAUSE_UNTIL_SESSION_END) return clamp(asked);
    long long seconds = constants::PAUSE_MAX_SECONDS;
    std::optional<double> expiry;
    {
        std::lock_guard<std::mutex> lock(sign_in_mutex_);
        expiry = session_expiry_;
    }
    if (expiry) {
        // An expiry 5400.9 seconds ahead gives 5400 before clamping. One already past gives a
        // negative number, which the clamp lifts to PAUSE_MIN_SECONDS, and an unknown expiry keeps
        // the maximum.
        const double left = *expiry - now();
        // A clock so far off that the difference cannot be held keeps the maximum.
        if (left > -1e15 && left < 1e15) seconds = static_cast<long long>(left);
    }
    return clamp(seconds);
}

std::optional<std::string> AgentController::_paused_until_text() const {
    std::optional<double> until;
    {
        std::lock_guard<std::mutex> lock(display_mutex_);
        until = display_.paused_until;
    }
    // Written as a negated "less than" so that a NaN deadline counts as no pause, like one that
    // has passed.
    if (!until || !(now() < *until)) return std::nullopt;
    if (!(*until > 0 && *until < 253402300800.0)) return std::nullopt;  // before year 10000
    const std::time_t at = static_cast<std::time_t>(*until);
    std::tm local{};
#ifdef _WIN32
    // The Windows call takes its arguments in the opposite order and returns zero on success. Both
    // variants fill a caller-owned tm, so threads do not share a static buffer.
    if (::localtime_s(&local, &at) != 0) return std::nullopt;
#else
    if (::localtime_r(&at, &local) == nullptr) return std::nullopt;
#endif
    char text[8] = {};
    // strftime returns the length without the terminator, so "22:13" gives 5; any other count
    // means no usable text.
    if (std::strftime(text, sizeof text, "%H:%M", &local) != 5) return std::nullopt;
    return std::string(text);
}

// --- full tunnel -----------------------------------------------------------

bool AgentController::_full_tunnel() const {
    // The saved preference is only an input here: the policy decides whether it or the workplace's
    // value takes effect.
    return agent_policy_.effective("full_tunnel", truthy(config_copy()["full_tunnel"]));
}

std::string AgentController::_tunnel_mode() const {
    return _full_tunnel() ? "full" : "split_include";
}

Json AgentController::set_full_tunnel(bool enabled) {
    const std::string mode = agent_policy_.mode("full_tunnel");
    // Any mode but "user_choice" refuses, and the reply then carries the value in effect, not the
    // one requested.
    if (mode != "user_choice") {
        controller_connect_logger()->info("refused full tunnel: org policy pins it to {}", mode);
        return Json{
            {"full_tunnel", _full_tunnel()}, {"refused", true}, {"reason", FULL_TUNNEL_PINNED}};
    }
    // Saves the preference without calling _reconcile_tunnel.
    config_.save(Json{{"full_tunnel", enabled}});
    return Json{{"full_tunnel", enabled}, {"refused", false}, {"reason", nullptr}};
}

// --- start-up leftovers ----------------------------------------------------

Json AgentController::settle_tunnel() {
    // Starts as "not looked", with completeness unknown, so an early return cannot be mistaken for
    // a device found to have no leftovers.
    Json report{
        {"looked", false},       {"complete", nullptr},           {"removed", Json::array()},
        {"held", Json::array()}, {"unattributed", Json::array()}, {"reason", nullptr}};
    try {
        if (dryrun::is_dry_run()) {
            report["reason"] = "Not running the privileged part.";
            return report;
        }
        const auto backend = platform_dispatch::tunnel_backend();
        if (!backend) {
            report["reason"] = COULD_NOT_CHECK;
            return report;
        }
        leftover_state::Reading reading;
        try {
            reading =
                leftover_state::reading(backend->managed_interfaces(site_plan::INTERFACE_PREFIX));
        } catch (const std::exception& error) {
            controller_connect_logger()->error("could not list this device's tunnels\n{}: {}",
                                               typeid(error).name(), error.what());
            // Turns the exception into an explicit unavailable reading, which classify can tell
            // apart from an empty list.
            reading = leftover_state::unavailable("the enumeration raised");
        }
        // A failed enumeration is never an empty one: the two lead callers to
        // opposite actions.
        const Json classified = leftover_state::classify(reading);
        report["complete"] = classified["complete"];
        if (classified["looked"] != true) {
            report["reason"] = COULD_NOT_CHECK;
            return report;
        }
        report["looked"] = true;
        Json records = Json::array();
        for (const char* group : {"ours", "unattributed"})
            for (const auto& record : classified[group]) records.push_back(record);
        // Unattributed tunnels are handed over along with our own, and the lists that come back
        // fill the report. A list missing from the result keeps its empty default.
        const Json settled = tunnel_->settle_leftovers(records);
        for (const char* key : {"removed", "held", "unattributed"})
            if (settled.contains(key) && settled[key].is_array()) report[key] = settled[key];
        if (!report["held"].empty()) report["reason"] = STILL_CONNECTED;
    } catch (const std::exception& error) {
        // Never raises: start-up goes on to the kill switch whatever happened.
        controller_connect_logger()->error("could not settle leftover tunnels\n{}: {}",
                                           typeid(error).name(), error.what());
        // A reason already set is more specific than this general one, so it is kept.
        if (report["reason"].is_null()) report["reason"] = COULD_NOT_CHECK;
    }
    return report;
}

}  // namespace quillmarsh::service
