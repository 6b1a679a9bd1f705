// Internal: the AMQP 0-9-1 connection as a state machine over bytes: the opening
// handshake, tuning, channel bookkeeping, content assembly and closes.
// It never touches a socket: the adapter feeds it what it read, writes what
// it queued in `Output()`, and acts on the `Events()` it produced.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "amqp/detail/codec.hpp"
#include "amqp/detail/exception.hpp"
#include "amqp/delivery.hpp"
#include "base/error.hpp"

namespace amqp {

/// The largest frame the client agrees to (RabbitMQ's default frame-max).
inline constexpr std::uint32_t DefaultFrameMax = 128 * 1024;

/// What the client brings to the opening handshake.
struct ClientSettings {
    std::string Username = "guest";
    std::string Password;
    std::string Vhost = "/";
    std::string Locale = "en_US";
    /// Heartbeat interval we ask for, in seconds.
    std::uint16_t Heartbeat = 10;
    std::string Product = "login-alert amqp";
    std::string Version = "1.0";
    /// The largest frame agreed to: the broker's proposal when it is
    /// smaller, this when it proposes more or 0 (no limit).
    std::uint32_t FrameMax = DefaultFrameMax;
    /// Deliveries whose content header announces a larger body are handed
    /// over at once as `Oversized`, without their body.
    std::uint64_t MaxBodySize = DefaultMaxBodySize;
};

/// The unacknowledged deliveries of one channel. The connection's I/O
/// thread counts each delivery in; a thread that acknowledges counts it out
/// before the frame leaves, so a delivery the broker sends after taking the
/// acknowledgement never finds it still counted.
class Unacked {
public:
    void Add(std::uint64_t deliveryTag);
    /// Counts out `deliveryTag`, or with `multiple` every tag up to it.
    void Settle(std::uint64_t deliveryTag, bool multiple);
    [[nodiscard]] std::size_t Count() const;

private:
    mutable std::mutex mutex;
    std::set<std::uint64_t> tags;
};

/// Values agreed in connection.tune-ok.
struct Tuning {
    std::uint16_t ChannelMax = 0;
    std::uint32_t FrameMax = 0;
    std::uint16_t Heartbeat = 0;
};

/// What the adapter must act on, one record per kind.
namespace event {
/// connection.open-ok arrived.
struct Opened {};
/// A method for a caller waiting on `Channel` (0: the connection).
struct Reply {
    std::uint16_t Channel = 0;
    amqp::Method Method;
};
/// A complete delivery on `Channel`, for the consumer its tag names.
struct Deliver {
    std::uint16_t Channel = 0;
    amqp::Delivery Delivery;
};
/// The broker cancelled consumer `ConsumerTag` on `Channel`.
struct Cancel {
    std::uint16_t Channel = 0;
    std::string ConsumerTag;
};
/// `Channel` is gone, with the exception `Code`/`Reason`.
struct ChannelEnded {
    std::uint16_t Channel = 0;
    int Code = 0;
    std::string Reason;
};
/// The connection is gone, with the exception `Code`/`Reason`.
struct ConnectionEnded {
    int Code = 0;
    std::string Reason;
};
}  // namespace event

using Event = std::variant<event::Opened, event::Reply, event::Deliver, event::Cancel, event::ChannelEnded,
                           event::ConnectionEnded>;

class Machine {
public:
    explicit Machine(ClientSettings settings);

    /// Queues the protocol header; call once, first.
    void Begin();
    /// Takes bytes read from the broker; returns how many whole frames they
    /// completed. After the connection ended, further bytes are ignored.
    std::size_t Feed(std::string_view bytes);
    /// A read or write failed (or a deadline passed): ends the connection.
    /// During the handshake the failure is reported as the stage's 403.
    void TransportFailed(std::string_view text);

    /// Bytes to write, in order; the adapter takes them (clear or swap).
    std::string& Output() { return output; }
    std::deque<Event>& Events() { return events; }

    [[nodiscard]] bool IsOpen() const { return state == State::Open; }
    [[nodiscard]] bool Ended() const { return state == State::Ended; }
    [[nodiscard]] const amqp::Tuning& Tuning() const { return tuning; }
    [[nodiscard]] bool ChannelOpen(std::uint16_t channel) const;
    /// The unacknowledged deliveries of `channel` (null once it ended), for
    /// the threads that acknowledge them.
    [[nodiscard]] std::shared_ptr<Unacked> Unacknowledged(std::uint16_t channel) const;

    /// Requests; each fails with 504 when the connection or channel ended.
    [[nodiscard]] base::Status OpenChannel(std::uint16_t channel);
    [[nodiscard]] base::Status CloseChannel(std::uint16_t channel, std::uint16_t code, std::string_view text);
    [[nodiscard]] base::Status Close(std::uint16_t code, std::string_view text);
    /// Any other method on an open channel; refused, with nothing sent,
    /// when its frame would be larger than the agreed frame-max.
    [[nodiscard]] base::Status Send(std::uint16_t channel, const method::Id& id, std::string_view args);
    /// basic.publish with its content header and body frames (the body split
    /// by the agreed frame-max); refused, with nothing sent, when the method
    /// or the content header would not fit in a frame.
    [[nodiscard]] base::Status Publish(std::uint16_t channel, std::string_view exchange, std::string_view key,
                                       const Properties& properties, std::string_view body, bool mandatory = false);
    void Heartbeat();

private:
    enum class State { Initial, AwaitStart, AwaitTune, AwaitOpenOk, Open, Closing, Ended };
    enum class ChannelState { Opening, Open, Closing };
    struct Channel {
        ChannelState state = ChannelState::Opening;
        // Content being assembled after basic.deliver or basic.return.
        bool awaitingHeader = false;
        bool awaitingBody = false;
        bool discard = false;  // basic.return content, or an oversized body: read and drop
        std::uint64_t remaining = 0;
        amqp::Delivery delivery;
        // The prefetch window. basic.qos requests wait for their qos-ok to
        // take effect: a prefetch-count per consumer (RabbitMQ's reading of
        // global false), which a consumer takes when it starts, and one for
        // the whole channel (global true). Consumers that acknowledge add
        // their count to `consumerWindow`, or make it unlimited.
        std::deque<QosOptions> qosSent;
        std::uint16_t consumerPrefetch = 0, channelPrefetch = 0;
        std::uint32_t consumerWindow = 0;
        bool unlimitedConsumer = false;
        std::set<std::string> autoAck;  // consumers whose deliveries need no acknowledgement
        std::shared_ptr<amqp::Unacked> unacked = std::make_shared<amqp::Unacked>();
    };

    void frame(const Frame& f);
    void channelZero(const Frame& f);
    void handshake(const Method& m);
    void channelFrame(Channel& ch, std::uint16_t number, const Frame& f);
    void channelMethod(Channel& ch, std::uint16_t number, Method m);
    void finishContent(Channel& ch, std::uint16_t number);
    // The most deliveries `ch` may have unacknowledged; nothing for no limit.
    [[nodiscard]] static std::optional<std::size_t> window(const Channel& ch);
    // Keeps the books of the prefetch window for a method the client sends.
    static void sending(Channel& ch, const method::Id& id, std::string_view args);
    // Fails when a frame of `payload` bytes would exceed the agreed frame-max.
    [[nodiscard]] base::Status fits(std::string_view what, std::size_t payload) const;
    // Ends the connection; `sendClose` also tells the broker why.
    void end(int code, std::string_view text, bool sendClose);
    void endChannel(std::uint16_t number, int code, std::string_view text);
    void emit(Event e) { events.push_back(std::move(e)); }

    ClientSettings settings;
    State state = State::Initial;
    amqp::Tuning tuning;
    FrameDecoder decoder;
    std::map<std::uint16_t, Channel> channels;
    std::string output;
    std::deque<Event> events;
};

/// Fails, naming `what`, when a frame of `payload` bytes would be larger
/// than `frameMax`.
[[nodiscard]] base::Status FitsFrame(std::string_view what, std::size_t payload, std::uint32_t frameMax);

/// The consumer tag the client makes: "ctag-" + command + "-" + sequence,
/// with a fixed identifier instead of the command when that exceeds 255 bytes.
[[nodiscard]] std::string MakeConsumerTag(std::string_view command, std::uint64_t sequence);

}  // namespace amqp
