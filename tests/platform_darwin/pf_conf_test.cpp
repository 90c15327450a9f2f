// macOS's pf.conf wiring, run on any POSIX machine: the edit as a table of
// files, and ensure() over a real file with pfctl faked.
#include "platform/darwin/pf_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "utils/atomic_io.h"
#include "utils/dryrun.h"
#include "utils/errors.h"

namespace {

namespace dw = quillmarsh::os_darwin;
using quillmarsh::testing::TempDir;

// Stands in for the file macOS ships. It ends in a newline, so a test can append lines to it
// directly, and it has an "anchor" line of its own that the edit must leave alone.
const std::string APPLE_DEFAULT =
    "scrub-anchor \"com.apple/*\"\n"
    "nat-anchor \"com.apple/*\"\n"
    "rdr-anchor \"com.apple/*\"\n"
    "dummynet-anchor \"com.apple/*\"\n"
    "anchor \"com.apple/*\"\n"
    "load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n";

// The exact block the edit appends, heading comment included. The kill switch comes before the
// agent's anchor, and that order is part of what the tests compare.
const std::string OURS =
    "# Quillmarsh Agent: the kill switch, then the organisation's host policy\n"
    "anchor \"qm_killswitch\"\n"
    "anchor \"qm_agent\"\n";

// Moves on by one character after a hit, not by the length of `what`, so overlapping matches count
// too: "aa" is found twice in "aaa".
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(PfConf, WiresBothAnchorsKillSwitchFirstAndOnlyOnce) {
    struct Row {
        const char* what;
        std::string in;
        bool changed;
        std::string out;  // empty: the input, unchanged
    };
    // Rows marked unchanged leave `out` empty. The half-wired row shows that a line of ours is
    // taken out of its old place and the whole block added at the end, so "pass all" ends up
    // before it.
    const std::vector<Row> rows = {
        {"macOS's own file", APPLE_DEFAULT, true, APPLE_DEFAULT + OURS},
        {"already wired", APPLE_DEFAULT + OURS, false, ""},
        {"already wired by hand, spacing aside",
         "anchor  \"qm_killswitch\"  \nanchor \"qm_agent\"\n", false, ""},
        {"the wrong order is moved, not doubled",
         APPLE_DEFAULT + "anchor \"qm_agent\"\nanchor \"qm_killswitch\"\n", true,
         APPLE_DEFAULT + OURS},
        {"half wired", "anchor \"qm_killswitch\"\npass all\n", true, "pass all\n" + OURS},
        {"anchors that only look like ours stay", "anchor \"qm_agent/*\"\nanchor \"qm_agentx\"\n",
         true, "anchor \"qm_agent/*\"\nanchor \"qm_agentx\"\n" + OURS},
        {"an empty file", "", true, OURS},
        {"no final newline", "pass all", true, "pass all\n" + OURS},
    };
    for (const auto& row : rows) {
        const auto wired = dw::wire_anchors(row.in);
        EXPECT_EQ(wired.changed, row.changed) << row.what;
        // An empty `out` stands for the input, so a row that expects an edit has to spell out its
        // full result.
        EXPECT_EQ(wired.text, row.out.empty() ? row.in : row.out) << row.what;
        // Feeds the result back in. A second pass must find nothing to do, or the file would be
        // rewritten on each run.
        EXPECT_FALSE(dw::wire_anchors(wired.text).changed) << row.what << ": not settled";
        // The quotes are part of the search text, so the words "kill switch" in our heading
        // comment do not count as a second anchor.
        EXPECT_EQ(count_of(wired.text, "\"qm_killswitch\""), 1) << row.what;
    }
}

class PfConfBackend : public ::testing::Test {
  protected:
    // A skip here returns before the file is written, and gtest then leaves out the test body as
    // well.
    void SetUp() override {
        if (!quillmarsh::dryrun::may_mutate_host())
            GTEST_SKIP() << "ensure() changes the host: root without dry run only";
        // The mode is set explicitly because a test later checks that the replaced file still has
        // 0644.
        quillmarsh::atomic_io::atomic_write(conf, APPLE_DEFAULT, 0644);
    }
    // Builds the real backend around a fake pfctl. The fake keeps `this`, so the backend must not
    // be used after the fixture is gone. With `refuse_check` the syntax check fails as it would
    // for a bad file.
    std::shared_ptr<quillmarsh::platform_dispatch::FirewallBootstrapBackend> backend(
        bool refuse_check = false) {
        dw::PfConfOptions options;
        options.path = conf;
        options.pfctl = "/sbin/pfctl";
        options.run = [this, refuse_check](const std::vector<std::string>& argv) {
            calls.push_back(argv);
            quillmarsh::os_posix::CommandResult r;
            // "-n" in second place tells the check from the real load. The size test keeps argv[1]
            // in range.
            const bool check = argv.size() > 1 && argv[1] == "-n";
            // What pf would read: the candidate must already hold the wiring.
            if (check) checked = quillmarsh::atomic_io::read_file(argv.back()).value_or("");
            // The reload succeeds even when `refuse_check` is set, so a failure in these tests
            // comes from the check.
            r.exit_code = check && refuse_check ? 1 : 0;
            if (r.exit_code != 0) r.err = "pfctl: Syntax error in config file\n";
            return r;
        };
        return dw::make_pf_conf_backend(options);
    }
    // A missing file reads as a marker that no expected configuration equals, so a comparison
    // fails instead of passing by accident.
    std::string text() { return quillmarsh::atomic_io::read_file(conf).value_or("<missing>"); }

    // Must stay above `conf`: members are initialised in the order they are declared, and `conf`
    // is built from `dir`.
    TempDir dir;
    std::filesystem::path conf = dir / "pf.conf";
    std::vector<std::vector<std::string>> calls;
    std::string checked;
};

TEST_F(PfConfBackend, ChecksThenReplacesThenReloadsOnce) {
    auto pf = backend();
    EXPECT_EQ(pf->ensure()["changed"], true);
    EXPECT_EQ(text(), APPLE_DEFAULT + OURS);
    EXPECT_EQ(checked, APPLE_DEFAULT + OURS);
    // Fatal on a mismatch, because the lines below index into `calls`.
    ASSERT_EQ(calls.size(), 2u);
    // The check reads the candidate beside the real file, while the reload names the real path,
    // which by then holds the new text.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/sbin/pfctl", "-n", "-f",
                                                  conf.string() + ".quillmarsh-new"}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"/sbin/pfctl", "-f", conf.string()}));
    struct stat info {};
    ASSERT_EQ(::stat(conf.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // Starts the record afresh: a second ensure() on a wired file must not run pfctl at all,
    // neither check nor reload.
    calls.clear();
    EXPECT_EQ(pf->ensure()["changed"], false);
    EXPECT_TRUE(calls.empty());
}

TEST_F(PfConfBackend, AFileThatPfRefusesNeverReplacesTheOldOne) {
    try {
        backend(true)->ensure();
        FAIL() << "a refused file was taken";
    } catch (const quillmarsh::AgentError& error) {
        EXPECT_EQ(error.reason(), dw::PF_WIRING_FAILED_REASON);
        // What pfctl wrote to its error output has to reach the message, or the reader would not
        // learn why the file was refused.
        EXPECT_NE(std::string(error.what()).find("Syntax error"), std::string::npos);
    }
    EXPECT_EQ(text(), APPLE_DEFAULT);
    EXPECT_FALSE(std::filesystem::exists(conf.string() + ".quillmarsh-new"));
    EXPECT_EQ(calls.size(), 1u);  // never reloaded

    // With no pf.conf there is an error, even though this backend's fake check would pass.
    std::filesystem::remove(conf);
    EXPECT_THROW(backend()->ensure(), quillmarsh::AgentError);
}

}  // namespace
