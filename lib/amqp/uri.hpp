// AMQP URIs ("amqp://user:pass@host:port/vhost"): decoding with defaults.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace amqp {

/// The conventional password of RabbitMQ's default account; used only when
/// a URI names no password and the caller did not configure another one.
inline constexpr std::string_view DefaultGuestPassword = "guest";

/// A decoded AMQP URI.
struct URI {
    std::string Scheme;  // "amqp" or "amqps"
    std::string Host = "localhost";
    int Port = 5672;
    std::string Username = "guest";
    std::string Password;
    std::string Vhost = "/";
};

/// Decodes `uri`; a URI without a password gets `defaultPassword`.
[[nodiscard]] base::Result<URI> ParseURI(std::string_view uri,
                                         std::string_view defaultPassword = DefaultGuestPassword);

/// `uri` with `password` (percent-encoded) as the password of its user
/// information; a URI that names no user gets RabbitMQ's default one,
/// "guest". Fails, without quoting either secret, when `uri` has no
/// "scheme://" authority or names a password of its own.
[[nodiscard]] base::Result<std::string> WithPassword(std::string_view uri, std::string_view password);

/// `uri` as it may be shown: the password of its user information, if any,
/// replaced by "xxxxx" (the form the parser's errors show).
[[nodiscard]] std::string MaskedURI(std::string_view uri);

}  // namespace amqp
