// A tunnel backend that keeps interfaces in memory: `up` builds one from the
// rendered text, `sync` replaces its text in place, `down` removes it, and
// `state` answers a peer handshake. Faults are switched on per test.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/backends/tunnel_backend.h"
#include "utils/errors.h"

namespace quillmarsh::testing {

// One mutex guards the interfaces and counters within each method, since a fleet calls from
// several threads. Tests set the fault fields directly without it, so they must do that while no
// reconcile is running.
class FakeTunnelBackend : public platform_dispatch::TunnelBackend {
  public:
    // Declines makes sync return false, while Refuses makes it throw.
    enum class SyncMode { Applies, Declines, Refuses };

    platform_dispatch::WireGuardKeyPair generate_keypair() override { return {}; }

    void up(const std::string& interface, const std::string& config) override {
        std::lock_guard lock(mutex);
        ++calls;
        ++ups;
        // The failed call is already counted, but the interface is left as it was.
        if (up_fails.count(interface)) throw TunnelError("up failed for " + interface);
        // Returns as if it had worked, so only a later is_up shows that nothing was built.
        if (up_claims_without_building) return;
        interfaces[interface] = config;
        // Counts builds by up alone. A sync leaves it unchanged, which tells a replacement in
        // place from a rebuild.
        ++generation[interface];
    }
    void down(const std::string& interface) override {
        std::lock_guard lock(mutex);
        ++calls;
        ++downs;
        // Surviving and raising are independent: down can return quietly with the interface still
        // there, or throw after removing it.
        if (!survives_down.count(interface)) interfaces.erase(interface);
        if (down_raises) throw TunnelError("down raised for " + interface);
    }
    bool sync(const std::string& interface, const std::string& config) override {
        std::lock_guard lock(mutex);
        ++calls;
        ++syncs;
        if (sync_mode == SyncMode::Refuses) throw TunnelError("sync refused");
        // An unknown interface also gives false, so sync never creates one.
        if (sync_mode == SyncMode::Declines || !interfaces.count(interface)) return false;
        interfaces[interface] = config;
        return true;
    }
    std::optional<bool> is_up(const std::string& interface) override {
        std::lock_guard lock(mutex);
        ++calls;
        // An empty optional means the backend can't tell, which differs from false.
        if (!has_is_up) return std::nullopt;
        return interfaces.count(interface) > 0;
    }
    Json state(const std::string& interface) override {
        std::lock_guard lock(mutex);
        ++calls;
        ++state_reads;
        if (!has_state) return nullptr;
        if (state_raises) throw TunnelError("state raised");
        // Answers for whatever name is asked, even one that was never built.
        return {
            {"interface", interface},
            {"peers", Json::array({{{"public_key", "peer"}, {"latest_handshake", handshake_at}}})}};
    }

    bool has(const std::string& interface) {
        std::lock_guard lock(mutex);
        return interfaces.count(interface) > 0;
    }
    std::string config_of(const std::string& interface) {
        std::lock_guard lock(mutex);
        auto it = interfaces.find(interface);
        return it == interfaces.end() ? std::string() : it->second;
    }
    // An interface present on the host that this process did not make.
    void plant(const std::string& interface) {
        // Leaves the counters and generation alone, as up was not called.
        std::lock_guard lock(mutex);
        interfaces[interface] = "planted";
    }
    void vanish(const std::string& interface) {
        std::lock_guard lock(mutex);
        interfaces.erase(interface);
    }

    // Not recursive, so a method holding it must not call another that locks.
    std::mutex mutex;
    std::map<std::string, std::string> interfaces;
    std::map<std::string, int> generation;
    std::set<std::string> up_fails;
    std::set<std::string> survives_down;
    bool up_claims_without_building = false;
    bool down_raises = false;
    bool has_is_up = true;
    bool has_state = true;
    bool state_raises = false;
    SyncMode sync_mode = SyncMode::Applies;
    double handshake_at = 1'700'000'000.0;
    int calls = 0, ups = 0, downs = 0, syncs = 0, state_reads = 0;
};

}  // namespace quillmarsh::testing
