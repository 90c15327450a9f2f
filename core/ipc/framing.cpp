/*
 * Turns JSON envelopes into length-prefixed frames and back. On the way out, build_request or
 * build_response makes the envelope and encode serialises it, checks its size and puts a
 * big-endian length in front. On the way in, frame_length reads the header, and decode takes the
 * body alone, without the header: it checks size, UTF-8 and number lengths before RapidJSON feeds
 * its events to Builder. Frames that break a rule raise IpcValidationError. The functions share no
 * mutable state, so separate threads can encode and decode at once.
 */
#include "ipc/framing.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quillmarsh::ipc {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    out += HEX[(unit >> 12) & 0xF];
    out += HEX[(unit >> 8) & 0xF];
    out += HEX[(unit >> 4) & 0xF];
    out += HEX[unit & 0xF];
}

// Decodes one UTF-8 sequence leniently: encoded surrogates (which a decoded
// "\udc00" leaves in a string) come back as themselves so they round-trip;
// a byte that starts no sequence becomes U+FFFD.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
    // Plain char may be signed, in which case bytes from 0x80 up would be negative and the range
    // tests below would fail.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t need = 0;
    std::uint32_t cp = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
    } else {
        // Stepping over just one byte guarantees progress and lets the next call try again from
        // the following byte, so one bad byte does not swallow a good character after it.
        ++i;
        return 0xFFFD;
    }
    // The remaining length includes the lead byte, so need + 1 bytes must be left. A text ending
    // in E2 82 has 2 left where need is 2, so it yields U+FFFD, and the stray 82 then yields
    // another.
    if (text.size() - i <= need) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
        // 0x20AC, the euro sign.
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Refuses overlong forms, where a small value is spelt with too many bytes: E0 80 80 decodes
    // to 0, below the 0x800 that three bytes must reach. Surrogates pass this test on purpose, so
    // ED B0 80 comes back as 0xDC00.
    const std::uint32_t minimum = need == 1 ? 0x80 : need == 2 ? 0x800 : 0x10000;
    if (cp < minimum || cp > 0x10FFFF) {
        ++i;
        return 0xFFFD;
    }
    i += need + 1;
    return cp;
}

bool plain_ascii(unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// The output is pure ASCII whatever the input bytes are, since everything else is escaped or
// replaced. That is why text produced here passes the strict UTF-8 check in decode.
void write_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs that need no escaping go in whole.
        std::size_t run = i;
        while (run < text.size() && plain_ascii(static_cast<unsigned char>(text[run]))) ++run;
        if (run > i) {
            out.append(text.data() + i, run - i);
            i = run;
            continue;
        }
        const std::uint32_t cp = next_code_point(text, i);
        // Inside this switch, continue moves on to the next character of the while loop; only the
        // default case reaches the numeric escapes below.
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        if (cp >= 0x20 && cp < 0x7F) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            append_u_escape(out, cp);
        } else {
            const std::uint32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        }
    }
    out += '"';
}

// The longest 64-bit integers take 20 characters, sign included, so 24 bytes always suffice and
// the error code needs no check. std::to_chars writes no terminator; result.ptr marks the end.
template <class Integer>
void append_number(std::string& out, Integer number) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, result.ptr);
}

// Appends to one shared buffer and calls itself for nested values, so the call depth follows the
// nesting of the value. The nesting limit in Builder applies to parsing, not here.
void write_value(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            append_number(out, value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            append_number(out, value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            // nlohmann's dump writes null for NaN and the infinities, which would lose the value.
            // These spellings are not standard JSON, but decode accepts them.
            if (std::isnan(d))
                out += "NaN";
            else if (std::isinf(d))
                out += d > 0 ? "Infinity" : "-Infinity";
            else
                out += value.dump();
            return;
        }
        case Json::value_t::string:
            write_string(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::binary: {
            // JSON has no binary type, so the bytes are written as text: those that are not UTF-8
            // become U+FFFD, and the receiver gets a string.
            const auto& bytes = value.get_binary();
            write_string(
                out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                write_value(out, item);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                write_string(out, it.key());
                out += ':';
                write_value(out, it.value());
            }
            out += '}';
            return;
        }
        case Json::value_t::discarded:
            break;
    }
    throw std::invalid_argument("a discarded JSON value cannot be written");
}

// A number token as the reader delivers it (JSON grammar already checked, or
// one of the NaN and Infinity spellings), converted here rather than by the
// reader: the packaged reader's full-precision conversion turns a long run of
// zero digits into garbage (0. and 38 zeros reads as -4.7e-271). Integers keep
// the reader's types: unsigned when not negative, signed when negative, a
// double once out of range. std::from_chars is correctly rounded and ignores
// the locale, which the desktop program sets from the environment.
std::optional<Json> read_number(std::string_view text) {
    // The sign is taken off only to compare the special spellings and choose the integer type; the
    // conversions below still read the whole text, minus included.
    const bool minus = !text.empty() && text.front() == '-';
    const std::string_view bare = minus ? text.substr(1) : text;
    if (bare == "NaN") return Json(std::numeric_limits<double>::quiet_NaN());
    if (bare == "Inf" || bare == "Infinity")
        return Json(minus ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity());
    const char* first = text.data();
    const char* last = first + text.size();
    // 18446744073709551615 fits the unsigned type and stays an integer. One more does not fit, so
    // control falls through to the double conversion, as it does for values below the signed
    // minimum. A token "-0" takes the signed path and becomes integer 0.
    if (bare.find_first_of(".eE") == std::string_view::npos) {
        if (minus) {
            std::int64_t value = 0;
            const auto [end, error] = std::from_chars(first, last, value);
            if (error == std::errc{} && end == last) return Json(value);
        } else {
            std::uint64_t value = 0;
            const auto [end, error] = std::from_chars(first, last, value);
            if (error == std::errc{} && end == last) return Json(value);
        }
    }
    double value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (end != last) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // Numbers are at most MAX_NUMBER_CHARS long, so only the exponent can
        // leave the range: a negative one underflows to zero, as the reader
        // did; a positive one is too large, which the reader refused.
        const auto exponent = text.find_first_of("eE");
        // The search for a minus starts at the exponent, so the number's own sign does not count:
        // 1e-400 becomes 0.0 and -1e-400 becomes -0.0, while 1e400 and -1e400 are refused.
        if (exponent == std::string_view::npos ||
            text.find('-', exponent) == std::string_view::npos)
            return std::nullopt;
        return Json(minus ? -0.0 : 0.0);
    }
    if (error != std::errc{}) return std::nullopt;
    return Json(value);
}

// Builds the nlohmann document straight from RapidJSON's events, without
// recursion: the parser runs iteratively and containers are tracked on an
// explicit stack.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
  public:
    bool Null() { return add(Json(nullptr)); }
    bool Bool(bool b) { return add(Json(b)); }
    bool Int(int i) { return add(Json(static_cast<std::int64_t>(i))); }
    bool Uint(unsigned u) { return add(Json(static_cast<std::uint64_t>(u))); }
    bool Int64(std::int64_t i) { return add(Json(i)); }
    bool Uint64(std::uint64_t u) { return add(Json(u)); }
    bool Double(double d) { return add(Json(d)); }
    // The flags in decode make the reader pass numbers on as text, through this event. Returning
    // false stops the parse, and decode then reports a malformed frame.
    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        auto number = read_number(std::string_view(text, length));
        return number && add(std::move(*number));
    }
    // The length is passed explicitly so that a string containing an escaped NUL is kept whole.
    bool String(const char* text, rapidjson::SizeType length, bool) {
        return add(Json(std::string(text, length)));
    }
    // Only the latest key is remembered. That is enough, because place uses it as soon as the
    // value starts: in {"a":{"b":1}} the inner object is already stored under "a" when "b"
    // overwrites key_.
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        key_ = std::string(text, length);
        return true;
    }
    bool StartObject() { return open(Json::object()); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() { return open(Json::array()); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    // Moves the document out, so call it once and only after a parse that succeeded.
    Json take() { return std::move(root_); }

  private:
    // Where the next value goes. A pointer into the parent stays valid while a
    // child is open, because the parent gains no member until the child closes.
    Json* place(Json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            // Growing the array may move its earlier elements, but those are already closed and
            // the stack holds no pointer to them.
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // A repeated key finds the slot that already exists, so the last value wins: {"a":1,"a":2}
        // yields 2.
        Json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool add(Json value) {
        place(std::move(value));
        return true;
    }
    bool open(Json container) {
        // The outermost container counts as the first level. With MAX_NESTING containers open, one
        // more is refused before it is stored, and the parse ends with an error.
        if (stack_.size() >= MAX_NESTING) return false;
        stack_.push_back(place(std::move(container)));
        return true;
    }
    // The reader reports an end only for a container it has started, so the stack is not empty
    // here.
    bool close() {
        stack_.pop_back();
        return true;
    }

    Json root_;
    // The open containers, outermost first, as pointers into root_. Because of them a Builder must
    // not be copied or moved during a parse.
    std::vector<Json*> stack_;
    std::string key_;
};

// Nothing this protocol carries needs a number of more than a few dozen
// characters, so a longer one makes the frame malformed before the reader
// sees it (the packaged reader's own number conversion also misbehaved on
// hundreds of digits).
constexpr std::size_t MAX_NUMBER_CHARS = 100;

// Looks for a run of number characters outside strings, without checking the grammar. Exactly 100
// characters pass and the 101st refuses the text. Letters such as the "e" in true count as well,
// but their runs are far too short to matter.
bool has_overlong_number(std::string_view text) noexcept {
    bool in_string = false;
    bool escaped = false;
    std::size_t run = 0;
    for (const char c : text) {
        if (in_string) {
            // Skips the character after a backslash. Otherwise an escaped quote would seem to end
            // the string, and long digit runs in ordinary text would be taken for numbers.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            run = 0;
        } else if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' ||
                   c == 'E') {
            if (++run > MAX_NUMBER_CHARS) return true;
        } else {
            run = 0;
        }
    }
    return false;
}

}  // namespace

// Stricter than next_code_point: raw encoded surrogates are refused here, whereas the writer
// tolerates them in memory and sends them as escapes.
bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t need;
        // These bounds apply to the second byte only, which is enough to exclude the forbidden
        // ranges without assembling the code point. ED A0 80 would be U+D800; its A0 lies above
        // the 0x9F limit and is refused.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) lo = 0xA0;  // overlong
            if (b0 == 0xED) hi = 0x9F;  // surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;  // overlong
            if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
        } else {
            return false;
        }
        if (n - i <= need) return false;
        const auto b1 = static_cast<unsigned char>(text[i + 1]);
        if (b1 < lo || b1 > hi) return false;
        // Starts at 2 because the second byte has already met its narrower bounds.
        for (std::size_t k = 2; k <= need; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += need + 1;
    }
    return true;
}

// Treats null, false, zero and empty text or containers as "nothing given", which is how
// build_request decides to send an empty payload. The text "0" is not empty and so does not count.
bool is_falsy(const Json& value) noexcept {
    switch (value.type()) {
        case Json::value_t::null:
            return true;
        case Json::value_t::boolean:
            return !value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() == 0;
        case Json::value_t::number_float:
            // Negative zero equals 0.0 and is falsy; NaN equals nothing and is not.
            return value.get<double>() == 0.0;
        case Json::value_t::string:
            return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return value.empty();
        case Json::value_t::binary:
            return value.get_binary().empty();
        case Json::value_t::discarded:
            return true;
    }
    return true;
}

std::string to_wire_json(const Json& value) {
    std::string out;
    out.reserve(256);
    write_value(out, value);
    return out;
}

std::string encode(const Json& envelope) {
    const std::string body = to_wire_json(envelope);
    // Measured after escaping, which can enlarge text: an é held as two bytes takes six on the
    // wire. A body of exactly MAX_FRAME_BYTES is allowed. The check comes before the cast to 32
    // bits, so an oversized length cannot be cut down to a plausible one.
    if (body.size() > MAX_FRAME_BYTES) throw IpcValidationError(FRAME_TOO_LARGE);
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.reserve(HEADER_SIZE + body.size());
    // Highest byte first, the order frame_length expects: a body of 300 bytes gets the header 00
    // 00 01 2C.
    frame += static_cast<char>((length >> 24) & 0xFF);
    frame += static_cast<char>((length >> 16) & 0xFF);
    frame += static_cast<char>((length >> 8) & 0xFF);
    frame += static_cast<char>(length & 0xFF);
    frame += body;
    return frame;
}

// Lets a receiver refuse an oversized frame from its header, before making room for the body. A
// length of zero passes here, but decode then refuses the empty body as malformed.
std::uint32_t frame_length(std::string_view header) {
    if (header.size() != HEADER_SIZE) throw IpcValidationError(SHORT_HEADER);
    // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and set all the
    // higher bits of the length.
    const auto b = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(header[k]));
    };
    const std::uint32_t length = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    if (length > MAX_FRAME_BYTES) throw IpcValidationError(FRAME_TOO_LARGE);
    return length;
}

Json decode(std::string_view body) {
    if (body.size() > MAX_FRAME_BYTES) throw IpcValidationError(FRAME_TOO_LARGE);
    // Both checks must precede the reader, since has_overlong_number is what keeps long digit runs
    // away from it and what read_number relies on for its range reasoning.
    if (!is_valid_utf8(body) || has_overlong_number(body))
        throw IpcValidationError(MALFORMED_FRAME);
    // Iterative parsing keeps deep nesting off the call stack, and numbers as strings sends them
    // through RawNumber. The flag for stopping after the first value is not set, so a second value
    // in the same body is an error.
    constexpr unsigned FLAGS =
        rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
        rapidjson::kParseNanAndInfFlag | rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::MemoryStream stream(body.data(), body.size());
    rapidjson::Reader reader;
    Builder builder;
    if (reader.Parse<FLAGS>(stream, builder).IsError()) throw IpcValidationError(MALFORMED_FRAME);
    Json value = builder.take();
    // A bare array, string or number is valid JSON and gets this far, but an envelope must be an
    // object, so it is refused with a message of its own.
    if (!value.is_object()) throw IpcValidationError(FRAME_NOT_OBJECT);
    return value;
}

Json build_request(std::string_view method, const Json& payload, const Json& session_key,
                   const Json& request_id) {
    Json request = Json::object();
    request["method"] = std::string(method);
    // Falsy payloads, such as null, false, 0 or an empty array, go out as {}, so a handler cannot
    // tell them from an empty object.
    request["payload"] = is_falsy(payload) ? Json::object() : payload;
    request["session_key"] = session_key;
    request["request_id"] = request_id;
    return request;
}

// The arguments are taken by value and moved in, so a caller can hand over a large result without
// a copy. All five members are set even when null; result_or_raise reads a null error as success.
Json build_response(Json request_id, Json result, Json error, Json reason, Json status) {
    // The argument matches the number of members set below; keep the two in step.
    Json response = object_with_room(5);
    response["request_id"] = std::move(request_id);
    response["result"] = std::move(result);
    response["error"] = std::move(error);
    response["reason"] = std::move(reason);
    response["status"] = std::move(status);
    return response;
}

}  // namespace quillmarsh::ipc
