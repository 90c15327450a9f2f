/*
 * Checks where log records end up, in which format and with which file permissions. A logger's
 * name picks a subsystem, and the service set-up gives each subsystem its own rotating file, while
 * the per-user set-up gathers records in one. The router is global to the process, so a set-up,
 * its level and its loggers carry over until reset_for_tests() is called. The tests call
 * flush_all() before reading a file, since records may still be buffered.
 */
#include "utils/log_router.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/regex_match.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
namespace lr = quillmarsh::log_router;
using quillmarsh::testing::CaptureStderr;
using quillmarsh::testing::list_names;
using quillmarsh::testing::read_text;
using quillmarsh::testing::TempDir;

namespace {
// Resets on both sides, so these tests neither inherit a set-up nor leave one behind. TearDown
// runs before dir is destroyed, so the router is reset while its folder still exists.
class LogRouterTest : public ::testing::Test {
  protected:
    void SetUp() override { lr::reset_for_tests(); }
    void TearDown() override { lr::reset_for_tests(); }
    TempDir dir;
};

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa".
int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}
}  // namespace

TEST(LogRouterNames, SubsystemsAndLoggerNames) {
    struct Row {
        const char* name;
        const char* subsystem;
    };
    // The second part of the name decides, and only after the "quillmarsh" prefix. An unknown part
    // such as win32, another prefix or no second part at all gives misc.
    for (const Row& row :
         {Row{"quillmarsh.tunnel.manager", "tunnel"}, Row{"quillmarsh.broker", "broker"},
          Row{"quillmarsh.ui.app", "ui"}, Row{"quillmarsh.win32", "misc"},
          Row{"other.tunnel.x", "misc"}, Row{"quillmarsh", "misc"}, Row{"atomic_io", "misc"}}) {
        EXPECT_EQ(lr::subsystem_for(row.name), row.subsystem) << row.name;
    }
    EXPECT_EQ(lr::get_logger("nonsense")->name(), "quillmarsh.misc");
    EXPECT_EQ(lr::get_logger("broker", "client")->name(), "quillmarsh.broker.client");
    // The same names return the same logger object, so a caller may keep it.
    EXPECT_EQ(lr::get_logger("broker", "client"), lr::get_logger("broker", "client"));
}

TEST_F(LogRouterTest, ServiceFilesFormatAndSingleHandler) {
    auto paths = lr::configure(dir.path(), lr::Level::Info);
    lr::configure(dir.path(), lr::Level::Info);  // again: replaces, never stacks
    // One path for each of the seven files listed below. There is none for ui, which has a file
    // only after the per-user set-up.
    EXPECT_EQ(paths.size(), 7u);
    EXPECT_EQ(list_names(dir.path()),
              (std::vector<std::string>{"broker.log", "flows.log", "ipc.log", "misc.log",
                                        "policy.log", "posture.log", "tunnel.log"}));
    lr::get_logger("tunnel", "manager")->warn("interface {} is down", "qm0");
    lr::get_logger("tunnel", "manager")->debug("hidden at INFO");
    lr::get_logger("misc", "service")->info("hello");
    lr::flush_all();
    const std::string tunnel = read_text(dir / "tunnel.log");
    // A count of 1 shows that the second configure() did not add a second writer.
    EXPECT_EQ(count(tunnel, "interface qm0 is down"), 1) << tunnel;
    EXPECT_EQ(tunnel.find("hidden"), std::string::npos);
    // The level is padded to seven characters before the separating space, which is why INFO is
    // followed by four spaces further down. The pattern must match the whole file, so a stray
    // extra line would fail too.
    const std::string line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING quillmarsh\.tunnel\.manager interface qm0 is down\n)");
    EXPECT_TRUE(quillmarsh::testing::regex_full_match(tunnel, line)) << tunnel;
    EXPECT_TRUE(quillmarsh::testing::regex_search(
        read_text(dir / "misc.log"), R"(,\d{3} INFO    quillmarsh\.misc\.service hello)"));
    // The file is created by the set-up even if nothing is logged to it.
    EXPECT_EQ(read_text(dir / "broker.log"), "");
}

TEST_F(LogRouterTest, RunTimeLevelChangeReachesExistingLoggers) {
    lr::configure(dir.path(), lr::Level::Info);
    // Fetched before the level changes and not fetched again: the change must reach loggers that
    // callers already hold.
    auto logger = lr::get_logger("posture", "collector");
    lr::set_service_level(lr::Level::Debug);
    logger->debug("now visible");
    lr::flush_all();
    EXPECT_NE(
        read_text(dir / "posture.log").find("DEBUG   quillmarsh.posture.collector now visible"),
        std::string::npos);
}

TEST_F(LogRouterTest, RotatesBeforeTheOverflowingRecordAndKeepsThreeCopies) {
    lr::configure(dir.path(), lr::Level::Info);
    auto logger = lr::get_logger("flows");
    const std::string chunk(100 * 1024, 'x');
    for (int i = 0; i < 60 * 4; ++i) logger->info("{}", chunk);  // ~24 MiB in all
    lr::flush_all();
    auto names = list_names(dir.path());
    // rfind with position 0 tests for a prefix. Four matches are the live file and its three
    // copies.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.rfind("flows.log", 0) == 0; }),
              4);
    EXPECT_FALSE(fs::exists(dir / "flows.log.4"));
    // Rotation comes before the record that would overflow, so the size stays below the limit and
    // does not reach it.
    for (const char* name : {"flows.log", "flows.log.1", "flows.log.2", "flows.log.3"})
        EXPECT_LT(fs::file_size(dir / name), lr::DEFAULT_MAX_BYTES) << name;
    // Every rotated file ends on a whole line.
    EXPECT_EQ(read_text(dir / "flows.log.1").back(), '\n');
}

TEST_F(LogRouterTest, FoldersAndFilesAreForTheOwnerAndGroupOnlyWhateverTheUmask) {
    const auto mode = [](const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    // Left to itself, this umask would give 0755 folders and 0644 files, so the 0750 and 0640
    // expected below must be set by the router.
    const mode_t old_umask = ::umask(022);
    // A file an earlier version left world-readable is taken back too.
    fs::create_directories(dir / "service");
    quillmarsh::testing::write_text(dir / "service" / "misc.log", "old line\n");
    ::chmod((dir / "service" / "misc.log").c_str(), 0644);
    lr::configure(dir / "service", lr::Level::Info);
    lr::setup_subsystem_logging("ui", false, dir / "user");
    // Rotation makes a new file: it starts private too.
    const std::string chunk(100 * 1024, 'x');
    // 60 records of 100 KiB make about 6 MB, enough for at least one rotation, which the check for
    // flows.log.1 confirms.
    for (int i = 0; i < 60; ++i) lr::get_logger("flows")->info("{}", chunk);
    lr::flush_all();
    ::umask(old_umask);

    for (const fs::path& folder : {dir / "service", dir / "user"}) EXPECT_EQ(mode(folder), 0750u);
    // The listing takes in the rotated copy, the new live file and the misc.log that started out
    // as 0644.
    for (const auto& name : list_names(dir / "service"))
        EXPECT_EQ(mode(dir / "service" / name), 0640u) << name;
    EXPECT_TRUE(fs::exists(dir / "service" / "flows.log.1"));
    EXPECT_EQ(mode(dir / "user" / "ui.log"), 0640u);
    // Tightening the mode must not cost the old content: the existing file is kept, not replaced.
    EXPECT_EQ(read_text(dir / "service" / "misc.log"), "old line\n");
}

TEST_F(LogRouterTest, OutsideTheTreeOnlyWarningsReachStandardError) {
    lr::configure(dir.path(), lr::Level::Debug);
    CaptureStderr err;
    // get_named_logger uses the name as it stands, without the "quillmarsh" prefix, so these
    // records belong to none of the service files. The info line stays out even though the service
    // level is Debug.
    lr::get_named_logger("config")->info("quiet line");
    lr::get_named_logger("config")->warn("loud line");
    lr::flush_all();
    std::string text = err.text();
    EXPECT_EQ(text.find("quiet line"), std::string::npos);
    EXPECT_NE(text.find("WARNING config loud line"), std::string::npos);
    for (auto& name : list_names(dir.path()))
        EXPECT_EQ(read_text(dir / name).find("loud line"), std::string::npos) << name;
}

TEST_F(LogRouterTest, PerUserSetUpCollectsEverythingInOneFile) {
    fs::path path = lr::setup_subsystem_logging("ui", false, dir / "user");
    lr::setup_subsystem_logging("ui", false, dir / "user");  // no second writer
    EXPECT_EQ(path, dir / "user" / "ui.log");
    lr::get_logger("ui", "app")->info("from the ui");
    // Unlike under the service set-up, a logger outside the tree also writes to the file here, and
    // at info level.
    lr::get_named_logger("atomic_io")->info("from a foundation module");
    lr::get_logger("ui")->debug("debug hidden");
    lr::flush_all();
    std::string text = read_text(path);
    EXPECT_EQ(count(text, "from the ui"), 1);
    EXPECT_EQ(count(text, "from a foundation module"), 1);
    EXPECT_EQ(text.find("debug hidden"), std::string::npos);
    EXPECT_EQ(list_names(dir / "user"), std::vector<std::string>{"ui.log"});
}

TEST(LogRouterDirs, UserDirectoryFollowsXdgStateHome) {
    quillmarsh::testing::ScopedEnv xdg("XDG_STATE_HOME", "/x/state");
    EXPECT_EQ(lr::user_log_dir(), fs::path("/x/state/quillmarsh-agent/logs"));
    // An empty XDG_STATE_HOME counts as unset, so the path is built from HOME. This scope ends
    // before the first one on the same variable, so the original value comes back in the end.
    quillmarsh::testing::ScopedEnv empty("XDG_STATE_HOME", "");
    quillmarsh::testing::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(lr::user_log_dir(), fs::path("/home/u/.local/state/quillmarsh-agent/logs"));
    // Without the override variable the default is the system folder, not the user's.
    quillmarsh::testing::ScopedEnv log_dir(lr::LOG_DIR_ENV, std::nullopt);
    EXPECT_EQ(lr::default_log_dir(), fs::path("/var/log/quillmarsh-agent"));
}
