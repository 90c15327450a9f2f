// fmt's formatting engine (the argument parser and every type's writer, the
// floating-point ones the heaviest) sits behind one function template that
// the shared libfmt already holds compiled for char. fmt's own headers do not
// say so, so every unit that logs or formats into a buffer would compile and
// carry its own copy. Declaring the instantiation here makes those units call
// the library's copy instead. A header-only fmt (the Windows cross build) has
// no such library and compiles the engine where it is used, as before.
//
// Only for GCC: the library's copy carries GCC's mangled name, and clang
// mangles the `std::conditional<...>` in the context type differently
// (`sr3std...E` where GCC writes `srSt...`), so a clang unit that declared it
// extern would reference a symbol the library does not have. Clang builds
// (the sanitizer and fuzz trees) compile the engine in place.
#pragma once

#include <fmt/format.h>

#if !defined(FMT_HEADER_ONLY) && !defined(__clang__)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>& buf, basic_string_view<char> fmt,
                                              basic_format_args<FMT_BUFFER_CONTEXT(char)> args,
                                              locale_ref loc);
}  // namespace detail
FMT_END_NAMESPACE
#endif
