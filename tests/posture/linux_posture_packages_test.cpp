// The package manager's and ClamAV's views, on recorded output: apt's
// simulated upgrade, the reboot marker, the age of the package lists, clamd's
// answer and the signature database header, including every "cannot tell".
#include <gtest/gtest.h>

#include <string>

#include "platform/linux/posture_packages.h"

namespace ol = quillmarsh::os_linux;

namespace {

// The shortest output that counts as a finished simulation: the closing summary with nothing to
// do.
constexpr const char* SUMMARY_NONE =
    "0 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.\n";

// Recorded from `apt-get -s --with-new-pkgs upgrade` on bookworm, trimmed.
constexpr const char* PENDING =
    "NOTE: This is only a simulation!\n"
    "      apt-get needs root privileges for real execution.\n"
    "Reading package lists...\n"
    "Building dependency tree...\n"
    "Reading state information...\n"
    "Calculating upgrade...\n"
    "The following NEW packages will be installed:\n"
    "  linux-image-6.1.0-29-amd64\n"
    "The following packages will be upgraded:\n"
    "  libssl3 linux-image-amd64 openssl tzdata\n"
    "The following packages have been kept back:\n"
    "  firefox-esr\n"
    "4 upgraded, 1 newly installed, 0 to remove and 1 not upgraded.\n"
    "Inst libssl3 [3.0.15-1~deb12u1] (3.0.15-1~deb12u2 Debian-Security:12/stable-security "
    "[amd64])\n"
    "Inst openssl [3.0.15-1~deb12u1] (3.0.15-1~deb12u2 Debian:12.9/stable, "
    "Debian-Security:12/stable-security [amd64])\n"
    "Inst linux-image-6.1.0-29-amd64 (6.1.123-1 Debian-Security:12/stable-security [amd64])\n"
    "Inst linux-image-amd64 [6.1.119-1] (6.1.123-1 Debian-Security:12/stable-security [amd64])\n"
    "Inst tzdata [2024a-0+deb12u1] (2024b-0+deb12u1 Debian:12.9/stable-updates [all])\n"
    // A package whose dependencies are broken is marked with " []".
    "Inst libc6-dbg [2.36-9+deb12u14] (2.36-9+deb12u15 Debian-Security:12/oldstable-security "
    "[amd64]) []\n"
    "Conf libssl3 (3.0.15-1~deb12u2 Debian-Security:12/stable-security [amd64])\n"
    "Conf tzdata (2024b-0+deb12u1 Debian:12.9/stable-updates [all])\n";

}  // namespace

TEST(AptSimulation, ReadsInstLinesAndTheirArchives) {
    auto sim = ol::parse_apt_simulation(PENDING);
    ASSERT_TRUE(sim);
    // Six Inst lines give six entries, although the summary speaks of four upgraded and one new.
    // The count therefore comes from the Inst lines, and the Conf lines naming libssl3 and tzdata
    // again add nothing.
    ASSERT_EQ(sim->upgrades.size(), 6u);
    EXPECT_EQ(sim->kept_back, 1);
    // The parts of an Inst line in order: the name, the installed version in square brackets, then
    // in parentheses the candidate version, its archives and the architecture, which must not end
    // up among the archives.
    const auto& ssl = sim->upgrades[0];
    EXPECT_EQ(ssl.package, "libssl3");
    EXPECT_EQ(ssl.installed, "3.0.15-1~deb12u1");
    EXPECT_EQ(ssl.candidate, "3.0.15-1~deb12u2");
    EXPECT_EQ(ssl.archives, std::vector<std::string>{"Debian-Security:12/stable-security"});
    EXPECT_TRUE(ssl.security);
    // Offered by both the point release and security: security.
    EXPECT_EQ(sim->upgrades[1].archives.size(), 2u);
    // One security archive among several is enough.
    EXPECT_TRUE(sim->upgrades[1].security);
    // A newly installed kernel carries the fix: it counts.
    EXPECT_EQ(sim->upgrades[2].installed, "");
    EXPECT_TRUE(sim->upgrades[2].security);
    // tzdata comes from stable-updates, an ordinary archive, and so shows that not every pending
    // upgrade is a security one.
    EXPECT_FALSE(sim->upgrades[4].security);
    EXPECT_EQ(sim->upgrades[5].package, "libc6-dbg");
    // The " []" after the closing parenthesis must neither hide the line nor leak into the archive
    // name.
    EXPECT_EQ(sim->upgrades[5].archives,
              std::vector<std::string>{"Debian-Security:12/oldstable-security"});
    EXPECT_TRUE(sim->upgrades[5].security);

    // The accepted entries end in "-security", with or without an origin in front. Looking for the
    // word anywhere would wrongly accept the "securityfixes" site.
    const std::pair<const char*, bool> archives[] = {
        {"Debian-Security:12/stable-security", true},
        {"Debian-Security:12/bookworm-security", true},
        {"Ubuntu:22.04/jammy-security", true},
        {"bookworm-security", true},
        {"local:bookworm-security", true},
        {"Debian:12.9/stable", false},
        {"Debian:12.9/stable-updates", false},
        {"Ubuntu:22.04/jammy-updates", false},
        {"packages.example.org:securityfixes/stable", false},  // a site, not a label
        {"", false},
    };
    for (const auto& [archive, security] : archives)
        EXPECT_EQ(ol::apt_archive_is_security(archive), security) << archive;
}

TEST(AptSimulation, WithoutTheSummaryLineNothingIsKnown) {
    // The flag says whether a result exists at all. Output without the summary gives no result,
    // which must stay distinct from a result with no upgrades.
    const std::pair<std::string, bool> rows[] = {
        {std::string("Reading package lists...\n") + SUMMARY_NONE, true},
        {SUMMARY_NONE, true},
        // Interrupted before apt summed up: the Inst lines may be partial.
        {"Reading package lists...\nInst libssl3 [1] (2 Debian-Security:12/stable-security "
         "[amd64])\n",
         false},
        {"E: Could not get lock /var/lib/dpkg/lock-frontend\n", false},
        {"", false},
    };
    for (const auto& [text, readable] : rows)
        EXPECT_EQ(ol::parse_apt_simulation(text).has_value(), readable) << text;
    // Lines that are not apt's own shape are skipped, never half read.
    auto odd = ol::parse_apt_simulation(std::string("Inst \nInst x\nInst y [1]\nInst z [1] (\n") +
                                        SUMMARY_NONE);
    // The summary is present, so the simulation counts as read. The four lines lack in turn a
    // name, any version, a candidate, and the text inside the parenthesis, so none becomes an
    // entry.
    ASSERT_TRUE(odd);
    EXPECT_TRUE(odd->upgrades.empty());
}

TEST(PatchVerdict, Table) {
    const std::int64_t now = 1'800'000'000;
    // An empty simulation means apt answered and nothing waits. An unreadable apt is passed as
    // nullopt instead.
    const ol::AptSimulation clean{};
    const auto pending = ol::parse_apt_simulation(PENDING);
    ol::AptSimulation other_only;
    other_only.upgrades.push_back(pending->upgrades[4]);  // tzdata from stable-updates

    struct Row {
        const char* what;
        ol::PatchInputs in;
        // Three outcomes: true for up to date, false for a known problem, and empty when it cannot
        // be told.
        std::optional<bool> ok;
        // A fragment to look for, not the full text. The empty fragment matches any reason, so
        // passing rows get a separate check in the loop.
        const char* reason_has;  // in the plain-words reason
    };
    // Fills in the shared clock, so a row states the age of the lists as a distance from now.
    const auto inputs = [&](std::optional<ol::AptSimulation> sim, bool reboot, bool lists,
                            std::optional<std::int64_t> refreshed,
                            std::vector<std::string> reboot_pkgs = {}) {
        ol::PatchInputs in;
        in.simulation = std::move(sim);
        in.reboot_required = reboot;
        in.reboot_packages = std::move(reboot_pkgs);
        in.has_lists = lists;
        in.last_refresh = refreshed;
        in.now = now;
        return in;
    };
    // The order of precedence shows in the rows. Five of the six pending upgrades count, since
    // tzdata is no security update. A pending restart is a known failure even when apt cannot be
    // read. Lists never downloaded fail, while lists of unknown age stay undecided. Nine days is 9
    // * 86400 = 777600 seconds and is over the limit; an age exactly equal to the limit still
    // passes.
    const Row rows[] = {
        {"current and refreshed an hour ago", inputs(clean, false, true, now - 3600), true, ""},
        {"only non-security updates wait", inputs(other_only, false, true, now - 3600), true, ""},
        {"security updates wait", inputs(pending, false, true, now - 3600), false,
         "5 security updates are waiting to be installed: libssl3, openssl, "
         "linux-image-6.1.0-29-amd64, linux-image-amd64, libc6-dbg."},
        {"restart pending", inputs(clean, true, true, now - 60, {"linux-image-6.1.0-29-amd64"}),
         false, "An installed update (linux-image-6.1.0-29-amd64) needs a restart"},
        {"restart pending, apt unreadable", inputs(std::nullopt, true, true, now), false,
         "needs a restart"},
        {"apt unreadable", inputs(std::nullopt, false, true, now), std::nullopt,
         "could not be asked"},
        {"lists never downloaded", inputs(clean, false, false, std::nullopt), false, "never"},
        {"lists of unknown age", inputs(clean, false, true, std::nullopt), std::nullopt,
         "not known"},
        {"lists nine days old", inputs(clean, false, true, now - 9 * 86400), false,
         "last downloaded 9 days ago"},
        {"lists just under the limit",
         inputs(clean, false, true, now - ol::APT_REFRESH_MAX_AGE_SECONDS), true, ""},
    };
    for (const auto& row : rows) {
        const auto verdict = ol::patch_verdict(row.in);
        EXPECT_EQ(verdict.ok, row.ok) << row.what;
        EXPECT_NE(verdict.reason.find(row.reason_has), std::string::npos)
            << row.what << ": " << verdict.reason;
        // An empty optional does not equal true, so undecided rows are left out here and keep
        // their explanation.
        if (verdict.ok == true) {
            EXPECT_EQ(verdict.reason, "") << row.what;
        }
    }
    // Long lists are cut short in words, not dropped.
    ol::AptSimulation many;
    // Eight upgrades against five names shown leaves "and 3 more". The pending row above has
    // exactly five and lists them in full, so shortening starts at the sixth.
    for (int i = 0; i < 8; ++i)
        many.upgrades.push_back({"pkg" + std::to_string(i), "1", "2", {"bookworm-security"}, true});
    EXPECT_NE(ol::patch_verdict(inputs(many, false, true, now))
                  .reason.find("pkg0, pkg1, pkg2, pkg3, pkg4 and 3 more."),
              std::string::npos);
}

TEST(Clamav, ConfigHeaderAndReply) {
    // With both texts empty, the built-in default paths apply.
    auto defaults = ol::parse_clamav_config("", "");
    EXPECT_EQ(defaults.local_socket, "/run/clamav/clamd.ctl");
    EXPECT_EQ(defaults.database_directory, "/var/lib/clamav");
    // Comments and unknown keys are skipped. The later relative LocalSocket does not replace the
    // absolute one before it, and DatabaseDirectory in the second text wins over the one in the
    // first.
    auto set = ol::parse_clamav_config(
        "#LocalSocket /nowhere\nLocalSocket /var/run/clamd/clamd.sock\nFoo bar\n"
        "DatabaseDirectory /srv/clamd-db\nLocalSocket relative/ignored\n",
        "DatabaseDirectory /srv/clamav\n");
    EXPECT_EQ(set.local_socket, "/var/run/clamd/clamd.sock");
    EXPECT_EQ(set.database_directory, "/srv/clamav");

    // Fields are separated by colons and the build time is the last, in seconds since 1970. The
    // readable date writes its time as 07-26, which keeps it from adding a colon.
    std::string header =
        "ClamAV-VDB:17 Dec 2026 07-26 +0000:27490:2071346:90:"
        "e5d0b6a8b2c0c1f1a9d8c7b6a5f4e3d2:Zs0vKp3lQ:raynman:1797492360";
    // The header is padded with spaces to 512 bytes, so the number must be read up to the padding.
    header.resize(512, ' ');
    EXPECT_EQ(ol::parse_cvd_build_time(header), 1797492360);
    // What follows the first 512 bytes is the database itself and must not change the result.
    EXPECT_EQ(ol::parse_cvd_build_time(header + std::string(1000, 'x')), 1797492360);
    // Having the right number of fields is not enough: the last must be a number and a plausible
    // date. The value 12 parses, but lies twelve seconds into 1970 and is refused.
    const char* bad_headers[] = {
        "",
        "ClamAV-VDB:17 Dec 2026 07-26 +0000:27490:2071346",  // cut short
        "ClamAV-VDB:a:b:c:d:e:f:g:notatime",
        "ClamAV-VDB:a:b:c:d:e:f:g:12",  // 1970
        "\x1f\x8b\x08\x00 gzip, not a cvd",
    };
    for (const char* bad : bad_headers) EXPECT_FALSE(ol::parse_cvd_build_time(bad)) << bad;

    // The explicit length keeps the trailing NUL in the view; built from the bare literal, the
    // view would stop before it. Both a NUL and a newline may end the answer.
    EXPECT_EQ(ol::clamd_state_from_reply(std::string_view("PONG\0", 5)), ol::ClamdState::Answered);
    EXPECT_EQ(ol::clamd_state_from_reply(std::string_view("PONG\n")), ol::ClamdState::Answered);
    // No reply at all means the daemon is not running. An empty or unfamiliar reply means
    // something did answer, so the state is unknown.
    EXPECT_EQ(ol::clamd_state_from_reply(std::nullopt), ol::ClamdState::NotRunning);
    EXPECT_EQ(ol::clamd_state_from_reply(std::string_view("")), ol::ClamdState::Unknown);
    EXPECT_EQ(ol::clamd_state_from_reply(std::string_view("UNKNOWN COMMAND\0", 16)),
              ol::ClamdState::Unknown);
}

TEST(Clamav, VerdictTable) {
    const std::int64_t now = 1'800'000'000;
    struct Row {
        const char* what;
        bool scanner, daemon;
        ol::ClamdState state;
        std::optional<std::int64_t> built;
        // present says whether an antivirus is installed. healthy stays empty when that cannot be
        // judged, including when nothing is installed.
        std::optional<bool> present, healthy;
        const char* reason_has;
    };
    using S = ol::ClamdState;
    // Known failures are settled before unknowns. A missing daemon is unhealthy although its state
    // is Unknown, and a stopped one is unhealthy even without a readable database. Two failures at
    // once are told in one sentence. An installed daemon with an unreadable answer, or one that
    // answers without a known signature date, leaves the verdict open. Ten days is 864000 seconds
    // and counts as stale; three hours does not.
    const Row rows[] = {
        {"not installed", false, false, S::Unknown, std::nullopt, false, std::nullopt,
         "No antivirus"},
        {"running with today's signatures", true, true, S::Answered, now - 3 * 3600, true, true,
         ""},
        {"daemon stopped", true, true, S::NotRunning, now - 3600, true, false, "is not running"},
        {"signatures ten days old", true, true, S::Answered, now - 10 * 86400, true, false,
         "10 days old"},
        {"stopped and stale", true, true, S::NotRunning, now - 10 * 86400, true, false,
         "not running and its virus signatures"},
        {"scanner without its daemon", true, false, S::Unknown, now - 3600, true, false,
         "not installed"},
        {"daemon answer unreadable", true, true, S::Unknown, now - 3600, true, std::nullopt,
         "could not be told"},
        {"no signature database", true, true, S::Answered, std::nullopt, true, std::nullopt,
         "could not be told"},
        // A known failure outranks what could not be told.
        {"stopped, database unreadable", true, true, S::NotRunning, std::nullopt, true, false,
         "not running"},
    };
    for (const auto& row : rows) {
        // Starts from fresh inputs for each row, so nothing carries over from the one before.
        ol::ClamavInputs in;
        in.scanner_installed = row.scanner;
        in.daemon_installed = row.daemon;
        in.daemon = row.state;
        in.database_built = row.built;
        in.now = now;
        const auto verdict = ol::clamav_verdict(in);
        EXPECT_EQ(verdict.present, row.present) << row.what;
        EXPECT_EQ(verdict.healthy, row.healthy) << row.what;
        EXPECT_NE(verdict.reason.find(row.reason_has), std::string::npos)
            << row.what << ": " << verdict.reason;
    }
}
