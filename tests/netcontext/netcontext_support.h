// What the probe tests share: the lab programs started as real child
// processes, and Ed25519 keys made on the spot.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quillmarsh::testing {

// A tool that prints its port on the first line of standard output and runs
// until SIGTERM. The destructor stops it and reaps it, even when a test fails.
class LabProcess {
  public:
    LabProcess(const std::string& program, const std::vector<std::string>& args);
    ~LabProcess();
    LabProcess(const LabProcess&) = delete;
    LabProcess& operator=(const LabProcess&) = delete;
    int port() const { return port_; }

  private:
    void stop();
    pid_t pid_ = -1;
    int port_ = 0;
};

struct TestKey {
    std::filesystem::path pem;  // private key file, for the responder
    std::string public_key;     // base64 of the raw public key, for a pin
    std::string pem_text;
};
TestKey make_key(const std::filesystem::path& pem);

// Ed25519 signature of `message` with the key, as standard base64.
std::string sign_base64(const TestKey& key, const std::string& message);

}  // namespace quillmarsh::testing
