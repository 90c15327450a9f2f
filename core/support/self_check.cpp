/*
 * Grades five parts of connectivity as ok, fail or unchecked, each with one sentence for the user.
 * evaluate() runs the stage checks over a snapshot of inputs, and each check is a chain of early
 * returns in which the first matching branch decides, so the order of the branches is part of the
 * behaviour. Only the name and app checks can start network activity, through an injected probe or
 * through default_resolve() and default_reach(). The route parsers at the end turn kernel routing
 * tables into an object with the gateway_ip and interface members that check_local() reads.
 * Nothing is kept between calls except what a lookup thread still holds after its caller timed
 * out.
 */
#include "support/self_check.h"

#include <fmt/format.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "utils/atomic_io.h"
#include "utils/constants.h"
#include "utils/json.h"
#include "utils/log_router.h"
#include "utils/socket_headers.h"
#include "utils/text.h"

namespace quillmarsh::support {
namespace {

namespace c = constants;

log_router::Logger self_check_logger() {
    return log_router::get_logger("misc", "selfcheck");
}

// Every stage result is built here, so all stages share the same two-member shape that evaluate()
// later reads back through "status".
Json entry(const char* status, std::string detail) {
    return Json{{"status", status}, {"detail", std::move(detail)}};
}

// An unset variable means enabled, while one set to an empty or blank value means disabled. Case
// and surrounding spaces do not matter: " Off " becomes "off" and disables the probe. Any other
// text, such as "2" or "maybe", leaves it enabled.
bool switch_enabled(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return true;
    const std::string v = text::lower(text::trim(value));
    return !(v.empty() || v == "0" || v == "false" || v == "no" || v == "off");
}

// Lets callers treat absent and empty alike, since null becomes an empty string. Values that are
// neither string nor null come back as their JSON text, so the number 42 reads as "42" instead of
// raising a type error.
std::string text_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    return value.dump();
}

// A null summary or one without an array gives an empty list, which check_tunnel() and
// check_apps() take as no site being reported unreachable. Blank names are dropped so that they
// cannot leave a gap in the sentence _listed() builds.
std::vector<std::string> unreachable_sites(const Json& summary) {
    std::vector<std::string> out;
    const Json names = json_member(summary, "unreachable");
    if (!names.is_array()) return out;
    for (const auto& name : names) {
        const std::string text = text_of(name);
        if (!text.empty()) out.push_back(text);
    }
    return out;
}

bool is_address(const std::string& host) {
    std::string bare = host;
    // IPv6 literals are often written in square brackets, which inet_pton does not accept, so one
    // enclosing pair is removed first.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    // Sized for the larger of the two address families, because the same buffer receives either
    // result. Its contents are not used; only whether parsing succeeded matters.
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, bare.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, bare.c_str(), buffer) == 1;
}

// Gives a stable symbolic name instead of gai_strerror text, which varies by platform and locale.
// Codes without a case keep their number.
std::string gai_kind(int code) {
    switch (code) {
        case EAI_NONAME:
            return "EAI_NONAME";
        case EAI_AGAIN:
            return "EAI_AGAIN";
        case EAI_FAIL:
            // Some platforms give EAI_NODATA the same value as EAI_NONAME, and two equal case
            // labels would not compile, hence the comparison in the guard. EAI_SYSTEM is not
            // defined everywhere either.
            return "EAI_FAIL";
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
        case EAI_NODATA:
            return "EAI_NODATA";
#endif
#ifdef EAI_SYSTEM
        case EAI_SYSTEM:
            return "EAI_SYSTEM";
#endif
        default:
            return fmt::format("EAI_{}", code);
    }
}

// Returns the raw getaddrinfo code, where 0 means the name resolved in either address family. The
// addresses themselves are discarded, so a caller that wants to connect has to look them up again,
// as default_reach() does.
int system_lookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    net_socket::startup();
    const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (found) ::freeaddrinfo(found);
    return code;
}

}  // namespace

bool resolve_enabled() {
    return switch_enabled(RESOLVE_ENV);
}

bool reach_enabled() {
    return switch_enabled(REACH_ENV);
}

// getaddrinfo has no timeout of its own, so the lookup runs on a detached thread and the caller
// waits on a condition variable for at most `timeout` seconds. Three results are possible:
// "timeout" if the wait expires, ok for code 0, and otherwise the name gai_kind() gives the code.
ProbeResult default_resolve(const std::string& host, double timeout,
                            std::function<int(const std::string&)> lookup) {
    if (!lookup) lookup = system_lookup;
    // The lookup's outcome lives beside the helper thread, so an overrunning
    // lookup finishes into state nobody waits on any more.
    struct Shared {
        // Guards `done` and `code`, which the helper writes and the waiting caller reads.
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        int code = 0;
    };
    auto shared = std::make_shared<Shared>();
    ProbeResult out;
    try {
        // The captures are copies on purpose. After a timeout this function returns while the
        // thread is still running, so a reference to `host`, `lookup` or the local `shared`
        // pointer would dangle. The copied shared_ptr keeps the mutex and condition variable alive
        // until the thread ends.
        std::thread([shared, host, lookup] {
            // Starts as a failure so that a lookup that throws is reported as EAI_FAIL and not as
            // success. The exception must also be swallowed here, because one escaping a thread's
            // function terminates the process.
            int code = EAI_FAIL;
            try {
                code = lookup(host);
            } catch (...) {
            }
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->code = code;
            shared->done = true;
            shared->done_cv.notify_all();
        }).detach();
        std::unique_lock<std::mutex> lock(shared->mutex);
        // The predicate covers both a spurious wakeup and a lookup that finished before the wait
        // began, in which case the notification has already passed and only `done` shows it.
        if (!shared->done_cv.wait_for(lock, std::chrono::duration<double>(timeout),
                                      [&] { return shared->done; })) {
            out.failure = "timeout";
        } else if (shared->code == 0) {
            out.ok = true;
        } else {
            out.failure = gai_kind(shared->code);
        }
    } catch (const std::exception& error) {
        // Reached, for example, when the system cannot start another thread. The probe then fails
        // with that error text instead of throwing into the stage check.
        out.failure = error.what();
    }
    if (!out.ok)
        self_check_logger()->debug("self-check could not resolve {}: {}", host, out.failure);
    return out;
}

// Tries the host as a numeric address first, then as a name, and connects to each resulting
// address in turn until one answers. When none does, `failure` holds the reason from the last
// address tried.
ProbeResult default_reach(const std::string& host, int port, double timeout) {
    ProbeResult out;
    // Fixed before any lookup, so time spent resolving comes out of the time left to connect, and
    // all addresses share it. With a timeout of 1.5 s and 0.4 s already used, the first connect
    // wait gets about 1100 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    // Only a numeric address is dialled without a lookup; a name is looked up
    // within the same time bound.
    std::string address = host;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST makes getaddrinfo fail at once for a name instead of querying a resolver, so
    // a nonzero code here normally just means that `host` is not numeric.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    net_socket::startup();
    int code = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
    if (code != 0) {
        // This step only tells whether the name resolves, and it may give up after `timeout`. The
        // getaddrinfo call further down, now without AI_NUMERICHOST, is the one that yields
        // addresses to dial.
        const ProbeResult named = default_resolve(host, timeout);
        if (!named.ok) {
            out.failure = "lookup " + named.failure;
            self_check_logger()->debug("self-check could not reach {}:{}: {}", host, port,
                                       out.failure);
            return out;
        }
        hints.ai_flags = AI_NUMERICSERV;
        code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        if (code != 0) {
            out.failure = gai_kind(code);
            self_check_logger()->debug("self-check could not reach {}:{}: {}", host, port,
                                       out.failure);
            return out;
        }
    }
    // Placeholder for a list that gives nothing to try. Each failed attempt overwrites it, and it
    // is cleared at the end if a connection succeeded.
    out.failure = "no address";
    for (addrinfo* ai = found; ai != nullptr && !out.ok; ai = ai->ai_next) {
        const net_socket::Handle fd = net_socket::open_stream(ai->ai_family, ai->ai_protocol);
        if (fd == net_socket::INVALID) {
            out.failure = net_socket::error_text(net_socket::last_error());
            continue;
        }
        if (net_socket::connect(fd, ai->ai_addr, ai->ai_addrlen)) {
            // The error code is read immediately after the failed connect, before another socket
            // call can replace it. Retry marks a connection still in progress, which is worth
            // waiting for; other kinds are final for this address.
            out.ok = true;
        } else if (const int started = net_socket::last_error();
                   net_socket::classify(started) == net_socket::Failure::Retry) {
            // Once the deadline has passed no wait is made, and rc stays 0, the same value that is
            // reported as "timeout" below. The check also keeps a negative duration from being
            // passed on as a wait time.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const int rc = left.count() > 0 ? net_socket::wait(fd, net_socket::Want::Write,
                                                               static_cast<int>(left.count()))
                                            : 0;
            // A socket becomes writable when its connect finishes, whether it succeeded or was
            // refused. The pending error tells the two apart, and only 0 counts as reached.
            if (rc == 1) {
                const int error = net_socket::pending_error(fd);
                if (error == 0)
                    out.ok = true;
                else
                    out.failure = net_socket::error_text(error);
            } else {
                out.failure =
                    rc == 0 ? "timeout" : net_socket::error_text(net_socket::last_error());
            }
        } else {
            out.failure = net_socket::error_text(started);
        }
        // Runs for successful connections too: the probe only wants to know that the handshake
        // completed. Each path that gets past opening the socket ends here, so no handle outlives
        // its iteration.
        net_socket::close(fd);
    }
    if (found) ::freeaddrinfo(found);
    if (out.ok)
        out.failure.clear();
    else
        self_check_logger()->debug("self-check could not reach {}:{}: {}", host, port, out.failure);
    return out;
}

// Filters the granted apps down to those a plain TCP connect can test, keeping their order, which
// decides which ones check_apps() probes. Entries that do not qualify are skipped silently, so the
// result can be shorter than the grant list or empty.
std::vector<DialableApp> dialable_apps(const Json& allowed_apps) {
    std::vector<DialableApp> out;
    if (!allowed_apps.is_array()) return out;
    for (const auto& app : allowed_apps) {
        if (!app.is_object()) continue;
        const Json protocol = json_member(app, "protocol");
        // A missing or non-string protocol counts as TCP. Others, such as "udp", are left out
        // because a TCP connect would say nothing about them.
        const std::string proto =
            protocol.is_string() ? text::lower(protocol.get<std::string>()) : std::string("tcp");
        if (proto != "tcp") continue;
        const Json host = json_member(app, "host");
        const Json port = json_member(app, "port");
        if (host.is_null() || text_of(host).empty() || port.is_null()) continue;
        int number = 0;
        if (port.is_number_integer()) {
            number = port.get<int>();
        } else if (port.is_string()) {
            try {
                number = std::stoi(port.get<std::string>());
            } catch (const std::exception&) {
                continue;
            }
        } else {
            continue;
        }
        // Keeps 1 to 65535, the valid TCP ports. Port 0 is not a destination that can be dialled.
        if (number <= 0 || number > 65535) continue;
        const Json name = json_member(app, "name");
        DialableApp entry;
        entry.host = text_of(host);
        // The label is what the user sees in the failure sentence, so an app without a usable name
        // is shown by its host.
        entry.label = name.is_string() && !name.get<std::string>().empty() ? name.get<std::string>()
                                                                           : entry.host;
        entry.port = number;
        out.push_back(entry);
    }
    return out;
}

std::string _listed(const std::vector<std::string>& names) {
    if (names.empty()) return {};
    if (names.size() == 1) return names[0];
    std::string out;
    // Joins all but the last name with commas; the last is added after "and". For a, b, c the loop
    // builds "a, b" and the return gives "a, b and c". The bound is written i + 1 < size so that
    // nothing is subtracted from an unsigned size.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += names[i];
    }
    return out + " and " + names.back();
}

// Distinguishes not knowing from knowing there is no network: null or an empty object is
// unchecked, while a non-empty object without a gateway is a failure. The "on-link" text from the
// route parsers is not empty, so a default route without a gateway still passes.
Json check_local(const Json& observations) {
    if (!observations.is_object() || observations.empty())
        return entry(c::CHECK_UNCHECKED,
                     "This device can't report its own network details, so we couldn't check "
                     "them.");
    const std::string gateway = text_of(json_member(observations, "gateway_ip"));
    if (gateway.empty())
        return entry(c::CHECK_FAIL,
                     "This device isn't connected to any network right now. Check your Wi-Fi or "
                     "network cable.");
    // Not named "interface": a Windows header defines that word as a macro.
    const std::string via = text_of(json_member(observations, "interface"));
    if (!via.empty())
        return entry(c::CHECK_OK,
                     fmt::format("This device is on a network ({}, via {}).", gateway, via));
    return entry(c::CHECK_OK, fmt::format("This device is on a network ({}).", gateway));
}

Json check_dns(const std::optional<std::string>& host, const Resolve& resolve) {
    if (!host || host->empty())
        return entry(c::CHECK_UNCHECKED,
                     "Quillmarsh doesn't know your workplace's address yet, so there was nothing "
                     "to look up.");
    // An address needs no lookup, so looking one up would prove nothing about
    // the resolver.
    if (is_address(*host))
        return entry(c::CHECK_UNCHECKED,
                     "Your workplace is set up by its numeric address, so there was no name to "
                     "look up.");
    ProbeResult result;
    // The environment switch is consulted only when no probe was injected, and before
    // default_resolve() starts a thread.
    if (resolve) {
        result = resolve(*host);
    } else {
        if (!resolve_enabled())
            return entry(c::CHECK_UNCHECKED, "Name lookups aren't being checked on this device.");
        result = default_resolve(*host);
    }
    if (result.ok) return entry(c::CHECK_OK, "Name lookups are working.");
    return entry(c::CHECK_FAIL,
                 fmt::format("This device couldn't look up {}. Name lookups aren't working, so "
                             "nothing will connect.",
                             *host));
}

// Earlier knowledge wins over the current state: a contact that succeeded is reported as ok even
// while paused. Pausing only explains the absence of a result, so a known failure still shows as a
// failure on a paused device.
Json check_broker(bool enrolled, bool paused, std::optional<bool> broker_ok,
                  const std::optional<std::string>& broker_reason, const Json& captive) {
    if (!enrolled)
        return entry(c::CHECK_UNCHECKED,
                     "This device hasn't been set up with your workplace yet, so there was "
                     "nothing to reach.");
    if (broker_ok == true) return entry(c::CHECK_OK, "Quillmarsh reached your workplace.");
    if (!broker_ok && paused)
        return entry(c::CHECK_UNCHECKED,
                     "You paused Quillmarsh, so it hasn't contacted your workplace.");
    if (!broker_ok)
        return entry(c::CHECK_UNCHECKED, "Quillmarsh hasn't contacted your workplace yet.");
    // From here on broker_ok is known to be false. A confirmed captive portal is the more useful
    // explanation, so its reason comes before the broker's own; it needs a completed check, the
    // "captive" state and a non-empty text.
    const Json captive_reason = json_member(captive, "reason");
    if (json_member(captive, "checked") == Json(true) &&
        json_member(captive, "state") == Json("captive") && captive_reason.is_string() &&
        !captive_reason.get<std::string>().empty())
        return entry(c::CHECK_FAIL, captive_reason.get<std::string>());
    if (broker_reason && !broker_reason->empty()) return entry(c::CHECK_FAIL, *broker_reason);
    return entry(c::CHECK_FAIL, "Quillmarsh couldn't reach your workplace.");
}

Json check_tunnel(bool enrolled, bool paused, bool tunnel_up, const Json& site_summary,
                  const Json& liveness, const std::optional<std::string>& reason) {
    if (!enrolled)
        return entry(c::CHECK_UNCHECKED,
                     "This device hasn't been set up yet, so there's no connection to test.");
    if (paused)
        return entry(c::CHECK_UNCHECKED,
                     "You paused Quillmarsh, so its connection is down on purpose.");
    // With the tunnel up, faults of the whole tunnel come before unreachable sites, since a dead
    // tunnel would make every site look unreachable. A null liveness is tested after the sites, so
    // a site known to be down is a failure even when traffic could not be measured.
    if (tunnel_up) {
        if (liveness == Json("never"))
            return entry(c::CHECK_FAIL,
                         "Quillmarsh set up the connection to your work network, but your "
                         "firewall hasn't answered it. Work apps won't be reachable until it "
                         "does.");
        if (liveness == Json("stale"))
            return entry(c::CHECK_FAIL,
                         "Quillmarsh's connection to your work network was working and has "
                         "stopped responding. It's still trying.");
        const auto unreachable = unreachable_sites(site_summary);
        if (!unreachable.empty())
            return entry(c::CHECK_FAIL, fmt::format("You're connected, but you can't reach {} "
                                                    "right now.",
                                                    _listed(unreachable)));
        if (liveness.is_null())
            return entry(c::CHECK_UNCHECKED,
                         "Quillmarsh is connected to your work network, but it couldn't check "
                         "whether traffic is really getting through on this device.");
        return entry(c::CHECK_OK, "You're connected to your work network and it's answering.");
    }
    if (reason && !reason->empty()) return entry(c::CHECK_FAIL, *reason);
    return entry(c::CHECK_FAIL, "This device isn't connected to your work network.");
}

// The cheap reasons not to probe come first, so connections are opened only when the device is
// enrolled, has grants, has a tunnel not known to be dead, and has no site reported unreachable.
Json check_apps(bool enrolled, bool tunnel_up, const Json& site_summary, const Json& liveness,
                const Json& allowed_apps, const Reach& reach) {
    if (!enrolled)
        return entry(c::CHECK_UNCHECKED,
                     "This device hasn't been set up yet, so nothing has been granted to it.");
    if (!allowed_apps.is_array() || allowed_apps.empty())
        return entry(c::CHECK_UNCHECKED,
                     "Quillmarsh hasn't been told which apps you can reach, so there was nothing "
                     "to check.");
    if (!tunnel_up)
        return entry(c::CHECK_UNCHECKED,
                     "The connection to your work network is down, so we couldn't check whether "
                     "your apps are reachable.");
    // Apps are never dialled through a tunnel that carries nothing: a tunnel
    // fault must not read as an app fault.
    if (liveness == Json("never") || liveness == Json("stale"))
        return entry(c::CHECK_UNCHECKED,
                     "The connection to your work network isn't carrying traffic, so we couldn't "
                     "check whether your apps are reachable.");
    const auto unreachable = unreachable_sites(site_summary);
    if (!unreachable.empty())
        return entry(c::CHECK_FAIL,
                     fmt::format("Some of your apps live at {}, which you can't reach right now.",
                                 _listed(unreachable)));
    const auto apps = dialable_apps(allowed_apps);
    if (apps.empty())
        return entry(c::CHECK_UNCHECKED,
                     "Your work network is connected. Quillmarsh couldn't test the apps you've "
                     "been given, so it hasn't checked whether they answer.");
    Reach probe = reach;
    if (!probe) {
        if (!reach_enabled())
            return entry(c::CHECK_UNCHECKED,
                         "Your work network is connected. Whether your apps answer isn't being "
                         "checked on this device.");
        probe = [](const std::string& host, int port) { return default_reach(host, port); };
    }
    // Caps the number of connects, which run one after another in this loop. With five dialable
    // apps and a cap of 2, only the first two in grant order are tried.
    const std::size_t tried = std::min(apps.size(), static_cast<std::size_t>(MAX_APPS_PROBED));
    std::vector<std::string> silent;
    for (std::size_t i = 0; i < tried; ++i)
        if (!probe(apps[i].host, apps[i].port).ok) silent.push_back(apps[i].label);
    if (!silent.empty())
        return entry(c::CHECK_FAIL,
                     fmt::format("Quillmarsh couldn't reach {}, which you've been given access to.",
                                 _listed(silent)));
    // Reached only when each probe succeeded but some dialable apps were left out. The total
    // counts all grants, not just the dialable ones: three TCP apps and one UDP app give "2 of the
    // 4".
    if (apps.size() > tried)
        return entry(c::CHECK_OK,
                     fmt::format("Quillmarsh reached {} of the {} app(s) you've been given access "
                                 "to.",
                                 tried, allowed_apps.size()));
    return entry(c::CHECK_OK,
                 fmt::format("The {} app(s) you've been given access to are reachable.", tried));
}

// Runs the stages independently, then applies two corrections: missing host requirements may
// replace the tunnel result, and stages without a result are filled in. The app stage has been
// graded by then and is not affected by that replacement.
Json evaluate(const SelfCheckInputs& in) {
    Json out = Json::object();
    out["local"] = check_local(in.observations);
    out["dns"] = check_dns(in.broker_host, in.resolve);
    out["broker"] =
        check_broker(in.enrolled, in.paused, in.broker_ok, in.broker_reason, in.captive);
    out["tunnel"] = check_tunnel(in.enrolled, in.paused, in.tunnel_up, in.site_summary,
                                 in.tunnel_liveness_state, in.reason);
    out["apps"] = check_apps(in.enrolled, in.tunnel_up, in.site_summary, in.tunnel_liveness_state,
                             in.allowed_apps, in.reach);
    // A host that lacks what a tunnel needs fails the tunnel stage before any
    // connect finds out, unless a tunnel is carrying anyway.
    if (in.host_readiness.is_array() &&
        !(in.tunnel_up && out["tunnel"].value("status", "") == std::string(c::CHECK_OK))) {
        // Joins the details of the failing items with spaces into one text. If no item fails, or
        // the failing ones carry no detail, it stays empty and the tunnel result stands. Otherwise
        // it replaces even an unchecked result, such as that of a paused device.
        std::string missing;
        for (const auto& item : in.host_readiness)
            if (item.is_object() && item.value("status", "") == "fail")
                missing += (missing.empty() ? "" : " ") + item.value("detail", std::string());
        if (!missing.empty()) out["tunnel"] = entry(c::CHECK_FAIL, missing);
    }
    // Guarantees an entry for each key in DIAGNOSTIC_STAGES, so a stage added to that list without
    // a check here shows as unchecked instead of being absent.
    for (auto stage : c::DIAGNOSTIC_STAGES) {
        const std::string key(stage);
        if (!out.contains(key))
            out[key] = entry(c::CHECK_UNCHECKED, "Quillmarsh doesn't know how to check this yet.");
    }
    return out;
}

// Returns the first usable default route with a gateway, in table order. A route straight onto a
// link is only remembered and used if no gateway route follows. Malformed lines are skipped, and a
// table without a default route gives an object with null members, which check_local() grades as a
// failure.
Json parse_default_route(const std::string& table) {
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // header
    Json on_link;               // a default route straight onto a link, without a gateway
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags;
        if (!(fields >> iface >> destination >> gateway >> flags)) continue;
        unsigned long flag_bits = 0, gateway_bits = 0;
        try {
            flag_bits = std::stoul(flags, nullptr, 16);
            gateway_bits = std::stoul(gateway, nullptr, 16);
        } catch (const std::exception&) {
            continue;
        }
        constexpr unsigned long RTF_UP = 0x1, RTF_GATEWAY = 0x2;
        // An all-zero destination marks the default route. Flags are a hexadecimal bit set: 0003
        // has both the up and gateway bits, while 0001 is up but goes straight onto the link.
        if (destination != "00000000" || !(flag_bits & RTF_UP)) continue;
        if (!(flag_bits & RTF_GATEWAY)) {
            if (on_link.is_null()) on_link = Json{{"gateway_ip", "on-link"}, {"interface", iface}};
            continue;
        }
        // The kernel prints the gateway as a host-order number of the
        // network-order bytes.
        in_addr address{};
        // The number is stored without byte swapping. On a little-endian host the text 0100000A
        // becomes the value 0x0100000A, which lies in memory as 0A 00 00 01, the order inet_ntop
        // expects. Adding htonl here would reverse the address.
        address.s_addr = static_cast<decltype(address.s_addr)>(gateway_bits);
        char text[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, &address, text, sizeof text)) continue;
        return Json{{"gateway_ip", std::string(text)}, {"interface", iface}};
    }
    if (!on_link.is_null()) return on_link;
    // Looked, and there is no way off this machine.
    return Json{{"gateway_ip", nullptr}, {"interface", nullptr}};
}

// Unlike the IPv4 table, this one has no header line, so no line is discarded first. The first
// default route that is up and usable is returned, with or without a gateway.
Json parse_default_route6(const std::string& table) {
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string dest, dest_len, src, src_len, next_hop, metric, refs, use, flags, iface;
        if (!(fields >> dest >> dest_len >> src >> src_len >> next_hop >> metric >> refs >> use >>
              flags >> iface))
            continue;
        unsigned long flag_bits = 0;
        try {
            flag_bits = std::stoul(flags, nullptr, 16);
        } catch (const std::exception&) {
            continue;
        }
        // The kernel can list a reject route for the default destination, often on the loopback
        // interface. It looks like a default route but leads nowhere, so accepting it would report
        // a network on a disconnected machine.
        constexpr unsigned long RTF_UP = 0x1, RTF_REJECT = 0x200;
        if (dest != std::string(32, '0') || dest_len != "00" || !(flag_bits & RTF_UP) ||
            (flag_bits & RTF_REJECT) || iface == "lo" || next_hop.size() != 32)
            continue;
        in6_addr address{};
        try {
            // The next hop is 32 hex digits already in network order, so each pair becomes one
            // byte: i = 0 reads digits 0 and 1, i = 15 reads digits 30 and 31. The length check
            // above keeps substr within range.
            for (int i = 0; i < 16; ++i)
                address.s6_addr[i] =
                    static_cast<unsigned char>(std::stoul(next_hop.substr(i * 2, 2), nullptr, 16));
        } catch (const std::exception&) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET6, &address, text, sizeof text)) continue;
        const std::string gateway = text;
        // An all-zero next hop prints as "::", which means the route has no gateway.
        return Json{{"gateway_ip", gateway == "::" ? std::string("on-link") : gateway},
                    {"interface", iface}};
    }
    return nullptr;
}

// IPv4 is preferred, and IPv6 is consulted only when the IPv4 table has no default route. If the
// IPv4 table cannot be read at all, the result is null and IPv6 is not tried.
Json read_default_route() {
    // thread-self: the namespace of the calling thread, which is not always
    // the process's.
    auto table = atomic_io::read_file("/proc/thread-self/net/route");
    if (!table) table = atomic_io::read_file("/proc/net/route");
    if (!table) return nullptr;
    Json found = parse_default_route(*table);
    if (!found["gateway_ip"].is_null()) return found;
    // An IPv6-only network is a network too.
    auto table6 = atomic_io::read_file("/proc/thread-self/net/ipv6_route");
    if (!table6) table6 = atomic_io::read_file("/proc/net/ipv6_route");
    if (table6) {
        Json v6 = parse_default_route6(*table6);
        if (v6.is_object()) return v6;
    }
    // Here the IPv4 table was read and held no default route, and IPv6 offered none either, so the
    // object with null members is returned as a definite answer.
    return found;
}

}  // namespace quillmarsh::support
