// The systemd notification datagram, sent on a non-blocking socket.
#include "service/notify_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace service {

// Turns an address in NOTIFY_SOCKET form into a Unix socket address and sends one datagram through
// a socket opened and closed within the call, so no state is kept between calls. A short send
// counts as a failure too. The same code derives the interval between watchdog pings.
int SendNotification(std::string_view address, std::string_view state) {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    // The upper bound leaves at least one zeroed byte after the copied address, which ends a path.
    if (address.size() < 2 || (address[0] != '/' && address[0] != '@') || address.size() >= sizeof to.sun_path)
        return -EINVAL;
    std::memcpy(to.sun_path, address.data(), address.size());
    if (to.sun_path[0] == '@') to.sun_path[0] = '\0';
    // An abstract name is exactly its bytes; a path ends at its NUL.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (address[0] == '/' ? 1 : 0));

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -errno;
    const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr*>(&to), length);
    // Saved before `close`, which may overwrite errno.
    const int error = sent < 0 ? errno : 0;
    ::close(fd);
    if (error != 0) return -error;
    return static_cast<std::size_t>(sent) == state.size() ? 0 : -EMSGSIZE;
}

// For example, 30000000 gives 15 s, while 100000 would give 50 ms and is raised to 100 ms.
std::chrono::microseconds PingInterval(std::uint64_t usec) {
    return std::max<std::chrono::microseconds>(std::chrono::microseconds(usec / 2), MinPingInterval);
}

}  // namespace service
