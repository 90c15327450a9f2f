/*
 * Turns a backend kind into a live backend object, or null when the host has none. A typed
 * accessor goes through resolve_as to resolve, which asks factory_for for a factory, runs it and
 * sorts the outcome into a backend, null or an exception that reaches the caller. factory_for
 * looks first at a process-wide set of override stacks, guarded by one mutex, which
 * ScopedBackendOverride fills and empties from any thread. Nothing is cached here, so an override
 * takes effect on the next call. The capability map uses the same path but turns failures into
 * false or null values.
 */
#include "platform/platform_dispatch.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/backends/flows.h"
#include "platform/backends/host_firewall.h"
#include "platform/backends/netcontext.h"
#include "platform/backends/os_settings.h"
#include "platform/backends/pf_conf.h"
#include "platform/backends/posture.h"
#include "platform/backends/secure_store.h"
#include "platform/backends/service.h"
#include "platform/backends/tunnel_backend.h"
#include "platform/backends/updater_service.h"
#include "utils/log_router.h"

namespace quillmarsh::platform_dispatch {

namespace {

log_router::Logger platform_dispatch_logger() {
    return log_router::get_logger("misc", "platform_dispatch");
}

// One stack of factories per kind, newest at the back. The number beside each factory lets its
// owner find it again wherever it sits, so overrides need not end in reverse order of creation.
struct Overrides {
    std::mutex mutex;
    unsigned long next_id = 1;
    std::map<BackendKind, std::vector<std::pair<unsigned long, BackendFactory>>> stacks;
};

Overrides& overrides() {
    static Overrides* instance = new Overrides();  // outlives static destructors
    return *instance;
}

// The factory in force: the innermost override, else the platform's own.
BackendFactory factory_for(BackendKind kind) {
    {
        auto& o = overrides();
        std::lock_guard<std::mutex> lock(o.mutex);
        // find rather than operator[], so a lookup adds no entry. The emptiness check matters too:
        // a kind whose last override has ended keeps an empty vector in the map.
        auto it = o.stacks.find(kind);
        // Returns a copy, made under the lock but run by the caller after it is released. A
        // factory may therefore resolve other kinds itself; run under this non-recursive mutex, it
        // would deadlock.
        if (it != o.stacks.end() && !it->second.empty()) return it->second.back().second;
    }
    return platform_factory(kind);
}

template <class T>
std::shared_ptr<T> resolve_as(BackendKind kind) {
    auto backend = resolve(kind);
    if (!backend) return nullptr;
    // The cast needs the complete type of T, while the public header only forward-declares the
    // backend classes, so their own headers must stay included above. The result shares ownership
    // with the untyped pointer.
    auto typed = std::dynamic_pointer_cast<T>(backend);
    // A table entry of the wrong type is a broken build, not a missing backend.
    if (!typed)
        throw std::logic_error(std::string("backend registered for ") + backend_module_name(kind) +
                               " has the wrong type");
    return typed;
}

// Whether a kind resolved, for the capability map. A broken entry counts as
// absent there: the diagnostics view must render whatever happens.
bool resolves(BackendKind kind) noexcept {
    try {
        return resolve(kind) != nullptr;
    } catch (const std::exception& error) {
        platform_dispatch_logger()->debug("capability probe failed: {}: {}",
                                          backend_module_name(kind), error.what());
    } catch (...) {
        platform_dispatch_logger()->debug("capability probe failed: {}", backend_module_name(kind));
    }
    return false;
}

}  // namespace

const char* secure_store_error_kind_name(SecureStoreErrorKind kind) noexcept {
    switch (kind) {
        case SecureStoreErrorKind::Unavailable:
            return "store unavailable";
        case SecureStoreErrorKind::Locked:
            return "store locked";
        case SecureStoreErrorKind::Denied:
            return "access denied";
        case SecureStoreErrorKind::TimedOut:
            return "timed out";
        case SecureStoreErrorKind::Corrupt:
            return "entry unreadable";
        case SecureStoreErrorKind::Insecure:
            return "storage not private";
        case SecureStoreErrorKind::InvalidName:
            return "invalid entry name";
        case SecureStoreErrorKind::BackendError:
            return "store error";
    }
    // Reached only for a value outside the enumerators. With no default label in the switch,
    // compilers can warn when a new kind lacks a case.
    return "store error";
}

const char* backend_module_name(BackendKind kind) noexcept {
    switch (kind) {
        case BackendKind::Posture:
            return "posture";
        case BackendKind::Tunnel:
            return "tunnel_backend";
        case BackendKind::HostFirewall:
            return "host_firewall";
        case BackendKind::Flows:
            return "flows";
        case BackendKind::Service:
            return "service";
        case BackendKind::SecureStore:
            return "secure_store";
        case BackendKind::Netcontext:
            return "netcontext";
        case BackendKind::OsSettings:
            return "os_settings";
        case BackendKind::Updater:
            return "updater_service";
        case BackendKind::FirewallBootstrap:
            return "pf_conf";
    }
    return "unknown";
}

// Null has three sources: an empty factory, a factory that returns null, and BackendNotPresent.
// Each logs its own debug line.
std::shared_ptr<Backend> resolve(BackendKind kind) {
    const char* module = backend_module_name(kind);
    BackendFactory factory = factory_for(kind);
    // Only the platform's table can give an empty function here, since the override constructor
    // wraps empty ones. A null override is thus logged as declining to load, not as missing.
    if (!factory) {
        platform_dispatch_logger()->debug("no {} backend for this platform: {}.{} does not exist",
                                          module, platform_package(), module);
        return nullptr;
    }
    try {
        auto backend = factory();
        if (!backend)
            platform_dispatch_logger()->debug(
                "no {} backend for this platform: {}.{} declined to load", module,
                platform_package(), module);
        return backend;
    } catch (const BackendNotPresent& missing) {
        // Catches this one type and not its base std::runtime_error, so other runtime errors from
        // a factory still reach the caller.
        platform_dispatch_logger()->debug("no {} backend for this platform: {}", module,
                                          missing.what());
        return nullptr;
    }
}

// In each accessor the template type and the kind must match. The compiler cannot check the pair;
// a mismatch shows only at run time, as the logic_error from resolve_as.
std::shared_ptr<PostureBackend> posture_backend() {
    return resolve_as<PostureBackend>(BackendKind::Posture);
}
std::shared_ptr<TunnelBackend> tunnel_backend() {
    return resolve_as<TunnelBackend>(BackendKind::Tunnel);
}
std::shared_ptr<HostFirewallBackend> host_firewall_backend() {
    return resolve_as<HostFirewallBackend>(BackendKind::HostFirewall);
}
std::shared_ptr<FlowsBackend> flows_backend() {
    return resolve_as<FlowsBackend>(BackendKind::Flows);
}
std::shared_ptr<ServiceBackend> service_backend() {
    return resolve_as<ServiceBackend>(BackendKind::Service);
}
std::shared_ptr<SecureStoreBackend> secure_store_backend() {
    return resolve_as<SecureStoreBackend>(BackendKind::SecureStore);
}
std::shared_ptr<NetcontextBackend> netcontext_backend() {
    return resolve_as<NetcontextBackend>(BackendKind::Netcontext);
}
std::shared_ptr<OsSettingsBackend> os_settings_backend() {
    return resolve_as<OsSettingsBackend>(BackendKind::OsSettings);
}
std::shared_ptr<UpdaterBackend> updater_backend() {
    return resolve_as<UpdaterBackend>(BackendKind::Updater);
}
std::shared_ptr<FirewallBootstrapBackend> firewall_bootstrap_backend() {
    return resolve_as<FirewallBootstrapBackend>(BackendKind::FirewallBootstrap);
}

Json capabilities() noexcept {
    Json map = Json::object();
    map["platform"] = platform_package();
    // The keys are the map's own names, not module names: the tunnel kind is "tunnel" here but
    // "tunnel_backend" in the logs.
    for (auto [key, kind] :
         {std::pair{"posture", BackendKind::Posture}, std::pair{"tunnel", BackendKind::Tunnel},
          std::pair{"host_firewall", BackendKind::HostFirewall},
          std::pair{"flows", BackendKind::Flows}, std::pair{"service", BackendKind::Service}}) {
        map[key] = resolves(kind);
    }

    // Declared outside the try so that a failed lookup leaves it null, and the lines below then
    // report the store as absent.
    std::shared_ptr<SecureStoreBackend> store;
    try {
        store = secure_store_backend();
    } catch (const std::exception& error) {
        platform_dispatch_logger()->debug("capability probe failed: secure_store: {}",
                                          error.what());
    }
    map["secure_store"] = store != nullptr;
    map["secure_store_usable"] = nullptr;
    if (store) {
        try {
            // The condition tests whether a verdict came back, not what it says: a verdict of
            // false is still written as false, and only a missing one leaves the null set above.
            if (auto verdict = store->available()) map["secure_store_usable"] = *verdict;
        } catch (const SecureStoreError& error) {
            // Only the fixed kind: a store's own text is never trusted not to
            // carry what it holds.
            platform_dispatch_logger()->debug("secure store availability check failed: {}",
                                              error.kind_name());
        } catch (...) {
            // Standard exceptions of other types land here too, and their text is likewise kept
            // out of the log.
            platform_dispatch_logger()->debug("secure store availability check failed");
        }
    }

    std::shared_ptr<OsSettingsBackend> opener;
    try {
        opener = os_settings_backend();
    } catch (const std::exception& error) {
        platform_dispatch_logger()->debug("capability probe failed: os_settings: {}", error.what());
    }
    map["os_settings"] = false;
    if (opener) {
        try {
            map["os_settings"] = opener->available();
        } catch (const std::exception& error) {
            // Replaces the false set beforehand, so a probe that failed can be told from an opener
            // that is absent or answered no.
            map["os_settings"] = nullptr;
            platform_dispatch_logger()->debug("capability probe failed: {}", error.what());
        } catch (...) {
            map["os_settings"] = nullptr;
            platform_dispatch_logger()->debug("capability probe failed");
        }
    }
    return map;
}

// The lambda holds a reference to the backend, so each resolve returns the same object and it
// lives at least as long as the override.
ScopedBackendOverride::ScopedBackendOverride(BackendKind kind, std::shared_ptr<Backend> backend)
    : ScopedBackendOverride(kind, BackendFactory([backend] { return backend; })) {}

ScopedBackendOverride::ScopedBackendOverride(BackendKind kind, BackendFactory factory)
    : kind_(kind) {
    auto& o = overrides();
    std::lock_guard<std::mutex> lock(o.mutex);
    // Taken under the lock from a counter shared by every kind, so two threads cannot draw the
    // same number.
    id_ = o.next_id++;
    // An empty function would read as "the platform has none"; keep that
    // meaning explicit by wrapping it.
    if (!factory) factory = [] { return std::shared_ptr<Backend>(); };
    o.stacks[kind].emplace_back(id_, std::move(factory));
}

// Example: overrides 1 and 2 cover the same kind. Ending 1 first leaves 2 in force; ending 2 then
// empties the stack and the platform's factory answers again. Backends already handed out stay
// alive through their shared pointers.
ScopedBackendOverride::~ScopedBackendOverride() {
    auto& o = overrides();
    std::lock_guard<std::mutex> lock(o.mutex);
    auto& stack = o.stacks[kind_];
    for (auto it = stack.begin(); it != stack.end(); ++it) {
        if (it->first == id_) {
            // Destroys the stored factory while the lock is held. If it owned the last reference
            // to a backend, that backend's destructor runs here and must not resolve or override
            // anything.
            stack.erase(it);
            // Erasing invalidates the iterator, so the loop must stop here; numbers are unique, so
            // there is no second match to look for.
            break;
        }
    }
}

}  // namespace quillmarsh::platform_dispatch
