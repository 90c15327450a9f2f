// A short name for "the network this device stands on", so that cached probe
// results can be tied to the network they were taken on.
//
// The fingerprint is a digest of what identifies a network from the inside:
// the default gateway, the local subnet, the interface that reaches them, and
// the wireless network name and DNS suffix when the host reports them. Two
// networks that differ in any of these get different fingerprints; the same
// network gets the same one on every call. Nothing of the observation can be
// read back out of it.
//
// An observation with none of gateway, subnet or network name gives the empty
// fingerprint: the host could not tell where it is. An empty fingerprint is
// never a change, or the hosts that observe least would re-probe on every call.
#pragma once

#include <string>

#include "utils/json.h"

namespace quillmarsh::netcontext::network_fingerprint {

// 16 lower-case hex digits, or "" when the observation identifies nothing.
std::string fingerprint(const Json& observations);

// Whether the device moved from `previous` to `current`: both non-empty and
// different. A first sighting (no previous) is not a move; the empty caches
// are probed anyway.
bool changed(const std::string& previous, const std::string& current);

}  // namespace quillmarsh::netcontext::network_fingerprint
