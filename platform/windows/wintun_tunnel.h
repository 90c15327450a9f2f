// WireGuard on Windows: wireguard-go over a Wintun adapter, one program per
// interface, started by the service and configured over its control pipe;
// the adapter's addresses and routes set by the service through the IP
// Helper API.
//
// The private key reaches the program only through the pipe (whose name sits
// under the namespace only administrators may create pipes in), never
// through a file or its command line. Beside each adapter the backend stores
// the configuration's shape without its keys: it tells an adapter of ours
// from one that merely shares our naming, and sync compares against it.
//
// Every call of the system goes through TunnelHost, so the sequencing here
// (what is built in which order, what is taken down after a failure, which
// deadline each step runs under) is tested with a fake host on any machine.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/backends/tunnel_backend.h"
#include "platform/windows/wfp_filters.h"

namespace quillmarsh::os_windows {

using TunnelDeadline = std::chrono::steady_clock::time_point;

// The system as the tunnel backend uses it. Each call that may wait is
// given the deadline it must end by; failures raise TunnelError.
class TunnelHost {
  public:
    virtual ~TunnelHost() = default;
    // The adapter exists (its program's control pipe answers to the name).
    virtual bool adapter_exists(const std::string& name) = 0;
    // Names of the adapters starting with `prefix`.
    virtual std::vector<std::string> adapters_with_prefix(const std::string& prefix) = 0;
    // Starts wireguard-go for `name` and returns once its pipe accepts.
    virtual void start_program(const std::string& name, TunnelDeadline deadline) = 0;
    // Ends the program; its adapter, and the addresses and routes on it, go
    // with it. Idempotent.
    virtual void stop_program(const std::string& name, TunnelDeadline deadline) = 0;
    // One request and its response over the control pipe.
    virtual std::string exchange(const std::string& name, const std::string& request,
                                 TunnelDeadline deadline) = 0;
    virtual void set_addresses(const std::string& name, const std::vector<std::string>& addresses,
                               std::optional<int> mtu) = 0;
    virtual void add_routes(const std::string& name, const std::vector<std::string>& routes) = 0;
    // Host routes for the peers' endpoints through the way they are reached
    // now, so a full tunnel does not swallow its own encrypted packets; they
    // live on another adapter and so must be removed by hand.
    virtual void pin_endpoints(const std::string& name,
                               const std::vector<std::string>& addresses) = 0;
    virtual void unpin_endpoints(const std::string& name,
                                 const std::vector<std::string>& addresses) = 0;
    // The networks this device reaches directly: the on-link routes of every
    // adapter whose name does not start with `our_prefix`.
    virtual std::vector<std::string> directly_connected(const std::string& our_prefix) = 0;
    // Replaces the full-tunnel guard's filters; an empty list takes it away.
    virtual void load_guard(const std::vector<WfpFilter>& filters) = 0;
    // The stored shape beside each adapter of ours (no keys in it).
    virtual void store_shape(const std::string& name, const std::string& shape) = 0;
    virtual std::optional<std::string> stored_shape(const std::string& name) = 0;
    virtual void remove_shape(const std::string& name) = 0;
    virtual std::vector<std::string> stored_names() = 0;
};

// What one bring-up or teardown may take in all.
inline constexpr std::chrono::milliseconds TUNNEL_OPERATION_BUDGET{30000};

struct WintunOptions {
    std::shared_ptr<TunnelHost> host;
    std::function<platform_dispatch::WireGuardKeyPair()> generate_keypair;
    std::chrono::milliseconds budget = TUNNEL_OPERATION_BUDGET;
    // The naming prefix every site adapter of the agent shares.
    std::string interface_prefix = "qmwg";
};

// An adapter name of ours: 1 to 32 letters, digits, '-', '_' and '.'; it is
// also part of the control pipe's name.
bool valid_adapter_name(const std::string& name);

std::shared_ptr<platform_dispatch::TunnelBackend> make_wintun_backend(WintunOptions options);

// The system's host: wireguard-go.exe beside the running program, shapes in
// the state folder's "wireguard" folder. Raises WindowsUnavailable off
// Windows.
std::shared_ptr<TunnelHost> make_system_tunnel_host();

}  // namespace quillmarsh::os_windows
