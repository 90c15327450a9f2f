// quillmarsh-agent activity [--json]
#include <ostream>

#include "answer_view.h"
#include "format.h"

namespace quillmarsh::cli {
namespace {

// Connections with a peer, each with the program behind it; sockets that
// only listen are counted, not listed. Answers how many were listed.
std::size_t print_connections(std::ostream& out, const Json& events) {
    // Counts only printed lines, so the caller can tell a list of nothing but listening sockets
    // from one with real connections.
    std::size_t shown = 0;
    for (const auto& event : events.is_array() ? events : Json::array()) {
        const Json port = event.value("remote_port", Json());
        // A missing, non-numeric or zero remote port marks an entry without a peer: 443 is listed,
        // while 0 and null are skipped.
        if (!port.is_number() || port.get<long long>() == 0) continue;
        ++shown;
        out << "- " << text(event.value("protocol", Json())) << "  "
            << text(event.value("destination", Json())) << "  ";
        if (event.value("attributed", false))
            out << text(event.value("app_name", Json())) << " (pid "
                << text(event.value("pid", Json())) << ")";
        else
            out << "(no program found)";
        out << "\n";
    }
    return shown;
}

void print_activity(std::ostream& out, const Json& a) {
    if (a.value("reporting_notice", Json()).is_string())
        out << "Reporting: " << text(a["reporting_notice"]) << "\n";
    // Without data only the reason is printed, after any reporting notice; the totals below would
    // mean nothing.
    if (!a.value("available", false)) {
        out << text(a.value("reason", Json())) << "\n";
        return;
    }
    // With three listening sockets and no peers this prints "No connections were seen.", and the
    // totals can still report 3 listening ports.
    if (print_connections(out, a.value("events", Json::array())) == 0)
        out << "No connections were seen.\n";
    const Json summary = a.value("summary", Json::object());
    // The totals come from the service's own summary and are not recounted from the lines printed
    // above.
    if (summary.is_object())
        out << text(summary.value("connections", Json(0))) << " connection(s), "
            << text(summary.value("unattributed", Json(0))) << " without a program; "
            << text(summary.value("listening", Json(0))) << " listening port(s)\n";
    // complete defaults to true, so an answer that says nothing about coverage prints no warning.
    const Json coverage = a.value("coverage", Json::object());
    if (coverage.is_object() && coverage.value("complete", true) == false)
        out << "Some programs could not be looked at; their connections show without a "
               "program.\n";
}

}  // namespace

std::unique_ptr<Command> activity_command() {
    return std::make_unique<AnswerView>(
        AnswerViewSpec{"get_flows", "Print the whole answer as JSON", print_activity});
}

}  // namespace quillmarsh::cli
