// One message as the AMQP client hands it to a consumer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "amqp/options.hpp"
#include "amqp/table.hpp"
#include "base/error.hpp"

namespace amqp {

/// The largest message body the client takes in unless told otherwise
/// (`Config::MaxBodySize`): RabbitMQ's default largest message, 128 MiB.
inline constexpr std::uint64_t DefaultMaxBodySize = std::uint64_t{128} << 20;

/// The most memory a connection's deliveries read but not yet taken by
/// their consumers may hold before it stops reading, unless told otherwise
/// (`Config::MaxBacklogBytes`): 64 MiB.
inline constexpr std::size_t DefaultMaxBacklogBytes = std::size_t{64} << 20;

/// Acknowledges or rejects deliveries of one channel.
class Acknowledger {
public:
    virtual ~Acknowledger() = default;
    [[nodiscard]] virtual base::Status Ack(std::uint64_t deliveryTag, bool multiple) = 0;
    [[nodiscard]] virtual base::Status Nack(std::uint64_t deliveryTag, const NackOptions& options) = 0;
};

/// Basic content properties of a message.
struct Properties {
    std::string ContentType;
    std::string ContentEncoding;
    Table Headers;
    std::uint8_t DeliveryMode = 0;
    std::uint8_t Priority = 0;
    std::string CorrelationId;
    std::string ReplyTo;
    std::string Expiration;
    std::string MessageId;
    std::uint64_t Timestamp = 0;
    std::string Type;
    std::string UserId;
    std::string AppId;
};

/// A delivered message. `Acknowledger` is the channel it came on, or null.
struct Delivery {
    amqp::Acknowledger* Acknowledger = nullptr;
    std::string ConsumerTag;
    std::uint64_t DeliveryTag = 0;
    bool Redelivered = false;
    std::string Exchange;
    std::string RoutingKey;
    amqp::Properties Properties;
    std::string Body;
    /// The body size its content header announced.
    std::uint64_t BodySize = 0;
    /// True when `BodySize` is over the client's limit (`Config::MaxBodySize`):
    /// the delivery was handed over as soon as its content header came,
    /// `Body` is empty, and the body is read and dropped, never held. It
    /// still has to be acknowledged or rejected.
    bool Oversized = false;
};

}  // namespace amqp
