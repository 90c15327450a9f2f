// The broker's HTTPS transport (HTTP/1.1 over OpenSSL) and the pin computation.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "broker/client.h"
#include "utils/base64.h"
#include "utils/digest.h"
#include "utils/http1.h"

namespace quillmarsh::broker {

namespace {

using K = TransportFailure::Kind;
using http1::Fault;

// Few threads talk to one broker at once; more idle connections than this
// would only hold descriptors and TLS state.
constexpr std::size_t MAX_IDLE = 4;
// Servers drop idle keep-alive connections after a while; one older than
// this is not worth the failed first write.
constexpr auto MAX_IDLE_AGE = std::chrono::seconds(50);

// Turns a parser or socket fault into the short detail text of a TransportFailure. Faults without
// a case of their own, such as Closed or Unsupported, share the default wording with the error's
// text in brackets. TooLarge does not get this far, because send() gives it its own kind first.
std::string failure_kind(const http1::Error& error) {
    switch (error.fault()) {
        case Fault::NameNotResolved:
            return "name resolution failed";
        case Fault::Refused:
        case Fault::Unreachable:
            return "connection failed";
        case Fault::TimedOut:
            return "timed out";
        case Fault::Cancelled:
            return "cancelled";
        case Fault::ProxyRefused:
            return error.what();
        case Fault::Tls:
            return error.what();  // already "TLS failure (...)"
        default:
            return fmt::format("protocol failure ({})", error.what());
    }
}

// A CR or LF inside a header would end the line early and let the rest of the value pass as
// further headers or body, so callers refuse such text instead of escaping it.
bool header_text_ok(std::string_view text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// A field name or file name inside a quoted Content-Disposition parameter.
std::string form_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

// Draws boundaries until one occurs in no part's data, since a match there could be read as the
// end of that part. Names, file names and content types need no search: line breaks in them are
// escaped or refused, so they cannot start a delimiter line.
std::string random_boundary(const std::vector<MultipartPart>& parts) {
    for (;;) {
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof(bytes)) != 1)
            throw TransportFailure(K::Unreachable, "protocol failure (no random boundary)");
        std::string boundary = "------------------------qm";
        for (unsigned char b : bytes) boundary += fmt::format("{:02x}", b);
        bool clash = false;
        for (const auto& part : parts)
            if (part.data.find(boundary) != std::string::npos) clash = true;
        if (!clash) return boundary;
    }
}

// Frames each part as delimiter line, part headers, blank line, data. The boundary must come from
// random_boundary() for these same parts, or the data could contain it.
std::string multipart_body(const std::vector<MultipartPart>& parts, const std::string& boundary) {
    std::string body;
    for (const auto& part : parts) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + form_escaped(part.name) + "\"";
        if (!part.filename.empty()) body += "; filename=\"" + form_escaped(part.filename) + "\"";
        body += "\r\n";
        if (!part.content_type.empty()) {
            if (!header_text_ok(part.content_type))
                throw TransportFailure(K::Unreachable, "protocol failure (bad part content type)");
            body += "Content-Type: " + part.content_type + "\r\n";
        }
        body += "\r\n";
        body += part.data;
        // This line break belongs to the next delimiter, not to the data, so the receiver gets the
        // part's bytes back exactly, even when they end in a newline of their own.
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

// The whole request as it goes on the wire. Header values are never quoted
// in an error: one of them is the bearer credential.
std::string serialise(const HttpRequest& request, const http1::Url& url) {
    if (request.method != "GET" && request.method != "POST")
        throw TransportFailure(K::Unreachable, "protocol failure (unsupported method)");
    std::string body;
    std::string content_type;
    if (!request.multipart.empty()) {
        const std::string boundary = random_boundary(request.multipart);
        body = multipart_body(request.multipart, boundary);
        content_type = "multipart/form-data; boundary=" + boundary;
    } else if (request.method == "POST") {
        body = request.body;
    }
    // A POST with an empty body still announces Content-Length: 0, so the server knows not to wait
    // for one. The body field of a plain GET is ignored.
    const bool has_body = request.method == "POST" || !request.multipart.empty();
    // A form is sent as POST even when the request says GET. The replay test in exchange()
    // therefore looks at the parts as well as at the method.
    const std::string method = request.multipart.empty() ? request.method : "POST";

    std::string out = method + " " + url.target + " HTTP/1.1\r\nHost: " + url.host_header + "\r\n";
    bool accept = false;
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || !header_text_ok(name) || name.find(':') != std::string::npos ||
            !header_text_ok(value))
            throw TransportFailure(K::Unreachable,
                                   "protocol failure (a request header cannot be sent)");
        // Header names are case-insensitive, so they are compared in lower case but sent as the
        // caller wrote them. The cast to unsigned char matters because std::tolower is undefined
        // for negative values.
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "accept") accept = true;
        // The multipart form brings its own type and boundary.
        if (!content_type.empty() && lower == "content-type") continue;
        out += name + ": " + value + "\r\n";
    }
    if (!accept) out += "Accept: */*\r\n";
    if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
    if (has_body) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

// One pooled connection. The time in since is when it was handed back, not when it was opened, so
// MAX_IDLE_AGE limits idleness rather than total lifetime.
struct IdleConnection {
    std::string key;
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point since;
    std::unique_ptr<http1::Connection> connection;
};

class HttpsTransport : public Transport {
  public:
    bool can_pin() const override { return true; }

    void close() override {
        // Declared before the guard so that it is destroyed after it: the connections are torn
        // down once the mutex is free, and other threads do not wait for that. take_idle() and
        // give_back() rely on the same order.
        std::deque<IdleConnection> dropped;
        std::lock_guard<std::mutex> guard(mutex_);
        ++generation_;  // connections in flight now are not pooled when they finish
        dropped.swap(idle_);
    }

    void cancel() override {
        // The flag is set before the pool is emptied. A request finishing in between either has
        // its connection dropped by close() or sees the flag in give_back(), so nothing stays
        // pooled after a cancel.
        cancelled_.store(true);
        close();
    }

    HttpResponse send(const HttpRequest& request, const TransportSecurity& security) override {
        if (cancelled_.load()) throw TransportFailure(K::Unreachable, "cancelled");
        try {
            return exchange(request, security);
        } catch (const http1::Error& error) {
            // Cancelling can surface as various faults depending on where the exchange was
            // interrupted, so the flag decides the wording, not the fault.
            if (cancelled_.load()) throw TransportFailure(K::Unreachable, "cancelled");
            if (error.fault() == Fault::TooLarge)
                throw TransportFailure(K::BodyTooLarge, "body too large");
            throw TransportFailure(K::Unreachable, failure_kind(error));
        }
    }

  private:
    HttpResponse exchange(const HttpRequest& request, const TransportSecurity& security) {
        const http1::Url url = http1::parse_url(request.url);
        if (!url.tls) throw http1::Error(Fault::Unsupported, "only https is allowed");
        const std::string wire = serialise(request, url);

        // Taken once, before connecting, so proxy setup, the TLS handshake and a possible second
        // attempt all spend the same time budget.
        const auto started = http1::Clock::now();
        const auto timeout = http1::to_millis(security.timeout_seconds);
        http1::Limits limits;
        limits.idle = timeout;
        // One deadline for the whole exchange: a peer that sends a byte now
        // and then (or "100 Continue" every second) ends with it.
        limits.deadline = started + timeout;
        limits.cancelled = &cancelled_;
        http1::TlsOptions tls;
        tls.verify = security.verify_tls;
        tls.ca_file = security.ca_file;
        std::optional<http1::Proxy> proxy;
        if (security.proxy) proxy = http1::parse_proxy(*security.proxy);
        // Everything that decided how a connection was checked or routed is
        // part of its key: one made under a weaker setting never serves a
        // stricter one.
        const std::string key =
            fmt::format("{}:{}|{}|{}|{}|{}", url.host, url.port, security.verify_tls ? 1 : 0,
                        security.ca_file.value_or(""), security.pinned_spki.value_or(""),
                        security.proxy.value_or(""));
        http1::ReadOptions read;
        read.max_body = request.max_body_bytes;
        // A POST may have been acted on by a server that closed before
        // answering; only a GET is sent again.
        const bool replayable = request.method == "GET" && request.multipart.empty();

        // Runs at most twice. Only the first attempt may use the pool, so the second has reused ==
        // false and any error it meets is thrown.
        for (int attempt = 0;; ++attempt) {
            std::uint64_t generation = 0;
            auto connection = attempt == 0 ? take_idle(key, generation) : nullptr;
            const bool reused = connection != nullptr;
            if (!reused) {
                // Read before the handshake, so a close() that happens while this connection is
                // being opened or used keeps it out of the pool later.
                generation = current_generation();
                connection = http1::Connection::open(url, &tls, limits, proxy ? &*proxy : nullptr);
                check_pin(*connection, security);
            } else {
                // A pooled connection still carries the limits of its previous exchange, whose
                // deadline may already have passed.
                connection->set_limits(limits);
            }
            if (request.min_bytes_per_second > 0) {
                http1::Connection* downloading = connection.get();
                // Set anew on each attempt because it points at that attempt's connection.
                // Example: 10 MiB at 64 KiB per second adds 160 seconds, so with a 20 second
                // timeout the download must end 180 seconds after the start. The division rounds
                // down, and the cap of one day keeps a huge announced length from overflowing the
                // deadline.
                read.on_body = [&, downloading](std::optional<std::uint64_t> length) {
                    const std::uint64_t bytes = length.value_or(request.max_body_bytes);
                    const auto seconds =
                        std::min<std::uint64_t>(bytes / request.min_bytes_per_second, 86400);
                    downloading->set_deadline(started + timeout + std::chrono::seconds(seconds));
                };
            }
            bool received = false;
            try {
                connection->write_all(wire);
                http1::Response response = http1::read_response(*connection, read, received);
                // A connection that is not reusable, or whose exchange threw, stays in the local
                // pointer and is destroyed with it, so leftover bytes of one answer cannot be
                // taken for the next.
                if (response.reusable) give_back(key, generation, std::move(connection));
                return HttpResponse{response.status, std::move(response.body)};
            } catch (const http1::Error& error) {
                // A pooled connection the server had already dropped fails
                // before any answer byte; a GET goes once more on a fresh
                // one. Nothing else is retried.
                if (reused && replayable && !received && error.fault() == Fault::Closed) continue;
                throw;
            }
        }
    }

    // Before any request byte, so a wrong key never sees the credential.
    static void check_pin(const http1::Connection& connection, const TransportSecurity& security) {
        if (!security.pinned_spki) return;
        const std::string der = connection.peer_certificate_der();
        std::string actual;
        try {
            actual = der.empty() ? std::string() : spki_sha256(der);
        } catch (const std::invalid_argument&) {
        }
        // A missing certificate or one that cannot be parsed leaves actual empty and counts as a
        // mismatch, so the check fails closed.
        if (actual.empty() || actual != *security.pinned_spki)
            throw TransportFailure(K::PinMismatch, "pinned key mismatch");
    }

    std::uint64_t current_generation() {
        std::lock_guard<std::mutex> guard(mutex_);
        return generation_;
    }

    // Returns a pooled connection for this key, or null. The generation is written only on a hit;
    // after a miss the caller must fetch the current one itself.
    std::unique_ptr<http1::Connection> take_idle(const std::string& key,
                                                 std::uint64_t& generation) {
        std::deque<IdleConnection> stale;
        std::lock_guard<std::mutex> guard(mutex_);
        const auto now = std::chrono::steady_clock::now();
        // Sweeps the whole pool, not just this key, so connections to a route no longer used also
        // go away.
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (now - it->since > MAX_IDLE_AGE || !it->connection->quiet()) {
                stale.push_back(std::move(*it));
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
        // Searches from the back, where give_back() appends, so the most recently used match is
        // taken, the one least likely to have been dropped by the server.
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
            if (it->key != key) continue;
            auto connection = std::move(it->connection);
            generation = it->generation;
            // The base() of a reverse iterator points one element past the one it refers to, so it
            // is advanced first to erase the matched entry itself.
            idle_.erase(std::next(it).base());
            return connection;
        }
        return nullptr;
    }

    void give_back(const std::string& key, std::uint64_t generation,
                   std::unique_ptr<http1::Connection> connection) {
        std::deque<IdleConnection> dropped;
        std::lock_guard<std::mutex> guard(mutex_);
        // Returning here drops the connection: close() or cancel() ran after it was opened, and
        // pooling it would undo that.
        if (generation != generation_ || cancelled_.load()) return;
        idle_.push_back({key, generation, std::chrono::steady_clock::now(), std::move(connection)});
        // The limit covers all keys together. A fifth connection pushes out the one that has been
        // idle longest.
        while (idle_.size() > MAX_IDLE) {
            dropped.push_back(std::move(idle_.front()));
            idle_.pop_front();
        }
    }

    // Guards generation_ and idle_. cancelled_ is atomic instead, because send() and connections
    // in the middle of an exchange read it without the lock.
    std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::deque<IdleConnection> idle_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace

// Each call creates a separate pool; connections are shared only between users of the same
// returned pointer.
std::shared_ptr<Transport> make_https_transport() {
    return std::make_shared<HttpsTransport>();
}

// Hashes the whole SubjectPublicKeyInfo, algorithm included, rather than the certificate, so a
// certificate renewed with the same key keeps its pin.
std::string spki_sha256(std::string_view der_certificate) {
    const auto* p = reinterpret_cast<const unsigned char*>(der_certificate.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der_certificate.size()));
    if (!cert) throw std::invalid_argument("not a DER certificate");
    unsigned char* spki = nullptr;
    // The key structure is owned by the certificate, so it is encoded before X509_free. Passing a
    // null spki makes OpenSSL allocate the output, which is then ours to release with
    // OPENSSL_free.
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
    X509_free(cert);
    if (len <= 0) throw std::invalid_argument("certificate has no public key");
    const std::string encoded(reinterpret_cast<const char*>(spki), static_cast<std::size_t>(len));
    OPENSSL_free(spki);
    return base64::encode(digest::sha256(encoded));
}

}  // namespace quillmarsh::broker
