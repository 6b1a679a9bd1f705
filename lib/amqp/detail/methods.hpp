// Internal: AMQP 0-9-1 class and method ids of the methods this client writes or
// reads, by name, so that no frame is built or matched by bare numbers.
#pragma once

#include <cstdint>
#include <string_view>

namespace amqp {

/// Class ids.
namespace classid {
inline constexpr std::uint16_t Connection = 10, Channel = 20, Exchange = 40, Queue = 50, Basic = 60, Confirm = 85;
}  // namespace classid

namespace method {

/// A method: its class id, its method id, and its name as the protocol
/// writes it (used in messages only; two ids compare by their numbers).
struct Id {
    constexpr Id(std::uint16_t classId, std::uint16_t methodId, std::string_view name = {})
        : Class(classId), Method(methodId), Name(name) {}

    std::uint16_t Class;
    std::uint16_t Method;
    std::string_view Name;

    friend constexpr bool operator==(const Id& a, const Id& b) { return a.Class == b.Class && a.Method == b.Method; }
};

inline constexpr Id ConnectionStart{classid::Connection, 10, "connection.start"};
inline constexpr Id ConnectionStartOk{classid::Connection, 11, "connection.start-ok"};
inline constexpr Id ConnectionTune{classid::Connection, 30, "connection.tune"};
inline constexpr Id ConnectionTuneOk{classid::Connection, 31, "connection.tune-ok"};
inline constexpr Id ConnectionOpen{classid::Connection, 40, "connection.open"};
inline constexpr Id ConnectionOpenOk{classid::Connection, 41, "connection.open-ok"};
inline constexpr Id ConnectionClose{classid::Connection, 50, "connection.close"};
inline constexpr Id ConnectionCloseOk{classid::Connection, 51, "connection.close-ok"};
inline constexpr Id ConnectionBlocked{classid::Connection, 60, "connection.blocked"};
inline constexpr Id ConnectionUnblocked{classid::Connection, 61, "connection.unblocked"};

inline constexpr Id ChannelOpen{classid::Channel, 10, "channel.open"};
inline constexpr Id ChannelOpenOk{classid::Channel, 11, "channel.open-ok"};
inline constexpr Id ChannelFlow{classid::Channel, 20, "channel.flow"};
inline constexpr Id ChannelFlowOk{classid::Channel, 21, "channel.flow-ok"};
inline constexpr Id ChannelClose{classid::Channel, 40, "channel.close"};
inline constexpr Id ChannelCloseOk{classid::Channel, 41, "channel.close-ok"};

inline constexpr Id ExchangeDeclare{classid::Exchange, 10, "exchange.declare"};
inline constexpr Id ExchangeDeclareOk{classid::Exchange, 11, "exchange.declare-ok"};

inline constexpr Id QueueDeclare{classid::Queue, 10, "queue.declare"};
inline constexpr Id QueueDeclareOk{classid::Queue, 11, "queue.declare-ok"};
inline constexpr Id QueueBind{classid::Queue, 20, "queue.bind"};
inline constexpr Id QueueBindOk{classid::Queue, 21, "queue.bind-ok"};

inline constexpr Id BasicQos{classid::Basic, 10, "basic.qos"};
inline constexpr Id BasicQosOk{classid::Basic, 11, "basic.qos-ok"};
inline constexpr Id BasicConsume{classid::Basic, 20, "basic.consume"};
inline constexpr Id BasicConsumeOk{classid::Basic, 21, "basic.consume-ok"};
inline constexpr Id BasicCancel{classid::Basic, 30, "basic.cancel"};
inline constexpr Id BasicCancelOk{classid::Basic, 31, "basic.cancel-ok"};
inline constexpr Id BasicPublish{classid::Basic, 40, "basic.publish"};
inline constexpr Id BasicReturn{classid::Basic, 50, "basic.return"};
inline constexpr Id BasicDeliver{classid::Basic, 60, "basic.deliver"};
inline constexpr Id BasicAck{classid::Basic, 80, "basic.ack"};
/// RabbitMQ's extension: negative acknowledgement.
inline constexpr Id BasicNack{classid::Basic, 120, "basic.nack"};

/// RabbitMQ's extension: publisher confirms. On a channel in confirm mode
/// the broker answers each basic.publish with basic.ack (taken) or
/// basic.nack (lost), numbering the publishes from 1.
inline constexpr Id ConfirmSelect{classid::Confirm, 10, "confirm.select"};
inline constexpr Id ConfirmSelectOk{classid::Confirm, 11, "confirm.select-ok"};

}  // namespace method
}  // namespace amqp
