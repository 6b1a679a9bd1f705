// A raw HTTP/1.1 client on loopback for the metrics tests: well-behaved
// requests, and connections that misbehave on purpose. Every wait is bounded.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace httptest {

struct Response {
    int Status = 0;
    /// Field names in lower case.
    std::map<std::string, std::string> Fields;
    std::string Body;
};

/// Sends `request` as it is on a fresh connection to 127.0.0.1:`port` and
/// reads until the server closes (or `timeout`); the response, or nothing
/// when none (or no whole head) came.
std::optional<Response> Exchange(int port, std::string_view request,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// GET `path` with "Connection: close".
std::optional<Response> Get(int port, std::string_view path,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// A connection kept open by the test.
class Conn {
public:
    /// Connects to 127.0.0.1:`port` without waiting for the handshake to
    /// finish (a server whose backlog is full does not hold the test up).
    explicit Conn(int port);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    /// Writes what it can of `data` within `timeout`; the bytes written, -1
    /// once the connection failed (reset, closed).
    long Send(std::string_view data, std::chrono::milliseconds timeout = std::chrono::seconds(2));
    /// True when the server closed or reset the connection within
    /// `timeout`; what arrived before is appended to `received`.
    bool WaitClosed(std::chrono::milliseconds timeout, std::string* received = nullptr);
    int Fd() const { return fd; }

private:
    int fd = -1;
};

/// The value of the sample `series` (a name with its labels as the
/// exposition writes them, e.g. `x_total{kind="a"}`) in `text`.
std::optional<double> Sample(const std::string& text, const std::string& series);

/// A loopback TCP port that was free a moment ago.
int FreePort();

}  // namespace httptest
