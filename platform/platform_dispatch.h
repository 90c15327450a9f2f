// Which backend of each kind serves the running platform.
//
// Generic agent code never tests for an operating system: it asks for a
// backend of a kind and gets one or null. Null ("no backend") is an ordinary
// outcome, logged at debug, that each caller turns into its own plain
// sentence; it never stops a program from starting.
//
// Each platform folder (linux/, darwin/, windows/) supplies a static table of
// factories. Tests replace any entry for one scope with ScopedBackendOverride.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/backends/backend.h"
#include "utils/json.h"

namespace quillmarsh::platform_dispatch {

class PostureBackend;
class TunnelBackend;
class HostFirewallBackend;
class FlowsBackend;
class ServiceBackend;
class SecureStoreBackend;
class NetcontextBackend;
class OsSettingsBackend;
class UpdaterBackend;
class FirewallBootstrapBackend;

enum class BackendKind {
    Posture,
    Tunnel,
    HostFirewall,
    Flows,
    Service,
    SecureStore,
    Netcontext,
    OsSettings,
    Updater,
    FirewallBootstrap,
};

inline constexpr std::array<BackendKind, 10> ALL_BACKEND_KINDS = {
    BackendKind::Posture,      BackendKind::Tunnel,
    BackendKind::HostFirewall, BackendKind::Flows,
    BackendKind::Service,      BackendKind::SecureStore,
    BackendKind::Netcontext,   BackendKind::OsSettings,
    BackendKind::Updater,      BackendKind::FirewallBootstrap};

// The module name of a kind inside a platform package: "posture",
// "tunnel_backend", "host_firewall", "flows", "service", "secure_store",
// "netcontext", "os_settings", "updater_service", "pf_conf".
const char* backend_module_name(BackendKind kind) noexcept;

// "windows", "darwin", or "linux" for every other system.
const char* platform_package() noexcept;

// A factory raises this (or returns null) when its backend cannot exist on
// this host; resolution turns it into "no backend". Anything else a factory
// raises is a broken build and propagates.
class BackendNotPresent : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using BackendFactory = std::function<std::shared_ptr<Backend>()>;

// The running platform's table: the factory of every kind it has, an empty
// function for the kinds it lacks. Defined once per platform folder.
BackendFactory platform_factory(BackendKind kind);

// The backend of a kind, or null. Resolved on every call; a factory may
// cache what it builds.
std::shared_ptr<Backend> resolve(BackendKind kind);

std::shared_ptr<PostureBackend> posture_backend();
std::shared_ptr<TunnelBackend> tunnel_backend();
std::shared_ptr<HostFirewallBackend> host_firewall_backend();
std::shared_ptr<FlowsBackend> flows_backend();
std::shared_ptr<ServiceBackend> service_backend();
std::shared_ptr<SecureStoreBackend> secure_store_backend();
std::shared_ptr<NetcontextBackend> netcontext_backend();
std::shared_ptr<OsSettingsBackend> os_settings_backend();
std::shared_ptr<UpdaterBackend> updater_backend();
std::shared_ptr<FirewallBootstrapBackend> firewall_bootstrap_backend();

// What works on this platform, for the diagnostics view: `platform`, then
// whether `posture`, `tunnel`, `host_firewall`, `flows`, `service` and
// `secure_store` resolved, `secure_store_usable` (the store's verdict, null
// when it raised, gave none, or there is no store) and `os_settings` (false
// without an opener, null when its probe raised). Never raises.
Json capabilities() noexcept;

// What a first connect needs from this host and whether it is there: a list
// of {name, status ("ok", "fail", "unchecked"), detail}; empty where the
// platform checks nothing. Never raises.
Json host_readiness() noexcept;

// Replaces the backend of one kind until destroyed. A null backend means "no
// backend"; a factory may raise to simulate a broken build. Overrides nest,
// and each removes only itself.
class ScopedBackendOverride {
  public:
    ScopedBackendOverride(BackendKind kind, std::shared_ptr<Backend> backend);
    ScopedBackendOverride(BackendKind kind, BackendFactory factory);
    ~ScopedBackendOverride();
    ScopedBackendOverride(const ScopedBackendOverride&) = delete;
    ScopedBackendOverride& operator=(const ScopedBackendOverride&) = delete;

  private:
    BackendKind kind_;
    unsigned long id_;
};

}  // namespace quillmarsh::platform_dispatch
