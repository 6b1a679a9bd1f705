// Broker settings: the "rabbit" object of the configuration file, and the
// checks the receiver makes on them before it connects.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "amqp/table.hpp"
#include "base/error.hpp"
#include "base/fields.hpp"
#include "json/json.hpp"

namespace receiver {

/// Broker settings; `Host` is the whole AMQP URI.
struct Connection {
    std::string Host;
    /// Further AMQP URIs, tried in order when connecting to `Host` fails.
    std::vector<std::string> Hosts{};
    /// The arguments of queue.declare as written in the file (a JSON string,
    /// integer or boolean each); `QueueArgumentsTable` converts them.
    std::map<std::string, json::RawValue> QueueArguments{};

    /// True when `Host` is not empty (an absent record is never valid).
    [[nodiscard]] bool IsValid() const noexcept { return !Host.empty(); }

    static constexpr std::string_view TypeName = "Connection";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"host", "Host", &Connection::Host},
            base::Field{"hosts", "Hosts", &Connection::Hosts},
            base::Field{"queueArguments", "QueueArguments", &Connection::QueueArguments},
        };
    }
};

/// The checks `Start` makes before it logs anything or connects, in this
/// order: `IsValid` ("receiver: connection creds not valid"), every queue
/// argument (`QueueArgumentsTable`), every URI of `Hosts` ("receiver: hosts
/// entry N: " and the URI parser's error, N counted from 1). `Host` itself
/// is decoded when it is dialled, after "reciever trying to connect to the
/// rabbitMQ server", as it always was. Makes no network work, so a tool can
/// call it to check a configuration.
[[nodiscard]] base::Status CheckSettings(const Connection& c);

/// `QueueArguments` as the arguments table of queue.declare: a JSON string
/// becomes a long string, an integer a signed 64-bit integer, true and false
/// a boolean. Anything else (a fraction, an exponent, an integer out of
/// range, null, an object, an array) is refused with `receiver: queue
/// argument "NAME" must be a string, an integer or a boolean`, for the first
/// such argument in key order. No arguments give an empty table.
[[nodiscard]] base::Result<amqp::Table> QueueArgumentsTable(const Connection& c);

}  // namespace receiver
