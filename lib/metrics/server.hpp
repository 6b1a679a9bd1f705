// Serves a registry's exposition at GET /metrics over HTTP, on threads of
// its own and within fixed bounds, so that no scraper, however slow or
// hostile, can hold more than a few threads and descriptors or delay the
// rest of the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "metrics/metrics.hpp"

namespace metrics {

/// Where to listen: a host name or address, and a port.
struct ListenAddress {
    /// As written, without the brackets of an IPv6 address.
    std::string Host;
    /// 0: a free port the system chooses when binding.
    std::uint16_t Port = 0;

    /// "HOST:PORT", an IPv6 address in brackets ("[::1]:9464").
    [[nodiscard]] std::string Text() const;
};

/// Reads "HOST:PORT" ("127.0.0.1:9464", "[::1]:9464", "localhost:9464").
/// The host must be written (":9464" is refused, so that every interface is
/// only ever chosen by writing 0.0.0.0 or [::]); an IPv6 address must be in
/// brackets; the port is decimal, 0 to 65535.
[[nodiscard]] base::Result<ListenAddress> ParseListenAddress(std::string_view text);

/// The bounds of the server. At most `Workers + Waiting + 1` connections
/// are open at once; further ones wait in the kernel's listen backlog.
struct ServerLimits {
    /// Connections served at the same time, each on its own thread.
    int Workers = 2;
    /// Accepted connections that wait for a worker (at least 1).
    int Waiting = 4;
    /// Most bytes of one request (request line, header fields and body).
    std::size_t RequestBytes = 8192;
    /// How long a new connection may take to send its first byte, and any
    /// request to arrive whole after its first byte.
    std::chrono::milliseconds RequestTime = std::chrono::seconds(5);
    /// How long a kept-alive connection may wait for its next request.
    std::chrono::milliseconds IdleTime = std::chrono::seconds(5);
    /// The longest a response may take to write.
    std::chrono::milliseconds WriteTime = std::chrono::seconds(5);
    /// The longest life of one connection, whatever it does.
    std::chrono::milliseconds ConnectionTime = std::chrono::seconds(15);
    /// Most requests on one connection.
    int RequestsPerConnection = 100;
    /// The pause before each attempt to bind again after the listening
    /// socket was lost.
    std::chrono::milliseconds RebindInterval = std::chrono::seconds(5);
};

/// Receives a line about the server's own state (serving ended, serving
/// again), from the server's thread.
using Note = std::function<void(std::string_view)>;

/// The HTTP endpoint of one registry: GET (and HEAD) /metrics gives the
/// exposition, anything else 404.
class Server {
public:
    /// Binds `at` and listens; nothing is served (and no thread exists)
    /// until `Start`. The error reads like "listen tcp 127.0.0.1:80: bind:
    /// permission denied" or "listen tcp: lookup HOST: no such host".
    /// `registry` must outlive the server.
    [[nodiscard]] static base::Result<std::unique_ptr<Server>> Bind(const ListenAddress& at, const Registry& registry,
                                                                    ServerLimits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// The port it listens on (the chosen one when bound with port 0).
    [[nodiscard]] int Port() const;

    /// Starts the threads: one accepts, `Workers` serve. When accepting
    /// fails for good (the listening socket is lost), `note` gets a line,
    /// and the server binds the same address again every `RebindInterval`
    /// until it serves again (another line); nothing else in the process is
    /// affected.
    [[nodiscard]] base::Status Start(Note note);

    /// Stops serving, closes every connection and joins the threads.
    void Stop();

    class Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
};

}  // namespace metrics
