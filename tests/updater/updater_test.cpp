// The updater program end to end over a fake host in a temporary folder: a
// stateful updater backend hands out plans of real update steps (a signed tar
// archive unpacked, trees moved aside and back, a start beacon awaited), the
// executor really runs them, and the staged files are signed with a release
// key the build pinned for this test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>

#include "archive_builder.h"
#include "keys.h"
#include "platform/backends/updater_service.h"
#include "platform/linux/updater_backend.h"
#include "platform/platform_dispatch.h"
#include "support/test_support.h"
#include "update/applier.h"
#include "update/quarantine.h"
#include "update/rollback.h"
#include "update/updater_request.h"
#include "updater.h"
#include "utils/base64.h"
#include "utils/constants.h"
#include "utils/digest.h"
#include "utils/dryrun.h"

namespace fs = std::filesystem;
namespace pd = quillmarsh::platform_dispatch;
namespace qr = quillmarsh::update::quarantine;
namespace rb = quillmarsh::update::rollback;
namespace t = quillmarsh::update::testing;
namespace up = quillmarsh::updater;
using quillmarsh::Json;
using quillmarsh::testing::read_text;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::TempDir;
using quillmarsh::testing::write_text;

namespace {

// The folder comes from a build definition. The private key read from it must match a public key
// pinned in the tested build, or the staged files here would fail verification.
const std::string KEY_DIR = QM_TEST_PIN_DIR;

double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The beacon is the file in which a started service reports its version and start time. The
// await-beacon step compares both with what the plan expects.
std::string beacon_text(const std::string& version, double now) {
    return Json{{"version", version}, {"started_at", now}, {"pid", nullptr}}.dump();
}

// An updater backend over a fake host: the installed agent is a folder, the
// service's state a file, and the service "starts" by writing its beacon.
class FakeUpdater : public pd::UpdaterBackend {
  public:
    explicit FakeUpdater(fs::path host) : host_(std::move(host)) {}

    fs::path install_root() const { return host_ / "opt" / "quillmarsh-agent"; }
    fs::path service_state() const { return host_ / "service-state"; }

    // When one of these two is false, the matching plan leaves out the step that writes the
    // beacon, so the closing await-start step runs into its one-second timeout.
    bool new_build_starts = true;
    bool old_build_starts = true;
    bool rollback_without_steps = false;
    bool plan_raises = false;
    // Runs last in plan(), on the finished plan, so a test can empty the steps, misname a field or
    // insert a step at the front. An empty function leaves the plan as it is.
    std::function<void(Json&)> edit_plan;  // changes the plan before it is returned
    int plans = 0;
    int rollback_plans = 0;
    // These two record what the caller passed to plan(). A real install supplies an existence
    // probe and a time, while printing a plan supplies neither, and tests use that to tell the two
    // apart.
    bool got_probe = false;
    std::optional<double> got_now;
    // The marker from the latest rollback_plan() call. It shows whether the updater handed over
    // the pending update or an empty object.
    Json marker_seen;

    Installer installer() override { return {}; }
    Json roll_back(const Json&, const std::string&) override { return Json::object(); }
    Json discard_previous(const Json&, const std::string&) override { return Json::object(); }
    Json describe() override { return {{"available", true}}; }
    bool available() override { return true; }

    // Builds an install whose order matters: unpack while the old version still runs, stop the
    // service, move the old tree away, move the new one in, start, then wait for proof of the
    // start. The steps are real file operations for the executor, so tests can inspect the
    // resulting trees.
    Json plan(const Json& staged, const std::string& running, const std::string& state_dir,
              const PathExists& exists, std::optional<double> now,
              const std::optional<std::string>&) override {
        // Counted before the possible throw, so a planning attempt that fails is counted too.
        ++plans;
        if (plan_raises) throw std::runtime_error("the install tree is not where it should be");
        got_probe = static_cast<bool>(exists);
        got_now = now;
        const std::string version = staged["version"];
        // A printed plan has no time, so the beacon check falls back to 0 there.
        const double after = now.value_or(0.0);
        const fs::path updates = fs::path(state_dir) / "updates";
        const fs::path unpacked = updates / version / "unpacked";
        const fs::path previous = updates / ("previous-" + running);
        const std::string beacon = rb::beacon_path(state_dir).string();
        Json steps = Json::array();
        // Unpacking stands before disruptive_from on purpose: a broken archive then fails while
        // the installed tree and the service are still untouched.
        steps.push_back({{"name", "unpack"},
                         {"why", "make the new version ready beside the running one"},
                         {"action", "extract-tar"},
                         {"src", staged["path"]},
                         {"dst", unpacked.string()}});
        steps.push_back({{"name", "stop-service"},
                         {"why", "the files of a running service cannot be replaced"},
                         {"action", "write-file"},
                         {"path", service_state().string()},
                         {"text", "stopped"}});
        // Has to precede place-new, because both steps use the install root: this one empties it
        // and the next one fills it. The path it moves to is also reported as previous_path, where
        // a rollback looks for the old tree.
        steps.push_back({{"name", "keep-previous"},
                         {"why", "kept until the new version is confirmed"},
                         {"action", "move"},
                         {"src", install_root().string()},
                         {"dst", previous.string()}});
        steps.push_back({{"name", "place-new"},
                         {"why", "install"},
                         {"action", "move"},
                         {"src", unpacked.string()},
                         {"dst", install_root().string()}});
        steps.push_back({{"name", "start-service"},
                         {"why", "start the new version"},
                         {"action", "write-file"},
                         {"path", service_state().string()},
                         {"text", "running"}});
        // Stands in for the new process reporting in. The start time written equals "after"
        // exactly, so a successful install also relies on the wait accepting an equal time.
        if (new_build_starts)
            steps.push_back({{"name", "new-build-writes-beacon"},
                             {"why", "what the new service does from its start path"},
                             {"action", "write-file"},
                             {"path", beacon},
                             {"text", beacon_text(version, after)}});
        steps.push_back({{"name", "await-start"},
                         {"why", "only the new process itself can prove it started"},
                         {"action", "await-beacon"},
                         {"path", beacon},
                         {"version", version},
                         {"after", after},
                         {"timeout", 1}});
        // disruptive_from must name one of the steps. A failure before that step leaves the agent
        // as it was, while a failure from that step on calls for a rollback.
        Json plan = {{"steps", steps},
                     {"previous_path", previous.string()},
                     {"install_root", install_root().string()},
                     {"disruptive_from", "stop-service"}};
        if (edit_plan) edit_plan(plan);
        return plan;
    }

    // Works from the marker alone: previous_path says which tree to bring back, and
    // previous_version says which version the beacon must name. Missing fields become empty
    // strings, so a plan can still be printed when no update is pending.
    Json rollback_plan(const Json& marker, const std::string& state_dir, const PathExists& exists,
                       std::optional<double> now) override {
        ++rollback_plans;
        marker_seen = marker;
        // This answer carries no "possible" key, so the updater has to recognise from the empty
        // step list that there is nothing to carry out.
        if (rollback_without_steps)
            return {{"steps", Json::array()}, {"reason", "nothing was kept"}};
        const std::string previous = marker.value("previous_path", "");
        const std::string version = marker.value("version", "");
        const std::string old_version = marker.value("previous_version", "");
        // Without a probe, as when a plan is printed, the kept tree is not checked and the plan is
        // returned as possible.
        if (exists && !exists(previous))
            return {{"possible", false},
                    {"reason", "no previous version at " + previous},
                    {"steps", Json::array()}};
        const std::string beacon = rb::beacon_path(state_dir).string();
        const double after = now.value_or(0.0);
        Json steps = Json::array();
        steps.push_back({{"name", "stop-service"},
                         {"why", "stop what is running"},
                         {"action", "write-file"},
                         {"path", service_state().string()},
                         {"text", "stopped"}});
        // Frees the install root for restore-previous, which moves the kept tree to the same path.
        // The failed build ends up under "failed-" plus its version, where a later test finds it.
        steps.push_back(
            {{"name", "set-aside-failed"},
             {"why", "keep the failed build for support"},
             {"action", "move"},
             {"optional", true},
             {"src", install_root().string()},
             {"dst", (fs::path(state_dir) / "updates" / ("failed-" + version)).string()}});
        steps.push_back({{"name", "restore-previous"},
                         {"why", "put the kept version back"},
                         {"action", "move"},
                         {"src", previous},
                         {"dst", install_root().string()}});
        steps.push_back({{"name", "start-service"},
                         {"why", "start the previous version"},
                         {"action", "write-file"},
                         {"path", service_state().string()},
                         {"text", "running"}});
        if (old_build_starts)
            steps.push_back({{"name", "old-build-writes-beacon"},
                             {"why", "what the old service does from its start path"},
                             {"action", "write-file"},
                             {"path", beacon},
                             {"text", beacon_text(old_version, after)}});
        // Waits for the old version's name, so a beacon left behind by the failed build does not
        // count as proof that the rollback worked.
        steps.push_back({{"name", "await-start"},
                         {"why", "the restored version must prove it started"},
                         {"action", "await-beacon"},
                         {"path", beacon},
                         {"version", old_version},
                         {"after", after},
                         {"timeout", 1}});
        return {{"steps", steps}, {"possible", true}, {"reason", nullptr}};
    }

  private:
    fs::path host_;
};

struct RunResult {
    // Starts at -1 so that a result nobody filled in is not mistaken for an exit status of zero.
    int code = -1;
    std::string out;
    std::string err;
};

class UpdaterTest : public ::testing::Test {
  public:
    // The text in bin/agent is the version of the tree it belongs to. Reading that one file
    // therefore tells which build is installed, kept or set aside.
    void SetUp() override {
        fs::create_directories(fake_->install_root() / "bin");
        write_text(fake_->install_root() / "bin" / "agent", "0.1.0");
    }

    // Stages `version` as the service would: archive, detached signature and
    // a signed release manifest binding this host's platform and the digest.
    fs::path stage(const std::string& version, std::optional<std::string> artifact = std::nullopt) {
        const fs::path dir = state_ / "updates" / version;
        fs::create_directories(dir);
        const fs::path archive = dir / ("quillmarsh-agent-" + version + ".bundle");
        if (artifact) {
            write_text(archive, *artifact);
        } else {
            t::write_archive(archive, {t::Member("bin", t::Member::Dir, "", 0755),
                                       t::Member("bin/agent", t::Member::File, version, 0755)});
        }
        // The signature, the digest and the size are all taken from the bytes read back from disk,
        // so they agree with each other until a test alters one of them.
        const std::string bytes = read_text(archive);
        write_text(fs::path(archive.string() + ".sig"), t::sign(key_, bytes));
        // The manifest and the record stay in fields so that a test can change one value and then
        // sign or write again. Each call to stage() replaces both, which undoes such changes.
        manifest_ = {{"schema", quillmarsh::constants::RELEASE_MANIFEST_SCHEMA},
                     {"product", quillmarsh::constants::RELEASE_PRODUCT_SLUG},
                     {"device_class", quillmarsh::constants::RELEASE_DEVICE_CLASS},
                     {"version", version},
                     {"platform", up::current_platform()},
                     {"channel", "stable"},
                     {"sha256", quillmarsh::digest::sha256_hex(bytes)},
                     {"size_bytes", bytes.size()}};
        record_ = {{"version", version},           {"size_bytes", bytes.size()},
                   {"artifact", archive.string()}, {"signature", archive.string() + ".sig"},
                   {"staged_at", wall_clock()},    {"verified", true},
                   {"verified_with_key", 0},       {"previous_version", "0.1.0"},
                   {"channel", "stable"}};
        // Completes record_ and writes staged.json, so it has to come after both objects are
        // filled.
        sign_manifest();
        return dir / "staged.json";
    }

    // The text that is signed is the very text that is encoded into the record, since a second
    // dump after a change would need a new signature. Call this after editing manifest_ to get a
    // manifest that is validly signed but says something else.
    void sign_manifest() {
        const std::string text = manifest_.dump();
        record_["signed_manifest"] = quillmarsh::base64::encode(text);
        record_["manifest_signature"] = quillmarsh::base64::encode(t::sign(key_, text));
        write_record();
    }
    // Writes record_ as it stands without signing anew, for tests that damage the signed fields
    // themselves. The folder is chosen by the record's own version, so that field must still name
    // a staged folder.
    void write_record() {
        write_text(state_ / "updates" / record_["version"].get<std::string>() / "staged.json",
                   record_.dump(2));
    }

    // Calls the updater's entry point inside the test process, so the backend override and the
    // environment set by the fixture apply to it. Output and log text are captured separately.
    RunResult run(std::vector<std::string> args) {
        std::ostringstream out, err;
        RunResult result;
        result.code = up::run(args, out, err);
        result.out = out.str();
        result.err = err.str();
        return result;
    }
    // The version being replaced is fixed at 0.1.0, matching the tree that SetUp() installs.
    // Staging 0.1.0 or lower is therefore enough to test the refusal of a version that is not
    // newer.
    RunResult install(const fs::path& staged) {
        return run({"--manifest", staged.string(), "--from-version", "0.1.0", "--state-dir",
                    state_.string()});
    }

    // Drops trailing newlines first, so "a\nb\n" gives "b" and not an empty string. Text with a
    // single line is returned whole.
    static std::string last_line(const std::string& text) {
        std::string trimmed = text;
        while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
        const auto at = trimmed.rfind('\n');
        return at == std::string::npos ? trimmed : trimmed.substr(at + 1);
    }

    // Installing needs the real path of the guard.
    bool can_mutate() const { return quillmarsh::dryrun::may_mutate_host(); }

    // Declaration order matters from here on. The state path and the fake backend are built from
    // the temporary folder, and the override needs the fake, so the folder must come first and is
    // destroyed last.
    TempDir host_;
    fs::path state_ = host_ / "state";
    std::shared_ptr<FakeUpdater> fake_ = std::make_shared<FakeUpdater>(host_.path());
    pd::ScopedBackendOverride override_{pd::BackendKind::Updater, fake_};
    // Clears the dry-run variable for the length of a test, so a value set in the surrounding
    // shell does not make installs refuse.
    ScopedEnv dry_{quillmarsh::dryrun::DRYRUN_ENV, std::nullopt};
    t::Key key_ = t::read_private_pem(KEY_DIR + "/release.key");
    Json manifest_;
    Json record_;
};

// A macro and not a helper function, because GTEST_SKIP returns from the function it stands in.
// Inside a helper the test body would carry on.
#define REQUIRE_ROOT() \
    if (!can_mutate()) GTEST_SKIP() << "installing needs root"

TEST_F(UpdaterTest, InstallsWritesTheMarkerFirstAndLeavesItForTheService) {
    REQUIRE_ROOT();
    const RunResult r = install(stage("0.2.0"));
    EXPECT_EQ(r.code, up::EXIT_OK) << r.out << r.err;
    EXPECT_EQ(r.out, "Quillmarsh updated to version 0.2.0.\n");
    EXPECT_EQ(read_text(fake_->install_root() / "bin" / "agent"), "0.2.0");
    EXPECT_EQ(read_text(state_ / "updates" / "previous-0.1.0" / "bin" / "agent"), "0.1.0");

    // A successful install leaves the marker pending. Confirming it is up to the new version once
    // it runs, and until then the marker holds what a rollback needs: both versions, the kept tree
    // and the install root.
    const auto marker = rb::pending(state_);
    ASSERT_TRUE(marker);
    EXPECT_EQ((*marker)["version"], "0.2.0");
    EXPECT_EQ((*marker)["previous_version"], "0.1.0");
    EXPECT_EQ((*marker)["previous_path"], (state_ / "updates" / "previous-0.1.0").string());
    EXPECT_EQ((*marker)["install_root"], fake_->install_root().string());
    EXPECT_TRUE(qr::load(state_).empty());
    EXPECT_TRUE(fake_->got_probe);
    EXPECT_TRUE(fake_->got_now.has_value());

    const auto verified =
        r.err.find(" INFO staged update 0.2.0 re-verified against release key ed25519:");
    const auto marked = r.err.find(" INFO update 0.2.0 pending confirmation; ");
    const auto first_step = r.err.find(" INFO update step unpack done");
    const auto done = r.err.find(" INFO update 0.2.0 installed and started");
    // These checks must come before the order comparisons. npos is the largest position, so a
    // missing later message would otherwise satisfy "less than" and hide the fault.
    ASSERT_NE(verified, std::string::npos) << r.err;
    ASSERT_NE(marked, std::string::npos) << r.err;
    ASSERT_NE(first_step, std::string::npos) << r.err;
    ASSERT_NE(done, std::string::npos) << r.err;
    EXPECT_LT(verified, marked);
    // The marker has to exist before the first step runs, so an install cut off halfway still
    // leaves a record of what was under way.
    EXPECT_LT(marked, first_step);
    EXPECT_LT(first_step, done);
}

// Refused before anything runs, with no marker and no strike: the plan is
// the build's fault, and a version no newer than the running one or staged
// where others can write is not looked at further.
TEST_F(UpdaterTest, BadPlansOldVersionsAndLooseStagingAreRefusedBeforeAnything) {
    REQUIRE_ROOT();
    struct Case {
        const char* name;
        // Arranges the fault on the fixture and returns the path of the staged record. An empty
        // `out` means that the message needs only its "refusing: " prefix and that the backend
        // must not have been asked for a plan.
        std::function<fs::path(UpdaterTest&)> prepare;
        std::string out;
    };
    const Case cases[] = {
        {"no steps",
         [](UpdaterTest& test) {
             test.fake_->edit_plan = [](Json& plan) { plan["steps"] = Json::array(); };
             return test.stage("0.2.0");
         },
         "That update couldn't be installed. Quillmarsh is still running the version you had, "
         "and you're still protected.\n"},
        {"disruptive_from naming no step",
         [](UpdaterTest& test) {
             // The misspelt name matches no step, so the updater could not tell which failures
             // need a rollback. The plan is refused as a whole, before its first step.
             test.fake_->edit_plan = [](Json& plan) { plan["disruptive_from"] = "stop-servce"; };
             return test.stage("0.2.0");
         },
         "That update couldn't be installed. Quillmarsh is still running the version you had, "
         "and you're still protected.\n"},
        {"same version", [](UpdaterTest& test) { return test.stage("0.1.0"); },
         "refusing: 0.1.0 is not newer than 0.1.0\n"},
        {"older version", [](UpdaterTest& test) { return test.stage("0.0.9"); },
         "refusing: 0.0.9 is not newer than 0.1.0\n"},
        {"artifact others can write",
         [](UpdaterTest& test) {
             // The archive keeps its valid signature and digest, so its file mode is the one thing
             // left to cause the refusal.
             const fs::path staged = test.stage("0.2.0");
             ::chmod((staged.parent_path() / "quillmarsh-agent-0.2.0.bundle").c_str(), 0666);
             return staged;
         },
         ""},
        {"updates folder others can write",
         [](UpdaterTest& test) {
             // The archive's own mode is fine here. A folder that others can write to lets them
             // replace the files in it, so the folder is checked as well.
             const fs::path staged = test.stage("0.2.0");
             ::chmod((test.state_ / "updates").c_str(), 0777);
             return staged;
         },
         ""},
        {"artifact behind a link",
         [](UpdaterTest& test) {
             const fs::path staged = test.stage("0.2.0");
             const fs::path artifact = staged.parent_path() / "quillmarsh-agent-0.2.0.bundle";
             // The same bytes are reachable through the link and would verify, so the refusal
             // comes from the artifact not being a regular file in its place.
             fs::rename(artifact, test.host_ / "elsewhere.bundle");
             fs::create_symlink(test.host_ / "elsewhere.bundle", artifact);
             return staged;
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears markers, strikes and the loosened modes of the previous case. The next stage()
        // call builds the folders afresh.
        fs::remove_all(state_);
        fake_->edit_plan = nullptr;
        const fs::path staged = c.prepare(*this);
        // The first two cases do reach plan(), since their fault lies in the plan itself, so later
        // cases compare with the count taken here and not with zero.
        const int plans_before = fake_->plans;
        const RunResult r = install(staged);
        EXPECT_EQ(r.code, up::EXIT_REFUSED) << r.out << r.err;
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out);
        } else {
            // rfind with position 0 can match only at the very start, which makes this a prefix
            // test. The same form is used further down for messages that end in varying detail.
            EXPECT_EQ(r.out.rfind("refusing: ", 0), 0u) << r.out;
            EXPECT_EQ(fake_->plans, plans_before) << "planned despite the refusal";
        }
        EXPECT_FALSE(rb::pending(state_));
        EXPECT_TRUE(qr::load(state_).empty());
        // The stop and start steps are what creates this file, and it lies outside the state
        // folder that is cleared between cases. If one case let a step through, the later cases
        // would fail here too.
        EXPECT_FALSE(fs::exists(fake_->service_state())) << "a step ran";
        EXPECT_EQ(read_text(fake_->install_root() / "bin" / "agent"), "0.1.0");
    }
}

// What was verified is what is installed: the artifact is copied somewhere
// only root can write before it is checked, so changing the staged file
// after the check changes nothing.
TEST_F(UpdaterTest, InstallsTheBytesItVerifiedEvenIfTheStagedFileChangesAfterwards) {
    REQUIRE_ROOT();
    const fs::path staged = stage("0.2.0");
    const fs::path original = staged.parent_path() / "quillmarsh-agent-0.2.0.bundle";
    const fs::path swapped = host_ / "swapped.bundle";
    t::write_archive(swapped, {t::Member("bin", t::Member::Dir, "", 0755),
                               t::Member("bin/agent", t::Member::File, "evil", 0755)});
    // The first check runs before the insertion, while index 0 is still the unpack step, and shows
    // that its source is not the staged path. The inserted step then overwrites the staged file
    // ahead of unpacking. If the plan still read that file, the installed agent would say "evil"
    // and not 0.2.0.
    fake_->edit_plan = [&](Json& plan) {
        EXPECT_NE(plan["steps"][0]["src"], original.string());
        plan["steps"].insert(plan["steps"].begin(), Json{{"name", "swap"},
                                                         {"action", "copy-file"},
                                                         {"src", swapped.string()},
                                                         {"dst", original.string()}});
    };
    const RunResult r = install(staged);
    EXPECT_EQ(r.code, up::EXIT_OK) << r.out << r.err;
    EXPECT_EQ(read_text(fake_->install_root() / "bin" / "agent"), "0.2.0");
    // The copy that was verified lives in a folder named with this prefix, and a finished install
    // has to remove it.
    for (const auto& item : fs::directory_iterator(state_ / "updates"))
        EXPECT_EQ(item.path().filename().string().rfind(".installing-", 0), std::string::npos)
            << "the private copy was left behind";
}

// Whatever was altered after staging, nothing is planned, no marker is
// written, and the version takes one non-permanent strike at stage verify.
TEST_F(UpdaterTest, StagedFilesThatNoLongerVerifyAreRefusedWithOneVerifyStrike) {
    REQUIRE_ROOT();
    struct Case {
        const char* name;
        // Damages an update that stage() has just prepared correctly, so each case differs from a
        // good update in a single respect.
        std::function<void(UpdaterTest&, const fs::path&)> alter;
        std::string message;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"artifact altered",
         [](UpdaterTest& self, const fs::path&) {
             const fs::path artifact = self.record_["artifact"].get<std::string>();
             // One added byte is enough, because the detached signature still covers the earlier
             // bytes.
             write_text(artifact, read_text(artifact) + "x");
         },
         "no release key verified this update",
         quillmarsh::update::applier::SIGNATURE_REFUSED_REASON},
        {"manifest binds another digest",
         [](UpdaterTest& self, const fs::path&) {
             // A well-formed digest of 64 characters, signed again with the real key. The
             // signature on the manifest therefore holds, and it is the comparison with the
             // artifact that fails.
             self.manifest_["sha256"] = std::string(64, 'a');
             self.sign_manifest();
         },
         "the staged artifact hashes to ",
         quillmarsh::update::applier::UNAUTHENTICATED_VERSION_REASON},
        {"manifest for another platform",
         [](UpdaterTest& self, const fs::path&) {
             // Signed again for the same reason: a genuine release for a different platform must
             // be refused for its content, not for its signature.
             self.manifest_["platform"] = "plan9";
             self.sign_manifest();
         },
         "the signed release manifest says platform='plan9', not '" + up::current_platform() + "'",
         quillmarsh::update::applier::UNAUTHENTICATED_VERSION_REASON},
        {"manifest text is not base64",
         [](UpdaterTest& self, const fs::path&) {
             // Swaps the first character for a space, which is outside the base64 alphabet, and
             // keeps the length the same so that decoding fails on the character itself.
             self.record_["signed_manifest"] =
                 " " + self.record_["signed_manifest"].get<std::string>().substr(1);
             self.write_record();
         },
         "the staged signed manifest is not base64: ",
         quillmarsh::update::applier::UNAUTHENTICATED_VERSION_REASON},
        {"no signed manifest",
         [](UpdaterTest& self, const fs::path&) {
             // Empty strings are treated as a missing manifest and do not reach the decoder, hence
             // a message of their own.
             self.record_["signed_manifest"] = "";
             self.record_["manifest_signature"] = "";
             self.write_record();
         },
         "the staged update carries no signed manifest",
         quillmarsh::update::applier::UNAUTHENTICATED_VERSION_REASON},
        {"artifact gone",
         [](UpdaterTest& self, const fs::path&) {
             // An unreadable artifact is filed under the same reason as a bad signature, although
             // the printed message differs.
             fs::remove(self.record_["artifact"].get<std::string>());
         },
         "cannot read the staged artifact: ",
         quillmarsh::update::applier::SIGNATURE_REFUSED_REASON},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state_);
        // Staging again resets manifest_ and record_, so a change made by the previous case does
        // not carry over.
        const fs::path staged = stage("0.2.0");
        c.alter(*this, staged);
        const RunResult r = install(staged);
        EXPECT_EQ(r.code, up::EXIT_REFUSED);
        EXPECT_EQ(r.out.rfind("refusing: " + c.message, 0), 0u) << r.out;
        EXPECT_EQ(fake_->plans, 0);
        EXPECT_FALSE(rb::pending(state_));
        EXPECT_EQ(read_text(fake_->install_root() / "bin" / "agent"), "0.1.0");
        const auto entry = qr::entry(state_, "0.2.0");
        ASSERT_TRUE(entry);
        EXPECT_EQ((*entry)["stage"], "verify");
        // It is one in each case because the strikes live in the state folder, which was cleared
        // at the top of the loop.
        EXPECT_EQ((*entry)["attempts"], 1);
        EXPECT_EQ((*entry)["permanent"], false);
        EXPECT_EQ((*entry)["reason"], c.reason);
        EXPECT_EQ((*entry)["agent_version"], "0.1.0");
        // The stored detail is the printed refusal without its prefix, so the quarantine record
        // explains the refusal in the same words the user saw.
        EXPECT_EQ(("refusing: " + (*entry)["detail"].get<std::string>() + "\n"), r.out);
    }
}

TEST_F(UpdaterTest, BadStagedRecordsAreRefusedBeforeVerificationWithoutAStrike) {
    REQUIRE_ROOT();
    const fs::path staged = stage("0.2.0");
    const Json good = record_;
    struct Case {
        std::string text;
        std::string message;
    };
    // Both helpers change a copy of the good record, so each row below has exactly one field
    // missing or wrong.
    auto without = [&](const char* key) {
        Json r = good;
        r.erase(key);
        return r.dump();
    };
    auto with = [&](const char* key, Json value) {
        Json r = good;
        r[key] = std::move(value);
        return r.dump();
    };
    // A field that is empty or null counts as missing, and "verified" has to be the boolean true:
    // the text "yes" is refused just as its absence is. The messages name the field at fault.
    const std::vector<Case> cases = {
        {"{not json", "cannot read the staged manifest: "},
        {"[1, 2]", "the staged manifest is not a record"},
        {without("version"), "the staged manifest has no version"},
        {with("version", ""), "the staged manifest has no version"},
        {without("artifact"), "the staged manifest has no artifact"},
        {with("signature", nullptr), "the staged manifest has no signature"},
        {without("verified"), "the staged manifest does not say it was verified"},
        {with("verified", "yes"), "the staged manifest does not say it was verified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(staged, c.text);
        const RunResult r = install(staged);
        EXPECT_EQ(r.code, up::EXIT_REFUSED);
        EXPECT_EQ(r.out.rfind("refusing: " + c.message, 0), 0u) << r.out;
    }
    // A missing file gives the same message as one that is not JSON, since both mean that the
    // record could not be read.
    fs::remove(staged);
    const RunResult missing = install(staged);
    EXPECT_EQ(missing.out.rfind("refusing: cannot read the staged manifest: ", 0), 0u);
    EXPECT_EQ(fake_->plans, 0);
    // No strike file may exist at all. Without a readable record there is no version that could
    // fairly be blamed.
    EXPECT_FALSE(fs::exists(qr::record_path(state_)));
    EXPECT_FALSE(rb::pending(state_));

    // Leaving out --manifest is a refusal with its own message, not the usage error of the
    // argument parser, which exits with 2.
    const RunResult no_manifest = run({"--state-dir", state_.string()});
    EXPECT_EQ(no_manifest.code, up::EXIT_REFUSED);
    EXPECT_EQ(no_manifest.out, "--manifest is required\n");
}

TEST_F(UpdaterTest, FailureBeforeTheDisruptiveStepLeavesTheAgentUntouched) {
    REQUIRE_ROOT();
    // Signed and bound by the manifest, yet no archive: verification passes
    // and unpacking, which comes before the service is stopped, fails.
    const RunResult r = install(stage("0.2.0", std::string("this is not a tar archive")));
    EXPECT_EQ(r.code, up::EXIT_REFUSED) << r.err;
    EXPECT_EQ(r.out,
              "That update couldn't be installed. Quillmarsh is still running the version you "
              "had, and you're still protected.\n");
    EXPECT_FALSE(rb::pending(state_));
    EXPECT_FALSE(fs::exists(fake_->service_state()));
    EXPECT_EQ(read_text(fake_->install_root() / "bin" / "agent"), "0.1.0");
    // Nothing was disrupted, so the updater must not even ask for a rollback plan.
    EXPECT_EQ(fake_->rollback_plans, 0);

    const auto entry = qr::entry(state_, "0.2.0");
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["attempts"], 1);
    EXPECT_EQ((*entry)["permanent"], false);
    // A single strike is recorded, but it does not yet put the version in quarantine, so the
    // update may be tried again.
    EXPECT_EQ((*entry)["quarantined"], false);
    EXPECT_EQ((*entry)["stage"], "unpack");
    EXPECT_EQ((*entry)["reason"],
              "That update couldn't be installed on this device. Quillmarsh is still running the "
              "version you had.");
    EXPECT_EQ(
        (*entry)["detail"].get<std::string>().rfind("failed at unpack: archive is unreadable: ", 0),
        0u);
    EXPECT_NE(r.err.find(" WARNING update 0.2.0 failed before anything was disrupted; the running "
                         "agent was not touched"),
              std::string::npos)
        << r.err;
}

// A step this machine cannot do (here a program that does not exist; in the
// field a missing libarchive or a full disk) fails the install before anything
// is disrupted, and is not charged to the release: no strike, however often.
TEST_F(UpdaterTest, AHostFaultIsNotChargedToTheRelease) {
    REQUIRE_ROOT();
    // Inserted at the front, before the step named by disruptive_from. It has an argv and no
    // action, which makes it a command to run, and the program it names does not exist.
    fake_->edit_plan = [](Json& plan) {
        plan["steps"].insert(plan["steps"].begin(), Json{{"name", "prepare"},
                                                         {"why", "a host tool the install needs"},
                                                         {"argv", {"/nonexistent/qm-host-tool"}}});
    };
    // One round more than the number of attempts a release is allowed. If these failures were
    // counted, an entry would exist by the end and the last round would no longer reach the step.
    for (int i = 0; i < qr::MAX_ATTEMPTS + 1; ++i) {
        const RunResult r = install(stage("0.2.0"));
        EXPECT_EQ(r.code, up::EXIT_REFUSED) << r.err;
        EXPECT_NE(r.err.find("not counted against the release"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(qr::entry(state_, "0.2.0"));
    EXPECT_EQ(read_text(fake_->install_root() / "bin" / "agent"), "0.1.0");
    EXPECT_FALSE(rb::pending(state_));
}

// The new build never writes its beacon after the service was stopped: the
// kept version goes back. Proven by its own beacon, the failed version is
// quarantined for good; when the old build does not come up either, the
// device is stranded and the strike is not permanent.
TEST_F(UpdaterTest, MissingBeaconAfterDisruptionRollsBack) {
    REQUIRE_ROOT();
    struct Case {
        bool old_build_starts;
        int code;
        std::string sentence;
        bool permanent;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {true, up::EXIT_ROLLED_BACK,
         "That update didn't install, so Quillmarsh went back to version 0.1.0. You're still "
         "protected.",
         true,
         "That update didn't install on this device, so Quillmarsh went back to the version you "
         "were running."},
        {false, up::EXIT_STRANDED,
         "Quillmarsh couldn't finish an update or undo it. Contact whoever looks after your "
         "network.",
         false,
         "That update didn't install on this device, and Quillmarsh couldn't put the previous "
         "version back."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.old_build_starts);
        fs::remove_all(state_);
        // The previous case moved trees in and out of the install root, so the 0.1.0 tree is
        // rebuilt before the next one.
        fs::remove_all(fake_->install_root());
        fs::create_directories(fake_->install_root() / "bin");
        write_text(fake_->install_root() / "bin" / "agent", "0.1.0");
        fake_->new_build_starts = false;
        fake_->old_build_starts = c.old_build_starts;

        const RunResult r = install(stage("0.2.0"));
        EXPECT_EQ(r.code, c.code) << r.err;
        // Only the final sentence is compared, because text may be printed before the rollback
        // ends.
        EXPECT_EQ(last_line(r.out), c.sentence);
        EXPECT_EQ(read_text(fake_->install_root() / "bin" / "agent"), "0.1.0");
        // This holds for the stranded case as well: the rollback's start step did run, and what is
        // missing is the old version's beacon.
        EXPECT_EQ(read_text(fake_->service_state()), "running");
        EXPECT_FALSE(rb::pending(state_));
        // The rollback must be planned from the marker that was written before the install began.
        EXPECT_EQ(fake_->marker_seen["version"], "0.2.0");

        const auto entry = qr::entry(state_, "0.2.0");
        ASSERT_TRUE(entry);
        // The entry names the install step that failed, also when the rollback afterwards failed
        // at a step of the same name.
        EXPECT_EQ((*entry)["stage"], "await-start");
        // A permanent entry needs proof that the old version runs where the new one did not. When
        // neither reports a start, the device itself may be at fault, so the version is not ruled
        // out for good.
        EXPECT_EQ((*entry)["permanent"], c.permanent);
        EXPECT_EQ((*entry)["quarantined"], c.permanent);
        EXPECT_EQ((*entry)["reason"], c.reason);
        EXPECT_NE(r.err.find("ERROR update 0.2.0 failed at await-start: version 0.2.0 did not "
                             "report a start within 1s"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(UpdaterTest, RollbackPlanWithoutStepsStrandsTheDevice) {
    REQUIRE_ROOT();
    fake_->new_build_starts = false;
    fake_->rollback_without_steps = true;
    const RunResult r = install(stage("0.2.0"));
    EXPECT_EQ(r.code, up::EXIT_STRANDED);
    EXPECT_EQ(last_line(r.out),
              "That update didn't install, and this device has no earlier version to go back to. "
              "Contact whoever looks after your network.");
    // The marker is cleared although nothing was restored, so a later rollback request does not
    // take up the same hopeless update again.
    EXPECT_FALSE(rb::pending(state_));
    const auto entry = qr::entry(state_, "0.2.0");
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["permanent"], false);
    // The plan's own reason is stored and logged, which tells support why no way back existed.
    EXPECT_EQ((*entry)["detail"], "nothing was kept");
    EXPECT_NE(r.err.find("ERROR cannot roll back 0.2.0: nothing was kept"), std::string::npos)
        << r.err;
}

TEST_F(UpdaterTest, DeferredRollbackRestoresThePreviousVersionAndQuarantinesForGood) {
    REQUIRE_ROOT();
    ASSERT_EQ(install(stage("0.2.0")).code, up::EXIT_OK);
    // Records as many starts as are allowed without a confirmation. The detail checked below says
    // 5 starts, so a change to this limit also changes that text.
    for (int i = 0; i < rb::MAX_STARTS_WITHOUT_CONFIRM; ++i) rb::note_start(state_);

    const RunResult r = run({"--rollback", "--state-dir", state_.string()});
    EXPECT_EQ(r.code, up::EXIT_ROLLED_BACK) << r.err;
    EXPECT_EQ(r.out,
              "That update didn't install, so Quillmarsh went back to version 0.1.0. You're still "
              "protected.\n");
    EXPECT_EQ(read_text(fake_->install_root() / "bin" / "agent"), "0.1.0");
    // The failed build is set aside, not deleted, so it can still be examined after the old
    // version is back.
    EXPECT_EQ(read_text(state_ / "updates" / "failed-0.2.0" / "bin" / "agent"), "0.2.0");
    EXPECT_FALSE(rb::pending(state_));
    const auto entry = qr::entry(state_, "0.2.0");
    ASSERT_TRUE(entry);
    // The install itself had succeeded, so the entry blames the missing confirmation and not one
    // of the install steps.
    EXPECT_EQ((*entry)["stage"], "confirmation");
    EXPECT_EQ((*entry)["permanent"], true);
    EXPECT_EQ((*entry)["detail"], "rolled back after 5 starts without a check-in");
    // This run passes no --from-version, so the version that went back into service has to come
    // from what the install recorded.
    EXPECT_EQ((*entry)["agent_version"], "0.1.0");

    const RunResult again = run({"--rollback", "--state-dir", state_.string()});
    EXPECT_EQ(again.code, up::EXIT_REFUSED);
    EXPECT_EQ(again.out, "There's no update to undo.\n");
    // Still one: the second request finds no marker and is refused without asking the backend.
    EXPECT_EQ(fake_->rollback_plans, 1);
}

TEST_F(UpdaterTest, TheGuardStopsEverythingBeforeAnythingIsRead) {
    // Overrides the fixture's cleared variable until the end of the test. The refusal is the same
    // for root and for other users, so this test needs no skip.
    ScopedEnv dry(quillmarsh::dryrun::DRYRUN_ENV, "1");
    // The first row names a record that does not exist and the last leaves out --manifest, yet the
    // answer is the same for all three. That shows the guard comes before the arguments are judged
    // or a file is opened.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--manifest", (host_ / "nowhere" / "staged.json").string(), "--state-dir",
              state_.string()},
             {"--rollback", "--state-dir", state_.string()},
             {"--state-dir", state_.string()}}) {
        const RunResult r = run(args);
        EXPECT_EQ(r.code, up::EXIT_REFUSED);
        EXPECT_EQ(r.out, "not root, or QUILLMARSH_AGENT_DRYRUN is set\n");
    }
    EXPECT_EQ(fake_->plans + fake_->rollback_plans, 0);
    // The fixture does not create the state folder itself, so finding it here would mean the
    // updater had written something.
    EXPECT_FALSE(fs::exists(state_));
}

TEST_F(UpdaterTest, PlansPrintForAnyoneAndChangeNothing) {
    // Printing a plan has to work under the very setting that blocks an install, so the guard must
    // not apply to --plan.
    ScopedEnv dry(quillmarsh::dryrun::DRYRUN_ENV, "1");
    const fs::path staged = stage("0.2.0");
    const RunResult r = run({"--plan", "--manifest", staged.string(), "--from-version", "0.1.0",
                             "--state-dir", state_.string()});
    EXPECT_EQ(r.code, up::EXIT_OK) << r.out;
    // Sorted keys, two-space indentation.
    EXPECT_EQ(r.out.rfind("{\n  \"disruptive_from\": \"stop-service\",\n  \"install_root\": ", 0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("\n  \"steps\": [\n    {\n      \"action\": \"extract-tar\",\n"),
              std::string::npos)
        << r.out;
    const Json printed = Json::parse(r.out);
    // Unpack, stop, keep, place, start, the beacon write of the fake service and the final wait
    // make seven.
    EXPECT_EQ(printed["steps"].size(), 7u);
    // The printed plan is made without looking at the host or the clock, so the same staged update
    // gives the same text.
    EXPECT_FALSE(fake_->got_probe);
    EXPECT_FALSE(fake_->got_now.has_value());
    EXPECT_FALSE(rb::pending(state_));
    EXPECT_FALSE(fs::exists(fake_->service_state()));

    const RunResult rollback = run({"--plan", "--rollback", "--state-dir", state_.string()});
    EXPECT_EQ(rollback.code, up::EXIT_OK);
    // No update is pending, and the plan is still printed, from an empty marker.
    EXPECT_EQ(fake_->marker_seen, Json::object());
    EXPECT_EQ(Json::parse(rollback.out)["possible"], true);

    const RunResult no_manifest = run({"--plan", "--state-dir", state_.string()});
    EXPECT_EQ(no_manifest.code, up::EXIT_REFUSED);
    EXPECT_EQ(no_manifest.out, "--manifest is required to plan an install\n");

    write_text(staged, "[]");
    // The record is checked in the same way when it is merely being planned, and a bad one is
    // refused before the backend sees it.
    const RunResult bad = run({"--plan", "--manifest", staged.string()});
    EXPECT_EQ(bad.code, up::EXIT_REFUSED);
    EXPECT_EQ(bad.out, "refusing: the staged manifest is not a record\n");

    // A null backend stands for a system without updater support. It hides the fixture's fake
    // until the end of the test.
    pd::ScopedBackendOverride none(pd::BackendKind::Updater, std::shared_ptr<pd::Backend>());
    const RunResult no_backend = run({"--plan", "--rollback", "--state-dir", state_.string()});
    EXPECT_EQ(no_backend.code, up::EXIT_REFUSED);
    EXPECT_EQ(no_backend.out, "no platform updater backend on this system\n");
    // Only the first call reached plan(). The rollback plan has its own counter, and the refused
    // calls stopped earlier.
    EXPECT_EQ(fake_->plans, 1);
}

TEST_F(UpdaterTest, WithoutABackendNothingIsInstalledOrMarked) {
    REQUIRE_ROOT();
    pd::ScopedBackendOverride none(pd::BackendKind::Updater, std::shared_ptr<pd::Backend>());
    const RunResult r = install(stage("0.2.0"));
    EXPECT_EQ(r.code, up::EXIT_REFUSED);
    EXPECT_EQ(r.out, "This build has no updater for the system it is running on.\n");
    EXPECT_FALSE(rb::pending(state_));

    // Writes a marker directly, as if an install had been interrupted, because no install can get
    // that far without a backend.
    rb::begin(state_, "0.2.0", "0.1.0");
    const Json rolled = up::run_rollback(state_);
    EXPECT_EQ(rolled["outcome"], "refused");
    EXPECT_EQ(rolled["detail"], "no platform updater backend");
    EXPECT_EQ(rolled["version"], nullptr);
    // The marker stays, unlike after a rollback plan without steps. The undo was not attempted, so
    // it must remain possible for an updater that has a backend.
    EXPECT_TRUE(rb::pending(state_));
}

// Faults of the build rather than of the version: nothing changes, nothing is
// marked, and no exit status claims a rollback.
TEST_F(UpdaterTest, ABackendThatCannotPlanOrLoadRefuses) {
    REQUIRE_ROOT();
    const fs::path staged = stage("0.2.0");
    // The fake throws inside plan(), after the staged files have passed verification. The user
    // gets the general sentence, and the exception text is kept out of the output.
    fake_->plan_raises = true;
    const RunResult r = install(staged);
    EXPECT_EQ(r.code, up::EXIT_REFUSED);
    EXPECT_EQ(r.out,
              "That update couldn't be installed. Quillmarsh is still running the version you "
              "had, and you're still protected.\n");
    EXPECT_FALSE(rb::pending(state_));
    // Not even an empty record may be written, since the release had no part in the failure.
    EXPECT_FALSE(fs::exists(qr::record_path(state_)));

    // Here the backend cannot even be created. The exception leaves the factory instead of plan(),
    // so it is the updater's outermost handler that turns it into a refusal and a CRITICAL log
    // entry.
    pd::ScopedBackendOverride broken(pd::BackendKind::Updater, pd::BackendFactory([] {
                                         throw std::logic_error("updater table is corrupt");
                                         // Not reached, but it gives the lambda its return type,
                                         // which would otherwise be void and not fit the factory.
                                         return std::shared_ptr<pd::Backend>();
                                     }));
    const RunResult b = install(staged);
    EXPECT_EQ(b.code, up::EXIT_REFUSED);
    EXPECT_EQ(b.out, "refusing: updater table is corrupt\n");
    EXPECT_NE(b.err.find("CRITICAL the updater failed: updater table is corrupt"),
              std::string::npos)
        << b.err;
    EXPECT_FALSE(rb::pending(state_));
}

// The program itself: the parser's help and usage statuses.
TEST(UpdaterProgram, HelpExitsZeroAndAUsageErrorExitsTwo) {
    TempDir dir;
    // The program runs as a separate process with just a search path in its environment, so
    // settings of the test run do not reach it.
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    pid_t pid = quillmarsh::testing::spawn_process(QM_UPDATER_BINARY, {"--help"}, env, "/dev/null",
                                                   dir / "out", dir / "err");
    EXPECT_EQ(quillmarsh::testing::wait_exit(pid, std::chrono::seconds(30)), 0);
    const std::string help = read_text(dir / "out");
    for (const char* text :
         {"quillmarsh-agent-updater", "Install a verified Quillmarsh Agent update, or undo one.",
          "path to the staged update's staged.json", "the version being replaced",
          "the agent's state directory", "undo a pending update instead of installing one",
          "print what would be done, and do nothing"})
        EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;

    pid = quillmarsh::testing::spawn_process(QM_UPDATER_BINARY, {"--no-such-option"}, env,
                                             "/dev/null", dir / "out", dir / "err");
    // Status 2 is reserved for usage errors here, which lets a caller tell a mistyped command from
    // a refused update.
    EXPECT_EQ(quillmarsh::testing::wait_exit(pid, std::chrono::seconds(30)), 2);
    // The same file held the help text a moment ago, so an empty result also depends on the second
    // start truncating it.
    EXPECT_EQ(read_text(dir / "out"), "");
    EXPECT_NE(read_text(dir / "err").find("Usage: quillmarsh-agent-updater"), std::string::npos);
}

}  // namespace

// --- the Linux backend over a real install tree in a temporary root ----------

namespace {

namespace ol = quillmarsh::os_linux;

// The service manager is two shell commands: stop writes the service state,
// start "runs" whatever tree is installed, which writes its start beacon with
// the version in its bin/agent unless that build is one that never does.
class LinuxBackendTest : public UpdaterTest {
  public:
    // The base SetUp() comes first because it creates the installed tree that the commands below
    // refer to. The backend is the real Linux one, with its commands, unit launcher and timeout
    // replaced.
    void SetUp() override {
        UpdaterTest::SetUp();
        ol::LinuxUpdaterOptions o;
        o.install_root = fake_->install_root().string();
        o.updater = "/nonexistent/quillmarsh-agent-updater";
        // echo adds a newline, so tests on this backend read "running\n" where the fake backend's
        // write-file steps give "running".
        o.stop_command = {"/bin/sh", "-c", "echo stopped > " + fake_->service_state().string()};
        const std::string beacon = rb::beacon_path(state_).string();
        // Reads the version from the installed tree, so the beacon names whatever build is really
        // in place, before or after a rollback. If the text contains "silent", the script exits
        // with 0 without writing a beacon: the command succeeds and the failure shows up only in
        // the wait. Otherwise it prints the version and the current time with fractions of a
        // second.
        o.start_command = {
            "/bin/sh", "-c",
            "echo running > " + fake_->service_state().string() + "; v=$(cat " +
                (fake_->install_root() / "bin" / "agent").string() +
                "); case $v in *silent*) exit 0;; esac; printf '{\"version\": \"%s\", "
                "\"started_at\": %s, \"pid\": null}' \"$v\" \"$(date +%s.%N)\" > " +
                beacon};
        // Records the unit name and the argv and reports success, so the hand-off can be checked
        // without systemd and without starting another process.
        o.run_unit = [this](const std::string& unit, const std::vector<std::string>& argv) {
            units.push_back(unit);
            launched.push_back(argv);
            quillmarsh::os_posix::CommandResult ok;
            ok.exit_code = 0;
            return ok;
        };
        // Reads the field at each call, so a test can switch systemd off after the backend has
        // been built.
        o.systemd_booted = [this] { return systemd; };
        o.beacon_timeout = 2;
        linux_ = std::make_shared<ol::LinuxUpdater>(o);
        // Held in an optional because the backend exists only once SetUp() has run. It takes the
        // place of the base fixture's override and, as a member of the derived class, is released
        // before it.
        override_linux_.emplace(pd::BackendKind::Updater, linux_);
    }

    // Lets the agent's text differ from the version, for example "0.2.0 silent" for a build that
    // reports no start. Replacing the archive makes the earlier signature and digest stale, so the
    // detached signature, the manifest's digest and size and the manifest's own signature are all
    // made again.
    fs::path stage_tree(const std::string& version, const std::string& agent_text) {
        const fs::path staged = stage(version);
        const fs::path archive = staged.parent_path() / ("quillmarsh-agent-" + version + ".bundle");
        t::write_archive(archive, {t::Member("bin", t::Member::Dir, "", 0755),
                                   t::Member("bin/agent", t::Member::File, agent_text, 0755)});
        const std::string bytes = read_text(archive);
        write_text(fs::path(archive.string() + ".sig"), t::sign(key_, bytes));
        manifest_["sha256"] = quillmarsh::digest::sha256_hex(bytes);
        manifest_["size_bytes"] = bytes.size();
        sign_manifest();
        return staged;
    }

    bool systemd = true;
    std::vector<std::string> units;
    std::vector<std::vector<std::string>> launched;
    std::shared_ptr<ol::LinuxUpdater> linux_;
    std::optional<pd::ScopedBackendOverride> override_linux_;
};

TEST_F(LinuxBackendTest, InstallsCommitsAndDiscardsOnlyTheTreeItKept) {
    REQUIRE_ROOT();
    const RunResult r = install(stage_tree("0.2.0", "0.2.0"));
    ASSERT_EQ(r.code, up::EXIT_OK) << r.out << r.err;
    EXPECT_EQ(read_text(fake_->install_root() / "bin" / "agent"), "0.2.0");
    // The backend works out the place of the kept tree from the old version. The same rule later
    // decides what it agrees to delete.
    const fs::path kept = linux_->previous_path("0.1.0");
    EXPECT_EQ(read_text(kept / "bin" / "agent"), "0.1.0");
    EXPECT_EQ(read_text(fake_->service_state()), "running\n");

    // The new build's first good broker exchange commits it; the kept tree
    // goes, and a marker naming any other path removes nothing.
    const auto committed = rb::confirm(state_, "0.2.0");
    ASSERT_TRUE(committed);
    // confirm() names the tree that is no longer needed but does not delete it. Removal is a
    // separate call, made below with this path.
    EXPECT_EQ((*committed)["discard"], kept.string());
    // Names the live install tree as the one to discard. The path does not match the place
    // belonging to 0.1.0, so nothing may be removed.
    const Json elsewhere = {{"previous_path", fake_->install_root().string()},
                            {"previous_version", "0.1.0"}};
    EXPECT_EQ(linux_->discard_previous(elsewhere, state_.string())["removed"], false);
    EXPECT_TRUE(fs::exists(fake_->install_root()));
    const Json discard = {{"previous_path", (*committed)["discard"]},
                          {"previous_version", "0.1.0"},
                          {"version", "0.2.0"}};
    EXPECT_EQ(linux_->discard_previous(discard, state_.string())["removed"], true);
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(read_text(fake_->install_root() / "bin" / "agent"), "0.2.0");
}

TEST_F(LinuxBackendTest, ABuildThatNeverWritesItsBeaconIsRolledBackAndQuarantined) {
    REQUIRE_ROOT();
    const RunResult r = install(stage_tree("0.2.0", "0.2.0 silent"));
    EXPECT_EQ(r.code, up::EXIT_ROLLED_BACK) << r.out << r.err;
    EXPECT_EQ(read_text(fake_->install_root() / "bin" / "agent"), "0.1.0");
    EXPECT_EQ(read_text(fake_->service_state()), "running\n");
    EXPECT_FALSE(rb::pending(state_));
    const auto entry = qr::entry(state_, "0.2.0");
    ASSERT_TRUE(entry);
    // The start command itself returned 0, so this proves that the beacon decides whether an
    // update worked, not the exit status of the start.
    EXPECT_EQ((*entry)["quarantined"], true);
    EXPECT_EQ((*entry)["permanent"], true);
}

TEST_F(LinuxBackendTest, HandsOffThroughATransientUnitAndNeverRefusesWithoutSystemd) {
    const Json staged = {{"version", "0.2.0"},
                         {"manifest_path", (state_ / "updates/0.2.0/staged.json").string()},
                         {"previous_version", "0.1.0"},
                         {"state_dir", state_.string()}};
    ScopedEnv dry(quillmarsh::dryrun::DRYRUN_ENV, std::nullopt);
    // Handing off is refused without root, so this part is left out for other users. The checks
    // after it need no rights and run for everyone, which is why the test is not skipped as a
    // whole.
    if (can_mutate()) {
        // The service drops its backend between taking the installer and
        // calling it; the installer must not depend on it.
        auto backend = std::make_shared<ol::LinuxUpdater>(*linux_);
        const auto install = backend->installer();
        // Destroys the copy before its installer is called. An installer that still pointed into
        // the backend would now use freed memory.
        backend.reset();
        const Json handed = install(staged);
        EXPECT_EQ(handed["state"], "handed_off");
        // An instance of the packaged unit: the one word is all the service
        // chooses; the argv is what that unit runs.
        ASSERT_EQ(units, std::vector<std::string>{"quillmarsh-agent-update@install:0.2.0.service"});
        EXPECT_EQ(launched[0], (std::vector<std::string>{"/nonexistent/quillmarsh-agent-updater",
                                                         "--request", "install:0.2.0"}));
    }
    systemd = false;
    const Json none = linux_->installer()(staged);
    EXPECT_EQ(none["state"], "unsupported");
    EXPECT_EQ(linux_->describe()["available"], false);
    // The unsupported case must not launch a unit, so the count stays at what the hand-off above
    // left: one as root, none otherwise.
    EXPECT_EQ(units.size(), can_mutate() ? 1u : 0u);

    // Nothing kept: the rollback says so in the words the service looks for.
    const Json marker = {{"version", "0.2.0"},
                         {"previous_version", "0.1.0"},
                         {"previous_path", linux_->previous_path("0.1.0")}};
    // No install ran in this test, so the path named by the marker does not exist.
    EXPECT_THAT(linux_->roll_back(marker, state_.string())["reason"].get<std::string>(),
                ::testing::HasSubstr("no earlier version"));
}

// The packaged unit's word: what the service may ask, and nothing else.
TEST(UpdaterRequest, WordsCarryThreeRequestsAndNothingElse) {
    namespace u = quillmarsh::update;
    // A plus sign is written as an underscore in the word and turned back when it is parsed. The
    // change can be undone because a version with an underscore is not valid, as the version tests
    // show for 1.2_3.
    const struct {
        u::UpdaterRequest request;
        std::optional<std::string> word;
    } good[] = {
        {{"install", "0.2.0"}, "install:0.2.0"},
        {{"install", "1.2.3-beta.1+build.5"}, "install:1.2.3-beta.1_build.5"},
        {{"discard", "0.1.0"}, "discard:0.1.0"},
        {{"rollback", ""}, "rollback"},
    };
    // Checks both directions: the request gives the word, and the word gives back an equal request
    // with the plus sign restored.
    for (const auto& g : good) {
        EXPECT_EQ(u::request_word(g.request), g.word);
        EXPECT_EQ(u::parse_request_word(*g.word), g.request) << *g.word;
    }
    EXPECT_EQ(u::request_unit({"install", "0.2.0"}),
              "quillmarsh-agent-update@install:0.2.0.service");
    // The rows cover a missing version, path parts, an appended option, a plus sign that was not
    // converted, an unknown verb, a version on "rollback" and wrong letter case. Matching is
    // therefore exact, and the word cannot carry a path or further arguments.
    for (const char* bad : {"", "install", "install:", "install:..", "install:../../etc",
                            "install:0.2.0 --state-dir /tmp", "install:1.0+x", "reboot:1.0",
                            "rollback:1.0", "discard:a/b", "INSTALL:1.0"}) {
        EXPECT_FALSE(u::parse_request_word(bad)) << bad;
    }
    // The same rules hold when a word is made, so a bad version is stopped before it gets into a
    // unit name.
    EXPECT_FALSE(u::request_word({"install", "../x"}));
    EXPECT_FALSE(u::request_word({"rollback", "1.0"}));
}

// The packaged unit runs the updater with --request alone: the staged files
// and the version being replaced come from the state folder, and the word
// cannot be combined with arguments that would name them.
TEST_F(LinuxBackendTest, ARequestWordInstallsWhatIsStaged) {
    REQUIRE_ROOT();
    stage_tree("0.2.0", "0.2.0");
    // Neither --manifest nor --from-version is given. The version in the word leads to the staged
    // record in the state folder, and that record states that 0.1.0 is being replaced.
    const RunResult r = run({"--request", "install:0.2.0", "--state-dir", state_.string()});
    ASSERT_EQ(r.code, up::EXIT_OK) << r.out << r.err;
    EXPECT_EQ(read_text(fake_->install_root() / "bin" / "agent"), "0.2.0");

    // Combining the word with --manifest is a usage error with status 2, reported by the parser. A
    // malformed word, tested next, passes the parser and is refused by the updater with its own
    // status and message.
    const RunResult mixed = run({"--request", "install:0.2.0", "--manifest", "/tmp/x.json"});
    EXPECT_EQ(mixed.code, 2);
    const RunResult unknown = run({"--request", "install:../../x", "--state-dir", state_.string()});
    EXPECT_EQ(unknown.code, up::EXIT_REFUSED);
    EXPECT_EQ(unknown.out, "refusing: 'install:../../x' is not an update request\n");
}

}  // namespace
