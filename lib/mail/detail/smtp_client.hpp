// Internal: the SMTP dialogue of one delivery (connect, greeting, EHLO/HELO,
// STARTTLS, AUTH, MAIL/RCPT/DATA with reconnection when MAIL times out, QUIT)
// over an abstract line transport, so that scripted transports reach every
// path.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "mail/base64.hpp"
#include "mail/dialer.hpp"
#include "mail/message.hpp"

namespace mail::smtp {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

/// One connection to the server. A failed step's error is of kind
/// `Timeout` when its deadline passed, `Eof` when the server closed the
/// stream and `Io` otherwise (as `net::Conn`'s are): the dialogue retries
/// MAIL on a fresh connection after the first two.
class Transport {
public:
    virtual ~Transport() = default;
    /// One line without its CR LF.
    [[nodiscard]] virtual base::Result<std::string> ReadLine(Deadline deadline) = 0;
    [[nodiscard]] virtual base::Status Write(std::string_view data, Deadline deadline) = 0;
    /// A verified TLS handshake for the dialled host; error text from TLS.
    [[nodiscard]] virtual base::Status StartTLS(Deadline deadline) = 0;
    /// Releases the connection at once.
    virtual void Close() = 0;
};

/// Opens connections to the configured server.
class Connector {
public:
    virtual ~Connector() = default;
    /// A plain TCP connection made before `deadline`; the error is the
    /// network text ("dial tcp 127.0.0.1:25: connect: connection refused").
    [[nodiscard]] virtual base::Result<std::unique_ptr<Transport>> Connect(Deadline deadline) = 0;
};

/// What the transaction needs from the message: its envelope (or the
/// reason there is none) and its bytes as written in the DATA phase.
struct Outgoing {
    base::Result<mail::Envelope> Recipients;
    std::function<void(std::string&)> Write;
};

/// Runs one delivery. `mechanism` is the authentication mechanism kept
/// between deliveries: read, and set when it is chosen here. Every RCPT is
/// sent and answered in turn; DATA follows when at least one recipient was
/// accepted and none refused otherwise than for good (a 5xx reply), and the
/// result names the recipients refused for good. Otherwise the delivery
/// fails with the first refusal, as it does at any other failing step.
[[nodiscard]] base::Result<Delivery> Deliver(Connector& connector, const DialSettings& settings,
                                   std::optional<AuthMechanism>& mechanism, const Outgoing& mail);

/// Sets a dialogue up as `Deliver` does (greeting, EHLO, STARTTLS, AUTH),
/// then QUITs without a transaction: the set-up's failure, or the refused
/// greeting of both EHLO and HELO, else none.
[[nodiscard]] base::Status Probe(Connector& connector, const DialSettings& settings,
                                 std::optional<AuthMechanism>& mechanism);

/// RFC 2195 response: "user <lower-case hex HMAC-MD5 of challenge>".
[[nodiscard]] std::string CramMD5Response(std::string_view user, std::string_view secret,
                                          std::string_view challenge);

}  // namespace mail::smtp
