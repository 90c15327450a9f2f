/*
 * Checks that a HostResolver turns names into address lists within a time budget, keeps answers
 * for later reads, and copes with lookups that hang, fail or finish after it is gone. The resolver
 * tests hand it the closure from a ScriptedLookup, then steer that closure from outside with
 * answer(), fail() and release(). Test and lookup threads meet in one State, guarded by its mutex
 * and kept alive by a shared_ptr. The last test calls the system lookup for localhost instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "tunnel/host_resolution.h"

namespace hr = quillmarsh::host_resolution;
using quillmarsh::Json;

namespace {

// A resolver the test answers by hand: names it has no answer for block until
// answered or released, like a resolver that never replies. Its state is
// shared with the lookup threads, which may outlive the test.
class ScriptedLookup {
  public:
    ScriptedLookup() : state_(std::make_shared<State>()) {}
    // Wakes lookups that are still waiting, so their threads can return instead of blocking for
    // good once the test ends.
    ~ScriptedLookup() { release(); }
    hr::Lookup lookup() {
        // Captures the shared_ptr rather than `this`, so a thread still inside the closure keeps
        // State alive after the ScriptedLookup is destroyed.
        return [state = state_](const std::string& host) {
            std::unique_lock<std::mutex> lock(state->mutex);
            ++state->asked[host];
            // Checked before the wait, so a failing name throws at once even if it also has an
            // answer. Marking a name as failing does not disturb a lookup already waiting for it.
            if (state->failing.count(host) != 0) throw std::runtime_error("resolver broke");
            state->changed.wait(lock,
                                [&] { return state->released || state->answers.count(host) != 0; });
            const auto found = state->answers.find(host);
            // A released name without an answer gives an empty list, the same result as an answer
            // with no addresses.
            return found == state->answers.end() ? std::vector<std::string>{} : found->second;
        };
    }
    void answer(const std::string& host, std::vector<std::string> addresses) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->answers[host] = std::move(addresses);
        state_->changed.notify_all();
    }
    void fail(const std::string& host) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->failing[host] = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }
    int asked(const std::string& host) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->asked[host];
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::map<std::string, std::vector<std::string>> answers;
        std::map<std::string, bool> failing;
        std::map<std::string, int> asked;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace

TEST(HostResolver, LiteralsAnswerThemselvesWithoutALookup) {
    ScriptedLookup script;
    hr::HostResolver names(script.lookup());
    EXPECT_EQ(names.resolve_all({"127.0.0.1", "::1"}, 5.0),
              Json::parse(R"({"127.0.0.1": ["127.0.0.1"], "::1": ["::1"]})"));
    EXPECT_EQ(names.cached("10.0.0.1"), std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(script.asked("127.0.0.1"), 0);
}

TEST(HostResolver, AHangingNameCostsOneBudgetAndItsLateAnswerIsKept) {
    ScriptedLookup script;
    hr::HostResolver names(script.lookup());
    script.answer("fast.example", {"10.0.0.1"});
    // Two hanging names share one budget: the batch does not wait for each.
    const Json first = names.resolve_all({"fast.example", "slow.example", "stuck.example"}, 0.3);
    // Names that miss the 0.3 s budget are left out of the result, not listed with an empty array.
    EXPECT_EQ(first, Json::parse(R"({"fast.example": ["10.0.0.1"]})"));

    // A second pass while the first lookups still hang starts no new lookup.
    names.resolve_all({"slow.example"}, 0.05);
    EXPECT_EQ(script.asked("slow.example"), 1);

    script.answer("slow.example", {"10.0.0.2", "fd00::2"});
    const Json later = names.resolve_all({"slow.example"}, 5.0);
    EXPECT_EQ(later, Json::parse(R"({"slow.example": ["10.0.0.2", "fd00::2"]})"));
    EXPECT_EQ(
        names.cached_map({"fast.example", "slow.example", "stuck.example"}),
        Json::parse(R"({"fast.example": ["10.0.0.1"], "slow.example": ["10.0.0.2", "fd00::2"]})"));
}

TEST(HostResolver, AFailedLookupKeepsTheLastGoodAnswer) {
    ScriptedLookup script;
    hr::HostResolver names(script.lookup());
    script.answer("app.example", {"10.0.0.7"});
    EXPECT_EQ(names.resolve("app.example", 5.0), std::vector<std::string>{"10.0.0.7"});
    script.fail("app.example");
    EXPECT_EQ(names.resolve("app.example", 5.0), std::vector<std::string>{"10.0.0.7"});
    script.answer("gone.example", {});
    EXPECT_TRUE(names.resolve("gone.example", 5.0).empty());
}

TEST(HostResolver, OutlivedByItsLookupThreads) {
    ScriptedLookup script;
    {
        hr::HostResolver names(script.lookup());
        names.resolve_all({"stuck.example"}, 0.01);
    }
    // The lookup answers after the resolver is gone; nothing may touch freed
    // state (the sanitizer builds would say so).
    script.answer("stuck.example", {"10.0.0.3"});
    // Waits up to 100 x 5 ms for the lookup to start, as 10 ms may be too short for its thread to
    // run. The count rises on entry, not on completion, hence the extra 20 ms afterwards.
    for (int i = 0; i < 100 && script.asked("stuck.example") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(SystemLookup, LocalNamesAndLiterals) {
    EXPECT_TRUE(hr::is_address_literal("127.0.0.1"));
    EXPECT_TRUE(hr::is_address_literal("fd00::1"));
    EXPECT_FALSE(hr::is_address_literal("10.0.0.0/8"));
    EXPECT_FALSE(hr::is_address_literal("localhost"));
    const auto local = hr::system_lookup("localhost");
    // Stops on an empty list, since the loop below would then check nothing and pass.
    ASSERT_FALSE(local.empty());
    for (const auto& address : local) EXPECT_TRUE(hr::is_address_literal(address)) << address;
}
