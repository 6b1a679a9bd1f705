// AMQP 0-9-1 wire format: frames, the basic content header and the
// arguments of the methods this client reads and writes, over the reader
// and writer of codec.cpp.
#include "amqp/detail/codec.hpp"

#include <fmt/format.h>

namespace amqp {
namespace {

// Frames larger than this are refused even when frame-max is 0 (unlimited).
constexpr std::size_t hardFrameCap = 64u << 20;
// Shared by the frame-end check and by `readFailure`, so a broken frame and a malformed argument
// list report the same text.
constexpr std::string_view parseFailure = "frame could not be parsed";

}  // namespace

// ---- Frames ----

void FrameDecoder::Append(std::string_view bytes) {
    // Drops the bytes already handed out only once they are at least half the buffer, so each
    // erase moves no more than it frees: with 1000 bytes buffered, 400 consumed stay in place,
    // while 500 are erased. Both the erase and the append can move the data, so payload views from
    // earlier `Next` calls end here.
    if (consumed > 0 && consumed >= buffer.size() / 2) {
        buffer.erase(0, consumed);
        consumed = 0;
    }
    buffer.append(bytes);
}

// Three outcomes: a frame, an empty optional when more bytes are needed, or an error. `consumed`
// advances only with a frame, so a partial frame is parsed again from its header on the next call,
// and a bad one stays at the front.
base::Result<std::optional<Frame>> FrameDecoder::Next(std::uint32_t maxFrame) {
    std::string_view rest = std::string_view(buffer).substr(consumed);
    // Type (1 byte), channel (2) and size (4) make up the 7-byte header; with that much present
    // the three reads below have their bytes, hence the ignored results.
    if (rest.size() < 7) return std::optional<Frame>{};
    Reader r(rest);
    Frame f;
    std::uint32_t size = 0;
    (void)r.U8(f.Type);
    (void)r.U16(f.Channel);
    (void)r.U32(size);
    // Widened before the addition, so that a size near the 32-bit maximum does not wrap to a small
    // total where `size_t` has 64 bits.
    std::size_t whole = std::size_t{size} + FrameOverhead;
    // The limit applies to the whole frame, overhead included, not to its payload. The hard cap
    // stands in only for 0; a nonzero `maxFrame` is taken as it is.
    std::size_t limit = maxFrame == 0 ? hardFrameCap : std::size_t{maxFrame};
    // Checked before waiting for the payload: the header alone is enough to refuse the frame, and
    // nothing is buffered towards a size that would be turned down anyway.
    if (whole > limit) {
        tooLarge = true;
        return base::Fail(fmt::format("frame too large: {} bytes, frame-max {}", whole, limit));
    }
    if (rest.size() < whole) return std::optional<Frame>{};
    // A wrong last byte means that the announced size and the data disagree, so where the next
    // frame starts is unknown too. The cast matters because plain `char` may be signed and would
    // then compare as negative.
    if (static_cast<std::uint8_t>(rest[whole - 1]) != FrameEnd) return base::Fail(std::string(parseFailure));
    // A view into `buffer`, not a copy: use it, or copy from it, before the next `Append`.
    f.Payload = rest.substr(7, size);
    consumed += whole;
    return std::optional<Frame>{f};
}

// Does not check the size against frame-max; that is up to the caller. `payload` must not point
// into `out`, whose storage may move as it grows.
void AppendFrame(std::string& out, std::uint8_t type, std::uint16_t channel, std::string_view payload) {
    Writer w(out);
    w.U8(type);
    w.U16(channel);
    w.U32(static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    w.U8(FrameEnd);
}

void AppendMethod(std::string& out, std::uint16_t channel, const method::Id& id, std::string_view args) {
    Writer w(out);
    w.U8(FrameMethod);
    w.U16(channel);
    // The size counts the class and method ids, 2 bytes each, as well as the arguments: 3 bytes of
    // arguments give a size of 7.
    w.U32(static_cast<std::uint32_t>(args.size() + 4));
    w.U16(id.Class);
    w.U16(id.Method);
    out.append(args);
    w.U8(FrameEnd);
}

void AppendHeartbeat(std::string& out) { AppendFrame(out, FrameHeartbeat, 0, {}); }

// Splits off the ids and leaves the arguments undecoded. A payload of exactly 4 bytes is a method
// without arguments; a shorter one is refused.
std::optional<Method> DecodeMethod(std::string_view payload) {
    Reader r(payload);
    Method m;
    if (!r.U16(m.ClassId) || !r.U16(m.MethodId)) return std::nullopt;
    // Copied, so that the method outlives the decoder's buffer, which the payload may point into.
    m.Args.assign(payload.substr(4));
    return m;
}

// ---- Content header ----

namespace {
// Flags run from bit 15 downwards in the order in which the property values follow on the wire.
// The chains of ifs in the decoder and the encoder below must keep that order, or values land in
// the wrong properties.
constexpr std::uint16_t flagContentType = 1u << 15, flagContentEncoding = 1u << 14, flagHeaders = 1u << 13,
                        flagDeliveryMode = 1u << 12, flagPriority = 1u << 11, flagCorrelationId = 1u << 10,
                        flagReplyTo = 1u << 9, flagExpiration = 1u << 8, flagMessageId = 1u << 7,
                        flagTimestamp = 1u << 6, flagType = 1u << 5, flagUserId = 1u << 4, flagAppId = 1u << 3,
                        flagClusterId = 1u << 2;
}  // namespace

namespace {
// Why `r` failed, as an error.
base::Error readFailure(const Reader& r) {
    // A limit named by the reader is the more precise cause and wins; without one, the general
    // parse failure is reported.
    return base::Error(std::string(r.Limit().empty() ? parseFailure : r.Limit()));
}
}  // namespace

base::Result<ContentHeader> DecodeContentHeader(std::string_view payload) {
    Reader r(payload);
    ContentHeader h;
    std::uint16_t weight = 0, flags = 0;
    if (!r.U16(h.ClassId) || !r.U16(weight) || !r.U64(h.BodySize) || !r.U16(flags)) return base::Fail(readFailure(r));
    // Continuation flag words (bit 0) carry no properties of class basic.
    std::uint16_t more = flags;
    // Bit 0 says that another flag word follows. Flags 0x8001 followed by 0x0000 read one extra
    // word, then the content type. `flags` keeps the first word, and each turn uses up 2 bytes, so
    // the loop ends with the payload at the latest.
    while ((more & 1u) != 0) {
        if (!r.U16(more)) return base::Fail(readFailure(r));
    }
    auto& p = h.Properties;
    std::string ignored;
    // Once a read fails, `ok` short-circuits the remaining ones, so nothing is read from a wrong
    // position and the error describes the first failure.
    bool ok = true;
    if (flags & flagContentType) ok = ok && r.ShortStr(p.ContentType);
    if (flags & flagContentEncoding) ok = ok && r.ShortStr(p.ContentEncoding);
    if (flags & flagHeaders) ok = ok && r.FieldTable(p.Headers);
    if (flags & flagDeliveryMode) ok = ok && r.U8(p.DeliveryMode);
    if (flags & flagPriority) ok = ok && r.U8(p.Priority);
    if (flags & flagCorrelationId) ok = ok && r.ShortStr(p.CorrelationId);
    if (flags & flagReplyTo) ok = ok && r.ShortStr(p.ReplyTo);
    if (flags & flagExpiration) ok = ok && r.ShortStr(p.Expiration);
    if (flags & flagMessageId) ok = ok && r.ShortStr(p.MessageId);
    if (flags & flagTimestamp) ok = ok && r.U64(p.Timestamp);
    if (flags & flagType) ok = ok && r.ShortStr(p.Type);
    if (flags & flagUserId) ok = ok && r.ShortStr(p.UserId);
    if (flags & flagAppId) ok = ok && r.ShortStr(p.AppId);
    // Read only to step over it; the value is not passed on.
    if (flags & flagClusterId) ok = ok && r.ShortStr(ignored);
    if (!ok) return base::Fail(readFailure(r));
    return h;
}

// An empty string or table, or a 0, counts as absent: its flag stays clear and no value is
// written, so an explicit priority of 0 cannot be sent. All flags are gathered first because their
// word precedes the values. A content type with delivery mode 2 gives 0x8000 | 0x1000 = 0x9000,
// then the string, then the byte 2.
std::string EncodeContentHeader(std::uint16_t classId, std::uint64_t bodySize, const Properties& p) {
    std::string out;
    Writer w(out);
    std::uint16_t flags = 0;
    if (!p.ContentType.empty()) flags |= flagContentType;
    if (!p.ContentEncoding.empty()) flags |= flagContentEncoding;
    if (!p.Headers.empty()) flags |= flagHeaders;
    if (p.DeliveryMode != 0) flags |= flagDeliveryMode;
    if (p.Priority != 0) flags |= flagPriority;
    if (!p.CorrelationId.empty()) flags |= flagCorrelationId;
    if (!p.ReplyTo.empty()) flags |= flagReplyTo;
    if (!p.Expiration.empty()) flags |= flagExpiration;
    if (!p.MessageId.empty()) flags |= flagMessageId;
    if (p.Timestamp != 0) flags |= flagTimestamp;
    if (!p.Type.empty()) flags |= flagType;
    if (!p.UserId.empty()) flags |= flagUserId;
    if (!p.AppId.empty()) flags |= flagAppId;
    w.U16(classId);
    // The weight field, which the decoder reads and drops.
    w.U16(0);
    w.U64(bodySize);
    w.U16(flags);
    if (flags & flagContentType) w.ShortStr(p.ContentType);
    if (flags & flagContentEncoding) w.ShortStr(p.ContentEncoding);
    if (flags & flagHeaders) w.FieldTable(p.Headers);
    if (flags & flagDeliveryMode) w.U8(p.DeliveryMode);
    if (flags & flagPriority) w.U8(p.Priority);
    if (flags & flagCorrelationId) w.ShortStr(p.CorrelationId);
    if (flags & flagReplyTo) w.ShortStr(p.ReplyTo);
    if (flags & flagExpiration) w.ShortStr(p.Expiration);
    if (flags & flagMessageId) w.ShortStr(p.MessageId);
    if (flags & flagTimestamp) w.U64(p.Timestamp);
    if (flags & flagType) w.ShortStr(p.Type);
    if (flags & flagUserId) w.ShortStr(p.UserId);
    if (flags & flagAppId) w.ShortStr(p.AppId);
    return out;
}

// ---- Method arguments read ----

base::Result<ConnectionStart> DecodeConnectionStart(std::string_view args) {
    Reader r(args);
    ConnectionStart s;
    // Fields are read in wire order and the first failure stops the chain. Unlike most argument
    // decoders here, this one returns an error with a text, so a limit hit inside the server's
    // table can be reported.
    if (!r.U8(s.VersionMajor) || !r.U8(s.VersionMinor) || !r.FieldTable(s.ServerProperties) ||
        !r.LongStr(s.Mechanisms) || !r.LongStr(s.Locales))
        return base::Fail(readFailure(r));
    return s;
}

std::optional<ConnectionTune> DecodeConnectionTune(std::string_view args) {
    Reader r(args);
    ConnectionTune t;
    if (!r.U16(t.ChannelMax) || !r.U32(t.FrameMax) || !r.U16(t.Heartbeat)) return std::nullopt;
    return t;
}

std::optional<CloseArgs> DecodeClose(std::string_view args) {
    Reader r(args);
    CloseArgs c;
    if (!r.U16(c.ReplyCode) || !r.ShortStr(c.ReplyText) || !r.U16(c.ClassId) || !r.U16(c.MethodId))
        return std::nullopt;
    return c;
}

std::optional<QueueDeclareOk> DecodeQueueDeclareOk(std::string_view args) {
    Reader r(args);
    QueueDeclareOk q;
    if (!r.ShortStr(q.Queue) || !r.U32(q.MessageCount) || !r.U32(q.ConsumerCount)) return std::nullopt;
    return q;
}

std::optional<std::string> DecodeShortStrArg(std::string_view args) {
    Reader r(args);
    std::string s;
    // Only the leading string is read; anything after it is left unexamined.
    if (!r.ShortStr(s)) return std::nullopt;
    return s;
}

std::optional<BasicDeliver> DecodeBasicDeliver(std::string_view args) {
    Reader r(args);
    BasicDeliver d;
    std::uint8_t bits = 0;
    if (!r.ShortStr(d.ConsumerTag) || !r.U64(d.DeliveryTag) || !r.Bits(bits) || !r.ShortStr(d.Exchange) ||
        !r.ShortStr(d.RoutingKey))
        return std::nullopt;
    d.Redelivered = (bits & 1) != 0;
    return d;
}

std::optional<BasicCancel> DecodeBasicCancel(std::string_view args) {
    Reader r(args);
    BasicCancel c;
    std::uint8_t bits = 0;
    if (!r.ShortStr(c.ConsumerTag) || !r.Bits(bits)) return std::nullopt;
    c.NoWait = (bits & 1) != 0;
    return c;
}

std::optional<bool> DecodeFlow(std::string_view args) {
    Reader r(args);
    std::uint8_t bits = 0;
    if (!r.Bits(bits)) return std::nullopt;
    return (bits & 1) != 0;
}

// Reads back what `EncodeQos` writes; change the two together.
std::optional<QosOptions> DecodeQos(std::string_view args) {
    Reader r(args);
    QosOptions q;
    std::uint8_t bits = 0;
    if (!r.U32(q.PrefetchSize) || !r.U16(q.PrefetchCount) || !r.Bits(bits)) return std::nullopt;
    q.Global = (bits & 1) != 0;
    return q;
}

std::optional<ConsumeArgs> DecodeConsume(std::string_view args) {
    Reader r(args);
    ConsumeArgs c;
    std::uint16_t reserved = 0;
    std::uint8_t bits = 0;
    if (!r.U16(reserved) || !r.ShortStr(c.Queue) || !r.ShortStr(c.ConsumerTag) || !r.Bits(bits)) return std::nullopt;
    // The masks follow the flag order in `EncodeConsume`: no-local 1, auto-ack 2, exclusive 4,
    // no-wait 8. A byte of 6 means auto-ack and exclusive. The argument table after it is not
    // read.
    c.Options = {.AutoAck = (bits & 2) != 0, .Exclusive = (bits & 4) != 0, .NoLocal = (bits & 1) != 0,
                 .NoWait = (bits & 8) != 0};
    return c;
}

std::optional<AckArgs> DecodeAck(std::string_view args) {
    Reader r(args);
    AckArgs a;
    std::uint8_t bits = 0;
    if (!r.U64(a.DeliveryTag) || !r.Bits(bits)) return std::nullopt;
    a.Multiple = (bits & 1) != 0;
    return a;
}

// ---- Method arguments written ----

namespace {
// Packs flags into one byte, the first in the lowest bit: {false, true, false, true} gives 2 + 8 =
// 10. The order in each call is therefore the wire order, and false flags must be listed to hold
// their place. A ninth flag would be cut off by the cast.
std::uint8_t bits(std::initializer_list<bool> flags) {
    std::uint8_t v = 0;
    int i = 0;
    for (bool f : flags) {
        if (f) v = static_cast<std::uint8_t>(v | (1u << i));
        ++i;
    }
    return v;
}
}  // namespace

std::string EncodeStartOk(const Table& clientProperties, std::string_view mechanism, std::string_view response,
                          std::string_view locale) {
    std::string out;
    Writer w(out);
    w.FieldTable(clientProperties);
    w.ShortStr(mechanism);
    w.LongStr(response);
    w.ShortStr(locale);
    return out;
}

std::string EncodeTuneOk(std::uint16_t channelMax, std::uint32_t frameMax, std::uint16_t heartbeat) {
    std::string out;
    Writer w(out);
    w.U16(channelMax);
    w.U32(frameMax);
    w.U16(heartbeat);
    return out;
}

std::string EncodeConnectionOpen(std::string_view vhost) {
    std::string out;
    Writer w(out);
    w.ShortStr(vhost);
    // This empty string and the zero byte after it are reserved fields; they carry nothing but
    // must be present.
    w.ShortStr("");
    w.U8(0);
    return out;
}

std::string EncodeClose(std::uint16_t code, std::string_view text, std::uint16_t classId, std::uint16_t methodId) {
    std::string out;
    Writer w(out);
    w.U16(code);
    w.ShortStr(text);
    w.U16(classId);
    w.U16(methodId);
    return out;
}

std::string EncodeChannelOpen() {
    std::string out;
    Writer(out).ShortStr("");
    return out;
}

std::string EncodeFlowOk(bool active) {
    std::string out;
    Writer(out).U8(active ? 1 : 0);
    return out;
}

std::string EncodeExchangeDeclare(std::string_view name, std::string_view kind, const ExchangeOptions& options,
                                  const Table& args) {
    // Never set, yet listed below so that durable stays at bit 1.
    constexpr bool passive = false;
    std::string out;
    Writer w(out);
    // A reserved 16-bit field that comes before the names; the queue, consume and publish encoders
    // write it too.
    w.U16(0);
    w.ShortStr(name);
    w.ShortStr(kind);
    w.U8(bits({passive, options.Durable, options.AutoDelete, options.Internal, options.NoWait}));
    w.FieldTable(args);
    return out;
}

std::string EncodeQueueDeclare(std::string_view name, const QueueOptions& options, const Table& args) {
    std::string out;
    Writer w(out);
    w.U16(0);
    w.ShortStr(name);
    // Exclusive sits between durable and auto-delete here, so the bits differ from an exchange's:
    // durable with auto-delete is 2 + 8 = 10, against 2 + 4 = 6 there.
    w.U8(bits({options.Passive, options.Durable, options.Exclusive, options.AutoDelete, options.NoWait}));
    w.FieldTable(args);
    return out;
}

std::string EncodeQueueBind(std::string_view queue, std::string_view exchange, std::string_view key,
                            const BindOptions& options, const Table& args) {
    std::string out;
    Writer w(out);
    w.U16(0);
    w.ShortStr(queue);
    w.ShortStr(exchange);
    w.ShortStr(key);
    w.U8(bits({options.NoWait}));
    w.FieldTable(args);
    return out;
}

std::string EncodeQos(const QosOptions& options) {
    std::string out;
    Writer w(out);
    w.U32(options.PrefetchSize);
    w.U16(options.PrefetchCount);
    w.U8(bits({options.Global}));
    return out;
}

std::string EncodeConsume(std::string_view queue, std::string_view tag, const ConsumeOptions& options,
                          const Table& args) {
    std::string out;
    Writer w(out);
    w.U16(0);
    w.ShortStr(queue);
    w.ShortStr(tag);
    // `DecodeConsume` takes this byte apart with fixed masks, so a change of order here has to be
    // made there as well.
    w.U8(bits({options.NoLocal, options.AutoAck, options.Exclusive, options.NoWait}));
    w.FieldTable(args);
    return out;
}

std::string EncodeCancelOk(std::string_view tag) {
    std::string out;
    Writer(out).ShortStr(tag);
    return out;
}

std::string EncodePublish(std::string_view exchange, std::string_view key, bool mandatory) {
    constexpr bool immediate = false;
    std::string out;
    Writer w(out);
    w.U16(0);
    w.ShortStr(exchange);
    w.ShortStr(key);
    // Mandatory is bit 0; immediate holds bit 1 and stays clear, so the byte is 1 or 0.
    w.U8(bits({mandatory, immediate}));
    return out;
}

std::string EncodeAck(std::uint64_t tag, bool multiple) {
    std::string out;
    Writer w(out);
    w.U64(tag);
    w.U8(bits({multiple}));
    return out;
}

std::string EncodeNack(std::uint64_t tag, const NackOptions& options) {
    std::string out;
    Writer w(out);
    w.U64(tag);
    // Requeue alone gives 2, and together with multiple 3.
    w.U8(bits({options.Multiple, options.Requeue}));
    return out;
}

std::string EncodeConfirmSelect(bool noWait) {
    std::string out;
    // With no-wait set the broker sends no confirm.select-ok, so there is no reply to wait for.
    Writer(out).U8(noWait ? 1 : 0);
    return out;
}

}  // namespace amqp
