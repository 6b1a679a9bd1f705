// One message as the AMQP client hands it to a consumer.
#pragma once

#include <cstdint>
#include <string>

#include "amqp/options.hpp"
#include "amqp/table.hpp"
#include "base/error.hpp"

namespace amqp {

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
};

}  // namespace amqp
