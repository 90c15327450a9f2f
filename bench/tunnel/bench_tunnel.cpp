// Tunnel bring-up and kill-switch reload, timed in network namespaces this
// program makes and removes (root, iproute2, wireguard-tools, wireguard-go,
// nftables).
//
// Bring-up: three sites, full tunnel, blocking required, from the start of
// the fleet's reconcile to the third handshake (the kill switch engaged
// before, as on a device that connects while blocked, and set to standby
// after, both counted), beside the same three interfaces made with plain
// commands in wg-quick's order (wireguard-go, wg setconf, ip address, ip link,
// ip route and ip rule into a table of their own) and the same wait for
// handshakes. Goal: under 1 s, and at most 1.5 times the plain commands.
//
// Reload: the kill switch armed with one block list, then replaced by
// another as after a grant change, timed from the call to the new ruleset
// read back in force. Goal: under 200 ms.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/nft_host_firewall.h"
#include "platform/linux/wireguard_backend.h"
#include "platform/posix/command_runner.h"
#include "identity/wg_keys.h"
#include "policy/kill_switch.h"
#include "tunnel/fleet.h"
#include "tunnel/site_plan.h"

namespace {

using namespace quillmarsh;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int SITES = 3;
constexpr int RUNS = 5;
constexpr int RELOADS = 21;
constexpr double BRINGUP_GOAL_SECONDS = 1.0;
constexpr double BRINGUP_GOAL_RATIO = 1.5;
constexpr double RELOAD_GOAL_MS = 200.0;
constexpr const char* IP = "/usr/sbin/ip";
constexpr const char* CLIENT = "100.64.0.7";

// The pid's last five digits at most, put into the name of each namespace and link so that two
// runs at once seldom collide. Linux allows 15 characters in an interface name, so the prefixes
// must stay short: "qmbb0x" plus five digits makes 11.
std::string tag = std::to_string(::getpid() % 100000);
// Global rather than part of Lab: if Lab's constructor throws halfway, its destructor doesn't run,
// yet main can still remove the namespaces made up to then.
std::vector<std::string> made;  // namespaces, removed at exit

// Turns a failed command into an exception, for steps the measurement depends on; teardown calls
// run_command directly and ignores the result. The message uses args[0] and args[1], so args needs
// at least two entries.
void must(std::vector<std::string> args, const std::string& input = {}) {
    os_posix::CommandOptions options;
    options.input = input;
    const auto r = os_posix::run_command(args, options);
    if (!r.ok()) throw std::runtime_error(args[0] + " " + args[1] + ": " + r.err);
}
// Runs the command through "ip netns exec", so the calling thread stays in its own namespace and
// the lab can be built from main's.
void in(const std::string& ns, std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), {IP, "netns", "exec", ns});
    must(std::move(args), input);
}
std::string ns(const std::string& role) {
    const std::string name = "qmb-" + role + "-" + tag;
    must({IP, "netns", "add", name});
    // Recorded as soon as the namespace exists, before the loopback step that may still throw, so
    // that main deletes it either way.
    made.push_back(name);
    in(name, {IP, "link", "set", "lo", "up"});
    return name;
}
// Links two namespaces with a veth pair, each end created directly in its own namespace. n goes
// into both names and must differ for each pair of a run: with n = 1 and tag 4242 the ends are
// qb1a4242 and qb1b4242.
void veth(const std::string& a, const std::string& a_addr, const std::string& b,
          const std::string& b_addr, int n) {
    const std::string ea = "qb" + std::to_string(n) + "a" + tag,
                      eb = "qb" + std::to_string(n) + "b" + tag;
    must({IP, "link", "add", ea, "netns", a, "type", "veth", "peer", "name", eb, "netns", b});
    in(a, {IP, "addr", "add", a_addr, "dev", ea});
    in(a, {IP, "link", "set", ea, "up"});
    in(b, {IP, "addr", "add", b_addr, "dev", eb});
    in(b, {IP, "link", "set", eb, "up"});
}
// Moves only the calling thread, as setns does for a network namespace, and the processes it forks
// afterwards start there too. The descriptor can be closed at once because the thread's membership
// keeps the namespace alive.
void enter(const std::string& name) {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + name);
    ::close(fd);
}
void stop_wireguard_go() {
    // Every wireguard-go of this run carries the tag in its interface name
    // or runs in one of our namespaces, whose removal ends it.
    os_posix::run_command({"/usr/bin/pkill", "-f", "wireguard-go qm.*" + tag});
}

struct Box {
    std::string address, public_key;
};

// The device, a router and SITES appliances behind it, each appliance
// accepting the device's key.
struct Lab {
    std::string dev, router;
    std::vector<Box> boxes;
    platform_dispatch::WireGuardKeyPair keys = wg_keys::generate();
    // Holds the WireGuard configuration files, private keys included, of both kinds of bring-up;
    // the destructor removes it. The tag keeps concurrent runs apart.
    fs::path dir = fs::temp_directory_path() / ("qm-bench-tunnel-" + tag);

    Lab() {
        fs::create_directories(dir);
        dev = ns("dev");
        router = ns("rtr");
        // The router must forward, since the device and the appliances sit on different subnets
        // and reach each other only through it.
        in(router, {"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"});
        veth(dev, "192.168.60.2/24", router, "192.168.60.1/24", 0);
        in(dev, {IP, "route", "add", "default", "via", "192.168.60.1"});
        for (int i = 0; i < SITES; ++i) {
            const std::string subnet = "192.168." + std::to_string(61 + i);
            const std::string box_ns = ns("box" + std::to_string(i));
            veth(router, subnet + ".1/24", box_ns, subnet + ".2/24", i + 1);
            in(box_ns, {IP, "route", "add", "default", "via", subnet + ".1"});
            const auto box_keys = wg_keys::generate();
            const std::string wg_if = "qmbb" + std::to_string(i) + "x" + tag;
            in(box_ns, {"/usr/bin/wireguard-go", wg_if});
            const fs::path conf = dir / (wg_if + ".conf");
            // The stream is a temporary, destroyed at the end of this statement, so the file is
            // flushed and closed before wg reads it. The appliance has no endpoint for the device
            // and learns it from the first handshake, which is why the device must always start.
            std::ofstream(conf) << "[Interface]\nPrivateKey = " << box_keys.private_key
                                << "\nListenPort = 51820\n\n[Peer]\nPublicKey = " << keys.public_key
                                << "\nAllowedIPs = " << CLIENT << "/32\n";
            in(box_ns, {"/usr/bin/wg", "setconf", wg_if, conf.string()});
            in(box_ns, {IP, "addr", "add", "10.9" + std::to_string(i) + ".0.1/24", "dev", wg_if});
            in(box_ns, {IP, "link", "set", wg_if, "up"});
            boxes.push_back({subnet + ".2", box_keys.public_key});
        }
    }
    ~Lab() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    Json grant() const {
        Json sites = Json::array(), apps = Json::array();
        for (int i = 0; i < SITES; ++i) {
            const std::string id = "s" + std::to_string(i) + tag;
            sites.push_back({{"site_id", id},
                             {"name", id},
                             {"target_host", boxes[i].address},
                             {"target_port", 51820},
                             {"server_public_key", boxes[i].public_key},
                             {"persistent_keepalive", 1},
                             {"connectable", true}});
            apps.push_back({{"id", "a" + std::to_string(i)},
                            {"host", "10.7" + std::to_string(i) + ".0.0/16"},
                            {"host_kind", "ip"},
                            {"site_id", id}});
        }
        return {{"connectable", true},
                {"assigned_client_ip", CLIENT},
                {"home_site_id", sites[0]["site_id"]},
                {"sites", sites},
                {"allowed_apps", apps}};
    }
};

// Waits (in the current namespace) until every interface named has a handshake.
bool handshakes(const std::vector<std::string>& interfaces, Clock::time_point deadline) {
    // A finished interface stays finished and isn't queried again, so later passes start fewer wg
    // processes and add less to the measured time.
    std::vector<bool> done(interfaces.size(), false);
    while (Clock::now() < deadline) {
        bool all = true;
        for (std::size_t i = 0; i < interfaces.size(); ++i) {
            if (done[i]) continue;
            const auto r =
                os_posix::run_command({"/usr/bin/wg", "show", interfaces[i], "latest-handshakes"});
            // wg prints the peer's key, a tab and the time of the last handshake in Unix seconds,
            // 0 while there has been none. Only the first line is read, which is enough because
            // each interface has one peer.
            const auto tab = r.out.find('\t');
            done[i] = r.ok() && tab != std::string::npos && std::atoll(r.out.c_str() + tab + 1) > 0;
            all = all && done[i];
        }
        if (all) return true;
        // The pause bounds how late a handshake is noticed, to about 5 ms plus the time of one
        // pass. The deadline is tested only between passes, so a slow pass can overrun it.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Takes a copy, so the caller's order is kept. The vector must not be empty; with an even count
// this gives the upper of the two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One bring-up through the agent's own fleet, backend and kill switch.
double ours(Lab& lab) {
    auto backend = os_linux::make_wireguard_backend({lab.dir / "wireguard"});
    tunnel::ManagerOptions options;
    options.may_mutate = [] { return true; };
    // No settling delay in the reconcile, since handshakes does the waiting for both kinds of
    // bring-up.
    options.settle_seconds = 0;
    tunnel::MultiTunnelManager fleet(backend, nullptr, options);
    auto firewall = os_linux::make_nft_host_firewall({});
    const Json grant = lab.grant();
    kill_switch::Inputs inputs;
    inputs.mode = "required";
    inputs.full_tunnel = true;
    inputs.broker = {"192.168.60.1"};
    inputs.tunnel_prefix = site_plan::INTERFACE_PREFIX;
    // The kill switch is given each site's outer address and port, which must match target_host
    // and target_port in the grant.
    for (const auto& site : grant["sites"])
        inputs.peers.push_back(Json::array({site["target_host"], 51820}));
    // Armed before any tunnel exists, so the reconcile runs with the block already in place.
    firewall->arm_kill_switch(kill_switch::plan(inputs)["desired"]);

    std::vector<std::string> interfaces;
    for (const auto& site : grant["sites"])
        interfaces.push_back(site_plan::interface_for(site["site_id"]));
    // Setup of the backend, the fleet and the first block is done by now; the clock covers the
    // reconcile, the second plan with its firewall change, and the wait for handshakes.
    const auto start = Clock::now();
    const Json result =
        fleet.reconcile(grant, lab.keys.private_key, true, Json::array(), Json::object(), 1.7e9);
    // Has to follow the reconcile, because it is worked out from the sites that are active now.
    // The new plan then decides whether the block stays armed or is lifted.
    inputs.carried =
        site_plan::carried_routes(grant, fleet.active_sites(), true, Json::array(), Json::object());
    const Json plan = kill_switch::plan(inputs);
    if (plan["engaged"] == true)
        firewall->arm_kill_switch(plan["desired"]);
    else
        firewall->disarm_kill_switch();
    // The ten seconds run from the start of the bring-up, so time spent in the reconcile shortens
    // the wait.
    const bool shook = handshakes(interfaces, start + std::chrono::seconds(10));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (result["connected"] != SITES || !shook)
        throw std::runtime_error("the agent's bring-up did not complete: " + result.dump());
    // The time is already taken; teardown leaves the namespace free for the next run, which brings
    // up the same sites again.
    fleet.down_all();
    firewall->disarm_kill_switch();
    return took;
}

// The same three interfaces by plain commands, as wg-quick would make them.
double plain(Lab& lab) {
    const Json grant = lab.grant();
    std::vector<std::string> interfaces;
    const auto start = Clock::now();
    for (int i = 0; i < SITES; ++i) {
        // The "qmbp" prefix keeps these names apart from the appliances' "qmbb" ones, and both
        // match the pattern in stop_wireguard_go.
        const std::string wg_if = "qmbp" + std::to_string(i) + "x" + tag;
        interfaces.push_back(wg_if);
        const std::string table = std::to_string(51900 + i);
        must({"/usr/bin/wireguard-go", wg_if});
        const fs::path conf = lab.dir / (wg_if + ".conf");
        std::ofstream(conf) << "[Interface]\nPrivateKey = " << lab.keys.private_key
                            << "\nFwMark = 0x51ff0000\n\n[Peer]\nPublicKey = "
                            << lab.boxes[i].public_key << "\nEndpoint = " << lab.boxes[i].address
                            << ":51820\nAllowedIPs = "
                            << (i == 0 ? std::string("0.0.0.0/0")
                                       : "10.7" + std::to_string(i) + ".0.0/16")
                            << "\nPersistentKeepalive = 1\n";
        must({"/usr/bin/wg", "setconf", wg_if, conf.string()});
        must({IP, "-4", "address", "add", std::string(CLIENT) + "/32", "dev", wg_if});
        // The link must be up before the route is added, as the kernel refuses a route through a
        // device that is down.
        must({IP, "link", "set", "mtu", "1420", "up", "dev", wg_if});
        must({IP, "-4", "route", "add",
              i == 0 ? std::string("0.0.0.0/0") : "10.7" + std::to_string(i) + ".0.0/16", "dev",
              wg_if, "table", table});
        // Marked packets skip this table and leave by the main one; otherwise the tunnel's own
        // encrypted packets would be routed back into the tunnel.
        must({IP, "-4", "rule", "add", "not", "fwmark", "0x51ff0000", "table", table});
        // Uses the main table but ignores its default route, so directly connected networks stay
        // reachable while the rest goes to the tunnel. A rule added without a priority goes ahead
        // of earlier ones, so this must come after the rule for table 51900 to be consulted before
        // it.
        if (i == 0) must({IP, "-4", "rule", "add", "table", "main", "suppress_prefixlength", "0"});
    }
    const bool shook = handshakes(interfaces, start + std::chrono::seconds(10));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (!shook) throw std::runtime_error("the plain bring-up did not complete");
    for (int i = 0; i < SITES; ++i) {
        // Deleting the link takes its routes with it, but rules name a table and not a device, so
        // they would pile up from run to run unless removed one by one.
        os_posix::run_command({IP, "link", "del", interfaces[i]});
        os_posix::run_command({IP, "-4", "rule", "del", "table", std::to_string(51900 + i)});
    }
    os_posix::run_command({IP, "-4", "rule", "del", "table", "main", "suppress_prefixlength", "0"});
    return took;
}

// Milliseconds from arm_kill_switch with a changed block list to the new
// ruleset read back, as the controller does after every change.
std::vector<double> reloads() {
    auto firewall = os_linux::make_nft_host_firewall({});
    kill_switch::Inputs inputs;
    inputs.mode = "required";
    inputs.broker = {"192.168.60.1"};
    inputs.tunnel_prefix = site_plan::INTERFACE_PREFIX;
    inputs.peers = Json::array({Json::array({"192.168.61.2", 51820})});
    std::vector<double> out;
    for (int i = 0; i < RELOADS; ++i) {
        // inputs is reused for each round, so the previous list has to go first.
        inputs.routes.clear();
        for (int r = 0; r < 20 + i % 2; ++r)
            inputs.routes.push_back("10." + std::to_string(r) + ".0.0/16");
        // Planned before the clock starts: only the firewall change and the read-back are timed.
        const Json desired = kill_switch::plan(inputs)["desired"];
        const auto start = Clock::now();
        firewall->arm_kill_switch(desired);
        const auto reading = firewall->current(true);
        out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!reading || (*reading)["fingerprint"].is_null())
            throw std::runtime_error("the reloaded kill switch was not read back");
    }
    firewall->disarm_kill_switch();
    return out;
}

}  // namespace

int main() {
    // A run without root returns 0, so a skipped benchmark doesn't count as a failure.
    if (::geteuid() != 0) {
        std::puts("bench_tunnel: needs root (network namespaces); skipped");
        return 0;
    }
    ::unsetenv("QUILLMARSH_AGENT_DRYRUN");
    int rc = 0;
    try {
        Lab lab;
        std::vector<double> agent, commands, reload;
        // A separate thread enters the device's namespace, so main stays in the original one and
        // does the cleanup from there.
        std::thread worker([&] {
            enter(lab.dev);
            // The two kinds alternate, so a slow spell on the machine tends to touch both medians.
            // Each must clean up after itself, as they share one namespace and the same client
            // address.
            for (int i = 0; i < RUNS; ++i) {
                commands.push_back(plain(lab));
                agent.push_back(ours(lab));
            }
            reload = reloads();
        });
        // The join must come before the vectors are read, as they are filled by the worker without
        // a lock.
        worker.join();
        const double a = median(agent), p = median(commands);
        std::sort(reload.begin(), reload.end());
        // With 21 sorted samples the median is index 10 and p95 is index 21 * 95 / 100 = 19, the
        // second slowest.
        const double r50 = reload[reload.size() / 2], r95 = reload[reload.size() * 95 / 100];
        // Both limits must hold: if the plain commands take 0.4 s, the agent may take at most 0.6
        // s, although that is well under a second.
        const bool bringup_ok = a < BRINGUP_GOAL_SECONDS && a <= BRINGUP_GOAL_RATIO * p;
        std::printf(
            "bring-up of %d sites, full tunnel, blocking required, to all handshakes "
            "(median of %d):\n  agent %.3f s, plain commands %.3f s, ratio %.2f "
            "(goal under %.1f s and at most %.1fx): %s\n",
            SITES, RUNS, a, p, a / p, BRINGUP_GOAL_SECONDS, BRINGUP_GOAL_RATIO,
            bringup_ok ? "met" : "NOT met");
        std::printf(
            "kill switch reload after a grant change (%d runs): median %.1f ms, p95 %.1f "
            "ms (goal under %.0f ms): %s\n",
            RELOADS, r50, r95, RELOAD_GOAL_MS, r95 < RELOAD_GOAL_MS ? "met" : "NOT met");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_tunnel: %s\n", error.what());
        // Only an exception sets the exit code to 1; a missed goal is printed as "NOT met" and
        // still returns 0.
        rc = 1;
    }
    stop_wireguard_go();
    // Runs after success and after a caught exception alike, newest namespace first. Lab is gone
    // by then, but made still has the names.
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        os_posix::run_command({IP, "netns", "del", *it});
    return rc;
}
