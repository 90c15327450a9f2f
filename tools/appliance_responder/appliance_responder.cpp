// appliance_responder: answers the agent's box-identity challenge the way the
// organisation's appliance does, for tests and for a network-namespace lab.
//
//   appliance_responder --key box.pem --site SITE --subnet 10.1.0.0/24
//                       [--bind 127.0.0.1] [--port 0] [--mode MODE]
//                       [--requests FILE] [--answers FILE] [--replay FILE]
//                       [--location URL]
//   appliance_responder --generate-key box.pem    (prints the public key)
//   appliance_responder --key box.pem --print-public-key
//
// Modes:
//   sign      sign each challenge (the genuine appliance)
//   refuse    hold the port but accept no connection (the peer is refused)
//   redirect  answer 302 to --location
//   replay    answer every challenge with the first line of --replay FILE
//   page      answer 200 with an unrelated web page
//
// The chosen port is printed on standard output as the first line; the
// program then serves until SIGTERM or SIGINT. --requests appends each
// request received (a JSON line: its body and the headers the probe sets),
// --answers each answer sent, one per line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace {

// The one route the server registers; the agent and this program must agree on it to the letter.
constexpr const char* PATH = "/.well-known/quillmarsh/box-identity";
// First line of every signed message. It ties a signature to this protocol, so it cannot pass for
// one over some other kind of text.
constexpr const char* CONTEXT = "quillmarsh-box-identity-v1";

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Standard padded Base64. EVP_EncodeBlock writes four characters for each three bytes begun and
// then a NUL, which is why the buffer has one extra byte. For a 32-byte key that is 4 * 11 + 1 =
// 45 bytes, of which 44 are returned.
std::string base64(const unsigned char* data, size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    // The return value leaves out the trailing NUL, so this cuts it off the string.
    out.resize(static_cast<size_t>(n));
    return out;
}

// The returned Key owns the private key and frees it. Both an unreadable PEM and a key of another
// type throw here, so the rest of the program can count on Ed25519.
Key load_key(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) throw std::runtime_error("cannot open key file " + path);
    Key key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr), &EVP_PKEY_free);
    std::fclose(file);
    // sign() has room for a 64-byte signature and public_key_base64() for a 32-byte key, so
    // another key type must not get past this point.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        throw std::runtime_error("key file " + path + " holds no Ed25519 private key");
    return key;
}

// Gives the raw 32-byte key, not its DER wrapping, as 44 Base64 characters.
std::string public_key_base64(EVP_PKEY* key) {
    unsigned char raw[32];
    // In and out: the buffer's capacity going in, the number of bytes written coming back.
    size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw)
        throw std::runtime_error("cannot read the public key");
    return base64(raw, size);
}

// Makes the key in memory first and only then creates the file, so a failed generation leaves
// nothing on disk. O_EXCL makes an existing path an error, so a key already there is never
// overwritten. Only the public half goes to standard output.
void generate_key(const std::string& path) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1)
        throw std::runtime_error("cannot generate a key");
    // Takes ownership at once, so each throw below still frees the key.
    Key key(made, &EVP_PKEY_free);
    // A private key: owner-only from the moment it exists.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    // From here the stream owns the descriptor and fclose closes it. Only when fdopen fails must
    // the descriptor be closed by hand.
    FILE* file = ::fdopen(fd, "w");
    if (!file) {
        ::close(fd);
        throw std::runtime_error("cannot write " + path);
    }
    const bool ok = PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
    if (!ok) throw std::runtime_error("cannot write " + path);
    std::cout << public_key_base64(key.get()) << std::endl;
}

// Signs the message in one call and returns the 64-byte signature as 88 Base64 characters. Ed25519
// hashes internally, so the digest argument stays null and the one-shot EVP_DigestSign is needed
// instead of update and final steps.
std::string sign(EVP_PKEY* key, const std::string& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    size_t size = sizeof signature;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw std::runtime_error("signing failed");
    return base64(signature, size);
}

// The appliance signs only what looks like a challenge, so that it cannot be
// used to sign arbitrary text.
bool is_challenge(const nlohmann::json& request) {
    // The object test has to come first: value() throws on anything else, and a body that failed
    // to parse arrives here as a discarded value, which is no object.
    if (!request.is_object() || request.value("v", 0) != 1) return false;
    const auto nonce = request.find("nonce");
    if (nonce == request.end() || !nonce->is_string()) return false;
    const auto& text = nonce->get_ref<const std::string&>();
    // 43 characters is the length of 32 bytes in unpadded base64url: 256 bits at 6 bits a
    // character, rounded up. With the alphabet check below, a nonce cannot hold a newline and so
    // cannot add lines to the signed message.
    if (text.size() != 43) return false;
    // The cast matters because isalnum is undefined for negative values, which a plain char above
    // 0x7f can be.
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// Appends lines to a file from the server's worker threads. An empty path turns it off. Each line
// opens and closes the file, so a test can read it as soon as add returns, and the mutex keeps
// lines from different requests apart.
class Journal {
  public:
    explicit Journal(const std::string& path) : path_(path) {}
    void add(const std::string& line) {
        // Read without the lock, since path_ does not change after construction.
        if (path_.empty()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        FILE* file = std::fopen(path_.c_str(), "ae");
        // A journal that cannot be opened loses the line but does not disturb the answer to the
        // client.
        if (!file) return;
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }

  private:
    std::string path_;
    std::mutex mutex_;
};

// Returns the text up to the first newline, without it. An empty file gives an empty string, and a
// file with no newline gives its whole content.
std::string read_first_line(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) throw std::runtime_error("cannot open " + path);
    std::string line;
    // The character is held in an int so that EOF stays distinct from the byte 0xff.
    for (int c = std::fgetc(file); c != EOF && c != '\n'; c = std::fgetc(file))
        line.push_back(static_cast<char>(c));
    std::fclose(file);
    return line;
}

// Blocks the two signals in the calling thread and leaves them in the set for a later sigwait.
// Without the block, their default action would end the process before sigwait saw them.
void block_stop_signals(sigset_t& set) {
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void announce(int port) {
    // endl flushes; a reader on a pipe would otherwise wait for a port number still sitting in the
    // buffer.
    std::cout << port << std::endl;
}

// Bound but never listening: a connection attempt is answered with a reset,
// exactly like a host with nothing on that port, yet the port stays ours.
int refuse(const std::string& host, int port, const sigset_t& stop) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton takes numeric addresses only, so a host name such as localhost is turned down
    // here.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        std::cerr << "refuse mode takes an IPv4 address\n";
        return 1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // getsockname writes the bound address back over the requested one, so with port 0 the port
    // announced below is the one the system chose.
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("bind");
        return 1;
    }
    announce(ntohs(address.sin_port));
    int signal_number = 0;
    // Holds the port until a stop signal arrives; the caller must have blocked the signals in this
    // set.
    sigwait(&stop, &signal_number);
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Answers the box-identity challenge like the organisation's appliance."};
    std::string key_path, site, subnet, host = "127.0.0.1", mode = "sign";
    std::string requests_path, answers_path, replay_path, location, generate_path;
    int port = 0;
    bool print_public = false;
    app.add_option("--key", key_path, "PEM file with the appliance's Ed25519 private key");
    app.add_option("--site", site, "site id the appliance belongs to");
    app.add_option("--subnet", subnet, "LAN subnet the appliance serves (CIDR)");
    app.add_option("--bind", host, "address to listen on");
    app.add_option("--port", port, "port to listen on (0: chosen by the system)");
    app.add_option("--mode", mode, "sign, refuse, redirect, replay or page")
        ->check(CLI::IsMember({"sign", "refuse", "redirect", "replay", "page"}));
    app.add_option("--requests", requests_path, "append each request body to this file");
    app.add_option("--answers", answers_path, "append each answer sent to this file");
    app.add_option("--replay", replay_path, "answer with the first line of this file");
    app.add_option("--location", location, "where redirect mode points");
    app.add_option("--generate-key", generate_path,
                   "write a new private key, print its public key");
    app.add_flag("--print-public-key", print_public, "print the key's public half and exit");
    CLI11_PARSE(app, argc, argv);

    try {
        // Key generation wins over all other options and needs none of them.
        if (!generate_path.empty()) {
            generate_key(generate_path);
            return 0;
        }
        Key key(nullptr, &EVP_PKEY_free);
        // Any mode loads the key when one is named, so a bad key file ends the program even in a
        // mode that never signs.
        if (!key_path.empty()) key = load_key(key_path);
        if (print_public) {
            if (!key) throw std::runtime_error("--print-public-key needs --key");
            std::cout << public_key_base64(key.get()) << std::endl;
            return 0;
        }
        if (mode == "sign" && (!key || site.empty() || subnet.empty()))
            throw std::runtime_error("sign mode needs --key, --site and --subnet");
        // Read once at start-up; later changes to the replay file do not show in the answers.
        std::string recorded;
        if (mode == "replay") {
            if (replay_path.empty()) throw std::runtime_error("replay mode needs --replay");
            recorded = read_first_line(replay_path);
        }

        sigset_t stop;
        block_stop_signals(stop);  // before any thread starts, so all inherit it
        if (mode == "refuse") return refuse(host, port, stop);

        // The journals are declared before the server and outlive it, because its handler holds
        // references to them.
        Journal requests(requests_path);
        Journal answers(answers_path);
        httplib::Server server;
        // Replaces the library's default socket options. SO_REUSEADDR lets a restarted responder
        // take the same port again while old connections are still in TIME_WAIT.
        server.set_socket_options([](socket_t fd) {
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        });
        // Runs on worker threads, perhaps several at once. It reads the options and the key by
        // reference, and nothing changes those once the server is listening.
        server.Post(PATH, [&](const httplib::Request& request, httplib::Response& response) {
            nlohmann::ordered_json seen = {
                {"body", request.body},
                {"content_type", request.get_header_value("Content-Type")},
                {"accept", request.get_header_value("Accept")},
                {"user_agent", request.get_header_value("User-Agent")}};
            // Recorded before the mode is looked at, so the file also shows requests that end in a
            // redirect, a page or a 400. The answers file gets only replayed and signed answers.
            requests.add(seen.dump());
            if (mode == "redirect") {
                response.status = 302;
                response.set_header("Location",
                                    location.empty() ? "http://" + host + "/login" : location);
                return;
            }
            if (mode == "page") {
                response.set_content("<html><body><h1>Router administration</h1></body></html>",
                                     "text/html");
                return;
            }
            std::string answer;
            if (mode == "replay") {
                answer = recorded;
            } else {
                // With exceptions off, bad JSON gives a discarded value, which is_challenge turns
                // down with the other malformed requests.
                const auto challenge = nlohmann::json::parse(request.body, nullptr, false);
                if (!is_challenge(challenge)) {
                    response.status = 400;
                    return;
                }
                // Only reached once is_challenge has found the nonce to be a string of the right
                // shape.
                const std::string nonce = challenge["nonce"].get<std::string>();
                const std::string message =
                    fmt::format("{}\n{}\n{}\n{}", CONTEXT, nonce, site, subnet);
                nlohmann::ordered_json body = {{"v", 1},
                                               {"nonce", nonce},
                                               {"site_id", site},
                                               {"subnet", subnet},
                                               {"signature", sign(key.get(), message)}};
                answer = body.dump();
            }
            answers.add(answer);
            response.set_content(answer, "application/json");
        });

        // Binding is separate from serving so that the port is known, and announced, before the
        // blocking listen call.
        const int bound = port == 0 ? server.bind_to_any_port(host)
                                    : (server.bind_to_port(host, port) ? port : -1);
        if (bound <= 0) throw std::runtime_error(fmt::format("cannot listen on {}", host));
        announce(bound);
        std::atomic<bool> stopping{false};
        // The one thread that takes the stop signals. It turns a signal into server.stop(), which
        // makes listen_after_bind return on the main thread.
        std::thread stopper([&] {
            int signal_number = 0;
            sigwait(&stop, &signal_number);
            // Set before stop(), so that when the main thread comes back from listening it can
            // tell a requested stop from a listen that ended by itself.
            stopping = true;
            server.stop();
        });
        server.listen_after_bind();
        // SIGTERM is blocked in every thread, so it stays pending until the stopper's sigwait
        // takes it and does not end the process. Without it, join would wait for a signal that may
        // never come.
        if (!stopping.load()) kill(getpid(), SIGTERM);  // a failed listen: wake the stopper
        stopper.join();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "appliance_responder: " << error.what() << "\n";
        ERR_clear_error();
        return 1;
    }
}
