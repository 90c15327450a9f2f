// UTF-8 to UTF-16 and back at the Windows API boundary. Windows only.
#pragma once

#if defined(_WIN32)
#include <string>

namespace quillmarsh::os_windows {

// Invalid sequences become U+FFFD rather than failing: these texts are
// paths, names and messages on their way to or from the system.
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);

}  // namespace quillmarsh::os_windows
#endif
