/*
 * Fetches one check address over HTTP and turns the outcome into a captive-portal verdict. probe
 * settles which address to use, _http_get reads a bounded body and decodes it to UTF-8, and
 * captive_detect judges the reply or, when the request raised, the kind of failure. Decoding comes
 * before the judgement because the classifier compares and searches the body as text. A failed
 * request still counts as a check, whereas a missing address or an error outside the request gives
 * a result marked as not checked.
 */
#include "netcontext/captive_probe.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "netcontext/captive_detect.h"
#include "netcontext/http_fetch.h"
#include "utils/log_router.h"
#include "utils/text.h"

namespace quillmarsh::netcontext::captive_probe {
namespace {

using text::lower;

log_router::Logger captive_probe_logger() {
    return log_router::get_logger("misc", "netcontext");
}

// UTF-8 is at most four bytes a character: this many bytes always hold
// MAX_BODY_CHARS characters, so the rest need not be read at all.
constexpr std::size_t MAX_BODY_BYTES = 4 * MAX_BODY_CHARS;

// Folds the header, so the names decode_body compares with can be in lower case: text/html;
// charset="ISO-8859-1" gives iso-8859-1. The result is empty when no charset is named.
std::string charset_of(std::string_view content_type) {
    const std::string folded = lower(content_type);
    const auto at = folded.find("charset=");
    if (at == std::string::npos) return {};
    std::string value = folded.substr(at + 8);
    // When nothing but blanks and quotes follows, the search returns npos and the erase empties
    // the value.
    value.erase(0, value.find_first_not_of(" \t\"'"));
    value = value.substr(0, value.find_first_of(" \t\"';,"));
    return value;
}

// The lead byte holds the length mark and the top bits, and each following byte holds six more:
// 0x20ac becomes e2 82 ac. The code point is not checked here, so callers must pass a valid one.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

constexpr std::uint32_t REPLACEMENT = 0xfffd;

// The next code point of UTF-8 text, or REPLACEMENT for a byte that does not
// start a well-formed sequence (overlong forms and surrogates included).
std::uint32_t next_utf8(std::string_view bytes, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int length = 0;
    std::uint32_t cp = 0;
    // The smallest code point that needs this length. A smaller result is an overlong form: c0 af
    // decodes to 0x2f, below 0x80, and is refused.
    std::uint32_t min = 0;
    if ((b0 & 0xe0) == 0xc0) {
        length = 2, cp = b0 & 0x1f, min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        length = 3, cp = b0 & 0x0f, min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        length = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return REPLACEMENT;
    }
    // The sequence runs past the end, as when the body was cut in the middle of a character. Only
    // the lead byte is consumed, and the bytes after it are then looked at afresh.
    if (i + length > bytes.size()) {
        ++i;
        return REPLACEMENT;
    }
    for (int k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        if ((b & 0xc0) != 0x80) {
            // Steps over the lead byte alone, so the byte that broke the sequence is not lost: c3
            // 41 gives REPLACEMENT and then "A".
            ++i;
            return REPLACEMENT;
        }
        cp = (cp << 6) | (b & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        ++i;
        return REPLACEMENT;
    }
    i += length;
    return cp;
}

// Windows-1252 differs from ISO-8859-1 only in 0x80-0x9f.
constexpr std::uint16_t CP1252_HIGH[32] = {
    0x20ac, 0xfffd, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xfffd, 0x017d, 0xfffd, 0xfffd, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
    0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0xfffd, 0x017e, 0x0178};

}  // namespace

// Has the same four keys as a finished verdict, so a caller can read both alike; a null state
// means that nothing was judged.
Json not_checked(const std::optional<std::string>& reason) {
    Json out = Json::object();
    out["state"] = nullptr;
    out["portal_url"] = nullptr;
    out["reason"] = reason ? Json(*reason) : Json(nullptr);
    out["checked"] = false;
    return out;
}

// The output is well-formed UTF-8 whatever the bytes are, because malformed input turns into
// REPLACEMENT. A missing or unrecognised charset is read as UTF-8. `max_chars` counts code points,
// so the result may be longer than that in bytes.
std::string decode_body(std::string_view bytes, std::string_view content_type,
                        std::size_t max_chars) {
    const std::string charset = charset_of(content_type);
    const bool latin1 = charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" ||
                        charset == "iso8859-1";
    const bool cp1252 = charset == "windows-1252" || charset == "cp1252";
    const bool ascii = charset == "us-ascii" || charset == "ascii";
    std::string out;
    std::size_t chars = 0;
    // The header advances only the character count; each branch below must move `i` by at least
    // one byte, or the loop would stay on the same byte until the limit is reached.
    for (std::size_t i = 0; i < bytes.size() && chars < max_chars; ++chars) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (latin1 || cp1252 || ascii) {
            ++i;
            // In ISO-8859-1 the byte value is the code point, so latin1 needs no further step.
            std::uint32_t cp = byte;
            if (ascii && byte >= 0x80) cp = REPLACEMENT;
            // Byte 0x93 reads entry 19, which is 0x201c. Bytes from 0xa0 up keep their own value,
            // and the range test keeps the index within the 32 entries.
            if (cp1252 && byte >= 0x80 && byte < 0xa0) cp = CP1252_HIGH[byte - 0x80];
            append_utf8(out, cp);
        } else {
            append_utf8(out, next_utf8(bytes, i));
        }
    }
    return out;
}

GetReply _http_get(const std::string& url, double timeout) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.timeout = timeout;
    request.max_body = MAX_BODY_BYTES;
    request.truncate = true;
    HttpReply reply = http_exchange(request);
    GetReply out;
    out.status = reply.status;
    // The lookups use lower-case names and so depend on how http_exchange keys its headers.
    const auto type = reply.headers.find("content-type");
    out.text = decode_body(reply.body, type == reply.headers.end() ? "" : type->second);
    const auto location = reply.headers.find("location");
    // Left unset when the header is absent, which sends classify to the body for a portal address.
    if (location != reply.headers.end()) out.location = location->second;
    return out;
}

Json probe(const std::optional<std::string>& url, const std::string& expect, double timeout,
           Fetch fetch) noexcept {
    try {
        std::optional<std::string> target = url;
        // A caller's own fetch bypasses the environment, so its `url` argument is used as given.
        if (!fetch) {
            // Set but empty switches the probe off: that is how a test or an
            // operator silences it without touching the configuration.
            if (const char* value = std::getenv(PROBE_URL_ENV)) target = std::string(value);
        }
        if (!target || target->empty()) return not_checked("no captive-portal probe is configured");

        const Fetch get = fetch ? fetch : Fetch(&_http_get);
        Json verdict;
        // This inner try separates a failed request, which says something about the network and
        // becomes a verdict, from errors elsewhere, which the outer handlers report as not
        // checked.
        try {
            const GetReply reply = get(*target, timeout);
            verdict = captive_detect::classify(reply.status, reply.text, reply.location, expect);
        } catch (const TransportError& error) {
            // TransportError has to be caught ahead of std::exception, or its kind would be lost
            // and the user would get only the general sentence.
            captive_probe_logger()->debug("captive probe failed: {}", error.what());
            verdict = captive_detect::classify_failure(error.kind(), expect);
        } catch (const std::exception& error) {
            captive_probe_logger()->debug("captive probe failed: {}", error.what());
            // Covers a fetch that raises some other exception; with no kind to go by, it is filed
            // under FAILURE_ERROR.
            verdict = captive_detect::classify_failure(FAILURE_ERROR, expect);
        }
        // Added here because the classifier's verdicts carry only state, portal_url and reason. It
        // is true for failed requests as well.
        verdict["checked"] = true;
        return verdict;
    } catch (const std::exception& error) {
        return not_checked(std::string("the captive-portal probe failed: ") + error.what());
    } catch (...) {
        return not_checked(std::nullopt);
    }
}

}  // namespace quillmarsh::netcontext::captive_probe
