#include "systemd_notify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace quillmarsh::service {

bool notify_systemd(const std::string& state) noexcept {
#ifdef _WIN32
    (void)state;
    return false;
#else
    const char* name = std::getenv(NOTIFY_SOCKET_ENV);
    if (name == nullptr) return false;
    const std::size_t length = std::strlen(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Only an absolute path or an abstract name: a relative one would be
    // resolved against whatever folder the service happens to run in.
    if ((name[0] != '/' && name[0] != '@') || length < 2 || length >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, name, length);
    if (name[0] == '@') address.sun_path[0] = '\0';
    const auto address_size =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '@' ? 0 : 1));

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), address_size);
    ::close(fd);
    return sent == static_cast<ssize_t>(state.size());
#endif
}

}  // namespace quillmarsh::service
