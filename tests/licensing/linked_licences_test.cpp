// Every shipped program is read with ldd; a GPL-only library among what it
// loads would put the program under the GPL when shipped. The classifier is
// checked on fixed ldd lines first, so a broken pattern cannot pass silently.
// Libraries a program loads only when a path needs them (dlopen) are read the
// same way, since ldd on the program does not list them.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "os_specific/linux/secret_service_store.h"
#include "os_specific/posix/command_runner.h"

namespace {

// Libraries whose licence is the GPL without a linking exception (Debian's
// copyright files): nftables and its netlink layer, the iptables libraries,
// readline, binutils' libraries, cryptsetup and the GPL numerics libraries.
const std::regex& GPL_ONLY() {
    static const std::regex pattern(
        R"(^(libnftables|libnftnl|libxtables|libip4tc|libip6tc|libiptc|libreadline|libhistory|)"
        R"(libbfd|libopcodes|libctf|libcryptsetup|libgsl|libfftw3|libmysqlclient|libpoppler|)"
        R"(libwireguard)(\.|-|_))");
    return pattern;
}

// The GPL-only libraries named in ldd's output.
std::vector<std::string> gpl_only(const std::string& ldd_output) {
    std::vector<std::string> found;
    std::istringstream in(ldd_output);
    std::string line;
    while (std::getline(in, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        std::string name = line.substr(start, line.find_first_of(" \t", start) - start);
        if (const auto slash = name.rfind('/'); slash != std::string::npos)
            name = name.substr(slash + 1);
        if (std::regex_search(name, GPL_ONLY())) found.push_back(name);
    }
    return found;
}

std::vector<std::string> shipped_programs() {
    std::vector<std::string> out;
    std::istringstream in(QM_SHIPPED_PROGRAMS);
    std::string path;
    while (std::getline(in, path, ':'))
        if (!path.empty()) out.push_back(path);
    return out;
}

TEST(LinkedLicences, ClassifierFlagsOnlyGplLibraries) {
    const struct {
        const char* line;
        bool flagged;
    } cases[] = {
        {"\tlibnftables.so.1 => /lib/x86_64-linux-gnu/libnftables.so.1 (0x00007f)", true},
        {"\tlibnftnl.so.11 => /lib/x86_64-linux-gnu/libnftnl.so.11 (0x00007f)", true},
        {"\tlibxtables.so.12 => /lib/x86_64-linux-gnu/libxtables.so.12 (0x00007f)", true},
        {"\tlibreadline.so.8 => /lib/x86_64-linux-gnu/libreadline.so.8 (0x00007f)", true},
        {"\t/lib64/libbfd-2.40-system.so (0x00007f)", true},
        // LGPL, MIT, BSD, Apache and runtime-exception libraries are fine.
        {"\tlibsecret-1.so.0 => /lib/x86_64-linux-gnu/libsecret-1.so.0 (0x00007f)", false},
        {"\tlibglib-2.0.so.0 => /lib/x86_64-linux-gnu/libglib-2.0.so.0 (0x00007f)", false},
        {"\tlibmnl.so.0 => /lib/x86_64-linux-gnu/libmnl.so.0 (0x00007f)", false},
        {"\tlibgcc_s.so.1 => /lib/x86_64-linux-gnu/libgcc_s.so.1 (0x00007f)", false},
        {"\tlibstdc++.so.6 => /lib/x86_64-linux-gnu/libstdc++.so.6 (0x00007f)", false},
        {"\tlibcurl.so.4 => /lib/x86_64-linux-gnu/libcurl.so.4 (0x00007f)", false},
        {"\tlinux-vdso.so.1 (0x00007ffd)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(gpl_only(c.line).empty(), !c.flagged) << c.line;
}

TEST(LinkedLicences, NoShippedProgramLoadsAGplOnlyLibrary) {
    const auto ldd = quillmarsh::os_posix::find_program("ldd");
    if (!ldd) GTEST_SKIP() << "ldd is missing";
    const auto programs = shipped_programs();
    ASSERT_FALSE(programs.empty());
    for (const auto& program : programs) {
        ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program;
        const auto listed = quillmarsh::os_posix::run_command({*ldd, program});
        ASSERT_TRUE(listed.ok()) << program << ": " << listed.err;
        EXPECT_NE(listed.out.find("libc.so"), std::string::npos) << listed.out;
        EXPECT_EQ(gpl_only(listed.out), std::vector<std::string>{}) << program;
    }
}

// The Secret Service store loads libsecret, and through it GLib, when it first
// connects: that library and everything it pulls in must pass the same check.
TEST(LinkedLicences, NoLibraryLoadedAtRunTimeLoadsAGplOnlyLibrary) {
    const auto ldd = quillmarsh::os_posix::find_program("ldd");
    if (!ldd) GTEST_SKIP() << "ldd is missing";
    void* handle = ::dlopen(quillmarsh::os_linux::SECRET_SERVICE_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    struct link_map* map = nullptr;
    ASSERT_EQ(::dlinfo(handle, RTLD_DI_LINKMAP, &map), 0) << ::dlerror();
    const std::string path = map->l_name;
    ::dlclose(handle);
    const auto listed = quillmarsh::os_posix::run_command({*ldd, path});
    ASSERT_TRUE(listed.ok()) << path << ": " << listed.err;
    EXPECT_NE(listed.out.find("libglib-2.0"), std::string::npos) << listed.out;
    EXPECT_EQ(gpl_only(listed.out), std::vector<std::string>{}) << path;
}

}  // namespace
