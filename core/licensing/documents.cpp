/*
 * Renders the licensing documents as Markdown and plain text held in memory; writing them to disk
 * is left to the caller. render_documents first narrows the catalogue to one platform, and the
 * three Markdown renderers take their records from that narrowed list through the catalogue
 * queries. The bill of materials covers build-only components as well, while the notices and
 * licence texts cover just what is distributed. The table of texts is not narrowed, so each entry
 * is checked against the licences in use before it gets a file of its own.
 */
#include "documents.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace quillmarsh::licensing {
namespace {

// A table cell: a pipe or a line break would end the cell early.
std::string cell(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '|') {
            out += "\\|";
        } else if (c == '\n' || c == '\r') {
            out += ' ';
        } else {
            out += c;
        }
    }
    // The dash also stands in for the empty label that delivery_label returns for a value outside
    // its switch.
    return out.empty() ? "—" : out;
}

std::string platform_title(const std::string& platform) {
    if (platform == "linux") return "Linux";
    if (platform == "windows") return "Windows";
    if (platform == "macos") return "macOS";
    return platform;
}

// Looks the component up by exact name in the platform's delivery table. macOS falls to the empty
// table, so its distributed components show a dash, as does a name that the table lacks.
std::string delivery_of(const std::string& platform, const std::string& name) {
    const std::vector<PlatformDelivery> none;
    const auto& table = platform == "linux"     ? LINUX_DELIVERY()
                        : platform == "windows" ? WINDOWS_DELIVERY()
                                                : none;
    for (const auto& d : table)
        if (d.component == name) return delivery_label(d.how);
    return "—";
}

// A fence longer than any run of backticks in the text, so a text can never
// close its own block.
std::string fence_for(const std::string& text) {
    std::size_t longest = 0, run = 0;
    for (char c : text) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    // A text without backticks gets the usual three; one holding a run of four gets five.
    return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

std::string component_list(const Catalogue& list, bool with_condition) {
    std::string out;
    for (const auto& c : list) {
        out += "- **" + c.name + "** (" + c.license_name() + ")";
        if (with_condition && !c.redistribution_condition.empty())
            out += ": " + c.redistribution_condition;
        out += "\n";
    }
    // "None." keeps a heading from standing over nothing when the query found no records.
    return out.empty() ? "None.\n" : out;
}

// Build-only records appear in the tables, since get_components_by_category filters nothing, but
// not in the three closing lists, whose queries skip them.
std::string bom(const std::string& version, const std::string& platform, const Catalogue& all) {
    const std::string title = platform_title(platform);
    std::string out = "# Bill of materials\n\nQuillmarsh Agent " + version + " for " + title +
                      ": every component from other parties that the agent ships or is built "
                      "with there. Licences are SPDX expressions as each project declares them.\n";
    for (const auto& [category, list] : get_components_by_category(all)) {
        // A category without a label is still printed, under its raw key, so its components are
        // not lost.
        const auto label = CATEGORY_LABELS().find(category);
        out += "\n## " + (label == CATEGORY_LABELS().end() ? category : label->second) + "\n\n";
        out +=
            "| Component | Version | Licence | SPDX | Platforms | On " + title + " | Home page |\n";
        out += "|---|---|---|---|---|---|---|\n";
        for (const auto& c : list) {
            // The seven cells must keep the order of the header row above.
            out += "| " + cell(c.name) + " | " + cell(c.version) + " | " + cell(c.license_name()) +
                   " | `" + cell(c.license_id) + "` | " + cell(c.platform_label()) + " | " +
                   cell(c.build_only ? "not distributed" : delivery_of(platform, c.name)) + " | " +
                   cell(c.url) + " |\n";
        }
    }
    out += "\n## Not open source\n\n" + component_list(non_osi_components(all), false);
    out += "\n## Copyleft\n\n" + component_list(copyleft_components(all), false);
    out += "\n## Redistribution conditions\n\n" + component_list(conditional_components(all), true);
    return out;
}

std::string notice(const std::string& version, const Catalogue& all) {
    std::string out = "# Notices\n\nQuillmarsh Agent " + version +
                      " includes or uses the following components from other parties. The full "
                      "licence texts are in THIRD_PARTY_LICENSES.md and in the licenses folder.\n";
    for (const auto& c : distributed_components(all)) {
        out += "\n## " + c.name + " " + c.version + "\n\n";
        out += c.description + ".\n\n";
        if (!c.copyright_holder.empty()) out += c.copyright_holder + "\n\n";
        out += "Licence: " + c.license_name() + " (`" + c.license_id + "`)\n";
        out += "Home page: " + c.url + "\n";
        if (!c.redistribution_condition.empty())
            out += "\nCondition: " + c.redistribution_condition + "\n";
        if (!c.notes.empty()) out += "\n" + c.notes + "\n";
    }
    out += "\n## Trademarks\n\n" + std::string(TRADEMARK_NOTICE) + "\n";
    return out;
}

// Turns the catalogue round, from components with licences to licences with their users. Headings
// come out sorted by atom, because get_unique_licenses builds its list from a map.
std::string third_party(const Catalogue& all, const LicenceTable& texts) {
    std::string out =
        "# Third-party licences\n\nThe full text of every licence the shipped "
        "components use.\n";
    for (const auto& [atom, name] : get_unique_licenses(all)) {
        const auto it = texts.find(atom);
        // A licence without a text is dropped silently here; the build step calls
        // missing_license_texts beforehand and stops if there is one.
        if (it == texts.end()) continue;
        std::string users;
        for (const auto& c : distributed_components(all)) {
            // Compared atom by atom, since a substring search would list an MIT-CMU component
            // under MIT.
            const auto atoms = spdx_atoms(c.license_id);
            if (std::find(atoms.begin(), atoms.end(), atom) == atoms.end()) continue;
            users += (users.empty() ? "" : ", ") + c.name;
        }
        const std::string fence = fence_for(it->second);
        // The closing fence must start its own line, hence the newline added when the text lacks
        // one.
        out += "\n## " + name + " (`" + atom + "`)\n\nUsed by: " + users + "\n\n" + fence +
               "text\n" + it->second + (it->second.ends_with('\n') ? "" : "\n") + fence + "\n";
    }
    return out;
}

}  // namespace

// Throws std::invalid_argument if a licence in use has an identifier unfit for a file name, and
// then returns no documents at all.
Documents render_documents(const std::string& product_version, const std::string& platform,
                           const Catalogue& catalogue, const LicenceTable& texts) {
    // What ships elsewhere has no place beside this platform's programs.
    const Catalogue all = for_platform(platform, catalogue);
    Documents docs{{"BOM.md", bom(product_version, platform, all)},
                   {"NOTICE.md", notice(product_version, all)},
                   {"THIRD_PARTY_LICENSES.md", third_party(all, texts)}};
    for (const auto& [atom, text] : texts) {
        bool used = false;
        for (const auto& [used_atom, name] : get_unique_licenses(all)) used |= used_atom == atom;
        // Licences used only on other platforms or by build-only components get no file, and their
        // identifiers are not tested below.
        if (!used) continue;
        // The atom names a file: nothing but identifier characters may reach the path.
        if (atom.empty() ||
            atom.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                   "0123456789.+-") != std::string::npos ||
            atom.front() == '.')
            throw std::invalid_argument("licence identifier unfit for a file name: " + atom);
        docs.emplace_back("licenses/" + atom + ".txt", text);
    }
    return docs;
}

}  // namespace quillmarsh::licensing
