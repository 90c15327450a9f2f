/*
 * Runs helper programs as child processes and makes Ed25519 keys and signatures through OpenSSL. A
 * LabProcess owns one child from fork to reap: its constructor blocks until the child prints a
 * port on standard output, and stop() ends the child, whether from the destructor or because no
 * port came. Keys are carried as PEM text: make_key fills a TestKey, and sign_base64 parses that
 * text anew for each signature.
 */
#include "netcontext_support.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/test_support.h"
#include "utils/base64.h"

namespace quillmarsh::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key read_key(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), (int)pem.size()),
                                                  &BIO_free);
    return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
}

}  // namespace

LabProcess::LabProcess(const std::string& program, const std::vector<std::string>& args) {
    int fds[2];
    // O_CLOEXEC closes both original pipe ends when the child execs. The copy that dup2 makes as
    // descriptor 1 lacks the flag, so the program keeps only its standard output.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argv_text, so it must be complete before this loop and unchanged
    // until execv.
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(fds[1], 1);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // With the parent's write end closed, a child that exits early gives end of file and ends the
    // loop at once instead of after 20 seconds.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // The 200 ms limit lets the deadline be checked even while the child stays silent.
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[64];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    try {
        // stoi stops at the first non-digit, so "8080\n" gives 8080. An empty line throws and
        // becomes 0, which counts as no port.
        port_ = std::stoi(line);
    } catch (...) {
        port_ = 0;
    }
    // No destructor runs for an object whose constructor throws, so the child has to be stopped
    // and reaped here.
    if (port_ <= 0) {
        stop();
        throw std::runtime_error(program + " did not announce a port");
    }
}

LabProcess::~LabProcess() {
    stop();
}

void LabProcess::stop() {
    // kill would take 0 or -1 as a whole group of processes, so only a real child id may pass.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // waitpid returns 0 while the child still runs. After five seconds SIGKILL follows, and the
    // blocking wait then reaps it.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

TestKey make_key(const std::filesystem::path& pem) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1)
        throw std::runtime_error("key generation failed");
    Key key(made, &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // data points into the BIO's own memory, so the text is copied while bio is alive.
    const long size = BIO_get_mem_data(bio.get(), &data);
    TestKey out;
    out.pem = pem;
    out.pem_text.assign(data, static_cast<size_t>(size));
    write_text(pem, out.pem_text);
    unsigned char raw[32];
    size_t raw_size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key.get(), raw, &raw_size);
    out.public_key = base64::encode(raw, raw_size);
    return out;
}

std::string sign_base64(const TestKey& key, const std::string& message) {
    Key pkey = read_key(key.pem_text);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    size_t size = sizeof signature;
    // Ed25519 does its own hashing, so the digest argument stays null and the message is signed in
    // one call. The signature is 64 bytes, or 88 base64 characters.
    if (!pkey || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw std::runtime_error("signing failed");
    return base64::encode(signature, size);
}

}  // namespace quillmarsh::testing
