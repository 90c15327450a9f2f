// HTTP/1.1 over a POSIX socket, with or without TLS (OpenSSL): what the broker
// transport and the network probes share.
//
// Both talk to peers the agent does not trust (an impostor broker, any host
// on a café network), so nothing here grows without a bound: a status or
// header line, the header block and the body are each capped, every wait is
// bounded by a time without progress and, when asked, a whole-exchange
// deadline, and a cancel flag is looked at in slices of at most half a second.
//
// No redirects, cookies or content decoding: callers get the status, the
// headers and the raw body, and decide. A proxy is used only when the caller
// names one (an HTTP proxy reached with CONNECT, so TLS and any pin stay end
// to end); nothing is taken from the environment.
//
// Connecting tries every address the name resolves to, the families taking
// turns, each address with an equal share of the time left. A TLS stream that
// ends without close_notify fails the read: an answer cut on the path is
// never taken as whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/net_socket.h"

namespace quillmarsh::http1 {

using Clock = std::chrono::steady_clock;

enum class Fault {
    NameNotResolved,
    Refused,      // the peer answered the connect with a reset
    Unreachable,  // any other failure to connect
    TimedOut,
    Cancelled,
    Tls,
    Closed,    // the peer closed or reset the connection before the answer was complete
    Protocol,  // the peer's bytes are not an HTTP/1.x answer we accept
    TooLarge,
    Unsupported,   // the request itself cannot be sent (scheme, URL, header)
    ProxyRefused,  // the configured proxy answered CONNECT with a failure
};

// The text never carries request headers or body bytes: those hold credentials.
class Error : public std::runtime_error {
  public:
    Error(Fault fault, const std::string& detail) : std::runtime_error(detail), fault_(fault) {}
    Fault fault() const noexcept { return fault_; }

  private:
    Fault fault_;
};

struct Url {
    bool tls = false;
    std::string host;  // without brackets for an IPv6 literal
    std::uint16_t port = 0;
    std::string target;       // path and query, never empty
    std::string host_header;  // what the Host header carries
};

// Accepts http:// and https:// with an optional port; no user information.
// Throws Error(Unsupported).
Url parse_url(std::string_view url);

// An HTTP proxy that tunnels with CONNECT.
struct Proxy {
    std::string host;
    std::uint16_t port = 0;
};
// "http://host:port" (a trailing "/" allowed; no path, no user information,
// no https:// proxy). Throws Error(Unsupported).
Proxy parse_proxy(std::string_view url);

// A name this process holds: every connection to it goes to exactly these IP
// literals, in this order, and the name is never looked up. While the device
// is blocked, the way back (the broker, the captive-portal probe) must reach
// the very addresses the firewall's exception was built from, with no lookup
// the block would stop. `prepare`, when set, is given each socket before it
// connects (to mark it, say). Tests use it to point a name at loopback.
struct HeldHost {
    std::vector<std::string> addresses;
    std::function<void(net_socket::Handle fd)> prepare;
};
// Empty addresses release the name.
void hold_host(const std::string& host, HeldHost held);

struct Limits {
    // Connect (name lookup, TCP, the proxy's tunnel and TLS handshake
    // together), then any stretch with no byte moving.
    std::chrono::milliseconds idle{20000};
    // The whole exchange ends by then, however the bytes trickle in.
    Clock::time_point deadline = Clock::time_point::max();
    const std::atomic<bool>* cancelled = nullptr;
};

// Time-out in seconds, as configured, to a positive number of milliseconds.
std::chrono::milliseconds to_millis(double seconds);

struct TlsOptions {
    // Off: the chain and the name are not checked (a pin checked by the
    // caller may still stand alone).
    bool verify = true;
    // Trusted besides the system's anchors.
    std::optional<std::string> ca_file;
};

class Connection {
  public:
    // Resolves, connects to each address in turn (through `proxy` when one
    // is given) and, with `tls`, completes a full handshake (no session is
    // ever resumed). SNI is sent for host names; IP literals are checked
    // against the certificate's IP entries.
    static std::unique_ptr<Connection> open(const Url& url, const TlsOptions* tls,
                                            const Limits& limits, const Proxy* proxy = nullptr);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void set_limits(const Limits& limits);
    // Moves the whole-exchange deadline (a download that announced its size).
    void set_deadline(Clock::time_point deadline) { limits_.deadline = deadline; }
    void write_all(std::string_view data);
    // Zero once the peer has closed.
    std::size_t read_some(char* buffer, std::size_t size);
    // The leaf certificate, DER; empty without TLS.
    std::string peer_certificate_der() const;
    // True when nothing is waiting to be read and the peer has not closed:
    // a pooled connection the server dropped shows up here as readable.
    bool quiet() const;

  private:
    Connection() = default;
    void wait(net_socket::Want want);
    void tunnel(const Url& url);
    net_socket::Handle fd_ = net_socket::INVALID;
    void* ssl_ = nullptr;  // SSL*, kept out of this header
    Limits limits_;
    Clock::time_point last_progress_;
};

struct ReadOptions {
    std::uint64_t max_body = 0;
    // At the cap: keep what fits and stop (true), or fail with TooLarge.
    bool truncate = false;
    // The answer to a HEAD has no body whatever its headers say.
    bool head = false;
    std::size_t max_line = 8 * 1024;
    std::size_t max_header_bytes = 64 * 1024;
    // Told, once the headers are in, the body length announced (none when the
    // body is chunked or runs to the close); a download's caller moves its
    // deadline by it.
    std::function<void(std::optional<std::uint64_t>)> on_body;
};

struct Response {
    int status = 0;
    // Names in lower case, in the order received.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool truncated = false;
    // Framed, complete, nothing left over, and the peer did not ask to close.
    bool reusable = false;
};

// Where an answer's bytes come from; read_some returns 0 at the end.
class Source {
  public:
    virtual ~Source() = default;
    virtual std::size_t read_some(char* buffer, std::size_t size) = 0;
};

// Reads one final answer (interim 1xx answers are skipped). `received` turns
// true with the first byte, so a caller can tell a connection that was dead
// before it answered (safe to retry) from one that failed mid-answer.
Response read_response(Source& source, const ReadOptions& options, bool& received);
Response read_response(Connection& connection, const ReadOptions& options, bool& received);

}  // namespace quillmarsh::http1
