// The join of the socket table with the processes that own the sockets.
//
// Given a snapshot's `rows`, `inode_to_pid` (socket inode, as text, to pid)
// and `processes` (pid, as text, to the process map of process_identity.h),
// every row becomes one joined flow record:
//   {"protocol", "family", "local_ip", "local_port", "remote_ip",
//    "remote_port", "state", "uid", "inode", "attributed",
//    "process": {"name", "path", "signer", "provenance", "pid", "user"}}
// A socket whose inode maps to no pid, or to a pid the processes do not hold
// (it exited, or its pid was reused while it was being read), is kept with
// `attributed` false and every process field null: unattributed, never
// guessed.
#pragma once

#include "utils/json.h"

namespace quillmarsh::flows::attribution {

Json attribute(const Json& rows, const Json& inode_to_pid, const Json& processes);

// The Activity tab's summary: {"connections", "attributed", "unattributed",
// "listening", "by_protocol": {"tcp": n, "udp": n}, "applications":
// [{"app", "connections"}] (busiest first)}. Only rows with a peer count as
// connections.
Json summarize(const Json& flows, const Json& listening);

}  // namespace quillmarsh::flows::attribution
