// Starts quillmarsh-broker-standin as a child process for a test, reads what
// it announces (URL, pin, admin endpoint, provisioning key), scripts it through
// its admin surface, and stops it. Every stand-in runs on OS-chosen loopback
// ports, so tests may run several at once.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::testing {

struct StandinOptions {
    // Written to a file and passed as --state: same shape as POST /admin/config.
    std::optional<nlohmann::ordered_json> state;
    bool auto_approve = false;
    std::string provisioning_key;  // random when empty
    std::vector<std::string> extra_args;
};

class StandinProcess {
  public:
    // Throws std::runtime_error when the stand-in does not come up within 15 s.
    explicit StandinProcess(StandinOptions options = {});
    ~StandinProcess();
    StandinProcess(const StandinProcess&) = delete;
    StandinProcess& operator=(const StandinProcess&) = delete;

    // SIGTERM, then SIGKILL after 5 s; idempotent.
    void stop();

    const std::string& url() const { return url_; }
    // The Base64 pin (the pinned_broker_spki value), without "sha256//".
    const std::string& pin() const { return pin_; }
    const std::string& admin_url() const { return admin_url_; }
    const std::string& admin_token() const { return admin_token_; }
    const std::string& provisioning_key() const { return provisioning_key_; }
    // The served certificate in PEM, for clients that verify TLS.
    const std::filesystem::path& cert_path() const { return cert_path_; }
    pid_t pid() const { return pid_; }

    // One admin call; throws std::runtime_error on a refusal or no answer.
    nlohmann::ordered_json admin(
        const std::string& method, const std::string& path,
        const nlohmann::ordered_json& body = nlohmann::ordered_json::object());
    // What the stand-in has received, oldest first: method, path, query, authorized.
    nlohmann::ordered_json requests();
    void clear_requests();
    void script(const nlohmann::ordered_json& script);
    nlohmann::ordered_json state();

    // The binary: $QUILLMARSH_STANDIN_BINARY, else the one built beside the tests.
    static std::string binary_path();

  private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::string url_, pin_, admin_url_, admin_token_, provisioning_key_;
    std::filesystem::path cert_path_;
};

}  // namespace quillmarsh::testing
