/*
 * Sends one netlink dump request and reads the kernel's answer datagram by datagram until a
 * callback says the dump is over. The exchange step owns sending, receiving and the read buffer,
 * while dump and dump_bytes differ only in the callback they give it: one walks parsed messages,
 * the other collects raw bytes. Both share the descriptor and the sequence counter without a lock,
 * so calls on one socket must not overlap.
 */
#include "platform/linux/netlink.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quillmarsh::os_linux::netlink {
namespace {

// Large enough for any dump datagram the kernel builds; a larger one is seen
// through MSG_TRUNC and refused rather than read in part.
constexpr std::size_t DATAGRAM_BYTES = 1u << 16;

}  // namespace

Socket::Socket(int protocol, std::chrono::milliseconds receive_timeout)
    : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol)) {
    if (fd_ >= 0 && receive_timeout.count() > 0) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(receive_timeout.count() / 1000);
        // The remainder under a second becomes microseconds: 1500 ms gives 1 s and 500000 us.
        tv.tv_usec = static_cast<suseconds_t>((receive_timeout.count() % 1000) * 1000);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

bool Socket::exchange(std::uint16_t type, std::string_view body,
                      const std::function<Step(std::string_view)>& datagram) {
    if (fd_ < 0) return false;
    std::string request(NLMSG_HDRLEN + body.size(), '\0');
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(request.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header.nlmsg_seq = ++seq_;
    std::memcpy(request.data(), &header, sizeof header);
    std::memcpy(request.data() + NLMSG_HDRLEN, body.data(), body.size());
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(request.size()))
        return false;

    // On the heap for one dump only: a thread that never lists anything
    // should not carry 64 KiB of stack or thread-local storage for it.
    std::vector<nlmsghdr> storage(DATAGRAM_BYTES / sizeof(nlmsghdr));
    // Storage made of nlmsghdr elements keeps the buffer aligned for the header casts in dump.
    char* const buffer = reinterpret_cast<char*>(storage.data());
    for (;;) {
        const ssize_t got = ::recv(fd_, buffer, DATAGRAM_BYTES, MSG_TRUNC);
        if (got < 0 && errno == EINTR) continue;
        // With MSG_TRUNC, recv returns the datagram's real length even when it exceeds the buffer,
        // so this test must come before a view of that length is built. An expired receive timeout
        // also ends here, as a negative result.
        if (got <= 0 || static_cast<std::size_t>(got) > DATAGRAM_BYTES) return false;
        switch (datagram(std::string_view(buffer, static_cast<std::size_t>(got)))) {
            case Step::more:
                continue;
            case Step::done:
                return true;
            case Step::failed:
                return false;
        }
    }
}

bool Socket::dump(std::uint16_t type, std::string_view body,
                  const std::function<void(const nlmsghdr&)>& each) {
    // Predicts the number exchange will assign by incrementing seq_ before it sends: on a new
    // socket both are 1. If the two drifted apart, every answer would be skipped below.
    const std::uint32_t seq = seq_ + 1;
    return exchange(type, body, [&](std::string_view bytes) {
        auto left = static_cast<unsigned int>(bytes.size());
        for (auto* h = reinterpret_cast<const nlmsghdr*>(bytes.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            // Answers to an earlier dump that was abandoned midway can still be queued on the
            // socket.
            if (h->nlmsg_seq != seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) return Step::done;
            if (h->nlmsg_type == NLMSG_ERROR) return Step::failed;
            each(*h);
        }
        return Step::more;
    });
}

std::optional<std::string> Socket::dump_bytes(std::uint16_t type, std::string_view body,
                                              std::size_t max_bytes) {
    std::string all;
    const bool ended = exchange(type, body, [&](std::string_view bytes) {
        // Checked before appending, so the result never grows past max_bytes; exactly max_bytes is
        // still accepted.
        if (all.size() + bytes.size() > max_bytes) return Step::failed;
        all.append(bytes);
        // The datagram ends the dump when it holds DONE or an error; the
        // caller's parser judges which.
        std::string_view walk = bytes;
        while (walk.size() >= NLMSG_HDRLEN) {
            nlmsghdr h;
            std::memcpy(&h, walk.data(), sizeof h);
            if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) return Step::done;
            // A length below the header size could stop the walk from advancing, and one reaching
            // the end leaves nothing to step to. For example, length 21 aligns to 24, so with 24
            // bytes left the walk ends and the next datagram is read.
            if (h.nlmsg_len < NLMSG_HDRLEN || NLMSG_ALIGN(h.nlmsg_len) >= walk.size()) break;
            walk.remove_prefix(NLMSG_ALIGN(h.nlmsg_len));
        }
        return Step::more;
    });
    if (!ended) return std::nullopt;
    return all;
}

}  // namespace quillmarsh::os_linux::netlink
