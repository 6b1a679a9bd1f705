// The broker settings as the receiver names them, and the checks it makes on
// them before it connects.
#pragma once

#include <cstdint>
#include <optional>

#include "amqp/table.hpp"
#include "base/error.hpp"
#include "model/rabbit_connection.hpp"

namespace receiver {

/// The "rabbit" record of the configuration, the receiver's settings.
using Connection = model::RabbitConnection;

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
/// argument "NAME" must be a string, an integer or a boolean`, and a name
/// longer than 255 bytes with `receiver: queue argument "NAME" has a name
/// longer than 255 bytes`, for the first such argument in key order. No
/// arguments give an empty table.
[[nodiscard]] base::Result<amqp::Table> QueueArgumentsTable(const Connection& c);

/// The queue argument "x-delivery-limit" when it is an integer; nothing
/// without it (a policy may still set one, out of the service's sight).
[[nodiscard]] std::optional<std::int64_t> DeliveryLimit(const Connection& c);

}  // namespace receiver
