// quillmarsh-agent status [--json]
#include "answer_view.h"
#include "status_view.h"

namespace quillmarsh::cli {
// Needs no class of its own: AnswerView is given the method, a help text and print_status.
std::unique_ptr<Command> status_command() {
    return std::make_unique<AnswerView>(
        AnswerViewSpec{"get_status", "Print the whole status map as JSON", print_status});
}

}  // namespace quillmarsh::cli
