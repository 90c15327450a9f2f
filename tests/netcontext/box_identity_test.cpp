// The verifier alone: answers built here, signed with keys made here. The
// signed message is written out literally (not through signed_message), so a
// change to the wire form that the appliance would not share shows up.
#include "netcontext/box_identity.h"

#include <gtest/gtest.h>

#include <set>

#include "netcontext_support.h"
#include "support/test_support.h"

namespace bi = quillmarsh::netcontext::box_identity;
using quillmarsh::Json;
using quillmarsh::testing::make_key;
using quillmarsh::testing::sign_base64;
using quillmarsh::testing::TempDir;
using quillmarsh::testing::TestKey;

namespace {

// The pins hold only key, under site 'hq', so an answer signed with other is well formed and still
// has no pin behind it. Member order matters: dir must exist before the PEM files are made in it,
// and pins reads key.public_key.
class BoxIdentityTest : public ::testing::Test {
  protected:
    TempDir dir;
    TestKey key = make_key(dir / "box.pem");
    TestKey other = make_key(dir / "other.pem");
    std::string nonce = bi::new_nonce();
    Json pins = Json::array({{{"site_id", "hq"}, {"public_key", key.public_key}}});

    // The same three values go into the signed text and into the fields, so what this returns
    // agrees with itself. A test that needs a mismatch edits the returned Json afterwards, which
    // leaves the signature as it was.
    Json answer(const TestKey& signer, const std::string& signed_nonce, const std::string& site,
                const std::string& subnet) {
        // Tag, nonce, site and subnet in this order, parted by single newlines with none at the
        // end. The "v" field is not part of the signed text.
        const std::string message =
            "quillmarsh-box-identity-v1\n" + signed_nonce + "\n" + site + "\n" + subnet;
        return Json{{"v", 1},
                    {"nonce", signed_nonce},
                    {"site_id", site},
                    {"subnet", subnet},
                    {"signature", sign_base64(signer, message)}};
    }
};

}  // namespace

TEST_F(BoxIdentityTest, AcceptsOnlyAFreshSignatureByThePinnedKeyForThisNetwork) {
    const Json good = answer(key, nonce, "hq", "10.1.0.0/16");
    const Json verdict = bi::verify(good.dump(), nonce, pins, "10.1.4.0/24");
    EXPECT_EQ(verdict["verified"], true) << verdict.dump();
    EXPECT_EQ(verdict["site_id"], "hq");

    struct Row {
        const char* name;
        std::string body;
        // Absent and empty are separate inputs, and both must end in "unknown".
        std::optional<std::string> local_subnet;
        // Part of the expected reason. It pins down which check refused the answer, so a row
        // cannot pass because some other check failed first.
        const char* reason_part;
    };
    const std::string older = bi::new_nonce();
    Json tampered_subnet = good;
    tampered_subnet["subnet"] = "10.0.0.0/8";  // widening the claim breaks the signature
    // Signed over 'branch' itself, so the signature fits its text. The refusal has to come from
    // the pins, which know only 'hq'.
    Json tampered_site = answer(key, nonce, "branch", "10.1.0.0/16");
    Json swapped_nonce = answer(key, older, "hq", "10.1.0.0/16");
    // The nonce field now equals the expected challenge and gets past that comparison; the
    // signature still covers older and fails.
    swapped_nonce["nonce"] = nonce;  // an old signature under the new challenge
    Json wrong_version = good;
    // The signature stays valid here because "v" is not signed, so only a look at the version
    // itself can refuse this answer.
    wrong_version["v"] = 2;
    Json short_signature = good;
    // Four base64 characters decode to three bytes: readable text, but too short to be a
    // signature.
    short_signature["signature"] = "AAAA";
    const Row rows[] = {
        {"replayed answer to an older challenge", answer(key, older, "hq", "10.1.0.0/16").dump(),
         "10.1.4.0/24", "another challenge"},
        {"old signature relabelled with the new challenge", swapped_nonce.dump(), "10.1.4.0/24",
         "signature does not match"},
        {"unpinned key", answer(other, nonce, "hq", "10.1.0.0/16").dump(), "10.1.4.0/24",
         "signature does not match"},
        {"site that is not pinned", tampered_site.dump(), "10.1.4.0/24", "'branch', which is not"},
        {"subnet changed after signing", tampered_subnet.dump(), "10.1.4.0/24",
         "signature does not match"},
        {"device outside the box's subnet", good.dump(), "192.168.1.0/24", "does not hold"},
        {"device network wider than the box's", good.dump(), "10.0.0.0/8", "does not hold"},
        {"device network unknown", good.dump(), std::nullopt, "unknown"},
        {"device network empty", good.dump(), "", "unknown"},
        {"device network unreadable", good.dump(), "10.1.4.0/99", "unreadable"},
        {"another protocol version", wrong_version.dump(), "10.1.4.0/24", "another version"},
        {"signature of the wrong size", short_signature.dump(), "10.1.4.0/24", "signature is"},
        {"an unrelated web page", "<html>router</html>", "10.1.4.0/24", "not a box-identity"},
        {"a JSON list", "[1,2]", "10.1.4.0/24", "not a box-identity"},
        {"an empty body", "", "10.1.4.0/24", "not a box-identity"},
        {"an oversized body", std::string(bi::MAX_ANSWER_BYTES + 1, ' '), "10.1.4.0/24",
         "too large"},
    };
    for (const Row& row : rows) {
        const Json v = bi::verify(row.body, nonce, pins, row.local_subnet);
        EXPECT_EQ(v["verified"], false) << row.name;
        // A refusal never carries a site, even when the answer named one, so a caller cannot pick
        // up an unproven site_id.
        EXPECT_TRUE(v["site_id"].is_null()) << row.name;
        EXPECT_NE(v["reason"].get<std::string>().find(row.reason_part), std::string::npos)
            << row.name << ": " << v["reason"];
    }
}

// The answer is signed with the last of the five entries. To accept it, verify must go on past a
// usable key that does not match and past three entries it cannot use.
TEST_F(BoxIdentityTest, PinsForOneSiteMayHoldSeveralKeysAndBadEntriesAreSkipped) {
    // A rotation in progress: the old key first, then the new one; between
    // them entries that are not usable pins at all.
    const Json rotation = Json::array({{{"site_id", "hq"}, {"public_key", other.public_key}},
                                       "not a map",
                                       {{"site_id", "hq"}, {"public_key", "not base64!"}},
                                       {{"site_id", "hq"}, {"public_key", "AAAA"}},
                                       {{"site_id", "hq"}, {"public_key", key.public_key}}});
    const Json body = answer(key, nonce, "hq", "fd00:1::/48");
    // The first 48 bits, fd00:1:0, agree; the 7 stands in the fourth group, beyond the signed
    // prefix.
    EXPECT_EQ(bi::verify(body.dump(), nonce, rotation, "fd00:1:0:7::/64")["verified"], true);

    // The site is listed but its only key decodes to three bytes. That gives a reason of its own,
    // apart from the one for a site that is not pinned.
    const Json broken = Json::array({{{"site_id", "hq"}, {"public_key", "AAAA"}}});
    EXPECT_NE(
        bi::verify(body.dump(), nonce, broken, "fd00:1:0:7::/64")["reason"].get<std::string>().find(
            "no usable key"),
        std::string::npos);
    // Null pins count as no pins: the result is a refusal, not an exception.
    EXPECT_EQ(bi::verify(body.dump(), nonce, Json(nullptr), "fd00:1::/64")["verified"], false);
    // Families never mix.
    EXPECT_EQ(bi::verify(body.dump(), nonce, rotation, "10.0.0.0/8")["verified"], false);
    // An empty challenge never matches, even an answer that echoes it.
    EXPECT_EQ(bi::verify(body.dump(), "", rotation, "fd00:1::/64")["verified"], false);
}

TEST(BoxIdentitySubnets, ParseAndContain) {
    struct Row {
        const char* outer;
        const char* inner;
        bool contains;
    };
    for (const Row& row :
         {Row{"10.1.0.0/16", "10.1.4.0/24", true}, Row{"10.1.0.0/16", "10.1.0.0/16", true},
          Row{"10.1.0.0/16", "10.1.4.57/24", true},  // host bits ignored
          Row{"10.1.0.0/16", "10.1.4.57", true},     // a bare host
          Row{"10.1.0.0/16", "10.2.0.0/24", false}, Row{"10.1.0.0/16", "10.0.0.0/8", false},
          Row{"0.0.0.0/0", "192.168.1.0/24", true}, Row{"fd00::/8", "fd12:3456::/64", true},
          Row{"fd00::/8", "fe80::/64", false}, Row{"::/0", "10.0.0.0/8", false}}) {
        const auto outer = bi::parse_subnet(row.outer);
        const auto inner = bi::parse_subnet(row.inner);
        // Both optionals are dereferenced below, so a failed parse has to end the test here.
        ASSERT_TRUE(outer && inner) << row.outer << " " << row.inner;
        EXPECT_EQ(bi::subnet_contains(*outer, *inner), row.contains)
            << row.outer << " holds " << row.inner;
    }
    // A prefix may not be missing after the slash, negative, padded with a space or longer than
    // the address: 33 is over the 32 bits of IPv4, 129 over the 128 of IPv6. Short addresses, host
    // names, a second slash and a zone such as %eth0 are refused too.
    for (const char* bad :
         {"", "10.1.0.0/", "10.1.0.0/33", "fd00::/129", "10.1.0/24", "10.1.0.0/24/1", "10.1.0.0/-1",
          "10.1.0.0/ 8", "host/24", "/24", "fe80::1%eth0/64"})
        EXPECT_FALSE(bi::parse_subnet(bad)) << bad;
}

TEST(BoxIdentityEncoding, ChallengesAreFreshAndTextFormsCanonical) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string n = bi::new_nonce();
        EXPECT_TRUE(bi::is_nonce(n)) << n;
        // A repeated challenge would not grow the set, so 64 entries mean 64 different values.
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_FALSE(bi::is_nonce(std::string(42, 'A')));
    // 43 characters of 6 bits carry 258 bits, two more than 32 bytes need, and those two must be
    // zero. A final 'B' has the value 1 and sets one of them; accepting it would give the same
    // bytes a second spelling.
    EXPECT_FALSE(bi::is_nonce(std::string(42, 'A') + "B"));  // stray low bits
    EXPECT_FALSE(bi::is_nonce(std::string(42, 'A') + "="));
}
