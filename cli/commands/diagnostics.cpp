// quillmarsh-agent diagnostics [--json]
#include <ostream>
#include <vector>

#include "answer_view.h"
#include "format.h"
#include "utils/constants.h"

namespace quillmarsh::cli {
namespace {

// The stages in their order; what could not be checked is listed apart from
// what failed, never as a pass.
void print_self_check(std::ostream& out, const Json& results) {
    std::vector<std::string> unchecked;
    // The loop follows the fixed list of stages rather than the keys of the answer, so a stage the
    // service left out still gets a line, built from an empty entry. Keys in the answer that are
    // not in the list are not shown.
    for (auto stage : constants::DIAGNOSTIC_STAGES) {
        const std::string key(stage);
        const Json entry = results.is_object() && results.contains(key) && results[key].is_object()
                               ? results[key]
                               : Json::object();
        const std::string status = text(entry.value("status", Json()));
        const std::string line = std::string(stage) + ": " + text(entry.value("detail", Json()));
        // Unchecked stages are held back for their own block at the end. Of the rest only "ok"
        // passes; every other status, even an unknown one, prints as FAIL.
        if (status == "unchecked")
            unchecked.push_back(line);
        else
            out << (status == "ok" ? "ok    " : "FAIL  ") << line << "\n";
    }
    if (!unchecked.empty()) {
        out << "Not checked:\n";
        for (const auto& line : unchecked) out << "      " << line << "\n";
    }
}

// What the host lacks for a tunnel, whatever the stages say.
void print_host_readiness(std::ostream& out, const Json& host) {
    // No heading is printed when the answer has no host list or an empty one.
    if (!host.is_array() || host.empty()) return;
    out << "This device:\n";
    for (const auto& item : host) {
        if (!item.is_object()) continue;
        const std::string status = text(item.value("status", Json()));
        // Unlike the stages above, a status that is neither ok nor fail shows as "?" and not as a
        // failure. All labels are six characters wide, so the names line up.
        out << (status == "ok"     ? "ok    "
                : status == "fail" ? "FAIL  "
                                   : "?     ")
            << text(item.value("name", Json())) << ": " << text(item.value("detail", Json()))
            << "\n";
    }
}

void print_diagnostics(std::ostream& out, const Json& answer) {
    print_self_check(out, answer.value("results", Json::object()));
    print_host_readiness(out, answer.value("host", Json()));
}

}  // namespace

std::unique_ptr<Command> diagnostics_command() {
    return std::make_unique<AnswerView>(
        AnswerViewSpec{"run_diagnostics", "Print the whole answer as JSON", print_diagnostics});
}

}  // namespace quillmarsh::cli
