/*
 * Checks how the platform's backends are looked up, replaced and summed up in the capability map.
 * Stub backends are put in force through ScopedBackendOverride, which lasts as long as its object,
 * and the lookup functions and capabilities() then answer from the stub. A lookup yields a
 * backend, a null when the platform has none, or an exception when loading went wrong, and the map
 * turns each of these into a plain value. Overrides are shared by the whole process, which the
 * nesting and threading tests rely on.
 */
#include "platform/platform_dispatch.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/backends/os_settings.h"
#include "platform/backends/secure_store.h"
#include "support/test_support.h"
#include "utils/log_router.h"

namespace pd = quillmarsh::platform_dispatch;
namespace lr = quillmarsh::log_router;
using pd::BackendKind;
using quillmarsh::Json;
using quillmarsh::testing::read_text;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::TempDir;

namespace {

// A store that holds nothing and whose only behaviour is its verdict on availability. None and
// Raises are separate because the map shows null for both, but only the second leaves a log line.
class StubStore : public pd::SecureStoreBackend {
  public:
    enum class Verdict { Yes, No, None, Raises };
    explicit StubStore(Verdict verdict, std::string name = "stub_store")
        : verdict_(verdict), name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::optional<bool> available() override {
        switch (verdict_) {
            case Verdict::Yes:
                return true;
            case Verdict::No:
                return false;
            case Verdict::None:
                return std::nullopt;
            case Verdict::Raises:
                throw std::runtime_error("keyring daemon went away");
        }
        // Reached only if the enum held a value outside its list; it gives every path a return.
        return std::nullopt;
    }
    std::optional<std::string> get(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    void set(const std::string&, const std::string&, const std::string&) override {}
    bool remove(const std::string&, const std::string&) override { return false; }

  private:
    Verdict verdict_;
    std::string name_;
};

// An empty answer makes the probe throw, so one optional covers available, unavailable and
// failing.
class StubOpener : public pd::OsSettingsBackend {
  public:
    explicit StubOpener(std::optional<bool> answer) : answer_(answer) {}
    Json open_pane(const std::string&) override { return Json::object(); }
    bool available() override {
        if (!answer_) throw std::runtime_error("no desktop session");
        return *answer_;
    }

  private:
    std::optional<bool> answer_;
};

// Sends the log to a fresh folder for each test, so a line found in misc.log was written by that
// test.
class PlatformDispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lr::reset_for_tests();
        lr::configure(logs.path(), lr::Level::Debug);
    }
    void TearDown() override { lr::reset_for_tests(); }
    std::string misc_log() {
        // Log lines may still be waiting to be written, so they are flushed before the file is
        // read.
        lr::flush_all();
        return read_text(logs / "misc.log");
    }
    TempDir logs;
};

}  // namespace

TEST(PlatformDispatchNames, PackageAndModuleNames) {
    EXPECT_STREQ(pd::platform_package(), "linux");
    std::vector<std::string> names;
    // The names follow the order of ALL_BACKEND_KINDS, so a kind that is added or moved there has
    // to be changed in this list as well.
    for (auto kind : pd::ALL_BACKEND_KINDS) names.push_back(pd::backend_module_name(kind));
    EXPECT_EQ(names, (std::vector<std::string>{"posture", "tunnel_backend", "host_firewall",
                                               "flows", "service", "secure_store", "netcontext",
                                               "os_settings", "updater_service", "pf_conf"}));
}

TEST_F(PlatformDispatchTest, KindsLinuxLacksResolveToNullAndSayWhyAtDebug) {
    EXPECT_NE(pd::posture_backend(), nullptr);
    EXPECT_NE(pd::tunnel_backend(), nullptr);
    EXPECT_NE(pd::host_firewall_backend(), nullptr);
    EXPECT_NE(pd::flows_backend(), nullptr);
    EXPECT_NE(pd::service_backend(), nullptr);
    EXPECT_NE(pd::netcontext_backend(), nullptr);
    // Opened in the person's session, on the service's word.
    EXPECT_NE(pd::os_settings_backend(), nullptr);
    EXPECT_NE(pd::updater_backend(), nullptr);
    EXPECT_EQ(pd::firewall_bootstrap_backend(), nullptr);
    const std::string log = misc_log();
    for (const char* line :
         {"DEBUG   quillmarsh.misc.platform_dispatch no pf_conf backend for this platform",
          "no pf_conf backend for this platform"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(PlatformDispatchTest, CapabilityMapShapeAndOrder) {
    // Whether the host has a usable store depends on the user and session, so a stub fixes that
    // part of the expected text.
    pd::ScopedBackendOverride store(BackendKind::SecureStore,
                                    std::make_shared<StubStore>(StubStore::Verdict::Yes));
    // The comparison is on the dumped text, so the order of the keys counts as well as their
    // values.
    EXPECT_EQ(pd::capabilities().dump(),
              R"({"platform":"linux","posture":true,"tunnel":true,"host_firewall":true,)"
              R"("flows":true,"service":true,"secure_store":true,"secure_store_usable":true,)"
              R"("os_settings":true})");
}

TEST_F(PlatformDispatchTest, CapabilityMapDegradesPerBackendAnswer) {
    using V = StubStore::Verdict;
    // The expected values are Json because each has three forms: true, false, and null for a
    // question without an answer. A store that refuses is present but unusable, while a missing
    // store has null for usable.
    struct Row {
        const char* what;
        std::shared_ptr<pd::Backend> store;
        std::shared_ptr<pd::Backend> opener;
        Json secure_store, usable, os_settings;
        const char* logged;
    };
    const std::vector<Row> rows = {
        {"no store, no opener", nullptr, nullptr, false, nullptr, false, nullptr},
        {"store refuses", std::make_shared<StubStore>(V::No), nullptr, true, false, false, nullptr},
        {"store gives no verdict", std::make_shared<StubStore>(V::None), nullptr, true, nullptr,
         false, nullptr},
        {"store verdict raises", std::make_shared<StubStore>(V::Raises), nullptr, true, nullptr,
         false, "secure store availability check failed"},
        {"opener available", nullptr, std::make_shared<StubOpener>(true), false, nullptr, true,
         nullptr},
        {"opener unavailable", nullptr, std::make_shared<StubOpener>(false), false, nullptr, false,
         nullptr},
        {"opener probe raises", nullptr, std::make_shared<StubOpener>(std::nullopt), false, nullptr,
         nullptr, "capability probe failed"},
    };
    for (const Row& row : rows) {
        // A null override means that the kind has no backend, so neither the host's store nor its
        // opener can leak into a row.
        pd::ScopedBackendOverride store(BackendKind::SecureStore, row.store);
        pd::ScopedBackendOverride opener(BackendKind::OsSettings, row.opener);
        Json map = pd::capabilities();
        EXPECT_EQ(map["secure_store"], row.secure_store) << row.what;
        EXPECT_EQ(map["secure_store_usable"], row.usable) << row.what;
        EXPECT_EQ(map["os_settings"], row.os_settings) << row.what;
        if (row.logged) {
            EXPECT_NE(misc_log().find(row.logged), std::string::npos) << row.what;
        }
    }
}

TEST_F(PlatformDispatchTest, OverridesNestAndEachRemovesOnlyItself) {
    auto a = std::make_shared<StubStore>(StubStore::Verdict::Yes, "a");
    auto b = std::make_shared<StubStore>(StubStore::Verdict::Yes, "b");
    // The platform's own choice of store depends on the session bus and the state folder. Both are
    // fixed here, so the lookups before and after the overrides start from the same conditions.
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    TempDir state;
    ScopedEnv state_dir("QUILLMARSH_AGENT_STATE_DIR", state.path().string());
    const auto platform_own = pd::secure_store_backend();

    auto outer = std::make_unique<pd::ScopedBackendOverride>(BackendKind::SecureStore, a);
    {
        pd::ScopedBackendOverride inner(BackendKind::SecureStore, b);
        EXPECT_EQ(pd::secure_store_backend(), b);
        // Removal goes by identity and not by position: with a below b, dropping a must not take b
        // off the top.
        outer.reset();  // the outer one leaves first: the inner stays in force
        EXPECT_EQ(pd::secure_store_backend(), b);
    }
    auto after = pd::secure_store_backend();
    // Only the presence of a store is compared, not the object. The name check then shows that the
    // outer stub did not come back when the inner one left.
    EXPECT_EQ(after == nullptr, platform_own == nullptr);
    if (after) {
        EXPECT_NE(after->name(), "a");
    }
}

// Only BackendNotPresent counts as "this platform has none" and becomes a null. A different
// exception from the factory, or a backend of the wrong type, reaches the caller.
TEST_F(PlatformDispatchTest, LoadFailuresOtherThanAbsencePropagate) {
    {
        pd::ScopedBackendOverride missing(BackendKind::Tunnel, pd::BackendFactory([]() {
                                              throw pd::BackendNotPresent("no wireguard here");
                                              // Never reached, but without it the lambda would
                                              // return void and could not serve as a
                                              // BackendFactory.
                                              return std::shared_ptr<pd::Backend>();
                                          }));
        EXPECT_EQ(pd::tunnel_backend(), nullptr);
        EXPECT_NE(misc_log().find("no tunnel_backend backend for this platform: no wireguard here"),
                  std::string::npos);
    }
    {
        pd::ScopedBackendOverride broken(BackendKind::Flows, pd::BackendFactory([]() {
                                             throw std::runtime_error("symbol missing");
                                             return std::shared_ptr<pd::Backend>();
                                         }));
        // The direct lookup passes the error on, while capabilities() catches it and reports the
        // kind as false, so one broken backend does not cost the whole map.
        EXPECT_THROW(pd::flows_backend(), std::runtime_error);
        // The diagnostics view still renders.
        EXPECT_EQ(pd::capabilities()["flows"], false);
    }
    {
        // A store registered under the tunnel kind: the type is checked at lookup, so the mistake
        // shows there and not at a later call.
        pd::ScopedBackendOverride wrong(BackendKind::Tunnel,
                                        std::make_shared<StubStore>(StubStore::Verdict::Yes));
        EXPECT_THROW(pd::tunnel_backend(), std::logic_error);
    }
}

// The outcome depends on who runs the test. Without a session bus an ordinary user gets no store
// at all, and root gets the one based on systemd-creds.
TEST(PlatformDispatchLinux, SecureStoreChoiceWithoutSessionBus) {
    TempDir state;
    ScopedEnv state_dir("QUILLMARSH_AGENT_STATE_DIR", state.path().string());
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    auto store = pd::secure_store_backend();
    if (::geteuid() != 0) {
        EXPECT_EQ(store, nullptr) << "systemd-creds needs the root-only host key";
        return;
    }
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->name(), "systemd_creds");
    EXPECT_EQ(store->available(), true);
    EXPECT_EQ(pd::capabilities()["secure_store_usable"], true);
}

TEST(PlatformDispatchConcurrency, ResolutionWhileOverridesComeAndGo) {
    auto fake = std::make_shared<StubStore>(StubStore::Verdict::Yes, "fake");
    // Stays in force for the whole test, so between two flips the readers still find a stub and
    // never the platform's own store.
    pd::ScopedBackendOverride base(BackendKind::SecureStore, fake);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                auto store = pd::secure_store_backend();
                // A prefix test that takes both "fake" and "fake2". Either is right at some
                // moment; a null or another name means a reader saw a half-made change.
                if (!store || store->name().rfind("fake", 0) != 0) ++wrong;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // Each pass installs its override and removes it again at the closing brace, which gives
        // the readers 400 changes to run into.
        pd::ScopedBackendOverride flip(
            BackendKind::SecureStore, std::make_shared<StubStore>(StubStore::Verdict::No, "fake2"));
    }
    stop = true;
    // The readers hold references to stop and wrong, so they have to finish before these go out of
    // scope and before the count is read.
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}
