// The component licence catalogue: every component from other parties that the
// agent ships or is built with, and its licence.
//
// One record feeds both the About tab and the licensing documents shipped
// beside the UI program, so what the window shows and what is published cannot
// drift apart. Licences are kept as SPDX expressions exactly as upstream
// declares them ("A OR B", "X WITH exception") and split into atoms only where
// an obligation is computed, because obligations attach to atoms.
//
// The full licence texts are compiled in (generated at build time from the
// texts Debian ships), so a package that lost a data file still carries them.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::licensing {

struct Component {
    std::string name;
    std::string version;     // shipped version, or a minimum such as "6.3+"
    std::string license_id;  // SPDX expression as declared upstream
    std::string url;
    std::string description;  // what it does in the agent
    std::string category;     // a key of CATEGORY_ORDER
    std::string copyright_holder;
    std::set<std::string> platforms;  // "windows", "macos", "linux"; empty: every platform
    bool osi_approved = true;
    bool build_only = false;  // used to build, never shipped: no distribution obligation
    // The condition on the agent's own conduct that the right to redistribute
    // rests on, where an identifier alone cannot say it.
    std::string redistribution_condition;
    std::string notes;

    std::string license_name() const;
    std::string header() const;
    std::string platform_label() const;
};

using Catalogue = std::vector<Component>;
// Atom -> text, for the name, header and full-text tables.
using LicenceTable = std::map<std::string, std::string>;

inline constexpr const char* CATEGORY_LIBRARIES = "libraries";
inline constexpr const char* CATEGORY_RUNTIME = "runtime";
inline constexpr const char* CATEGORY_TUNNEL = "tunnel";
inline constexpr const char* CATEGORY_BUILD = "build";

const std::vector<std::string>& CATEGORY_ORDER();
const std::map<std::string, std::string>& CATEGORY_LABELS();

// The four category lists, concatenated in CATEGORY_ORDER.
const Catalogue& ALL_COMPONENTS();

const LicenceTable& SPDX_LICENSE_NAMES();
const LicenceTable& SPDX_LICENSE_HEADERS();
// Generated at build time (licence_texts.cpp).
const LicenceTable& LICENSE_TEXTS();

extern const char* const TRADEMARK_NOTICE;

// The records that ship on a platform ("linux", "windows", "macos"): those
// listing it and those listing none.
Catalogue for_platform(const std::string& platform, const Catalogue& all = ALL_COMPONENTS());
// The platform this build is for.
const char* build_platform() noexcept;

// How a component reaches a machine of a platform; on Linux, what the
// linked-library check compares with what the programs really load.
enum class Delivery {
    SharedLibrary,    // a library the programs link dynamically (named by its sonames)
    LoadedAtRunTime,  // a library a program opens by name (dlopen) when a path first needs it
    CompiledIn,       // header-only or static: part of our own executables
    SeparateProgram,  // run as its own process, never linked
    Kernel            // part of the operating system's kernel, driven over netlink
};
struct PlatformDelivery {
    std::string component;
    Delivery how;
    // For SharedLibrary: the libraries the programs name as they link them
    // (sonames on Linux, DLL names on Windows); for LoadedAtRunTime: the
    // library opened and those it brings in.
    std::vector<std::string> sonames;
};
using LinuxDelivery = PlatformDelivery;
// One entry for every distributed component that ships on Linux.
const std::vector<PlatformDelivery>& LINUX_DELIVERY();
// One entry for every distributed component that ships on Windows, where the
// programs are linked statically except for the Qt window.
const std::vector<PlatformDelivery>& WINDOWS_DELIVERY();
const char* delivery_label(Delivery how);

// ---- SPDX expressions ------------------------------------------------------

// The atomic identifiers of an expression, in order of first appearance,
// without duplicates or enclosing parentheses; empty for an empty expression.
std::vector<std::string> spdx_atoms(const std::string& expression);
// The expression with every atom that has a display name replaced by it, in
// one pass: a name put in is never itself rewritten. Unknown atoms stay.
std::string spdx_display_name(const std::string& expression,
                              const LicenceTable& names = SPDX_LICENSE_NAMES());
// The blurb of the first atom that has one; empty when none has.
std::string spdx_header(const std::string& expression,
                        const LicenceTable& headers = SPDX_LICENSE_HEADERS());

// ---- Catalogue queries -----------------------------------------------------

Catalogue distributed_components(const Catalogue& all = ALL_COMPONENTS());
// Category key -> its records, keys in order of first appearance.
std::vector<std::pair<std::string, Catalogue>> get_components_by_category(
    const Catalogue& all = ALL_COMPONENTS());
// (atom, display name) over the atoms of every distributed component, sorted.
std::vector<std::pair<std::string, std::string>> get_unique_licenses(
    const Catalogue& all = ALL_COMPONENTS());
// (atom, full text) for the atoms of `expression` that have a text.
std::vector<std::pair<std::string, std::string>> license_texts_for(
    const std::string& expression, const LicenceTable& texts = LICENSE_TEXTS());
// Atoms used by distributed components with no text: must be empty, or the
// agent would ship without a licence text it has to carry.
std::vector<std::string> missing_license_texts(const Catalogue& all = ALL_COMPONENTS(),
                                               const LicenceTable& texts = LICENSE_TEXTS());
Catalogue non_osi_components(const Catalogue& all = ALL_COMPONENTS());
// Distributed records with an atom beginning "GPL-" or "LGPL-".
Catalogue copyleft_components(const Catalogue& all = ALL_COMPONENTS());
Catalogue conditional_components(const Catalogue& all = ALL_COMPONENTS());

}  // namespace quillmarsh::licensing
