// Every shipped program is read with ldd; a GPL-only library among what it
// loads would put the program under the GPL when shipped. The libraries the
// programs link themselves are compared with the licence catalogue, both ways:
// a library linked without a row (its notice would be missing) and a row
// claiming a library no program links (the documents would be wrong) fail.
// Libraries a program loads only when a path needs them (dlopen) are read the
// same way, since ldd on the program does not list them, and no program may
// link one of them. The parsers are
// checked on fixed tool output first, so a broken pattern cannot pass silently.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue.h"
#include "platform/linux/secret_service_store.h"
#include "platform/posix/command_runner.h"
#include "support/bundle.h"
#include "support/regex_match.h"
#include "update/steps.h"

namespace {

// Libraries whose licence is the GPL without a linking exception (Debian's
// copyright files): nftables and its netlink layer, the iptables libraries,
// readline, binutils' libraries, cryptsetup and the GPL numerics libraries.
const char* const GPL_ONLY =
    R"(^(libnftables|libnftnl|libxtables|libip4tc|libip6tc|libiptc|libreadline|libhistory|)"
    R"(libbfd|libopcodes|libctf|libcryptsetup|libgsl|libfftw3|libmysqlclient|libpoppler|)"
    R"(libwireguard)(\.|-|_))";

// One ldd line: the library's name (its file name for the loader, which ldd
// names by path) and where it was found ("not found" when it was not).
struct LddEntry {
    std::string name;
    std::string resolved;
};

std::vector<LddEntry> ldd_entries(const std::string& ldd_output) {
    std::vector<LddEntry> entries;
    std::istringstream in(ldd_output);
    std::string line;
    while (std::getline(in, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        LddEntry entry;
        entry.name = line.substr(start, line.find_first_of(" \t", start) - start);
        if (const auto slash = entry.name.rfind('/'); slash != std::string::npos) {
            entry.resolved = entry.name;
            entry.name = entry.name.substr(slash + 1);
        }
        if (const auto arrow = line.find("=> "); arrow != std::string::npos) {
            const auto from = arrow + 3;
            entry.resolved = line.substr(from, line.find_first_of(" \t", from) - from);
        }
        entries.push_back(entry);
    }
    return entries;
}

// The GPL-only libraries named in ldd's output.
std::vector<std::string> gpl_only(const std::string& ldd_output) {
    std::vector<std::string> found;
    for (const auto& entry : ldd_entries(ldd_output))
        if (quillmarsh::testing::regex_search(entry.name, GPL_ONLY)) found.push_back(entry.name);
    return found;
}

// The libraries a program names itself (its dynamic section's NEEDED entries,
// from `objdump -p`): ldd lists those and everything they load in turn, which
// are the direct libraries' own dependencies, not the agent's.
std::vector<std::string> needed(const std::string& objdump_output) {
    std::vector<std::string> out;
    std::istringstream in(objdump_output);
    std::string word, name;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (fields >> word >> name && word == "NEEDED") out.push_back(name);
    }
    return out;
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

TEST(LinkedLicences, ParsersReadToolOutput) {
    const auto entries = ldd_entries(
        "\tlinux-vdso.so.1 (0x00007ffd)\n"
        "\tlibcurl.so.4 => /lib/x86_64-linux-gnu/libcurl.so.4 (0x00007f)\n"
        "\tlibgone.so.1 => not found\n"
        "\t/lib64/ld-linux-x86-64.so.2 (0x00007f)\n");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].name, "libcurl.so.4");
    EXPECT_EQ(entries[1].resolved, "/lib/x86_64-linux-gnu/libcurl.so.4");
    EXPECT_EQ(entries[2].resolved, "not");
    EXPECT_EQ(entries[3].name, "ld-linux-x86-64.so.2");
    EXPECT_EQ(entries[3].resolved, "/lib64/ld-linux-x86-64.so.2");
    EXPECT_EQ(needed("Dynamic Section:\n  NEEDED               libspdlog.so.1.10\n"
                     "  NEEDED               libc.so.6\n  RUNPATH              /x\n"),
              (std::vector<std::string>{"libspdlog.so.1.10", "libc.so.6"}));
}

// Every library a shipped program links has a catalogue row, and every row
// that says it is linked is linked by some program.
TEST(LinkedLicences, CatalogueMatchesWhatTheProgramsLink) {
    namespace lic = quillmarsh::licensing;
    const auto ldd = quillmarsh::os_posix::find_program("ldd");
    const auto objdump = quillmarsh::os_posix::find_program("objdump");
    if (!ldd || !objdump) GTEST_SKIP() << "ldd or objdump is missing";

    std::map<std::string, std::string> owner;  // soname -> catalogue row
    std::set<std::string> opened_at_run_time;  // sonames no program may link
    std::set<std::string> rows;
    for (const auto& d : lic::LINUX_DELIVERY()) {
        EXPECT_TRUE(rows.insert(d.component).second) << d.component;
        for (const auto& soname : d.sonames) {
            owner[soname] = d.component;
            if (d.how == lic::Delivery::LoadedAtRunTime) opened_at_run_time.insert(soname);
        }
        EXPECT_EQ(d.sonames.empty(),
                  d.how != lic::Delivery::SharedLibrary && d.how != lic::Delivery::LoadedAtRunTime)
            << d.component;
    }
    // Every row that ships on Linux says how, and only those rows do.
    for (const auto& c : lic::distributed_components()) {
        const bool on_linux = c.platforms.empty() || c.platforms.count("linux");
        EXPECT_EQ(rows.count(c.name) == 1, on_linux) << c.name;
        rows.erase(c.name);
    }
    EXPECT_TRUE(rows.empty()) << "delivery entries without a shipped row: "
                              << ::testing::PrintToString(rows);

    std::set<std::string> linked_rows;
    for (const auto& program : shipped_programs()) {
        const auto dynamic = quillmarsh::os_posix::run_command({*objdump, "-p", program});
        ASSERT_TRUE(dynamic.ok()) << program << ": " << dynamic.err;
        const auto loaded = quillmarsh::os_posix::run_command({*ldd, program});
        ASSERT_TRUE(loaded.ok()) << program << ": " << loaded.err;
        std::map<std::string, std::string> resolved;
        for (const auto& entry : ldd_entries(loaded.out)) resolved[entry.name] = entry.resolved;
        const auto direct = needed(dynamic.out);
        EXPECT_FALSE(direct.empty()) << program;
        for (const auto& soname : direct) {
            EXPECT_EQ(resolved[soname].rfind('/', 0), 0u)
                << program << " links " << soname << ", which does not load";
            // Opened when a path first needs it: linking it would map it,
            // and all it brings in, into every idle service.
            EXPECT_EQ(opened_at_run_time.count(soname), 0u)
                << program << " links " << soname
                << ", which the catalogue says is opened at run time, when first needed";
            const auto it = owner.find(soname);
            if (it == owner.end()) {
                ADD_FAILURE() << program << " links " << soname
                              << ", which no catalogue row names (core/licensing)";
                continue;
            }
            linked_rows.insert(it->second);
        }
    }
    for (const auto& d : lic::LINUX_DELIVERY()) {
        if (d.how != lic::Delivery::SharedLibrary) continue;
        if (d.component == "Qt" && !QM_HAS_DESKTOP) continue;  // a tree built without Qt
        EXPECT_TRUE(linked_rows.count(d.component))
            << d.component << " is catalogued as linked, but no shipped program links it";
    }
}

// Libraries the programs open when a path first needs them: libsecret (and
// through it GLib) for a Secret Service, libarchive to unpack an update, libzip
// to zip a support bundle. Each, with everything it pulls in, must pass the
// same check, and the catalogue must say so.
TEST(LinkedLicences, NoLibraryLoadedAtRunTimeLoadsAGplOnlyLibrary) {
    const auto ldd = quillmarsh::os_posix::find_program("ldd");
    if (!ldd) GTEST_SKIP() << "ldd is missing";
    const std::vector<std::string> opened{quillmarsh::os_linux::SECRET_SERVICE_LIBRARY,
                                          quillmarsh::update::steps::ARCHIVE_LIBRARY,
                                          quillmarsh::support::ZIP_LIBRARY};
    std::string everything;  // what all of them load, one ldd listing after another
    for (const auto& soname : opened) {
        void* handle = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << ::dlerror();
        struct link_map* map = nullptr;
        ASSERT_EQ(::dlinfo(handle, RTLD_DI_LINKMAP, &map), 0) << ::dlerror();
        const std::string path = map->l_name;
        ::dlclose(handle);
        const auto listed = quillmarsh::os_posix::run_command({*ldd, path});
        ASSERT_TRUE(listed.ok()) << path << ": " << listed.err;
        EXPECT_EQ(gpl_only(listed.out), std::vector<std::string>{}) << path;
        if (soname == quillmarsh::os_linux::SECRET_SERVICE_LIBRARY) {
            EXPECT_NE(listed.out.find("libglib-2.0"), std::string::npos) << listed.out;
        }
        everything += listed.out;
    }
    // Every library of a row loaded at run time is one opened or one they
    // bring in, and each one opened has such a row.
    namespace lic = quillmarsh::licensing;
    std::set<std::string> catalogued;
    for (const auto& d : lic::LINUX_DELIVERY()) {
        if (d.how != lic::Delivery::LoadedAtRunTime) continue;
        for (const auto& soname : d.sonames) {
            catalogued.insert(soname);
            if (std::find(opened.begin(), opened.end(), soname) != opened.end()) continue;
            EXPECT_NE(everything.find(soname), std::string::npos)
                << d.component << ": " << soname << " is not among what the opened libraries load";
        }
    }
    for (const auto& soname : opened) {
        EXPECT_EQ(catalogued.count(soname), 1u)
            << soname << " has no catalogue row loaded at run time";
    }
}

}  // namespace
