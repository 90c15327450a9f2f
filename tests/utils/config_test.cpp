/*
 * Tests how the agent's settings are loaded, saved and recovered, using a temporary directory
 * reached through environment variables. Loading starts from the defaults and lays base.json, then
 * base.local.json, then the broker URL variable over them, so the later source wins. Saving merges
 * the given keys into base.local.json and first moves the previous version into a ring of numbered
 * backups, which recovery later searches from the newest. Log output matters too, since ignored
 * keys and corrupt files are reported as warnings that the tests read back from standard error.
 */
#include "utils/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"
#include "utils/log_router.h"

namespace fs = std::filesystem;
using quillmarsh::Json;
using quillmarsh::testing::CaptureStderr;
using quillmarsh::testing::read_text;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::TempDir;
using quillmarsh::testing::write_text;
namespace config = quillmarsh::config;

namespace {

// dir must stay the first member: the variables after it are built from its path, and they are
// restored before the directory is destroyed. url_env is given nullopt so that a URL in the
// caller's environment does not reach load().
class ConfigTest : public ::testing::Test {
protected:
    // Router state outlives a test, and a set-up left by an earlier one could send the warnings
    // somewhere other than standard error.
    void SetUp() override { quillmarsh::log_router::reset_for_tests(); }
    TempDir dir;
    ScopedEnv config_env{config::CONFIG_DIR_ENV, (dir / "etc").string()};
    ScopedEnv state_env{config::STATE_DIR_ENV, (dir / "state").string()};
    ScopedEnv url_env{config::BROKER_URL_ENV, std::nullopt};
    fs::path local() const { return dir / "etc" / "base.local.json"; }
};

}  // namespace

TEST_F(ConfigTest, DirectoriesFollowTheEnvironmentAndIgnoreEmptyValues) {
    EXPECT_EQ(config::config_dir(), dir / "etc");
    EXPECT_EQ(config::state_dir(), dir / "state");
    // This sits on top of the fixture's value for the same variable. An empty value counts as
    // unset, so the built-in path is used rather than a relative one.
    ScopedEnv empty(config::CONFIG_DIR_ENV, "");
    EXPECT_EQ(config::config_dir(), fs::path("/etc/quillmarsh-agent"));
    ScopedEnv empty_state(config::STATE_DIR_ENV, "");
    EXPECT_EQ(config::state_dir(), fs::path("/var/lib/quillmarsh-agent"));
}

TEST_F(ConfigTest, NoDirectoryGivesExactlyTheDefaults) {
    // Nothing has created the etc directory yet, so this also shows that its absence is no error.
    EXPECT_EQ(config::load(), config::DEFAULTS());
    ScopedEnv url(config::BROKER_URL_ENV, "https://broker.test:8443");
    Json expected = config::DEFAULTS();
    expected["broker_url"] = "https://broker.test:8443";
    EXPECT_EQ(config::load(), expected);
}

TEST_F(ConfigTest, FilesAreFilteredAndLayeredKeyByKey) {
    write_text(dir / "etc" / "base.json",
               R"({"_comment": "shipped", "verify_tls": false, "log_level": "DEBUG",
                   "sections": {"a": 1}, "zzz_unknown": 1, "broker_url": "https://base"})");
    write_text(local(), R"({"log_level": "ERROR", "full_tunnel": true})");
    // The capture has to be in place before load(), which is what writes the warnings.
    CaptureStderr err;
    Json cfg = config::load();
    std::string warnings = err.text();
    EXPECT_EQ(cfg["verify_tls"], false);
    EXPECT_EQ(cfg["log_level"], "ERROR");
    EXPECT_EQ(cfg["full_tunnel"], true);
    EXPECT_EQ(cfg["broker_url"], "https://base");
    EXPECT_FALSE(cfg.contains("sections"));
    EXPECT_FALSE(cfg.contains("_comment"));
    // Equal sizes mean the files can override known keys but cannot add new ones.
    EXPECT_EQ(cfg.size(), config::DEFAULTS().size());
    // One warning naming the dropped keys sorted; comment keys are silent.
    EXPECT_NE(warnings.find("base.json sets 2 key(s) this agent does not read, and they were "
                            "ignored: sections, zzz_unknown"),
              std::string::npos)
        << warnings;
    EXPECT_EQ(warnings.find("_comment"), std::string::npos);

    ScopedEnv url(config::BROKER_URL_ENV, "https://env");
    EXPECT_EQ(config::load()["broker_url"], "https://env");
}

TEST_F(ConfigTest, SaveWritesTheExactByteFormatWithMode0644) {
    ::umask(0);
    // The umask is 0 during this save, so the 0644 checked below has to come from save_local
    // itself.
    config::save_local(Json{{"user_principal", "zoë@example.com"}, {"device_uuid", "abc"},
                            {"dns_servers", Json::array({"10.0.0.1"})}});
    ::umask(022);
    EXPECT_EQ(read_text(local()),
              "{\n"
              "  \"device_uuid\": \"abc\",\n"
              "  \"dns_servers\": [\n"
              "    \"10.0.0.1\"\n"
              "  ],\n"
              "  \"user_principal\": \"zo\\u00eb@example.com\"\n"
              "}");
    struct stat st {};
    ASSERT_EQ(::stat(local().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ConfigTest, SaveRefusesUnknownKeysBeforeWriting) {
    try {
        // One unknown key is enough to refuse the whole save, so the valid log_level is not
        // written either. The message sorts the names, though zeta is given first.
        config::save_local(Json{{"zeta", 1}, {"alpha", 2}, {"log_level", "DEBUG"}});
        FAIL() << "unknown keys accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown config keys: alpha, zeta");
    }
    EXPECT_FALSE(fs::exists(local()));
    // broker_url is a known key at this layer.
    config::save_local(Json{{"broker_url", "https://x"}});
    EXPECT_EQ(config::load()["broker_url"], "https://x");
}

TEST_F(ConfigTest, SaveMergesAndCarriesUnknownKeysAlreadyInTheFile) {
    write_text(local(), R"({"legacy_key": 7, "log_level": "DEBUG"})");
    // The check for unknown keys covers the argument, not the file: legacy_key would be refused
    // here, yet it survives because it was already stored.
    config::save_local(Json{{"full_tunnel", true}});
    Json written = Json::parse(read_text(local()));
    EXPECT_EQ(written, (Json{{"full_tunnel", true}, {"legacy_key", 7}, {"log_level", "DEBUG"}}));
}

TEST_F(ConfigTest, TheRingKeepsFivePreviousVersionsNewestFirst) {
    for (int i = 1; i <= 6; ++i) config::save_local(Json{{"hostname", "h" + std::to_string(i)}});
    EXPECT_EQ(Json::parse(read_text(local()))["hostname"], "h6");
    // The first save has no earlier version to keep, so six saves give five backups: slot 1 holds
    // h5 and slot 5 holds h1.
    for (int slot = 1; slot <= 5; ++slot) {
        Json backup = Json::parse(read_text(config::backup_path(slot)));
        EXPECT_EQ(backup["hostname"], "h" + std::to_string(6 - slot)) << "slot " << slot;
    }
    EXPECT_FALSE(fs::exists(config::backup_path(6)));
}

TEST_F(ConfigTest, ACorruptOverrideIsIgnoredNeverRotatedAndRewrittenFromTheSave) {
    config::save_local(Json{{"hostname", "good"}});
    // After this save the file holds "better" and slot 1 holds "good".
    config::save_local(Json{{"hostname", "better"}});
    write_text(local(), "{not json");
    CaptureStderr err;
    // The corrupt file adds nothing, so hostname falls back to its null default; load() does not
    // turn to the backups by itself.
    EXPECT_EQ(config::load()["hostname"], nullptr);
    EXPECT_NE(err.text().find("base.local.json is unreadable or corrupt; ignoring it"),
              std::string::npos);
    config::save_local(Json{{"log_level", "DEBUG"}});
    // There is nothing to merge with, so the new file holds just the saved key and hostname is not
    // fetched from a backup.
    EXPECT_EQ(Json::parse(read_text(local())), (Json{{"log_level", "DEBUG"}}));
    // The good copy is still the newest backup.
    EXPECT_EQ(Json::parse(read_text(config::backup_path(1)))["hostname"], "good");
}

TEST_F(ConfigTest, RecoverTakesTheNewestBackupThatParses) {
    EXPECT_TRUE(config::recover_local().is_null());
    write_text(config::backup_path(1), "garbage");
    write_text(config::backup_path(2), R"({"hostname": "from-slot-2"})");
    write_text(config::backup_path(3), R"({"hostname": "from-slot-3"})");
    // Slot 1 does not parse and is passed over. Slots 2 and 3 both do, and the lower number, being
    // newer, wins.
    Json recovered = config::recover_local();
    EXPECT_EQ(recovered["hostname"], "from-slot-2");
    EXPECT_EQ(read_text(local()), "{\n  \"hostname\": \"from-slot-2\"\n}");
    EXPECT_EQ(read_text(config::backup_path(1)), "garbage");  // no rotation on recovery
}
