/*
 * Turns version text into a sort key and orders two such keys. compare sends both sides through
 * parse_version, then weighs release numbers, the presence of a suffix and the suffix pieces in
 * that order, stopping at the first difference; is_newer is a test on its result. Numbers stay
 * digit strings throughout, so a long one cannot overflow. No state is kept between calls.
 */
#include "update/versions.h"

#include <algorithm>
#include <string_view>

#include "utils/text.h"

namespace quillmarsh::update::versions {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_suffix_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
}

// "007" becomes "7" and "000" becomes "0". compare_numbers judges size by length, so a zero left
// in front would make a number look larger.
std::string without_leading_zeros(std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return "0";
    return std::string(digits.substr(first));
}

// Numbers held as digit strings without leading zeros: the longer is larger,
// equal lengths compare as text.
int compare_numbers(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    // string::compare may return any negative or positive value. It is narrowed here because
    // compare passes the result on unchanged and is_newer tests for exactly 1.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool suffix_matches(std::string_view rest) {
    if (rest.empty()) return true;
    // A separator with nothing after it is no suffix, which is what makes "1.2." fall back from
    // release 1.2 to release 1.
    if (rest.size() < 2) return false;
    if (rest[0] != '-' && rest[0] != '+' && rest[0] != '.') return false;
    return std::all_of(rest.begin() + 1, rest.end(), is_suffix_char);
}

[[noreturn]] void cannot_parse(std::string_view text) {
    throw VersionError("cannot parse version " + text::repr(text));
}

}  // namespace

VersionKey parse_version(const Json& value) {
    if (!value.is_string()) throw VersionError("version must be a string");
    const std::string_view text = text::trim_view(value.get_ref<const std::string&>());

    // Ends of every digit run that can close the release part: run k covers
    // text[0, ends[k]).
    std::vector<std::size_t> ends;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        if (i == start) break;
        ends.push_back(i);
        // The dot is taken only when a digit follows, so a recorded run is never empty: "1.2.rc1"
        // stops with ends 1 and 3.
        if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
            ++i;
            continue;
        }
        break;
    }
    // Longest release first.
    for (std::size_t k = ends.size(); k > 0; --k) {
        const std::size_t end = ends[k - 1];
        const std::string_view rest = text.substr(end);
        if (!suffix_matches(rest)) continue;

        VersionKey key;
        std::size_t pos = 0;
        while (pos < end) {
            const std::size_t dot = std::min(text.find('.', pos), end);
            key.release.push_back(without_leading_zeros(text.substr(pos, dot - pos)));
            pos = dot + 1;
        }
        if (rest.empty()) return key;
        key.final_flag = 0;
        const std::string_view suffix = rest.substr(1);
        std::size_t p = 0;
        while (true) {
            const std::size_t dot = suffix.find('.', p);
            const std::string_view piece =
                suffix.substr(p, dot == std::string_view::npos ? std::string_view::npos : dot - p);
            // all_of is true for an empty range, so the empty check is what makes the piece after
            // a trailing dot text instead of the number 0.
            if (!piece.empty() && std::all_of(piece.begin(), piece.end(), is_digit))
                key.pre.push_back({0, without_leading_zeros(piece)});
            else
                key.pre.push_back({1, text::lower(piece)});
            if (dot == std::string_view::npos) break;
            p = dot + 1;
        }
        return key;
    }
    cannot_parse(text);
}

std::vector<std::string> _padded(const std::vector<std::string>& release, std::size_t length) {
    std::vector<std::string> out = release;
    // Through this padding 1.2 and 1.2.0 compare equal, though their VersionKeys differ under ==.
    if (out.size() < length) out.resize(length, "0");
    return out;
}

int compare(const Json& left, const Json& right) {
    const VersionKey a = parse_version(left);
    const VersionKey b = parse_version(right);

    const std::size_t length = std::max(a.release.size(), b.release.size());
    const auto ra = _padded(a.release, length);
    const auto rb = _padded(b.release, length);
    for (std::size_t i = 0; i < length; ++i)
        if (int c = compare_numbers(ra[i], rb[i])) return c;

    if (a.final_flag != b.final_flag) return a.final_flag < b.final_flag ? -1 : 1;

    const std::size_t common = std::min(a.pre.size(), b.pre.size());
    for (std::size_t i = 0; i < common; ++i) {
        const PreReleasePiece& x = a.pre[i];
        const PreReleasePiece& y = b.pre[i];
        // A number sorts before text, so 1.0-2 is older than 1.0-beta.
        if (x.kind != y.kind) return x.kind < y.kind ? -1 : 1;
        const int c = x.kind == 0 ? compare_numbers(x.value, y.value) : x.value.compare(y.value);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    // When the shared pieces are equal the shorter suffix is older: 1.0-rc comes before 1.0-rc.1.
    if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
    return 0;
}

bool is_newer(const Json& candidate, const Json& current) {
    return compare(candidate, current) == 1;
}

}  // namespace quillmarsh::update::versions
