// The flags and values of the channel's requests, named, in place of runs of
// positional booleans: ExchangeDeclare(name, kind, {.Durable = true}, args).
// A field left out is false or zero, as in the protocol.
#pragma once

#include <cstdint>

namespace amqp {

/// exchange.declare (never passive).
struct ExchangeOptions {
    bool Durable = false;
    bool AutoDelete = false;
    bool Internal = false;
    bool NoWait = false;
};

/// queue.declare. `Passive` only asks whether the queue exists (404 when it
/// does not, which ends the channel) and what it holds; the other flags
/// and the arguments are then not looked at.
struct QueueOptions {
    bool Passive = false;
    bool Durable = false;
    bool AutoDelete = false;
    bool Exclusive = false;
    bool NoWait = false;
};

/// queue.bind.
struct BindOptions {
    bool NoWait = false;
};

/// basic.qos: at most `PrefetchCount` unacknowledged messages (0: no limit)
/// and `PrefetchSize` bytes (0: no limit), for the channel or, with
/// `Global`, the whole connection.
struct QosOptions {
    std::uint16_t PrefetchCount = 0;
    std::uint32_t PrefetchSize = 0;
    bool Global = false;
};

/// basic.consume; `AutoAck` is the protocol's no-ack.
struct ConsumeOptions {
    bool AutoAck = false;
    bool Exclusive = false;
    bool NoLocal = false;
    bool NoWait = false;
};

/// basic.nack: `Multiple` covers every unacknowledged delivery up to the
/// tag; `Requeue` puts the messages back into their queue.
struct NackOptions {
    bool Multiple = false;
    bool Requeue = false;
};

}  // namespace amqp
