/*
 * Brings the device onto its workplace tunnels and takes it off again. A connect asks the broker
 * without holding lock_, then applies the answer under it: the grant is cached, the fleet is
 * rendered from addresses already held, and settle_addresses() resolves the names and renders
 * again if the addresses moved. Numbers drawn from connect_epoch_ decide whether a late answer
 * still counts. reconcile_tunnel() runs with lock_ held and leaves route_map_ and last_sites_ for
 * the getters, which copy them under their own small mutexes. At shutdown begin_shutdown() has to
 * come before tunnels_down(), otherwise a later reconcile could bring tunnels up again.
 */
#include "connection.h"

#include <algorithm>
#include <ctime>
#include <typeinfo>

#include "broker/client.h"
#include "broker/protocol.h"
#include "config_store.h"
#include "controller_texts.h"
#include "platform/backends/tunnel_backend.h"
#include "platform/platform_dispatch.h"
#include "policy/agent_policy.h"
#include "tunnel/fleet.h"
#include "tunnel/grant_cache.h"
#include "tunnel/host_resolution.h"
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

log_router::Logger connection_logger() {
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

// A map that is no object, a missing key and a value that is no string all read as empty text, so
// callers need a single empty() test. The checks run before the lookup because the key may be
// absent.
std::string text_of(const Json& map, const char* key) {
    if (!map.is_object() || !map.contains(key) || !map[key].is_string()) return {};
    return map[key].get<std::string>();
}

// Keeps the order of first appearance and drops empty names, so a host shared by an app and an
// appliance is asked for once.
void add_once(std::vector<std::string>& list, const std::string& value) {
    if (value.empty()) return;
    for (const auto& item : list)
        if (item == value) return;
    list.push_back(value);
}

// The grant's peers: one per site, or the grant's own when it has no sites.
Json peers_of(const Json& grant) {
    // A grant that is no object has no peers at all; without this test it would be wrapped below
    // as a single malformed peer.
    if (!grant.is_object()) return Json::array();
    if (grant.contains("sites") && grant["sites"].is_array() && !grant["sites"].empty())
        return grant["sites"];
    return Json::array({grant});
}

// Accepts a port written as an integer, a float (cut to its whole part) or text, and gives nullopt
// for anything else, which makes peer_endpoints() pass over that peer.
std::optional<long long> port_of(const Json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) return static_cast<long long>(value.get<double>());
    if (value.is_string()) {
        try {
            std::size_t used = 0;
            const long long port = std::stoll(value.get<std::string>(), &used);
            // The whole text has to be a number: "51820" uses 5 of 5 characters and gives 51820,
            // while "51820x" stops after 5 of 6 and falls through to nullopt. Text that std::stoll
            // cannot convert or hold throws and ends the same way.
            if (used == value.get<std::string>().size()) return port;
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

// The names the tunnel's render needs addresses for: the apps named by host,
// and the appliances, whose endpoints are written as the addresses the
// service resolved, never looked up by the WireGuard tool.
std::vector<std::string> grant_names(const Json& grant) {
    std::vector<std::string> names;
    if (grant.is_object() && grant.contains("allowed_apps") && grant["allowed_apps"].is_array())
        for (const auto& app : grant["allowed_apps"]) {
            const std::string host = text_of(app, "host");
            // An app host of kind "ip" is left out because it is an address already and has
            // nothing to resolve.
            if (!host.empty() && split_include::host_kind(app) != "ip") add_once(names, host);
        }
    for (const auto& peer : peers_of(grant)) add_once(names, text_of(peer, "target_host"));
    return names;
}

// Turns an empty or missing reason into nullopt, so the state machine is told there is no reason
// instead of being given a blank one.
std::optional<std::string> blocked_reason(const Json& grant) {
    const std::string reason = text_of(grant, "blocked_reason");
    if (reason.empty()) return std::nullopt;
    return reason;
}

}  // namespace

// The config, the grant cache and the policy are kept as references, so they must outlive this
// object; the fleet and the resolver are shared and kept alive by it.
Connection::Connection(Sources sources, Collaborators with, ConfigStore& config,
                       tunnel::GrantCache& grant, const agent_policy::AgentPolicy& policy)
    : sources_(std::move(sources)),
      with_(std::move(with)),
      config_(config),
      grant_(grant),
      policy_(policy) {}

// --- connect ---------------------------------------------------------------

Json Connection::connect(bool ends_pause) {
    // A log-tail request the answer carried is posted on the way out, after
    // the connection lock is released, whichever way connect ends.
    struct AnswerTailOnExit {
        const std::function<void()>& answer;
        ~AnswerTailOnExit() {
            // A destructor that lets an exception out ends the process, and this one may run while
            // connect is already unwinding from a throw, so whatever the answer raises is
            // swallowed.
            try {
                answer();
            } catch (...) {
            }
        }
    } answer_tail{sources_.answer_pending_log_tail};
    // The posture report and the broker's connect run without the lock, so
    // a disconnect given meanwhile is answered at once; the answer is applied
    // under the lock only when no disconnect came in since, and no newer
    // connect has applied its own.
    std::optional<std::string> device;
    std::uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        device = sources_.device_id();
        // Thrown before the pause is touched and before a number is drawn, so a connect on a
        // device that is not enrolled leaves an earlier pause in force.
        if (!device) throw NotEnrolled();
        if (ends_pause) {
            // An explicit connect ends any pause before anything else happens.
            end_pause();
        } else if (paused_now()) {
            return sources_.status();
        }
        // Connects and disconnects draw from one sequence. If this connect gets 5 and a disconnect
        // then gets 6, 6 > 5 marks the answer as superseded; a disconnect that took 4 earlier does
        // not.
        epoch = ++connect_epoch_;
    }
    broker::ConnectAnswer answer;
    std::exception_ptr failure;
    try {
        // Inside the outer try so that a refusal raised while reporting posture takes the same
        // route through adopt_answer() as one from the broker's connect.
        sources_.report_posture();
        try {
            answer = sources_.broker()->connect(*device);
        } catch (const broker::ProtocolError& error) {
            // A refused answer is turned into the error type adopt_answer() records as a broker
            // failure, with a reason that can be shown.
            throw BrokerError(std::string("connect answer refused: ") + error.what(),
                              UNREADABLE_ANSWER_REASON);
        }
    } catch (const AgentError&) {
        // Carried over to the locked half instead of being handled here, because its effects on
        // the state must be weighed against a disconnect that came in meanwhile. Exceptions
        // outside AgentError are not held and leave connect at once.
        failure = std::current_exception();
    }
    Json taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const bool superseded = last_disconnect_ > epoch || last_applied_connect_ > epoch;
        // The place is claimed before the outcome is known, so a failure counts as an applied
        // answer too. If connect 6 is refused on posture and the grant for connect 5 arrives
        // afterwards, 6 > 5 drops that older grant.
        if (!superseded) last_applied_connect_ = epoch;
        if (auto ended = adopt_answer(answer, failure, superseded)) return *ended;

        const Json& grant = answer.grant;
        // Only a boolean true lets the tunnel be rendered. A grant that is no object, or one
        // without the member, goes the unavailable way, and the cached grant is left as it was.
        if (!(grant.is_object() && grant.contains("connectable") && grant["connectable"] == true)) {
            sources_.apply(state_machine::EV_GRANT_UNAVAILABLE, blocked_reason(grant));
            sources_.reconcile_kill_switch();
            return sources_.status();
        }
        // Stored before the render because settle_addresses(), peer_endpoints() and
        // protected_routes() read the grant from the cache, not from this answer.
        grant_.store(grant, sources_.now());
        // Only held answers here: a lookup under the lock would hang every IPC
        // request behind a resolver that does not answer.
        reconcile_tunnel(grant, held_map(grant));
        // Reached only once the fleet reconcile has returned. When it throws, for instance because
        // the service is stopping, connect ends without reporting the grant as good.
        sources_.apply(state_machine::EV_GRANT_OK, std::nullopt);
        sources_.reconcile_kill_switch();
        taken = sources_.status();
    }
    // Called after the guard's scope has closed: settle_addresses() takes lock_ itself, and a
    // std::mutex locked twice by one thread would deadlock.
    return settle_addresses(taken);
}

// Expects lock_ to be held. A returned status ends the connect with that answer, nullopt means the
// grant should be looked at next, and a broker failure that is still current is thrown on to the
// caller.
std::optional<Json> Connection::adopt_answer(const broker::ConnectAnswer& answer,
                                             std::exception_ptr failure, bool superseded) {
    const auto drop = [&] {
        connection_logger()->info(
            "a disconnect, or a newer connect's answer, came in while connect waited on the "
            "broker; its answer is dropped");
        return sources_.status();
    };
    try {
        // Rethrown here so that the typed handlers below sort a held failure and one raised by
        // adopt_documents() in the same way.
        if (failure) std::rethrow_exception(failure);
        // Whether the broker answered is a fact even when the answer comes too late to use, so it
        // is noted before the superseded test here and in the handlers.
        sources_.note_broker(true, std::nullopt);
        if (superseded) return drop();
        // Comes after the superseded test, so the documents of a dropped answer are not adopted.
        sources_.adopt_documents(answer.documents);
    } catch (const PostureBlocked& error) {
        // The workplace answered and said no: reachable, and a different
        // fault from a workplace that cannot be found.
        sources_.note_broker(true, std::nullopt);
        if (superseded) return drop();
        sources_.apply(state_machine::EV_POSTURE_FAIL, error.reason());
        sources_.reconcile_kill_switch();
        return sources_.status();
    } catch (const DeviceRevoked& error) {
        // A revoked credential stands whatever else came in meanwhile.
        sources_.note_broker(true, std::nullopt);
        sources_.apply(state_machine::EV_REVOKED, error.reason());
        return sources_.status();
    } catch (const BrokerError& error) {
        sources_.note_broker(false, error.reason().empty()
                                        ? std::nullopt
                                        : std::optional<std::string>(error.reason()));
        if (superseded) return drop();
        throw;
    }
    return std::nullopt;
}

// The configured list is only what the policy is given to decide on; the tunnel render and
// protected_routes() both use the policy's result, so the two agree.
std::vector<std::string> Connection::dns_servers() const {
    return policy_.dns_servers(config_.texts("dns_servers"));
}

Json Connection::held_map(const Json& grant) const {
    // Covers the grant's own names and not the extra ones settle_addresses() also resolves, so a
    // new address for one of those does not cause a render.
    return with_.names->cached_map(grant_names(grant));
}

// Callers hold lock_, which keeps renders in order. Throws when the service is stopping, and in
// that case last_sites_ keeps the previous reconcile's results.
Json Connection::reconcile_tunnel(const Json& grant, const Json& resolved) {
    {
        // Written before the render, so the kill switch works from the same
        // map as the tunnel even when the render fails.
        std::lock_guard<std::mutex> lock(route_map_mutex_);
        route_map_ = resolved;
    }
    const auto key = secrets::get_secret(secrets::WG_PRIVATE_KEY, true);
    Json result;
    {
        // The flag has to be read under the same gate that begin_shutdown() sets it under. Either
        // this reconcile finishes before the flag is set, and the later tunnels_down() covers it,
        // or it sees the flag and starts nothing.
        std::lock_guard<std::mutex> gate(host_gate_);
        // After the teardown's down nothing may come up again.
        if (stopping_.load())
            throw AgentError("not reconciling tunnels: the service is stopping",
                             SERVICE_STOPPING_REASON);
        // The full-tunnel choice and the DNS servers are read afresh on each reconcile, which is
        // how a changed setting reaches the tunnels.
        result = with_.fleet->reconcile(grant, key.value_or(""), full_tunnel(), Json(dns_servers()),
                                        resolved, sources_.now());
    }
    std::lock_guard<std::mutex> lock(view_mutex_);
    // A result without a list of sites is held as an empty list, so readers of last_sites() can
    // iterate without checking.
    last_sites_ = result.is_object() && result.contains("sites") && result["sites"].is_array()
                      ? result["sites"]
                      : Json::array();
    return result;
}

// --- addresses -------------------------------------------------------------

Json Connection::settle_addresses(const Json& status_in) {
    std::vector<std::string> names = grant_names(grant_.grant());
    for (const auto& name : sources_.extra_names()) add_once(names, name);
    // With no names there is nothing to wait for, and this returns without reconciling the kill
    // switch. A null status means the caller has none, so a fresh one is made.
    if (names.empty()) return status_in.is_null() ? sources_.status() : status_in;

    // The only wait for name resolution anywhere in the agent, and it runs
    // without the lock.
    with_.names->resolve_all(names);

    std::lock_guard<std::mutex> guard(lock_);
    // Read again because the lookup ran without the lock: a disconnect, a pause or a newer grant
    // may have come in, and the one seen before the wait may be out of date.
    const Json grant = grant_.grant();
    const bool connected = sources_.connected() && !paused_now() && grant.is_object();
    if (connected) {
        const Json resolved = held_map(grant);
        // Compares against the map the last render used. If connect rendered with no address held
        // for a host and the lookup has since found one, the maps differ and the tunnel is
        // rendered once more.
        if (resolved != route_map()) {
            connection_logger()->info("app host resolution changed; re-rendering the tunnel");
            try {
                reconcile_tunnel(grant, resolved);
            } catch (const AgentError& error) {
                // A failed second render is logged and not thrown, so the kill switch below is
                // still reconciled and the caller still gets a status.
                connection_logger()->warn("could not re-render the tunnel after resolution: {}",
                                          error.what());
            }
        } else if (!status_in.is_null()) {
            sources_.reconcile_kill_switch();
            // The caller's status is handed back only while connected with unchanged addresses; in
            // the other cases it may describe a state that has passed.
            return status_in;
        }
    }
    sources_.reconcile_kill_switch();
    return sources_.status();
}

Json Connection::route_map() const {
    std::lock_guard<std::mutex> lock(route_map_mutex_);
    return route_map_;
}

Json Connection::last_sites() const {
    std::lock_guard<std::mutex> lock(view_mutex_);
    return last_sites_;
}

void Connection::note_preferred_site(const std::string& site_id) {
    std::lock_guard<std::mutex> lock(view_mutex_);
    // The broker may repeat its preference, so only a change to a new id is logged; the first one
    // counts because an unset optional differs from any text. An empty id is stored without a log
    // line.
    if (!site_id.empty() && preferred_site_id_ != site_id)
        log_router::get_logger("misc", "controller")
            ->info("this device's home site preference is now {}", site_id);
    preferred_site_id_ = site_id;
}

std::optional<std::string> Connection::preferred_site_id() const {
    std::lock_guard<std::mutex> lock(view_mutex_);
    return preferred_site_id_;
}

std::vector<std::string> Connection::known_addresses(const std::string& host) const {
    if (host.empty()) return {};
    return with_.names->cached(host);
}

// Lists each address and port pair once, from held addresses only. Two sites on the same host and
// port 51820 with one held address give one pair; a peer whose host has no held address adds none.
Json Connection::peer_endpoints() const {
    Json pairs = Json::array();
    const Json grant = grant_.grant();
    if (!grant.is_object()) return pairs;
    for (const auto& peer : peers_of(grant)) {
        const std::string host = text_of(peer, "target_host");
        // A host that is not empty proves the peer is an object, since text_of() gives empty text
        // for anything else, so the member tests that follow are valid.
        if (host.empty() || !peer.contains("target_port")) continue;
        const auto port = port_of(peer["target_port"]);
        if (!port) continue;
        for (const auto& address : known_addresses(host)) {
            Json pair = Json::array({address, *port});
            bool seen = false;
            for (const auto& known : pairs) seen = seen || known == pair;
            if (!seen) pairs.push_back(pair);
        }
    }
    return pairs;
}

std::vector<std::string> Connection::protected_routes() const {
    const Json grant = grant_.grant();
    const Json apps =
        grant.is_object() && grant.contains("allowed_apps") ? grant["allowed_apps"] : Json::array();
    // Uses the same full-tunnel choice, DNS servers and resolution map as the render, so the
    // routes follow what the tunnel was given. Without a grant the builder still runs, on an empty
    // list of apps.
    const Json built =
        split_include::build_allowed_ips(apps, full_tunnel(), Json(dns_servers()), route_map());
    std::vector<std::string> routes;
    for (const auto& route : built["allowed_ips"]) routes.push_back(route.get<std::string>());
    return routes;
}

// --- disconnect and pause --------------------------------------------------

Json Connection::disconnect(std::optional<long long> pause_seconds) {
    std::lock_guard<std::mutex> guard(lock_);
    last_disconnect_ = ++connect_epoch_;  // a connect waiting on the broker drops its answer
    sources_.apply(state_machine::EV_DISCONNECT, std::nullopt);
    if (pause_seconds) {
        // Worked out before view_mutex_ is taken, and that mutex is released before the sources
        // below are called, because paused_until() locks it too and it cannot be locked twice by
        // one thread.
        const long long bounded = bounded_pause(pause_seconds);
        std::lock_guard<std::mutex> lock(view_mutex_);
        paused_until_ = sources_.now() + static_cast<double>(bounded);
    }
    sources_.reconcile_kill_switch();
    return sources_.status();
}

// A request above PAUSE_UNTIL_SESSION_END is taken as seconds; that value, anything below it, or
// no request means until the session ends. With the session ending 600 seconds from now, 600 goes
// into the clamp; without a known end, the maximum does. A session already over gives a negative
// number, which the clamp lifts to the minimum.
long long Connection::bounded_pause(const std::optional<long long>& requested) const {
    const long long asked = requested.value_or(constants::PAUSE_UNTIL_SESSION_END);
    const auto clamp = [](long long value) {
        return std::clamp<long long>(value, constants::PAUSE_MIN_SECONDS,
                                     constants::PAUSE_MAX_SECONDS);
    };
    if (asked > constants::PAUSE_UNTIL_SESSION_END) return clamp(asked);
    long long seconds = constants::PAUSE_MAX_SECONDS;
    if (const std::optional<double> expiry = sources_.session_expiry()) {
        const double left = *expiry - sources_.now();
        // A clock so far off that the difference cannot be held keeps the maximum.
        if (left > -1e15 && left < 1e15) seconds = static_cast<long long>(left);
    }
    return clamp(seconds);
}

bool Connection::paused_now() const {
    const std::optional<double> until = paused_until();
    // The end itself is outside the pause: with an end at 1000, 999.5 is paused and 1000 is not.
    // An expired end stays stored, so readers must compare it with the clock and not just test
    // that it is set.
    return until && sources_.now() < *until;
}

std::optional<double> Connection::paused_until() const {
    std::lock_guard<std::mutex> lock(view_mutex_);
    return paused_until_;
}

void Connection::end_pause() {
    std::lock_guard<std::mutex> lock(view_mutex_);
    paused_until_.reset();
}

std::optional<std::string> Connection::paused_until_text() const {
    const std::optional<double> until = paused_until();
    if (!until || !(sources_.now() < *until)) return std::nullopt;
    if (!(*until > 0 && *until < 253402300800.0)) return std::nullopt;  // before year 10000
    const std::time_t at = static_cast<std::time_t>(*until);
    std::tm local{};
#ifdef _WIN32
    // The two platforms take the arguments in opposite order and report failure differently. Both
    // forms fill the caller's own struct, where std::localtime would share one buffer between
    // threads.
    if (::localtime_s(&local, &at) != 0) return std::nullopt;
#else
    if (::localtime_r(&at, &local) == nullptr) return std::nullopt;
#endif
    char text[8] = {};
    // "%H:%M" writes five characters, such as "17:05", and a terminator, which fit the 8 bytes;
    // any other count means the text cannot be used.
    if (std::strftime(text, sizeof text, "%H:%M", &local) != 5) return std::nullopt;
    return std::string(text);
}

// --- full tunnel -----------------------------------------------------------

bool Connection::full_tunnel() const {
    // The user's stored choice is only an input; the policy decides the value in effect, so this
    // can differ from what set_full_tunnel() saved.
    return policy_.effective("full_tunnel", truthy(config_.value("full_tunnel")));
}

std::string Connection::tunnel_mode() const {
    return full_tunnel() ? "full" : "split_include";
}

// Only stores the choice and renders nothing itself; the tunnels take it up at the next reconcile.
// When the policy's mode is anything but "user_choice", nothing is saved and the answer carries
// the value in effect, so the caller can show the real setting.
Json Connection::set_full_tunnel(bool enabled) {
    const std::string mode = policy_.mode("full_tunnel");
    if (mode != "user_choice") {
        connection_logger()->info("refused full tunnel: org policy pins it to {}", mode);
        return Json{
            {"full_tunnel", full_tunnel()}, {"refused", true}, {"reason", FULL_TUNNEL_PINNED}};
    }
    config_.save(Json{{"full_tunnel", enabled}});
    return Json{{"full_tunnel", enabled}, {"refused", false}, {"reason", nullptr}};
}

// --- the host gate ---------------------------------------------------------

void Connection::tunnels_down() {
    // Waits for a fleet reconcile in progress, so the down is not overtaken by tunnels that
    // reconcile is still bringing up.
    std::lock_guard<std::mutex> gate(host_gate_);
    with_.fleet->down();
}

bool Connection::begin_shutdown() {
    // Waits out a fleet reconcile already running; every later one sees the
    // flag and brings nothing up.
    std::lock_guard<std::mutex> gate(host_gate_);
    // exchange() returns the earlier value, so the first caller gets true and later ones false,
    // which lets a single caller run the teardown.
    return !stopping_.exchange(true);
}

// --- start-up leftovers ----------------------------------------------------

Json Connection::settle_leftovers() {
    // Starts as "not looked, nothing found", so each early return below already carries a complete
    // answer and only has to add its reason.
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
            connection_logger()->error("could not list this device's tunnels\n{}: {}",
                                       typeid(error).name(), error.what());
            // Gives the failure the same shape as a reading that could not be taken, so classify()
            // and the "looked" test below deal with both.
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
        // Both groups go to the fleet in one list, the device's own first; what is removed, held
        // or left unattributed is then taken from the fleet's answer, not from this
        // classification.
        Json records = Json::array();
        for (const char* group : {"ours", "unattributed"})
            for (const auto& record : classified[group]) records.push_back(record);
        const Json settled = with_.fleet->settle_leftovers(records);
        // A list the fleet leaves out, or gives in another form, keeps its empty default, so the
        // three members stay arrays.
        for (const char* key : {"removed", "held", "unattributed"})
            if (settled.contains(key) && settled[key].is_array()) report[key] = settled[key];
        if (!report["held"].empty()) report["reason"] = STILL_CONNECTED;
    } catch (const std::exception& error) {
        // Never raises: start-up goes on to the kill switch whatever happened.
        connection_logger()->error("could not settle leftover tunnels\n{}: {}",
                                   typeid(error).name(), error.what());
        // A reason set earlier is kept because it is more specific. If the fleet throws while
        // settling, "looked" stays true beside this reason: the listing worked and the removal did
        // not.
        if (report["reason"].is_null()) report["reason"] = COULD_NOT_CHECK;
    }
    return report;
}

}  // namespace quillmarsh::service
