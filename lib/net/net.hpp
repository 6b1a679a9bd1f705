// Network primitives shared by the SMTP and AMQP clients: TCP dialling with
// a deadline that covers name resolution, Go-style error texts, the client
// TLS settings (system roots, TLS 1.2 minimum, SNI, host name check) and a
// synchronous connection whose every step has a deadline.
//
// Synchronous use (the calling thread's io_context, driven per call):
//
//     auto conn = net::Conn::Dial(host, port, net::After(10s));
//     if (!conn) return base::Fail(std::move(conn.error()));  // "dial tcp 1.2.3.4:25: i/o timeout"
//     auto line = (*conn)->ReadLine(4096, deadline); // line without CRLF
//     auto ok = (*conn)->StartTLS(host, deadline);   // verified handshake
//     if (!line && line.error().Is(base::ErrorKind::Timeout)) ...
//
// Asynchronous use on one's own io_context:
//
//     auto sock = net::DialTcp(io, host, port, net::After(10s));  // blocking
//     auto ctx = net::MakeClientTlsContext();
//     asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(*sock), **ctx);
//     if (auto ok = net::PrepareTlsClient(tls.native_handle(), host); !ok) ...
//     tls.async_handshake(client, [&](asio::error_code ec) {
//         if (ec) fail(net::TlsErrorText(ec, tls.native_handle())); });
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "base/error.hpp"


namespace net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

/// The deadline `d` from now.
[[nodiscard]] inline Deadline After(Clock::duration d) { return Clock::now() + d; }

/// "host:port", with IPv6 literals in brackets ("[::1]:25").
[[nodiscard]] std::string JoinHostPort(std::string_view host, std::int64_t port);

/// The port as a TCP port, or "dial tcp: address 70000: invalid port".
[[nodiscard]] base::Result<std::uint16_t> CheckPort(std::int64_t port);

/// "dial tcp <address>: <op>: <cause>" (op may be empty), the cause in Go's
/// lower-case wording ("connection refused").
[[nodiscard]] std::string DialErrorText(std::string_view address, std::string_view op, const std::error_code& ec);

/// Connects to host:port before `deadline` (name resolution included), the
/// name's addresses tried in turn as `DialAddresses` does, and hands the
/// connected socket over to `io`. Blocks the caller; never runs `io`.
[[nodiscard]] base::Result<asio::ip::tcp::socket> DialTcp(asio::io_context& io, std::string_view host,
                                                          std::int64_t port, Deadline deadline);

/// Connects to the first of `addresses` that accepts, in order, before
/// `deadline`, and hands the socket over to `io`. Each attempt gets its share
/// of the time left (`PartialDeadline`), so one address that drops packets
/// does not use up the whole limit. The error is the first address's.
/// `DialTcp` and `Conn::Dial` do the same with the addresses of a name.
[[nodiscard]] base::Result<asio::ip::tcp::socket> DialAddresses(asio::io_context& io,
                                                                const std::vector<asio::ip::tcp::endpoint>& addresses,
                                                                Deadline deadline);

/// The deadline of one connect attempt when `remaining` addresses (this one
/// included) share the time up to `deadline`, as Go's dialer splits it: an
/// equal share, but at least 2 s (or all that is left, when less is).
[[nodiscard]] Deadline PartialDeadline(Clock::time_point now, Deadline deadline, std::size_t remaining);

/// A client TLS context: peer verification against the system roots (which
/// honour SSL_CERT_FILE / SSL_CERT_DIR), TLS 1.2 as the lowest version.
[[nodiscard]] base::Result<std::shared_ptr<asio::ssl::context>> MakeClientTlsContext();

/// Sets SNI (host names only) and the host name check (IP literals are
/// checked as IP addresses) on a client SSL object before its handshake.
[[nodiscard]] base::Status PrepareTlsClient(SSL* ssl, std::string_view host);

/// Readable text for a failed TLS handshake, e.g. "tls: failed to verify
/// certificate: x509: certificate has expired".
[[nodiscard]] std::string TlsErrorText(const std::error_code& ec, SSL* ssl);

/// A synchronous TCP (optionally TLS) connection; every call has a deadline.
/// After a failed call the connection is unusable except for `Close`. The
/// errors of `StartTLS`, `ReadLine` and `Write` are of kind `Timeout` when the
/// deadline passed, `Eof` (text "EOF") when the peer closed the stream, and
/// `Io` otherwise.
/// Connections of one thread share that thread's io_context: use and destroy
/// a connection on the thread that dialled it.
class Conn {
public:
    /// Dials host:port before `deadline`; error texts as in `DialErrorText`.
    /// A failure to resolve or connect is of kind `Timeout` when the deadline
    /// passed and `Io` otherwise; an invalid port is `Other`.
    [[nodiscard]] static base::Result<std::unique_ptr<Conn>> Dial(std::string_view host, std::int64_t port,
                                                                  Deadline deadline);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    /// Makes a verified TLS handshake for `serverName` on this connection.
    /// Bytes received before it and not yet read are discarded.
    [[nodiscard]] base::Status StartTLS(std::string_view serverName, Deadline deadline);
    [[nodiscard]] bool IsTLS() const noexcept;

    /// Reads one line ended by LF and returns it without its CR LF; fails
    /// when more than `maxLength` bytes arrive without a line end.
    [[nodiscard]] base::Result<std::string> ReadLine(std::size_t maxLength, Deadline deadline);
    /// Writes all of `data`.
    [[nodiscard]] base::Status Write(std::string_view data, Deadline deadline);
    /// Closes without any protocol farewell.
    void Close() noexcept;

private:
    struct State;
    explicit Conn(std::unique_ptr<State> state);
    std::unique_ptr<State> state;
};

}  // namespace net
