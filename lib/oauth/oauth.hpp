// OAuth 2.0 access tokens for SMTP: the client credentials grant (RFC 6749
// section 4.4) and a service account's signed assertion (RFC 7523, RS256),
// fetched from the token endpoint over verified HTTPS and renewed before
// they expire.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace oauth {

/// An access token and how long the endpoint said it lasts.
struct Token {
    std::string AccessToken;
    std::chrono::seconds ExpiresIn{0};
};

/// The client credentials grant: the application's id and secret.
struct ClientCredentials {
    std::string ClientId;
    std::string ClientSecret;
};

/// The parts of a service-account key file (Google's JSON form) a signed
/// assertion needs.
struct ServiceAccount {
    std::string ClientEmail;
    std::string PrivateKey;  ///< PEM
};

/// Everything one token request needs.
struct Grant {
    std::string TokenURL;
    std::string Scope;
    /// For a service account: the mailbox it acts for ("sub"); may be empty.
    std::string Subject;
    std::variant<ClientCredentials, ServiceAccount> By;
};

/// Reads a service-account key file. Errors name the missing or malformed
/// member, never the key.
[[nodiscard]] base::Result<ServiceAccount> ParseServiceAccount(std::string_view json);

/// The signed assertion (a JWT, RS256) of `grant`'s service account, issued
/// at `now` for one hour, its audience the token URL.
[[nodiscard]] base::Result<std::string> Assertion(const Grant& grant, std::chrono::system_clock::time_point now);

/// The form-encoded body of the token request for `grant`.
[[nodiscard]] base::Result<std::string> RequestBody(const Grant& grant, std::chrono::system_clock::time_point now);

/// The token of an endpoint's answer (`status` its HTTP status). A refusal
/// reads "oauth: <url> refused the token request (HTTP <status>): <error>:
/// <error_description>"; an answer without a token says so.
[[nodiscard]] base::Result<Token> ReadReply(std::string_view url, long status, std::string_view body);

/// How a request is made.
struct Limits {
    std::chrono::milliseconds Timeout = std::chrono::seconds(10);
    /// The most bytes of an answer read; a longer one fails the request.
    std::size_t MaxReply = 64 * 1024;
};

/// Requests a token for `grant` from its token URL (HTTPS only, the
/// certificate and host name verified against the system's trust roots or
/// those of SSL_CERT_FILE / SSL_CERT_DIR). No error text holds a secret.
[[nodiscard]] base::Result<Token> Fetch(const Grant& grant, const Limits& limits = {});

/// Hands out a current token: fetches one when there is none or when 80% of
/// the last one's lifetime has passed, and a fresh one on request. Safe to
/// call from several threads.
class TokenSource {
public:
    using Fetcher = std::function<base::Result<Token>()>;
    using Clock = std::chrono::steady_clock;

    explicit TokenSource(Fetcher fetch, std::function<Clock::time_point()> now = Clock::now)
        : fetcher(std::move(fetch)), clock(std::move(now)) {}

    /// The token in hand while it is fresh, else a new one.
    [[nodiscard]] base::Result<std::string> Current();
    /// A new token, whatever the one in hand.
    [[nodiscard]] base::Result<std::string> Renew();

private:
    base::Result<std::string> fetchLocked();

    Fetcher fetcher;
    std::function<Clock::time_point()> clock;
    std::mutex mutex;
    std::optional<std::string> token;
    Clock::time_point renewAt{};
};

}  // namespace oauth
