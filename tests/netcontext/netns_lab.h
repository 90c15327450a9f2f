// Network namespaces for one test, all removed again when the lab goes out
// of scope, even after a failed assertion: every name carries the test
// process's id so that tests running side by side never meet.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::testing {

class NetnsLab {
  public:
    NetnsLab();
    ~NetnsLab();
    NetnsLab(const NetnsLab&) = delete;
    NetnsLab& operator=(const NetnsLab&) = delete;

    // Why the lab cannot run here (not root, a tool missing), or "".
    static std::string unavailable();

    const std::string& tag() const { return tag_; }
    // Makes "qmn<role><tag>" and returns its name.
    std::string add_namespace(const std::string& role);
    // Runs a program (absolute path) in the namespace; raises with its error
    // output when it fails.
    std::string run_in(const std::string& ns, std::vector<std::string> argv) const;
    // `ip -j ...` inside the namespace, parsed.
    Json ip_json(const std::string& ns, const std::vector<std::string>& args) const;
    // A veth pair, one end in each namespace, both up.
    void veth(const std::string& ns_a, const std::string& if_a, const std::string& ns_b,
              const std::string& if_b) const;
    // A wireguard-go interface in the namespace, stopped with the lab.
    void wireguard_go(const std::string& ns, const std::string& interface);

    // Runs `body` on a thread that joined the namespace (programs it starts
    // inherit it). With `resolver_dir`, the thread also gets a mount
    // namespace of its own in which /etc/resolv.conf is the folder's
    // "resolv.conf" and openresolv's state folder is its "state", so resolver
    // tools change nothing of the host and find their state again on the
    // next call with the same folder.
    static void on_thread_in(const std::string& ns, const std::function<void()>& body,
                             const std::string& resolver_dir = {});

  private:
    std::string tag_;
    std::vector<std::string> namespaces_;
    std::vector<std::pair<std::string, std::string>> wireguard_;  // ns, interface
};

}  // namespace quillmarsh::testing
