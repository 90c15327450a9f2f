// Libraries opened on first use: a missing library or symbol is an error that
// names it, never a crash or a null function called later.
#include "utils/dynamic_library.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace quillmarsh::dynamic_library {
namespace {

using Strlen = std::size_t (*)(const char*);

TEST(DynamicLibrary, ResolvesFromALibraryThatLoads) {
    Library lib("libc.so.6");
    Strlen length = nullptr;
    ASSERT_TRUE(lib.resolve("strlen", length)) << lib.error();
    EXPECT_EQ(length("quillmarsh"), 10u);
    EXPECT_EQ(lib.error(), "");
}

TEST(DynamicLibrary, AMissingLibraryIsNamedAndResolvesNothing) {
    Library lib("libqm-no-such-library.so.0");
    EXPECT_NE(lib.error().find("cannot load libqm-no-such-library.so.0"), std::string::npos)
        << lib.error();
    Strlen length = reinterpret_cast<Strlen>(1);  // must be cleared, not left as it was
    EXPECT_FALSE(lib.resolve("strlen", length));
    EXPECT_EQ(length, nullptr);
}

TEST(DynamicLibrary, AMissingSymbolIsNamedAndTheFirstFailureIsKept) {
    Library lib("libc.so.6");
    Strlen missing = nullptr;
    EXPECT_FALSE(lib.resolve("qm_no_such_function", missing));
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(lib.error(), "libc.so.6 lacks qm_no_such_function");

    // A later lookup, found or not, does not hide which symbol was missing.
    Strlen length = nullptr;
    EXPECT_TRUE(lib.resolve("strlen", length));
    EXPECT_FALSE(lib.resolve("qm_another_missing_function", missing));
    EXPECT_EQ(lib.error(), "libc.so.6 lacks qm_no_such_function");
}

}  // namespace
}  // namespace quillmarsh::dynamic_library
