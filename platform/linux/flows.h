// The Linux flows backend: the socket table and the processes behind it.
//
// Sockets (TCP and UDP, IPv4 and IPv6, every state) come from one
// NETLINK_SOCK_DIAG dump per protocol and family, over a socket opened on
// each call in the calling thread's network namespace. Sockets map to
// processes by one pass over /proc/*/fd, keeping only the inodes the table
// holds. A process is read from /proc/PID/{stat,comm,exe,status}: its start
// time is read before its descriptors and again after its identity, and a
// process whose start time moved (it exited and the pid was reused) is
// dropped, so its sockets stay unattributed instead of joining a stranger.
// The command line is never read.
//
// Snapshot: {"rows", "inode_to_pid", "processes", "privileged", "coverage",
// "available"}; see flows/socket_table.h and flows/process_identity.h for the
// row and process shapes. `privileged` is whether every process's
// descriptors could be read (root); `coverage` says what could not:
// {"processes", "unreadable_processes", "complete"}. A process counts as
// unreadable when its descriptor folder or any link in it is refused (the
// folder opens with CAP_DAC_READ_SEARCH, its links need CAP_SYS_PTRACE). Never raises: a table
// that cannot be read gives `available` false and no rows.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/backends/flows.h"

namespace quillmarsh::os_linux {

struct FlowsOptions {
    std::string proc_root = "/proc";
    // Fault injection: called for each process holding a socket of the
    // table, after its descriptors were read and before its identity is.
    std::function<void(long long pid)> between_reads;
};

std::shared_ptr<platform_dispatch::FlowsBackend> make_flows_backend(FlowsOptions options = {});

}  // namespace quillmarsh::os_linux
