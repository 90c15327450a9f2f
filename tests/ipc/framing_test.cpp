// The frame codec: exact bytes on the wire, the cap, and every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ipc/framing.h"

namespace ipc = quillmarsh::ipc;
using quillmarsh::IpcValidationError;
using quillmarsh::Json;

namespace {

// Builds the four-byte big-endian length prefix by hand, so the tests don't check the codec
// against itself. For 8388609, which is 0x00800001, the bytes are 00 80 00 01. The braced list
// goes to the initializer-list constructor, which keeps zero bytes; building from a C string would
// stop at the first one.
std::string header_for(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>((length >> 16) & 0xFF),
            static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)};
}

// Turns a refusal into its message, so a test can compare the exact text. Only IpcValidationError
// is caught: another exception type escapes and fails the test. A call that returns normally gives
// "(no failure)", which matches none of the expected messages.
std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const IpcValidationError& error) {
        return error.what();
    }
    return "(no failure)";
}

}  // namespace

TEST(Framing, RequestEnvelopeIsCompactOrderedAndCarriesNoSessionKey) {
    const std::string frame = ipc::encode(ipc::build_request("get_status"));
    // This body is 73 bytes long, so the expected header is 00 00 00 49. Comparing the whole frame
    // pins the key order, the lack of spaces and the explicit nulls all at once.
    const std::string body =
        R"({"method":"get_status","payload":{},"session_key":null,"request_id":null})";
    EXPECT_EQ(frame, header_for(static_cast<std::uint32_t>(body.size())) + body);

    // Empty payloads of any kind become {}; a given one keeps its key order.
    for (const Json& empty : {Json(nullptr), Json::object(), Json::array(), Json(""), Json(0)})
        EXPECT_EQ(ipc::build_request("x", empty)["payload"], Json::object()) << empty.dump();
    // zeta goes in before alpha on purpose: a writer that sorted its keys would swap them and fail
    // the text comparison.
    Json payload = Json::object();
    payload["zeta"] = 1;
    payload["alpha"] = 2;
    EXPECT_EQ(
        ipc::to_wire_json(ipc::build_request("m", payload, nullptr, "id-1")),
        R"({"method":"m","payload":{"zeta":1,"alpha":2},"session_key":null,"request_id":"id-1"})");
}

TEST(Framing, ResponseWithOnlyAnErrorHasNullEverywhereElse) {
    // Compared as text because fields without a value must still be written, as null and in this
    // order, not left out.
    EXPECT_EQ(
        ipc::to_wire_json(ipc::build_response(nullptr, nullptr, "unauthorized")),
        R"({"request_id":null,"result":null,"error":"unauthorized","reason":null,"status":null})");
}

TEST(Framing, WriterRules) {
    struct Case {
        Json value;
        std::string wire;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each row pairs a value with its exact text. The emoji is U+1F600: less 0x10000 that is
    // 0xF600, whose upper ten bits give d83d and lower ten give de00. 0x7F is escaped too,
    // although it is ASCII. The largest unsigned 64-bit integer must come out digit for digit,
    // which a detour through double would lose.
    const std::vector<Case> cases = {
        {Json("caf\xC3\xA9 \xE2\x82\xAC"), R"("caf\u00e9 \u20ac")"},
        {Json("\xF0\x9F\x98\x80"), R"("\ud83d\ude00")"},  // beyond the BMP: a surrogate pair
        {Json("a\nb\tc\"d\\e\x01\x7F"), R"("a\nb\tc\"d\\e\u0001\u007f")"},
        {Json::array({nan, inf, -inf, 1.5, 0.1, -3, 18446744073709551615ull}),
         "[NaN,Infinity,-Infinity,1.5,0.1,-3,18446744073709551615]"},
        {Json{{"k\xC3\xA9y", true}, {"b", nullptr}}, R"({"k\u00e9y":true,"b":null})"},
        // A byte string (nlohmann's one non-JSON kind) is written as text.
        {Json::binary({'a', 'b'}), R"("ab")"},
    };
    for (const auto& c : cases) EXPECT_EQ(ipc::to_wire_json(c.value), c.wire) << c.wire;
    // A discarded value is the library's marker for a failed parse and has no JSON text. The
    // writer throws std::invalid_argument here, not the validation error that failure_of catches,
    // so the type is checked directly.
    EXPECT_THROW(ipc::to_wire_json(Json(Json::value_t::discarded)), std::invalid_argument);
}

TEST(Framing, MultiLineNonAsciiTextRoundTripsAndTravelsAsAscii) {
    Json payload = {{"text", "line one\nl\xC3\xADnea dos \xF0\x9F\x98\x80\r\n\xE6\x97\xA5"}};
    const std::string frame = ipc::encode(ipc::build_request("report_ui_log", payload));
    // The loop variable is unsigned because a signed char would make bytes from 0x80 up negative,
    // and they would pass the comparison. The header is skipped since its length bytes are binary
    // and not bound to ASCII.
    for (unsigned char c : frame.substr(ipc::HEADER_SIZE)) EXPECT_LT(c, 0x80);
    EXPECT_EQ(frame.find('\n'), std::string::npos);
    const Json decoded = ipc::decode(frame.substr(ipc::HEADER_SIZE));
    EXPECT_EQ(decoded["payload"], payload);
    // The prefix counts only the body, so it equals the frame size less the four header bytes.
    EXPECT_EQ(ipc::frame_length(frame.substr(0, 4)), frame.size() - 4);
}

TEST(Framing, ReaderAcceptsNonFiniteTokensRawUtf8AndKeepsLastDuplicate) {
    const Json decoded = ipc::decode(
        "{\"a\":NaN,\"b\":Infinity,\"c\":-Infinity,\"d\":\"\xC3\xA9\",\"e\":1,\"a2\":[],\"e\":2}");
    // NaN never compares equal, not even to itself, so it needs isnan where the infinities can use
    // equality.
    EXPECT_TRUE(std::isnan(decoded["a"].get<double>()));
    EXPECT_EQ(decoded["b"].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(decoded["c"].get<double>(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(decoded["d"], "\xC3\xA9");
    EXPECT_EQ(decoded["e"], 2);
    EXPECT_EQ(decoded.size(), 6u);  // "e" keeps its first place
    // Escaped lone surrogates survive a trip through both ends.
    const Json lone = ipc::decode(R"({"s":"\udc00x"})");
    EXPECT_EQ(ipc::to_wire_json(lone), R"({"s":"\udc00x"})");
}

TEST(Framing, NumbersReadAsWritten) {
    const std::string zeros(38, '0');
    struct Row {
        std::string text;
        Json expected;
    };
    // The rows sit on the edges of the number types. 18446744073709551615 still fits an unsigned
    // 64-bit integer, while one more becomes a double. "-0" is an integer zero, but "-0." followed
    // by zeros is a negative floating zero. 1e-400 is too small for a double and reads as 0.0.
    const std::vector<Row> rows = {
        {"0." + zeros, Json(0.0)},  // the packaged reader made this -4.7e-271
        {"-0." + zeros + zeros, Json(-0.0)},
        {"0." + zeros + "1", Json(1e-39)},
        {"1e-400", Json(0.0)},
        {"0.1", Json(0.1)},
        {"18446744073709551615", Json(std::uint64_t{18446744073709551615u})},
        {"-9223372036854775808", Json(std::numeric_limits<std::int64_t>::min())},
        {"18446744073709551616", Json(18446744073709551616.0)},
        {"-0", Json(std::int64_t{0})},
        {"-Infinity", Json(-std::numeric_limits<double>::infinity())},
    };
    for (const auto& row : rows) {
        const Json decoded = ipc::decode("{\"n\":" + row.text + "}");
        // The type is checked separately because the library compares numbers by value across
        // types, so an integer 0 would pass for 0.0.
        EXPECT_EQ(decoded["n"].type(), row.expected.type()) << row.text;
        EXPECT_EQ(decoded["n"], row.expected) << row.text;
        // -0.0 equals 0.0, so only the sign bit shows whether the minus sign survived.
        if (row.expected.is_number_float()) {
            EXPECT_EQ(std::signbit(decoded["n"].get<double>()),
                      std::signbit(row.expected.get<double>()))
                << row.text;
        }
    }
    // Too large is treated differently from too small: 1e400 is refused instead of becoming
    // infinity.
    EXPECT_EQ(failure_of([] { ipc::decode(R"({"n":1e400})"); }), "malformed frame");
}

TEST(Framing, HeaderLengths) {
    // 8388608 is 0x00800000, exactly 8 MiB, and is the largest length accepted; the next value up
    // is refused.
    EXPECT_EQ(ipc::frame_length(header_for(8388608)), 8388608u);
    EXPECT_EQ(ipc::frame_length(header_for(0)), 0u);
    EXPECT_EQ(failure_of([] { ipc::frame_length(header_for(8388609)); }), "frame too large");
    // Four FF bytes mean 4294967295. Read through a signed type they would be -1 and slip under
    // the cap.
    EXPECT_EQ(failure_of([] { ipc::frame_length(std::string("\xFF\xFF\xFF\xFF", 4)); }),
              "frame too large");
    // The header must be exactly four bytes; a longer one gets the same refusal as a shorter one.
    EXPECT_EQ(failure_of([] { ipc::frame_length(std::string(3, '\0')); }), "short header");
    EXPECT_EQ(failure_of([] { ipc::frame_length(std::string(5, '\0')); }), "short header");
}

TEST(Framing, EncodeRefusesOneByteOverTheCapAndAcceptsExactlyTheCap) {
    // {"request_id":"xxx..."} : 17 bytes of framing around the text.
    const std::size_t overhead = std::string(R"({"request_id":""})").size();
    Json at_cap = {{"request_id", std::string(ipc::MAX_FRAME_BYTES - overhead, 'x')}};
    const std::string frame = ipc::encode(at_cap);
    // The cap applies to the body alone, so the largest whole frame is four bytes longer than
    // MAX_FRAME_BYTES.
    EXPECT_EQ(frame.size(), ipc::MAX_FRAME_BYTES + 4u);
    EXPECT_EQ(ipc::frame_length(frame.substr(0, 4)), ipc::MAX_FRAME_BYTES);

    Json over = {{"request_id", std::string(ipc::MAX_FRAME_BYTES - overhead + 1, 'x')}};
    // The marker value shows that the refusal is thrown before anything is assigned, so a caller
    // never receives a partial frame.
    std::string produced = "untouched";
    EXPECT_EQ(failure_of([&] { produced = ipc::encode(over); }), "frame too large");
    EXPECT_EQ(produced, "untouched");
    // A body of blanks within the cap is "malformed frame", so getting "frame too large" here
    // proves the size is checked before parsing.
    EXPECT_EQ(failure_of([] { ipc::decode(std::string(ipc::MAX_FRAME_BYTES + 1, ' ')); }),
              "frame too large");
}

TEST(Framing, DecodeRefusals) {
    struct Case {
        std::string body;
        std::string error;
    };
    // The two messages separate text that does not parse from valid JSON of the wrong kind. The
    // 600 nested brackets form an array, so they would give "frame is not an object" if the depth
    // limit did not stop the parse first.
    const std::vector<Case> cases = {
        {"", "malformed frame"},
        {"   ", "malformed frame"},
        {"{", "malformed frame"},
        {"{} {}", "malformed frame"},
        {"{\"a\":1,}", "malformed frame"},
        {"\xEF\xBB\xBF{}", "malformed frame"},            // byte-order mark
        {"{\"a\":\"\xC3\x28\"}", "malformed frame"},      // invalid UTF-8
        {"{\"a\":\"\xED\xA0\x80\"}", "malformed frame"},  // an encoded surrogate
        {"{\"a\":\"\xC0\xAF\"}", "malformed frame"},      // overlong
        {"{\"a\":\"x\ny\"}", "malformed frame"},          // raw control character
        {"{\"a\":nan}", "malformed frame"},
        {std::string(600, '[') + std::string(600, ']'), "malformed frame"},  // too deep
        // A number the reader cannot take safely (it read out of bounds on it).
        {"{\"a\":0." + std::string(580, '0') + "}", "malformed frame"},
        {"{\"a\":1" + std::string(400, '0') + "}", "malformed frame"},
        {"[]", "frame is not an object"},
        {"\"text\"", "frame is not an object"},
        {"42", "frame is not an object"},
        {"null", "frame is not an object"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_of([&] { ipc::decode(c.body); }), c.error) << c.body;
    // Nesting below the limit is fine.
    std::string deep = std::string(500, '[') + std::string(500, ']');
    // The outer object adds one level, so 501 levels are accepted here while the table above has
    // 600 refused.
    EXPECT_NO_THROW(ipc::decode("{\"a\":" + deep + "}"));
    // Long text and ordinary numbers are untouched by the number bound.
    EXPECT_EQ(
        ipc::decode("{\"a\":\"" + std::string(500, '0') + "\",\"b\":1e-400,\"c\":-0.5}").dump(),
        "{\"a\":\"" + std::string(500, '0') + "\",\"b\":0.0,\"c\":-0.5}");
}

TEST(Framing, TimestampsAndPathsArriveAsText) {
    // Producers put such values into the map as their text form; the reader
    // sees strings, never a failure.
    Json result = {{"checked_at", "2024-05-01T13:45:12Z"}, {"path", "/var/log/x.log"}};
    const Json decoded =
        ipc::decode(ipc::encode(ipc::build_response("r", result)).substr(ipc::HEADER_SIZE));
    // decode takes a body without its header, hence the substr above. The reader does not
    // interpret text that looks like a date.
    EXPECT_TRUE(decoded["result"]["checked_at"].is_string());
    EXPECT_EQ(decoded["result"]["path"], "/var/log/x.log");
}
