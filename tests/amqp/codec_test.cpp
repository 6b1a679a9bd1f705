// AMQP wire format: field tables, content headers, frames, method arguments.
#include <gtest/gtest.h>

#include "amqp/detail/codec.hpp"

namespace {

using amqp::FieldValue;
using amqp::Table;

// Checks the encoders and decoders against each other and against bytes written out by hand, with
// no broker involved. Values are written into a string through Writer or an Encode function and
// read back through Reader, FrameDecoder or a Decode function. Round trips show that both sides
// agree, while the literal bytes pin the layout itself, which a mistake shared by both sides would
// otherwise hide. Cut, oversized and malformed input must be refused, with the error text telling
// a limit from a parse failure.
std::string encodeTable(const Table& t) {
    std::string out;
    amqp::Writer(out).FieldTable(t);
    return out;
}

TEST(CodecTest, FieldTableRoundTrip) {
    auto inner = std::make_shared<Table>();
    (*inner)["connection.blocked"] = FieldValue{true};
    // One entry for each kind of value. The integers from 16 bits up do not fit the next smaller
    // type: -300 is beyond 8 bits, -70000 beyond 16 and -5000000000 beyond 32, so a value written
    // too narrow would come back changed.
    Table t;
    t["bool"] = FieldValue{false};
    t["i8"] = FieldValue{std::int8_t{-5}};
    t["i16"] = FieldValue{std::int16_t{-300}};
    t["i32"] = FieldValue{std::int32_t{-70000}};
    t["i64"] = FieldValue{std::int64_t{-5000000000}};
    // 1.5 and -2.25 are exact in binary, so the comparisons below can use plain equality.
    t["f"] = FieldValue{1.5f};
    t["d"] = FieldValue{-2.25};
    // The length is given because the text holds a zero byte; without it the string would end
    // after "h".
    t["s"] = FieldValue{std::string("h\0llo", 5)};
    t["a"] = FieldValue{std::vector<FieldValue>{FieldValue{std::int32_t{1}}, FieldValue{std::string("x")}}};
    t["t"] = FieldValue{inner};
    t["ts"] = FieldValue{std::uint64_t{1700000000}};
    t["v"] = FieldValue{};

    std::string bytes = encodeTable(t);
    amqp::Reader r(bytes);
    Table back;
    ASSERT_TRUE(r.FieldTable(back));
    // Nothing may be left over: the length written at the front has to match the bytes that
    // follow.
    EXPECT_EQ(r.Left(), 0u);
    ASSERT_EQ(back.size(), t.size());
    EXPECT_EQ(std::get<bool>(back["bool"].Value), false);
    EXPECT_EQ(std::get<std::int8_t>(back["i8"].Value), -5);
    EXPECT_EQ(std::get<std::int16_t>(back["i16"].Value), -300);
    EXPECT_EQ(std::get<std::int32_t>(back["i32"].Value), -70000);
    EXPECT_EQ(std::get<std::int64_t>(back["i64"].Value), -5000000000);
    EXPECT_EQ(std::get<float>(back["f"].Value), 1.5f);
    EXPECT_EQ(std::get<double>(back["d"].Value), -2.25);
    EXPECT_EQ(std::get<std::string>(back["s"].Value), std::string("h\0llo", 5));
    const auto& a = std::get<std::vector<FieldValue>>(back["a"].Value);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(std::get<std::int32_t>(a[0].Value), 1);
    EXPECT_EQ(std::get<std::string>(a[1].Value), "x");
    EXPECT_EQ(std::get<bool>(std::get<std::shared_ptr<Table>>(back["t"].Value)->at("connection.blocked").Value), true);
    EXPECT_EQ(std::get<std::uint64_t>(back["ts"].Value), 1700000000u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(back["v"].Value));
    // Every proper prefix is refused without reading past the end.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        // The cuts fall inside the four length bytes as well as inside the entries, so both a
        // short length and a short body are covered.
        amqp::Reader cut(std::string_view(bytes).substr(0, n));
        Table ignored;
        EXPECT_FALSE(cut.FieldTable(ignored)) << n;
    }
}

TEST(CodecTest, ReadsRabbitMQsOtherFieldTypes) {
    // 'B' unsigned 8, 'u' unsigned 16, 'i' unsigned 32, 'D' decimal, 'x' bytes.
    std::string body;
    // Appends one table entry by hand: a length byte, the key, then the value, whose first byte is
    // its type letter. The single length byte is enough for the short keys used here.
    auto add = [&](std::string_view key, std::string_view value) {
        body.push_back(static_cast<char>(key.size()));
        body += key;
        body += value;
    };
    add("B", std::string_view("B\xff", 2));
    add("u", std::string_view("u\xff\xff", 3));
    add("i", std::string_view("i\xff\xff\xff\xff", 5));
    // Scale 2, then 0x0000012c = 300, so the value is 300 / 10^2 = 3.0. The explicit length keeps
    // the zero bytes in the view.
    add("D", std::string_view("D\x02\x00\x00\x01\x2c", 6));  // 300 scaled by 2
    add("x", std::string_view("x\x00\x00\x00\x02hi", 7));
    std::string bytes;
    // The table length counts the entries only, not its own four bytes.
    amqp::Writer(bytes).U32(static_cast<std::uint32_t>(body.size()));
    bytes += body;
    amqp::Reader r(bytes);
    Table t;
    ASSERT_TRUE(r.FieldTable(t));
    // Unsigned values come back in the next wider signed type: 0xff is 255 in 16 bits but would be
    // -1 in 8. The next two lines check the same for 16 and 32 bits.
    EXPECT_EQ(std::get<std::int16_t>(t["B"].Value), 255);
    EXPECT_EQ(std::get<std::int32_t>(t["u"].Value), 65535);
    EXPECT_EQ(std::get<std::int64_t>(t["i"].Value), 4294967295);
    EXPECT_DOUBLE_EQ(std::get<double>(t["D"].Value), 3.0);
    EXPECT_EQ(std::get<std::string>(t["x"].Value), "hi");
}

TEST(CodecTest, RefusesUnknownTypesAndDeepNesting) {
    // Length 3, key length 1, "k", type "Z". The lengths are right, so the unknown type is the one
    // reason to refuse it.
    std::string unknown("\x00\x00\x00\x03\x01kZ", 7);
    Table t;
    EXPECT_FALSE(amqp::Reader(unknown).FieldTable(t));

    // 100 nested arrays: 'A' + length, innermost empty.
    std::string nested;
    // Each round wraps the previous bytes in 5 more, a letter and a four-byte length: 5, 10, up to
    // 500 bytes. All lengths are correct, so the depth alone causes the refusal.
    for (int i = 0; i < 100; ++i) {
        std::string outer = "A";
        amqp::Writer(outer).U32(static_cast<std::uint32_t>(nested.size()));
        nested = outer + nested;
    }
    FieldValue v;
    EXPECT_FALSE(amqp::Reader(nested).Value(v));
}

TEST(CodecTest, FieldTableLimits) {
    // Fields and array items are counted together, nested ones included.
    auto table = [](std::size_t fields, std::size_t items) {
        Table t;
        for (std::size_t i = 0; i < fields; ++i) t["f" + std::to_string(i)] = FieldValue{};
        // The list is a field too, so a table counts `fields` + 1 + `items`.
        t["list"] = FieldValue{std::vector<FieldValue>(items)};
        return encodeTable(t);
    };
    const std::size_t limit = amqp::MaxTableItems;
    struct Case {
        std::string bytes;
        std::string limitText;  // empty: read
    };
    // With the limit at 16384, the third case counts 8192 + 1 + 8191 = 16384 and is read, while
    // the last counts 8192 + 1 + 8192 = 16385 and is refused. The others reach the same two totals
    // with fields or items alone.
    const Case cases[] = {
        {table(limit - 1, 0), ""},
        {table(0, limit - 1), ""},
        {table(limit / 2, limit / 2 - 1), ""},
        {table(limit, 0), "field table too large: more than 16384 fields and items"},
        {table(limit / 2, limit / 2), "field table too large: more than 16384 fields and items"},
    };
    for (const auto& c : cases) {
        amqp::Reader r(c.bytes);
        Table back;
        EXPECT_EQ(r.FieldTable(back), c.limitText.empty()) << c.bytes.size();
        // Limit() stays empty after a successful read and names the limit after a refusal.
        EXPECT_EQ(r.Limit(), c.limitText);
    }
    // A malformed table names no limit; the headers of a content header
    // report the limit they went beyond.
    std::string unknown("\x00\x00\x00\x03\x01kZ", 7);
    amqp::Reader bad(unknown);
    Table t;
    EXPECT_FALSE(bad.FieldTable(t));
    EXPECT_EQ(bad.Limit(), "");
    amqp::Properties p;
    // The loop includes `limit` itself, which makes 16385 headers, one too many.
    for (std::size_t i = 0; i <= limit; ++i) p.Headers["h" + std::to_string(i)] = FieldValue{};
    auto h = amqp::DecodeContentHeader(amqp::EncodeContentHeader(60, 1, p));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), "field table too large: more than 16384 fields and items");
    // Just the class number 60 and nothing after it: too short, but beyond no limit, so the
    // general text is expected.
    h = amqp::DecodeContentHeader(std::string_view("\x00\x3c", 2));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), "frame could not be parsed");
}

TEST(CodecTest, ContentHeaderRoundTrip) {
    // The properties get values that differ from each other, so two fields swapped in the encoder
    // or decoder would show.
    amqp::Properties p;
    p.ContentType = "application/json";
    p.ContentEncoding = "utf-8";
    p.Headers["x-attempt"] = FieldValue{std::int32_t{3}};
    p.DeliveryMode = 2;
    p.Priority = 7;
    p.CorrelationId = "c";
    p.ReplyTo = "r";
    p.Expiration = "60000";
    p.MessageId = "m";
    p.Timestamp = 1700000000;
    p.Type = "login";
    p.UserId = "guest";
    p.AppId = "app";
    auto bytes = amqp::EncodeContentHeader(60, 12345, p);
    auto h = amqp::DecodeContentHeader(bytes);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ClassId, 60);
    EXPECT_EQ(h->BodySize, 12345u);
    EXPECT_EQ(h->Properties.ContentType, p.ContentType);
    EXPECT_EQ(h->Properties.ContentEncoding, p.ContentEncoding);
    EXPECT_EQ(std::get<std::int32_t>(h->Properties.Headers.at("x-attempt").Value), 3);
    EXPECT_EQ(h->Properties.DeliveryMode, 2);
    EXPECT_EQ(h->Properties.Priority, 7);
    EXPECT_EQ(h->Properties.CorrelationId, "c");
    EXPECT_EQ(h->Properties.ReplyTo, "r");
    EXPECT_EQ(h->Properties.Expiration, "60000");
    EXPECT_EQ(h->Properties.MessageId, "m");
    EXPECT_EQ(h->Properties.Timestamp, 1700000000u);
    EXPECT_EQ(h->Properties.Type, "login");
    EXPECT_EQ(h->Properties.UserId, "guest");
    EXPECT_EQ(h->Properties.AppId, "app");
    for (std::size_t n = 0; n < bytes.size(); ++n)
        EXPECT_FALSE(amqp::DecodeContentHeader(std::string_view(bytes).substr(0, n))) << n;

    auto empty = amqp::EncodeContentHeader(60, 0, {});
    // 2 + 2 + 8 + 2 = 14 bytes. An unset property takes no space; its flag bit stays clear.
    EXPECT_EQ(empty.size(), 14u);  // class, weight, size, flags: no properties
}

TEST(CodecTest, FrameDecoderSplitsAStreamFedByteByByte) {
    std::string stream;
    amqp::AppendMethod(stream, 0, amqp::method::ConnectionOpenOk, std::string_view("\x00", 1));
    amqp::AppendHeartbeat(stream);
    amqp::AppendFrame(stream, amqp::FrameBody, 7, "payload");
    amqp::FrameDecoder d;
    // Payloads are stored as copies, so later Append calls cannot change what was recorded.
    std::vector<std::tuple<int, int, std::string>> frames;
    for (char c : stream) {
        d.Append(std::string_view(&c, 1));
        // Next() has three outcomes: an error, an empty optional when more bytes are needed, or a
        // frame. It is called until empty, since one Append may complete more than one frame.
        while (true) {
            auto f = d.Next(4096);
            ASSERT_TRUE(f);
            if (!*f) break;
            frames.emplace_back((*f)->Type, (*f)->Channel, std::string((*f)->Payload));
        }
    }
    ASSERT_EQ(frames.size(), 3u);
    // A method payload starts with two 16-bit numbers: 0x000a = class 10 and 0x0029 = method 41,
    // followed here by the one argument byte.
    EXPECT_EQ(frames[0], std::make_tuple(1, 0, std::string("\x00\x0a\x00\x29\x00", 5)));
    EXPECT_EQ(frames[1], std::make_tuple(8, 0, std::string()));
    EXPECT_EQ(frames[2], std::make_tuple(3, 7, std::string("payload")));
}

TEST(CodecTest, FrameDecoderRefusesBadEndAndOversizeFrames) {
    std::string bad;
    amqp::AppendFrame(bad, amqp::FrameBody, 1, "abc");
    // The last byte of a frame is its fixed end marker, so this breaks the frame while its size
    // field stays right.
    bad.back() = 'x';
    amqp::FrameDecoder d;
    d.Append(bad);
    auto f = d.Next(4096);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Text(), "frame could not be parsed");
    EXPECT_FALSE(d.TooLarge());

    std::string big;
    amqp::AppendFrame(big, amqp::FrameBody, 1, std::string(5000, 'x'));
    amqp::FrameDecoder d2;
    // The 7 bytes are type (1), channel (2) and size (4). The total is known from them: 7 + 5000 +
    // 1 end byte = 5008. Refusing here means an oversized payload need not be buffered first.
    d2.Append(big.substr(0, 7));  // refused from the size field alone
    auto g = d2.Next(4096);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Text(), "frame too large: 5008 bytes, frame-max 4096");
    EXPECT_TRUE(d2.TooLarge());
}

TEST(CodecTest, MethodArguments) {
    std::string args = amqp::EncodeQueueDeclare("q", {.Durable = true, .AutoDelete = true}, {});
    amqp::Reader r(args);
    // Starts at 1 so that the 0 expected below must have come from the read.
    std::uint16_t reserved = 1;
    std::string name;
    std::uint8_t bits = 0;
    Table t;
    // The reads have to follow the wire order, and && stops at the first that fails.
    ASSERT_TRUE(r.U16(reserved) && r.ShortStr(name) && r.Bits(bits) && r.FieldTable(t));
    EXPECT_EQ(reserved, 0);
    EXPECT_EQ(name, "q");
    EXPECT_EQ(bits, 0b01010);  // durable, auto-delete

    // An eight-byte delivery tag, then a bit field in which 1 is multiple and 2 is requeue, hence
    // the final \x02. An Ack has just the multiple bit, so its last byte is \x01.
    EXPECT_EQ(amqp::EncodeNack(9, {.Requeue = true}), std::string("\0\0\0\0\0\0\0\x09\x02", 9));
    EXPECT_EQ(amqp::EncodeAck(1, true), std::string("\0\0\0\0\0\0\0\x01\x01", 9));

    std::string frame;
    amqp::AppendMethod(frame, 1, amqp::method::BasicNack, amqp::EncodeNack(9, {.Requeue = true}));
    amqp::FrameDecoder d;
    d.Append(frame);
    auto f = d.Next(4096);
    ASSERT_TRUE(f && *f);
    auto m = amqp::DecodeMethod((*f)->Payload);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ClassId, 60);
    EXPECT_EQ(m->MethodId, 120);
    EXPECT_TRUE(m->Is(amqp::method::BasicNack));

    auto close = amqp::DecodeClose(amqp::EncodeClose(200, "kthxbai", 0, 0));
    ASSERT_TRUE(close);
    EXPECT_EQ(close->ReplyCode, 200);
    EXPECT_EQ(close->ReplyText, "kthxbai");
    // Code 0x00c8 = 200, then a text length of 5 with only three bytes behind it.
    EXPECT_FALSE(amqp::DecodeClose(std::string_view("\x00\xc8\x05kth", 6)));
}

// Each named flag lands on its own bit of the protocol's bit field, in the
// protocol's order (which is not the order of the option fields).
TEST(CodecTest, EachOptionSetsItsOwnBit) {
    // The bit octet of arguments laid out as: reserved short, short strings,
    // the octet, then a table (the declarations, the binding, consume).
    auto bitsAfter = [](const std::string& args, int shortStrings) {
        amqp::Reader r(args);
        std::uint16_t reserved = 0;
        std::string text;
        std::uint8_t bits = 0;
        EXPECT_TRUE(r.U16(reserved));
        for (int i = 0; i < shortStrings; ++i) EXPECT_TRUE(r.ShortStr(text));
        EXPECT_TRUE(r.Bits(bits));
        return bits;
    };
    struct Case {
        const char* name;
        std::string args;
        int shortStrings;
        std::uint8_t bits;
    };
    const Case cases[] = {
        {"exchange none", amqp::EncodeExchangeDeclare("x", "topic", {}, {}), 2, 0},
        {"exchange durable", amqp::EncodeExchangeDeclare("x", "topic", {.Durable = true}, {}), 2, 0b00010},
        {"exchange auto-delete", amqp::EncodeExchangeDeclare("x", "topic", {.AutoDelete = true}, {}), 2, 0b00100},
        {"exchange internal", amqp::EncodeExchangeDeclare("x", "topic", {.Internal = true}, {}), 2, 0b01000},
        {"exchange no-wait", amqp::EncodeExchangeDeclare("x", "topic", {.NoWait = true}, {}), 2, 0b10000},
        {"queue none", amqp::EncodeQueueDeclare("q", {}, {}), 1, 0},
        {"queue durable", amqp::EncodeQueueDeclare("q", {.Durable = true}, {}), 1, 0b00010},
        {"queue exclusive", amqp::EncodeQueueDeclare("q", {.Exclusive = true}, {}), 1, 0b00100},
        {"queue auto-delete", amqp::EncodeQueueDeclare("q", {.AutoDelete = true}, {}), 1, 0b01000},
        {"queue no-wait", amqp::EncodeQueueDeclare("q", {.NoWait = true}, {}), 1, 0b10000},
        {"queue passive", amqp::EncodeQueueDeclare("q", {.Passive = true}, {}), 1, 0b00001},
        {"bind none", amqp::EncodeQueueBind("q", "x", "k", {}, {}), 3, 0},
        {"bind no-wait", amqp::EncodeQueueBind("q", "x", "k", {.NoWait = true}, {}), 3, 0b1},
        {"consume none", amqp::EncodeConsume("q", "t", {}, {}), 2, 0},
        {"consume no-local", amqp::EncodeConsume("q", "t", {.NoLocal = true}, {}), 2, 0b0001},
        {"consume no-ack", amqp::EncodeConsume("q", "t", {.AutoAck = true}, {}), 2, 0b0010},
        {"consume exclusive", amqp::EncodeConsume("q", "t", {.Exclusive = true}, {}), 2, 0b0100},
        {"consume no-wait", amqp::EncodeConsume("q", "t", {.NoWait = true}, {}), 2, 0b1000},
    };
    for (const auto& c : cases) EXPECT_EQ(bitsAfter(c.args, c.shortStrings), c.bits) << c.name;

    EXPECT_EQ(amqp::EncodeNack(3, {}), std::string("\0\0\0\0\0\0\0\x03\x00", 9));
    EXPECT_EQ(amqp::EncodeNack(3, {.Multiple = true}), std::string("\0\0\0\0\0\0\0\x03\x01", 9));
    EXPECT_EQ(amqp::EncodeQos({.PrefetchCount = 1}), std::string("\0\0\0\0\0\x01\x00", 7));
    EXPECT_EQ(amqp::EncodeConfirmSelect(false), std::string("\x00", 1));
    EXPECT_EQ(amqp::EncodeConfirmSelect(true), std::string("\x01", 1));
    EXPECT_EQ(amqp::EncodeQos({.PrefetchCount = 0x0102, .PrefetchSize = 0x03040506, .Global = true}),
              std::string("\x03\x04\x05\x06\x01\x02\x01", 7));
}

}  // namespace
