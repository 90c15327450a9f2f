// The readiness message reaches a real datagram socket, the way systemd
// listens for it, at a path and at an abstract name; anything else is
// ignored rather than sent somewhere unintended.
#include "systemd_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "support/test_support.h"

using quillmarsh::service::notify_systemd;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::TempDir;

namespace {

// A bound datagram socket; `name` is a path, or an abstract name after '@'.
class Listener {
  public:
    // Binds in the constructor and keeps the result for bound(), because a constructor cannot use
    // the ASSERT macros.
    explicit Listener(const std::string& name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@') address.sun_path[0] = '\0';
        // An abstract name is measured by length alone, so a counted terminator would become part
        // of it: "@qm" gives the offset plus 3. A path of three characters gives the offset plus
        // 4, with its closing zero.
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                                 (name[0] == '@' ? 0 : 1));
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0;
        // With a limit of two seconds, a message that never comes makes receive() return an empty
        // string instead of hanging the test.
        timeval wait{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~Listener() { ::close(fd_); }
    bool bound() const { return bound_; }
    std::string receive() {
        char buffer[256];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace

TEST(SystemdNotify, ReachesAPathAndAnAbstractSocket) {
    TempDir dir;
    const std::string path = (dir / "notify").string();
    const std::string abstract = "@qm-notify-test-" + std::to_string(::getpid());
    // The listener is bound before the variable names it, since a datagram sent to an unbound
    // address is refused. Both end with each round.
    for (const std::string& name : {path, abstract}) {
        Listener listener(name);
        ASSERT_TRUE(listener.bound()) << name;
        ScopedEnv env(quillmarsh::service::NOTIFY_SOCKET_ENV, name);
        EXPECT_TRUE(notify_systemd("READY=1")) << name;
        EXPECT_EQ(listener.receive(), "READY=1") << name;
    }
}

TEST(SystemdNotify, DoesNothingWithoutAUsableSocket) {
    TempDir dir;
    // 201 characters, while sun_path on Linux holds 108 bytes.
    const std::string too_long = "/" + std::string(200, 'x');
    struct Row {
        std::optional<std::string> value;
        const char* why;
    };
    const Row rows[] = {
        {std::nullopt, "not started by systemd"},
        {"", "empty"},
        {"relative/notify", "relative path"},
        {"@", "abstract name without a name"},
        {too_long, "longer than a socket address"},
        {(dir / "nobody-listens").string(), "no socket there"},
    };
    // Every row has to yield false without an exception, so a service started by hand runs on as
    // usual.
    for (const auto& row : rows) {
        ScopedEnv env(quillmarsh::service::NOTIFY_SOCKET_ENV, row.value);
        EXPECT_FALSE(notify_systemd("READY=1")) << row.why;
    }
}
