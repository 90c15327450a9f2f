// One HTTP exchange for the network probes (plain HTTP; https is accepted
// for a probe URL an operator sets that way).
//
// The probes run on networks the agent does not trust, so the exchange is
// deliberately narrow: no redirects followed, no proxy taken from the
// environment, no cookies, a cap on what is read, and one time-out value that
// bounds each phase (connect; then any stretch without progress while sending
// or receiving) with the whole exchange held to three of them.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "netcontext/transport_failure.h"

namespace quillmarsh::netcontext {

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::string body;                  // sent with POST
    std::vector<std::string> headers;  // "Name: value"
    double timeout = 2.0;              // seconds, per phase
    // Most body bytes kept. Beyond it the exchange either stops and keeps what
    // it has (truncate) or fails with FAILURE_TOO_LARGE.
    std::size_t max_body = 65536;
    bool truncate = false;
};

struct HttpReply {
    int status = 0;
    std::string body;  // raw bytes
    // Header names in lower case; a repeated header keeps its last value.
    std::map<std::string, std::string> headers;
};

// Raises TransportError for every failure to get a complete status line.
HttpReply http_exchange(const HttpRequest& request);

}  // namespace quillmarsh::netcontext
