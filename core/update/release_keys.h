// The release-signing public keys compiled into the programs.
//
// Keys come only from the program itself: nothing here reads a key from
// configuration, the environment or disk, and nothing can switch verification
// off. The list ships empty, and a build with an empty list cannot verify, and
// so cannot install, any update. A release build pins its keys at configure
// time (CMake option QM_RELEASE_KEYS_PEM, a file of PEM public keys, newest
// first; QM_REVOKED_KEY_IDS for ids that must never verify again).
//
// Every key in the list is trusted alike; the order is only the order keys are
// tried in. Logs and records name keys by key id, never by list position alone,
// since positions shift when keys rotate.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::update::release_keys {

// The pinned PEM texts, in list order (RELEASE_PUBLIC_KEYS_PEM).
const std::vector<std::string>& configured();

// Ids of keys that must never verify again (REVOKED_KEY_IDS), consulted before
// the list.
const std::set<std::string>& revoked_key_ids();

bool have_release_key();

// True in a test build that pinned the development key its configure step
// made; such a build must never be shipped.
bool development_key();

// "ed25519:" and the first 16 lower-case hex digits of the SHA-256 of the key's
// DER SubjectPublicKeyInfo, for any key that parses whatever its algorithm;
// "unusable:<why>" for PEM that does not parse. Never fails.
std::string key_id(std::string_view pem);

bool is_revoked(std::string_view pem);

// One entry per pinned key, in list order: position, key_id, usable (an
// Ed25519 key that parses), algorithm (the parsed key's type, null when it does
// not parse). Logs a warning for every key that is not usable.
Json describe();
Json describe(const std::vector<std::string>& keys);

}  // namespace quillmarsh::update::release_keys
