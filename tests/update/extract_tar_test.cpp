// extract-tar against archives a hostile or careless builder could produce.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "archive_builder.h"
#include "support/test_support.h"
#include "update/steps.h"

namespace fs = std::filesystem;
namespace st = quillmarsh::update::steps;
namespace t = quillmarsh::update::testing;
using quillmarsh::Json;
using quillmarsh::testing::list_names;
using quillmarsh::testing::read_text;
using quillmarsh::testing::TempDir;
using quillmarsh::testing::write_text;
using M = t::Member;
using ::testing::StartsWith;

namespace {

// lstat reports a link itself and not its target. The mask keeps the setuid, setgid and sticky
// bits, so a test sees them if they survive.
mode_t mode_of(const fs::path& path) {
    struct stat s {};
    EXPECT_EQ(::lstat(path.c_str(), &s), 0) << path;
    return s.st_mode & 07777;
}

// umask() can only be read by changing it, so the value is taken from /proc instead. The text
// after the six characters of "Umask:" is parsed as octal; if the line is missing, the common 022
// is assumed.
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

// Everything below `root`, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
    // The iterator does not descend into linked directories, so a link to "." cannot make it loop.
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        out.push_back(it->path().lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

class ExtractTar : public ::testing::Test {
  protected:
    // sandbox/ holds the archive and the destination and nothing else, so
    // anything written outside the destination shows up in it.
    TempDir sandbox;
    fs::path archive = sandbox / "artifact.tar";
    // Not created here, because the step refuses a destination that exists. A test that extracts
    // more than once has to remove it in between.
    fs::path dest = sandbox / "dest";

    // The step's failure detail, or "" on success.
    std::string extract() {
        // Other exception types are not caught and fail the test. On success the step's returned
        // value is checked as well.
        try {
            EXPECT_EQ(st::extract_tar(archive, dest), (Json{{"extracted", dest.string()}}));
            return "";
        } catch (const st::StepFailed& failed) {
            return failed.detail();
        }
    }
    void expect_nothing_outside_dest() {
        // The comparison is exact, so the archive and the destination must both exist when this is
        // called, even after a failed extraction.
        std::vector<std::string> names = list_names(sandbox.path());
        EXPECT_EQ(names, (std::vector<std::string>{"artifact.tar", "dest"}));
    }
};

TEST_F(ExtractTar, EveryCompressionExtractsWithTamedPermissions) {
    // No member creates etc/, so the step has to make missing parents itself. etc/conf comes
    // twice, with a hard link to its first version in between.
    const std::vector<M> members = {
        {"bin/", M::Dir, "", 0777},
        {"bin/agent", M::File, "#!/bin/sh\necho hi\n", 04755, "", 1234, 1234},
        {"etc/conf", M::File, "world writable", 0666},
        {"etc/secret", M::File, "no perms", 0000},
        {"etc/group-only", M::File, "g", 0070},
        {"etc/sticky", M::File, "s", 01777},
        {"etc/link", M::Symlink, "", 0777, "conf"},
        {"etc/hard", M::Hardlink, "", 0644, "etc/conf"},
        {"empty", M::File, "", 0644},
        {"etc/conf", M::File, "second copy wins", 0644},
    };
    for (const char* filter : {"none", "gzip", "bzip2", "xz"}) {
        SCOPED_TRACE(filter);
        fs::remove_all(dest);
        t::write_archive(archive, members, filter);
        ASSERT_EQ(extract(), "");
        EXPECT_EQ(read_text(dest / "bin/agent"), "#!/bin/sh\necho hi\n");
        // The expected file modes fit one rule: drop execute if the owner lacks it, keep only bits
        // within 0755, then add owner read and write. So 04755 gives 0755, 0000 gives 0600, and
        // 0070 goes to 0060, then 0040, then 0640.
        EXPECT_EQ(mode_of(dest / "bin/agent"), 0755);
        // A directory follows the process umask instead: with 022 the result is 0755.
        EXPECT_EQ(mode_of(dest / "bin"), 0777 & ~current_umask());
        EXPECT_EQ(mode_of(dest / "etc/secret"), 0600);
        EXPECT_EQ(mode_of(dest / "etc/group-only"), 0640);
        EXPECT_EQ(mode_of(dest / "etc/sticky"), 0755);
        EXPECT_EQ(read_text(dest / "etc/conf"), "second copy wins");
        EXPECT_EQ(mode_of(dest / "etc/conf"), 0644);
        EXPECT_EQ(fs::read_symlink(dest / "etc/link"), "conf");
        // The second etc/conf must replace the file and not write into it, or this name, which
        // shares the first file's data, would change too.
        EXPECT_EQ(read_text(dest / "etc/hard"), "world writable");  // linked before the rewrite
        EXPECT_EQ(fs::file_size(dest / "empty"), 0u);
        struct stat s {};
        ASSERT_EQ(::stat((dest / "bin/agent").c_str(), &s), 0);
        // The member records owner 1234. The check tells most when run as root, since other users
        // cannot give files away.
        EXPECT_EQ(s.st_uid, ::getuid());  // the archive's owner is not applied
        EXPECT_EQ(s.st_mtime, 1700000000);
        expect_nothing_outside_dest();
    }
}

// Names and links are judged for the whole archive before the first write. That is why several
// rows begin with a harmless ok.txt: it must not appear either.
TEST_F(ExtractTar, HostileNamesAndLinksFailBeforeAnythingIsWritten) {
    struct Row {
        const char* label;
        std::vector<M> members;
        std::string detail;
    };
    const std::string d = dest.string();
    // For a link the message names the target, not the member. In the chain rows plain text
    // arithmetic is not enough: 'a/c/../../x' looks like x in the root, but a/c is a link to ".",
    // so it stands for a; the first '..' then reaches the root and the second leaves it. In the
    // same way 'a/..' leaves because a is the root itself.
    const Row rows[] = {
        {"dot-dot",
         {{"ok.txt", M::File, "fine"}, {"../etc/x", M::File, "pwn"}},
         "archive member '../etc/x' escapes " + d},
        {"absolute",
         {{"ok.txt", M::File, "fine"}, {"/etc/x", M::File, "pwn"}},
         "archive member '/etc/x' is an absolute path"},
        {"inner dot-dot",
         {{"a/b/../../../x", M::File, "pwn"}},
         "archive member 'a/b/../../../x' escapes " + d},
        {"symlink out, then through it",
         {{"ok.txt", M::File, "fine"},
          {"evil", M::Symlink, "", 0777, "../outside"},
          {"evil/payload", M::File, "pwn"}},
         "archive member '../outside' escapes " + d},
        {"absolute symlink",
         {{"evil", M::Symlink, "", 0777, "/tmp"}},
         "archive member '/tmp' is an absolute path"},
        {"hard link to shadow",
         {{"ok.txt", M::File, "fine"}, {"shadow", M::Hardlink, "", 0644, "/etc/shadow"}},
         "archive member '/etc/shadow' is an absolute path"},
        {"hard link climbing",
         {{"shadow", M::Hardlink, "", 0644, "../../../../etc/shadow"}},
         "archive member '../../../../etc/shadow' escapes " + d},
        // Judged from the destination root: stricter than the link's meaning.
        {"relative link judged from the root",
         {{"a/b/up", M::Symlink, "", 0777, "../x"}},
         "archive member '../x' escapes " + d},
        // Link chains: each name passes on its own; followed through the links
        // earlier members make, they leave.
        {"link leaving through an earlier link",
         {{"a", M::Symlink, "", 0777, "."}, {"b", M::Symlink, "", 0777, "a/.."}},
         "archive member 'a/..' escapes " + d},
        {"link in a folder climbing through a self link",
         {{"a/", M::Dir},
          {"a/c", M::Symlink, "", 0777, "."},
          {"a/l", M::Symlink, "", 0777, "c/c/../../x"}},
         "archive member 'c/c/../../x' escapes " + d},
        {"link named through a self link",
         {{"a/", M::Dir},
          {"a/c", M::Symlink, "", 0777, "."},
          {"a/c/c/l", M::Symlink, "", 0777, "c/c/../../x"}},
         "archive member 'c/c/../../x' escapes " + d},
        {"file named through a self link",
         {{"a/", M::Dir}, {"a/c", M::Symlink, "", 0777, "."}, {"a/c/../../x", M::File, "pwn"}},
         "archive member 'a/c/../../x' escapes " + d},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        fs::remove_all(dest);
        t::write_archive(archive, row.members, "gzip");
        EXPECT_EQ(extract(), row.detail);
        // The destination is created even though the archive is refused, but it stays empty.
        EXPECT_TRUE(fs::is_directory(dest));
        EXPECT_TRUE(tree(dest).empty()) << "something was written";
        expect_nothing_outside_dest();
    }
}

// The counterpart of the chain rows above: links as such are fine so long as every step stays
// inside. This keeps the check from simply refusing any path that crosses a link.
TEST_F(ExtractTar, WritingThroughALinkThatStaysInsideIsAllowed) {
    t::write_archive(archive,
                     {{"v1/", M::Dir},
                      {"current", M::Symlink, "", 0777, "v1"},
                      {"current/file", M::File, "data"},
                      {"v1/self", M::Symlink, "", 0777, "."},
                      {"v1/self/self/up", M::Symlink, "", 0777, "file"},
                      {"current/self/twice", M::File, "more"}},
                     "none");
    EXPECT_EQ(extract(), "");
    EXPECT_EQ(read_text(dest / "v1/file"), "data");
    // v1/self is v1 itself, so v1/self/self/up is created as v1/up. It links to file beside it,
    // and reading it gives the content of v1/file.
    EXPECT_EQ(read_text(dest / "v1/up"), "data");
    EXPECT_EQ(read_text(dest / "v1/twice"), "more");
}

// Unlike names and links, the kind of a member is judged when its turn comes, so the file before
// it has already been written.
TEST_F(ExtractTar, SpecialFilesAreRefusedDuringExtraction) {
    for (M::Kind kind : {M::Fifo, M::CharDevice, M::BlockDevice}) {
        fs::remove_all(dest);
        t::write_archive(archive, {{"first.txt", M::File, "kept"}, {"node", kind}}, "bzip2");
        EXPECT_EQ(extract(), "archive is unreadable: archive member 'node' is a special file");
        EXPECT_EQ(read_text(dest / "first.txt"), "kept");  // what was extracted stays
        // symlink_status looks at the entry itself, so even a dangling link left under this name
        // would be noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "node")));
        expect_nothing_outside_dest();
    }
}

// Four failures one after another: a destination that exists, a file that is no archive, a
// truncated archive and a missing one.
TEST_F(ExtractTar, ExistingDestinationAndUnreadableArchives) {
    t::write_archive(archive, {{"x", M::File, "x"}});
    fs::create_directories(dest);
    EXPECT_EQ(extract(), dest.string() + " already exists");

    fs::remove_all(dest);
    write_text(archive, "this is not an archive at all, not even close..........");
    // The rest of the message gives the cause and is left open, so its exact wording does not
    // matter here.
    EXPECT_THAT(extract(), StartsWith("archive is unreadable: "));

    // A gzip stream cut short.
    fs::remove_all(dest);
    t::write_archive(archive, {{"big", M::File, std::string(200000, 'z') + "tail"}}, "gzip");
    const std::string whole = read_text(archive);
    // Half of the compressed bytes are kept, so the file still begins as valid gzip and the error
    // shows up only while reading on.
    write_text(archive, whole.substr(0, whole.size() / 2));
    EXPECT_THAT(extract(), StartsWith("archive is unreadable: "));

    fs::remove_all(dest);
    fs::remove(archive);
    EXPECT_THAT(extract(), StartsWith("archive is unreadable: "));
    write_text(archive, "");  // leave the sandbox as the helper expects
    // This also shows that the destination is made before the archive is opened, since it exists
    // although the archive was missing.
    expect_nothing_outside_dest();
}

// Runs the same step from its JSON description: the action name selects it, src and dst become its
// arguments, and the outcome is filed under the step's own name, "unpack".
TEST_F(ExtractTar, ThroughTheExecutor) {
    t::write_archive(archive, {{"x", M::File, "x"}}, "xz");
    Json result = st::execute(Json::array(
        {{{"name", "unpack"}, {"action", "extract-tar"}, {"src", archive}, {"dst", dest}}}));
    EXPECT_EQ(result["ok"], true) << result.dump();
    EXPECT_EQ(result["results"]["unpack"]["extracted"], dest.string());
}

}  // namespace
