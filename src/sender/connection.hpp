// Mail settings: the "smtp" object of the configuration file.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/fields.hpp"

namespace sender {

/// Mail server settings, default receivers and copy receivers.
struct Connection {
    std::string Host;
    std::string Port;
    std::string User;
    std::string Password;
    std::vector<std::string> Receivers;
    std::vector<std::string> Cc;

    /// True when host, port, user and password are all non-empty.
    [[nodiscard]] bool IsValid() const noexcept {
        return !Host.empty() && !Port.empty() && !User.empty() && !Password.empty();
    }

    static constexpr std::string_view TypeName = "Connection";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"host", "Host", &Connection::Host},
            base::Field{"port", "Port", &Connection::Port},
            base::Field{"user", "User", &Connection::User},
            base::Field{"password", "Password", &Connection::Password},
            base::Field{"receivers", "Receivers", &Connection::Receivers},
            base::Field{"cc", "Cc", &Connection::Cc},
        };
    }
};

}  // namespace sender
