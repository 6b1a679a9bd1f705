// Mail settings: the "smtp" object of the configuration file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/fields.hpp"
#include "model/oauth_settings.hpp"
#include "model/smtp_delivery.hpp"

namespace model {

/// Mail server settings, default receivers and copy receivers. The sender
/// calls it its `Connection`.
struct SmtpConnection {
    std::string Host;
    std::string Port;
    std::string User;
    std::string Password;
    std::vector<std::string> Receivers;
    std::vector<std::string> Cc;
    /// The mail's sender (the "From" field and the envelope sender): one
    /// address, display name allowed. Empty: `User`, which must then be an
    /// address.
    std::string From;
    /// A file holding the password (read at start into `Password`).
    std::string PasswordFile{};
    /// The name sent with EHLO/HELO. Empty: "localhost".
    std::string Helo{};
    /// Present: the login is a bearer token obtained with these settings,
    /// and `Password` may be empty.
    std::optional<OAuthSettings> OAuth{};
    /// Concurrent sessions on kept connections; missing or null: one mail
    /// at a time on a fresh connection.
    std::optional<SmtpDelivery> Delivery;

    /// True when host, port and user are non-empty, and so is the password
    /// unless OAuth replaces it.
    [[nodiscard]] bool IsValid() const noexcept {
        return !Host.empty() && !Port.empty() && !User.empty() && (OAuth.has_value() || !Password.empty());
    }

    static constexpr std::string_view TypeName = "Connection";
    /// The decoder's type errors name it as the sender's record.
    static constexpr std::string_view QualifiedName = "sender.Connection";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"host", "Host", &SmtpConnection::Host},
            base::Field{"port", "Port", &SmtpConnection::Port},
            base::Field{"user", "User", &SmtpConnection::User},
            base::Field{"password", "Password", &SmtpConnection::Password},
            base::Field{"receivers", "Receivers", &SmtpConnection::Receivers},
            base::Field{"cc", "Cc", &SmtpConnection::Cc},
            base::Field{"from", "From", &SmtpConnection::From},
            base::Field{"passwordFile", "PasswordFile", &SmtpConnection::PasswordFile},
            base::Field{"helo", "Helo", &SmtpConnection::Helo},
            base::Field{"oauth", "OAuth", &SmtpConnection::OAuth},
            base::Field{"delivery", "Delivery", &SmtpConnection::Delivery},
        };
    }
};

}  // namespace model
