// quillmarsh-agent network [--json]
#include <ostream>

#include "answer_view.h"
#include "format.h"

namespace quillmarsh::cli {
namespace {

void print_captive_portal(std::ostream& out, const Json& n) {
    // Passes its own wording to yes_no, unlike the other yes or no lines, because the portal check
    // may not have been made.
    out << "Captive portal:     " << yes_no(n.value("captive_portal", Json()), "not checked");
    if (n.value("captive_reason", Json()).is_string())
        out << " (" << text(n["captive_reason"]) << ")";
    out << "\n";
    // The sign-in page gets a line only when the service names one; otherwise the label is left
    // out altogether.
    if (n.value("captive_portal_url", Json()).is_string())
        out << "Sign-in page:       " << text(n["captive_portal_url"]) << "\n";
}

void print_network(std::ostream& out, const Json& n) {
    out << "Network:            " << text(n.value("network_name", Json())) << "\n";
    // Shows the plain yes or no together with the service's own word for the trust, and the next
    // line gives its reason.
    out << "Trusted:            " << yes_no(n.value("on_trusted_network", Json())) << " ("
        << text(n.value("trust", Json())) << ")\n";
    out << "Why:                " << text(n.value("reason", Json())) << "\n";
    const Json evidence = n.value("evidence", Json::array());
    // The whole line is dropped when there is no evidence or it is not a list.
    if (evidence.is_array() && !evidence.empty()) {
        // This label is one space shorter than the others because each item brings its own leading
        // space: two items print as " a; b;", still in the common column.
        out << "Evidence:          ";
        for (const auto& item : evidence) out << " " << text(item) << ";";
        out << "\n";
    }
    print_captive_portal(out, n);
    out << "Connected:          " << yes_no(n.value("connected", Json())) << "\n";
    out << "Tunnel mode:        " << text(n.value("tunnel_mode", Json())) << "\n";
    out << "DNS through tunnel: " << yes_no(n.value("dns_through_tunnel", Json())) << "\n";
    out << "Fingerprint:        " << text(n.value("network_fingerprint", Json())) << "\n";
}

}  // namespace

std::unique_ptr<Command> network_command() {
    return std::make_unique<AnswerView>(
        AnswerViewSpec{"get_network_context", "Print the whole answer as JSON", print_network});
}

}  // namespace quillmarsh::cli
