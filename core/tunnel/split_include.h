// Which destinations go through the tunnel: everything (full tunnel) or only
// the granted apps' addresses and the org's resolvers (split include).
//
// The same address test decides both whether an app's host is looked up and
// how it is routed, so the two can never disagree.
#pragma once

#include <optional>
#include <string>

#include "utils/json.h"

namespace quillmarsh::split_include {

// The route of a host that is an address or an address prefix, as CIDR text
// with host bits cleared ("10.1.2.0/24", "192.0.2.7/32", "fd00::/64"); none
// for anything else, which is a host name.
std::optional<std::string> host_route(const std::string& host);

// {"allowed_ips": [CIDR, ...], "unresolved": [host name, ...]}.
// Full tunnel: "0.0.0.0/0" and "::/0". Otherwise, in app order, each app's
// route: its own address or prefix when `host_kind` is "ip" (or absent and
// the host parses as one), else every address `resolved_hosts` holds for the
// name (a name with none is listed unresolved); then each resolver address,
// so name lookups for the org's apps travel the tunnel too. Each route once.
Json build_allowed_ips(const Json& apps, bool full_tunnel, const Json& resolvers,
                       const Json& resolved_hosts);

// The app's host kind: its `host_kind`, or from the address test when the
// grant is older and does not say.
std::string host_kind(const Json& app);

}  // namespace quillmarsh::split_include
