// Text from the host (log files, process names, network names) is not
// guaranteed to be UTF-8, while everything the support surface writes (zip
// members, JSON, IPC answers) must be. These helpers make it so without ever
// failing.
#pragma once

#include <string>
#include <string_view>

namespace quillmarsh::support {

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string to_utf8(std::string_view text);

// The same in place; text that is valid already (the usual case) is not
// copied.
void make_utf8(std::string& text);

}  // namespace quillmarsh::support
