// Delivers one composed message per SMTP dialogue on a fresh connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "mail/message.hpp"

namespace mail {

enum class StartTLSPolicy { Opportunistic, Mandatory, Never };
enum class AuthMechanism { Plain, Login, CramMD5 };

/// Connection parameters shared by every dialogue of one sender.
struct DialSettings {
    std::string Host;
    std::int64_t Port = 25;
    std::string Username;
    std::string Password;
    /// Set when an OAuth 2.0 bearer token replaces the password: gives the
    /// current token, or with true a fresh one after the server refused
    /// the last. AUTH is then XOAUTH2 or OAUTHBEARER, whichever is offered.
    std::function<base::Result<std::string>(bool renew)> Bearer{};
    /// Implicit TLS from the first byte.
    bool SSL = false;
    StartTLSPolicy StartTLS = StartTLSPolicy::Opportunistic;
    /// Name sent with EHLO/HELO; empty means "localhost".
    std::string LocalName;
    /// Limit of connecting, of the set-up after the greeting, and in the
    /// transaction of each reply (MAIL, RCPT, DATA, QUIT) and of each write
    /// of the mail's bytes: a limit on progress, not on the whole.
    std::chrono::milliseconds Timeout = std::chrono::seconds(10);
    /// Limit of the wait for the reply to the final "." (RFC 5321 section
    /// 4.5.3.2: 10 minutes), during which the server processes the mail.
    std::chrono::milliseconds FinalReplyTimeout = std::chrono::minutes(10);
    /// Bound on the wait for the greeting (and the implicit TLS handshake).
    std::chrono::milliseconds GreetingTimeout = std::chrono::seconds(30);
    /// Reconnect and retry the transaction when MAIL times out or the
    /// server closes the connection before replying to it.
    bool RetryFailure = true;
    int MaxRetries = 3;
};

/// A recipient the server refused for good (a 5xx reply to RCPT) while it
/// took the mail for the others.
struct Refusal {
    /// The envelope address, as sent in RCPT TO.
    std::string Recipient;
    /// The server's reply: its code, a blank and its text, the lines of a
    /// reply of several lines joined by line feeds.
    std::string Reply;
};

/// What a delivered mail leaves to report.
struct Delivery {
    /// The recipients refused for good, in envelope order; empty when every
    /// recipient was accepted.
    std::vector<Refusal> Refused;
};

/// One SMTP client configuration; remembers the authentication mechanism
/// chosen on the first connection that offered AUTH.
class Dialer {
public:
    explicit Dialer(DialSettings dial) : settings(std::move(dial)) {}

    /// Connects, sets up the dialogue, sends `message` and QUITs. The mail
    /// goes to the recipients the server accepted as long as it accepted at
    /// least one and refused none temporarily; the result names the ones it
    /// refused for good. The error text is the failure's own (network text,
    /// server reply, "unencrypted connection", or "mail: could not send
    /// email 1: <cause>").
    [[nodiscard]] base::Result<Delivery> DialAndSend(const Message& message);
    /// Connects and sets the dialogue up as `DialAndSend` does (greeting,
    /// STARTTLS, AUTH), then QUITs without sending anything; the same
    /// errors as far as it goes.
    [[nodiscard]] base::Status Probe();
    [[nodiscard]] const DialSettings& Settings() const { return settings; }

private:
    DialSettings settings;
    std::optional<AuthMechanism> mechanism;
};

}  // namespace mail
