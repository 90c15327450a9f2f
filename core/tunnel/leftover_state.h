// Classifying the interfaces with the agent's naming found at start-up, before
// this process has made any.
//
// "Managed" means the platform backend keeps a configuration of ours beside
// the interface (on Linux: an owner-only file in the agent's state folder,
// written at bring-up and removed at teardown). Only such an interface can be
// attributed to an earlier run of the agent and taken down; one with our
// naming and nothing of ours beside it may belong to someone else, or may
// have lost its configuration, and is left alone.
//
// A reading that could not be taken is never an empty list: the caller acts
// in opposite ways on "nothing there" and "could not look".
#pragma once

#include <optional>
#include <string>

#include "platform/backends/tunnel_backend.h"
#include "utils/json.h"

namespace quillmarsh::leftover_state {

struct Reading {
    std::optional<platform_dispatch::ManagedInterfaces> interfaces;  // nullopt: no look
    std::string detail;                                              // why no look was taken
};

// A reading of what the backend's `managed_interfaces` answered (nullopt when
// it cannot enumerate).
Reading reading(const std::optional<platform_dispatch::ManagedInterfaces>& interfaces);
// A reading that could not be taken, with the reason for the log.
Reading unavailable(const std::string& text);

// {"looked": bool, "complete": bool or null (null when not looked),
//  "ours": [{"interface", "managed": true}...],
//  "unattributed": [{"interface", "managed": false}...],
//  "detail": text or null}
// Names without the agent's prefix, or that are no interface name at all, are
// dropped; each name appears once, in the order read.
Json classify(const Reading& reading);

}  // namespace quillmarsh::leftover_state
