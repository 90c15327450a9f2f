/*
 * Asks the service once for the spec's method and prints the answer; without an answer nothing is
 * printed and the session's code tells why.
 */
#include "answer_view.h"

#include <CLI/CLI.hpp>

#include <ostream>

#include "session.h"

namespace quillmarsh::cli {

void AnswerView::add_arguments(CLI::App& app) {
    app.add_flag("--json", json_, spec_.json_help);
}

int AnswerView::run(Session& session) {
    if (auto answer = session.ask(spec_.method)) {
        if (json_)
            session.out() << answer->dump(2) << "\n";
        else
            spec_.print(session.out(), *answer);
    }
    return session.code();
}

}  // namespace quillmarsh::cli
