// Broker settings: the "rabbit" object of the configuration file.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/fields.hpp"

namespace receiver {

/// Broker settings; `Host` is the whole AMQP URI.
struct Connection {
    std::string Host;

    /// True when `Host` is not empty (an absent record is never valid).
    [[nodiscard]] bool IsValid() const noexcept { return !Host.empty(); }

    static constexpr std::string_view TypeName = "Connection";
    static constexpr auto Fields() { return std::tuple{base::Field{"host", "Host", &Connection::Host}}; }
};

}  // namespace receiver
