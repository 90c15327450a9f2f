// What a first connect needs from a Linux host, read from folders the test
// writes and graded into the self-check's sentences.
#include "platform/linux/host_readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ol = quillmarsh::os_linux;
using quillmarsh::Json;

// Gives "absent" for a missing item, so the comparison in the test fails with a readable word.
std::string readiness_status(const Json& graded, const std::string& name) {
    for (const auto& item : graded)
        if (item["name"] == name) return item["status"].get<std::string>();
    return "absent";
}

// Every row starts from a host that has everything and changes only what it names, so the graded
// status can be traced to that change.
TEST(HostReadiness, EachMissingPieceIsNamedAndNothingUnknownPasses) {
    // kernel_wireguard_loadable is not set here. The row with the hidden module list relies on
    // that: it clears only the loaded flag and expects "unchecked", while the rows that set
    // loadable to false have a definite no and depend on wireguard-go.
    ol::HostFacts ready;
    ready.kernel_wireguard_loaded = true;
    ready.resolver_manager = "openresolv";
    ready.src_valid_mark = true;
    ready.wg = ready.nft = ready.ip = true;
    struct Case {
        const char* what;
        std::function<void(ol::HostFacts&)> change;
        const char* name;
        const char* status;
        const char* says;  // a piece of the sentence
    };
    for (const Case& c : std::vector<Case>{
             {"everything there", [](ol::HostFacts&) {}, "wireguard", "ok", "loaded"},
             {"wireguard-go instead of the module",
              [](ol::HostFacts& f) {
                  f.kernel_wireguard_loaded = false;
                  f.kernel_wireguard_loadable = false;
                  f.wireguard_go = true;
              },
              "wireguard", "ok", "wireguard-go"},
             {"no module, no wireguard-go",
              [](ol::HostFacts& f) {
                  f.kernel_wireguard_loaded = false;
                  f.kernel_wireguard_loadable = false;
              },
              "wireguard", "fail", "Install the wireguard-go package"},
             {"module list hidden, no wireguard-go",
              [](ol::HostFacts& f) { f.kernel_wireguard_loaded = false; }, "wireguard", "unchecked",
              "wireguard-go"},
             {"no resolver manager", [](ol::HostFacts& f) { f.resolver_manager.clear(); },
              "resolver", "fail", "systemd-resolved or openresolv"},
             {"src_valid_mark off", [](ol::HostFacts& f) { f.src_valid_mark = false; },
              "src_valid_mark", "fail", "/usr/lib/sysctl.d/quillmarsh-agent.conf"},
             {"src_valid_mark unreadable", [](ol::HostFacts& f) { f.src_valid_mark.reset(); },
              "src_valid_mark", "unchecked", "could not be read"},
             {"nft missing", [](ol::HostFacts& f) { f.nft = false; }, "programs", "fail",
              "nft (package nftables)"}}) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each row, so no change carries over into the next one.
        ol::HostFacts facts = ready;
        c.change(facts);
        const Json graded = ol::grade_host_readiness(facts);
        // The four are wireguard, resolver, src_valid_mark and programs. They are graded on every
        // host, also when nothing is wrong.
        ASSERT_EQ(graded.size(), 4u);
        EXPECT_EQ(readiness_status(graded, c.name), c.status);
        // This loop checks nothing if the item is missing, but the status check above has then
        // already failed with "absent".
        for (const auto& item : graded) {
            if (item["name"] != c.name) continue;
            EXPECT_NE(item["detail"].get<std::string>().find(c.says), std::string::npos)
                << item.dump();
        }
    }
}

// Reads the same folders three times as they fill up: first empty, then with a loadable module and
// openresolv, and last with a loaded module and systemd-resolved. Every path is set in the
// options, so the host's own state does not decide the answers.
TEST(HostReadiness, FactsAreReadFromTheHostsFolders) {
    quillmarsh::testing::TempDir dir;
    ol::HostFactsOptions options;
    options.sys_module = dir / "module";
    options.modules_root = dir / "modules";
    options.src_valid_mark = dir / "src_valid_mark";
    options.resolved_socket = dir / "resolve.sock";
    options.search_path = (dir / "bin").string();
    fs::create_directories(dir / "module");
    fs::create_directories(dir / "bin");

    // Nothing there: no module folder for this kernel is an answer.
    ol::HostFacts facts = ol::read_host_facts(options);
    EXPECT_FALSE(facts.kernel_wireguard_loaded);
    EXPECT_EQ(facts.kernel_wireguard_loadable, false);
    EXPECT_FALSE(facts.wireguard_go);
    EXPECT_EQ(facts.resolver_manager, "");
    // A missing file gives no value at all, which is kept apart from the false that a "0" gives
    // further down.
    EXPECT_FALSE(facts.src_valid_mark.has_value());
    EXPECT_FALSE(facts.wg || facts.nft || facts.ip);

    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    // Module folders are named after the running kernel's release, so the test has to ask uname
    // for the name that the code will look up.
    fs::create_directories(dir / "modules" / names.release);
    // The module stands before the colon with a compressed suffix, .ko.xz, and has to be
    // recognised in that form too.
    quillmarsh::testing::write_text(dir / "modules" / names.release / "modules.dep",
                                    "kernel/drivers/net/wireguard/wireguard.ko.xz: "
                                    "kernel/lib/crypto/libcurve25519-generic.ko.xz\n");
    quillmarsh::testing::write_text(dir / "src_valid_mark", "0\n");
    // Being found and executable is what counts for these scripts. resolvectl is left out on
    // purpose here, so that resolvconf decides the resolver manager.
    for (const char* program : {"wireguard-go", "resolvconf", "wg", "nft", "ip"}) {
        quillmarsh::testing::write_text(dir / "bin" / program, "#!/bin/sh\n");
        fs::permissions(dir / "bin" / program, fs::perms::owner_all);
    }
    facts = ol::read_host_facts(options);
    EXPECT_EQ(facts.kernel_wireguard_loadable, true);
    EXPECT_TRUE(facts.wireguard_go);
    EXPECT_EQ(facts.resolver_manager, "openresolv");
    EXPECT_EQ(facts.src_valid_mark, false);
    EXPECT_TRUE(facts.wg && facts.nft && facts.ip);

    // systemd-resolved answering on its socket wins over resolvconf.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated whatever its
    // length.
    std::strncpy(address.sun_path, options.resolved_socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    quillmarsh::testing::write_text(dir / "bin" / "resolvectl", "#!/bin/sh\n");
    fs::permissions(dir / "bin" / "resolvectl", fs::perms::owner_all);
    // A folder with the module's name under sys_module is what marks it as loaded; it wins no
    // matter what modules.dep says.
    fs::create_directories(dir / "module" / "wireguard");
    quillmarsh::testing::write_text(dir / "src_valid_mark", "1\n");
    facts = ol::read_host_facts(options);
    ::close(fd);
    EXPECT_EQ(facts.resolver_manager, "systemd-resolved");
    EXPECT_TRUE(facts.kernel_wireguard_loaded);
    EXPECT_EQ(facts.src_valid_mark, true);
}

}  // namespace
