// Parking: a message whose failure is its own (the same message would fail
// the same way every time) is copied, with the reason, to a queue of its
// own and then acknowledged, so that the messages behind it are mailed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "amqp/client.hpp"
#include "base/error.hpp"
#include "model/parking.hpp"

namespace parking {

/// The headers a parked copy carries beside the original's own.
inline constexpr std::string_view ReasonHeader = "x-login-alert-reason";
inline constexpr std::string_view RoutingKeyHeader = "x-login-alert-routing-key";
inline constexpr std::string_view ParkedAtHeader = "x-login-alert-parked-at";
/// Only on the copy of a body over the limit, which is parked without it.
inline constexpr std::string_view BodyBytesHeader = "x-login-alert-body-bytes";

/// The checks made at start; none when `settings` is null (no parking):
/// the queue's name must be 1 to 255 bytes and must not be the service's
/// own queue.
[[nodiscard]] base::Status Check(const model::Parking* settings);

/// The parking queue's arguments: the main queue's "x-queue-type" when it
/// has one (a quorum main queue gets a quorum parking queue), nothing else.
[[nodiscard]] amqp::Table QueueArguments(const amqp::Table& mainQueueArguments);

/// What a parked copy is published with: the original's properties, its
/// headers and the parking headers (`reason`'s text, the original routing
/// key, `parkedAt` in Unix seconds, and `bodyBytes` when the body is left
/// out). A message that is parked again keeps the latest reason.
[[nodiscard]] amqp::Properties CopyProperties(const amqp::Properties& original, std::string_view routingKey,
                                              const base::Error& reason, std::int64_t parkedAt,
                                              std::optional<std::uint64_t> bodyBytes);

/// The log line of a parked message.
[[nodiscard]] std::string ParkedLine(std::string_view routingKey, std::string_view queue, const base::Error& reason);

/// The parking queue on a broker connection: declared (durable), and a
/// channel of its own in confirm mode to publish the copies on, which ends
/// with the connection.
class Parker {
public:
    /// Declares `queue` on a new channel of `connection` with
    /// `QueueArguments(mainQueueArguments)` and turns on confirms.
    [[nodiscard]] static base::Result<std::unique_ptr<Parker>> Open(amqp::Connection& connection, std::string queue,
                                                                    const amqp::Table& mainQueueArguments);

    /// Publishes the copy of one message to the parking queue through the
    /// default exchange and waits for the broker's confirm; logs
    /// `ParkedLine` once it is confirmed. `body` is left out when
    /// `bodyBytes` is given. The original is not acknowledged here: that
    /// is the caller's, after this returned none.
    [[nodiscard]] base::Status Park(std::string_view routingKey, const amqp::Properties& properties,
                                    std::string_view body, std::optional<std::uint64_t> bodyBytes,
                                    const base::Error& reason);

    [[nodiscard]] const std::string& Queue() const { return queue; }

private:
    Parker(std::shared_ptr<amqp::Channel> c, std::string q) : channel(std::move(c)), queue(std::move(q)) {}

    std::shared_ptr<amqp::Channel> channel;
    std::string queue;
};

}  // namespace parking
