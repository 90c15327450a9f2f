// The controller's host policy against the broker stand-in over real TLS with
// its pin and the real credential store (root). One fixture loads real
// nftables rules into a network namespace the test makes (and always
// removes) and drives real TCP connections through them; the other uses a
// stateful fake firewall to walk the failure sentences.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "../service/standin_fixture.h"
#include "platform/backends/host_firewall.h"
#include "platform/linux/nft_host_firewall.h"
#include "platform/linux/nft_host_policy.h"
#include "platform/linux/nft_ruleset.h"
#include "platform/platform_dispatch.h"
#include "platform/posix/command_runner.h"
#include "policy/host_policy.h"
#include "utils/errors.h"

namespace pd = quillmarsh::platform_dispatch;
namespace hp = quillmarsh::host_policy;
using quillmarsh::Json;
using quillmarsh::service::AgentController;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::StandinOptions;

namespace {

constexpr const char* KEY = "pk-host-policy-4471";
// Full paths, because SetUp tests them with access(), which does no PATH search.
constexpr const char* IP = "/usr/sbin/ip";
constexpr const char* NFT = "/usr/sbin/nft";
// Compared word for word with the enforcement reason, so a change to the controller's sentence has
// to be repeated here.
constexpr const char* ALREADY = "Already in force; nothing changed.";
constexpr const char* GUARD_FORBIDS =
    "Quillmarsh didn't change this device's firewall: the privileged service isn't running that "
    "part.";

// Denies inbound TCP 22 and nothing else. Port 2222 serves as the control: if 22 is closed while
// 2222 still answers, the rule did it and not a broken link.
const Json DENY_SSH = Json::parse(R"({"version": 1, "rules": [
    {"id": "no-ssh", "direction": "inbound", "action": "deny", "protocol": "tcp", "ports": [22]}]})");

// Keeps only the success flag; the command's output is dropped. Use run_command directly where the
// error text is wanted.
bool run(const std::vector<std::string>& args) {
    return quillmarsh::os_posix::run_command(args).ok();
}

// Runs `body` on a thread inside the network namespace `ns`.
void inside(const std::string& ns, const std::function<void()>& body) {
    std::thread worker([&] {
        // `ip netns add` leaves a file of that name here, and setns() takes an open descriptor to
        // it.
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        // A failed ASSERT returns from this lambda only: body is skipped, the failure is recorded,
        // and the caller carries on after the join.
        ASSERT_GE(fd, 0);
        // The thread stays a member of the namespace once it has joined, so the descriptor isn't
        // needed while body runs.
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
        ::close(fd);
        body();
    });
    // Joining makes the call synchronous. Captured references stay valid for the thread's whole
    // life, and whatever body wrote can be read by the caller without a lock.
    worker.join();
}

// The real nftables backend, every call made from inside one namespace.
class NamespacedFirewall : public pd::HostFirewallBackend {
  public:
    explicit NamespacedFirewall(std::string ns) : ns_(std::move(ns)) {}
    Json apply(const Json& rules) override {
        return in([&] { return real_->apply(rules); });
    }
    void clear() override {
        in([&] {
            real_->clear();
            // in() keeps the result in a std::optional, which can't hold void, so a dummy value is
            // returned.
            return 0;
        });
    }
    Json arm_kill_switch(const Json& rules) override {
        return in([&] { return real_->arm_kill_switch(rules); });
    }
    bool disarm_kill_switch() override {
        return in([&] { return real_->disarm_kill_switch(); });
    }
    // Runs on the caller's own thread: in() isn't const, so this const override can't call it.
    std::pair<bool, std::string> kill_switch_capability() const override {
        return real_->kill_switch_capability();
    }
    // nftables tables belong to a network namespace. Read from the caller's thread, this would
    // describe the machine's own tables instead of the ones apply() loaded.
    std::optional<Json> current(bool kill_switch) override {
        return in([&] { return real_->current(kill_switch); });
    }

  private:
    // Exceptions cross back to the caller's thread.
    template <typename F>
    auto in(F&& call) -> decltype(call()) {
        // Empty until call() returns, so the result type needs no default constructor.
        std::optional<decltype(call())> result;
        std::exception_ptr error;
        inside(ns_, [&] {
            try {
                result = call();
            } catch (...) {
                // An exception that leaves a thread's function ends the process. It is parked here
                // and rethrown after the join, so that a refusal from the real backend reaches the
                // controller as it would without the wrapper.
                error = std::current_exception();
            }
        });
        if (error) std::rethrow_exception(error);
        return *result;
    }
    std::string ns_;
    std::shared_ptr<pd::HostFirewallBackend> real_ =
        quillmarsh::os_linux::make_nft_host_firewall({});
};

class HostPolicyFixture : public quillmarsh::testing::StandinControllerTest {
  protected:
    void SetUp() override {
        StandinControllerTest::SetUp();
        if (IsSkipped()) return;
        StandinOptions options;
        options.provisioning_key = KEY;
        // More uses than needed: a test enrols once at most.
        options.state = Json{{"provisioning_keys", {{{"key", KEY}, {"uses", 5}}}}};
        start_standin(options);
        controller = std::make_shared<AgentController>();
        controller->load_state();
        controller->agent_policy().configure(dir / "state" / "agent_policy.json");
    }
    // Returns the id that serve() and script() use to address this device. Reading it relies on
    // the enrolment having succeeded, since the optional is dereferenced unchecked.
    std::string enroll() {
        controller->enrolment().enroll(KEY, "ana@example.com", std::nullopt);
        return *controller->config().device_uuid();
    }
    void serve(const std::string& device, const Json& policy) {
        standin->admin("POST", "/admin/host-policy",
                       Json{{"device_id", device}, {"policy", policy}});
    }
    // Overrides a single answer with a raw status and body, which allows replies that serve()
    // wouldn't give. After that one request the served document, if there is one, is answered
    // again.
    void script(const std::string& device, int status, const std::string& body) {
        standin->script(Json{{"path", "/api/v1/devices/" + device + "/host-policy"},
                             {"status", status},
                             {"body", body},
                             {"times", 1}});
    }
    // A dry-run setting inherited from the shell would make loads come back unapplied, as the
    // guard case further down shows, so it is overridden for the fixture's lifetime.
    ScopedEnv real{"QUILLMARSH_AGENT_DRYRUN", std::nullopt};
};

// --- real nftables in namespaces -------------------------------------------

class HostPolicyNamespaces : public HostPolicyFixture {
  protected:
    // Builds the network first, then installs the override, then runs the base SetUp, so the
    // controller is created with the namespaced firewall already in place.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and the credential store";
        if (::access(IP, X_OK) != 0 || ::access(NFT, X_OK) != 0)
            GTEST_SKIP() << "iproute2 or nftables is missing";
        // Keeps parallel runs apart while staying short: pid 1234567 gives 34567, and "qmhv34567"
        // has 9 characters, within the 15 Linux allows for an interface name.
        const std::string tag = std::to_string(::getpid() % 100000);
        ns_dev = "qmh-dev-" + tag;
        ns_far = "qmh-far-" + tag;
        ASSERT_TRUE(run({IP, "netns", "add", ns_dev}));
        // Set right after the namespace exists. googletest calls TearDown even when SetUp failed
        // or skipped, and the flags tell it which namespaces there are to delete.
        made_dev = true;
        ASSERT_TRUE(run({IP, "netns", "add", ns_far}));
        made_far = true;
        // Creates both ends of the pair directly inside their namespaces, so no interface of the
        // test shows up in the machine's own.
        ASSERT_TRUE(run({IP, "link", "add", "qmhv" + tag, "netns", ns_dev, "type", "veth", "peer",
                         "name", "qmhw" + tag, "netns", ns_far}));
        // Both ends sit in the same /24, so each reaches the other directly and no route or
        // gateway has to be added.
        ASSERT_TRUE(in_ns(ns_dev, {IP, "addr", "add", "192.168.244.1/24", "dev", "qmhv" + tag}));
        ASSERT_TRUE(in_ns(ns_dev, {IP, "link", "set", "qmhv" + tag, "up"}));
        // A new network namespace starts with its loopback interface down.
        ASSERT_TRUE(in_ns(ns_dev, {IP, "link", "set", "lo", "up"}));
        ASSERT_TRUE(in_ns(ns_far, {IP, "addr", "add", "192.168.244.2/24", "dev", "qmhw" + tag}));
        ASSERT_TRUE(in_ns(ns_far, {IP, "link", "set", "qmhw" + tag, "up"}));
        firewall = std::make_shared<NamespacedFirewall>(ns_dev);
        override_ =
            std::make_unique<pd::ScopedBackendOverride>(pd::BackendKind::HostFirewall, firewall);
        HostPolicyFixture::SetUp();
    }
    void TearDown() override {
        HostPolicyFixture::TearDown();
        override_.reset();
        // An open socket keeps its network namespace alive even after its name is deleted, so the
        // listeners are closed before the namespaces go.
        for (int fd : listeners) ::close(fd);
        if (made_dev) run({IP, "netns", "del", ns_dev});
        if (made_far) run({IP, "netns", "del", ns_far});
    }
    static bool in_ns(const std::string& ns, std::vector<std::string> args) {
        // Puts the namespace prefix before the command: {NFT, "list", ...} becomes `ip netns exec
        // <ns> nft list ...`.
        args.insert(args.begin(), {IP, "netns", "exec", ns});
        return run(args);
    }

    // A TCP listener on the device's address.
    void listen_on(int port) {
        inside(ns_dev, [&] {
            // A socket belongs to the namespace of the thread that created it for as long as it
            // lives, so it goes on listening there after this worker has ended.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, "192.168.244.1", &at.sin_addr);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
            // Nothing ever accepts. The kernel completes handshakes by itself while the backlog
            // has room, and the few connections a test makes stay well below 16.
            ASSERT_EQ(::listen(fd, 16), 0);
            listeners.push_back(fd);
        });
    }

    // Whether a connection from the far namespace to the device completes.
    bool connects(int port) {
        bool done = false;
        inside(ns_far, [&] {
            // Non-blocking, so that poll() below sets the time limit. A blocking connect() to a
            // dropped port would go on resending for far longer than a test should take.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, "192.168.244.1", &to.sin_addr);
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd p{fd, POLLOUT, 0};
            // A dropped packet gets no reply, so a blocked port shows up as this timeout. At 1500
            // ms there is still room for the kernel's first resend after about one second.
            if (::poll(&p, 1, 1500) == 1) {
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                // A refused connection wakes poll() as well; the socket's pending error is what
                // tells it from a completed one.
                done = error == 0;
            }
            ::close(fd);
        });
        return done;
    }

    // `nft list table` exits with an error when the table doesn't exist, so the success flag
    // answers the question.
    bool table_loaded() { return in_ns(ns_dev, {NFT, "list", "table", "inet", "qm_agent"}); }

    // The device side holds the firewall and the listeners; the far side is where connections
    // start.
    std::string ns_dev, ns_far;
    bool made_dev = false, made_far = false;
    std::vector<int> listeners;
    std::shared_ptr<NamespacedFirewall> firewall;
    std::unique_ptr<pd::ScopedBackendOverride> override_;
};

// Takes one controller through load, repeat, outside change, refusal and removal, comparing what
// it reports with what real connections do. The steps depend on one another and can't be
// reordered.
TEST_F(HostPolicyNamespaces, LoadsVerifiesNoticesDriftKeepsRulesOnRefusalAndClears) {
    const std::string device = enroll();
    listen_on(22);
    listen_on(2222);
    // Both ports answer before any rule is loaded; without this, the closed port 22 later on would
    // prove nothing.
    ASSERT_TRUE(connects(22));
    ASSERT_TRUE(connects(2222));
    serve(device, DENY_SSH);

    Json answer = controller->host_policy();
    EXPECT_EQ(answer["state"], hp::STATE_COMPUTED) << answer.dump(2);
    EXPECT_EQ(answer["stale"], false);
    EXPECT_EQ(answer["enforcement"]["applied"], true) << answer.dump(2);
    EXPECT_EQ(answer["enforcement"]["changed"], true);
    EXPECT_EQ(answer["enforcement"]["verified"], true);
    EXPECT_FALSE(connects(22));
    EXPECT_TRUE(connects(2222));
    // Kept as the yardstick for the later steps: the refused document must still show this list,
    // and the removal must count all of it.
    const Json loaded_rules = answer["rules"];

    // The same document again: nothing is reloaded.
    answer = controller->host_policy();
    EXPECT_EQ(answer["enforcement"]["changed"], false);
    EXPECT_EQ(answer["enforcement"]["reason"], ALREADY);
    EXPECT_EQ(answer["enforcement"]["verified"], true);

    // Someone else empties our table: noticed, logged, loaded again.
    ASSERT_TRUE(in_ns(ns_dev, {NFT, "flush", "table", "inet", "qm_agent"}));
    // Shows that the flush really took effect. The controller hasn't been told, so the next
    // refresh has to find out from the table itself, although the document is unchanged.
    EXPECT_TRUE(connects(22));
    answer = controller->host_policy();
    EXPECT_EQ(answer["enforcement"]["changed"], true);
    EXPECT_EQ(answer["enforcement"]["applied"], true);
    EXPECT_EQ(answer["enforcement"]["verified"], true);
    EXPECT_NE(logs().find("the host firewall no longer holds our rules; reloading them"),
              std::string::npos);
    EXPECT_FALSE(connects(22));

    // A document the planner refuses leaves the loaded rules in force.
    serve(device, Json::parse(R"({"rules": [{"direction": "inbound", "action": "deny"},
                                            {"direction": "inbound", "action": "maybe"}]})"));
    answer = controller->host_policy();
    EXPECT_EQ(answer["stale"], true) << answer.dump(2);
    EXPECT_EQ(answer["enforcement"]["applied"], true);
    EXPECT_EQ(answer["rules"], loaded_rules);
    EXPECT_EQ(answer["refusals"].size(), 1u);
    EXPECT_EQ(answer["reason"], hp::REASON_REFUSED);
    EXPECT_FALSE(connects(22));
    // The refused document's first rule is valid and would deny everything inbound. Port 2222
    // still answering shows that no part of that document was loaded.
    EXPECT_TRUE(connects(2222));

    // A computed plan without rules removes the table.
    controller->agent_policy().adopt(Json{{"block_doh", false}});
    // The agent policy has just turned DoH blocking off, because its deny rules would otherwise
    // keep the plan from being empty and the table from being removed.
    serve(device, Json{{"version", 2}, {"rules", Json::array()}});
    answer = controller->host_policy();
    EXPECT_EQ(answer["state"], hp::STATE_COMPUTED);
    EXPECT_EQ(answer["rules"], Json::array());
    EXPECT_EQ(answer["enforcement"]["applied"], true);
    // Measured against the whole list saved after the first load, not just the one pushed rule.
    EXPECT_EQ(answer["enforcement"]["removed"], loaded_rules.size());
    EXPECT_FALSE(table_loaded());
    EXPECT_TRUE(connects(22));
    // And stays cleared without reloading.
    answer = controller->host_policy();
    // An empty plan with no table counts as being in force, so nothing is cleared a second time.
    EXPECT_EQ(answer["enforcement"]["reason"], ALREADY);
}

// This controller has loaded nothing yet, but a table with its name is already there. The leftover
// denies 2222 and the document denies 22, so the two ports swapping over shows that the table was
// replaced, neither kept nor merged.
TEST_F(HostPolicyNamespaces, ATableAnEarlierRunLeftIsTakenOverNotTrusted) {
    const std::string device = enroll();
    listen_on(22);
    listen_on(2222);
    // A leftover with a different rule set under our name.
    const auto leftover = quillmarsh::os_linux::render_host_policy(
        "qm_agent",
        hp::backend_rules(hp::build_plan(Json::parse(R"({"rules": [{"direction": "inbound",
                                              "action": "deny", "protocol": "tcp",
                                              "ports": [2222]}]})"),
                                         false, {}, false, std::nullopt)["rules"]));
    ASSERT_TRUE(leftover.refusals.empty());
    // Loaded with nft directly instead of through the override, so the controller has no record of
    // it.
    inside(ns_dev, [&] {
        quillmarsh::os_posix::CommandOptions script;
        script.input = leftover.text;
        const auto loaded = quillmarsh::os_posix::run_command({NFT, "-f", "-"}, script);
        ASSERT_TRUE(loaded.ok()) << loaded.err;
    });
    serve(device, DENY_SSH);
    const Json answer = controller->host_policy();
    EXPECT_EQ(answer["enforcement"]["changed"], true);
    EXPECT_EQ(answer["enforcement"]["verified"], true);
    EXPECT_FALSE(connects(22));
    EXPECT_TRUE(connects(2222));  // the leftover's rule is gone
}

// --- the failure sentences, over a stateful fake firewall -------------------

class FakeFirewall : public pd::HostFirewallBackend {
  public:
    // Stores the text of the production renderer as the loaded table. current() hands that text
    // back as the fingerprint, so what the controller reads follows from what it loaded.
    Json apply(const Json& rules) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Thrown before table or applies change: a refused load leaves the earlier state and isn't
        // counted.
        if (refuse) throw quillmarsh::PolicyRefused("fake refusal", "The firewall said no.", {"x"});
        const auto rendered = quillmarsh::os_linux::render_host_policy("qm_agent", rules);
        if (!rendered.refusals.empty())
            throw quillmarsh::PolicyRefused("bad", "Bad rules.", rendered.refusals);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen any race
        table = rendered.text;
        ++applies;
        return Json::object();
    }
    void clear() override {
        std::lock_guard<std::mutex> lock(mutex);
        table.clear();
        ++clears;
    }
    // The kill switch plays no part in these tests; fixed answers satisfy the interface.
    Json arm_kill_switch(const Json&) override { return Json::object(); }
    bool disarm_kill_switch() override { return true; }
    std::pair<bool, std::string> kill_switch_capability() const override { return {true, ""}; }
    std::optional<Json> current(bool) override {
        std::lock_guard<std::mutex> lock(mutex);
        // A null fingerprint says that no table is loaded, which is different from the firewall
        // being unavailable.
        return Json{{"available", true},
                    {"fingerprint", table.empty() ? Json(nullptr) : Json(table)}};
    }
    std::mutex mutex;
    std::string table;
    bool refuse = false;
    int applies = 0, clears = 0;
};

class HostPolicyFailures : public HostPolicyFixture {
  protected:
    void SetUp() override {
        HostPolicyFixture::SetUp();
        if (IsSkipped()) return;
    }
    std::shared_ptr<FakeFirewall> host = std::make_shared<FakeFirewall>();
    // Initialised from host, so it must be declared after it. As a member it is in place before
    // SetUp creates the controller.
    pd::ScopedBackendOverride firewall{pd::BackendKind::HostFirewall, host};
};

// The order matters: until the last step no plan has been computed, so each failure has to explain
// itself. In the last step there is a loaded plan to fall back on.
TEST_F(HostPolicyFailures, EachFailureNamesItselfAndNeverLooksLikeNoRules) {
    // Not enrolled: nobody told us anything.
    Json answer = controller->host_policy();
    EXPECT_EQ(answer["state"], hp::STATE_NOT_COMPUTED);
    EXPECT_EQ(answer["reason"],
              "This device isn't enrolled yet, so your firewall hasn't sent it any rules.");

    const std::string device = enroll();
    // Ends the sentences for a missing and a malformed document. The answers for a device that
    // isn't enrolled and for rules turned off by policy go without it.
    const std::string suffix = std::string(" ") + hp::UNKNOWN_SUFFIX;
    // No document yet (the stand-in answers 404 until one is set).
    answer = controller->host_policy();
    EXPECT_EQ(answer["computed"], false);
    EXPECT_EQ(answer["reason"], "Your firewall hasn't sent this device any rules yet." + suffix);

    // Status 200 and valid JSON, so the transfer worked and only the content is wrong: rules has
    // to be a list.
    script(device, 200, R"({"rules": 5})");
    answer = controller->host_policy();
    EXPECT_EQ(answer["computed"], false);
    EXPECT_EQ(answer["reason"],
              "Quillmarsh couldn't make sense of what your firewall sent, so it hasn't shown or "
              "applied any of it." +
                  suffix);
    EXPECT_NE(logs().find("host policy was malformed"), std::string::npos);

    controller->agent_policy().adopt(Json{{"allow_remote_config", false}});
    serve(device, DENY_SSH);
    answer = controller->host_policy();
    EXPECT_EQ(answer["reason"],
              "Your workplace has turned off rules being sent to this device from your firewall.");
    // The policy switch wins over a document that is ready to be fetched, and none of the steps so
    // far reached the firewall.
    EXPECT_EQ(host->applies, 0);

    // Loaded, then the broker fails: the plan is stale, still applied.
    controller->agent_policy().adopt(Json::object());
    // The empty agent policy lifts the ban, and the document served earlier is now loaded without
    // being served again.
    answer = controller->host_policy();
    ASSERT_EQ(answer["enforcement"]["applied"], true) << answer.dump(2);
    script(device, 503, R"({"error": "down"})");
    answer = controller->host_policy();
    EXPECT_EQ(answer["state"], hp::STATE_COMPUTED);
    EXPECT_EQ(answer["stale"], true);
    EXPECT_EQ(answer["enforcement"]["applied"], true);
    // Null, not false: after a failed refresh the answer says neither that the table matches nor
    // that it doesn't.
    EXPECT_EQ(answer["enforcement"]["verified"], nullptr);
    EXPECT_TRUE(answer["reason"].is_string());
    EXPECT_FALSE(answer["reason"].get<std::string>().empty());
    EXPECT_FALSE(answer["rules"].empty());
}

TEST_F(HostPolicyFailures, ARefusedLoadStaysUnappliedThroughAFailedRefresh) {
    const std::string device = enroll();
    serve(device, DENY_SSH);
    host->refuse = true;
    Json answer = controller->host_policy();
    EXPECT_EQ(answer["enforcement"]["applied"], false);
    // The second argument of PolicyRefused becomes the sentence shown, and the third the list of
    // refusals.
    EXPECT_EQ(answer["enforcement"]["reason"], "The firewall said no.");
    EXPECT_EQ(answer["enforcement"]["refusals"], Json::array({"x"}));
    EXPECT_EQ(answer["reason"], "The firewall said no.");

    // Withdraws the document, so the next refresh fails to fetch one while the refused load is
    // still on record.
    standin->admin("POST", "/admin/host-policy", Json{{"device_id", device}, {"policy", nullptr}});
    answer = controller->host_policy();
    EXPECT_EQ(answer["stale"], true);
    EXPECT_EQ(answer["enforcement"]["applied"], false);
    EXPECT_EQ(answer["enforcement"]["refusals"], Json::array({"x"}));
    // Both causes are told in order: why the rules aren't loaded, then why the refresh brought
    // nothing newer.
    EXPECT_EQ(answer["reason"],
              "The firewall said no. Your firewall hasn't sent this device any "
              "rules yet. " +
                  std::string(hp::UNKNOWN_SUFFIX));

    // The next good load computes its difference against what is really
    // loaded (nothing), so it loads.
    host->refuse = false;
    serve(device, DENY_SSH);
    answer = controller->host_policy();
    EXPECT_EQ(answer["enforcement"]["applied"], true);
    EXPECT_EQ(answer["enforcement"]["changed"], true);
    // One and not two, because the refused attempt threw before the counter.
    EXPECT_EQ(host->applies, 1);
}

TEST_F(HostPolicyFailures, EmptyPlanClearsAndTheGuardAndMissingBackendSaySo) {
    const std::string device = enroll();
    // With DoH blocking left on, the plan would hold deny rules and clear() wouldn't be called.
    controller->agent_policy().adopt(Json{{"block_doh", false}});
    serve(device, Json{{"rules", Json::array()}});
    Json answer = controller->host_policy();
    EXPECT_EQ(answer["enforcement"]["applied"], true);
    // Cleared even though the fake held no table to begin with.
    EXPECT_EQ(host->clears, 1);

    {
        // Set after the controller was built and still obeyed, for this block only.
        ScopedEnv dry{"QUILLMARSH_AGENT_DRYRUN", "1"};
        serve(device, DENY_SSH);
        answer = controller->host_policy();
        EXPECT_EQ(answer["enforcement"]["applied"], false);
        EXPECT_EQ(answer["enforcement"]["dry_run"], true);
        EXPECT_EQ(answer["enforcement"]["reason"], GUARD_FORBIDS);
        EXPECT_EQ(host->applies, 0);
    }
    {
        // A null backend stands for a system without firewall support. It hides the fixture's fake
        // until the block ends.
        pd::ScopedBackendOverride none{pd::BackendKind::HostFirewall,
                                       std::shared_ptr<pd::Backend>()};
        answer = controller->host_policy();
        EXPECT_EQ(answer["enforcement"]["reason"],
                  "Quillmarsh can't program the firewall on this operating system yet.");
    }
}

// Four refreshes start together while apply() takes at least 20 ms, so the later ones are likely
// to arrive during the first load. They must neither load again nor answer as if nothing were
// loaded.
TEST_F(HostPolicyFailures, ConcurrentRefreshesLoadOnce) {
    const std::string device = enroll();
    serve(device, DENY_SSH);
    std::vector<std::thread> callers;
    std::atomic<int> applied{0};
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            if (controller->host_policy()["enforcement"]["applied"] == true) ++applied;
        });
    for (auto& caller : callers) caller.join();
    // All four callers are told that the rules are in force, including the three that didn't load
    // them.
    EXPECT_EQ(applied.load(), 4);
    EXPECT_EQ(host->applies, 1);
}

}  // namespace
