/*
 * Checks how named credentials are read, written and deleted across the environment and the OS
 * credential store, and which texts come out when that fails. The fixture installs a FakeStore
 * through ScopedBackendOverride; a test then sets its fields and throwing hooks, calls the secrets
 * functions and inspects a return value, a Refusal or the log. An override made inside a test
 * hides the fixture's one until its scope ends. Two tests also use a real systemd-creds store when
 * run as root. Tests that read logs point the router at a temporary folder, flush before reading
 * and reset it at the end.
 */
#include "utils/secrets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/backends/secure_store.h"
#include "platform/linux/systemd_creds_store.h"
#include "platform/platform_dispatch.h"
#include "support/test_support.h"
#include "utils/errors.h"
#include "utils/log_router.h"

namespace fs = std::filesystem;
namespace pd = quillmarsh::platform_dispatch;
namespace lr = quillmarsh::log_router;
namespace secrets = quillmarsh::secrets;
using pd::BackendKind;
using pd::SecureStoreError;
using Kind = pd::SecureStoreErrorKind;
using quillmarsh::SecretUnavailable;
using quillmarsh::testing::CaptureStderr;
using quillmarsh::testing::read_text;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::TempDir;

namespace {

// A credential store held in memory, with failures to order.
class FakeStore : public pd::SecureStoreBackend {
  public:
    std::string store_name = "fake_store";
    bool name_raises = false;
    // true and false are the store's own judgement of its fitness to hold credentials; nullopt
    // means it gives none, which sends the strict check back to the lenient one.
    std::optional<bool> verdict = true;
    std::function<void()> verdict_raises;
    // An empty function means no failure. Each hook runs before its method takes the lock or
    // touches entries_, so a throwing hook leaves the held values as they were. The hooks and the
    // fields above are read without mutex_, so set them while no other thread uses the store.
    std::function<void()> get_raises, set_raises, remove_raises;

    std::string name() const override {
        if (name_raises) throw std::runtime_error("cannot name the backend");
        return store_name;
    }
    std::optional<bool> available() override {
        if (verdict_raises) verdict_raises();
        return verdict;
    }
    std::optional<std::string> get(const std::string& service, const std::string& entry) override {
        if (get_raises) get_raises();
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find({service, entry});
        // A missing entry gives nullopt, while an entry holding an empty string is returned as
        // such; telling the two apart is left to the caller.
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    void set(const std::string& service, const std::string& entry,
             const std::string& value) override {
        if (set_raises) set_raises();
        std::lock_guard<std::mutex> lock(mutex_);
        entries_[{service, entry}] = value;
    }
    bool remove(const std::string& service, const std::string& entry) override {
        if (remove_raises) remove_raises();
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.erase({service, entry}) > 0;
    }
    // Looks straight into the map, past get_raises, so a test can see what is really stored
    // without going through the code under test.
    std::optional<std::string> held(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find({secrets::SERVICE_NAME, entry});
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    // Stores without passing set_secret or set_raises, which lets a test plant values that
    // set_secret would refuse, such as an empty one.
    void put(const std::string& entry, const std::string& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_[{secrets::SERVICE_NAME, entry}] = value;
    }

  private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
};

// Copies of the error's what() and reason(), taken because the exception itself is gone once the
// handler ends.
struct Refusal {
    std::string message;
    std::string reason;
};

// Runs the call and expects it to throw SecretUnavailable. Another exception type passes through
// and fails the test in GoogleTest; no exception at all records a failure and returns two empty
// strings, so the caller can still go on to its comparisons.
Refusal refusal_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const SecretUnavailable& error) {
        return {error.what(), error.reason()};
    }
    ADD_FAILURE() << "no SecretUnavailable";
    return {};
}

// Captures kind and detail by value, so the hook can outlive this call and throw the same error
// again each time it runs.
std::function<void()> raise_kind(Kind kind, std::string detail = "detail") {
    return [kind, detail] { throw SecureStoreError(kind, detail); };
}

// SetUp clears the variables of the names listed here. A name left out would keep whatever its
// variable holds on the machine running the tests.
const std::vector<std::string> ALL_NAMES = {secrets::DEVICE_TOKEN, secrets::WG_PRIVATE_KEY,
                                            secrets::LOGIN_SESSION_TOKEN};

class SecretsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The environment is read before the store, so a variable set on the machine would hide
        // the fake's entries. The ScopedEnv objects live in env_ to keep the variables unset for
        // the whole test.
        for (const auto& name : ALL_NAMES)
            env_.push_back(std::make_unique<ScopedEnv>(secrets::env_var_for(name), std::nullopt));
    }
    std::shared_ptr<FakeStore> fake = std::make_shared<FakeStore>();
    // Must stay below fake: members are initialised in declaration order, and this one takes the
    // pointer that fake holds.
    pd::ScopedBackendOverride installed{BackendKind::SecureStore, fake};

  private:
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace

TEST(SecretsNames, EnvironmentVariableNames) {
    // The expected names are written out in full rather than built by a rule, so a change to the
    // prefix or to a single name shows up here.
    EXPECT_EQ(secrets::env_var_for(secrets::DEVICE_TOKEN), "QUILLMARSH_AGENT_DEVICE_TOKEN");
    EXPECT_EQ(secrets::env_var_for(secrets::WG_PRIVATE_KEY), "QUILLMARSH_AGENT_WG_PRIVATE_KEY");
    EXPECT_EQ(secrets::env_var_for(secrets::LOGIN_SESSION_TOKEN),
              "QUILLMARSH_AGENT_LOGIN_SESSION_TOKEN");
}

TEST_F(SecretsTest, EnvironmentFirstThenStoreThenRefusal) {
    fake->put(secrets::DEVICE_TOKEN, "from-store");
    {
        ScopedEnv env("QUILLMARSH_AGENT_DEVICE_TOKEN", "from-env");
        EXPECT_EQ(secrets::get_secret(secrets::DEVICE_TOKEN), "from-env");
    }
    {
        // A variable that is set but empty counts as absent, so the read goes on to the store.
        ScopedEnv empty("QUILLMARSH_AGENT_DEVICE_TOKEN", "");
        EXPECT_EQ(secrets::get_secret(secrets::DEVICE_TOKEN), "from-store");
    }
    // The second argument says whether the secret is required. With false an absent secret gives
    // nullopt; by default the same absence throws, as the next call shows.
    EXPECT_EQ(secrets::get_secret(secrets::WG_PRIVATE_KEY, false), std::nullopt);
    Refusal absent = refusal_of([] { secrets::get_secret(secrets::WG_PRIVATE_KEY); });
    EXPECT_EQ(absent.message, "no stored secret named wg_private_key");
    EXPECT_EQ(absent.reason, "This device isn't enrolled yet.");

    fake->put(secrets::LOGIN_SESSION_TOKEN, "");  // an empty entry is no entry
    EXPECT_EQ(secrets::get_secret(secrets::LOGIN_SESSION_TOKEN, false), std::nullopt);
}

TEST_F(SecretsTest, StoreErrorsOnReadRaiseEvenWhenNotRequired) {
    struct Row {
        std::function<void()> failure;
        const char* kind;
    };
    // Each error kind maps to a fixed phrase. The last row throws a plain runtime_error, and
    // because the whole message is compared, its own text "bus exploded" must not be passed on.
    const std::vector<Row> rows = {
        {raise_kind(Kind::Locked), "store locked"},
        {raise_kind(Kind::TimedOut), "timed out"},
        {raise_kind(Kind::Corrupt), "entry unreadable"},
        {raise_kind(Kind::Unavailable), "store unavailable"},
        {[] { throw std::runtime_error("bus exploded"); }, "unexpected store error"},
    };
    for (const Row& row : rows) {
        fake->get_raises = row.failure;
        // Passing false excuses an absent secret, not an unreadable store. If it gave nullopt
        // here, a caller would take a locked store for a device that was never enrolled.
        for (bool required : {true, false}) {
            Refusal r = refusal_of([&] { secrets::get_secret(secrets::DEVICE_TOKEN, required); });
            EXPECT_EQ(r.message,
                      std::string("secure store unreadable for device_token: ") + row.kind);
            EXPECT_EQ(r.reason,
                      "This device's credentials can't be read. Sign in again to re-enroll.");
        }
    }
}

TEST_F(SecretsTest, NoStoreAtAll) {
    // A null backend pointer stands for a platform without a store, and hides the fixture's fake
    // until the test ends.
    pd::ScopedBackendOverride none(BackendKind::SecureStore, std::shared_ptr<pd::Backend>());
    EXPECT_FALSE(secrets::store_available());
    EXPECT_FALSE(secrets::strict_store_available());
    // With no store the secret counts as absent, so an optional read gives nullopt. This differs
    // from a store that exists but fails, where the same read throws.
    EXPECT_EQ(secrets::get_secret(secrets::DEVICE_TOKEN, false), std::nullopt);
    EXPECT_EQ(refusal_of([] { secrets::get_secret(secrets::DEVICE_TOKEN); }).reason,
              "This device isn't enrolled yet.");
    // A write has nowhere to go and must be refused aloud; returning quietly would let the caller
    // believe that the credential was saved.
    Refusal write = refusal_of([] { secrets::set_secret(secrets::DEVICE_TOKEN, "v"); });
    EXPECT_EQ(write.message, "no OS secure store is available");
    EXPECT_EQ(write.reason,
              "Quillmarsh can't store this device's credentials securely on this system.");
    EXPECT_FALSE(secrets::delete_secret(secrets::DEVICE_TOKEN));
    {
        // The environment still supplies a secret when there is no store, because it is consulted
        // first.
        ScopedEnv env("QUILLMARSH_AGENT_DEVICE_TOKEN", "unattended");
        EXPECT_EQ(secrets::get_secret(secrets::DEVICE_TOKEN), "unattended");
    }
}

TEST_F(SecretsTest, WritesRefusedBeforeTouchingTheStore) {
    // get_secret treats an empty entry as absent, so storing one would look like success and then
    // read back as nothing.
    Refusal empty = refusal_of([] { secrets::set_secret(secrets::WG_PRIVATE_KEY, ""); });
    EXPECT_EQ(empty.message, "refusing to store an empty secret for wg_private_key");
    EXPECT_EQ(empty.reason, "");

    // A store that would keep credentials unencrypted: usable for set-up
    // screens, never trusted with a write.
    fake->store_name = "plaintext_file";
    // The two checks part ways here: the lenient one accepts the name plaintext_file, while the
    // strict one follows this verdict, and set_secret goes by the strict one.
    fake->verdict = false;
    EXPECT_TRUE(secrets::store_available());
    EXPECT_FALSE(secrets::strict_store_available());
    for (const auto& name : ALL_NAMES) {
        Refusal r = refusal_of([&] { secrets::set_secret(name, "value"); });
        EXPECT_EQ(r.message, "the selected keyring backend is not fit to hold a credential");
        EXPECT_EQ(r.reason,
                  "Quillmarsh can't store this device's credentials securely on this system. "
                  "The password store available here would save them unencrypted.");
        EXPECT_EQ(fake->held(name), std::nullopt) << name;
    }
}

TEST_F(SecretsTest, WriteFailureAndSuccess) {
    secrets::set_secret(secrets::DEVICE_TOKEN, "first");
    EXPECT_EQ(fake->held(secrets::DEVICE_TOKEN), "first");
    // The error kind, Denied, must come out as "access denied", and the detail text that
    // raise_kind adds must not appear in the message.
    fake->set_raises = raise_kind(Kind::Denied);
    Refusal r = refusal_of([] { secrets::set_secret(secrets::DEVICE_TOKEN, "second"); });
    EXPECT_EQ(r.message, "secure store write failed for device_token: access denied");
    EXPECT_EQ(r.reason, "Quillmarsh couldn't save this device's credentials securely.");

    // The platform layer itself failing to load the store is a write failure too.
    pd::ScopedBackendOverride broken(BackendKind::SecureStore, pd::BackendFactory([]() {
                                         throw std::runtime_error("libsecret missing");
                                         // Not reached, but it gives the lambda its return type.
                                         // Without it the lambda would return void and could not
                                         // serve as a factory for a backend pointer.
                                         return std::shared_ptr<pd::Backend>();
                                     }));
    EXPECT_EQ(refusal_of([] { secrets::set_secret(secrets::DEVICE_TOKEN, "x"); }).reason,
              "Quillmarsh couldn't save this device's credentials securely.");
    // A factory that throws must turn into a plain false in both checks and in the delete, while
    // the write above reports it as an error.
    EXPECT_FALSE(secrets::store_available());
    EXPECT_FALSE(secrets::strict_store_available());
    EXPECT_FALSE(secrets::delete_secret(secrets::DEVICE_TOKEN));
}

TEST_F(SecretsTest, DeleteNeverRaisesAndLogsWhatItCouldNotDo) {
    TempDir logs;
    // Reset before configure, so that this test's lines go to its own folder whatever an earlier
    // test had set up.
    lr::reset_for_tests();
    lr::configure(logs.path(), lr::Level::Debug);
    fake->put(secrets::DEVICE_TOKEN, "v");
    EXPECT_TRUE(secrets::delete_secret(secrets::DEVICE_TOKEN));
    EXPECT_EQ(fake->held(secrets::DEVICE_TOKEN), std::nullopt);
    // The entry is already gone, so this second delete returns false and leaves the "nothing to
    // delete" line that is searched for below.
    EXPECT_FALSE(secrets::delete_secret(secrets::DEVICE_TOKEN));
    fake->remove_raises = raise_kind(Kind::Locked);
    EXPECT_FALSE(secrets::delete_secret(secrets::WG_PRIVATE_KEY));
    // An int is not a std::exception, so a handler for that type alone would let it escape;
    // delete_secret has to catch whatever a store throws.
    fake->remove_raises = [] { throw 42; };
    EXPECT_FALSE(secrets::delete_secret(secrets::WG_PRIVATE_KEY));
    // Has to come before the file is read, or lines that are still pending could be missing from
    // it.
    lr::flush_all();
    const std::string log = read_text(logs / "misc.log");
    EXPECT_NE(log.find("DEBUG   quillmarsh.misc.secrets delete_secret(device_token): nothing to "
                       "delete or store errored"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("delete_secret(wg_private_key): nothing to delete or store errored"),
              std::string::npos);
    // Runs while the temporary folder still exists, since logs is destroyed when the test returns
    // and the router should not go on using its path.
    lr::reset_for_tests();
}

TEST_F(SecretsTest, LenientCheckRecognisesPlaceholderStores) {
    struct Row {
        const char* name;
        bool usable;
    };
    // The fixture's verdict stays true for all rows, so a false result must come from the name.
    // Names containing "fail" or "null" are refused whether capitalised or not, as is an empty
    // name.
    for (const Row& row :
         {Row{"secret_service", true}, Row{"systemd_creds", true},
          Row{"keyring.backends.fail.Keyring", false}, Row{"keyring.backends.null.Keyring", false},
          Row{"NullStore", false}, Row{"FailSafe", false}, Row{"", false}}) {
        fake->store_name = row.name;
        EXPECT_EQ(secrets::store_available(), row.usable) << row.name;
    }
    fake->store_name = "secret_service";
    // A store that cannot even say its name counts as unusable, and the exception must not reach
    // the caller.
    fake->name_raises = true;
    EXPECT_FALSE(secrets::store_available());
}

TEST_F(SecretsTest, StrictCheckTakesThePlatformVerdictAndFallsBackWithoutOne) {
    TempDir logs;
    lr::reset_for_tests();
    lr::configure(logs.path(), lr::Level::Debug);
    struct Row {
        const char* name;
        std::optional<bool> verdict;
        bool raises;
        bool strict;
    };
    // A verdict of true or false is taken as it is. With nullopt the name decides: secret_service
    // passes, null_store does not. In the last row the verdict field is true, but the hook throws
    // before it can be returned, so the answer must be false.
    for (const Row& row :
         {Row{"secret_service", true, false, true}, Row{"secret_service", false, false, false},
          Row{"secret_service", std::nullopt, false, true},  // lenient
          Row{"null_store", std::nullopt, false, false},     // lenient
          Row{"secret_service", true, true, false}}) {
        fake->store_name = row.name;
        fake->verdict = row.verdict;
        // Rows that do not raise assign nullptr, which clears the hook, so that no row inherits a
        // failure from another.
        fake->verdict_raises =
            row.raises
                ? std::function<void()>([] { throw std::runtime_error("judgement exploded"); })
                : nullptr;
        EXPECT_EQ(secrets::strict_store_available(), row.strict)
            << row.name << " raises=" << row.raises;
    }
    lr::flush_all();
    // A false result alone looks the same as a verdict of false; the log line is what tells a
    // failed judgement apart.
    EXPECT_NE(read_text(logs / "misc.log").find("platform secure-store judgement failed"),
              std::string::npos);
    lr::reset_for_tests();
}

// Against a real store: systemd-creds with its blobs in a temporary folder.
TEST(SecretsRealStore, EnvironmentWinsAndSurvivesDelete) {
    if (::geteuid() != 0) GTEST_SKIP() << "systemd-creds needs root";
    TempDir dir;
    auto store = std::make_shared<quillmarsh::os_linux::SystemdCredsStore>(
        quillmarsh::os_linux::SystemdCredsOptions{dir / "credentials"});
    pd::ScopedBackendOverride installed(BackendKind::SecureStore, store);
    // This test does not use the fixture, so it has to unset the variable itself.
    ScopedEnv clear("QUILLMARSH_AGENT_DEVICE_TOKEN", std::nullopt);

    // set_secret refuses a store that fails this check, so the test stops here rather than
    // throwing on the next line.
    ASSERT_TRUE(secrets::strict_store_available());
    secrets::set_secret(secrets::DEVICE_TOKEN, "stored-credential");
    EXPECT_EQ(secrets::get_secret(secrets::DEVICE_TOKEN), "stored-credential");
    {
        ScopedEnv env("QUILLMARSH_AGENT_DEVICE_TOKEN", "injected-credential");
        EXPECT_EQ(secrets::get_secret(secrets::DEVICE_TOKEN), "injected-credential");
        // Delete works on the store alone: it returns true for the stored entry, yet the next read
        // still gets the injected value, because the variable is untouched.
        EXPECT_TRUE(secrets::delete_secret(secrets::DEVICE_TOKEN)) << "the store's answer";
        EXPECT_EQ(secrets::get_secret(secrets::DEVICE_TOKEN), "injected-credential");
        EXPECT_FALSE(secrets::delete_secret(secrets::DEVICE_TOKEN));
    }
    // With the variable gone the read reaches the store, which shows that the entry was really
    // removed and not just hidden.
    EXPECT_EQ(secrets::get_secret(secrets::DEVICE_TOKEN, false), std::nullopt);
    EXPECT_EQ(refusal_of([] { secrets::get_secret(secrets::DEVICE_TOKEN); }).reason,
              "This device isn't enrolled yet.");
}

// A recognisable secret is driven through every failure path, with the
// stores' own error texts carrying it; it must surface nowhere.
TEST(SecretsLeaks, NoSecretInLogsOrMessages) {
    const std::string secret = "QM-CANARY-5e1f0a9b77";
    TempDir logs;
    lr::reset_for_tests();
    lr::configure(logs.path(), lr::Level::Debug);
    CaptureStderr captured;
    std::vector<std::string> texts;
    // Keeps both texts of each AgentError for the search at the end. Other exceptions are not
    // caught and fail the test, so a raw store error cannot slip past unseen.
    auto collect = [&](const std::function<void()>& call) {
        try {
            call();
        } catch (const quillmarsh::AgentError& error) {
            texts.push_back(error.what());
            texts.push_back(error.reason());
        }
    };
    ScopedEnv clear("QUILLMARSH_AGENT_DEVICE_TOKEN", std::nullopt);
    auto fake = std::make_shared<FakeStore>();
    pd::ScopedBackendOverride installed(BackendKind::SecureStore, fake);
    fake->put(secrets::DEVICE_TOKEN, secret);

    const std::vector<std::function<void()>> failures = {
        raise_kind(Kind::BackendError, "store said " + secret),
        [&] { throw std::runtime_error(secret); },
    };
    for (const auto& failure : failures) {
        fake->get_raises = failure;
        fake->set_raises = failure;
        fake->remove_raises = failure;
        // Clears the hook left by the previous round. With it set, the strict check would fail and
        // set_secret would refuse before reaching set_raises, leaving the write failure untested.
        fake->verdict_raises = nullptr;
        collect([&] { secrets::get_secret(secrets::DEVICE_TOKEN); });
        collect([&] { secrets::get_secret(secrets::DEVICE_TOKEN, false); });
        collect([&] { secrets::set_secret(secrets::DEVICE_TOKEN, secret); });
        secrets::delete_secret(secrets::DEVICE_TOKEN);
        // Now the judgement itself throws the secret, which takes set_secret through its refusal
        // path instead of the write failure above.
        fake->verdict_raises = failure;
        EXPECT_FALSE(secrets::strict_store_available());
        collect([&] { secrets::set_secret(secrets::DEVICE_TOKEN, secret); });
        // The result is ignored; the call is made for what it may log or print while the store's
        // judgement throws.
        pd::capabilities();
    }
    fake->get_raises = fake->set_raises = fake->remove_raises = fake->verdict_raises = nullptr;
    fake->verdict = false;
    collect([&] { secrets::set_secret(secrets::WG_PRIVATE_KEY, secret); });

    if (::geteuid() == 0) {
        // The real store's failure paths: a blob that no longer decrypts.
        TempDir dir;
        auto real = std::make_shared<quillmarsh::os_linux::SystemdCredsStore>(
            quillmarsh::os_linux::SystemdCredsOptions{dir / "credentials"});
        pd::ScopedBackendOverride real_store(BackendKind::SecureStore, real);
        secrets::set_secret(secrets::DEVICE_TOKEN, secret);
        // systemd-creds ties the credential's name into the encrypted blob, so a device_token blob
        // moved under the name wg_private_key is refused on reading.
        fs::rename(dir / "credentials" / "quillmarsh-agent.device_token.cred",
                   dir / "credentials" / "quillmarsh-agent.wg_private_key.cred");
        collect([&] { secrets::get_secret(secrets::WG_PRIVATE_KEY); });
    }

    lr::flush_all();
    const std::string err = captured.text();
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
    // Guards against a search over nothing. Each round adds 4 errors with 2 texts each, so two
    // rounds give 16 and the refused write makes 18, or 20 with the root part; 10 is a loose
    // floor.
    ASSERT_GE(texts.size(), 10u);
    for (const auto& text : texts) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    std::string all_logs;
    for (const auto& entry : fs::directory_iterator(logs.path()))
        all_logs += read_text(entry.path());
    // An empty log would pass the next check without proving anything, so the log must first be
    // shown to hold a line from the failure paths.
    EXPECT_NE(all_logs.find("delete_secret(device_token)"), std::string::npos)
        << "the failure paths should have logged";
    EXPECT_EQ(all_logs.find(secret), std::string::npos) << all_logs;
    lr::reset_for_tests();
}

TEST_F(SecretsTest, ConcurrentCallersOnSeveralThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // Four threads share three names: t % 3 gives 0, 1, 2, 0, so the first and last
            // threads compete for the same entry while the others work on their own.
            const std::string& name = ALL_NAMES[static_cast<std::size_t>(t) % ALL_NAMES.size()];
            for (int i = 0; i < 100; ++i) {
                secrets::set_secret(name, "value-" + std::to_string(i));
                // Not required, because the other thread on the same name may just have deleted
                // it. A required read would throw, and an exception leaving a thread function ends
                // the whole process.
                secrets::get_secret(name, false);
                secrets::store_available();
                if (i % 10 == 0) secrets::delete_secret(name);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Deletes happen at i = 0, 10, up to 90, and each thread then writes again up to 99. Whichever
    // thread finishes last on a shared name, its final step is to store value-99.
    for (const auto& name : ALL_NAMES) EXPECT_EQ(secrets::get_secret(name), "value-99");
}
