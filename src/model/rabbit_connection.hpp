// Broker settings: the "rabbit" object of the configuration file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/fields.hpp"
#include "json/json.hpp"

namespace model {

/// Broker settings; `Host` is the whole AMQP URI. The receiver calls it its
/// `Connection` and makes its own checks on it before it connects.
struct RabbitConnection {
    std::string Host;
    /// Further AMQP URIs, tried in order when connecting to `Host` fails.
    std::vector<std::string> Hosts{};
    /// The arguments of queue.declare as written in the file (a JSON string,
    /// integer or boolean each), converted by the receiver when it starts.
    std::map<std::string, json::RawValue> QueueArguments{};
    /// A file holding the password, which replaces the password of `Host`
    /// and of every entry of `Hosts` at start.
    std::string PasswordFile{};

    /// True when `Host` is not empty (an absent record is never valid).
    [[nodiscard]] bool IsValid() const noexcept { return !Host.empty(); }

    static constexpr std::string_view TypeName = "Connection";
    /// The decoder's type errors name it as the receiver's record.
    static constexpr std::string_view QualifiedName = "receiver.Connection";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"host", "Host", &RabbitConnection::Host},
            base::Field{"hosts", "Hosts", &RabbitConnection::Hosts},
            base::Field{"queueArguments", "QueueArguments", &RabbitConnection::QueueArguments},
            base::Field{"passwordFile", "PasswordFile", &RabbitConnection::PasswordFile},
        };
    }
};

}  // namespace model
