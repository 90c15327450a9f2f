// quillmarsh-agent access [--json]
#include <ostream>

#include "answer_view.h"
#include "format.h"

namespace quillmarsh::cli {
namespace {

// Prints one line such as "- Wiki  wiki.example:443  via Head office  routed: reason". A port or
// reason is left out when absent. Fields are indexed directly only after value() has shown them to
// be there, because indexing a const object by a missing key is undefined.
void print_app(std::ostream& out, const Json& app) {
    out << "- " << text(app.value("name", Json())) << "  " << text(app.value("host", Json()));
    if (!app.value("port", Json()).is_null()) out << ":" << text(app["port"]);
    // The site's name is preferred; its id stands in when the name is missing or null.
    const Json site =
        app.value("site_name", Json()).is_null() ? app.value("site_id", Json()) : app["site_name"];
    out << "  via " << text(site) << "  " << (app.value("routed", false) ? "routed" : "not routed");
    if (app.value("reason", Json()).is_string()) out << ": " << text(app["reason"]);
    out << "\n";
}

void print_access(std::ostream& out, const Json& a) {
    out << "Connected: " << yes_no(a.value("connected", Json())) << "\n";
    if (a.value("active_site_name", Json()).is_string())
        out << "Site:      " << text(a["active_site_name"])
            << (a.value("on_fallback_site", false) ? " (fallback)" : "") << "\n";
    const Json apps = a.value("apps", Json::array());
    // An answer whose apps are not an array is treated like an empty list, so the loop below only
    // ever sees an array.
    if (!apps.is_array() || apps.empty()) {
        out << "No apps are granted to you right now.\n";
        return;
    }
    for (const auto& app : apps) print_app(out, app);
}

}  // namespace

std::unique_ptr<Command> access_command() {
    return std::make_unique<AnswerView>(
        AnswerViewSpec{"get_access", "Print the whole answer as JSON", print_access});
}

}  // namespace quillmarsh::cli
