// The library variant whose key list was pinned at configure time: the list
// comes from the build, and a revoked key never verifies even when it signed.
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

namespace {

// Directory named by the build. It holds the private halves, current.key and revoked.key, of the
// two pinned public keys.
const std::string KEY_DIR = QM_TEST_PIN_DIR;

TEST(PinnedKeys, TheBuildSuppliesTheListAndTheRevokedIds) {
    const t::Key current = t::read_private_pem(KEY_DIR + "/current.key");
    const t::Key revoked = t::read_private_pem(KEY_DIR + "/revoked.key");
    ASSERT_EQ(rk::configured().size(), 2u);
    EXPECT_TRUE(rk::have_release_key());
    EXPECT_FALSE(rk::development_key()) << "keys given to the build are not a development key";
    // The revoked key stands first on purpose: the next test relies on these positions for the
    // "release key 0" in the log and for the returned index 1.
    EXPECT_EQ(rk::configured()[0], t::public_pem(revoked));
    EXPECT_EQ(rk::configured()[1], t::public_pem(current));
    EXPECT_TRUE(rk::is_revoked(t::public_pem(revoked)));
    EXPECT_FALSE(rk::is_revoked(t::public_pem(current)));
    EXPECT_EQ(rk::revoked_key_ids().count(rk::key_id(t::public_pem(revoked))), 1u);

    const Json described = rk::describe();
    ASSERT_EQ(described.size(), 2u);
    EXPECT_EQ(described[1]["key_id"], rk::key_id(t::public_pem(current)));
    EXPECT_EQ(described[1]["usable"], true);
}

TEST(PinnedKeys, RevokedKeyIsSkippedAndTheNextIsTried) {
    const t::Key current = t::read_private_pem(KEY_DIR + "/current.key");
    const t::Key revoked = t::read_private_pem(KEY_DIR + "/revoked.key");
    const std::string payload = "release 2.0.0";
    t::UpdateLog log;
    try {
        // The signature is genuine for key 0, so it is the revocation that leads to the refusal
        // and not a bad signature.
        ap::verify_detached_signature(payload, t::sign(revoked, payload));
        FAIL() << "a revoked key verified";
    } catch (const ap::SignatureRefused& error) {
        EXPECT_STREQ(error.what(), "no release key verified this update");
    }
    // The result is the position of the key that verified; key 0 is passed over and key 1, the
    // current one, matches.
    EXPECT_EQ(ap::verify_detached_signature(payload, t::sign(current, payload)), 1u);
    // Both calls come past key 0, the refused one and the successful one, so the skip is logged
    // twice.
    EXPECT_EQ(log.count("release key 0 is revoked and will not be used"), 2) << log.text();

    Json manifest = {{"schema", 1},
                     {"product", quillmarsh::constants::RELEASE_PRODUCT_SLUG},
                     {"device_class", quillmarsh::constants::RELEASE_DEVICE_CLASS},
                     {"version", "2.0.0"},
                     {"platform", "linux"},
                     {"channel", "beta"},
                     {"sha256", std::string(64, '0')},
                     {"size_bytes", 10}};
    // The signature covers this exact text, so the same string is signed and handed to the
    // verifier. What comes back is the parsed manifest, which must equal the one built above.
    const std::string bytes = manifest.dump();
    EXPECT_EQ(ap::verify_signed_manifest(bytes, t::sign(current, bytes), "2.0.0", "linux", "beta"),
              manifest);
}

}  // namespace
