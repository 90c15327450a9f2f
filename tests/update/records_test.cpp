// The quarantine record and the pending-update marker with its start beacon.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "log_capture.h"
#include "support/test_support.h"
#include "update/quarantine.h"
#include "update/rollback.h"

namespace fs = std::filesystem;
namespace q = quillmarsh::update::quarantine;
namespace rb = quillmarsh::update::rollback;
namespace t = quillmarsh::update::testing;
using quillmarsh::Json;
using quillmarsh::testing::read_text;
using quillmarsh::testing::TempDir;
using quillmarsh::testing::write_text;

namespace {

// Key order aside: the files are written with sorted keys.
nlohmann::json unordered(const Json& value) {
    // nlohmann::json keeps object keys sorted, so after this round trip two values that differ
    // only in insertion order compare equal.
    return nlohmann::json::parse(value.dump());
}

// The mask 07777 keeps the setuid, setgid and sticky bits along with the permissions, so a stray
// special bit also fails a comparison with 0600. If stat fails, the failure is recorded and the
// zeroed struct yields 0.
mode_t stat_mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// GoogleTest builds a new fixture for each test, so strikes and log counts start from nothing. Log
// counts are cumulative within one test, which the expected numbers below take into account.
class Quarantine : public ::testing::Test {
  protected:
    TempDir state;
    t::UpdateLog log;
};

// Takes one version through three failures, with the time passed in so that the stored values are
// exact. Attempts go 1, 2, 3 and the quarantine begins with the third; after the second,
// is_quarantined still answers false.
TEST_F(Quarantine, StrikesThenQuarantineAndTheFileFormat) {
    Json first = q::record_failure(state.path(), "2.4.0", "No space.",
                                   {.detail = "ENOSPC", .stage = "install", .now = 100.0});
    EXPECT_EQ(first["attempts"], 1);
    EXPECT_EQ(first["quarantined"], false);
    Json second = q::record_failure(state.path(), "2.4.0", "Busy.",
                                    {.stage = "install", .agent_version = "2.3.0", .now = 200.0});
    EXPECT_EQ(second["attempts"], 2);
    EXPECT_EQ(second["quarantined"], false);
    EXPECT_FALSE(q::is_quarantined(state.path(), "2.4.0"));
    EXPECT_EQ(log.count("update 2.4.0 failed (attempt 2 of 3): Busy."), 1) << log.text();

    // The blanks around the reason are gone by the time refusal_reason puts it in front of its
    // fixed sentences.
    Json third = q::record_failure(state.path(), "2.4.0", "  Again.  ", {.now = 300.0});
    EXPECT_EQ(third["attempts"], 3);
    EXPECT_EQ(third["quarantined"], true);
    EXPECT_EQ(third["permanent"], false);
    // The first failure time stays at 100 from the first call, while the last one moves on to 300.
    EXPECT_EQ(third["first_failed_at"], 100.0);
    EXPECT_EQ(third["last_failed_at"], 300.0);
    EXPECT_EQ(third["agent_version"], "2.3.0");  // kept when a failure gives none
    // Unlike agent_version, detail and stage describe the latest failure alone: ENOSPC from the
    // first call and install from the second give way to null because the third call names
    // neither.
    EXPECT_TRUE(third["detail"].is_null());
    EXPECT_TRUE(third["stage"].is_null());
    EXPECT_TRUE(q::is_quarantined(state.path(), "2.4.0"));
    EXPECT_EQ(log.count("update 2.4.0 is quarantined after 3 attempt(s): "), 1);
    EXPECT_EQ(q::refusal_reason(q::entry(state.path(), "2.4.0")),
              "Again. Quillmarsh won't try that version again. Your current version is still "
              "running and you're still protected.");

    const fs::path path = q::record_path(state.path());
    EXPECT_EQ(path, state.path() / "updates" / "quarantine.json");
    EXPECT_EQ(stat_mode(path), 0600);
    const std::string text = read_text(path);
    // rfind with position 0 is a prefix test: it gives 0 when the text starts this way and npos
    // otherwise. It pins the two-space indent, the sorted keys and the format number as they stand
    // on disk.
    EXPECT_EQ(text.rfind("{\n  \"format\": 1,\n  \"versions\": {\n    \"2.4.0\": {\n"
                         "      \"agent_version\": \"2.3.0\",\n      \"attempts\": 3,",
                         0),
              0u)
        << text;
}

// A permanent failure quarantines on its first strike, and a later ordinary failure does not lift
// it. The strike against 2.3.0 is counted apart, so that version stays at one attempt and out of
// quarantine.
TEST_F(Quarantine, PermanenceSticksAndVersionsAreSeparate) {
    q::record_failure(state.path(), "2.3.0", "old", {.now = 1.0});
    Json permanent = q::record_failure(state.path(), "2.4.0", "Rolled back.",
                                       {.stage = "confirmation", .permanent = true, .now = 2.0});
    EXPECT_EQ(permanent["quarantined"], true);
    EXPECT_EQ(permanent["attempts"], 1);
    Json later = q::record_failure(state.path(), "2.4.0", "disk", {.now = 3.0});
    EXPECT_EQ(later["permanent"], true);
    EXPECT_EQ(later["quarantined"], true);
    EXPECT_EQ(q::entry(state.path(), "2.3.0")->at("attempts"), 1);
    EXPECT_FALSE(q::is_quarantined(state.path(), "2.3.0"));
    EXPECT_FALSE(q::entry(state.path(), "9.9.9").has_value());

    const auto described = q::describe(state.path());
    ASSERT_EQ(described.size(), 2u);
    EXPECT_EQ(described[0]["version"], "2.3.0");

    // clear returns the versions it removed, so an unknown one gives an empty list. Called without
    // a version, as further down, it removes them all.
    EXPECT_TRUE(q::clear(state.path(), "7.7.7").empty());
    EXPECT_EQ(q::clear(state.path(), "2.3.0"), std::vector<std::string>{"2.3.0"});
    EXPECT_EQ(log.count("quarantine cleared for 2.3.0"), 1);
    // Recorded last but expected first in the list that clear returns, so that list is sorted and
    // not in order of insertion.
    q::record_failure(state.path(), "1.0.0", "x", {.now = 4.0});
    EXPECT_EQ(q::clear(state.path()), (std::vector<std::string>{"1.0.0", "2.4.0"}));
    EXPECT_TRUE(q::load(state.path()).empty());
}

TEST_F(Quarantine, DetailIsCutAndBytesAreKeptWritable) {
    // 4999 letters and a lone 0xff make 5000 bytes. The first 2000 are kept, so the invalid byte
    // falls into the part that is cut off.
    const std::string detail = std::string(4999, 'd') + "\xff";
    Json item = q::record_failure(state.path(), "3.0.0", "r\xc3", {.detail = detail, .now = 1.0});
    EXPECT_EQ(item["detail"].get<std::string>(), std::string(2000, 'd'));
    // 0xC3 opens a two-byte UTF-8 sequence that never ends here. It is replaced by EF BF BD, the
    // encoding of U+FFFD, because nlohmann::json by default throws when it dumps invalid UTF-8.
    EXPECT_EQ(item["reason"].get<std::string>(), "r\xEF\xBF\xBD");
    EXPECT_EQ(q::entry(state.path(), "3.0.0")->at("detail"), std::string(2000, 'd'));
    EXPECT_EQ(q::refusal_reason(std::nullopt),
              "That update couldn't be installed on this device. Quillmarsh won't try that "
              "version again. Your current version is still running and you're still protected.");
    // A reason made of blanks counts as none, so the default sentence is used.
    EXPECT_EQ(q::refusal_reason(Json{{"reason", "   "}}), q::refusal_reason());
}

TEST_F(Quarantine, UnusableRecordsCountAsEmpty) {
    const fs::path path = q::record_path(state.path());
    write_text(path, R"({"format": 2, "versions": {"1.0.0": {"quarantined": true}}})");
    EXPECT_FALSE(q::is_quarantined(state.path(), "1.0.0"));
    EXPECT_TRUE(q::load(state.path()).empty());
    // One warning from is_quarantined and one from load: each reads the file again and meets the
    // foreign format number.
    EXPECT_EQ(log.count("is not readable; treating it as empty"), 2);

    write_text(path, "{not json");
    EXPECT_TRUE(q::load(state.path()).empty());
    // Still the two from before, since the count covers the whole test; text that does not parse
    // adds none.
    EXPECT_EQ(log.count("is not readable; treating it as empty"), 2) << "silent for bad JSON";

    write_text(path, R"({"format": 1, "versions": {"1.0.0": 5, "2.0.0": {"attempts": 2}}})");
    EXPECT_EQ(q::load(state.path()).size(), 1u);  // entries that are not maps are dropped
    // An array where the map of versions belongs reads as no versions at all.
    write_text(path, R"({"format": 1, "versions": []})");
    EXPECT_TRUE(q::load(state.path()).empty());

    // Recording over an unusable file starts afresh instead of failing: 4.0.0 gets its first
    // strike and the file becomes a regular format 1 record with that single version.
    write_text(path, "[]");
    Json item = q::record_failure(state.path(), "4.0.0", "fresh", {.now = 1.0});
    EXPECT_EQ(item["attempts"], 1);
    const Json written = Json::parse(read_text(path));
    EXPECT_EQ(written["format"], 1);
    EXPECT_EQ(written["versions"].size(), 1u);
}

TEST_F(Quarantine, AWriteFailurePassesTheErrorAndKeepsTheRecord) {
    q::record_failure(state.path(), "1.0.0", "one", {.now = 1.0});
    const std::string before = read_text(q::record_path(state.path()));
    // A directory at the staging name makes the write fail.
    fs::create_directories(q::record_path(state.path()).string() + ".tmp");
    EXPECT_ANY_THROW(q::record_failure(state.path(), "1.0.0", "two", {.now = 2.0}));
    // The new content goes to the staging name first, so a failure there leaves the old record
    // byte for byte, with the one strike it had.
    EXPECT_EQ(read_text(q::record_path(state.path())), before);
}

// --- pending-update marker and beacon -----------------------------------------

Json marker_of(int starts, double deadline) {
    // An unconfirmed update from 1.9.0 to 2.0.0. The table below varies how often it has started
    // and when its deadline falls.
    return Json{{"format", 1},      {"version", "2.0.0"},   {"previous_version", "1.9.0"},
                {"starts", starts}, {"deadline", deadline}, {"confirmed", false}};
}

// The rows pin the precedence of the rules. Running the previous version means roll back, and
// running neither version means discard. On the new version a reachable broker commits, even after
// 9 starts and past the deadline; without the broker the start count is looked at before the
// deadline.
TEST(RollbackDecide, Table) {
    struct Row {
        std::optional<Json> marker;
        const char* running;
        double now;
        bool broker_ok;
        const char* decision;
    };
    // Four starts are tolerated and the fifth rolls back, although time 50 is before the deadline.
    // The deadline is inclusive: at 100 the answer is WARN, at 99 still WAIT. When both versions
    // in the marker equal the running one, the new version wins, and -1 lies before the default
    // deadline of 0, hence WAIT. In the last row the empty running version equals the absent
    // previous_version, hence ROLL_BACK.
    const Row rows[] = {
        {std::nullopt, "2.0.0", 0, true, rb::NONE},
        {marker_of(0, 100), "1.9.0", 0, true, rb::ROLL_BACK},
        {marker_of(0, 100), "1.8.0", 0, false, rb::DISCARD},
        {marker_of(9, 100), "2.0.0", 500, true, rb::COMMIT},
        {marker_of(5, 100), "2.0.0", 50, false, rb::ROLL_BACK},
        {marker_of(4, 100), "2.0.0", 100, false, rb::WARN},
        {marker_of(4, 100), "2.0.0", 99, false, rb::WAIT},
        {Json{{"version", "2.0.0"}}, "2.0.0", 0, false, rb::WARN},  // no deadline counts as 0
        {Json{{"version", "2.0.0"}, {"previous_version", "2.0.0"}}, "2.0.0", -1, false, rb::WAIT},
        {Json{{"version", "2.0.0"}}, "", 0, false, rb::ROLL_BACK},  // absent texts are empty
    };
    for (const Row& row : rows)
        EXPECT_EQ(rb::decide(row.marker, row.running, row.now, row.broker_ok), row.decision)
            << (row.marker ? row.marker->dump() : "none") << " running " << row.running;
}

class Rollback : public ::testing::Test {
  protected:
    TempDir state;
    t::UpdateLog log;
};

// Follows one update through its life: begin writes the marker, note_start counts a start,
// describe reports the decision and confirm removes the marker. The times are passed in, so
// nothing depends on the clock.
TEST_F(Rollback, BeginCountStartsAndConfirm) {
    // With no marker there is no start to count, and note_start must not create one.
    EXPECT_FALSE(rb::note_start(state.path(), 1.0).has_value());
    EXPECT_FALSE(fs::exists(rb::marker_path(state.path())));

    Json marker =
        rb::begin(state.path(), "2.0.0", "1.9.0",
                  {.previous_path = "/opt/qm.previous", .install_root = "/opt/qm", .now = 1000.0});
    EXPECT_EQ(marker["deadline"], 1000.0 + rb::CONFIRM_WINDOW_SECONDS);
    EXPECT_EQ(marker["starts"], 0);
    EXPECT_EQ(marker["confirmed"], false);
    // The field appears once a start has been counted, as the check after note_start shows.
    EXPECT_FALSE(marker.contains("last_start_at"));
    EXPECT_EQ(stat_mode(rb::marker_path(state.path())), 0600);
    EXPECT_EQ(log.count("update 2.0.0 pending confirmation; 1.9.0 kept at /opt/qm.previous"), 1);
    EXPECT_EQ(unordered(*rb::pending(state.path())), unordered(marker));

    Json counted = *rb::note_start(state.path(), 1010.0);
    EXPECT_EQ(counted["starts"], 1);
    EXPECT_EQ(counted["last_start_at"], 1010.0);
    // Read back from disk, so the raised count has been stored and would survive a restart.
    EXPECT_EQ(rb::pending(state.path())->at("starts"), 1);

    // 20 seconds after begin the confirmation window is still open, so the answer is WAIT; a day
    // after begin, below, it has passed and the answer becomes WARN.
    Json wait = rb::describe(state.path(), "2.0.0", 1020.0);
    EXPECT_EQ(wait["pending"], true);
    EXPECT_EQ(wait["decision"], rb::WAIT);
    EXPECT_EQ(wait["starts"], 1);
    EXPECT_EQ(wait["reason"],
              "Quillmarsh has updated to version 2.0.0 and is checking in with your firewall.");
    Json warn = rb::describe(state.path(), "2.0.0", 1000.0 + 86400);
    EXPECT_EQ(warn["decision"], rb::WARN);
    EXPECT_EQ(warn["reason"],
              "Quillmarsh updated to version 2.0.0 but hasn't been able to check in with your "
              "firewall since. It has kept the previous version in case it needs to go back. If "
              "this doesn't clear up, contact whoever looks after your network.");

    // Only the marker's own version commits.
    EXPECT_FALSE(rb::confirm(state.path(), "1.9.0", 2000.0).has_value());
    EXPECT_TRUE(fs::exists(rb::marker_path(state.path())));
    // The previous_path given to begin comes back as discard, which tells the caller what is no
    // longer needed.
    Json committed = *rb::confirm(state.path(), "2.0.0", 2000.0);
    EXPECT_EQ(committed, (Json{{"version", "2.0.0"},
                               {"previous_version", "1.9.0"},
                               {"discard", "/opt/qm.previous"}}));
    EXPECT_FALSE(fs::exists(rb::marker_path(state.path())));
    EXPECT_EQ(log.count("update 2.0.0 confirmed: it reached the broker; /opt/qm.previous may be "
                        "removed"),
              1);
    // clear tells whether there was a marker to remove; confirm has already taken it, hence false.
    EXPECT_FALSE(rb::clear(state.path()));

    // Without a marker the same keys are present with null, zero or false, so a reader need not
    // test for them.
    Json none = rb::describe(state.path(), "2.0.0", 0.0);
    EXPECT_EQ(none, (Json{{"pending", false},
                          {"version", nullptr},
                          {"previous_version", nullptr},
                          {"starts", 0},
                          {"confirmed", false},
                          {"decision", "none"},
                          {"reason", nullptr}}));
}

TEST_F(Rollback, UnreadableMarkersAreIgnoredWithAWarning) {
    write_text(rb::marker_path(state.path()), R"({"format": 2, "version": "2.0.0"})");
    EXPECT_FALSE(rb::pending(state.path()).has_value());
    EXPECT_FALSE(rb::note_start(state.path(), 1.0).has_value());
    // One warning each from pending and note_start, which both read the marker. The garbage
    // written next adds none, so the count stays at 2.
    EXPECT_EQ(log.count("pending-update marker is not readable; ignoring it"), 2);
    write_text(rb::marker_path(state.path()), "garbage");
    EXPECT_FALSE(rb::pending(state.path()).has_value());
    EXPECT_EQ(log.count("pending-update marker is not readable; ignoring it"), 2);
    // A marker that cannot be read is still a file, so clear removes it and answers true.
    EXPECT_TRUE(rb::clear(state.path()));
}

TEST_F(Rollback, BeaconRoundTripAndWriteFailure) {
    Json beacon = *rb::write_beacon(state.path(), "2.0.0", 4242, 77.5);
    EXPECT_EQ(beacon, (Json{{"version", "2.0.0"}, {"started_at", 77.5}, {"pid", 4242}}));
    EXPECT_EQ(unordered(*rb::read_beacon(rb::beacon_path(state.path()))), unordered(beacon));
    EXPECT_EQ(stat_mode(rb::beacon_path(state.path())), 0600);
    EXPECT_EQ(rb::read_beacon(rb::beacon_path(state.path()))->at("pid"), 4242);
    // Without a pid argument the beacon carries that of the calling process.
    EXPECT_EQ(rb::write_beacon(state.path(), "2.0.1")->at("pid"), ::getpid());

    // An array is valid JSON but not a beacon, so reading it gives no value.
    write_text(rb::beacon_path(state.path()), "[1]");
    EXPECT_FALSE(rb::read_beacon(rb::beacon_path(state.path())).has_value());

    // "updates" as a plain file: nothing can be written beneath it.
    TempDir other;
    write_text(other / "updates", "x");
    EXPECT_FALSE(rb::write_beacon(other.path(), "2.0.0").has_value());
    // The two writers treat failure differently: write_beacon logs it and returns no value, while
    // begin lets the error out to its caller.
    EXPECT_EQ(log.count("could not write the start beacon: "), 1);
    EXPECT_ANY_THROW(rb::begin(other.path(), "2.0.0", "1.9.0"));
}

}  // namespace
