// The method table the IPC server routes to: the whole surface through which
// the unprivileged UI drives the privileged service. It lives with the service
// program, not in core/ipc, so that the IPC library never depends on the
// controller.
//
// Each handler reads only the payload members named for its method, validates
// them (method_args.h) and calls one controller operation. No handler does
// privileged work of its own, keeps state, logs, or catches anything: the
// server turns failures into answers.
//
// The contract (contract.h) lists exactly these methods; a test keeps the two
// equal.
#pragma once

#include "ipc/server.h"

namespace quillmarsh::service {
class AgentController;
}

namespace quillmarsh::ipc {

// Bound to one controller, which must outlive every server built on the table.
HandlerTable build_handlers(service::AgentController& controller);

}  // namespace quillmarsh::ipc
