// The service's half of self-update that needs no broker: the schedule's
// arithmetic and record, the channel answer, and staging with its refusals.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <optional>

#include <array>
#include <functional>

#include <fmt/format.h>

#include "keys.h"
#include "support/test_support.h"
#include "update/apply.h"
#include "update/channel_client.h"
#include "update/quarantine.h"
#include "update/schedule.h"
#include "update/steps.h"
#include "utils/base64.h"
#include "utils/constants.h"
#include "utils/digest.h"
#include "utils/errors.h"

namespace fs = std::filesystem;
namespace ap = quillmarsh::update::applier;
namespace cc = quillmarsh::update::channel_client;
namespace qr = quillmarsh::update::quarantine;
namespace sc = quillmarsh::update::schedule;
namespace t = quillmarsh::update::testing;
using quillmarsh::Json;
using quillmarsh::testing::read_text;
using quillmarsh::testing::TempDir;
using quillmarsh::testing::write_text;

namespace {

// --- schedule ----------------------------------------------------------------

TEST(Schedule, JitterBackOffAndTheStartupWindow) {
    // A Random gets the lower and upper bound of the range. These two return one end each, which
    // turns the jitter into exact numbers.
    const sc::Random low = [](double a, double) { return a; };
    const sc::Random high = [](double, double b) { return b; };
    // With no failures the base is 14400 seconds, or 4 hours, and the jitter takes up to a quarter
    // off or adds as much: 10800 to 18000 seconds.
    EXPECT_DOUBLE_EQ(sc::jittered_interval(0, low), 14400 * 0.75);
    EXPECT_DOUBLE_EQ(sc::jittered_interval(0, high), 14400 * 1.25);
    // A failure doubles the interval, so one failure gives 28800 seconds before jitter.
    EXPECT_DOUBLE_EQ(sc::jittered_interval(1, low), 28800 * 0.75);
    // Five doublings would give 14400 * 32 = 460800 seconds, so the cap of 86400 applies. Jitter
    // comes after the cap, which is why the high end below reaches 108000 seconds, more than a
    // day.
    EXPECT_DOUBLE_EQ(sc::jittered_interval(5, low), 86400 * 0.75);
    EXPECT_DOUBLE_EQ(sc::jittered_interval(5, high), 86400 * 1.25);
    // The third argument replaces the 4-hour base. A base of 1 second would jitter down to 0.75,
    // and the floor lifts it back to 1.
    EXPECT_DOUBLE_EQ(sc::jittered_interval(0, low, 1.0), 1.0);  // never under a second
    // No Random is passed, so the default source is used; each draw must fall within 4 hours plus
    // or minus a quarter, that is 3 to 5 hours.
    for (int i = 0; i < 200; ++i) {
        const double wait = sc::jittered_interval(0);
        EXPECT_GE(wait, 3 * 3600.0);
        EXPECT_LE(wait, 5 * 3600.0);
    }

    const double now = 1'000'000;
    // With no earlier check the first one falls into the startup window, and the low draw picks
    // its start.
    sc::Record never;
    EXPECT_DOUBLE_EQ(sc::first_due(never, now, low),
                     now + quillmarsh::constants::UPDATE_CHECK_STARTUP_MIN_SECONDS);
    sc::Record recent;
    // Checked ten minutes ago: the check is due 10800 seconds after that one, 10200 from now, so a
    // restart does not bring it forward.
    recent.last_check = now - 600;
    EXPECT_DOUBLE_EQ(sc::first_due(recent, now, low), now - 600 + 14400 * 0.75);
    sc::Record week;
    // The interval ran out days ago, which would put the due time in the past. The startup window
    // is used instead, here at its upper end.
    week.last_check = now - 7 * 86400;
    EXPECT_DOUBLE_EQ(sc::first_due(week, now, high),
                     now + quillmarsh::constants::UPDATE_CHECK_STARTUP_MAX_SECONDS);
}

// The clock handed to the schedule returns the local variable now, so the test moves time by
// changing it.
TEST(Schedule, RecordSurvivesRestartsAndFailuresBackOff) {
    TempDir state;
    double now = 5'000'000;
    const sc::Random low = [](double a, double) { return a; };
    {
        // The block destroys this schedule before the second one is built, as a restart would;
        // what carries over is the record in state.
        sc::UpdateSchedule schedule(state.path(), low, [&] { return now; });
        EXPECT_FALSE(schedule.due());  // unarmed
        schedule.arm();
        EXPECT_FALSE(schedule.due());
        // The low draw put the first check exactly at the startup minimum, so moving the clock by
        // that much makes it due.
        now += quillmarsh::constants::UPDATE_CHECK_STARTUP_MIN_SECONDS;
        EXPECT_TRUE(schedule.due());
        // Three failures would give 14400 * 8 = 115200 seconds. The cap makes it 86400 and the low
        // draw 64800 from now.
        for (int i = 0; i < 3; ++i) schedule.completed(false, std::nullopt, "no broker");
        EXPECT_EQ(schedule.failures(), 3);
        EXPECT_DOUBLE_EQ(*schedule.due_at(), now + 86400 * 0.75);
    }
    struct stat st {};
    ASSERT_EQ(::stat(sc::record_path(state.path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const Json record = Json::parse(read_text(sc::record_path(state.path())));
    EXPECT_EQ(record["format"], 1);
    EXPECT_EQ(record["failures"], 3);
    EXPECT_EQ(record["last_reason"], "no broker");

    // A restart keeps the back-off: the first check waits for the interval.
    sc::UpdateSchedule again(state.path(), low, [&] { return now; });
    EXPECT_EQ(again.failures(), 3);
    // The stored record has three failures and a last check at now, so arming gives the same 64800
    // seconds and not the shorter startup window.
    EXPECT_DOUBLE_EQ(again.arm(), now + 86400 * 0.75);
    // One success sets the failure count back to zero and stores the version that was seen.
    again.completed(true, "0.2.0", std::nullopt);
    EXPECT_EQ(again.failures(), 0);
    EXPECT_EQ(sc::load(state.path()).last_version, "0.2.0");

    // An array, a foreign format number and a failures field of the wrong type each load as an
    // empty record, with no failures and no last check, instead of throwing.
    for (const char* damaged : {"[1]", "{\"format\": 2}", "{\"format\": 1, \"failures\": \"x\"}"}) {
        write_text(sc::record_path(state.path()), damaged);
        EXPECT_EQ(sc::load(state.path()).failures, 0) << damaged;
        EXPECT_EQ(sc::load(state.path()).last_check, 0.0) << damaged;
    }
}

TEST(Schedule, UnattendedDecisions) {
    // An optional offer that can be verified. The cases below change just the fields they name.
    const Json offer = {{"available", true},          {"version", "0.2.0"}, {"can_verify", true},
                        {"signature_invalid", false}, {"mandatory", false}, {"reason", "r"}};
    // Lays the changes over a copy, so no case affects the next. A key the offer lacks, such as
    // quarantined, is added.
    auto with = [&offer](Json changes) {
        Json out = offer;
        for (const auto& [key, value] : changes.items()) out[key] = value;
        return out;
    };
    // A null offer is treated like one that is not available.
    EXPECT_EQ(sc::decide(nullptr, false).first, sc::NOTHING);
    EXPECT_EQ(sc::decide(with({{"available", false}}), false).first, sc::NOTHING);
    EXPECT_EQ(sc::decide(offer, false).first, sc::NOTIFY);
    EXPECT_EQ(sc::decide(with({{"can_verify", false}}), false).first, sc::BLOCKED);
    // Being mandatory does not outweigh an invalid signature or, in the next case, a quarantine:
    // both stay blocked.
    EXPECT_EQ(sc::decide(with({{"signature_invalid", true}, {"mandatory", true}}), false).first,
              sc::BLOCKED);
    // The second half of the pair hands on the offer's own reason.
    EXPECT_EQ(sc::decide(with({{"quarantined", true}, {"mandatory", true}}), false),
              std::make_pair(std::string(sc::BLOCKED), Json("r")));
    // For a mandatory offer the second argument decides: true defers it, false applies it. An
    // offer that is not mandatory gets no further than NOTIFY.
    EXPECT_EQ(sc::decide(with({{"mandatory", true}}), true).first, sc::DEFER);
    EXPECT_EQ(sc::decide(with({{"mandatory", true}}), false).first, sc::APPLY);
}

// --- channel answer ----------------------------------------------------------

TEST(ChannelCheck, AnswersOnEveryPath) {
    quillmarsh::broker::UpdateManifest offered;
    offered.available = true;
    offered.version = "0.2.0";
    offered.channel = "beta";
    offered.signed_manifest = "m";
    offered.manifest_signature = "s";
    std::string asked_channel;
    // Builds a broker call that notes the channel it was asked for and answers with the given
    // manifest. The manifest is captured by value because the parameter is gone once serving
    // returns; asked_channel is captured by reference so that the test can read it.
    auto serving = [&](quillmarsh::broker::UpdateManifest manifest) {
        return [&asked_channel, manifest](std::string_view, std::string_view channel,
                                          std::string_view, std::string_view) {
            asked_channel = channel;
            return manifest;
        };
    };
    Json a = cc::check_for_update(serving(offered), "dev", "stable", "linux", "0.1.0", true);
    EXPECT_EQ(asked_channel, "stable");
    EXPECT_EQ(a["available"], true);
    // The answer carries the channel the broker named, not the one asked for. The mismatch is
    // refused later, when apply_update compares the signed manifest with the device's channel.
    EXPECT_EQ(a["channel"], "beta");
    EXPECT_EQ(a["version_authenticated"], true);
    EXPECT_EQ(a["signature_invalid"], false);
    // Pins the number of keys, so a field added or dropped shows up here.
    EXPECT_EQ(a.size(), 15u);

    // The last argument tells whether there is a release key. Without one the same offer is marked
    // invalid, with a reason of its own.
    a = cc::check_for_update(serving(offered), "dev", "stable", "linux", "0.1.0", false);
    EXPECT_EQ(a["signature_invalid"], true);
    EXPECT_EQ(a["reason"], cc::NO_RELEASE_KEY_REASON);

    // The offered version is the one already running, so there is nothing to install and no reason
    // to give.
    a = cc::check_for_update(serving(offered), "dev", "stable", "linux", "0.2.0", true);
    EXPECT_EQ(a["available"], false);
    EXPECT_TRUE(a["reason"].is_null());

    // With the signature gone, the version can no longer count as authenticated, even though a
    // release key is there.
    auto unsigned_offer = offered;
    unsigned_offer.manifest_signature.clear();
    a = cc::check_for_update(serving(unsigned_offer), "dev", "stable", "linux", "0.1.0", true);
    EXPECT_EQ(a["version_authenticated"], false);
    EXPECT_EQ(a["signature_invalid"], true);

    // A 404 is not "up to date"; other broker failures are raised.
    const auto failing = [](int status) {
        // The return type is spelled out because the body only throws and would otherwise be
        // deduced as void.
        return [status](std::string_view, std::string_view, std::string_view,
                        std::string_view) -> quillmarsh::broker::UpdateManifest {
            throw quillmarsh::BrokerError("no", "no", status);
        };
    };
    a = cc::check_for_update(failing(404), "dev", "stable", "linux", "0.1.0", true);
    EXPECT_EQ(a["service_available"], false);
    EXPECT_EQ(a["available"], false);
    EXPECT_EQ(a["reason"], cc::NO_SERVICE_REASON);
    EXPECT_THROW(cc::check_for_update(failing(500), "dev", "stable", "linux", "0.1.0", true),
                 quillmarsh::BrokerError);
}

// --- staging -----------------------------------------------------------------

class Apply : public ::testing::Test {
  protected:
    // Binds the content that artifact has at this moment by digest and size. A test that changes
    // artifact afterwards gets a mismatch.
    Json manifest(const std::string& version, const std::string& channel) {
        return {{"schema", 1},
                {"product", quillmarsh::constants::RELEASE_PRODUCT_SLUG},
                {"device_class", quillmarsh::constants::RELEASE_DEVICE_CLASS},
                {"version", version},
                {"platform", "linux"},
                {"channel", channel},
                {"sha256", quillmarsh::digest::sha256_hex(artifact)},
                {"size_bytes", artifact.size()}};
    }
    // Options that apply_update accepts for a newer version when signed_channel is "stable". The
    // installer keeps what it is handed and reports a hand-off without installing anything. It
    // captures the fixture, so the options must not outlive it.
    ap::ApplyOptions options(const std::string& version, const std::string& signed_channel) {
        ap::ApplyOptions o;
        o.installer = [this](const Json& staged) {
            handed.push_back(staged);
            return Json{{"applied", false}, {"state", "handed_off"}, {"reason", "started"}};
        };
        o.keys = std::vector<std::string>{t::public_pem(key)};
        o.platform = "linux";
        o.channel = "stable";
        o.signed_manifest = manifest(version, signed_channel).dump();
        // Covers the exact text dumped above; a test that replaces the manifest has to sign it
        // again.
        o.manifest_signature = t::sign(key, o.signed_manifest);
        return o;
    }
    // Signs the artifact as it is when the download runs. An altered artifact therefore arrives
    // with a matching signature, and it is the digest in the manifest that gives it away.
    ap::DownloadFn download() {
        return [this](const std::string&) {
            ++downloads;
            return ap::Download{artifact, t::sign(key, artifact)};
        };
    }
    // Gives the message of the AgentError that stopped the update. Exceptions of other types
    // escape and fail the test.
    std::string refusal(const std::string& version, const ap::ApplyOptions& o) {
        try {
            ap::apply_update(version, "0.1.0", state.path(), download(), o);
        } catch (const quillmarsh::AgentError& error) {
            return error.what();
        }
        return "";
    }

    TempDir state;
    t::Key key = t::generate_ed25519();
    std::string artifact = "the release archive";
    std::vector<Json> handed;
    // Shows whether a refusal came before or after the artifact was fetched.
    int downloads = 0;
};

TEST_F(Apply, StagesOwnerOnlyHandsOffOnceAndKeepsOnlyThePendingVersion) {
    // Leftovers from earlier runs: staging a new version removes the old version's directory but
    // leaves the dot-named one alone.
    fs::create_directories(state / "updates" / "0.1.5");
    fs::create_directories(state / "updates" / ".installing-x");
    const Json result =
        ap::apply_update("0.2.0", "0.1.0", state.path(), download(), options("0.2.0", "stable"));
    // The state is the installer's own answer; apply_update adds that the release was staged.
    EXPECT_EQ(result["state"], "handed_off");
    EXPECT_EQ(result["staged"], true);
    EXPECT_EQ(result["applied"], false);
    ASSERT_EQ(handed.size(), 1u);
    const fs::path dir = state / "updates" / "0.2.0";
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Only the owner may enter the directory or read the bundle, hence 0700 here and 0600 below.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "quillmarsh-agent-0.2.0.bundle").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const Json record = Json::parse(read_text(dir / "staged.json"));
    EXPECT_EQ(record["channel"], "stable");
    EXPECT_EQ(record["previous_version"], "0.1.0");
    EXPECT_EQ(record["verified"], true);
    EXPECT_FALSE(fs::exists(state / "updates" / "0.1.5"));
    EXPECT_TRUE(fs::exists(state / "updates" / ".installing-x"));
}

// Each row spoils one thing and pins both the message and the number of downloads. Version order
// and the tunnel are checked before the fetch, so they show 0; the signed manifest and the digest
// are checked after it, so they show 1.
TEST_F(Apply, RefusalsComeBeforeAnythingIsStaged) {
    struct Row {
        const char* label;
        std::string version;
        std::function<void(ap::ApplyOptions&)> change;
        std::string message;
        int downloads;
    };
    const Row rows[] = {
        {"same version", "0.1.0", nullptr, "refusing a downgrade: 0.1.0 is not newer than 0.1.0",
         0},
        {"older version", "0.0.9", nullptr, "refusing a downgrade: 0.0.9 is not newer than 0.1.0",
         0},
        {"tunnel up", "0.2.0", [](ap::ApplyOptions& o) { o.tunnel_up = true; },
         "refusing to update while the tunnel is up", 0},
        // The broker's answer named beta; the device asked for stable.
        {"signed for another channel", "0.2.0",
         [this](ap::ApplyOptions& o) {
             // Signed again with the trusted key, so the signature holds and the channel is the
             // one thing wrong.
             o.signed_manifest = manifest("0.2.0", "beta").dump();
             o.manifest_signature = t::sign(key, o.signed_manifest);
         },
         "the signed release manifest says channel='beta', not 'stable'", 1},
        {"no signed manifest", "0.2.0",
         [](ap::ApplyOptions& o) { o.signed_manifest = o.manifest_signature = ""; },
         "the update channel served no signed manifest", 1},
        {"altered in transit", "0.2.0", [this](ap::ApplyOptions&) { artifact += "x"; },
         "artifact digest does not match the manifest", 1},
    };
    // The rows share one state directory, and faults of a release are recorded against its
    // version. More failing rows for 0.2.0 could therefore meet the quarantine refusal instead of
    // their own message.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        downloads = 0;
        // A row may have altered the artifact, so it is restored before options binds its digest.
        artifact = "the release archive";
        ap::ApplyOptions o = options(row.version, "stable");
        // Runs after options has signed the manifest, so a change to the artifact no longer
        // matches the bound digest. Rows with nullptr hold an empty function and are refused for
        // their version alone.
        if (row.change) row.change(o);
        EXPECT_EQ(refusal(row.version, o), row.message);
        EXPECT_EQ(downloads, row.downloads);
        EXPECT_TRUE(handed.empty());
        EXPECT_FALSE(fs::exists(state / "updates" / row.version));
    }

    qr::Failure permanent;
    // Permanent, so this single failure is enough for a quarantine; the refusal then comes before
    // any download.
    permanent.permanent = true;
    qr::record_failure(state.path(), "0.3.0", "It broke.", permanent);
    downloads = 0;
    EXPECT_EQ(refusal("0.3.0", options("0.3.0", "stable")),
              "refusing a quarantined version: 0.3.0");
    EXPECT_EQ(downloads, 0);
}

// What counts against a release: a refusal about the release itself does, a
// connected tunnel, a build without release keys or an updater this machine
// could not start do not (no quarantine entry at all).
TEST_F(Apply, OnlyFaultsOfTheReleaseCountAgainstIt) {
    // Returns the fault flag of the refusal, or an empty optional if the update went through. An
    // empty optional equals neither true nor false, so an unexpected success cannot pass as "not
    // the release's fault".
    const auto release_fault = [&](const std::string& version, const ap::ApplyOptions& o) {
        try {
            ap::apply_update(version, "0.1.0", state.path(), download(), o);
        } catch (const ap::UpdateRefused& refused) {
            return std::optional<bool>(refused.release_fault());
        } catch (const ap::SignatureRefused& refused) {
            return std::optional<bool>(refused.release_fault());
        }
        return std::optional<bool>();
    };
    ap::ApplyOptions tunnel = options("0.2.0", "stable");
    tunnel.tunnel_up = true;
    EXPECT_EQ(release_fault("0.2.0", tunnel), false);
    ap::ApplyOptions no_keys = options("0.2.0", "stable");
    no_keys.keys = std::vector<std::string>{};
    EXPECT_EQ(release_fault("0.2.0", no_keys), false);
    const ap::ApplyOptions altered = options("0.2.0", "stable");
    artifact += "x";  // after the manifest bound the digest
    EXPECT_EQ(release_fault("0.2.0", altered), true);
    // Restored before the next options call, so that the case below turns on the installer's
    // answer and not on the digest.
    artifact = "the release archive";

    ap::ApplyOptions host = options("0.2.0", "stable");
    host.installer = [](const Json&) {
        return Json{{"state", "refused"},
                    {"host_fault", true},
                    {"reason", "Quillmarsh couldn't start its updater."}};
    };
    // One round more than the limit: if these refusals counted, the version would be quarantined
    // before the loop ends and the checks on state and quarantined would fail.
    for (int i = 0; i < qr::MAX_ATTEMPTS + 1; ++i) {
        const Json result = ap::apply_update("0.2.0", "0.1.0", state.path(), download(), host);
        EXPECT_EQ(result["state"], "refused");
        EXPECT_EQ(result["quarantined"], false);
    }
    EXPECT_FALSE(qr::entry(state.path(), "0.2.0"));
}

TEST_F(Apply, ARefusedHandOffThatCanNeverWorkQuarantinesAtOnce) {
    ap::ApplyOptions o = options("0.2.0", "stable");
    // With retryable set to false the first refusal quarantines the version, without waiting for
    // the usual three strikes.
    o.installer = [](const Json&) {
        return Json{{"state", "refused"}, {"retryable", false}, {"reason", "Wrong package."}};
    };
    const Json result = ap::apply_update("0.2.0", "0.1.0", state.path(), download(), o);
    EXPECT_EQ(result["state"], "refused");
    EXPECT_EQ(result["quarantined"], true);

    o.installer = ap::Installer{};  // no seam
    // 0.2.0 is quarantined by now, so this case needs another version. The lambda is called on the
    // spot and supplies options with an empty installer; that gives "unsupported", which does not
    // count against the release.
    const Json none = ap::apply_update("0.2.1", "0.1.0", state.path(), download(), [&] {
        ap::ApplyOptions n = options("0.2.1", "stable");
        n.installer = ap::Installer{};
        return n;
    }());
    EXPECT_EQ(none["state"], "unsupported");
    EXPECT_EQ(none["reason"], ap::NO_SEAM_REASON);
    EXPECT_EQ(none["quarantined"], false);
}

}  // namespace

// --- the release tool --------------------------------------------------------

namespace {

// A device on `platform` and the stable channel, trusting the tool's key and
// told of the release the tool packed.
ap::ApplyOptions released(const Json& update, const std::filesystem::path& public_key,
                          const std::string& platform) {
    using quillmarsh::base64::decode_strict;
    ap::ApplyOptions o;
    o.keys = std::vector<std::string>{read_text(public_key)};
    o.platform = platform;
    o.channel = "stable";
    o.digest = update["sha256"].get<std::string>();
    // The tool's JSON carries binary values as base64. Decoding restores the exact bytes that were
    // signed, which the signature check depends on.
    o.signed_manifest = decode_strict(update["signed_manifest_base64"].get<std::string>());
    o.manifest_signature = decode_strict(update["manifest_signature_base64"].get<std::string>());
    return o;
}

// The returned function holds its own copy of update, so it does not depend on the caller's
// object. It ignores its argument and serves the one packed artifact with its signature.
auto download_of(const Json& update) {
    return [update](const std::string&) {
        using quillmarsh::base64::decode_strict;
        return ap::Download{decode_strict(update["artifact_base64"].get<std::string>()),
                            decode_strict(update["signature_base64"].get<std::string>())};
    };
}

// Runs the real tool and feeds its output to apply_update, so the two must agree on key files,
// manifest fields and signatures.
TEST(ReleaseTool, ItsOutputVerifiesAndStagesOnTheChannelItNames) {
    TempDir work;
    namespace st = quillmarsh::update::steps;
    const std::string tool = QM_RELEASE_TOOL;
    // Creates the key pair in the directory: release.key signs the package below and release.pub
    // is what the device trusts.
    ASSERT_EQ(st::run_argv({tool, "--dev-key", (work / "key").string()}).returncode, 0);
    write_text(work / "tree" / "bin" / "agent", "0.2.0");
    const st::CommandResult made = st::run_argv(
        {tool, "--tree", (work / "tree").string(), "--version", "0.2.0", "--key",
         (work / "key" / "release.key").string(), "--out", (work / "release.json").string()});
    ASSERT_EQ(made.returncode, 0) << made.err;
    const Json update = Json::parse(read_text(work / "release.json"))["update"];
    ap::ApplyOptions o = released(update, work / "key" / "release.pub", "linux");
    Json handed;
    o.installer = [&handed](const Json& staged) {
        handed = staged;
        return Json{{"state", "handed_off"}};
    };
    const auto download = download_of(update);
    EXPECT_EQ(ap::apply_update("0.2.0", "0.1.0", work / "state", download, o)["state"],
              "handed_off");
    EXPECT_TRUE(handed.is_object());
    // The same release offered to a device that asked for beta is refused.
    o.channel = "beta";
    // A separate state directory keeps the first run's staged files and records out of this
    // refusal.
    EXPECT_THROW(ap::apply_update("0.2.0", "0.1.0", work / "state2", download, o),
                 ap::SignatureRefused);
}

TEST(ReleaseTool, AWindowsReleaseIsAZipOfTheThreeProgramsSignedForWindowsOnly) {
    TempDir work;
    namespace st = quillmarsh::update::steps;
    const std::string tool = QM_RELEASE_TOOL;
    ASSERT_EQ(st::run_argv({tool, "--dev-key", (work / "key").string()}).returncode, 0);
    // The programs a Windows tree has to contain; the end of the test removes one of them.
    const std::vector<std::string> programs = {"quillmarsh-agent-svc.exe", "quillmarsh-agent.exe",
                                               "quillmarsh-agent-updater.exe"};
    for (const auto& program : programs) write_text(work / "tree" / program, "MZ " + program);
    write_text(work / "tree" / "wireguard-go.exe", "MZ wireguard-go");
    // Kept in a variable because the same command runs again at the end on an incomplete tree.
    const std::vector<std::string> pack = {tool,
                                           "--tree",
                                           (work / "tree").string(),
                                           "--version",
                                           "0.2.0",
                                           "--key",
                                           (work / "key" / "release.key").string(),
                                           "--out",
                                           (work / "release.json").string(),
                                           "--platform",
                                           "win32"};
    const st::CommandResult made = st::run_argv(pack);
    ASSERT_EQ(made.returncode, 0) << made.err;
    const Json update = Json::parse(read_text(work / "release.json"))["update"];
    using quillmarsh::base64::decode_strict;
    const std::string artifact = decode_strict(update["artifact_base64"].get<std::string>());
    // These four bytes open a local file header, with which a ZIP archive that has entries
    // normally starts.
    EXPECT_EQ(artifact.rfind("PK\x03\x04", 0), 0u);
    // ZIP headers hold file names uncompressed, so a plain search through the archive's bytes
    // finds them.
    for (const auto& program : programs)
        EXPECT_NE(artifact.find(program), std::string::npos) << program;

    ap::ApplyOptions o = released(update, work / "key" / "release.pub", "win32");
    o.installer = [](const Json&) { return Json{{"state", "handed_off"}}; };
    const auto download = download_of(update);
    EXPECT_EQ(ap::apply_update("0.2.0", "0.1.0", work / "state", download, o)["state"],
              "handed_off");
    // Never installed on another platform.
    o.platform = "linux";
    // The artifact and signatures are those accepted above; the platform is what differs, since
    // the signed manifest was made for win32.
    EXPECT_THROW(ap::apply_update("0.2.0", "0.1.0", work / "state2", download, o),
                 ap::SignatureRefused);

    // A tree without one of the programs is not packed.
    std::filesystem::remove(work / "tree" / "quillmarsh-agent.exe");
    // The same arguments returned 0 with the full tree, so the missing program accounts for the
    // exit code 2.
    EXPECT_EQ(st::run_argv(pack).returncode, 2);
}

}  // namespace
