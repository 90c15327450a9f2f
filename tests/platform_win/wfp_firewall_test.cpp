// The Windows host firewall over a fake filtering engine that keeps its
// filters as described text and honours transactions: arming, disarming,
// all-or-nothing loads, the read-back and its drift.
#include "platform/windows/wfp_firewall.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "utils/dryrun.h"
#include "utils/errors.h"

namespace win = quillmarsh::os_windows;
using quillmarsh::AgentError;
using quillmarsh::Json;
using quillmarsh::PolicyRefused;
using quillmarsh::testing_win::ScopedVar;

namespace wfp_firewall_test {

// Stands in for the filtering engine so that the firewall's loading, removal and read-back can be
// tested without touching the host. The firewall built over it opens a transaction, adds and
// removes filters in a pending copy, and commits that copy in one step or aborts it. The tests
// hold the same engine object, set its adapters and failure switches, and judge the result by what
// was committed. Those that use the fixture need a process that may change the host and are
// skipped otherwise, while the dry-run test runs in any process.
class FakeEngine : public win::WfpEngine {
  public:
    struct Entry {
        win::WfpNamespace ns;
        std::string description;
    };
    // Ordered by id, and ids only grow, so listings come back in the order the filters were added.
    // Tests also erase from it directly to imitate a change made behind the firewall's back.
    std::map<std::uint64_t, Entry> committed;
    std::vector<std::string> adapters;
    // Counted from zero, so 2 lets two adds through and raises on the third. The default of -1
    // never equals the counter and so never raises.
    int fail_add_after = -1;  // the add that raises, counted in a transaction
    bool unreadable = false;

    // Works on a copy of the committed filters, so a reload can remove the old ones and still lose
    // nothing if it is aborted. The add counter restarts here, which makes fail_add_after apply
    // afresh to each transaction.
    void begin() override {
        ASSERT_FALSE(open_);
        open_ = true;
        pending_ = committed;
        adds_ = 0;
    }
    void commit() override {
        committed = pending_;
        open_ = false;
    }
    // The pending copy is left as it is: once open_ is false reads go to committed, and the next
    // begin overwrites it.
    void abort() noexcept override { open_ = false; }
    // Inside a transaction this shows the pending state, including adds and removals not yet
    // committed.
    std::vector<win::InstalledFilter> filters(win::WfpNamespace ns) override {
        if (unreadable) throw std::runtime_error("engine closed");
        std::vector<win::InstalledFilter> out;
        for (const auto& [id, entry] : open_ ? pending_ : committed)
            if (entry.ns == ns) out.push_back({id, entry.description});
        return out;
    }
    void add(win::WfpNamespace ns, const win::WfpFilter& filter,
             const std::string& description) override {
        EXPECT_TRUE(open_);
        // Interface prefixes must have been expanded to real adapter names before a filter reaches
        // the engine.
        EXPECT_FALSE(filter.interface_prefix.has_value());
        if (adds_++ == fail_add_after) throw std::runtime_error("FWP_E_INVALID_CONDITION");
        pending_[next_++] = {ns, description};
    }
    void remove(std::uint64_t id) override {
        EXPECT_TRUE(open_);
        pending_.erase(id);
    }
    std::vector<std::string> adapter_names() override { return adapters; }

    // Reads committed filters only, so a test never mistakes a half-finished load for a result.
    std::vector<std::string> in(win::WfpNamespace ns) const {
        std::vector<std::string> out;
        for (const auto& [id, entry] : committed)
            if (entry.ns == ns) out.push_back(entry.description);
        return out;
    }

  private:
    bool open_ = false;
    std::map<std::uint64_t, Entry> pending_;
    // Not wound back on abort, so an id is never given to a second filter.
    std::uint64_t next_ = 1;
    int adds_ = 0;
};

// Leaves out the resolver and probe keys, which the switch must accept as missing.
const Json KILL_SWITCH{
    {"block", {"10.0.0.0/8"}},        {"interfaces", {"lo"}},
    {"interface_prefixes", {"qmwg"}}, {"peers", {{{"address", "203.0.113.4"}, {"port", 51820}}}},
    {"hosts", {"198.51.100.10"}},     {"host_port", 443}};

const Json HOST_POLICY =
    Json::array({{{"chain", "output"}, {"verdict", "drop"}, {"remote", {"192.0.2.0/24"}}}});

// Takes the rules by value, so the shared constants above stay unchanged for the other tests.
Json with(Json rules, const Json& change) {
    rules.update(change);
    return rules;
}

class WfpFirewall : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!quillmarsh::dryrun::may_mutate_host()) GTEST_SKIP() << "needs a privileged process";
    }
    // Members are built before SetUp runs, so the dry-run variable is already overridden when
    // may_mutate_host is asked.
    ScopedVar wet_{quillmarsh::dryrun::DRYRUN_ENV, std::nullopt};
    // Must be declared before the firewall, whose initialiser uses it.
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<quillmarsh::platform_dispatch::HostFirewallBackend> firewall =
        win::make_wfp_firewall(engine);
};

// With adapters Ethernet, qmwg0 and qmwg1, the prefix qmwg must yield permits for the last two and
// no line that names Ethernet.
TEST_F(WfpFirewall, ArmLoadsTheSwitchWithPrefixesExpandedAndDisarmRemovesIt) {
    engine->adapters = {"Ethernet", "qmwg0", "qmwg1"};
    firewall->arm_kill_switch(KILL_SWITCH);
    const auto loaded = engine->in(win::WfpNamespace::kill_switch);
    for (const std::string& line : std::vector<std::string>{
             "out v4 permit weight=15 interface=qmwg0", "out v6 permit weight=15 interface=qmwg1",
             "out v4 block weight=1 remote=10.0.0.0/8"})
        EXPECT_NE(std::find(loaded.begin(), loaded.end(), line), loaded.end()) << line;
    for (const auto& line : loaded) EXPECT_EQ(line.find("Ethernet"), std::string::npos);
    EXPECT_TRUE(engine->in(win::WfpNamespace::host_policy).empty());

    // Arming again replaces rather than adds.
    firewall->arm_kill_switch(KILL_SWITCH);
    EXPECT_EQ(engine->in(win::WfpNamespace::kill_switch).size(), loaded.size());

    EXPECT_TRUE(firewall->disarm_kill_switch());
    EXPECT_TRUE(engine->in(win::WfpNamespace::kill_switch).empty());
    // Disarming with nothing loaded also reports true, so callers may repeat it.
    EXPECT_TRUE(firewall->disarm_kill_switch());
}

// Checks that neither filter group disturbs the other and that a failed reload leaves the earlier
// one in force, rather than leaving the host with part of the new filters or none.
TEST_F(WfpFirewall, TheNamespacesAreApartAndEachLoadIsWhole) {
    firewall->arm_kill_switch(KILL_SWITCH);
    firewall->apply(HOST_POLICY);
    const auto switch_before = engine->in(win::WfpNamespace::kill_switch);
    const auto policy_before = engine->in(win::WfpNamespace::host_policy);

    // The engine refuses the third filter of a reload: nothing of it stays.
    engine->fail_add_after = 2;
    try {
        firewall->arm_kill_switch(with(KILL_SWITCH, {{"block", {"172.16.0.0/12"}}}));
        FAIL() << "no error";
    } catch (const PolicyRefused& error) {
        EXPECT_EQ(error.reason(), win::WFP_REFUSED_REASON);
        // The engine's own exception text must come through as the refusal.
        EXPECT_EQ(error.refusals(), std::vector<std::string>{"FWP_E_INVALID_CONDITION"});
    }
    EXPECT_EQ(engine->in(win::WfpNamespace::kill_switch), switch_before);
    engine->fail_add_after = -1;

    firewall->clear();
    EXPECT_TRUE(engine->in(win::WfpNamespace::host_policy).empty());
    EXPECT_EQ(engine->in(win::WfpNamespace::kill_switch), switch_before);
    // Shows that the policy had been loaded, without which the emptiness after clear would prove
    // nothing.
    EXPECT_FALSE(policy_before.empty());
}

// Here the failure comes from the rules and not from the engine. The armed switch must survive it,
// and a bad policy carries its own reason, distinct from the one for a load the engine refused.
TEST_F(WfpFirewall, RulesThatCannotBeRenderedLeaveTheHostAlone) {
    firewall->arm_kill_switch(KILL_SWITCH);
    const auto before = engine->in(win::WfpNamespace::kill_switch);
    EXPECT_THROW(firewall->arm_kill_switch(with(KILL_SWITCH, {{"block", {"x"}}})), PolicyRefused);
    try {
        firewall->apply(Json::array({{{"chain", "sideways"}}}));
        FAIL() << "no error";
    } catch (const PolicyRefused& error) {
        EXPECT_EQ(error.reason(), win::WFP_POLICY_REFUSED_REASON);
    }
    EXPECT_EQ(engine->in(win::WfpNamespace::kill_switch), before);
    EXPECT_TRUE(engine->in(win::WfpNamespace::host_policy).empty());
}

// The fingerprint is null while nothing is loaded, stays equal over repeated reads, and must
// change when either the filters or the adapters matching a prefix change.
TEST_F(WfpFirewall, TheReadBackDriftsWhenFiltersOrPrefixedAdaptersChange) {
    EXPECT_EQ(firewall->current(true).value(),
              (Json{{"available", true}, {"fingerprint", nullptr}}));
    engine->adapters = {"qmwg0"};
    firewall->arm_kill_switch(KILL_SWITCH);
    const Json mark = firewall->current(true).value();
    ASSERT_TRUE(mark["fingerprint"].is_string());
    EXPECT_EQ(firewall->current(true).value(), mark);

    // A site's adapter that appeared after the load is not let through yet.
    engine->adapters.push_back("qmwg1");
    // No filter has changed at this point; the new adapter alone must alter the read-back. Arming
    // again then expands the prefix to both adapters.
    EXPECT_NE(firewall->current(true).value(), mark);
    firewall->arm_kill_switch(KILL_SWITCH);
    const Json again = firewall->current(true).value();

    // Someone removed one of our filters.
    engine->committed.erase(engine->committed.begin());
    EXPECT_NE(firewall->current(true).value()["fingerprint"], again["fingerprint"]);

    engine->unreadable = true;
    // A failed read is reported as unavailable and does not throw, while disarming throws, because
    // it cannot claim to have removed filters it could not list.
    EXPECT_EQ(firewall->current(true).value(),
              (Json{{"available", false}, {"fingerprint", nullptr}}));
    EXPECT_THROW(firewall->disarm_kill_switch(), AgentError);
}

// Does not use the fixture, which would skip it in just the unprivileged process it also has to
// cover. Loads must throw instead of silently doing nothing, yet the capability is still reported
// as present.
TEST(WfpFirewallDryRun, NothingIsLoadedOrReadWithoutPrivilege) {
    ScopedVar dry(quillmarsh::dryrun::DRYRUN_ENV, "1");
    auto engine = std::make_shared<FakeEngine>();
    auto firewall = win::make_wfp_firewall(engine);
    EXPECT_THROW(firewall->arm_kill_switch(KILL_SWITCH), AgentError);
    EXPECT_THROW(firewall->apply(HOST_POLICY), AgentError);
    EXPECT_EQ(firewall->current(true).value()["available"], false);
    EXPECT_TRUE(engine->committed.empty());
    EXPECT_EQ(firewall->kill_switch_capability(), std::make_pair(true, std::string()));
}

}  // namespace wfp_firewall_test
