// The one Base64 codec and the one SHA-256 helper: known answers from RFC 4648
// and FIPS 180-2, and every way a text may fail to be canonical Base64.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "utils/base64.h"
#include "utils/digest.h"

namespace b64 = quillmarsh::base64;
namespace digest = quillmarsh::digest;

// The "f" to "foobar" rows pass through each remainder of length divided by three: one byte left
// over takes two pads, two bytes take one, and none takes no padding. The URL form drops the pads.
TEST(Base64, KnownAnswersRoundTrip) {
    struct Row {
        std::string bytes, standard, url;
    };
    // In the last row the leading bits of fb ff give the values 62 and 63, the two characters on
    // which the alphabets differ. Its length is passed explicitly because the bytes include a
    // zero.
    const Row rows[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {std::string("\xfb\xff\x00\x10", 4), "+/8AEA==", "-_8AEA"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(b64::encode(row.bytes), row.standard) << row.standard;
        EXPECT_EQ(b64::encode_url(row.bytes), row.url) << row.url;
        EXPECT_EQ(b64::decode_strict(row.standard), row.bytes) << row.standard;
        EXPECT_EQ(b64::decode(row.standard), row.bytes) << row.standard;
        EXPECT_EQ(b64::decode_url(row.url), row.bytes) << row.url;
    }
}

TEST(Base64, RefusesWhatIsNotCanonical) {
    struct Row {
        const char* text;
        const char* why;
    };
    // In "Zg==" the g is 32, binary 100000: its top two bits finish the byte and the other four
    // are spare. h is 33, so "Zh==" would give the same byte with a spare bit set, and accepting
    // it would allow two texts for one value.
    const Row standard[] = {
        {"Zg=", "not whole quads"},
        {"Zg", "padding left off"},
        {"Zh==", "stray bits after the last byte"},
        {"Zm9=", "stray bits with one pad"},
        {"+/8AEB==", "stray bits in a longer text"},
        {"Z===", "a lone character before the padding"},
        {"====", "padding alone"},
        {"=Zm9", "padding at the start"},
        {"Zm=v", "padding in the middle"},
        {"Zm9v Yg=", "white space"},
        {"Zm9\nYmFy", "a line break"},
        {"-_8AEA==", "the URL alphabet"},
        {"Zm9\x80", "a byte outside ASCII"},
    };
    // Both decoders refuse the same texts: decode_strict throws, while decode returns an empty
    // result.
    for (const auto& row : standard) {
        EXPECT_THROW(b64::decode_strict(row.text), std::invalid_argument) << row.why;
        EXPECT_FALSE(b64::decode(row.text)) << row.why;
    }
    const Row url[] = {
        {"Zg==", "padding"},
        {"Zh", "stray bits"},
        {"Z", "a lone character"},
        {"+/8AEA", "the standard alphabet"},
    };
    for (const auto& row : url) EXPECT_FALSE(b64::decode_url(row.text)) << row.why;
}

TEST(Base64, ErrorNamesTheOffendingCharacterOnly) {
    try {
        // The literal is split because a, b and c are hex digits and would otherwise be read as
        // part of the \x01 escape.
        b64::decode_strict(
            "Zm9v\x01"
            "abc");
        FAIL() << "decoded";
    } catch (const std::invalid_argument& error) {
        const std::string message = error.what();
        // Positions count from 0, so the four good characters are 0 to 3. The control byte must
        // appear as a printable escape.
        EXPECT_NE(message.find("'\\x01' at position 4"), std::string::npos) << message;
        // The rest of the input must stay out of the message, which may end up in a log.
        EXPECT_EQ(message.find("abc"), std::string::npos) << message;
    }
}

TEST(Digest, Sha256KnownAnswers) {
    EXPECT_EQ(digest::sha256_hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest::sha256("abc").size(), 32u);
    // The explicit length keeps the leading zero byte, which must come out as two digits.
    EXPECT_EQ(digest::hex(std::string("\x00\xff\x10", 3)), "00ff10");
}
