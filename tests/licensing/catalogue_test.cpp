// The licence catalogue: SPDX splitting and display names, the obligation
// queries, the compiled-in texts and the documents the build renders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "catalogue.h"
#include "documents.h"
#include "platform/posix/command_runner.h"
#include "support/test_support.h"
#include "utils/constants.h"

namespace fs = std::filesystem;
using namespace quillmarsh::licensing;

namespace {

using Atoms = std::vector<std::string>;

// Builds a minimal row for the tests below. An empty platform set stands for every platform. The
// category stays CATEGORY_LIBRARIES even when build_only is true, a pairing the shipped catalogue
// must not contain, so these rows suit the queries but not the completeness checks. Other fields
// keep Component's defaults, and a test that needs them sets them itself.
Component record(std::string name, std::string licence, bool build_only = false,
                 std::set<std::string> platforms = {}) {
    Component c;
    c.name = std::move(name);
    c.version = "1.0";
    c.license_id = std::move(licence);
    c.url = "https://example.org/";
    c.description = "test";
    c.category = CATEGORY_LIBRARIES;
    c.platforms = std::move(platforms);
    c.build_only = build_only;
    return c;
}

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened gives
// an empty string rather than an error, so callers check existence first or compare with a text
// known not to be empty.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

// The expected lists fix three rules: atoms come in order of first appearance, a repeated atom is
// kept once, and WITH splits like AND and OR, so an exception becomes an atom that needs its own
// name and text. Lower-case "or" is no operator, which leaves "MIT or Apache-2.0" as one atom,
// spaces included.
TEST(SpdxAtoms, SplitOnOperatorsOnly) {
    const struct {
        const char* expression;
        Atoms atoms;
    } cases[] = {
        {"MIT", {"MIT"}},
        {"", {}},
        {"   ", {}},
        {"MIT OR MIT", {"MIT"}},
        {"Apache-2.0 OR BSD-3-Clause", {"Apache-2.0", "BSD-3-Clause"}},
        {"(Apache-2.0 OR BSD-3-Clause)", {"Apache-2.0", "BSD-3-Clause"}},
        // Every enclosing parenthesis goes, not only one on each end.
        {"((MIT))", {"MIT"}},
        {"( MIT OR (Apache-2.0 AND (BSD-2-Clause)) )", {"MIT", "Apache-2.0", "BSD-2-Clause"}},
        {"GPL-2.0-or-later WITH Bootloader-exception",
         {"GPL-2.0-or-later", "Bootloader-exception"}},
        {"LGPL-3.0-only OR GPL-2.0-only OR LGPL-3.0-only", {"LGPL-3.0-only", "GPL-2.0-only"}},
        // Operators are upper case and stand between white space.
        {"MIT or Apache-2.0", {"MIT or Apache-2.0"}},
        {"MIT\tAND\nZlib", {"MIT", "Zlib"}},
        {"ORACLE-X", {"ORACLE-X"}},
    };
    for (const auto& c : cases) EXPECT_EQ(spdx_atoms(c.expression), c.atoms) << c.expression;
}

TEST(SpdxDisplayName, ReplacesWholeAtomsInOnePass) {
    const struct {
        const char* expression;
        const char* shown;
    } cases[] = {
        {"Apache-2.0 OR BSD-3-Clause", "Apache License 2.0 OR BSD 3-Clause"},
        {"MIT-CMU", "MIT-CMU License"},
        {"MIT AND MIT-CMU", "MIT License AND MIT-CMU License"},
        {"(MIT OR curl)", "(MIT License OR curl License)"},
        {"GPL-2.0-or-later WITH Unknown-exception", "GNU GPL v2.0+ WITH Unknown-exception"},
        {"Unknown-1.0", "Unknown-1.0"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(spdx_display_name(c.expression), c.shown) << c.expression;

    // A display name that contains another identifier is not rewritten again.
    const LicenceTable names{{"A", "B Licence"}, {"B", "Bee"}, {"Bee", "wrong"}};
    // A becomes "B Licence" and B becomes "Bee". Feeding results back through the table would turn
    // the first into "Bee Licence" and the second into "wrong".
    EXPECT_EQ(spdx_display_name("A OR B", names), "B Licence OR Bee");
    // The same atoms in the other order, so that a pass which happens to work for one order only
    // is caught.
    EXPECT_EQ(spdx_display_name("B AND A", names), "Bee AND B Licence");
}

TEST(SpdxHeader, FirstAtomWithABlurb) {
    // Unknown-1.0 has no blurb, so the search moves on to the next atom instead of giving up at
    // the first.
    EXPECT_EQ(spdx_header("Unknown-1.0 OR MIT"), SPDX_LICENSE_HEADERS().at("MIT"));
    EXPECT_EQ(spdx_header("Unknown-1.0"), "");
    EXPECT_EQ(spdx_header(""), "");
    EXPECT_NE(spdx_header("Wintun-Prebuilt").find("wintun.h"), std::string::npos);
}

TEST(Catalogue, PlatformLabel) {
    EXPECT_EQ(record("Wintun", "Wintun-Prebuilt", false, {"windows"}).platform_label(), "windows");
    EXPECT_EQ(record("x", "MIT").platform_label(), "all platforms");
    // The names pass through a std::set, so the label is sorted whatever order the row lists them
    // in.
    EXPECT_EQ(record("x", "MIT", false, {"windows", "linux", "macos"}).platform_label(),
              "linux, macos, windows");
}

TEST(Catalogue, MissingTextsCountOnlyShippedComponents) {
    const Catalogue linux_rows = for_platform("linux");
    EXPECT_EQ(missing_license_texts(linux_rows), Atoms{});
    // Wintun's licence is in no Debian package: it comes with the pinned
    // Wintun release, and until the build is given it the Windows documents
    // lack exactly that text.
    const Atoms windows_missing = missing_license_texts(for_platform("windows"));
    // Both outcomes are accepted because the compiled-in table may or may not hold this text. Any
    // other missing licence still fails.
    EXPECT_EQ(windows_missing,
              LICENSE_TEXTS().count("Wintun-Prebuilt") ? Atoms{} : Atoms{"Wintun-Prebuilt"});

    // The shipped catalogue without the text of one licence it ships.
    LicenceTable texts = LICENSE_TEXTS();
    // The table is a copy, so erasing here does not disturb the compiled-in texts that other tests
    // read.
    texts.erase("BSD-2-Clause");
    EXPECT_EQ(missing_license_texts(linux_rows, texts), Atoms{"BSD-2-Clause"});
    // An entry that is present but empty must count as missing, just like an absent key. Otherwise
    // a blank licence file could ship unnoticed.
    texts["BSD-2-Clause"] = "";
    EXPECT_EQ(missing_license_texts(linux_rows, texts), Atoms{"BSD-2-Clause"});

    // A licence used only by a build-only tool needs no text.
    const Catalogue small{record("lib", "MIT"), record("tool", "Zlib", true)};
    EXPECT_EQ(missing_license_texts(small, {{"MIT", "text"}}), Atoms{});
    // The reverse case: Zlib's text is there but only the build-only tool uses it, while the
    // shipped lib lacks MIT's, so MIT alone is reported.
    EXPECT_EQ(missing_license_texts(small, {{"Zlib", "text"}}), Atoms{"MIT"});
}

// One row for each kind of obligation, plus a GPL compiler that is build-only and so must stay out
// of every result below.
TEST(Catalogue, ObligationQueries) {
    Component wintun = record("Wintun", "Wintun-Prebuilt", false, {"windows"});
    wintun.osi_approved = false;
    wintun.redistribution_condition = "only through wintun.h";
    const Catalogue all{record("loader", "GPL-2.0-or-later WITH Bootloader-exception"),
                        record("tray", "LGPL-3.0-or-later"), record("json", "MIT"),
                        record("compiler", "GPL-3.0-or-later", true), wintun};
    auto names = [](const Catalogue& list) {
        std::vector<std::string> out;
        for (const auto& c : list) out.push_back(c.name);
        return out;
    };
    // An exception does not take the loader off the copyleft list, and the LGPL counts as copyleft
    // too.
    EXPECT_EQ(names(copyleft_components(all)), (std::vector<std::string>{"loader", "tray"}));
    EXPECT_EQ(names(non_osi_components(all)), std::vector<std::string>{"Wintun"});
    EXPECT_EQ(names(conditional_components(all)), std::vector<std::string>{"Wintun"});
    // Five rows less the build-only compiler.
    EXPECT_EQ(names(distributed_components(all)).size(), 4u);
    const auto unique = get_unique_licenses(all);
    // The four distributed rows give five licences because the loader's expression holds two
    // atoms: Bootloader-exception, GPL-2.0-or-later, LGPL-3.0-or-later, MIT and Wintun-Prebuilt.
    // The compiler's GPL-3.0-or-later is not among them. The list is sorted by identifier, which
    // the checks on its two ends rely on.
    ASSERT_EQ(unique.size(), 5u);
    EXPECT_EQ(unique.front().first, "Bootloader-exception");
    EXPECT_EQ(unique.back(), (std::pair<std::string, std::string>{
                                 "Wintun-Prebuilt", SPDX_LICENSE_NAMES().at("Wintun-Prebuilt")}));
    // An atom whose text is empty is left out, not returned with a blank text.
    const auto texts = license_texts_for("MIT OR Unknown-1.0", {{"MIT", "m"}, {"Unknown-1.0", ""}});
    EXPECT_EQ(texts, (std::vector<std::pair<std::string, std::string>>{{"MIT", "m"}}));
}

TEST(Catalogue, ShippedRowsAreCompleteAndInCategoryOrder) {
    const auto by_category = get_components_by_category();
    // Checked before the loop, which indexes both lists with the same counter.
    ASSERT_EQ(by_category.size(), CATEGORY_ORDER().size());
    for (std::size_t i = 0; i < by_category.size(); ++i) {
        EXPECT_EQ(by_category[i].first, CATEGORY_ORDER()[i]);
        EXPECT_TRUE(CATEGORY_LABELS().count(by_category[i].first));
    }
    std::set<std::string> names;
    for (const auto& c : ALL_COMPONENTS()) {
        // Names must be unique because the delivery tables refer to rows by name alone.
        EXPECT_TRUE(names.insert(c.name).second) << "two rows named " << c.name;
        EXPECT_FALSE(c.version.empty() || c.url.empty() || c.description.empty()) << c.name;
        // The flag and the category state the same fact twice. A row where they disagree would be
        // grouped as a build tool yet treated as shipped, or the reverse.
        EXPECT_EQ(c.build_only, c.category == CATEGORY_BUILD) << c.name;
        // The remaining fields feed the notices, which build-only tools do not get.
        if (c.build_only) continue;
        EXPECT_FALSE(c.copyright_holder.empty()) << c.name;
        EXPECT_FALSE(c.header().empty()) << c.name;
        // Each atom needs a display name, or the raw identifier would be shown in its place. The
        // header check above is weaker, since one atom with a blurb satisfies it.
        for (const auto& atom : spdx_atoms(c.license_id))
            EXPECT_TRUE(SPDX_LICENSE_NAMES().count(atom)) << c.name << ": " << atom;
    }
}

// The opening phrase may stand anywhere in the text, but the closing one must be its very end, so
// a text cut short fails even when its beginning is right.
TEST(Catalogue, TextsAreTheFullCanonicalTexts) {
    const struct {
        const char* atom;
        const char* opening;
        const char* closing;
    } cases[] = {
        {"Apache-2.0", "END OF TERMS AND CONDITIONS", "limitations under the License."},
        {"GPL-2.0-only", "GNU GENERAL PUBLIC LICENSE", "Public License instead of this License."},
        {"GPL-3.0-only", "GNU GENERAL PUBLIC LICENSE",
         "<https://www.gnu.org/licenses/why-not-lgpl.html>."},
        {"LGPL-2.1-or-later", "GNU LESSER GENERAL PUBLIC LICENSE", "That's all there is to it!"},
        {"LGPL-3.0-only", "GNU LESSER GENERAL PUBLIC LICENSE", "Library."},
        {"MIT", "Permission is hereby granted", "OTHER DEALINGS IN THE\nSOFTWARE."},
        {"BSD-3-Clause", "Redistribution and use", "SUCH DAMAGE."},
        {"BSD-2-Clause", "All rights reserved.", "SUCH DAMAGE."},
        {"GCC-exception-3.1", "GCC RUNTIME LIBRARY EXCEPTION",
         "requirements of the license of GCC."},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(LICENSE_TEXTS().count(c.atom)) << c.atom;
        const std::string& text = LICENSE_TEXTS().at(c.atom);
        EXPECT_NE(text.find(c.opening), std::string::npos) << c.atom;
        const auto end = text.find_last_not_of("\n ");
        // A text made up only of newlines and spaces has no last character, and the position
        // worked out below would then be meaningless.
        ASSERT_NE(end, std::string::npos) << c.atom;
        const std::string closing = c.closing;
        // end + 1 is the length without trailing newlines and spaces. "SUCH DAMAGE." has 12
        // characters, so in a text of 1500 such characters the comparison starts at 1488.
        EXPECT_EQ(text.substr(end + 1 - closing.size(), closing.size()), closing) << c.atom;
    }
    // Whole files are taken as Debian ships them.
    EXPECT_EQ(LICENSE_TEXTS().at("GPL-2.0-only"), read_file("/usr/share/common-licenses/GPL-2"));
}

TEST(LicensingDocuments, RenderedFromTheCatalogue) {
    const auto docs = render_documents("9.9.9", "linux");
    const Catalogue shipped = for_platform("linux");
    std::map<std::string, std::string> by_name(docs.begin(), docs.end());
    ASSERT_TRUE(by_name.count("BOM.md") && by_name.count("NOTICE.md") &&
                by_name.count("THIRD_PARTY_LICENSES.md"));
    // References to map elements stay valid when entries are added, so the lookups with operator[]
    // further down cannot invalidate these.
    const std::string &bom = by_name["BOM.md"], &notice = by_name["NOTICE.md"],
                      &third = by_name["THIRD_PARTY_LICENSES.md"];
    EXPECT_NE(bom.find("9.9.9"), std::string::npos);
    // Walks the whole catalogue, not just the Linux rows, so that rows for other platforms are
    // also proved absent.
    for (const auto& c : ALL_COMPONENTS()) {
        const bool shipped_here = c.platforms.empty() || c.platforms.count("linux");
        // The bars on both sides make the name match a whole table cell. Build-only tools do
        // belong in the bill of materials, unlike in the notice.
        EXPECT_EQ(bom.find("| " + c.name + " |") != std::string::npos, shipped_here) << c.name;
        // Build-only tools carry no notice, nor what ships on other platforms.
        const bool noticed =
            notice.find("## " + c.name + " " + c.version + "\n") != std::string::npos;
        EXPECT_EQ(noticed, shipped_here && !c.build_only) << c.name;
    }
    EXPECT_NE(notice.find(TRADEMARK_NOTICE), std::string::npos);
    for (const auto& [atom, name] : get_unique_licenses(shipped)) {
        // For a missing document operator[] yields an empty string, which fails the comparison.
        EXPECT_EQ(by_name["licenses/" + atom + ".txt"], LICENSE_TEXTS().at(atom)) << atom;
        EXPECT_NE(third.find(LICENSE_TEXTS().at(atom)), std::string::npos) << atom;
    }
    // Three fixed documents and one file for each distinct licence, so a stray extra file is
    // noticed.
    EXPECT_EQ(by_name.size(), 3 + get_unique_licenses(shipped).size());
    EXPECT_EQ(by_name.count("licenses/Wintun-Prebuilt.txt"), 0u);
    // An identifier that would name a path outside licenses/ is refused.
    EXPECT_THROW(render_documents("1", "linux", {record("x", "../../etc/passwd")},
                                  {{"../../etc/passwd", "t"}}),
                 std::invalid_argument);
}

TEST(LicensingDocuments, TheWindowsDocumentsCarryWhatShipsOnWindows) {
    LicenceTable texts = LICENSE_TEXTS();
    // emplace leaves an existing entry alone, so a build that was given the real text is tested
    // with that text, and later checks compare with texts, not with a literal.
    texts.emplace("Wintun-Prebuilt", "Prebuilt Binaries License (stand-in for the test)\n");
    const auto docs = render_documents("9.9.9", "windows", ALL_COMPONENTS(), texts);
    std::map<std::string, std::string> by_name(docs.begin(), docs.end());
    const std::string &bom = by_name["BOM.md"], &notice = by_name["NOTICE.md"];

    // Gives the table line from the name's cell to the line's end, or an empty string when there
    // is no such row, which the Linux-only check below uses as its sign of absence.
    const auto row = [&](const std::string& name) {
        const auto at = bom.find("| " + name + " |");
        return at == std::string::npos ? std::string() : bom.substr(at, bom.find('\n', at) - at);
    };
    EXPECT_NE(row("wireguard-go").find("0.0.20250522"), std::string::npos);
    EXPECT_NE(row("wireguard-go").find("run as a separate program"), std::string::npos);
    EXPECT_NE(row("Go runtime and standard library").find("BSD-3-Clause"), std::string::npos);
    EXPECT_NE(row("Wintun (prebuilt signed DLL)").find("0.14.1"), std::string::npos);
    EXPECT_NE(row("OpenSSL").find("compiled into the programs"), std::string::npos);
    EXPECT_NE(row("MinGW-w64 runtime (start-up code, libmingwex, winpthreads)").find("ZPL-2.1"),
              std::string::npos);
    // Linux's own pieces stay out.
    for (const char* linux_only :
         {"GLib", "libsecret", "wireguard-go (Debian package)", "WireGuard (Linux kernel)"})
        EXPECT_EQ(row(linux_only), "") << linux_only;

    // Wintun is not open source and ships under a condition: both are spelled out.
    const auto section = [&](const std::string& title) {
        const auto at = bom.find("## " + title);
        // The search for the next heading starts one past this one. In the last section it finds
        // none, and the oversized length that results is cut by substr to the end of the document.
        return at == std::string::npos ? std::string()
                                       : bom.substr(at, bom.find("\n## ", at + 1) - at);
    };
    EXPECT_NE(section("Not open source").find("Wintun"), std::string::npos);
    EXPECT_NE(section("Redistribution conditions").find("wintun.h"), std::string::npos);
    EXPECT_NE(notice.find("Condition: The DLL may be shipped only alongside"), std::string::npos);
    EXPECT_NE(notice.find("linked statically into each program"), std::string::npos);
    EXPECT_EQ(by_name["licenses/Wintun-Prebuilt.txt"], texts.at("Wintun-Prebuilt"));
    EXPECT_EQ(by_name["licenses/ZPL-2.1.txt"], LICENSE_TEXTS().at("ZPL-2.1"));
    EXPECT_EQ(missing_license_texts(for_platform("windows"), texts), Atoms{});

    // Every row that ships on Windows says how it gets there, and only those.
    std::set<std::string> delivered;
    for (const auto& d : WINDOWS_DELIVERY())
        EXPECT_TRUE(delivered.insert(d.component).second) << d.component;
    // Each distributed row takes its own entry out of the set: a result of 0 means a row with no
    // delivery entry, and whatever is left afterwards is an entry with no shipped row.
    for (const auto& c : distributed_components(for_platform("windows")))
        EXPECT_EQ(delivered.erase(c.name), 1u) << c.name;
    EXPECT_TRUE(delivered.empty()) << ::testing::PrintToString(delivered);
}

TEST(LicensingDocuments, TheBuildWroteThemBesideTheUiProgram) {
    const fs::path dir = QM_LICENCE_DOCS_DIR;
    // The documents are rendered afresh and compared with those on disk, so output left from an
    // older catalogue or version fails.
    for (const auto& [name, content] : render_documents(quillmarsh::constants::AGENT_VERSION)) {
        ASSERT_TRUE(fs::exists(dir / name)) << name;
        EXPECT_EQ(read_file(dir / name), content) << name;
    }
    // Both paths are resolved first, so symbolic links or ".." in either do not matter.
    EXPECT_EQ(fs::weakly_canonical(dir), fs::weakly_canonical(QM_UI_PROGRAM_DIR));
}

// The build tool that compiles the texts in stops the build on any source it
// cannot use, rather than compiling an empty or partial text.
TEST(LicenceEmbed, TakesDebianTextsAndRefusesWhatItCannotFind) {
    quillmarsh::testing::TempDir dir;
    {
        // "License: Expat" appears twice: first as a bare reference under Files, then as the
        // paragraph that holds the text, which is the one wanted. The quotation marks test
        // escaping in the generated C++. The inner block closes the stream, so the content is on
        // disk before the tool reads it.
        std::ofstream copyright(dir / "copyright");
        copyright << "Files: *\nLicense: Expat\n\nLicense: Expat\n Permission \"is\" granted.\n"
                     " .\n THE SOFTWARE IS PROVIDED AS IS.\n\nEXCEPTION START\nbody\nSTOP here\n";
    }
    const std::string copyright = (dir / "copyright").string();
    // The first case must succeed with both extraction methods in one file. Among the refusals are
    // an identifier given twice and an end marker that is never found.
    const struct {
        std::string sources;
        bool ok;
    } cases[] = {
        {"MIT | " + copyright + " | stanza | Expat\nX | " + copyright +
             " | between | EXCEPTION START | STOP",
         true},
        {"MIT | " + copyright + " | stanza | BSD-3-clause", false},  // no such paragraph
        {"MIT | " + (dir / "absent").string() + " | file", false},
        {"MIT | " + copyright + " | stanza | Expat\nMIT | " + copyright + " | file", false},
        {"X | " + copyright + " | between | EXCEPTION START | NEVER", false},
        {"MIT | " + copyright + " | sideways", false},
    };
    for (const auto& c : cases) {
        {
            // Closed at the end of this block, before the tool starts, so that it reads the
            // complete list.
            std::ofstream sources(dir / "sources.txt", std::ios::trunc);
            sources << "# test\n" << c.sources << "\n";
        }
        // Without this the output of the first, successful case would remain and make every
        // refused case look as if it had written a file.
        fs::remove(dir / "out.cpp");
        const auto run = quillmarsh::os_posix::run_command(
            {QM_LICENCE_EMBED, (dir / "sources.txt").string(), (dir / "out.cpp").string()});
        EXPECT_EQ(run.ok(), c.ok) << c.sources << "\n" << run.err;
        // A refused run must leave no output at all, so that a later build step cannot pick up a
        // partial one.
        EXPECT_EQ(fs::exists(dir / "out.cpp"), c.ok) << c.sources;
        if (!c.ok) continue;
        const std::string out = read_file(dir / "out.cpp");
        // The paragraph's text without its indent, " ." as an empty line.
        EXPECT_NE(
            out.find("\"Permission \\\"is\\\" granted.\\n\"\n    \"\\n\"\n    \"THE SOFTWARE"),
            std::string::npos)
            << out;
        // The line holding the start marker is part of the extracted text.
        EXPECT_NE(out.find("\"EXCEPTION START\\n\"\n    \"body\\n\""), std::string::npos) << out;
    }
}
