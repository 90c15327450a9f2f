// The Windows tunnel backend's contract, with the system replaced by a fake
// host that keeps adapters, routes and stored shapes: what is built in which
// order, what a failure leaves behind (nothing), how in-place updates and
// deadlines behave, and that the private key goes to the control pipe only.
#include "platform/windows/wintun_tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/wg_uapi.h"
#include "utils/errors.h"

namespace win = quillmarsh::os_windows;
using quillmarsh::Json;
using quillmarsh::TunnelError;
using quillmarsh::platform_dispatch::SharedBringUpDeadline;

namespace wintun_tunnel_test {

// 32 bytes each, base64; the private key's hex form is what must never
// appear anywhere but in a pipe request.
const std::string PRIVATE_B64 = "oK56DE9Ue9zK76rAc8pBl6opph+1v36lm7cXXsQKrQM=";
const std::string PRIVATE_HEX = "a0ae7a0c4f547bdccaefaac073ca4197aa29a61fb5bf7ea59bb7175ec40aad03";
// The peer's public key in the two forms the code converts between: base64 in the configuration
// and in reported state, hex on the pipe.
const std::string PEER_B64 = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
const std::string PEER_HEX = "1c8828f7137324c58b2804928624ea2326f1674537c062e251e2753ca7fcca4c";

// Builds a one-peer configuration whose defaults give a split tunnel. extra_interface is pasted in
// as it stands, so a caller ends it with its own newline, as in "MTU = 1380\n".
std::string config(const std::string& allowed = "10.10.0.0/16, 10.20.0.0/16",
                   const std::string& extra_interface = "", int keepalive = 25) {
    return "[Interface]\nPrivateKey = " + PRIVATE_B64 + "\nAddress = 100.64.0.7/32\n" +
           extra_interface + "\n[Peer]\nPublicKey = " + PEER_B64 +
           "\nEndpoint = 203.0.113.4:51820\nAllowedIPs = " + allowed +
           "\nPersistentKeepalive = " + std::to_string(keepalive) + "\n";
}

// Keeps the host's state in plain containers. The calls that change something pass through step()
// before touching that state, so an injected failure leaves no trace of the failed step itself.
// Queries are not recorded, which lets a test demand an empty call list even if the backend looked
// around first.
class FakeHost : public win::TunnelHost {
  public:
    std::set<std::string> adapters;  // adapters whose program runs
    std::map<std::string, std::vector<std::string>> addresses, routes, pinned;
    std::map<std::string, std::string> shapes;
    std::vector<std::string> lan = {"192.168.1.0/24"};
    std::vector<std::string> guard;     // the guard's filters, described
    std::vector<std::string> calls;     // "step name"
    std::vector<std::string> requests;  // every pipe request, whole
    std::string fail_at;                // the step that raises
    // The reply to a set request. A nonzero errno is a refusal that arrives as ordinary text, not
    // as an exception.
    std::string set_response = "errno=0\n\n";
    bool stop_leaves_adapter = false;
    // Real time spent inside start_program, used to run past a deadline.
    std::chrono::milliseconds start_takes{0};
    // Deadlines handed to start, stop and exchange, in call order. The fake stores them and does
    // not enforce them.
    std::vector<win::TunnelDeadline> deadlines;

    bool adapter_exists(const std::string& name) override { return adapters.count(name) != 0; }
    std::vector<std::string> adapters_with_prefix(const std::string& prefix) override {
        std::vector<std::string> out;
        // rfind with position 0 can match at the very start only, which makes it a prefix test.
        for (const auto& name : adapters)
            if (name.rfind(prefix, 0) == 0) out.push_back(name);
        return out;
    }
    void start_program(const std::string& name, win::TunnelDeadline deadline) override {
        step("start", name);
        deadlines.push_back(deadline);
        // The sleep ignores the deadline and the start then succeeds, so it is the backend that
        // has to notice the lost time.
        std::this_thread::sleep_for(start_takes);
        adapters.insert(name);
    }
    void stop_program(const std::string& name, win::TunnelDeadline deadline) override {
        step("stop", name);
        deadlines.push_back(deadline);
        // Returns normally with the adapter still present, so the backend learns of it by looking
        // again, not from an error.
        if (stop_leaves_adapter) return;
        // The adapter takes its addresses and routes with it.
        adapters.erase(name);
        // Pinned routes and the stored shape are left alone on purpose: they do not belong to the
        // adapter, and the backend has to remove them itself.
        addresses.erase(name);
        routes.erase(name);
    }
    std::string exchange(const std::string& name, const std::string& request,
                         win::TunnelDeadline deadline) override {
        step(request.rfind("set=1", 0) == 0 ? "set" : "get", name);
        deadlines.push_back(deadline);
        requests.push_back(request);
        // The answer includes the private key, so a state reader that passes fields through
        // unfiltered would be caught.
        if (request == win::UAPI_GET_REQUEST)
            return "private_key=" + PRIVATE_HEX + "\npublic_key=" + PEER_HEX +
                   "\nlast_handshake_time_sec=1700000000\nallowed_ip=10.10.0.0/16\nerrno=0\n\n";
        return set_response;
    }
    void set_addresses(const std::string& name, const std::vector<std::string>& list,
                       std::optional<int>) override {
        step("addresses", name);
        addresses[name] = list;
    }
    void add_routes(const std::string& name, const std::vector<std::string>& list) override {
        step("routes", name);
        routes[name] = list;
    }
    void pin_endpoints(const std::string& name, const std::vector<std::string>& list) override {
        step("pin", name);
        pinned[name] = list;
    }
    void unpin_endpoints(const std::string& name, const std::vector<std::string>&) override {
        step("unpin", name);
        pinned.erase(name);
    }
    std::vector<std::string> directly_connected(const std::string& our_prefix) override {
        // Fails the running test if the backend asks with any prefix but its own.
        EXPECT_EQ(our_prefix, "qmwg");
        return lan;
    }
    void load_guard(const std::vector<win::WfpFilter>& filters) override {
        // An empty list means the guard is lifted. The new list replaces the old one whole, and
        // the guard belongs to the host, not to an adapter, so the step has no name.
        step(filters.empty() ? "unguard" : "guard", "");
        guard.clear();
        for (const auto& filter : filters) guard.push_back(win::describe(filter));
    }
    void store_shape(const std::string& name, const std::string& shape) override {
        step("store", name);
        shapes[name] = shape;
    }
    std::optional<std::string> stored_shape(const std::string& name) override {
        const auto found = shapes.find(name);
        return found == shapes.end() ? std::nullopt : std::optional(found->second);
    }
    void remove_shape(const std::string& name) override {
        step("forget", name);
        shapes.erase(name);
    }
    // Names come out sorted because shapes is a std::map; the lists compared in the tests have
    // that order.
    std::vector<std::string> stored_names() override {
        std::vector<std::string> out;
        for (const auto& [name, shape] : shapes) out.push_back(name);
        return out;
    }

    // Nothing of `name` anywhere on the host.
    bool clean(const std::string& name) const {
        // The guard has no owner, so any filter still loaded counts as a leftover whichever name
        // is asked about.
        return !adapters.count(name) && !addresses.count(name) && !routes.count(name) &&
               !pinned.count(name) && !shapes.count(name) && guard.empty();
    }

  private:
    // Records first and throws second, so a failed attempt still appears in calls. fail_at is
    // compared with the step word alone; left empty it matches nothing.
    void step(const std::string& what, const std::string& name) {
        calls.push_back(what + " " + name);
        if (what == fail_at) throw TunnelError("injected failure at " + what);
    }
};

// Shares the fake between the test and the backend, so a test can change the host's behaviour or
// read its state between calls.
struct Fixture {
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<quillmarsh::platform_dispatch::TunnelBackend> backend;
    explicit Fixture(std::chrono::milliseconds budget = win::TUNNEL_OPERATION_BUDGET) {
        win::WintunOptions options;
        options.host = host;
        options.budget = budget;
        backend = win::make_wintun_backend(options);
    }
};

TEST(WintunTunnel, UpBuildsInOrderAndTheKeyOnlyTravelsThePipe) {
    Fixture f;
    f.backend->up("qmwg0", config());
    // The shape is stored before the program starts, so a run that dies halfway leaves something a
    // later sweep can find. The exact list also shows that a split tunnel neither pins nor guards.
    EXPECT_EQ(f.host->calls, (std::vector<std::string>{"store qmwg0", "start qmwg0", "set qmwg0",
                                                       "addresses qmwg0", "routes qmwg0"}));
    EXPECT_EQ(f.host->addresses["qmwg0"], std::vector<std::string>{"100.64.0.7/32"});
    EXPECT_EQ(f.host->routes["qmwg0"], (std::vector<std::string>{"10.10.0.0/16", "10.20.0.0/16"}));
    ASSERT_EQ(f.host->requests.size(), 1u);
    EXPECT_NE(f.host->requests[0].find("private_key=" + PRIVATE_HEX), std::string::npos);
    EXPECT_NE(f.host->requests[0].find("public_key=" + PEER_HEX), std::string::npos);
    // The shape is stored on the host, so the key must be absent from it in both its hex and its
    // base64 form.
    for (const auto& key : {PRIVATE_HEX, PRIVATE_B64})
        EXPECT_EQ(f.host->shapes["qmwg0"].find(key), std::string::npos);
    EXPECT_TRUE(f.backend->is_up("qmwg0").value());
}

TEST(WintunTunnel, FullTunnelPinsItsEndpointAndGuardsAgainstMoreSpecificRoutes) {
    Fixture f;
    // A default route sends everything into the tunnel. The configuration names IPv4 only, yet the
    // guard expected below blocks IPv6 as well.
    f.backend->up("qmwg0", config("0.0.0.0/0"));
    EXPECT_EQ(f.host->pinned["qmwg0"], std::vector<std::string>{"203.0.113.4"});
    // Only the tunnel's own address, the tunnel program, the LAN and the
    // link itself get past the guard's block.
    for (const std::string& line : std::vector<std::string>{
             "out v4 permit weight=15 local=100.64.0.7", "out v4 permit weight=15 program=tunnel",
             "out v4 permit weight=15 remote=192.168.1.0/24",
             "out v6 permit weight=15 remote=fe80::/10", "out v4 block weight=1",
             "out v6 block weight=1"})
        EXPECT_NE(std::find(f.host->guard.begin(), f.host->guard.end(), line), f.host->guard.end())
            << line;
    f.backend->down("qmwg0");
    EXPECT_TRUE(f.host->clean("qmwg0"));

    // The program died with the service: the adapter went with it, the
    // pinned route on the other adapter did not. The next run's sweep finds
    // it by the stored shape and takes it down.
    f.backend->up("qmwg0", config("0.0.0.0/0"));
    f.host->adapters.erase("qmwg0");
    // A new host and backend stand for the restarted service. Nothing remembered in memory carries
    // over; the shape and the pinned route are copied across by hand.
    const Fixture next_run{};
    next_run.host->shapes = f.host->shapes;
    next_run.host->pinned = f.host->pinned;
    EXPECT_EQ(next_run.backend->managed_interfaces("qmwg")->managed,
              std::vector<std::string>{"qmwg0"});
    // There is no adapter left to find, so the teardown must still unpin and forget on the
    // strength of the stored shape.
    next_run.backend->down("qmwg0");
    EXPECT_TRUE(next_run.host->clean("qmwg0"));
}

TEST(WintunTunnel, UpAndDownAreIdempotent) {
    Fixture f;
    f.backend->up("qmwg0", config());
    EXPECT_TRUE(f.host->guard.empty());  // a split tunnel needs no guard
    f.backend->up("qmwg0", config());    // a rebuild: the old one goes first
    EXPECT_EQ(f.host->adapters.size(), 1u);
    // Two bring-ups give one stop: the first found nothing to replace, the second removed the
    // running tunnel.
    EXPECT_EQ(std::count(f.host->calls.begin(), f.host->calls.end(), "stop qmwg0"), 1);
    f.backend->down("qmwg0");
    // The second call finds nothing and must not raise.
    f.backend->down("qmwg0");
    EXPECT_TRUE(f.host->clean("qmwg0"));
    EXPECT_FALSE(f.backend->is_up("qmwg0").value());
}

TEST(WintunTunnel, AFailedStepTearsEverythingDown) {
    for (const std::string& step :
         std::vector<std::string>{"start", "set", "addresses", "pin", "routes"}) {
        SCOPED_TRACE(step);
        Fixture f;
        f.host->fail_at = step;
        // Default routes are needed to reach the "pin" step, which a split tunnel skips. A failure
        // at "start" already has the stored shape to undo; later ones also have the adapter and
        // what was put on it.
        EXPECT_THROW(f.backend->up("qmwg0", config("0.0.0.0/0, ::/0")), TunnelError);
        EXPECT_TRUE(f.host->clean("qmwg0"));
    }
}

TEST(WintunTunnel, ARefusedConfigurationIsReportedWithoutTheRequest) {
    Fixture f;
    f.host->set_response = "errno=22\n\n";
    try {
        f.backend->up("qmwg0", config());
        FAIL() << "no error";
    } catch (const TunnelError& error) {
        // The message carries the error number for diagnosis. The request that was refused held
        // the private key, so none of it may be quoted.
        EXPECT_NE(std::string(error.what()).find("errno 22"), std::string::npos);
        EXPECT_EQ(std::string(error.what()).find(PRIVATE_HEX), std::string::npos);
    }
    EXPECT_TRUE(f.host->clean("qmwg0"));
}

TEST(WintunTunnel, AnAdapterThatOutlivesItsProgramFailsTheTeardown) {
    Fixture f;
    f.backend->up("qmwg0", config());
    // The stop now reports success while the adapter stays, so down() has to check for itself and
    // raise before it forgets the shape.
    f.host->stop_leaves_adapter = true;
    EXPECT_THROW(f.backend->down("qmwg0"), TunnelError);
    // Still attributable, so a later sweep can try again.
    EXPECT_TRUE(f.host->shapes.count("qmwg0"));
}

TEST(WintunTunnel, SyncChangesPeersInPlaceAndRefusesWhatNeedsARebuild) {
    Fixture f;
    // False tells the caller that no in-place update took place and a full bring-up is needed.
    EXPECT_FALSE(f.backend->sync("qmwg0", config()));  // nothing to update
    f.backend->up("qmwg0", config());
    f.host->calls.clear();
    // The keepalive drops from 25 to 10 while addresses and routes stay the same, a change the
    // pipe alone can carry.
    EXPECT_TRUE(f.backend->sync("qmwg0", config("10.10.0.0/16, 10.20.0.0/16", "", 10)));
    // The reverse of the order in up(): the tunnel is already running, so the new shape is stored
    // once the program has accepted it. A refused update would otherwise leave a shape that does
    // not match what runs.
    EXPECT_EQ(f.host->calls, (std::vector<std::string>{"set qmwg0", "store qmwg0"}));
    // New routes, an MTU and a DNS server each reach beyond the peer settings. The refusal must
    // come before any step, so the running tunnel stays as it was.
    for (const auto& changed :
         {config("10.30.0.0/16"), config("10.10.0.0/16, 10.20.0.0/16", "MTU = 1380\n"),
          config("10.10.0.0/16, 10.20.0.0/16", "DNS = 10.10.0.53\n")}) {
        f.host->calls.clear();
        EXPECT_FALSE(f.backend->sync("qmwg0", changed));
        EXPECT_TRUE(f.host->calls.empty());
    }
}

TEST(WintunTunnel, ABringUpEndsByTheSharedDeadlineButItsTeardownDoesNot) {
    Fixture f;
    // The start takes 30 ms against a shared deadline 10 ms away, so the budget is gone by the
    // time the program runs.
    f.host->start_takes = std::chrono::milliseconds(30);
    {
        // In force for this scope and not passed to up(), which has to pick it up by itself.
        SharedBringUpDeadline shared(std::chrono::steady_clock::now() +
                                     std::chrono::milliseconds(10));
        try {
            f.backend->up("qmwg0", config());
            FAIL() << "no error";
        } catch (const TunnelError& error) {
            EXPECT_NE(std::string(error.what()).find("time budget"), std::string::npos);
        }
    }
    // The teardown ran with a fresh budget and finished.
    EXPECT_EQ(f.host->calls.back(), "forget qmwg0");
    EXPECT_TRUE(f.host->clean("qmwg0"));
    // The last deadline recorded belongs to the teardown's stop. Had it reused the shared one, the
    // time left would be negative, not above 20 seconds.
    EXPECT_GT(f.host->deadlines.back() - std::chrono::steady_clock::now(),
              std::chrono::seconds(20));
}

TEST(WintunTunnel, StateReadsPeersFromThePipeInBase64) {
    Fixture f;
    f.backend->up("qmwg0", config());
    const Json state = f.backend->state("qmwg0");
    ASSERT_EQ(state["peers"].size(), 1u);
    // The pipe reports the key in hex, so this match proves the conversion back to base64.
    EXPECT_EQ(state["peers"][0]["public_key"], PEER_B64);
    EXPECT_EQ(state["peers"][0]["latest_handshake"], 1700000000);
    // The whole document is searched, so the key cannot slip through under any field name.
    EXPECT_EQ(state.dump().find(PRIVATE_HEX), std::string::npos);
}

TEST(WintunTunnel, ManagedInterfacesAreThoseWithAShapeOfOurs) {
    Fixture f;
    f.backend->up("qmwg0", config());
    // Has the prefix but no stored shape: it is listed among the names and is not claimed as
    // managed.
    f.host->adapters.insert("qmwg-someone-elses");
    f.host->shapes["qmwg9"] = "{}";  // its program died; routes may remain
    const auto found = f.backend->managed_interfaces("qmwg").value();
    EXPECT_TRUE(found.complete);
    // The names join adapters and shapes: qmwg0 is in both and counts once, qmwg-someone-elses is
    // an adapter alone, and qmwg9 is a shape alone.
    EXPECT_EQ(found.names.size(), 3u);
    EXPECT_EQ(found.managed, (std::vector<std::string>{"qmwg0", "qmwg9"}));
}

TEST(WintunTunnel, NamesOutsideTheAlphabetAreRefusedBeforeTheHostIsTouched) {
    Fixture f;
    for (const std::string& name :
         std::vector<std::string>{"", "a\\b", "..", "qm wg", std::string(33, 'a')}) {
        // Besides the empty name and forbidden characters, the list has a name of 33 characters,
        // which is too long.
        EXPECT_THROW(f.backend->up(name, config()), TunnelError) << name;
        EXPECT_THROW(f.backend->down(name), TunnelError) << name;
    }
    // Not even the shape was stored, the first step of a normal bring-up.
    EXPECT_TRUE(f.host->calls.empty());
}

}  // namespace wintun_tunnel_test
