// SPDX expressions and the catalogue queries built on them.
#include <algorithm>
#include <cctype>

#include "catalogue.h"

namespace quillmarsh::licensing {
namespace {

// The cast matters: std::isspace is undefined for a negative char, which a non-ASCII byte can be
// where char is signed.
bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Upper case only: a lower-case "or" is joined into the surrounding identifier instead of
// splitting it.
bool is_operator(const std::string& token) {
    return token == "AND" || token == "OR" || token == "WITH";
}

// Characters that continue an identifier: "MIT" inside "MIT-CMU" or
// "GPL-2.0" inside "GPL-2.0-only" is not the atom.
bool is_identifier_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-';
}

// Trims white space and every enclosing parenthesis: "((MIT))" and "( MIT"
// are both MIT.
std::string strip_atom(std::string piece) {
    // Removing a parenthesis can expose more white space, so rounds repeat until one removes no
    // parenthesis. "( MIT )" takes two: the first leaves " MIT ", the second trims it. Parentheses
    // need not balance, because splitting at an operator leaves "(MIT" and "Apache-2.0)" apart.
    for (bool changed = true; changed;) {
        changed = false;
        while (!piece.empty() && is_space(piece.front())) piece.erase(piece.begin());
        while (!piece.empty() && is_space(piece.back())) piece.pop_back();
        if (!piece.empty() && piece.front() == '(') {
            piece.erase(piece.begin());
            changed = true;
        }
        if (!piece.empty() && piece.back() == ')') {
            piece.pop_back();
            changed = true;
        }
    }
    return piece;
}

// Shared by the queries that leave build-only records out, so that they agree on what ships.
bool distributed(const Component& c) {
    return !c.build_only;
}

}  // namespace

// Gathers tokens into a piece until an operator closes it. "(MIT OR Apache-2.0) AND MIT" gives MIT
// and Apache-2.0, in order of first appearance with the repeat dropped. WITH separates too, so a
// licence exception is an atom of its own and needs its own text. An empty expression gives no
// atoms.
std::vector<std::string> spdx_atoms(const std::string& expression) {
    // Tokens between white space; an operator only counts with white space on
    // both sides, so not as the first or last token.
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < expression.size();) {
        while (i < expression.size() && is_space(expression[i])) ++i;
        const std::size_t start = i;
        while (i < expression.size() && !is_space(expression[i])) ++i;
        if (i > start) tokens.push_back(expression.substr(start, i - start));
    }
    std::vector<std::string> atoms;
    std::string piece;
    // An empty piece, as left by two operators in a row or by "()", adds nothing.
    auto flush = [&] {
        std::string atom = strip_atom(piece);
        piece.clear();
        if (!atom.empty() && std::find(atoms.begin(), atoms.end(), atom) == atoms.end())
            atoms.push_back(std::move(atom));
    };
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        if (t > 0 && t + 1 < tokens.size() && is_operator(tokens[t])) {
            flush();
            continue;
        }
        // Tokens with no operator between them stay one atom, so "MIT AND" with nothing after it
        // becomes the atom "MIT AND".
        if (!piece.empty()) piece += ' ';
        piece += tokens[t];
    }
    // The last piece has no operator behind it to flush it.
    flush();
    return atoms;
}

std::string spdx_display_name(const std::string& expression, const LicenceTable& names) {
    const auto atoms = spdx_atoms(expression);
    // One left-to-right pass over the original text: at each position the
    // longest known atom standing alone is replaced and skipped, so a display
    // name containing another identifier is never rewritten afterwards.
    std::string out;
    for (std::size_t i = 0; i < expression.size();) {
        // The neighbour is read from the original expression, not from out, so earlier
        // replacements cannot affect the boundary test.
        const bool starts_word = i == 0 || !is_identifier_char(expression[i - 1]);
        const std::string* best = nullptr;
        if (starts_word) {
            for (const auto& atom : atoms) {
                if (names.find(atom) == names.end()) continue;
                if (expression.compare(i, atom.size(), atom) != 0) continue;
                const std::size_t end = i + atom.size();
                if (end < expression.size() && is_identifier_char(expression[end])) continue;
                // In "GPL-2.0 OR GPL-2.0+", with both named, both atoms match at the second place,
                // as "+" does not continue an identifier. The longer must win, or a stray "+"
                // would follow the shorter one's name.
                if (best == nullptr || atom.size() > best->size()) best = &atom;
            }
        }
        if (best != nullptr) {
            out += names.at(*best);
            i += best->size();
        } else {
            out += expression[i];
            ++i;
        }
    }
    return out;
}

// Takes the first atom, in expression order, that has a non-empty header, so "A OR B" yields the
// header of one side only. Empty when none has one.
std::string spdx_header(const std::string& expression, const LicenceTable& headers) {
    for (const auto& atom : spdx_atoms(expression)) {
        const auto it = headers.find(atom);
        if (it != headers.end() && !it->second.empty()) return it->second;
    }
    return {};
}

std::string Component::license_name() const {
    return spdx_display_name(license_id);
}

std::string Component::header() const {
    return spdx_header(license_id);
}

std::string Component::platform_label() const {
    if (platforms.empty()) return "all platforms";
    std::string out;
    for (const auto& p : platforms) {  // a std::set is already sorted
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

Catalogue distributed_components(const Catalogue& all) {
    Catalogue out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), distributed);
    return out;
}

// Groups stand in order of first appearance and records keep their catalogue order, so the
// catalogue sets the layout of the bill of materials. Build-only records are kept, unlike in the
// other queries here that take a catalogue.
std::vector<std::pair<std::string, Catalogue>> get_components_by_category(const Catalogue& all) {
    std::vector<std::pair<std::string, Catalogue>> out;
    for (const auto& c : all) {
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const auto& entry) { return entry.first == c.category; });
        if (it == out.end()) {
            out.emplace_back(c.category, Catalogue{});
            // emplace_back invalidates the old end iterator, so the position is taken afresh.
            it = std::prev(out.end());
        }
        it->second.push_back(c);
    }
    return out;
}

// The map sorts by atom, and emplace ignores repeats, which would carry the same name anyway.
std::vector<std::pair<std::string, std::string>> get_unique_licenses(const Catalogue& all) {
    std::map<std::string, std::string> unique;
    for (const auto& c : all) {
        if (!distributed(c)) continue;
        for (const auto& atom : spdx_atoms(c.license_id))
            unique.emplace(atom, spdx_display_name(atom));
    }
    return {unique.begin(), unique.end()};
}

// Atoms without a text are passed over silently; missing_license_texts is the query that reports
// them.
std::vector<std::pair<std::string, std::string>> license_texts_for(const std::string& expression,
                                                                   const LicenceTable& texts) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& atom : spdx_atoms(expression)) {
        const auto it = texts.find(atom);
        if (it != texts.end() && !it->second.empty()) out.emplace_back(atom, it->second);
    }
    return out;
}

// The build step writes documents only if this comes back empty. An empty text counts as missing,
// and a licence used by build-only components alone does not count.
std::vector<std::string> missing_license_texts(const Catalogue& all, const LicenceTable& texts) {
    std::set<std::string> missing;
    for (const auto& c : all) {
        if (!distributed(c)) continue;
        for (const auto& atom : spdx_atoms(c.license_id)) {
            const auto it = texts.find(atom);
            if (it == texts.end() || it->second.empty()) missing.insert(atom);
        }
    }
    return {missing.begin(), missing.end()};
}

Catalogue non_osi_components(const Catalogue& all) {
    Catalogue out;
    for (const auto& c : all)
        if (distributed(c) && !c.osi_approved) out.push_back(c);
    return out;
}

// One matching atom is enough: "MIT OR GPL-2.0-only" is listed although it offers another choice.
// rfind with position 0 is a prefix test.
Catalogue copyleft_components(const Catalogue& all) {
    Catalogue out;
    for (const auto& c : all) {
        if (!distributed(c)) continue;
        const auto atoms = spdx_atoms(c.license_id);
        if (std::any_of(atoms.begin(), atoms.end(), [](const std::string& atom) {
                return atom.rfind("GPL-", 0) == 0 || atom.rfind("LGPL-", 0) == 0;
            }))
            out.push_back(c);
    }
    return out;
}

Catalogue conditional_components(const Catalogue& all) {
    Catalogue out;
    for (const auto& c : all)
        if (distributed(c) && !c.redistribution_condition.empty()) out.push_back(c);
    return out;
}

// There is no default case, so a compiler that checks enum switches can point out a new Delivery
// value. A value outside the list gives an empty string, not null.
const char* delivery_label(Delivery how) {
    switch (how) {
        case Delivery::SharedLibrary:
            return "linked dynamically";
        case Delivery::LoadedAtRunTime:
            return "loaded at run time when first needed";
        case Delivery::CompiledIn:
            return "compiled into the programs";
        case Delivery::SeparateProgram:
            return "run as a separate program, not linked";
        case Delivery::Kernel:
            return "part of the kernel, not linked";
    }
    return "";
}

}  // namespace quillmarsh::licensing
