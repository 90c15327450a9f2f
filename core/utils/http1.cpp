/*
 * Speaks the client side of HTTP/1.x over plain TCP or TLS. Connection::open runs connect_any,
 * then tunnel when a proxy is given, then the TLS handshake; after that write_all sends the
 * caller's bytes and read_response pulls the answer through a Source into a Reader. A socket call
 * that would block goes to Connection::wait, which applies the idle limit, the deadline and the
 * cancel flag in slices of at most 500 ms. Connections share the table of held hosts, guarded by
 * one mutex, and the BIO method built on first use. Failures leave as Error with a Fault.
 */
#include "utils/http1.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "utils/socket_headers.h"
#include "utils/text.h"

namespace quillmarsh::http1 {
namespace {

using namespace std::chrono_literals;

// How often a wait looks at the cancel flag.
constexpr auto SLICE = 500ms;

// Strips spaces and tabs from both ends but CR from the back alone, where a line end may leave
// one. The result is a view into the argument, which must outlive it.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// in6_addr is the larger of the two results, so one buffer serves both tries. Takes the bare form
// without brackets: "::1" matches, "[::1]" does not.
bool is_ip_literal(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A null flag means the caller cannot cancel. connect_any does not use this while it waits on a
// raw socket: it must close that socket before it throws.
void check_cancelled(const Limits& limits) {
    if (limits.cancelled != nullptr && limits.cancelled->load())
        throw Error(Fault::Cancelled, "cancelled");
}

// --- name lookup -------------------------------------------------------------

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// Guards held_hosts(); take it before touching the table. Both are function-local statics, so they
// exist from the first call on, however early that is.
std::mutex& held_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, HeldHost>& held_hosts() {
    static std::map<std::string, HeldHost> table;
    return table;
}

// Hands out a copy made under the lock, so a hold_host() on another thread cannot change the
// addresses or the hook while a connect uses them.
std::optional<HeldHost> held(const std::string& host) {
    std::lock_guard<std::mutex> lock(held_mutex());
    const auto found = held_hosts().find(host);
    if (found == held_hosts().end()) return std::nullopt;
    return found->second;
}

// The held addresses as one list in their order; an address that does not
// parse is skipped, so a held name never falls back to a lookup.
AddrList held_addresses(const std::vector<std::string>& literals, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With AI_NUMERICHOST, getaddrinfo parses and does not ask a name server, so this function can
    // run on the caller's thread without a time limit.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo* head = nullptr;
    // tail points at the null link that ends the chain: each parsed result is hung there, then
    // tail walks past its last node. If nothing parses, head stays null and connect_any reports
    // NameNotResolved.
    addrinfo** tail = &head;
    for (const auto& literal : literals) {
        addrinfo* one = nullptr;
        if (getaddrinfo(literal.c_str(), service.c_str(), &hints, &one) != 0) continue;
        *tail = one;
        while (*tail != nullptr) tail = &(*tail)->ai_next;
    }
    return AddrList(head, &freeaddrinfo);
}

// getaddrinfo cannot be interrupted, so a lookup of a name runs on its own
// thread and is abandoned (left to finish and free itself) when the connect
// time runs out or the transport is cancelled.
AddrList resolve(const std::string& host, std::uint16_t port, Clock::time_point until,
                 const Limits& limits) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // First try the host as a numeric address. That needs no name server, so a literal returns
    // here without a thread.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0)
        return AddrList(found, &freeaddrinfo);

    // Shared by the waiting caller and the detached thread through a shared_ptr. Whichever lets go
    // last destroys it, and the destructor frees a result that nobody collected.
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        int rc = 0;
        addrinfo* result = nullptr;
        ~Lookup() {
            if (result) freeaddrinfo(result);
        }
    };
    auto lookup = std::make_shared<Lookup>();
    hints.ai_flags = AI_NUMERICSERV;
    try {
        // Everything is captured by value: after a timeout the caller's frame is gone while this
        // thread may still be inside getaddrinfo.
        std::thread([lookup, host, service, hints] {
            addrinfo* result = nullptr;
            // Runs without the mutex, so the waiter can go on checking its limits; the lock is
            // taken just to publish the result.
            const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
            std::lock_guard<std::mutex> guard(lookup->mutex);
            lookup->rc = rc;
            lookup->result = result;
            lookup->done = true;
            lookup->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        throw Error(Fault::NameNotResolved, "could not start a name lookup");
    }
    // Declared after lookup, so it unlocks before this frame's share of the state, and with it
    // perhaps the mutex, is released.
    std::unique_lock<std::mutex> lock(lookup->mutex);
    // Testing done first covers a lookup that finished before the wait began, as well as spurious
    // wakeups. The wait lasts the time left or one slice, whichever is less: with 1.2 s left it
    // sleeps 500, 500 and 200 ms.
    while (!lookup->done) {
        check_cancelled(limits);
        const auto now = Clock::now();
        if (now >= until) throw Error(Fault::TimedOut, "timed out");
        lookup->done_cv.wait_for(lock, std::min<Clock::duration>(until - now, SLICE));
    }
    if (lookup->rc != 0 || lookup->result == nullptr)
        throw Error(Fault::NameNotResolved, "name resolution failed");
    AddrList out(lookup->result, &freeaddrinfo);
    // The list now belongs to out. Left in place, it would be freed a second time by ~Lookup.
    lookup->result = nullptr;
    return out;
}

// --- a socket BIO that never raises SIGPIPE -------------------------------------

// OpenSSL's own socket BIO writes with write(2): a peer that closed would
// kill a process that has not ignored SIGPIPE. It also answers whether the
// stream has ended, which is how OpenSSL tells a close without close_notify
// (a cut answer) from a retry.
struct BioSocket {
    // Borrowed from the Connection, which closes it; bio_destroy frees this struct and leaves the
    // socket open.
    net_socket::Handle fd = net_socket::INVALID;
    bool eof = false;
};

BioSocket* bio_socket(BIO* bio) {
    return static_cast<BioSocket*>(BIO_get_data(bio));
}

int bio_write(BIO* bio, const char* data, int size) {
    // A retry flag left from an earlier call would make SSL_get_error report a wait where the
    // connection has really failed.
    BIO_clear_retry_flags(bio);
    const long n = net_socket::send_some(bio_socket(bio)->fd, data, static_cast<std::size_t>(size));
    if (n < 0) {
        // The flag is what lets OpenSSL answer WANT_WRITE. A -1 without it counts as a failed
        // connection, and the caller throws instead of waiting.
        if (net_socket::last_failure() == net_socket::Failure::Retry) BIO_set_retry_write(bio);
        return -1;
    }
    return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    BioSocket* socket = bio_socket(bio);
    const long n = net_socket::recv_some(socket->fd, data, static_cast<std::size_t>(size));
    if (n < 0) {
        if (net_socket::last_failure() == net_socket::Failure::Retry) BIO_set_retry_read(bio);
        return -1;
    }
    // Zero bytes means the peer closed. No retry flag is set, so OpenSSL does not wait for more,
    // and BIO_CTRL_EOF can tell it why.
    if (n == 0) socket->eof = true;
    return static_cast<int>(n);
}

// OpenSSL flushes the BIO while it shakes hands and takes 0 as a failure, so the flush must answer
// 1 although nothing is buffered here. Commands other than these two get 0, for not supported.
long bio_ctrl(BIO* bio, int command, long, void*) {
    if (command == BIO_CTRL_FLUSH) return 1;
    if (command == BIO_CTRL_EOF) return bio_socket(bio) != nullptr && bio_socket(bio)->eof ? 1 : 0;
    return 0;
}

int bio_create(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO whose init mark is not set. The socket is
    // still INVALID at this point; open() fills it in before the handshake.
    BIO_set_data(bio, new BioSocket());
    BIO_set_init(bio, 1);
    return 1;
}

int bio_destroy(BIO* bio) {
    delete bio_socket(bio);
    BIO_set_data(bio, nullptr);
    return 1;
}

// The method table is built by the first caller, with other threads held back meanwhile by the
// static's initialization, and kept for the life of the process.
BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qm socket");
        if (m) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
            BIO_meth_set_destroy(m, bio_destroy);
        }
        return m;
    }();
    return method;
}

// --- connecting -------------------------------------------------------------------

// Families alternate, starting with the resolver's first choice: on a network
// where one family is broken, the next address to try is of the other.
std::vector<const addrinfo*> interleaved(const addrinfo* list) {
    // Holds pointers into list, which must outlive the result. Addresses A6, B6, C6, D4 come out
    // as A6, D4, B6, C6: once one family runs out, the rest of the other follows in its own order.
    std::vector<const addrinfo*> first, second;
    const int first_family = list != nullptr ? list->ai_family : AF_UNSPEC;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next)
        (a->ai_family == first_family ? first : second).push_back(a);
    std::vector<const addrinfo*> out;
    for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
        if (i < first.size()) out.push_back(first[i]);
        if (i < second.size()) out.push_back(second[i]);
    }
    return out;
}

// A connected socket to one of `host`'s addresses. Each address in turn gets
// an equal share of the time left, so one that swallows its SYN cannot spend
// the budget of those after it; one that refuses at once gives its share on.
net_socket::Handle connect_any(const std::string& host, std::uint16_t port, Clock::time_point until,
                               const Limits& limits) {
    net_socket::startup();
    // A held name uses its held addresses alone: resolve() is not tried even when none of them
    // parses.
    const std::optional<HeldHost> hold = held(host);
    AddrList addresses =
        hold ? held_addresses(hold->addresses, port) : resolve(host, port, until, limits);
    // resolve() throws rather than return an empty list, so a null here comes from a held name.
    if (!addresses) throw Error(Fault::NameNotResolved, "no held address is usable");
    const auto order = interleaved(addresses.get());
    using net_socket::Failure;
    // Why the latest address failed; it picks the Fault thrown once all have been tried.
    Failure last = Failure::None;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const addrinfo* a = order[i];
        check_cancelled(limits);
        auto now = Clock::now();
        if (now >= until) break;
        // With 9 s left and three addresses, the first may take 3 s. If it refuses at once, the
        // second gets about 4.5 s. The last divides by one and gets all that remains.
        const auto share_end = now + (until - now) / static_cast<long>(order.size() - i);
        const net_socket::Handle fd = net_socket::open_stream(a->ai_family, a->ai_protocol);
        if (fd == net_socket::INVALID) {
            last = net_socket::last_failure();
            continue;
        }
        // Runs between opening and connecting, so whatever the hook does to the socket is in place
        // before the first packet leaves.
        if (hold && hold->prepare) hold->prepare(fd);
        // A connect can finish at once. Otherwise Retry means it is under way and is waited for
        // below; other failures go on to the next address.
        if (net_socket::connect(fd, a->ai_addr, a->ai_addrlen)) return fd;
        if (net_socket::last_failure() != Failure::Retry) {
            last = net_socket::last_failure();
            net_socket::close(fd);
            continue;
        }
        // Stands when the share runs out before the socket gives a verdict.
        Failure outcome = Failure::TimedOut;
        for (;;) {
            // Tested by hand, not through check_cancelled: fd is a bare handle here, and a throw
            // without the close would leak it.
            if (limits.cancelled != nullptr && limits.cancelled->load()) {
                net_socket::close(fd);
                throw Error(Fault::Cancelled, "cancelled");
            }
            now = Clock::now();
            if (now >= share_end) break;
            const auto slice = std::min<Clock::duration>(share_end - now, SLICE);
            // Waits for writability, the sign that a pending connect has ended. The time is
            // rounded up to at least 1 ms, since 0 would make this loop spin.
            const int rc = net_socket::wait(
                fd, net_socket::Want::Write,
                std::max(1, static_cast<int>(
                                std::chrono::ceil<std::chrono::milliseconds>(slice).count())));
            if (rc > 0) {
                // Writable means ended, not succeeded: a refused connect wakes the wait too, so
                // the outcome has to be asked for.
                outcome = net_socket::connect_result(fd);
                break;
            }
            if (rc < 0 && net_socket::last_failure() != Failure::Retry) {
                outcome = net_socket::last_failure();
                break;
            }
        }
        if (outcome == Failure::None) return fd;
        last = outcome;
        net_socket::close(fd);
    }
    // A spent budget is reported as a timeout even if the last address failed in another way.
    // Otherwise the last failure decides, and whatever is not a refusal becomes Unreachable.
    if (last == Failure::TimedOut || Clock::now() >= until)
        throw Error(Fault::TimedOut, "timed out");
    if (last == Failure::Refused) throw Error(Fault::Refused, "connection refused");
    throw Error(Fault::Unreachable, "connection failed");
}

// Reads the proxy's answer a byte at a time, so not one byte of what follows
// it (the tunnel's first TLS record) is taken by the HTTP reader.
class ByteSource : public Source {
  public:
    explicit ByteSource(Connection& connection) : connection_(connection) {}
    // The size is ignored because Reader passes a 16 KiB buffer, which has room for the one byte.
    std::size_t read_some(char* buffer, std::size_t) override {
        return connection_.read_some(buffer, 1);
    }

  private:
    Connection& connection_;
};

// Takes the most recent entry, then empties this thread's queue so that a later SSL_get_error does
// not trip over it. Without a code or a text for it, a general phrase stands in.
std::string openssl_reason() {
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "handshake failed";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "handshake failed";
}

SSL* as_ssl(void* p) {
    return static_cast<SSL*>(p);
}

}  // namespace

// --- URLs ------------------------------------------------------------------------

Url parse_url(std::string_view url) {
    Url out;
    std::string_view rest;
    const std::string scheme = text::lower(url.substr(0, url.find("://")));
    if (url.find("://") == std::string_view::npos || (scheme != "http" && scheme != "https"))
        throw Error(Fault::Unsupported, "only http and https URLs are supported");
    out.tls = scheme == "https";
    rest = url.substr(scheme.size() + 3);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    const auto slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (out.target.front() == '?') out.target.insert(0, "/");
    if (authority.find('@') != std::string_view::npos)
        throw Error(Fault::Unsupported, "URLs with user information are not supported");

    std::string_view port_text;
    bool bracketed = false;
    // The colons of an IPv6 address stay inside the brackets, so a port is looked for after ']'
    // alone: "[::1]:8080" gives host "::1" and port 8080. The host is kept bare, as the lookup and
    // the certificate check need it; host_header gets the brackets back.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) throw Error(Fault::Unsupported, "malformed URL host");
        out.host = std::string(authority.substr(1, close - 1));
        bracketed = true;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw Error(Fault::Unsupported, "malformed URL host");
            port_text = after.substr(1);
        }
    } else {
        // Splits at the first colon. An IPv6 address without brackets, such as "::1", therefore
        // has an empty host and is refused below.
        const auto colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (out.host.empty()) throw Error(Fault::Unsupported, "URL has no host");
    // The host is written into the CONNECT line and the Host header, where a space or line break
    // would change the request's structure. The cast keeps bytes above 0x7f from comparing as
    // negative numbers and being refused.
    for (char c : out.host)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '/' || c == '\\')
            throw Error(Fault::Unsupported, "malformed URL host");
    for (char c : out.target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            throw Error(Fault::Unsupported,
                        "URL path holds characters a request line cannot carry");

    const std::uint16_t default_port = out.tls ? 443 : 80;
    out.port = default_port;
    if (!port_text.empty()) {
        // Wider than the port, so that 65536 is seen and refused instead of wrapping to 0. The end
        // check refuses trailing text such as "80x".
        unsigned value = 0;
        const auto [end, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
            value > 65535)
            throw Error(Fault::Unsupported, "malformed URL port");
        out.port = static_cast<std::uint16_t>(value);
    }
    out.host_header = bracketed ? "[" + out.host + "]" : out.host;
    // The default port is left out: https on 443 gives "h", https on 8443 gives "h:8443".
    if (out.port != default_port) out.host_header += ":" + std::to_string(out.port);
    return out;
}

Proxy parse_proxy(std::string_view url) {
    std::string_view text = url;
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    // Tested before parse_url, which would accept https as well. The connection to a proxy is
    // plain; TLS starts inside the tunnel.
    if (text::lower(text.substr(0, 7)) != "http://")
        throw Error(Fault::Unsupported, "a proxy is named as http://host:port");
    const Url parsed = parse_url(text);
    // parse_url gives "/" when nothing follows the authority, so another target means the text
    // held a path or a query.
    if (parsed.target != "/")
        throw Error(Fault::Unsupported, "a proxy is named as http://host:port");
    return Proxy{parsed.host, parsed.port};
}

// An empty address list releases the name, and later connects look it up again. The name is
// matched exactly as given, case included. A connect already under way keeps the copy it took.
void hold_host(const std::string& host, HeldHost held) {
    std::lock_guard<std::mutex> lock(held_mutex());
    if (held.addresses.empty())
        held_hosts().erase(host);
    else
        held_hosts()[host] = std::move(held);
}

// The result lies between 1 ms and one day. NaN, infinity, zero and negative values give 1 ms;
// 0.0002 s would round to 0 and is lifted to 1; 1.5 s gives 1500. The cap is applied before
// rounding, so a huge value cannot overflow the integer.
std::chrono::milliseconds to_millis(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return 1ms;
    const double ms = std::min(seconds * 1000.0, 86400.0 * 1000.0);
    return std::chrono::milliseconds(std::max(1LL, std::llround(ms)));
}

// --- connection ----------------------------------------------------------------------

Connection::~Connection() {
    // Frees the BIO along with the SSL. The BIO merely borrowed the socket, so the close below is
    // the one that ends it.
    if (ssl_) SSL_free(as_ssl(ssl_));  // no close_notify: nothing waits for it
    net_socket::close(fd_);
}

// Restarts the idle clock too: the time a connection sat unused between two requests must not
// count against the next one.
void Connection::set_limits(const Limits& limits) {
    limits_ = limits;
    last_progress_ = Clock::now();
}

// Returns once the socket is ready and throws otherwise. The idle limit runs from the last
// progress and moves with it, while the deadline stands still: with 30 s of idle time and a
// deadline 10 s away, it gives up after 10 s.
void Connection::wait(net_socket::Want want) {
    for (;;) {
        check_cancelled(limits_);
        const auto now = Clock::now();
        const auto until = std::min(last_progress_ + limits_.idle, limits_.deadline);
        if (now >= until) throw Error(Fault::TimedOut, "timed out");
        const auto slice = std::min<Clock::duration>(until - now, SLICE);
        // Rounded up: a remainder of 0.4 ms cut to 0 would turn the last stretch into a busy loop.
        const int ms =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
        const int rc = net_socket::wait(fd_, want, std::max(ms, 1));
        if (rc > 0) {
            // Bytes arrived or room to send opened: either way something moved.
            last_progress_ = Clock::now();
            return;
        }
        // An elapsed slice (0) and a Retry both go round again, where the cancel flag and the
        // limits are tested.
        if (rc < 0 && net_socket::last_failure() != net_socket::Failure::Retry)
            throw Error(Fault::Closed, "connection failed while waiting");
    }
}

// A null tls gives a plain connection, a null proxy a direct one. conn owns the socket and the SSL
// as soon as they are stored in it, so a throw from a later step releases both.
std::unique_ptr<Connection> Connection::open(const Url& url, const TlsOptions* tls,
                                             const Limits& limits, const Proxy* proxy) {
    check_cancelled(limits);
    // Connecting, the tunnel and the handshake share one budget: the idle time counted from now,
    // cut by the caller's deadline. It is stored as the deadline for the time being, so a peer
    // that trickles bytes cannot stretch the setup.
    const auto until = std::min(Clock::now() + limits.idle, limits.deadline);
    std::unique_ptr<Connection> conn(new Connection());
    conn->limits_ = limits;
    conn->limits_.deadline = until;
    conn->fd_ = proxy ? connect_any(proxy->host, proxy->port, until, limits)
                      : connect_any(url.host, url.port, until, limits);
    net_socket::set_no_delay(conn->fd_);
    conn->last_progress_ = Clock::now();
    // Must come before TLS: the proxy reads CONNECT in clear, and the handshake then runs through
    // the tunnel with the target itself.
    if (proxy) conn->tunnel(url);

    if (tls != nullptr) {
        // SSL_get_error looks at this thread's error queue, so an entry left by unrelated work
        // would make a plain wait look like a failure. The queue is emptied before reads and
        // writes for the same reason.
        ERR_clear_error();
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) throw Error(Fault::Tls, "TLS failure (no TLS context)");
        // A context per connection: nothing to resume from, so the peer's
        // key is shown (and checked) on every connection.
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        // Idle pooled connections give their buffers back.
        SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
        bool trust_ok = true;
        // Without verify, no anchors are loaded and no name is set, so the handshake completes
        // whatever certificate arrives. peer_certificate_der() still shows which one it was.
        if (tls->verify) {
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
            // The hashed directory is read lazily, one issuer at a time; the
            // bundle file would parse every anchor into memory on each
            // connection. Fall back to it only where there is no directory.
            const char* dir = std::getenv(X509_get_default_cert_dir_env());
            // The environment's directory comes first, then the one built into OpenSSL. This is
            // the choice SSL_CTX_set_default_verify_dir makes too, so the path tested is the path
            // used.
            if (dir == nullptr) dir = X509_get_default_cert_dir();
            if (::access(dir, R_OK | X_OK) == 0)
                trust_ok = SSL_CTX_set_default_verify_dir(ctx) == 1;
            else
                trust_ok = SSL_CTX_set_default_verify_file(ctx) == 1;
            // A bundle named in the environment is loaded besides the directory. Its result leaves
            // trust_ok as it was.
            if (std::getenv(X509_get_default_cert_file_env()) != nullptr)
                SSL_CTX_set_default_verify_file(ctx);
            // ca_file adds to the system's anchors and does not replace them. If it cannot be
            // loaded the connection fails, rather than going on without the anchors the caller
            // asked for.
            if (tls->ca_file &&
                SSL_CTX_load_verify_locations(ctx, tls->ca_file->c_str(), nullptr) != 1)
                trust_ok = false;
        }
        // Skipped when the anchors failed, so that both failures pass through the same release of
        // ctx and the same throw.
        SSL* ssl = trust_ok ? SSL_new(ctx) : nullptr;
        SSL_CTX_free(ctx);  // the SSL keeps its own reference
        if (!ssl) throw Error(Fault::Tls, "TLS failure (could not load trust anchors)");
        // Stored before anything below can throw; from here on ~Connection frees it.
        conn->ssl_ = ssl;
        const bool literal = is_ip_literal(url.host);
        // The server name extension carries DNS names, not addresses, so it is left out for a
        // literal.
        if (!literal) SSL_set_tlsext_host_name(ssl, url.host.c_str());
        if (tls->verify) {
            // A trusted chain alone would fit any host's certificate. This ties it to url.host,
            // compared as an address for a literal and as a name otherwise. Through a proxy it is
            // still the target's name, not the proxy's.
            const int ok =
                literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str())
                        : SSL_set1_host(ssl, url.host.c_str());
            if (ok != 1) throw Error(Fault::Tls, "TLS failure (host name not usable)");
        }
        BIO* bio = BIO_new(socket_method());
        if (!bio) throw Error(Fault::Tls, "TLS failure (no socket BIO)");
        // Set before the SSL can use the BIO, which was created with an INVALID socket.
        static_cast<BioSocket*>(BIO_get_data(bio))->fd = conn->fd_;
        // One BIO serves both directions. The SSL takes over the single reference, so SSL_free
        // releases it as well.
        SSL_set_bio(ssl, bio, bio);
        SSL_set_connect_state(ssl);
        conn->last_progress_ = Clock::now();
        // Each call goes as far as the socket allows, then names the direction it waits for; after
        // the wait the same call carries on where it stopped.
        for (;;) {
            const int rc = SSL_do_handshake(ssl);
            if (rc == 1) break;
            const int err = SSL_get_error(ssl, rc);
            if (err == SSL_ERROR_WANT_READ) {
                conn->wait(net_socket::Want::Read);
            } else if (err == SSL_ERROR_WANT_WRITE) {
                conn->wait(net_socket::Want::Write);
            } else {
                // Asked first because it names what was wrong with the certificate, where the
                // error queue has just a general verification failure.
                const long verdict = SSL_get_verify_result(ssl);
                if (tls->verify && verdict != X509_V_OK)
                    throw Error(Fault::Tls, fmt::format("TLS failure (certificate not trusted: {})",
                                                        X509_verify_cert_error_string(verdict)));
                // An empty queue means OpenSSL itself found no fault in the exchange: the stream
                // under it ended.
                if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
                    throw Error(Fault::Tls, "TLS failure (connection closed during the handshake)");
                throw Error(Fault::Tls, fmt::format("TLS failure ({})", openssl_reason()));
            }
        }
    }
    // Puts the caller's own deadline back in place of the setup budget and restarts the idle
    // clock.
    conn->set_limits(limits);
    return conn;
}

void Connection::tunnel(const Url& url) {
    // The proxy sees where the tunnel goes and nothing else: the request,
    // its credential and the TLS inside are end to end.
    const std::string authority =
        (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" +
        std::to_string(url.port);
    // Goes out in clear, since ssl_ is not set yet. The port is written even when it is the
    // default, and an IPv6 host gets its brackets back: "::1" with 443 becomes "[::1]:443".
    write_all("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    ByteSource source(*this);
    ReadOptions options;
    options.head = true;  // a tunnel's answer has no body
    bool received = false;
    const Response answer = read_response(source, options, received);
    // Any 2xx opens the tunnel. From here on the bytes belong to the target.
    if (answer.status < 200 || answer.status > 299)
        throw Error(Fault::ProxyRefused,
                    fmt::format("the proxy refused the tunnel (status {})", answer.status));
}

// Sends all of data or throws. After a throw the caller cannot tell how much had gone out.
void Connection::write_all(std::string_view data) {
    while (!data.empty()) {
        std::size_t sent = 0;
        if (ssl_) {
            ERR_clear_error();
            // SSL_write takes an int, so a piece is capped at 1 MiB; the loop sends the rest.
            const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
            const int rc = SSL_write(as_ssl(ssl_), data.data(), chunk);
            if (rc > 0) {
                sent = static_cast<std::size_t>(rc);
            } else {
                const int err = SSL_get_error(as_ssl(ssl_), rc);
                if (err == SSL_ERROR_WANT_WRITE) {
                    wait(net_socket::Want::Write);
                } else if (err == SSL_ERROR_WANT_READ) {
                    // TLS may have to read a message from the peer before it can go on writing.
                    wait(net_socket::Want::Read);
                } else {
                    ERR_clear_error();
                    throw Error(Fault::Closed, "connection closed while sending");
                }
                // Retries with data unmoved: after a WANT answer OpenSSL expects the same buffer
                // and length again.
                continue;
            }
        } else {
            const long rc = net_socket::send_some(fd_, data.data(), data.size());
            if (rc >= 0) {
                sent = static_cast<std::size_t>(rc);
            } else if (net_socket::last_failure() == net_socket::Failure::Retry) {
                wait(net_socket::Want::Write);
                continue;
            } else {
                throw Error(Fault::Closed, "connection closed while sending");
            }
        }
        data.remove_prefix(sent);
        last_progress_ = Clock::now();
    }
}

// Returns at least one byte, or 0 at the end of the stream: close_notify under TLS, the peer's
// close on a plain socket. Other endings throw. size must be above 0, since an empty read would
// look like that end.
std::size_t Connection::read_some(char* buffer, std::size_t size) {
    for (;;) {
        if (ssl_) {
            ERR_clear_error();
            const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
            const int rc = SSL_read(as_ssl(ssl_), buffer, chunk);
            if (rc > 0) {
                last_progress_ = Clock::now();
                return static_cast<std::size_t>(rc);
            }
            const int err = SSL_get_error(as_ssl(ssl_), rc);
            if (err == SSL_ERROR_WANT_READ) {
                wait(net_socket::Want::Read);
            } else if (err == SSL_ERROR_WANT_WRITE) {
                wait(net_socket::Want::Write);
            } else if (err == SSL_ERROR_ZERO_RETURN) {
                return 0;
            } else {
                // Only close_notify ends a TLS stream cleanly. A bare FIN or a
                // reset may be anyone on the path cutting the answer, so a
                // body read to the close must not be taken as whole.
                ERR_clear_error();
                throw Error(Fault::Closed, "connection closed before the TLS stream ended");
            }
        } else {
            const long rc = net_socket::recv_some(fd_, buffer, size);
            // Without TLS a 0 here cannot tell a finished answer from a cut one; read_response
            // notices a cut when the framing promised more.
            if (rc >= 0) {
                last_progress_ = Clock::now();
                return static_cast<std::size_t>(rc);
            }
            const net_socket::Failure failure = net_socket::last_failure();
            if (failure == net_socket::Failure::Retry) {
                wait(net_socket::Want::Read);
            } else if (failure == net_socket::Failure::Reset) {
                throw Error(Fault::Closed, "connection reset while receiving");
            } else {
                throw Error(Fault::Closed, "connection failed while receiving");
            }
        }
    }
}

std::string Connection::peer_certificate_der() const {
    if (!ssl_) return {};
    X509* cert = SSL_get0_peer_certificate(as_ssl(ssl_));
    if (!cert) return {};
    // With der null, i2d_X509 allocates the output itself, hence the OPENSSL_free after copying.
    // The certificate is lent by the SSL and must not be freed.
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len <= 0) return {};
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

// True when nothing waits to be read. An idle connection with bytes or a close pending answers
// false, because both make the socket readable. SSL_pending is asked first: bytes OpenSSL has
// already decrypted no longer show on the socket.
bool Connection::quiet() const {
    if (ssl_ && SSL_pending(as_ssl(ssl_)) > 0) return false;
    return net_socket::wait(fd_, net_socket::Want::Read, 0) == 0;
}

// --- reading an answer ---------------------------------------------------------------

namespace {

class ConnectionSource : public Source {
  public:
    explicit ConnectionSource(Connection& c) : c_(c) {}
    std::size_t read_some(char* buffer, std::size_t size) override {
        return c_.read_some(buffer, size);
    }

  private:
    Connection& c_;
};

// Buffers what the source yields and hands it out as lines or counted bytes. What lies before pos_
// is consumed, what follows is read but not yet used. received_ turns true with the first byte, so
// even after a throw the caller knows whether the peer had begun to answer.
class Reader {
  public:
    Reader(Source& source, bool& received) : source_(source), received_(received) {}

    // One line without its CR LF (a bare LF is taken too). Throws Protocol
    // when the line is longer than `max`, Closed at the end of the stream.
    std::string line(std::size_t max, const char* what) {
        // How much after pos_ has been searched, so a line arriving in small pieces is not
        // searched from its start each time. Being relative to pos_, it stays right when fill()
        // shifts the buffer.
        std::size_t scanned = 0;
        for (;;) {
            const auto nl = buffer_.find('\n', pos_ + scanned);
            if (nl != std::string::npos) {
                std::string out = buffer_.substr(pos_, nl - pos_);
                pos_ = nl + 1;
                if (!out.empty() && out.back() == '\r') out.pop_back();
                if (out.size() > max)
                    throw Error(Fault::Protocol, fmt::format("{} too long", what));
                return out;
            }
            scanned = buffer_.size() - pos_;
            // The one byte of slack is for a CR whose LF has not arrived: with max 0, a lone CR
            // must still be allowed to wait.
            if (scanned > max + 1) throw Error(Fault::Protocol, fmt::format("{} too long", what));
            if (!fill())
                throw Error(Fault::Closed, "connection closed before the answer was complete");
        }
    }

    // Appends up to `n` bytes to `out`; false when the stream ended first.
    bool take(std::string& out, std::uint64_t n) {
        while (n > 0) {
            if (pos_ == buffer_.size() && !fill()) return false;
            // The smaller value is taken in 64 bits; it is at most the buffered size, so narrowing
            // it loses nothing.
            const std::size_t step =
                static_cast<std::size_t>(std::min<std::uint64_t>(n, buffer_.size() - pos_));
            out.append(buffer_, pos_, step);
            pos_ += step;
            n -= step;
        }
        return true;
    }

    bool leftover() const { return pos_ < buffer_.size(); }

  private:
    bool fill() {
        // A fully used buffer is emptied at no cost. Otherwise the used front is cut away once it
        // exceeds 64 KiB, which keeps the copying that erase does rare.
        if (pos_ > 0 && pos_ == buffer_.size()) {
            buffer_.clear();
            pos_ = 0;
        } else if (pos_ > 64 * 1024) {
            buffer_.erase(0, pos_);
            pos_ = 0;
        }
        char chunk[16 * 1024];
        const std::size_t n = source_.read_some(chunk, sizeof(chunk));
        if (n == 0) return false;
        received_ = true;
        buffer_.append(chunk, n);
        return true;
    }

    Source& source_;
    bool& received_;
    std::string buffer_;
    std::size_t pos_ = 0;
};

bool parse_decimal(std::string_view text, std::uint64_t& out) {
    // Nineteen digits always fit in 64 bits, twenty may not. An empty text, a sign or trailing
    // characters are refused.
    if (text.empty() || text.size() > 19) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

int parse_status_line(const std::string& line, bool& http10) {
    // HTTP/1.x SP 3DIGIT [SP reason]
    if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || line[8] != ' ' ||
        (line.size() > 12 && line[12] != ' '))
        throw Error(Fault::Protocol, "malformed status line");
    // In "HTTP/1.1 200 OK" the minor version stands at 7 and the status at 9 to 11. A minor
    // version other than 0 is treated like 1.1.
    http10 = line[7] == '0';
    int status = 0;
    for (int i = 9; i < 12; ++i) {
        if (line[static_cast<std::size_t>(i)] < '0' || line[static_cast<std::size_t>(i)] > '9')
            throw Error(Fault::Protocol, "malformed status line");
        status = status * 10 + (line[static_cast<std::size_t>(i)] - '0');
    }
    if (status < 100) throw Error(Fault::Protocol, "malformed status line");
    return status;
}

// token must be lower case, as the list items are lowered before comparing. Whole items are
// compared: "Keep-Alive, Close" holds "close", "closed" does not.
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (text::lower(trimmed(list.substr(0, comma))) == token) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Appends to the body within the cap. False when the cap stopped it (and
// `truncated` is set); throws TooLarge when the caller does not truncate.
bool within_cap(Response& r, const ReadOptions& o, std::uint64_t incoming) {
    // The parsers admit at most 19 decimal or 15 hexadecimal digits, which keeps this sum from
    // wrapping around.
    if (r.body.size() + incoming <= o.max_body) return true;
    if (!o.truncate) throw Error(Fault::TooLarge, "answer larger than the cap");
    r.truncated = true;
    return false;
}

// Reads the status line and headers of the final answer, skipping interim
// 1xx answers.
void read_head(Reader& in, const ReadOptions& options, Response& r, bool& http10) {
    for (;;) {
        // Headers of an interim answer must not mix with those of the final one.
        r.headers.clear();
        r.status = parse_status_line(in.line(options.max_line, "status line"), http10);
        std::size_t header_bytes = 0;
        for (;;) {
            std::string line = in.line(options.max_line, "header line");
            if (line.empty()) break;
            // The 2 stands for the line's CR LF. The sum caps many short lines, which max_line
            // alone would let through.
            header_bytes += line.size() + 2;
            if (header_bytes > options.max_header_bytes)
                throw Error(Fault::Protocol, "header block too long");
            if (line.front() == ' ' || line.front() == '\t')
                throw Error(Fault::Protocol, "folded header line");
            const auto colon = line.find(':');
            if (colon == std::string::npos || colon == 0)
                throw Error(Fault::Protocol, "malformed header line");
            const std::string_view name(line.data(), colon);
            // "Content-Length : 5" is refused: readers differ on whether that names the header,
            // and so on where the body ends.
            if (name.find_first_of(" \t") != std::string_view::npos)
                throw Error(Fault::Protocol, "malformed header line");
            // Names are stored in lower case, so framing_of can compare them directly; values keep
            // their case.
            r.headers.emplace_back(text::lower(name),
                                   std::string(trimmed(std::string_view(line).substr(colon + 1))));
        }
        // 101 would switch protocols, which this client never asks for:
        // treat it as final like any other status.
        if (r.status >= 200 || r.status == 101) return;
    }
}

// How the body is delimited, from the headers.
struct Framing {
    // No length and no transfer coding means that the body runs until the peer closes.
    std::optional<std::uint64_t> length;
    bool chunked = false;
    bool transfer_coded = false;
    bool close = false;
};

Framing framing_of(const Response& r, bool http10) {
    Framing f;
    // HTTP/1.0 closes unless the peer says keep-alive; 1.1 stays open unless it says close.
    f.close = http10;
    for (const auto& [name, value] : r.headers) {
        if (name == "transfer-encoding") {
            f.transfer_coded = true;
            // Only a final "chunked" frames the body; anything else runs to the close.
            auto last = value.rfind(',');
            // "gzip, chunked" counts as chunked, "chunked, gzip" does not. With several such
            // headers the last one decides, as if they were one list.
            f.chunked =
                text::lower(trimmed(last == std::string::npos
                                        ? std::string_view(value)
                                        : std::string_view(value).substr(last + 1))) == "chunked";
        } else if (name == "content-length") {
            // Repeated lengths must agree: 5 and 5 pass, 5 and 6 are refused, and so is "5, 5" in
            // a single header, which is not a number.
            std::uint64_t n = 0;
            if (!parse_decimal(trimmed(value), n) || (f.length && *f.length != n))
                throw Error(Fault::Protocol, "malformed Content-Length");
            f.length = n;
        } else if (name == "connection") {
            if (has_token(value, "close")) f.close = true;
            if (http10 && has_token(value, "keep-alive")) f.close = false;
        }
    }
    // Both framings at once is how requests get smuggled past a proxy: take
    // the chunked one and trust nothing after this answer.
    if (f.transfer_coded && f.length) f.close = true;
    return f;
}

// The chunks and the trailer; false when the cap truncated the body.
bool read_chunked_body(Reader& in, const ReadOptions& options, Response& r) {
    for (;;) {
        // Sizes are hexadecimal and anything after ';' is ignored: "1a;x=y" announces 26 bytes.
        const std::string size_line = in.line(options.max_line, "chunk size line");
        const std::string_view digits =
            trimmed(std::string_view(size_line).substr(0, size_line.find(';')));
        std::uint64_t size = 0;
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
        if (digits.empty() || digits.size() > 15 || ec != std::errc() ||
            end != digits.data() + digits.size())
            throw Error(Fault::Protocol, "malformed chunk size");
        if (size == 0) break;
        std::uint64_t wanted = size;
        // Reads just up to the cap: with a cap of 100, 90 bytes held and a chunk of 20, it takes
        // 10. The body does not exceed the cap at this point, so the subtraction cannot wrap.
        if (!within_cap(r, options, size)) wanted = options.max_body - r.body.size();
        if (!in.take(r.body, wanted))
            throw Error(Fault::Closed, "connection closed before the answer was complete");
        if (r.truncated) return false;
        // A chunk's data is followed by its own CR LF. A limit of 0 makes line() fail on anything
        // else that stands there.
        if (!in.line(0, "chunk data").empty())
            throw Error(Fault::Protocol, "chunk longer than its size");
    }
    // Trailer lines are read to find the end of the answer and then dropped; their total is held
    // to the header limit.
    std::size_t trailer_bytes = 0;
    for (;;) {
        const std::string trailer = in.line(options.max_line, "trailer line");
        if (trailer.empty()) return true;
        trailer_bytes += trailer.size() + 2;
        if (trailer_bytes > options.max_header_bytes)
            throw Error(Fault::Protocol, "trailer block too long");
    }
}

}  // namespace

Response read_response(Source& source, const ReadOptions& options, bool& received) {
    Reader in(source, received);
    Response r;
    bool http10 = false;
    read_head(in, options, r, http10);
    const Framing f = framing_of(r, http10);
    // These answers have no body whatever their headers say. An answer to HEAD may name the length
    // a GET would have, and waiting for those bytes would end in a timeout.
    const bool no_body = options.head || r.status < 200 || r.status == 204 || r.status == 304;
    bool framed = true;
    // Tells the caller the expected length before the first body byte is read. A transfer coding
    // overrides Content-Length, so the length then counts as unknown.
    if (options.on_body && !no_body) options.on_body(f.transfer_coded ? std::nullopt : f.length);
    if (no_body) {
    } else if (f.transfer_coded && f.chunked) {
        if (!read_chunked_body(in, options, r)) return r;
    } else if (f.transfer_coded || !f.length) {
        // Neither chunks nor a usable length, so the connection is used up by this answer. The
        // probe below leaves the largest cap as it is, because adding 1 would wrap it to 0.
        framed = false;
        // The close ends the body; one byte past the cap is enough to know.
        const std::uint64_t probe =
            options.max_body == UINT64_MAX ? options.max_body : options.max_body + 1;
        // The result is ignored because the stream ending early is the normal case here.
        in.take(r.body, probe);
        if (r.body.size() > options.max_body) {
            // Called for its effect: the body is already past the cap, so even 0 more bytes either
            // throws TooLarge or marks the answer truncated.
            within_cap(r, options, 0);
            r.body.resize(static_cast<std::size_t>(options.max_body));
            return r;
        }
    } else {
        std::uint64_t wanted = *f.length;
        // The announced length is held against the cap before the body is read, so an answer that
        // is too large fails without being fetched.
        if (!within_cap(r, options, *f.length)) wanted = options.max_body;
        if (!in.take(r.body, wanted))
            throw Error(Fault::Closed, "connection closed before the answer was complete");
        if (r.truncated) return r;
    }
    // Truncated answers have returned by now, with part of their body unread. Leftover bytes rule
    // out reuse as well: they sit in this call's Reader and would be lost to the next answer.
    r.reusable = framed && !f.close && !in.leftover();
    return r;
}

Response read_response(Connection& connection, const ReadOptions& options, bool& received) {
    ConnectionSource source(connection);
    return read_response(source, options, received);
}

}  // namespace quillmarsh::http1
