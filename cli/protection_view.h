// The Protection view on the command line: the kill switch and the host
// firewall policy as the service last enforced them.
#pragma once

#include <iosfwd>

#include "utils/json.h"

namespace quillmarsh::cli {

// `kill_switch` is the get_kill_switch answer, `host_policy` the
// get_host_policy answer; either may be null when the service could not give
// it.
void print_protection(std::ostream& out, const Json& kill_switch, const Json& host_policy);

}  // namespace quillmarsh::cli
