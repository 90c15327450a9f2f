// The one netlink client of the Linux backends: a socket to the kernel, one
// dump request, and its answer read datagram by datagram until the kernel says
// it is done. Route tables, the socket table and the nftables rule set are all
// read through it.
#pragma once

#include <linux/netlink.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::os_linux::netlink {

class Socket {
  public:
    // A close-on-exec socket of `protocol` (NETLINK_ROUTE, NETLINK_SOCK_DIAG,
    // NETLINK_NETFILTER...). A zero `receive_timeout` waits as long as the
    // kernel takes; anything else bounds each wait for an answer datagram.
    explicit Socket(int protocol,
                    std::chrono::milliseconds receive_timeout = std::chrono::milliseconds{0});
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // False when the kernel refused the socket (no such protocol, no room).
    bool is_open() const { return fd_ >= 0; }

    // Sends a dump request of `type` whose body (the family header the
    // protocol wants, and any attributes) is `body`, and hands every answer
    // message carrying this request's sequence number to `each`. True once
    // the kernel ends the dump; false when the request cannot be sent, a read
    // fails or times out, a datagram is cut short, or the kernel answers with
    // an error.
    bool dump(std::uint16_t type, std::string_view body,
              const std::function<void(const nlmsghdr&)>& each);

    // The same request, answered as the raw bytes of every answer datagram up
    // to and including the one that ends the dump (or carries an error), for
    // a parser of its own; none when it cannot be read whole or would exceed
    // `max_bytes`.
    std::optional<std::string> dump_bytes(std::uint16_t type, std::string_view body,
                                          std::size_t max_bytes);

  private:
    enum class Step { more, done, failed };
    // Sends the request and calls `datagram` with each answer datagram until
    // it says done or failed. False when sending or receiving failed.
    bool exchange(std::uint16_t type, std::string_view body,
                  const std::function<Step(std::string_view)>& datagram);

    int fd_ = -1;
    std::uint32_t seq_ = 0;
};

}  // namespace quillmarsh::os_linux::netlink
