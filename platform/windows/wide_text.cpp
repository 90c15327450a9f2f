/*
 * Converts text both ways by asking the system for the output length first, then filling a string
 * of exactly that size; a failed length call gives an empty string, the same answer as for empty
 * input.
 */
#include "platform/windows/wide_text.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace quillmarsh::os_windows {

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    // The length is passed explicitly, so no terminator is counted and embedded NULs survive. The
    // two UTF-8 bytes of "é" give n = 1.
    int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                              n);
    return out;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                  0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                              nullptr, nullptr);
    return out;
}

}  // namespace quillmarsh::os_windows
#endif
