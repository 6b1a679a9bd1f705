// AMQP 0-9-1 client: dial by URI, one I/O thread per connection (frame
// reader, heartbeats, ordered writes); callers on other threads wait for
// their replies. The headers under amqp/detail/ are the client's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "amqp/delivery.hpp"
#include "amqp/options.hpp"
#include "amqp/table.hpp"
#include "amqp/uri.hpp"
#include "base/error.hpp"

namespace amqp {

/// What queue.declare-ok reports.
struct Queue {
    std::string Name;
    std::uint32_t Messages = 0;
    std::uint32_t Consumers = 0;
};

/// The deliveries of one consumer, in order.
class DeliveryStream {
public:
    virtual ~DeliveryStream() = default;
    /// Blocks for the next delivery; nothing once the consumer, its channel
    /// or the connection has ended and every held delivery was handed out.
    [[nodiscard]] virtual std::optional<Delivery> Next() = 0;
    /// As `Next`, but waits no longer than until `deadline`: nothing when
    /// the deadline passed first or the stream has ended (`Ended` tells
    /// them apart).
    [[nodiscard]] virtual std::optional<Delivery> NextUntil(std::chrono::steady_clock::time_point deadline) = 0;
    /// True once the stream has ended and every held delivery was handed
    /// out: `Next` and `NextUntil` give nothing from then on.
    [[nodiscard]] virtual bool Ended() const = 0;
    /// Once `Next` has returned nothing: the exception of the channel or
    /// connection whose end ended the stream ("Exception (%d) Reason: %q"),
    /// or nothing when the consumer was cancelled or the cause is unknown.
    [[nodiscard]] virtual std::optional<base::Error> Reason() const { return std::nullopt; }
};

/// An AMQP channel. Errors read "Exception (%d) Reason: %q".
class Channel : public Acknowledger {
public:
    [[nodiscard]] virtual base::Status ExchangeDeclare(std::string_view name, std::string_view kind,
                                                       const ExchangeOptions& options, const Table& args) = 0;
    [[nodiscard]] virtual base::Result<Queue> QueueDeclare(std::string_view name, const QueueOptions& options,
                                                           const Table& args) = 0;
    [[nodiscard]] virtual base::Status QueueBind(std::string_view name, std::string_view key,
                                                 std::string_view exchange, const BindOptions& options,
                                                 const Table& args) = 0;
    [[nodiscard]] virtual base::Status Qos(const QosOptions& options) = 0;
    /// An empty `consumer` makes the client build the tag.
    [[nodiscard]] virtual base::Result<std::shared_ptr<DeliveryStream>> Consume(std::string_view queue,
                                                                                std::string_view consumer,
                                                                                const ConsumeOptions& options,
                                                                                const Table& args) = 0;
    /// channel.close (200, "") and wait for close-ok.
    [[nodiscard]] virtual base::Status Close() = 0;
    /// basic.publish (not mandatory, not immediate); returns once the frames
    /// are queued for writing.
    [[nodiscard]] virtual base::Status Publish(std::string_view exchange, std::string_view key,
                                               const Properties& properties, std::string_view body) {
        (void)exchange, (void)key, (void)properties, (void)body;
        return base::Fail("amqp: publish is not supported by this channel");
    }
    /// confirm.select: from now on the broker confirms every publish on
    /// this channel. Waits for confirm.select-ok.
    [[nodiscard]] virtual base::Status Confirm() { return base::Fail("amqp: confirms are not supported by this channel"); }
    /// basic.publish, mandatory, on a channel in confirm mode, one at a
    /// time: returns once the broker confirmed the message (basic.ack),
    /// fails with "amqp: the broker did not take the message (basic.nack)"
    /// when it refused it, with "amqp: the broker returned the message: 312
    /// NO_ROUTE" when it could route it to no queue, and as every request
    /// does when no confirm comes within the reply limit (which ends the
    /// connection) or the channel ends.
    [[nodiscard]] virtual base::Status PublishConfirmed(std::string_view exchange, std::string_view key,
                                                        const Properties& properties, std::string_view body) {
        (void)exchange, (void)key, (void)properties, (void)body;
        return base::Fail("amqp: confirms are not supported by this channel");
    }
};

/// An open AMQP connection.
class Connection {
public:
    virtual ~Connection() = default;
    /// Opens the next channel (the first one is number 1).
    [[nodiscard]] virtual base::Result<std::shared_ptr<amqp::Channel>> Channel() = 0;
    /// connection.close (200, "kthxbai") and wait for close-ok.
    [[nodiscard]] virtual base::Status Close() = 0;
};

/// Client settings for `DialConfig`; `Dial` uses these defaults. Whatever
/// they are, the client agrees to frames of at most 128 KiB (the broker's
/// frame-max when it is smaller), and ends the connection with 501 on a
/// larger frame, with 501 on a field table of more than 16,384 fields and
/// items or more than 32 levels, and with 503 on a delivery beyond the
/// prefetch window set with `Channel::Qos`.
struct Config {
    /// Heartbeat interval asked for (the broker may only shorten it). The
    /// agreed interval also sets the read deadline: a connection that reads
    /// nothing for three intervals ends.
    std::chrono::seconds Heartbeat{10};
    std::string Locale = "en_US";
    /// Password for a URI that names none (RabbitMQ's default account).
    std::string DefaultPassword{DefaultGuestPassword};
    /// Limit on the TCP connect (name resolution included).
    std::chrono::milliseconds ConnectTimeout{30000};
    /// Limit on the TLS and AMQP opening handshakes together.
    std::chrono::milliseconds HandshakeTimeout{30000};
    /// Limit on the wait for the broker's reply to each request (channel
    /// open and close, declarations, binding, prefetch, consume, connection
    /// close). A reply that does not come in time fails the request with
    /// "Exception (501) Reason: "no reply to <method> within <limit>"" and
    /// ends the connection, so every other wait on it ends at once too.
    std::chrono::milliseconds ReplyTimeout{30000};
    /// The largest message body taken in: a delivery whose content header
    /// announces more comes out of its stream at once as `Oversized`, with
    /// an empty body, and its body frames are read and dropped.
    std::uint64_t MaxBodySize = DefaultMaxBodySize;
    /// The most memory the deliveries read but not yet taken from their
    /// streams may hold, estimated (bodies, properties, bookkeeping; 0: no
    /// limit). Past it the connection stops reading from the socket until
    /// consumers have taken enough: the broker's further frames wait in the
    /// socket's buffers and TCP flow control holds the broker back, while
    /// the client goes on writing (acknowledgements, heartbeats), and the
    /// pause does not count against the read deadline. A request that waits
    /// for a reply (a close, say) reads on regardless.
    std::size_t MaxBacklogBytes = DefaultMaxBacklogBytes;
    /// The longest such pause. RabbitMQ closes a connection whose socket
    /// has not taken its writes for 30 s (its listener's `send_timeout`), so
    /// a pause ends before that: past this, reading goes on, past the
    /// budget, until the consumers have caught up with it.
    std::chrono::milliseconds MaxReadPause{20000};
    /// Told, on the connection's I/O thread, when reading pauses for the
    /// backlog (true) and when it reads again (false). It must not block.
    std::function<void(bool paused)> OnReadPause;
};

/// Dials `uri` with `config`.
[[nodiscard]] base::Result<std::shared_ptr<Connection>> DialConfig(std::string_view uri, const Config& config);

/// Dials `uri` ("amqp://" or "amqps://") with heartbeat 10 s and locale
/// "en_US", and opens the connection.
[[nodiscard]] base::Result<std::shared_ptr<Connection>> Dial(std::string_view uri);

}  // namespace amqp
