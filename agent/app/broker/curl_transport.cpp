// The libcurl transport behind BrokerClient, and the pin computation.
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>

#include "broker/client.h"

namespace quillmarsh::broker {

namespace {

// curl_global_init is not thread-safe on every libcurl build, so call_once makes one thread run it
// while others wait. The CurlTransport constructor calls this, which puts it ahead of the first
// share or easy handle.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Connections are shared between the easy handles of one pool, so requests
// on different threads reuse each other's connections. Handles themselves are
// never used by two threads at once: each request takes one from the idle
// list and gives it back.
struct Pool {
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by the curl_lock_data value. libcurl may
    // hold the lock of one kind while it asks for another, so a single mutex for all could
    // deadlock a thread against itself.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex idle_mutex;
    std::vector<CURL*> idle;

    // The lock callbacks receive this address as their user data, so a Pool must stay where it was
    // built; that is why copying is deleted below.
    Pool() {
        share = curl_share_init();
        if (!share) throw TransportFailure(TransportFailure::Kind::Unreachable, "curl share init");
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    // Easy handles go first: each stays attached to the share even after curl_easy_reset, and
    // curl_share_cleanup refuses to free a share that is still in use.
    ~Pool() {
        for (CURL* h : idle) curl_easy_cleanup(h);
        curl_share_cleanup(share);
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Pool*>(self)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Pool*>(self)->locks[static_cast<std::size_t>(data)].unlock();
    }

    // Hands out the most recently returned handle. The idle lock covers only the list, and a new
    // handle is created after it is released. Handles are made only when the list is empty, so a
    // pool never owns more than its peak number of simultaneous requests.
    CURL* take() {
        {
            std::lock_guard<std::mutex> guard(idle_mutex);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        CURL* h = curl_easy_init();
        if (!h) throw TransportFailure(TransportFailure::Kind::Unreachable, "curl init");
        return h;
    }
    void give_back(CURL* h) {
        std::lock_guard<std::mutex> guard(idle_mutex);
        idle.push_back(h);
    }
};

struct Transfer {
    std::string body;
    std::uint64_t max_body = 0;
    bool too_large = false;
    bool stalled = false;
    const std::atomic<bool>* cancelled = nullptr;
    std::chrono::milliseconds idle_limit{0};
    std::chrono::steady_clock::time_point last_progress;
    // Byte totals are never negative, so -1 makes the first on_progress call count as progress and
    // restart the idle clock.
    curl_off_t last_total = -1;
};

// Checks the size before appending, so the body never grows past max_body. With a limit of 100 and
// 90 bytes held, a chunk of 10 is kept, while a chunk of 20 is dropped whole and ends the
// transfer. The flag lets send tell this apart from other write errors.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->body.size() + n > t->max_body) {
        t->too_large = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    t->body.append(data, n);
    return n;
}

// Bounds each read and each write: the transfer fails once no byte has moved
// in either direction for the timeout. The whole request is not capped,
// so a large download that keeps flowing is not cut short.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    // libcurl calls this at least once a second even while nothing moves,
    // which bounds how long a cancelled request lingers.
    if (t->cancelled != nullptr && t->cancelled->load()) return 1;
    auto now = std::chrono::steady_clock::now();
    curl_off_t total = dlnow + ulnow;
    // Movement in either direction changes the sum, so a long upload with no reply yet still
    // counts as alive.
    if (total != t->last_total) {
        t->last_total = total;
        t->last_progress = now;
        return 0;
    }
    if (now - t->last_progress > t->idle_limit) {
        // A non-zero return gives libcurl's generic aborted-by-callback code, both here and for a
        // cancel; this flag is how send knows it was a time-out.
        t->stalled = true;
        return 1;
    }
    return 0;
}

// Close-on-exec is set as the socket is created. Setting it afterwards would leave a gap in which
// another thread's fork and exec could inherit the descriptor.
curl_socket_t open_cloexec_socket(void*, curlsocktype, struct curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string failure_kind(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "name resolution failed";
        case CURLE_COULDNT_CONNECT:
            return "connection failed";
        // send sets no limit on the whole request, so this code comes from the connect time-out; a
        // stall later on is reported through Transfer::stalled.
        case CURLE_OPERATION_TIMEDOUT:
            return "timed out";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return fmt::format("TLS failure ({})", curl_easy_strerror(code));
        default:
            return fmt::format("protocol failure ({})", curl_easy_strerror(code));
    }
}

// Keeps at most one current pool. send takes its own reference to it, close drops the transport's
// reference, and the next send builds a new pool. A cancel, by contrast, is final for the object,
// because nothing sets cancelled_ back to false.
class CurlTransport : public Transport {
  public:
    CurlTransport() { global_init(); }

    bool can_pin() const override { return true; }

    void close() override {
        std::lock_guard<std::mutex> guard(mutex_);
        pool_.reset();  // in-flight requests keep their pool alive until they finish
    }

    void cancel() override { cancelled_.store(true); }

    HttpResponse send(const HttpRequest& request, const TransportSecurity& security) override {
        using K = TransportFailure::Kind;
        if (cancelled_.load()) throw TransportFailure(K::Unreachable, "cancelled");
        // Declared before the guard below, so it is destroyed after it: the handle goes back to a
        // pool that still exists, even when close ran during the transfer.
        auto pool = current_pool();
        CURL* h = pool->take();
        // Returns the handle on every way out of send, exceptions included, and frees the header
        // list and form once the handle no longer points at them.
        struct Giveback {
            Pool& pool;
            CURL* h;
            curl_slist* headers = nullptr;
            curl_mime* mime = nullptr;
            ~Giveback() {
                // Clear pointers to this request's buffers before the handle
                // rests in the idle list.
                curl_easy_reset(h);
                curl_slist_free_all(headers);
                curl_mime_free(mime);
                pool.give_back(h);
            }
        } guard{*pool, h};

        Transfer transfer;
        transfer.max_body = request.max_body_bytes;
        transfer.cancelled = &cancelled_;
        // Rounds to the nearest millisecond: 0.0126 s becomes 12.6 + 0.5 = 13.1, cut to 13.
        auto timeout = std::chrono::milliseconds(
            static_cast<long long>(security.timeout_seconds * 1000.0 + 0.5));
        transfer.idle_limit = timeout;
        transfer.last_progress = std::chrono::steady_clock::now();

        // The options are set afresh for each request, because Giveback resets the handle; a
        // pooled handle carries no URL, header or TLS setting over from its last use.
        curl_easy_setopt(h, CURLOPT_SHARE, pool->share);
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        // A redirect is handed back to the caller as an ordinary 3xx response.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Without this libcurl may use signals for name-resolution time-outs, which does not work
        // in a program with several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
        // Progress calls are off by default; without this line on_progress would never run, and
        // neither the idle limit nor a cancel would take effect.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        // Refuses a reply up front when its declared length is over the limit. A reply of
        // undeclared length gets past this and is stopped by on_write.
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(request.max_body_bytes));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, security.verify_tls ? 1L : 0L);
        // The value 2 demands that the certificate name the host in the URL.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, security.verify_tls ? 2L : 0L);
        // Every TLS connection does a full handshake, so the pin is checked on
        // each one rather than trusted from a resumed session.
        curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        if (security.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, security.ca_file->c_str());
        std::string pin;
        if (security.pinned_spki) {
            // The prefix marks what follows as a base64 SHA-256; without it libcurl would take the
            // text for a file name. spki_sha256 below produces the part after the prefix.
            pin = "sha256//" + *security.pinned_spki;
            curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
        }

        // curl_slist_append copies the text, so the temporary string may go at once. The list
        // itself is not copied by CURLOPT_HTTPHEADER and has to live until the transfer ends.
        for (const auto& [name, value] : request.headers)
            guard.headers =
                curl_slist_append(guard.headers, fmt::format("{}: {}", name, value).c_str());
        // libcurl adds "Expect: 100-continue" to larger posts; an empty
        // value suppresses the extra round trip.
        guard.headers = curl_slist_append(guard.headers, "Expect:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, guard.headers);

        // Form parts take precedence: when there are any, the request goes out as a multipart POST
        // and request.body is not used.
        if (!request.multipart.empty()) {
            guard.mime = curl_mime_init(h);
            for (const auto& part : request.multipart) {
                curl_mimepart* p = curl_mime_addpart(guard.mime);
                curl_mime_name(p, part.name.c_str());
                // The explicit size lets a part hold zero bytes; curl_mime_data makes its own
                // copy.
                curl_mime_data(p, part.data.data(), part.data.size());
                if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
                if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
            }
            curl_easy_setopt(h, CURLOPT_MIMEPOST, guard.mime);
        } else if (request.method == "POST") {
            // With the size given, a body containing zero bytes is sent whole instead of ending at
            // the first one. CURLOPT_POSTFIELDS keeps only the pointer, so request.body must stay
            // unchanged during the transfer.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }

        CURLcode code = curl_easy_perform(h);
        if (code != CURLE_OK) {
            // The order decides which cause is reported. A cancel comes first because it aborts
            // with a generic code, and the flags set by the callbacks are consulted before
            // failure_kind falls back on the code alone.
            if (cancelled_.load()) throw TransportFailure(K::Unreachable, "cancelled");
            if (code == CURLE_SSL_PINNEDPUBKEYNOTMATCH)
                throw TransportFailure(K::PinMismatch, "pinned key mismatch");
            if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
                throw TransportFailure(K::BodyTooLarge, "body too large");
            if (transfer.stalled) throw TransportFailure(K::Unreachable, "timed out");
            throw TransportFailure(K::Unreachable, failure_kind(code));
        }
        // An HTTP error such as 404 or 500 is still a completed transfer and is returned, not
        // thrown. The status has to be read here, before the guard resets the handle.
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        return HttpResponse{static_cast<int>(status), std::move(transfer.body)};
    }

  private:
    // Builds the pool on first use and again after close. If construction throws, pool_ stays
    // empty and the next request tries again.
    std::shared_ptr<Pool> current_pool() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!pool_) pool_ = std::make_shared<Pool>();
        return pool_;
    }

    std::mutex mutex_;
    std::shared_ptr<Pool> pool_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace

std::shared_ptr<Transport> make_curl_transport() {
    return std::make_shared<CurlTransport>();
}

// Parses the certificate, encodes its SubjectPublicKeyInfo back to DER, hashes that and returns it
// as base64. The hash covers the key and not the whole certificate, so a renewed certificate with
// the same key gives the same pin.
std::string spki_sha256(std::string_view der_certificate) {
    // d2i_X509 advances the pointer it is given, so it gets this local one.
    const auto* p = reinterpret_cast<const unsigned char*>(der_certificate.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der_certificate.size()));
    if (!cert) throw std::invalid_argument("not a DER certificate");
    // Starting from null makes i2d_X509_PUBKEY allocate the buffer, which is then ours to free. It
    // is independent of the certificate, which can therefore be released before the length is
    // checked.
    unsigned char* spki = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
    X509_free(cert);
    if (len <= 0) throw std::invalid_argument("certificate has no public key");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(spki, static_cast<std::size_t>(len), digest);
    OPENSSL_free(spki);
    // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make (32 + 2) / 3 =
    // 11 groups, so 44 characters and one more for the terminating zero. EVP_EncodeBlock returns
    // 44, without the zero.
    unsigned char out[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(out, digest, SHA256_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

}  // namespace quillmarsh::broker
