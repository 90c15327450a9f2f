// quillmarsh-broker-standin: a development broker on 127.0.0.1.
//
// Prints machine-readable lines on standard output once both servers listen:
//   url=https://127.0.0.1:PORT
//   pin=sha256//BASE64      (the value for pinned_broker_spki, without sha256//)
//   admin_url=http://127.0.0.1:PORT
//   admin_token=TOKEN
//   provisioning_key=KEY
//   cert=PATH               (with --cert-out)
//   ready
// and runs until SIGTERM or SIGINT.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "standin.h"

using quillmarsh::standin::Json;
using quillmarsh::standin::Standin;

namespace {

// Owns the certificate and key. Both free functions accept null, so a half-filled object is fine.
// Hand it on by reference only: a copy would free the same pointers a second time.
struct Tls {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    ~Tls() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// Ends with status 1, while bad command-line options end with 2. std::exit does not unwind the
// stack, so destructors of locals in main do not run.
[[noreturn]] void die(const std::string& message) {
    std::cerr << "quillmarsh-broker-standin: " << message << "\n";
    std::exit(1);
}

// Builds a self-signed P-256 certificate for loopback, valid from an hour ago until 30 days ahead.
// The signature covers all other fields, so signing has to stay the last step.
void generate(Tls& tls) {
    tls.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    tls.cert = X509_new();
    if (!tls.key || !tls.cert) die("could not generate a key");
    // Versions count from zero: 2 means X.509 v3, the first version that allows the extensions
    // added below.
    X509_set_version(tls.cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the DER integer within 16 bytes, since no leading zero is needed
    // to mark it positive.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(tls.cert));
    BN_free(bn);
    // Starting an hour back tolerates a client whose clock runs a little behind.
    X509_gmtime_adj(X509_getm_notBefore(tls.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(tls.cert), 30L * 86400);
    X509_set_pubkey(tls.cert, tls.key);
    X509_NAME* name = X509_get_subject_name(tls.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // The issuer is the certificate's own subject, which is what makes it self-signed.
    X509_set_issuer_name(tls.cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, tls.cert, tls.cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext) die("could not build a certificate extension");
        // X509_add_ext stores a copy, so the extension is still ours to free.
        X509_add_ext(tls.cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (!X509_sign(tls.cert, tls.key, EVP_sha256())) die("could not sign the certificate");
}

// Reads both PEM files into tls, which then owns the results. Parse failures are checked together
// at the end, after both files are closed.
void load(Tls& tls, const std::string& cert_path, const std::string& key_path) {
    FILE* f = std::fopen(cert_path.c_str(), "re");
    if (!f) die("cannot open " + cert_path);
    tls.cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(key_path.c_str(), "re");
    if (!f) die("cannot open " + key_path);
    tls.key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!tls.cert || !tls.key) die("cannot read the certificate or key");
}

// Hashes the DER public key info, not the whole certificate, so a new certificate over the same
// key keeps its pin. The 32-byte digest becomes 44 Base64 characters.
std::string spki_pin(X509* cert) {
    // A null pointer asks OpenSSL to allocate the buffer, which is why OPENSSL_free follows.
    unsigned char* der = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(len), digest);
    OPENSSL_free(der);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, SHA256_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// 18 random bytes make exactly 24 Base64 characters, so no padding appears. Replacing + and /
// leaves letters and digits only, which need no escaping in a URL, header or shell.
std::string random_token() {
    unsigned char buf[18];
    RAND_bytes(buf, sizeof buf);
    unsigned char out[32];
    int n = EVP_EncodeBlock(out, buf, sizeof buf);
    std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    for (auto& c : s)
        if (c == '+' || c == '/') c = 'x';
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Stand-in Quillmarsh broker for development and tests (loopback only)"};
    int port = 0;
    int admin_port = 0;
    std::string cert_path, key_path, cert_out, state_file, provisioning_key, admin_token;
    bool auto_approve = false;
    app.add_option("--port", port, "TLS port on 127.0.0.1 (0: chosen by the system)");
    app.add_option("--admin-port", admin_port, "admin port on 127.0.0.1 (0: chosen by the system)");
    app.add_option("--cert", cert_path, "PEM certificate to serve (generated when absent)");
    app.add_option("--key", key_path, "PEM private key for --cert");
    app.add_option("--cert-out", cert_out, "write the served certificate (PEM) here");
    app.add_option("--state", state_file, "start-up JSON (same shape as POST /admin/config)");
    app.add_option("--provisioning-key", provisioning_key,
                   "provisioning key to accept (random when absent)");
    app.add_option("--admin-token", admin_token, "admin token (random when absent)");
    app.add_flag("--auto-approve", auto_approve, "approve every sign-in at once");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or error text. It gives 0 for --help, and anything else is
        // reported as 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    if (cert_path.empty() != key_path.empty()) die("--cert and --key go together");

    // Signals are taken by one thread with sigwait; every other thread has them blocked.
    sigset_t stop_signals;
    // Must happen before the server threads start, because a thread inherits the signal mask of
    // the one that creates it.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the client has closed should fail with an error, not end the
    // process.
    signal(SIGPIPE, SIG_IGN);

    Tls tls;
    if (cert_path.empty())
        generate(tls);
    else
        load(tls, cert_path, key_path);
    if (!cert_out.empty()) {
        FILE* f = std::fopen(cert_out.c_str(), "we");
        if (!f || !PEM_write_X509(f, tls.cert)) die("cannot write " + cert_out);
        std::fclose(f);
    }

    // Filled in before the Standin is built, so it accepts the same values that are printed below.
    if (provisioning_key.empty()) provisioning_key = "pk-" + random_token();
    if (admin_token.empty()) admin_token = random_token();
    Standin standin(provisioning_key, admin_token, auto_approve);
    // Applied before either server listens, so the first request already sees this state.
    if (!state_file.empty()) {
        std::ifstream in(state_file);
        Json config = Json::parse(in, nullptr, false);
        if (!in || config.is_discarded()) die("cannot read " + state_file);
        try {
            standin.apply_config(config);
        } catch (const std::exception& e) {
            die(std::string("bad start-up state: ") + e.what());
        }
    }

    httplib::SSLServer broker(tls.cert, tls.key);
    if (!broker.is_valid()) die("TLS server set-up failed");
    httplib::Server admin;
    // Hung routes hold a worker each; leave plenty for the rest.
    broker.new_task_queue = [] { return new httplib::ThreadPool(32); };
    standin.register_broker(broker);
    standin.register_admin(admin);

    int bound = port ? (broker.bind_to_port("127.0.0.1", port) ? port : -1)
                     : broker.bind_to_any_port("127.0.0.1");
    if (bound <= 0) die("cannot bind the TLS port");
    int admin_bound = admin_port ? (admin.bind_to_port("127.0.0.1", admin_port) ? admin_port : -1)
                                 : admin.bind_to_any_port("127.0.0.1");
    if (admin_bound <= 0) die("cannot bind the admin port");
    // The real port is known only after the bind. The origin is set before the threads start, so
    // every sign-in answer carries a usable address.
    std::string origin = "https://127.0.0.1:" + std::to_string(bound);
    standin.set_origin(origin);

    std::thread broker_thread([&] { broker.listen_after_bind(); });
    std::thread admin_thread([&] { admin.listen_after_bind(); });

    // Gathered and written in one go with a flush, with ready last, so a reader that has seen
    // ready has every other line.
    std::ostringstream lines;
    lines << "url=" << origin << "\n"
          << "pin=sha256//" << spki_pin(tls.cert) << "\n"
          << "admin_url=http://127.0.0.1:" << admin_bound << "\n"
          << "admin_token=" << admin_token << "\n"
          << "provisioning_key=" << provisioning_key << "\n";
    if (!cert_out.empty()) lines << "cert=" << cert_out << "\n";
    lines << "ready\n";
    std::cout << lines.str() << std::flush;

    int received = 0;
    sigwait(&stop_signals, &received);
    // Goes first because it wakes scripted requests that are still hanging; otherwise the broker's
    // workers, and so the join below, would wait out the full hang time.
    standin.stop();
    broker.stop();
    admin.stop();
    broker_thread.join();
    admin_thread.join();
    return 0;
}
