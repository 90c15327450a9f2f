// How messages quote values: the one %r renderer, never Python's spelling.
#include <gtest/gtest.h>

#include <string>

#include "utils/json.h"
#include "utils/text.h"

namespace text = quillmarsh::text;
using quillmarsh::Json;

TEST(Repr, TextAlwaysInSingleQuotesWithQuotesAndControlsEscaped) {
    struct Row {
        std::string in, out;
    };
    // The row with an embedded NUL passes a length of 9 (three letters, the zero byte, four
    // letters, \x07), because a string built from the bare literal would end at the zero. The last
    // row shows that UTF-8 bytes above 0x7f pass through unescaped.
    const Row rows[] = {
        {"", "''"},
        {"plain", "'plain'"},
        {"it's", "'it\\'s'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"back\\slash", "'back\\\\slash'"},
        {"two\nlines\r\tend", "'two\\nlines\\r\\tend'"},
        {std::string("nul\0bell\x07", 9), "'nul\\x00bell\\x07'"},
        {"del\x7f", "'del\\x7f'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
    };
    for (const auto& row : rows) EXPECT_EQ(text::repr(row.in), row.out) << row.out;
}

TEST(Repr, ValuesAsLiteralsWithoutPythonNames) {
    EXPECT_EQ(text::repr_value(Json(nullptr)), "null");
    EXPECT_EQ(text::repr_value(Json(true)), "true");
    EXPECT_EQ(text::repr_value(Json(false)), "false");
    EXPECT_EQ(text::repr_value(Json(3)), "3");
    EXPECT_EQ(text::repr_value(Json("it's")), "'it\\'s'");
    EXPECT_EQ(text::repr_value(Json::array({1, nullptr})), "[1,null]");
    // Unlike repr_value, as_text gives a string bare, without quotes or escapes; null still reads
    // as the word null.
    EXPECT_EQ(text::as_text(Json(nullptr)), "null");
    EXPECT_EQ(text::as_text(Json("as is")), "as is");
}
