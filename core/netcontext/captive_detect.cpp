/*
 * Turns one reply to a connectivity check, or the kind of its transport failure, into a state, an
 * optional portal link and a sentence for the user. classify tests for the expected answer first,
 * then looks for a portal address in the location header and, failing that, in a meta refresh of
 * the body; both sources pass through usable_portal_url before they reach a verdict.
 * classify_failure picks a sentence by failure kind and reports blocked in each case. The
 * functions keep no state and depend only on their arguments.
 */
#include "netcontext/captive_detect.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "netcontext/transport_failure.h"

#include "utils/text.h"

namespace quillmarsh::netcontext::captive_detect {
namespace {

using text::lower;

// Only `text` is folded, so `prefix` must already be in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == prefix;
}

Json verdict(const char* state, const std::optional<std::string>& portal_url,
             const std::string& reason) {
    Json out = Json::object();
    out["state"] = state;
    out["portal_url"] = portal_url ? Json(*portal_url) : Json(nullptr);
    out["reason"] = reason;
    return out;
}

// Other 3xx codes, such as 304, are left to the general 2xx and 3xx branch of classify, which also
// says captive but with another sentence.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<std::string> usable_portal_url(std::string_view url) {
    // Trimming comes first, so white space around a header value neither counts towards the length
    // nor trips the character check below.
    url = text::trim_view(url);
    if (url.empty() || url.size() > MAX_PORTAL_URL_LEN) return std::nullopt;
    if (!starts_with_ci(url, "http://") && !starts_with_ci(url, "https://")) return std::nullopt;
    const std::string_view rest = url.substr(url.find("://") + 3);
    if (rest.empty() || rest.front() == '/') return std::nullopt;
    // A URL on the wire is ASCII (anything else is percent-encoded); a raw
    // high byte could also be invalid UTF-8, which no IPC answer can carry.
    for (char c : url) {
        // Where char is signed, a high byte would be negative and pass the upper bound; the cast
        // makes it 0x80 or more.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) return std::nullopt;
    }
    return std::string(url);
}

std::optional<std::string> meta_refresh_target(std::string_view html) {
    // Tags are found in the folded copy but the address is cut from `html` at the same offsets, so
    // lower must keep the text's length.
    const std::string folded = lower(html);
    for (std::size_t at = folded.find("<meta"); at != std::string::npos;
         at = folded.find("<meta", at + 5)) {
        const std::size_t end = folded.find('>', at);
        // A tag that is never closed, as at the end of a shortened page, ends the search: no later
        // tag could be closed either.
        if (end == std::string::npos) break;
        const std::string_view tag(folded.data() + at, end - at);
        if (tag.find("http-equiv") == std::string_view::npos ||
            tag.find("refresh") == std::string_view::npos)
            continue;
        const std::size_t url_at = tag.find("url=");
        if (url_at == std::string_view::npos) continue;
        // Cut from the original text: a URL's case matters.
        std::size_t start = at + url_at + 4;
        while (start < end && (html[start] == '\'' || html[start] == '"' ||
                               std::isspace(static_cast<unsigned char>(html[start]))))
            ++start;
        std::size_t stop = start;
        while (stop < end && html[stop] != '\'' && html[stop] != '"' &&
               !std::isspace(static_cast<unsigned char>(html[stop])))
            ++stop;
        // An empty address does not end the search; the next meta tag gets its turn.
        if (stop > start) return std::string(html.substr(start, stop - start));
    }
    return std::nullopt;
}

Json classify(int status, std::string_view body, const std::optional<std::string>& location,
              std::string_view expect) {
    const std::string_view wanted = text::trim_view(expect);
    // Without an expected body, a 204 that carries text fails the test, and so does an empty 200;
    // both end up captive below.
    const bool expected = wanted.empty() ? status == 204 && text::trim_view(body).empty()
                                         : status == 200 && text::trim_view(body) == wanted;
    if (expected)
        return verdict(OPEN, std::nullopt,
                       "This network lets traffic through; no sign-in page is in the way.");

    std::optional<std::string> portal;
    if (location) portal = usable_portal_url(*location);
    // Also true when a location was sent but is not usable, for example a relative one, so the
    // body gets a chance then too.
    if (!portal) {
        if (auto refresh = meta_refresh_target(body)) portal = usable_portal_url(*refresh);
    }

    // 511 has to be caught here, because the last branch would report it as blocked. The state
    // does not depend on the address: without a usable one it is still captive, with a null
    // portal_url.
    if (is_redirect(status) || status == 511)
        return verdict(CAPTIVE, portal,
                       "This network wants you to sign in on a web page before it lets traffic "
                       "through.");
    if (status >= 200 && status < 400)
        return verdict(CAPTIVE, portal,
                       "This network answered with a page of its own instead of letting the "
                       "connection through; you probably need to sign in on it first.");
    // What is left is below 200 or from 400 up, except 511. An address found in such a page is not
    // passed on.
    return verdict(BLOCKED, std::nullopt,
                   fmt::format("Something on this network refused the connectivity check (HTTP "
                               "{}), so it may not let traffic through.",
                               status));
}

Json classify_failure(std::string_view failure_kind, std::string_view) {
    if (failure_kind == FAILURE_TIMEOUT)
        return verdict(BLOCKED, std::nullopt,
                       "This network didn't answer the connectivity check in time; it may be "
                       "holding traffic back.");
    if (failure_kind == FAILURE_REFUSED || failure_kind == FAILURE_RESET)
        return verdict(BLOCKED, std::nullopt,
                       "This network turned the connectivity check away; it isn't letting "
                       "traffic through yet.");
    if (failure_kind == FAILURE_UNREACHABLE)
        return verdict(BLOCKED, std::nullopt,
                       "The connectivity check couldn't reach the internet from this network.");
    if (failure_kind == FAILURE_NAME_NOT_RESOLVED)
        return verdict(BLOCKED, std::nullopt,
                       "This network couldn't look up the connectivity check's address; it "
                       "isn't letting traffic through yet.");
    // Catches kinds without a sentence of their own, so a new failure kind still gives a complete
    // verdict.
    return verdict(BLOCKED, std::nullopt,
                   "The connectivity check failed on this network, so it may not let traffic "
                   "through.");
}

}  // namespace quillmarsh::netcontext::captive_detect
