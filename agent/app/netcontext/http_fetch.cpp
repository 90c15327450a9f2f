/*
 * Performs one HTTP or HTTPS GET or POST through libcurl and either returns the status, headers
 * and body or throws a TransportError with a failure kind. http_exchange creates a fresh handle
 * and a Transfer on its stack, and the body, header and progress callbacks reach that Transfer
 * through their user pointer while curl_easy_perform runs. A callback that wants to stop sets a
 * flag there and returns a value that makes libcurl give up. The flags are therefore consulted
 * before the CURLcode, which alone can't tell why the transfer ended.
 */
#include "netcontext/http_fetch.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "utils/text.h"

namespace quillmarsh::netcontext {
namespace {

using text::trim;

using Clock = std::chrono::steady_clock;

// Concurrent first callers wait inside call_once until the initialisation has finished, so none of
// them can create a handle too early.
void global_init() {
    // curl_global_init is not thread-safe and must run before any handle.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one exchange. The request is borrowed and must outlive the transfer; no lock is needed
// because the callbacks run on the thread that is inside curl_easy_perform.
struct Transfer {
    const HttpRequest* request = nullptr;
    HttpReply reply;
    bool too_large = false;
    bool stopped_early = false;
    bool idle_expired = false;
    Clock::time_point last_progress = Clock::now();
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // The min keeps this unsigned subtraction from wrapping. With max_body 10 and 8 bytes stored,
    // room is 2: a chunk of 5 either adds 2 bytes (truncate) or adds none and fails as too large.
    const size_t room = t->request->max_body - std::min(t->reply.body.size(), t->request->max_body);
    if (n <= room) {
        t->reply.body.append(data, n);
        return n;
    }
    // Returning less than n makes libcurl stop with CURLE_WRITE_ERROR; the
    // flags say whether that was a cap we chose to honour quietly.
    if (t->request->truncate) {
        t->reply.body.append(data, room);
        t->stopped_early = true;
    } else {
        t->too_large = true;
    }
    return 0;
}

// Called once per header line, with no terminating null, hence the explicit length. Returning n
// tells libcurl to carry on, so lines without a colon, such as the blank one at the end, are
// skipped rather than treated as errors.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    // A new status line (after an interim 1xx answer) starts a new header set.
    if (line.substr(0, 5) == "HTTP/") {
        t->reply.headers.clear();
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name = trim(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Names are stored in lower case, so lookups must use lower case too. A repeated header
    // overwrites the earlier value.
    t->reply.headers[name] = trim(line.substr(colon + 1));
    return n;
}

// Idle time-out: a change in either byte count restarts the clock, and a non-zero return aborts
// the transfer. idle_expired lets classify report that abort as a time-out instead of a general
// error.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (dlnow != t->last_down || ulnow != t->last_up) {
        t->last_down = dlnow;
        t->last_up = ulnow;
        t->last_progress = now;
        return 0;
    }
    const std::chrono::duration<double> idle = now - t->last_progress;
    if (idle.count() > t->request->timeout) {
        t->idle_expired = true;
        return 1;
    }
    return 0;
}

curl_socket_t open_socket(void*, curlsocktype, struct curl_sockaddr* address) {
    // The service starts other programs; no probe socket may leak into them.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void check(CURLcode code) {
    if (code != CURLE_OK)
        throw TransportError(FAILURE_ERROR, fmt::format("could not set up the request: {}",
                                                        curl_easy_strerror(code)));
}

// The flags come first because libcurl reports those stops only as an aborted callback or a write
// error, which the switch would turn into FAILURE_ERROR. The handle must still be alive, since the
// connect case asks it for the OS error.
TransportError classify(CURLcode code, const Transfer& t, CURL* curl) {
    const std::string text = curl_easy_strerror(code);
    if (t.idle_expired) return TransportError(FAILURE_TIMEOUT, "no progress within the time-out");
    if (t.too_large)
        return TransportError(FAILURE_TOO_LARGE,
                              fmt::format("answer larger than {} bytes", t.request->max_body));
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return TransportError(FAILURE_TIMEOUT, text);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return TransportError(FAILURE_NAME_NOT_RESOLVED, text);
        case CURLE_COULDNT_CONNECT: {
            long os_errno = 0;
            curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
            if (os_errno == ECONNREFUSED) return TransportError(FAILURE_REFUSED, text);
            return TransportError(FAILURE_UNREACHABLE, text);
        }
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return TransportError(FAILURE_RESET, text);
        default:
            return TransportError(FAILURE_ERROR, text);
    }
}

}  // namespace

HttpReply http_exchange(const HttpRequest& request) {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                               &curl_easy_cleanup);
    if (!handle) throw TransportError(FAILURE_ERROR, "could not start an HTTP client");
    CURL* curl = handle.get();

    Transfer t;
    t.request = &request;
    // Zero, negative and non-finite time-outs become 1 ms. A plain 0 must not reach libcurl, which
    // takes it as its long default for connecting and as no limit for the whole transfer.
    const double seconds =
        std::isfinite(request.timeout) && request.timeout > 0 ? request.timeout : 0.001;
    const long per_phase_ms = std::max(1L, std::lround(seconds * 1000.0));

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                        &curl_slist_free_all);
    for (const auto& header : request.headers) {
        // Append returns the list's head, which for a non-empty list is the pointer already owned.
        // Ownership is released before the reset, or the reset would free the list it is about to
        // keep. On failure the old list is still owned and gets freed.
        curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
        if (!grown) throw TransportError(FAILURE_ERROR, "out of memory building headers");
        (void)headers.release();
        headers.reset(grown);
    }

    check(curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()));
    check(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
    // Redirects are not followed; the caller gets the 3xx status and the location header.
    check(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
    // An empty proxy string disables the *_proxy environment variables: a probe
    // of the local network must dial the address it names.
    check(curl_easy_setopt(curl, CURLOPT_PROXY, ""));
    check(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    check(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, per_phase_ms));
    // Ceiling for the whole exchange, for peers that trickle bytes and so keep restarting the idle
    // clock. A time-out of 2 s gives 2000 ms to connect and 6000 ms in total.
    check(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 3 * per_phase_ms));
    check(curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_socket));
    check(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body));
    check(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t));
    check(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header));
    check(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t));
    check(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress));
    check(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t));
    // Progress callbacks are off by default; without this line on_progress would not run.
    check(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
    if (headers) check(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()));
    if (request.method == "POST") {
        check(curl_easy_setopt(curl, CURLOPT_POST, 1L));
        // libcurl keeps this pointer without copying the data, so the body must stay unchanged
        // until the transfer ends. The explicit size lets it contain null bytes.
        check(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data()));
        check(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(request.body.size())));
    } else if (request.method != "GET") {
        throw TransportError(FAILURE_ERROR, "unsupported method " + request.method);
    }

    // Restarts the idle clock so that set-up time doesn't count against the peer.
    t.last_progress = Clock::now();
    const CURLcode code = curl_easy_perform(curl);
    // A write error caused by truncation counts as success: the status and headers have arrived
    // and the body holds exactly max_body bytes.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.stopped_early))
        throw classify(code, t, curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0) throw TransportError(FAILURE_RESET, "no HTTP status received");
    t.reply.status = static_cast<int>(status);
    return std::move(t.reply);
}

}  // namespace quillmarsh::netcontext
