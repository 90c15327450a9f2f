/*
 * Checks that generated WireGuard key pairs are well formed and belong together, and that a stored
 * device key is kept while it is valid and replaced when it is not.
 */
#include "identity/wg_keys.h"

#include <gtest/gtest.h>

#include "identity/device_key.h"

namespace wg = quillmarsh::wg_keys;

TEST(WireGuardKeys, PairsAreWireGuardsBase64AndTheHalvesMatch) {
    auto a = wg::generate();
    auto b = wg::generate();
    for (const auto& key : {a.private_key, a.public_key}) {
        // 32 key bytes fill 11 base64 groups of 4 characters, 44 in all; the last group holds only
        // 2 bytes, hence one "=".
        EXPECT_EQ(key.size(), 44u);
        EXPECT_EQ(key.back(), '=');
    }
    EXPECT_NE(a.private_key, b.private_key);
    EXPECT_EQ(wg::public_from_private(a.private_key), a.public_key);
    // RFC 7748 test vector: Alice's private key and its public key.
    EXPECT_EQ(wg::public_from_private("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo="),
              "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
    // The third entry is the valid key above without its last two characters.
    for (const char* bad : {"", "not a key", "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC", "A=="})
        EXPECT_FALSE(wg::public_from_private(bad)) << bad;
}

TEST(WireGuardKeys, TheDeviceKeyIsReusedWhenValidAndReplacedOtherwise) {
    int generated = 0;
    auto generate = [&] {
        ++generated;
        return wg::generate();
    };
    auto fresh = quillmarsh::device_key::reuse_or_generate(std::nullopt, generate);
    // No earlier key means nothing was rotated; the flag is for a stored key that had to be
    // discarded.
    EXPECT_FALSE(fresh.rotated);
    auto reused = quillmarsh::device_key::reuse_or_generate(fresh.private_key, generate);
    EXPECT_EQ(reused.public_key, fresh.public_key);
    EXPECT_FALSE(reused.rotated);
    auto replaced = quillmarsh::device_key::reuse_or_generate(std::string("garbage"), generate);
    EXPECT_TRUE(replaced.rotated);
    // One for the missing key and one for the garbage: reuse never calls the generator.
    EXPECT_EQ(generated, 2);
    EXPECT_EQ(quillmarsh::device_key::fingerprint(fresh.public_key).substr(0, 8),
              fresh.public_key.substr(0, 8));
}
