/*
 * Carries out one GET or POST for the network probes and hands back the status, headers and raw
 * body. http_exchange parses the URL, builds the full request text before opening any connection,
 * sends it, and reads one response under the caller's size cap. Errors from the HTTP layer leave
 * as TransportError kinds, so callers can branch on a kind and not on message text. No state is
 * kept between calls.
 */
#include "netcontext/http_fetch.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "utils/http1.h"

namespace quillmarsh::netcontext {
namespace {

using http1::Fault;

// Two cases replace the HTTP layer's own text: a time-out gets a fixed sentence, and an oversized
// answer names the limit set by this request. A fault without a case of its own becomes
// FAILURE_ERROR.
TransportError classify(const http1::Error& error, const HttpRequest& request) {
    switch (error.fault()) {
        case Fault::TimedOut:
            return TransportError(FAILURE_TIMEOUT, "no progress within the time-out");
        case Fault::NameNotResolved:
            return TransportError(FAILURE_NAME_NOT_RESOLVED, error.what());
        case Fault::Refused:
            return TransportError(FAILURE_REFUSED, error.what());
        case Fault::Unreachable:
            return TransportError(FAILURE_UNREACHABLE, error.what());
        case Fault::Closed:
            return TransportError(FAILURE_RESET, error.what());
        case Fault::TooLarge:
            return TransportError(FAILURE_TOO_LARGE,
                                  fmt::format("answer larger than {} bytes", request.max_body));
        default:
            return TransportError(FAILURE_ERROR, error.what());
    }
}

std::string request_bytes(const HttpRequest& request, const http1::Url& url) {
    if (request.method != "GET" && request.method != "POST")
        throw TransportError(FAILURE_ERROR, "unsupported method " + request.method);
    std::string out = request.method + " " + url.target + " HTTP/1.1\r\nHost: " +
                      url.host_header + "\r\n";
    bool accept = false;
    for (const auto& header : request.headers) {
        // A colon at position 0 means an empty name, and a CR or LF would end the line early and
        // let the rest pass as another header.
        const auto colon = header.find(':');
        if (colon == std::string::npos || colon == 0 ||
            header.find_first_of("\r\n", 0) != std::string::npos)
            throw TransportError(FAILURE_ERROR, "a request header is malformed");
        // Lower-cased for the comparison alone: "ACCEPT: text/html" suppresses the default below,
        // yet goes out as spelled.
        std::string name = header.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name == "accept") accept = true;
        out += header + "\r\n";
    }
    // What any plain client sends; the probes add no identity beyond it.
    if (!accept) out += "Accept: */*\r\n";
    if (request.method == "POST")
        out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    out += "\r\n";
    if (request.method == "POST") out += request.body;
    return out;
}

}  // namespace

HttpReply http_exchange(const HttpRequest& request) {
    try {
        const http1::Url url = http1::parse_url(request.url);
        const std::string wire = request_bytes(request, url);

        http1::Limits limits;
        limits.idle = http1::to_millis(request.timeout);
        // The clock starts before connecting, so connect time counts too: a time-out of 2 seconds
        // gives the whole exchange 6.
        limits.deadline = std::chrono::steady_clock::now() + 3 * limits.idle;
        // An https probe URL is checked against the system's anchors, as any
        // browser on that network would.
        http1::TlsOptions tls;
        auto connection = http1::Connection::open(url, url.tls ? &tls : nullptr, limits);
        connection->write_all(wire);

        http1::ReadOptions options;
        options.max_body = request.max_body;
        options.truncate = request.truncate;
        bool received = false;
        http1::Response response = http1::read_response(*connection, options, received);

        HttpReply reply;
        reply.status = response.status;
        reply.body = std::move(response.body);
        for (auto& [name, value] : response.headers) reply.headers[name] = std::move(value);
        return reply;
    } catch (const http1::Error& error) {
        // A TransportError from request_bytes is not an http1::Error, so it passes this handler
        // with its kind intact.
        throw classify(error, request);
    }
}

}  // namespace quillmarsh::netcontext
