// The raw HTTP client of the metrics tests.
#include "http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace httptest {
namespace {

using Clock = std::chrono::steady_clock;

// Returns a non-blocking socket, or -1. Without `wait` the handshake may still be under way on
// return, and a refused connection shows only at a later send or receive.
int connectTo(int port, bool wait) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    if (wait) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // A failed connect also makes the socket writable, so poll alone can't tell success from
        // failure; SO_ERROR holds the outcome.
        if (::poll(&p, 1, 5000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// Reads until the peer closes or `deadline`; false on a reset or a time-out.
bool readAll(int fd, std::string& out, Clock::time_point deadline) {
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the top, where the deadline decides
        // whether to go on.
        if (::poll(&p, 1, static_cast<int>(left)) != 1) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            // A reset counts as the peer closing and yields true, which Conn::WaitClosed relies
            // on; other errors yield false. Bytes received before stay in `out` either way.
            return errno == ECONNRESET;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<Response> parse(const std::string& raw) {
    const std::size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    std::istringstream head(raw.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    Response r;
    // "HTTP/1.1 200" has 12 characters and its status starts at offset 9, so the length check
    // keeps the read below inside the line.
    if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) return std::nullopt;
    r.Status = std::atoi(line.c_str() + 9);
    while (std::getline(head, line)) {
        // getline cuts at the line feed and leaves the carriage return, except on the last field,
        // whose line end was cut off with the head.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        // For an empty or all-blank value the search gives npos, and the erase then clears the
        // whole string.
        value.erase(0, value.find_first_not_of(' '));
        // A repeated field keeps its last value.
        r.Fields[name] = value;
    }
    r.Body = raw.substr(headEnd + 4);
    return r;
}

}  // namespace

std::optional<Response> Exchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const int fd = connectTo(port, true);
    if (fd < 0) return std::nullopt;
    std::size_t sent = 0;
    while (sent < request.size() && Clock::now() < deadline) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            // A failed send doesn't end the exchange: the server may have answered and closed
            // before taking the whole request, and that answer is still read below.
            break;
        } else {
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, 100);
        }
    }
    // Whether the read ended by close or by time-out is ignored. Whatever arrived is parsed, so a
    // body cut short still gives a Response as long as the head is whole.
    std::string raw;
    (void)readAll(fd, raw, deadline);
    ::close(fd);
    return parse(raw);
}

std::optional<Response> Get(int port, std::string_view path, std::chrono::milliseconds timeout) {
    // "Connection: close" makes the server end the connection after its answer; on one kept open,
    // Exchange would read until the timeout.
    return Exchange(port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                    timeout);
}

Conn::Conn(int port) : fd(connectTo(port, false)) {}

Conn::~Conn() {
    if (fd >= 0) ::close(fd);
}

long Conn::Send(std::string_view data, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        // ENOTCONN counts as "not yet", since the constructor doesn't wait for the handshake. Any
        // other lasting error gives -1, even if part of `data` was sent before.
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != ENOTCONN) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Time is up: the count so far is returned, which may be 0 or less than the size of
        // `data`.
        if (left <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
    return static_cast<long>(sent);
}

bool Conn::WaitClosed(std::chrono::milliseconds timeout, std::string* received) {
    std::string ignored;
    return readAll(fd, received != nullptr ? *received : ignored, Clock::now() + timeout);
}

std::optional<double> Sample(const std::string& text, const std::string& series) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The blank must follow the series name directly, so "h" doesn't match the line "h_count
        // 1000". Comment lines start with "#" and don't match a metric name.
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
            return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
    return std::nullopt;
}

int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the kernel pick a free one at bind; getsockname then tells
    // which. The result is 0 when either call fails.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

}  // namespace httptest
