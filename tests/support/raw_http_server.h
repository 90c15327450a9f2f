// A loopback server that answers each request with exactly the bytes a test
// scripts, over plain TCP or TLS: for replies no real server would send
// (cut, stalled, malformed) and for counting connections and bytes.
#pragma once

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillmarsh::testing {

// A self-signed certificate for 127.0.0.1, its key and its PEM on disk.
class LoopbackCert {
  public:
    explicit LoopbackCert(const std::filesystem::path& pem_path) : pem_path_(pem_path) {
        key_ = EVP_EC_gen("P-256");
        cert_ = X509_new();
        if (!key_ || !cert_) throw std::runtime_error("certificate");
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
        X509_set_pubkey(cert_, key_);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("loopback"), -1, -1, 0);
        X509_set_issuer_name(cert_, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
        X509_EXTENSION* san =
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(cert_, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(cert_, key_, EVP_sha256());
        FILE* f = std::fopen(pem_path.c_str(), "we");
        if (!f) throw std::runtime_error("certificate file");
        PEM_write_X509(f, cert_);
        std::fclose(f);
    }
    ~LoopbackCert() {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    LoopbackCert(const LoopbackCert&) = delete;
    LoopbackCert& operator=(const LoopbackCert&) = delete;

    std::string der() const {
        unsigned char* out = nullptr;
        const int len = i2d_X509(cert_, &out);
        std::string bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
        OPENSSL_free(out);
        return bytes;
    }
    const std::filesystem::path& pem_path() const { return pem_path_; }

    SSL_CTX* server_context() const {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, cert_);
        SSL_CTX_use_PrivateKey(ctx, key_);
        SSL_CTX_set_num_tickets(ctx, 0);
        return ctx;
    }

  private:
    std::filesystem::path pem_path_;
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
};

class RawHttpServer {
  public:
    // One step per request, in order, whichever connection it arrives on.
    struct Step {
        std::string reply;
        // After the reply: close the connection, or keep reading it until the
        // client closes (a stall when the reply is cut short).
        bool close_after = false;
        // Sent `piece` bytes at a time with `gap` between pieces (0: at once).
        std::size_t piece = 0;
        std::chrono::milliseconds gap{0};
        // TLS only: end the stream with close_notify before closing, as a
        // well-behaved server does; without it the close is a bare FIN.
        bool close_notify = false;
    };

    // Takes ownership of `tls` (may be null for plain TCP).
    RawHttpServer(std::vector<Step> steps, SSL_CTX* tls = nullptr)
        : steps_(std::move(steps)), tls_(tls) {
        // A client that hangs up first must not end the test program.
        std::signal(SIGPIPE, SIG_IGN);
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listen_fd_, 8) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("listen");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawHttpServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
        if (tls_) SSL_CTX_free(tls_);
    }
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& scheme, const std::string& path = "/") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    int accepted() const { return accepted_.load(); }
    // Waits (up to ten seconds) until every accepted connection has been read
    // to its end, so the counts below are final.
    bool settle() const {
        for (int i = 0; i < 1000; ++i) {
            if (finished_.load() == accepted_.load()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Application bytes received on every connection (after any TLS handshake).
    std::size_t bytes_received() const { return bytes_.load(); }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return requests_;
    }

  private:
    bool readable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    // Zero at the end of the stream or on stop.
    std::size_t read_some(int fd, SSL* ssl, char* buf, std::size_t n) {
        if (!(ssl && SSL_pending(ssl) > 0) && !readable(fd)) return 0;
        const long got = ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : ::recv(fd, buf, n, 0);
        if (got <= 0) return 0;
        bytes_ += static_cast<std::size_t>(got);
        return static_cast<std::size_t>(got);
    }

    void write_all(int fd, SSL* ssl, const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const long n =
                ssl ? SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done))
                    : ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    void serve() {
        while (!stop_) {
            if (!readable(listen_fd_)) return;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            SSL* ssl = nullptr;
            if (tls_) {
                ssl = SSL_new(tls_);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) != 1) {
                    SSL_free(ssl);
                    ::close(fd);
                    ++finished_;
                    continue;
                }
            }
            converse(fd, ssl);
            if (ssl) SSL_free(ssl);
            ::close(fd);
            ++finished_;
        }
    }

    void converse(int fd, SSL* ssl) {
        std::string pending;
        char buf[4096];
        for (;;) {
            // One request: the head, then a body of its Content-Length.
            std::size_t end;
            while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                const std::size_t n = read_some(fd, ssl, buf, sizeof(buf));
                if (n == 0) return;
                pending.append(buf, n);
            }
            std::size_t body = 0;
            const auto cl = pending.find("Content-Length: ");
            if (cl != std::string::npos && cl < end) body = std::stoul(pending.substr(cl + 16));
            while (pending.size() < end + 4 + body) {
                const std::size_t n = read_some(fd, ssl, buf, sizeof(buf));
                if (n == 0) return;
                pending.append(buf, n);
            }
            Step step;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                requests_.push_back(pending.substr(0, end + 4 + body));
                if (next_ < steps_.size()) step = steps_[next_++];
            }
            pending.erase(0, end + 4 + body);
            if (step.piece == 0) {
                write_all(fd, ssl, step.reply);
            } else {
                for (std::size_t at = 0; at < step.reply.size() && !stop_; at += step.piece) {
                    write_all(fd, ssl, step.reply.substr(at, step.piece));
                    std::this_thread::sleep_for(step.gap);
                }
            }
            if (step.close_after) {
                if (ssl && step.close_notify) SSL_shutdown(ssl);
                return;
            }
        }
    }

    std::vector<Step> steps_;
    std::size_t next_ = 0;
    SSL_CTX* tls_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> finished_{0};
    std::atomic<std::size_t> bytes_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace quillmarsh::testing
