// Internal: AMQP 0-9-1 wire format: frames, method arguments, field tables and the
// basic content header. Pure byte work, no I/O; every reader checks bounds
// and reports malformed input instead of reading past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "amqp/delivery.hpp"
#include "amqp/detail/methods.hpp"
#include "amqp/options.hpp"
#include "amqp/table.hpp"
#include "base/error.hpp"

namespace amqp {

inline constexpr std::uint8_t FrameMethod = 1;
inline constexpr std::uint8_t FrameHeader = 2;
inline constexpr std::uint8_t FrameBody = 3;
inline constexpr std::uint8_t FrameHeartbeat = 8;
inline constexpr std::uint8_t FrameEnd = 0xCE;
/// Type, channel, size and end octet around every payload.
inline constexpr std::size_t FrameOverhead = 8;
/// The smallest frame-max a peer may negotiate; also the limit before tuning.
inline constexpr std::uint32_t FrameMinSize = 4096;
/// Fields and array items one field table may hold in all, those of its
/// nested tables and arrays included; beyond, the reader fails.
inline constexpr std::size_t MaxTableItems = 16384;
/// Levels of tables and arrays nested in one field table; beyond, the
/// reader fails.
inline constexpr int MaxTableDepth = 32;

/// Big-endian reader over a byte range. Every getter returns false (and
/// leaves the reader failed) when the input is too short or malformed.
class Reader {
public:
    explicit Reader(std::string_view bytes) : data(bytes) {}

    bool U8(std::uint8_t& v);
    bool U16(std::uint16_t& v);
    bool U32(std::uint32_t& v);
    bool U64(std::uint64_t& v);
    bool ShortStr(std::string& v);
    bool LongStr(std::string& v);
    bool Bytes(std::size_t n, std::string_view& v);
    bool FieldTable(Table& v);
    bool Value(FieldValue& v);
    /// Reads consecutive bit arguments packed into one octet.
    bool Bits(std::uint8_t& v) { return U8(v); }

    [[nodiscard]] std::size_t Left() const { return data.size() - pos; }
    [[nodiscard]] bool Failed() const { return failed; }
    /// After a failure: the limit a field table went beyond
    /// (`MaxTableItems`, `MaxTableDepth`) as a text, or nothing when the
    /// input was cut short or malformed.
    [[nodiscard]] std::string_view Limit() const { return limit; }

private:
    bool fail() {
        failed = true;
        return false;
    }
    bool beyond(std::string_view what) {
        limit = what;
        return fail();
    }
    // Reads `n` bytes of nested content with `read`, as if they were all
    // the input left.
    template <class F>
    bool nested(std::uint32_t n, F read);
    bool tableAt(Table& v, int level);
    bool valueAt(FieldValue& v, int level);

    std::string_view data;
    std::size_t pos = 0;
    bool failed = false;
    std::size_t items = 0;  // fields and array items read so far
    std::string_view limit;
};

/// Big-endian writer appending to a string.
class Writer {
public:
    explicit Writer(std::string& target) : out(target) {}

    void U8(std::uint8_t v);
    void U16(std::uint16_t v);
    void U32(std::uint32_t v);
    void U64(std::uint64_t v);
    /// Short strings longer than 255 bytes are cut at 255 (callers check first).
    void ShortStr(std::string_view v);
    void LongStr(std::string_view v);
    void FieldTable(const Table& v);
    void Value(const FieldValue& v);

private:
    std::string& out;
};

/// One complete frame; `Payload` points into the decoder's buffer and is
/// valid until the next call to `FrameDecoder::Next` or `Append`.
struct Frame {
    std::uint8_t Type = 0;
    std::uint16_t Channel = 0;
    std::string_view Payload;
};

/// Splits a byte stream into frames.
class FrameDecoder {
public:
    void Append(std::string_view bytes);
    /// The next complete frame, nothing when more bytes are needed, or an
    /// error for a frame larger than `maxFrame` (whole frame, 0 = no limit
    /// beyond a hard cap; refused as soon as its size is read, so its bytes
    /// are never held) or one without its end octet.
    [[nodiscard]] base::Result<std::optional<Frame>> Next(std::uint32_t maxFrame);
    /// After `Next` failed: true when the frame was too large.
    [[nodiscard]] bool TooLarge() const { return tooLarge; }

private:
    std::string buffer;
    std::size_t consumed = 0;
    bool tooLarge = false;
};

/// Appends a frame of the given type and payload.
void AppendFrame(std::string& out, std::uint8_t type, std::uint16_t channel, std::string_view payload);
/// Appends a method frame: class id, method id, then the encoded arguments.
void AppendMethod(std::string& out, std::uint16_t channel, const method::Id& id, std::string_view args);
/// Appends a heartbeat frame.
void AppendHeartbeat(std::string& out);

/// A method frame's payload, split.
struct Method {
    std::uint16_t ClassId = 0;
    std::uint16_t MethodId = 0;
    std::string Args;

    [[nodiscard]] bool Is(const method::Id& id) const { return ClassId == id.Class && MethodId == id.Method; }
};
[[nodiscard]] std::optional<Method> DecodeMethod(std::string_view payload);

/// A basic content header.
struct ContentHeader {
    std::uint16_t ClassId = 0;
    std::uint64_t BodySize = 0;
    amqp::Properties Properties;
};
/// Fails with "frame could not be parsed", or with the table limit the
/// headers went beyond.
[[nodiscard]] base::Result<ContentHeader> DecodeContentHeader(std::string_view payload);
[[nodiscard]] std::string EncodeContentHeader(std::uint16_t classId, std::uint64_t bodySize, const Properties& p);

// Arguments of the methods this client reads.
struct ConnectionStart {
    std::uint8_t VersionMajor = 0, VersionMinor = 0;
    Table ServerProperties;
    std::string Mechanisms, Locales;
};
struct ConnectionTune {
    std::uint16_t ChannelMax = 0;
    std::uint32_t FrameMax = 0;
    std::uint16_t Heartbeat = 0;
};
struct CloseArgs {
    std::uint16_t ReplyCode = 0;
    std::string ReplyText;
    std::uint16_t ClassId = 0, MethodId = 0;
};
struct QueueDeclareOk {
    std::string Queue;
    std::uint32_t MessageCount = 0, ConsumerCount = 0;
};
struct BasicDeliver {
    std::string ConsumerTag;
    std::uint64_t DeliveryTag = 0;
    bool Redelivered = false;
    std::string Exchange, RoutingKey;
};
struct BasicCancel {
    std::string ConsumerTag;
    bool NoWait = false;
};

/// Fails as `DecodeContentHeader` does.
[[nodiscard]] base::Result<ConnectionStart> DecodeConnectionStart(std::string_view args);
[[nodiscard]] std::optional<ConnectionTune> DecodeConnectionTune(std::string_view args);
[[nodiscard]] std::optional<CloseArgs> DecodeClose(std::string_view args);
[[nodiscard]] std::optional<QueueDeclareOk> DecodeQueueDeclareOk(std::string_view args);
[[nodiscard]] std::optional<std::string> DecodeShortStrArg(std::string_view args);
[[nodiscard]] std::optional<BasicDeliver> DecodeBasicDeliver(std::string_view args);
[[nodiscard]] std::optional<BasicCancel> DecodeBasicCancel(std::string_view args);
[[nodiscard]] std::optional<bool> DecodeFlow(std::string_view args);

// Arguments of methods this client writes, read back by the state machine
// to keep its books (the prefetch window).
struct ConsumeArgs {
    std::string Queue, ConsumerTag;
    ConsumeOptions Options;
};
/// basic.ack and basic.nack: the delivery tag and the multiple flag.
struct AckArgs {
    std::uint64_t DeliveryTag = 0;
    bool Multiple = false;
};
[[nodiscard]] std::optional<QosOptions> DecodeQos(std::string_view args);
/// Everything but the arguments table.
[[nodiscard]] std::optional<ConsumeArgs> DecodeConsume(std::string_view args);
[[nodiscard]] std::optional<AckArgs> DecodeAck(std::string_view args);

// Arguments of the methods this client writes.
[[nodiscard]] std::string EncodeStartOk(const Table& clientProperties, std::string_view mechanism,
                                        std::string_view response, std::string_view locale);
[[nodiscard]] std::string EncodeTuneOk(std::uint16_t channelMax, std::uint32_t frameMax, std::uint16_t heartbeat);
[[nodiscard]] std::string EncodeConnectionOpen(std::string_view vhost);
[[nodiscard]] std::string EncodeClose(std::uint16_t code, std::string_view text, std::uint16_t classId,
                                      std::uint16_t methodId);
[[nodiscard]] std::string EncodeChannelOpen();
[[nodiscard]] std::string EncodeFlowOk(bool active);
[[nodiscard]] std::string EncodeExchangeDeclare(std::string_view name, std::string_view kind,
                                                const ExchangeOptions& options, const Table& args);
[[nodiscard]] std::string EncodeQueueDeclare(std::string_view name, const QueueOptions& options, const Table& args);
[[nodiscard]] std::string EncodeQueueBind(std::string_view queue, std::string_view exchange, std::string_view key,
                                          const BindOptions& options, const Table& args);
[[nodiscard]] std::string EncodeQos(const QosOptions& options);
[[nodiscard]] std::string EncodeConsume(std::string_view queue, std::string_view tag, const ConsumeOptions& options,
                                        const Table& args);
[[nodiscard]] std::string EncodeCancelOk(std::string_view tag);
/// basic.publish, neither mandatory nor immediate.
/// basic.publish's arguments; `mandatory`: the broker returns a message it
/// can route to no queue (basic.return) instead of dropping it.
[[nodiscard]] std::string EncodePublish(std::string_view exchange, std::string_view key, bool mandatory = false);
[[nodiscard]] std::string EncodeAck(std::uint64_t tag, bool multiple);
[[nodiscard]] std::string EncodeNack(std::uint64_t tag, const NackOptions& options);
/// confirm.select's arguments (its no-wait bit).
[[nodiscard]] std::string EncodeConfirmSelect(bool noWait);

}  // namespace amqp
