/*
 * Makes one service call and turns the failures it catches into a printed sentence, an exit code
 * and an empty result. A later success does not reset the code, while a later failure replaces it.
 */
#include "session.h"

#include <ostream>

#include "ipc/client.h"
#include "utils/errors.h"

namespace quillmarsh::cli {

std::optional<Json> Session::ask(const std::string& method, const Json& payload) {
    try {
        return call_(method, payload);
    } catch (const ipc::IpcUnavailable& e) {
        io_.err << e.reason() << "\n";
        code_ = EXIT_UNREACHABLE;
    } catch (const ipc::IpcNotPermitted& e) {
        io_.err << e.reason() << "\n";
        code_ = EXIT_NOT_PERMITTED;
    } catch (const AgentError& e) {
        // An empty reason would print a blank line, so a stock sentence stands in.
        io_.err << (e.reason().empty() ? UNEXPLAINED_REASON : e.reason()) << "\n";
        code_ = EXIT_REFUSED;
    }
    return std::nullopt;
}

}  // namespace quillmarsh::cli
