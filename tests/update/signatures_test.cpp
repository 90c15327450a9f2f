/*
 * Signs bytes in memory with freshly made keys and checks what the update verifier accepts, what
 * it refuses and what it logs. Refusals arrive as exceptions, and refusal_of turns them into text,
 * so that a test can compare the exact message and, where wanted, the reason code beside it.
 * Signatures supplies two Ed25519 key pairs, a signer and an unrelated stranger, and Manifests
 * inherits them to sign whole release manifests. Where an input has two defects, or no keys are
 * given, the message that comes back shows which check ran first, so these tests fix the order of
 * the checks as well as their wording.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keys.h"
#include "log_capture.h"
#include "update/applier.h"
#include "update/release_keys.h"
#include "utils/constants.h"

namespace ap = quillmarsh::update::applier;
namespace rk = quillmarsh::update::release_keys;
namespace t = quillmarsh::update::testing;
using quillmarsh::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const std::string PAYLOAD = "artifact bytes \x00\x01\x02 and more";
// The PEM header and footer are well formed but the body holds characters outside the base64
// alphabet, so the failure comes from decoding the key and not from finding it.
const std::string MALFORMED =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAnot-base64!!\n-----END PUBLIC KEY-----\n";

// Runs the call and returns the refusal's message, or "<accepted>" when nothing is thrown, so a
// missing refusal shows up as an ordinary text mismatch. Other exception types pass through and
// fail the test. The reason is written only on a refusal: a string reused across calls keeps its
// older value after an acceptance.
std::string refusal_of(const std::function<void()>& call, std::string* reason = nullptr) {
    try {
        call();
    } catch (const ap::SignatureRefused& error) {
        if (reason) *reason = error.reason();
        return error.what();
    }
    return "<accepted>";
}

// GoogleTest builds a new fixture object for each test, so keys are not shared between tests. The
// PEM members are computed from the key members and must stay declared after them, because members
// are initialised in declaration order.
class Signatures : public ::testing::Test {
  protected:
    t::Key signer = t::generate_ed25519();
    t::Key stranger = t::generate_ed25519();
    std::string signer_pem = t::public_pem(signer);
    std::string stranger_pem = t::public_pem(stranger);
};

// Pins the state of a build without a release key. The signature used is a good one, which shows
// that the refusal comes from the empty key list and not from the signature.
TEST_F(Signatures, ThisBuildPinsNoKeyAndRefusesEverything) {
    EXPECT_TRUE(rk::configured().empty());
    EXPECT_FALSE(rk::have_release_key());
    EXPECT_TRUE(rk::describe().empty());
    const std::string good = t::sign(signer, PAYLOAD);
    std::string reason;
    EXPECT_EQ(refusal_of([&] { ap::verify_detached_signature(PAYLOAD, good); }, &reason),
              "this build ships no release-signing key");
    EXPECT_EQ(reason, ap::SIGNATURE_REFUSED_REASON);
    // Passing an empty list explicitly gives the same refusal as using the pinned list, so an
    // empty list cannot mean "no check needed".
    EXPECT_EQ(refusal_of([&] { ap::verify_detached_signature(PAYLOAD, good, {}); }),
              "this build ships no release-signing key");
}

TEST_F(Signatures, SkipsUnusableKeysAndReturnsThePositionOfTheSigner) {
    t::UpdateLog log;
    const t::Key rsa = t::generate_rsa();
    // The signer stands last, behind one key of each kind that must not stop the search:
    // undecodable, wrong algorithm, and valid but not the signer. The result is the index in this
    // list with skipped keys counted, hence 3 and not 1.
    const std::vector<std::string> keys = {MALFORMED, t::public_pem(rsa), stranger_pem, signer_pem};
    EXPECT_EQ(ap::verify_detached_signature(PAYLOAD, t::sign(signer, PAYLOAD), keys), 3u);
    EXPECT_EQ(log.count("release key 0 is unusable: "), 1) << log.text();
    EXPECT_EQ(log.count("release key 1 is not an Ed25519 key"), 1) << log.text();
    EXPECT_EQ(log.count("release key 2"), 0) << "a key that does not verify is not logged";

    // Malformed first, signer second: position 1.
    EXPECT_EQ(
        ap::verify_detached_signature(PAYLOAD, t::sign(signer, PAYLOAD), {MALFORMED, signer_pem}),
        1u);
    // The prefix is no proof of the algorithm: an RSA key gets an id of this form too. Whether a
    // key is usable has to be read from describe or from verification.
    EXPECT_THAT(rk::key_id(t::public_pem(rsa)), StartsWith("ed25519:"));
}

TEST_F(Signatures, WrongSignaturesAreRefused) {
    const std::string good = t::sign(signer, PAYLOAD);
    // The stranger comes first, so a good signature verifies at position 1 and a bad one has to
    // fail against both keys.
    const std::vector<std::string> keys = {stranger_pem, signer_pem};
    struct Row {
        std::string payload;
        std::string signature;
        const char* message;
    };
    // Apart from the missing signature, the rows share one message. A signature of 63 or 65 bytes
    // gets no length message here, unlike in verify_signed_manifest, which names the length. The
    // last two rows keep a good signature and change the payload, by one added space or by
    // emptying it.
    const Row rows[] = {
        {PAYLOAD, "", "update signature is missing or not bytes"},
        {PAYLOAD, good.substr(0, 63), "no release key verified this update"},
        {PAYLOAD, good + "x", "no release key verified this update"},
        {PAYLOAD, std::string(64, '\0'), "no release key verified this update"},
        {PAYLOAD + " ", good, "no release key verified this update"},
        {"", good, "no release key verified this update"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(
            refusal_of([&] { ap::verify_detached_signature(row.payload, row.signature, keys); }),
            row.message);
    // The empty signature is refused before any key is looked at.
    t::UpdateLog log;
    // The returned message is dropped because only the log matters here: had the malformed key
    // been tried, it would have left a line starting with "release key".
    refusal_of([&] { ap::verify_detached_signature(PAYLOAD, "", {MALFORMED}); });
    EXPECT_EQ(log.count("release key"), 0);
    // An empty payload signed is still a payload.
    EXPECT_EQ(ap::verify_detached_signature("", t::sign(signer, ""), keys), 1u);
}

TEST_F(Signatures, KeyIdsAndDescribe) {
    const t::Key rsa = t::generate_rsa();
    const std::string id = rk::key_id(signer_pem);
    // MatchesRegex has to match the whole string, so this also fixes the length at 16 lower-case
    // hex digits.
    EXPECT_THAT(id, ::testing::MatchesRegex("ed25519:[0-9a-f]{16}"));
    EXPECT_EQ(rk::key_id(signer_pem), id);
    EXPECT_NE(rk::key_id(stranger_pem), id);
    EXPECT_THAT(rk::key_id(MALFORMED), StartsWith("unusable:"));
    // The two bytes in the body are a UTF-8 letter outside ASCII. This case gets a fixed suffix,
    // whereas for other unusable text only the prefix is pinned.
    EXPECT_EQ(rk::key_id("-----BEGIN PUBLIC KEY-----\n\xc3\xa9\n-----END PUBLIC KEY-----\n"),
              "unusable:not-ascii");
    EXPECT_FALSE(rk::is_revoked(signer_pem));

    t::UpdateLog log;
    // Unusable keys keep their place in the list instead of being dropped, so a position here
    // means the same as the index returned by verification. The algorithm tells two failures
    // apart: null for a key that could not be read, "RSA" for one that was read but is of the
    // wrong kind.
    const Json described = rk::describe({signer_pem, MALFORMED, t::public_pem(rsa)});
    ASSERT_EQ(described.size(), 3u);
    EXPECT_EQ(described[0]["position"], 0);
    EXPECT_EQ(described[0]["key_id"], id);
    EXPECT_EQ(described[0]["usable"], true);
    EXPECT_EQ(described[0]["algorithm"], "ED25519");
    EXPECT_EQ(described[1]["usable"], false);
    EXPECT_TRUE(described[1]["algorithm"].is_null());
    EXPECT_EQ(described[2]["usable"], false);
    EXPECT_EQ(described[2]["algorithm"], "RSA");
    EXPECT_EQ(log.count("release key 1 is unusable: "), 1) << log.text();
    // The wording differs from the line verification logs for the same key, "is not an Ed25519
    // key", so the two messages have to be searched for separately.
    EXPECT_EQ(log.count("release key 2 is RSA, not Ed25519"), 1) << log.text();
}

// --- signed release manifest ------------------------------------------------

Json good_manifest() {
    // The baseline that the refusal tests alter. It holds the eight fields a manifest must have,
    // and its version, platform and channel equal the values that Manifests::check asks for, so
    // one changed field yields one refusal.
    return Json{{"schema", 1},
                {"product", quillmarsh::constants::RELEASE_PRODUCT_SLUG},
                {"device_class", quillmarsh::constants::RELEASE_DEVICE_CLASS},
                {"version", "1.4.0"},
                {"platform", "linux"},
                {"channel", "stable"},
                {"sha256", std::string(64, 'a')},
                {"size_bytes", 1234}};
}

class Manifests : public Signatures {
  protected:
    std::vector<std::string> keys() const { return {stranger_pem, signer_pem}; }
    // Signs the given bytes with the signer unless a signature is passed in. By default the
    // signature is therefore good, and a refusal must come from the manifest's content. The
    // expected version, platform and channel are fixed to those in good_manifest.
    std::string check(const std::string& bytes, std::string* reason,
                      std::optional<std::string> signature = std::nullopt) {
        const std::string sig = signature ? *signature : t::sign(signer, bytes);
        return refusal_of(
            [&] { ap::verify_signed_manifest(bytes, sig, "1.4.0", "linux", "stable", keys()); },
            reason);
    }
};

TEST_F(Manifests, AcceptsAndLowerCasesTheDigest) {
    Json manifest = good_manifest();
    // 32 + 32 characters make the 64 a SHA-256 digest needs. Only the upper-case half changes in
    // the result, while the signature still covers the bytes as sent.
    manifest["sha256"] = std::string(32, 'A') + std::string(32, 'f');
    // Zero is the lowest size accepted; -1 is refused in the next test.
    manifest["size_bytes"] = 0;
    const std::string bytes = manifest.dump(2);
    const Json out = ap::verify_signed_manifest(bytes, t::sign(signer, bytes), "1.4.0", "linux",
                                                "stable", keys());
    EXPECT_EQ(out["sha256"], std::string(32, 'a') + std::string(32, 'f'));
    EXPECT_EQ(out["version"], "1.4.0");
}

// The manifests here carry a good signature, so the reason must be the one for an unauthenticated
// version and not the one for a refused signature.
TEST_F(Manifests, RefusalsInOrder) {
    auto with = [](const char* field, Json value) {
        Json m = good_manifest();
        m[field] = std::move(value);
        return m.dump();
    };
    auto without = [](std::initializer_list<const char*> fields) {
        Json m = good_manifest();
        for (const char* field : fields) m.erase(field);
        return m.dump();
    };
    const std::string U = ap::UNAUTHENTICATED_VERSION_REASON;
    struct Row {
        std::string bytes;
        std::string message;
    };
    // Two defects at once: unknown fields are reported before the missing channel. The message
    // lists alpha before zeta although zeta was added first.
    Json extra_and_missing = good_manifest();
    extra_and_missing["zeta"] = 1;
    extra_and_missing["alpha"] = 2;
    extra_and_missing.erase("channel");
    // Both values are wrong, but only the product is reported, which puts the product check ahead
    // of the version check.
    Json product_and_version = good_manifest();
    product_and_version["product"] = "other";
    product_and_version["version"] = "9.9";
    // Strings appear in single quotes and other values bare, so '1.4' and 140 can be told apart in
    // a message. Types are not converted: the text "1" and the value true do not pass as schema 1,
    // and true is not a byte count. The digest rows miss by one character, first in length (63)
    // and then in alphabet (a final g).
    const Row rows[] = {
        {"[1, 2]", "the signed release manifest is not a JSON object"},
        {with("schema", 2),
         "the signed release manifest declares schema 2; this build knows schema 1"},
        {without({"schema"}),
         "the signed release manifest declares schema null; this build knows schema 1"},
        {with("schema", "1"),
         "the signed release manifest declares schema '1'; this build knows schema 1"},
        {with("schema", true),
         "the signed release manifest declares schema true; this build knows schema 1"},
        {extra_and_missing.dump(),
         "the signed release manifest carries fields this build does not know: alpha, zeta"},
        {without({"size_bytes", "channel"}),
         "the signed release manifest does not cover: channel, size_bytes"},
        {product_and_version.dump(),
         "the signed release manifest says product='other', not 'quillmarsh-agent'"},
        {with("device_class", "server"),
         "the signed release manifest says device_class='server', not 'endpoint'"},
        {with("version", "1.4"), "the signed release manifest says version='1.4', not '1.4.0'"},
        {with("version", 140), "the signed release manifest says version=140, not '1.4.0'"},
        {with("platform", "darwin"),
         "the signed release manifest says platform='darwin', not 'linux'"},
        {with("channel", "beta"), "the signed release manifest says channel='beta', not 'stable'"},
        {with("sha256", std::string(63, 'a')),
         "the signed release manifest's sha256 is not a hex digest"},
        {with("sha256", std::string(63, 'a') + "g"),
         "the signed release manifest's sha256 is not a hex digest"},
        {with("sha256", 5), "the signed release manifest's sha256 is not a hex digest"},
        {with("size_bytes", true), "the signed release manifest's size_bytes is not a byte count"},
        {with("size_bytes", -1), "the signed release manifest's size_bytes is not a byte count"},
        {with("size_bytes", 1.5), "the signed release manifest's size_bytes is not a byte count"},
        {with("size_bytes", "10"), "the signed release manifest's size_bytes is not a byte count"},
    };
    for (const Row& row : rows) {
        std::string reason;
        EXPECT_EQ(check(row.bytes, &reason), row.message) << row.bytes;
        EXPECT_EQ(reason, U) << row.bytes;
    }

    std::string reason;
    // The tail of this message is the JSON parser's own text, so just the start is compared.
    EXPECT_THAT(check("{\"schema\": 1,", &reason),
                StartsWith("the signed release manifest is not valid JSON: "));
    EXPECT_EQ(reason, U);
    // The byte 0xff cannot occur in UTF-8, so the text is refused as JSON before its missing
    // fields matter.
    EXPECT_THAT(check("{\"product\": \"\xff\"}", &reason),
                StartsWith("the signed release manifest is not valid JSON: "));
}

TEST_F(Manifests, SizeAndSignatureChecksComeBeforeVerification) {
    const std::string bytes = good_manifest().dump();
    const std::string U = ap::UNAUTHENTICATED_VERSION_REASON;
    std::string reason;
    auto refuse = [&](const std::string& manifest, const std::string& signature) {
        // No keys at all: reaching verification would say so.
        return refusal_of(
            [&] {
                ap::verify_signed_manifest(manifest, signature, "1.4.0", "linux", "stable", {});
            },
            &reason);
    };
    EXPECT_EQ(refuse("", std::string(64, 's')),
              "the signed release manifest is missing or not bytes");
    EXPECT_EQ(reason, U);
    EXPECT_EQ(refuse(bytes, ""), "the signed release manifest carries no signature");
    // One byte over the limit. The content is blanks, which is not valid JSON either, so getting
    // the size message shows that the length is checked before parsing.
    EXPECT_EQ(refuse(std::string(quillmarsh::constants::MAX_SIGNED_MANIFEST_BYTES + 1, ' '),
                     std::string(64, 's')),
              "the signed release manifest is larger than 65536 bytes, which is not a manifest");
    EXPECT_EQ(refuse(bytes, std::string(63, 's')),
              "the manifest signature is 63 bytes; an Ed25519 signature is 64");
    EXPECT_EQ(reason, U);
    // The production entry uses the pinned list, which is empty in this build.
    EXPECT_EQ(refusal_of(
                  [&] {
                      // The same bytes with a good signature and no key argument get past the size
                      // and length checks and stop at the keys, which is why the reason changes
                      // here.
                      ap::verify_signed_manifest(bytes, t::sign(signer, bytes), "1.4.0", "linux",
                                                 "stable");
                  },
                  &reason),
              "this build ships no release-signing key");
    EXPECT_EQ(reason, ap::SIGNATURE_REFUSED_REASON);
}

TEST_F(Manifests, AManifestThatDoesNotVerifyKeepsTheDefaultReason) {
    const std::string bytes = good_manifest().dump();
    std::string reason;
    // The key is made on the spot and is not in keys(), so the signature is well formed but
    // belongs to nobody on the list.
    EXPECT_EQ(check(bytes, &reason, t::sign(t::generate_ed25519(), bytes)),
              "no release key verified this update");
    EXPECT_EQ(reason, ap::SIGNATURE_REFUSED_REASON);
    // The signature covers the exact bytes: re-indenting breaks it.
    EXPECT_EQ(check(good_manifest().dump(2), &reason, t::sign(signer, bytes)),
              "no release key verified this update");
}

}  // namespace
