/*
 * Pins the contract of the version module: how text becomes a key and how two keys are ordered.
 * parse_version() trims the text and splits it into release numbers, a flag that is 1 for a plain
 * release, and pre-release pieces tagged 0 for a number or 1 for text. compare() orders two
 * versions by these rules and gives -1, 0 or 1, and is_newer() is true just when the left side
 * ranks higher. Input that does not parse raises VersionError, whose exact message is checked
 * because it quotes the trimmed text.
 */
#include "update/versions.h"

#include <gtest/gtest.h>

namespace v = quillmarsh::update::versions;
using quillmarsh::Json;

namespace {

struct Order {
    const char* left;
    const char* right;
    int expected;
};

TEST(Versions, OrderTable) {
    const Order rows[] = {
        {"0.10.0", "0.9.0", 1},
        {"1.4", "1.4.0", 0},
        {"  1.4.2\t", "1.4.2", 0},
        {"1.2.0-rc1", "1.2.0", -1},
        {"1.2.0-RC1", "1.2.0-rc1", 0},
        {"1.2-rc1", "1.2.0-rc1", 0},
        {"1.2.0-1", "1.2.0-alpha", -1},
        {"1.2.0-rc.2", "1.2.0-rc.10", -1},
        {"1.2.0-rc2", "1.2.0-rc10", 1},
        {"1.2.0-007", "1.2.0-7", 0},
        {"1.2.3+build5", "1.2.3", -1},
        {"1.2.3.rc1", "1.2.3", -1},
        {"1.2.3.rc1", "1.2.3-rc1", 0},
        {"1..2", "1", -1},
        {"1-2", "1", -1},
        {"1-2", "1-02", 0},
        {"1.2.0-rc", "1.2.0-rc.1", -1},
        {"01.002", "1.2", 0},
        {"2.0.0.7", "2.0.0", 1},
        {"99999999999999999999999.0", "99999999999999999999998.9", 1},
        {"1.0.0-rc..1", "1.0.0-rc.0.1", 1},  // an empty text piece beats a number
    };
    // Each pair is compared in both directions, so a row also proves that swapping the sides flips
    // the sign. Rows expecting 0 must give 0 both ways.
    for (const Order& row : rows) {
        EXPECT_EQ(v::compare(row.left, row.right), row.expected) << row.left << " vs " << row.right;
        EXPECT_EQ(v::compare(row.right, row.left), -row.expected)
            << row.right << " vs " << row.left;
    }
}

// The release takes as many leading numbers as it can while still leaving something after the
// separator. For "1.2." taking both numbers would leave nothing, so it backs off to release 1 with
// the rest "2.", which splits into the number 2 and an empty text piece.
TEST(Versions, KeysOfTheLongestReleaseSplit) {
    const v::VersionKey trailing = v::parse_version("1.2.");
    EXPECT_EQ(trailing.release, std::vector<std::string>{"1"});
    EXPECT_EQ(trailing.final_flag, 0);
    EXPECT_EQ(trailing.pre, (std::vector<v::PreReleasePiece>{{0, "2"}, {1, ""}}));

    // Here the first dot is the separator and the rest is ".2", so the empty piece comes first.
    const v::VersionKey double_dot = v::parse_version("1..2");
    EXPECT_EQ(double_dot.release, std::vector<std::string>{"1"});
    EXPECT_EQ(double_dot.pre, (std::vector<v::PreReleasePiece>{{1, ""}, {0, "2"}}));

    const v::VersionKey dotted = v::parse_version("1.2.3.rc1");
    EXPECT_EQ(dotted.release, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(dotted.pre, (std::vector<v::PreReleasePiece>{{1, "rc1"}}));

    const v::VersionKey number = v::parse_version("1-2");
    EXPECT_EQ(number.pre, (std::vector<v::PreReleasePiece>{{0, "2"}}));

    const v::VersionKey plain = v::parse_version("1.4.2");
    EXPECT_EQ(plain.final_flag, 1);
    EXPECT_TRUE(plain.pre.empty());
    // Padding appends "0" entries up to the given width, which is how 1.4 and 1.4.0 can compare
    // equal.
    EXPECT_EQ(v::_padded(plain.release, 5), (std::vector<std::string>{"1", "4", "2", "0", "0"}));
}

TEST(Versions, RefusalsNameTheTrimmedText) {
    struct Bad {
        Json value;
        const char* message;
    };
    const Bad rows[] = {
        {nullptr, "version must be a string"},
        {42, "version must be a string"},
        {Json::array({"1.0"}), "version must be a string"},
        {"", "cannot parse version ''"},
        {"   ", "cannot parse version ''"},
        {"v1.2", "cannot parse version 'v1.2'"},
        {"1.", "cannot parse version '1.'"},
        {"1.2-", "cannot parse version '1.2-'"},
        {"1.2.3-rc-1", "cannot parse version '1.2.3-rc-1'"},
        {"latest", "cannot parse version 'latest'"},
        {" .1 ", "cannot parse version '.1'"},
        {"1.2_3", "cannot parse version '1.2_3'"},
        {"1.2-rc 1", "cannot parse version '1.2-rc 1'"},
        {"1.2-r\xc3\xa9", "cannot parse version '1.2-r\xc3\xa9'"},
    };
    for (const Bad& row : rows) {
        // A parse that succeeds is reported as a failure. An exception of another type is not
        // caught here and fails the test as well.
        try {
            v::parse_version(row.value);
            ADD_FAILURE() << "parsed " << row.value.dump();
        } catch (const v::VersionError& error) {
            EXPECT_STREQ(error.what(), row.message);
        }
    }
}

TEST(Versions, IsNewerAndErrorsOfCompare) {
    EXPECT_TRUE(v::is_newer("0.10.0", "0.9.0"));
    EXPECT_FALSE(v::is_newer("1.4.0", "1.4"));
    EXPECT_FALSE(v::is_newer("0.9.0", "0.10.0"));
    // The left side is parsed first, so its error is the one reported.
    try {
        // The null on the right would give "version must be a string", so the message tells which
        // side was parsed first.
        v::compare("bad-left!", nullptr);
        FAIL();
    } catch (const v::VersionError& error) {
        EXPECT_STREQ(error.what(), "cannot parse version 'bad-left!'");
    }
    // An absent current version is an error, never "newer".
    EXPECT_THROW(v::is_newer("2.0.0", nullptr), v::VersionError);
    // Callers catch it as the platform's invalid-value error too.
    EXPECT_THROW(v::is_newer("x", "1"), std::invalid_argument);
}

}  // namespace
