// The status answer on the command line, shared by status, connect and
// disconnect, which all answer with it.
#pragma once

#include <iosfwd>
#include <string>

#include "utils/json.h"

namespace quillmarsh::cli {

void print_status(std::ostream& out, const Json& status);

// A site by its name, or its id when it has none.
std::string site_label(const Json& site);

// Whether the device is on the org's network through at least one site: the
// service's `connected` (lifecycle and an interface up) with, when it lists
// sites, one that is carrying. An interface whose appliance never answered
// carries nothing.
bool reaches_network(const Json& status);

}  // namespace quillmarsh::cli
