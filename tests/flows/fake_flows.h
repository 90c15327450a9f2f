// A flows backend that answers a fixed snapshot and counts how often it was
// asked, so a test can prove the socket table was (or was not) read.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/backends/flows.h"
#include "utils/json.h"

namespace quillmarsh::testing {

class FakeFlows : public platform_dispatch::FlowsBackend {
  public:
    explicit FakeFlows(Json answer) : answer_(std::move(answer)) {}
    Json snapshot() override {
        ++calls;
        std::lock_guard<std::mutex> lock(mutex_);
        return answer_;
    }
    void set(Json answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = std::move(answer);
    }
    std::atomic<int> calls{0};

  private:
    std::mutex mutex_;
    Json answer_;
};

inline Json row(const char* protocol, int family, const char* local, long long lport,
                const char* remote, long long rport, const char* state, long long inode,
                long long uid = 1000) {
    return Json{{"protocol", protocol}, {"family", family},    {"local_ip", local},
                {"local_port", lport},  {"remote_ip", remote}, {"remote_port", rport},
                {"state", state},       {"inode", inode},      {"uid", uid}};
}

// This device is 10.0.0.5 / fd00::5. Conversations: curl to 10.1.2.3:443, a
// Python program under a home folder to [fd00::7]:8443, sshd serving
// 10.0.0.9, and a socket whose process exited talking to 10.1.2.4:80; out of
// scope: a public resolver and the device talking to itself.
inline Json office_snapshot() {
    Json rows = Json::array({
        row("tcp", 4, "10.0.0.5", 50000, "10.1.2.3", 443, "ESTAB", 11),
        row("tcp", 6, "fd00::5", 50001, "fd00::7", 8443, "ESTAB", 12),
        row("udp", 4, "10.0.0.5", 40000, "8.8.8.8", 53, "ESTAB", 13),
        row("tcp", 4, "0.0.0.0", 22, "0.0.0.0", 0, "LISTEN", 14, 0),
        row("tcp", 4, "10.0.0.5", 22, "10.0.0.9", 51515, "ESTAB", 15, 0),
        row("tcp", 4, "10.0.0.5", 50002, "10.0.0.5", 9000, "ESTAB", 16),
        row("tcp", 4, "10.0.0.5", 50003, "10.1.2.4", 80, "ESTAB", 17),
    });
    Json processes = Json::object();
    processes["100"] = Json{{"pid", 100},  {"name", "curl"}, {"path", "/usr/bin/curl"},
                            {"uid", 1000}, {"user", "ana"},  {"signer", nullptr}};
    processes["101"] = Json{{"pid", 101},
                            {"name", "python3"},
                            {"path", "/home/ana/.venv/bin/python3"},
                            {"uid", 1000},
                            {"user", "ana"}};
    processes["1"] = Json{
        {"pid", 1}, {"name", "sshd"}, {"path", "/usr/sbin/sshd"}, {"uid", 0}, {"user", "root"}};
    return Json{
        {"rows", rows},
        {"inode_to_pid",
         {{"11", 100}, {"12", 101}, {"13", 100}, {"14", 1}, {"15", 1}, {"16", 100}, {"17", 999}}},
        {"processes", processes},
        {"privileged", true},
        {"coverage", {{"processes", 3}, {"unreadable_processes", 0}, {"complete", true}}}};
}

}  // namespace quillmarsh::testing
