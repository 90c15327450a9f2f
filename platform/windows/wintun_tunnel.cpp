#include "platform/windows/wintun_tunnel.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "platform/windows/wg_uapi.h"
#include "utils/errors.h"
#include "utils/log_router.h"

namespace quillmarsh::os_windows {
namespace {

constexpr const char* SETUP_REASON =
    "Quillmarsh couldn't set up the connection to your firewall. It will keep trying.";

void check_name(const std::string& name) {
    if (!valid_adapter_name(name))
        throw TunnelError("'" + name + "' is not an adapter name of ours", SETUP_REASON);
}

// The deadline one operation runs under. A bring-up also ends by the
// caller's shared deadline; a teardown gets the whole budget whatever came
// before, so cleaning up is never cut short by a bring-up that used the time.
class Budget {
  public:
    Budget(std::chrono::milliseconds length, bool bring_up, std::string subject)
        : length_(length), subject_(std::move(subject)) {
        until_ = std::chrono::steady_clock::now() + length_;
        const auto shared = platform_dispatch::SharedBringUpDeadline::current();
        if (bring_up && shared && *shared < until_) until_ = *shared;
    }
    TunnelDeadline until() const { return until_; }
    // Raises once the time is gone, naming the step that would have come next.
    TunnelDeadline before(const char* step) const {
        if (std::chrono::steady_clock::now() >= until_)
            throw TunnelError(subject_ + " ran out of its time budget before " + step,
                              SETUP_REASON);
        return until_;
    }
    void renew() { until_ = std::chrono::steady_clock::now() + length_; }

  private:
    std::chrono::milliseconds length_;
    std::string subject_;
    TunnelDeadline until_;
};

class WintunBackend final : public platform_dispatch::TunnelBackend {
  public:
    explicit WintunBackend(WintunOptions options) : options_(std::move(options)) {}

    platform_dispatch::WireGuardKeyPair generate_keypair() override {
        if (!options_.generate_keypair)
            throw TunnelError("no key generator in this build", SETUP_REASON);
        return options_.generate_keypair();
    }

    void up(const std::string& name, const std::string& text) override {
        check_name(name);
        const TunnelConfig config = read_tunnel_config(text);
        std::lock_guard lock(mutex_);
        Budget budget(options_.budget, true, "bringing up " + name);
        auto& host = *options_.host;
        if (host.adapter_exists(name) || host.stored_shape(name)) remove(name, budget);
        // Stored before the program starts: a crash in between leaves an
        // adapter a later run can still attribute to us and take down.
        host.store_shape(name, tunnel_shape(config));
        try {
            host.start_program(name, budget.before("starting wireguard-go"));
            configure(name, config, budget.before("configuring wireguard-go"));
            budget.before("setting addresses");
            host.set_addresses(name, config.addresses, config.mtu);
            if (const auto pinned = pinned_endpoints(config); !pinned.empty()) {
                budget.before("pinning the endpoints");
                host.pin_endpoints(name, pinned);
            }
            budget.before("adding routes");
            host.add_routes(name, config.routes());
            if (config.full_tunnel()) {
                budget.before("raising the full-tunnel guard");
                raise_guard(config);
            }
            if (!config.dns.empty())
                log_router::get_logger("tunnel", "wintun")
                    ->warn("{} names resolvers, which this build does not install on Windows yet",
                           name);
        } catch (...) {
            budget.renew();
            try {
                remove(name, budget);
            } catch (const std::exception&) {
                // The bring-up's own failure is the one to report.
            }
            throw;
        }
    }

    void down(const std::string& name) override {
        check_name(name);
        std::lock_guard lock(mutex_);
        Budget budget(options_.budget, false, "taking down " + name);
        remove(name, budget);
    }

    bool sync(const std::string& name, const std::string& text) override {
        check_name(name);
        const TunnelConfig config = read_tunnel_config(text);
        std::lock_guard lock(mutex_);
        Budget budget(options_.budget, true, "updating " + name);
        auto& host = *options_.host;
        if (!host.adapter_exists(name)) return false;
        const auto stored = host.stored_shape(name);
        // Addresses, routes and pinned endpoints are set when the adapter is
        // built; only a change of keys or timers can be made in place.
        if (!stored || !same_adapter(*stored, tunnel_shape(config))) return false;
        configure(name, config, budget.before("configuring wireguard-go"));
        host.store_shape(name, tunnel_shape(config));
        return true;
    }

    std::optional<bool> is_up(const std::string& name) override {
        if (!valid_adapter_name(name)) return false;
        return options_.host->adapter_exists(name);
    }

    Json state(const std::string& name) override {
        check_name(name);
        const auto deadline = std::chrono::steady_clock::now() + options_.budget;
        return parse_uapi_get(options_.host->exchange(name, UAPI_GET_REQUEST, deadline));
    }

    std::optional<platform_dispatch::ManagedInterfaces> managed_interfaces(
        const std::string& prefix) override {
        auto& host = *options_.host;
        const auto stored = host.stored_names();
        const auto listed = [](const std::vector<std::string>& list, const std::string& name) {
            return std::find(list.begin(), list.end(), name) != list.end();
        };
        std::vector<std::string> names = host.adapters_with_prefix(prefix);
        // A shape whose adapter is gone still has endpoint routes on the
        // host: listed too, so start-up's sweep removes them.
        for (const auto& name : stored)
            if (name.rfind(prefix, 0) == 0 && !listed(names, name)) names.push_back(name);
        platform_dispatch::ManagedInterfaces found{names, true, {}};
        std::copy_if(names.begin(), names.end(), std::back_inserter(found.managed),
                     [&](const std::string& name) {
                         return valid_adapter_name(name) && listed(stored, name);
                     });
        return found;
    }

  private:
    void configure(const std::string& name, const TunnelConfig& config, TunnelDeadline deadline) {
        const std::string response =
            options_.host->exchange(name, uapi_set_request(config), deadline);
        const auto status = uapi_errno(response);
        // The request held the key: only the status is quoted.
        if (status != 0)
            throw TunnelError("wireguard-go refused the configuration of " + name + " (errno " +
                                  (status ? std::to_string(*status) : "missing") + ")",
                              SETUP_REASON);
    }

    // One full tunnel at a time (the primary site's), so one guard.
    void raise_guard(const TunnelConfig& config) {
        // Link-local and its multicast are always the link's own.
        std::vector<std::string> local = {"169.254.0.0/16", "224.0.0.0/24", "255.255.255.255",
                                          "fe80::/10", "ff02::/16"};
        for (const auto& net : options_.host->directly_connected(options_.interface_prefix))
            if (std::find(local.begin(), local.end(), net) == local.end()) local.push_back(net);
        const WfpFilterSet guard = render_full_tunnel_guard(config.addresses, local);
        if (!guard.refusals.empty())
            throw TunnelError("cannot guard the full tunnel: " + guard.refusals.front(),
                              SETUP_REASON);
        options_.host->load_guard(guard.filters);
    }

    static bool same_adapter(const std::string& stored, const std::string& wanted) {
        const Json before = Json::parse(stored, nullptr, false);
        const Json after = Json::parse(wanted, nullptr, false);
        if (!before.is_object() || !after.is_object()) return false;
        for (const char* key : {"addresses", "mtu", "dns", "domains", "routes", "pinned"})
            if (before.value(key, Json()) != after.value(key, Json())) return false;
        return true;
    }

    // Idempotent: whatever exists of the adapter, its program, its pinned
    // routes and its stored shape is removed; what does not is skipped.
    void remove(const std::string& name, const Budget& budget) {
        auto& host = *options_.host;
        const auto stored = host.stored_shape(name);
        host.stop_program(name, budget.until());
        if (stored) {
            // Only what this backend pinned at build time, read back from
            // its own record of it.
            const Json shape = Json::parse(*stored, nullptr, false);
            std::vector<std::string> pinned;
            if (shape.is_object() && shape.contains("pinned") && shape["pinned"].is_array())
                for (const auto& address : shape["pinned"])
                    if (address.is_string()) pinned.push_back(address.get<std::string>());
            if (!pinned.empty()) host.unpin_endpoints(name, pinned);
            if (shape.is_object() && shape.value("full", false) == true) host.load_guard({});
        }
        if (host.adapter_exists(name))
            throw TunnelError(name + " is still there after its program was stopped",
                              "Quillmarsh couldn't disconnect. Your device may still be on that "
                              "network.");
        host.remove_shape(name);
    }

    WintunOptions options_;
    std::mutex mutex_;
};

}  // namespace

bool valid_adapter_name(const std::string& name) {
    if (name.empty() || name.size() > 32 || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
}

std::shared_ptr<platform_dispatch::TunnelBackend> make_wintun_backend(WintunOptions options) {
    if (!options.host) throw TunnelError("a tunnel backend needs a host", SETUP_REASON);
    return std::make_shared<WintunBackend>(std::move(options));
}

}  // namespace quillmarsh::os_windows
