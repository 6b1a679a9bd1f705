// The connection state machine fed scripted broker bytes: handshake values,
// tuning, stage failures, channel traffic, content assembly and closes.
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include <fmt/format.h>

#include "amqp/detail/codec.hpp"
#include "amqp/detail/machine.hpp"

namespace {

using amqp::Event;
namespace method = amqp::method;
namespace event = amqp::event;

// Plays the broker without a socket: small builders encode broker frames, Feed hands their bytes
// to the machine, and its two results are then read back. Bytes meant for the broker collect in
// Output(), which drain() decodes into Sent records; news for the client collects in Events(),
// which events() takes. Both calls empty what they read, so a test sees only what happened since
// the last one. Handshake steps must come in order: Begin, start, tune, open-ok, then OpenChannel
// and its open-ok. Tests past the handshake mostly start from opened() or tunedTo(), which do this
// and discard the traffic it caused.
struct Sent {
    std::uint8_t type = 0;
    std::uint16_t channel = 0;
    amqp::Method method;
    std::size_t size = 0;  // the whole frame
};

// Frames the client queued since the last call.
std::vector<Sent> drain(amqp::Machine& m) {
    std::string out;
    // Swapping takes the bytes and leaves the machine's buffer empty, so a later drain does not
    // decode the same frames again.
    out.swap(m.Output());
    // Begin queues the 8-byte protocol header, which is not a frame; left in place, the decoder
    // would read its 'A' as a frame type.
    if (out.starts_with("AMQP")) out.erase(0, 8);
    amqp::FrameDecoder d;
    d.Append(out);
    std::vector<Sent> sent;
    while (true) {
        auto f = d.Next(0);
        EXPECT_TRUE(f);
        // Stops either on a decoding error, which the line above has already recorded as a
        // failure, or when no whole frame is left.
        if (!f || !*f) break;
        Sent s{(*f)->Type, (*f)->Channel, {}, (*f)->Payload.size() + amqp::FrameOverhead};
        // Only method frames carry a class and method id; for headers, bodies and heartbeats the
        // method field keeps its default value.
        if (s.type == amqp::FrameMethod) s.method = *amqp::DecodeMethod((*f)->Payload);
        sent.push_back(std::move(s));
    }
    return sent;
}

// Moves the queued events out, then clears the queue, because the moved-from elements would
// otherwise still be there for the next call.
std::vector<Event> events(amqp::Machine& m) {
    std::vector<Event> out(std::make_move_iterator(m.Events().begin()), std::make_move_iterator(m.Events().end()));
    m.Events().clear();
    return out;
}

std::string methodFrame(std::uint16_t ch, const amqp::method::Id& id, std::string_view args = {}) {
    std::string s;
    amqp::AppendMethod(s, ch, id, args);
    return s;
}

std::string start(std::string_view mechanisms) {
    std::string a;
    amqp::Writer w(a);
    // Protocol version 0-9 comes first, as major and minor byte, followed by an empty server
    // properties table, the space-separated mechanisms and the locales.
    w.U8(0);
    w.U8(9);
    w.FieldTable({});
    w.LongStr(mechanisms);
    w.LongStr("en_US");
    return methodFrame(0, method::ConnectionStart, a);
}

std::string tune(std::uint16_t channelMax, std::uint32_t frameMax, std::uint16_t heartbeat) {
    // Tune and tune-ok share one argument layout, so the client's own tune-ok encoder can build
    // the broker's proposal.
    return methodFrame(0, method::ConnectionTune, amqp::EncodeTuneOk(channelMax, frameMax, heartbeat));
}

// The only argument is a reserved short string, empty here and so a single zero length byte. The
// explicit length keeps that byte, since a plain literal would end at it.
std::string openOk() { return methodFrame(0, method::ConnectionOpenOk, std::string_view("\0", 1)); }

std::string deliver(std::uint16_t ch, std::string_view tag, std::uint64_t dtag, std::string_view key) {
    std::string a;
    amqp::Writer w(a);
    w.ShortStr(tag);
    w.U64(dtag);
    // The redelivered flag, off.
    w.U8(0);
    w.ShortStr("ex");
    w.ShortStr(key);
    return methodFrame(ch, method::BasicDeliver, a);
}

std::string header(std::uint16_t ch, std::uint64_t size) {
    std::string s;
    // 60 is the class id of basic. The size is what the header announces; the test chooses the
    // body frames separately, so the two can be made to disagree.
    amqp::AppendFrame(s, amqp::FrameHeader, ch, amqp::EncodeContentHeader(60, size, {}));
    return s;
}

std::string body(std::uint16_t ch, std::string_view b) {
    std::string s;
    amqp::AppendFrame(s, amqp::FrameBody, ch, b);
    return s;
}

amqp::ClientSettings settings() {
    amqp::ClientSettings s;
    s.Username = "alice";
    s.Password = "pw";
    s.Vhost = "prod";
    return s;
}

// A machine past connection.open-ok with channel 1 open.
amqp::Machine opened() {
    amqp::Machine m(settings());
    m.Begin();
    m.Feed(start("PLAIN"));
    m.Feed(tune(0, 131072, 60));
    m.Feed(openOk());
    EXPECT_TRUE(m.IsOpen());
    EXPECT_TRUE(m.OpenChannel(1));
    // Channel.open-ok carries a reserved long string, so its empty form is a four-byte zero
    // length.
    m.Feed(methodFrame(1, method::ChannelOpenOk, std::string_view("\0\0\0\0", 4)));
    // Handshake frames and the Opened event are thrown away here, which lets tests count frames
    // and events from zero.
    drain(m);
    events(m);
    return m;
}

TEST(MachineTest, HandshakeSendsTheAgreedValues) {
    amqp::Machine m(settings());
    m.Begin();
    EXPECT_EQ(m.Output(), std::string("AMQP\x00\x00\x09\x01", 8));
    // PLAIN is second in the list, so the machine has to search the offered mechanisms rather than
    // take the first.
    EXPECT_EQ(m.Feed(start("AMQPLAIN PLAIN")), 1u);
    auto sent = drain(m);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].method.Is(method::ConnectionStartOk));
    amqp::Reader r(sent[0].method.Args);
    amqp::Table props;
    std::string mechanism, response, locale;
    ASSERT_TRUE(r.FieldTable(props) && r.ShortStr(mechanism) && r.LongStr(response) && r.ShortStr(locale));
    EXPECT_TRUE(std::holds_alternative<std::string>(props.at("product").Value));
    EXPECT_TRUE(std::holds_alternative<std::string>(props.at("version").Value));
    auto caps = std::get<std::shared_ptr<amqp::Table>>(props.at("capabilities").Value);
    EXPECT_EQ(std::get<bool>(caps->at("connection.blocked").Value), true);
    EXPECT_EQ(std::get<bool>(caps->at("consumer_cancel_notify").Value), true);
    EXPECT_EQ(mechanism, "PLAIN");
    // A PLAIN response is an empty authorization id, NUL, user, NUL, password: 1 + 5 + 1 + 2 = 9
    // bytes.
    EXPECT_EQ(response, std::string("\0alice\0pw", 9));
    EXPECT_EQ(locale, "en_US");

    m.Feed(tune(0, 131072, 60));
    sent = drain(m);
    // Tune is answered with two frames at once: tune-ok, then connection.open without waiting for
    // anything in between.
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_TRUE(sent[1].method.Is(method::ConnectionOpen));
    amqp::Reader open(sent[1].method.Args);
    std::string vhost;
    ASSERT_TRUE(open.ShortStr(vhost));
    EXPECT_EQ(vhost, "prod");
    // Opened must not be reported yet: the broker can still refuse the vhost until its open-ok
    // arrives.
    EXPECT_TRUE(events(m).empty());
    m.Feed(openOk());
    auto ev = events(m);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<event::Opened>(ev[0]));
    EXPECT_TRUE(m.IsOpen());
}

// A channel-max of 0 means no limit and becomes 2047, while other values are taken as proposed,
// even 65535. Frame-max is capped at 131072, with 0 treated as no limit. Heartbeat is capped at 10
// seconds and 0 also becomes 10, so the client never agrees to run without one. The proposal (1,
// 0, 11) therefore gives (1, 131072, 10).
TEST(MachineTest, TuneOkFollowsTheBrokersProposals) {
    struct Case {
        std::uint16_t channelMax;
        std::uint32_t frameMax;
        std::uint16_t heartbeat;
        std::uint16_t wantChannelMax;
        std::uint32_t wantFrameMax;
        std::uint16_t wantHeartbeat;
    };
    const Case cases[] = {
        {2047, 131072, 60, 2047, 131072, 10},
        {0, 131072, 0, 2047, 131072, 10},
        {100, 8192, 5, 100, 8192, 5},
        {65535, 4096, 10, 65535, 4096, 10},
        // No limit, or more than we take: 128 KiB.
        {1, 0, 11, 1, 131072, 10},
        {2047, 131073, 60, 2047, 131072, 10},
        {2047, 0xffffffff, 60, 2047, 131072, 10},
    };
    for (const auto& c : cases) {
        amqp::Machine m(settings());
        m.Begin();
        m.Feed(start("PLAIN"));
        // Removes the protocol header and start-ok, so that sent[0] below is tune-ok.
        drain(m);
        m.Feed(tune(c.channelMax, c.frameMax, c.heartbeat));
        auto sent = drain(m);
        ASSERT_FALSE(sent.empty());
        ASSERT_TRUE(sent[0].method.Is(method::ConnectionTuneOk));
        auto ok = amqp::DecodeConnectionTune(sent[0].method.Args);
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->ChannelMax, c.wantChannelMax) << c.channelMax;
        EXPECT_EQ(ok->FrameMax, c.wantFrameMax) << c.frameMax;
        EXPECT_EQ(ok->Heartbeat, c.wantHeartbeat) << c.heartbeat;
        // The machine's own settings must equal what it told the broker, or the two sides would
        // work to different limits.
        EXPECT_EQ(m.Tuning().Heartbeat, c.wantHeartbeat);
        EXPECT_EQ(m.Tuning().FrameMax, c.wantFrameMax);
    }
}

// What is reported depends on how far the handshake got. Before start-ok a transport error keeps
// its own text with code 501. After start-ok a close or a lost transport is reported as refused
// credentials, and after tune-ok as a refused vhost, both with 403. The broker's or transport's
// own wording is replaced in those two stages.
TEST(MachineTest, HandshakeFailuresByStage) {
    struct Case {
        const char* name;
        std::function<void(amqp::Machine&)> script;
        int code;
        std::string reason;
    };
    // The same close frame is used in two stages, so the different reasons expected below can only
    // come from the machine's state, not from the frame.
    auto closeFrame = methodFrame(0, method::ConnectionClose, amqp::EncodeClose(403, "ACCESS_REFUSED", 10, 40));
    // PLAINX in the first case checks that mechanism names are compared whole; a substring search
    // would find PLAIN in it and carry on.
    const Case cases[] = {
        {"no PLAIN", [](amqp::Machine& m) { m.Feed(start("AMQPLAIN EXTERNAL PLAINX")); }, 403,
         "SASL could not negotiate a shared mechanism"},
        {"eof before start", [](amqp::Machine& m) { m.TransportFailed("EOF"); }, 501, "EOF"},
        {"eof after start-ok",
         [](amqp::Machine& m) {
             m.Feed(start("PLAIN"));
             m.TransportFailed("EOF");
         },
         403, "username or password not allowed"},
        {"close after start-ok",
         [&](amqp::Machine& m) {
             m.Feed(start("PLAIN"));
             m.Feed(closeFrame);
         },
         403, "username or password not allowed"},
        {"close on open",
         [&](amqp::Machine& m) {
             m.Feed(start("PLAIN"));
             m.Feed(tune(0, 0, 0));
             m.Feed(closeFrame);
         },
         403, "no access to this vhost"},
        {"timeout on open",
         [&](amqp::Machine& m) {
             m.Feed(start("PLAIN"));
             m.Feed(tune(0, 0, 0));
             m.TransportFailed("read tcp a->b: i/o timeout");
         },
         403, "no access to this vhost"},
        {"wrong method first", [&](amqp::Machine& m) { m.Feed(tune(0, 0, 0)); }, 503, "unexpected command received"},
    };
    for (const auto& c : cases) {
        amqp::Machine m(settings());
        m.Begin();
        c.script(m);
        auto ev = events(m);
        ASSERT_FALSE(ev.empty()) << c.name;
        const auto* ended = std::get_if<event::ConnectionEnded>(&ev.back());
        ASSERT_NE(ended, nullptr) << c.name;
        EXPECT_EQ(ended->Code, c.code) << c.name;
        EXPECT_EQ(ended->Reason, c.reason) << c.name;
        EXPECT_TRUE(m.Ended()) << c.name;
    }
}

TEST(MachineTest, AssemblesDeliveriesFromMethodHeaderAndBodyFrames) {
    auto m = opened();
    // The header announces 11 bytes and the two bodies bring 5 + 5 = 10, so the delivery is still
    // incomplete and nothing may be reported.
    m.Feed(deliver(1, "ctag-1", 7, "login.new") + header(1, 11) + body(1, "hello") + body(1, " worl"));
    EXPECT_TRUE(events(m).empty());
    // The last byte completes the first delivery. The second announces 0 bytes and is complete at
    // its header, with no body frame to wait for.
    m.Feed(body(1, "d") + deliver(1, "ctag-1", 8, "login.err") + header(1, 0));
    auto ev = events(m);
    ASSERT_EQ(ev.size(), 2u);
    const auto* first = std::get_if<event::Deliver>(&ev[0]);
    const auto* second = std::get_if<event::Deliver>(&ev[1]);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->Channel, 1);
    EXPECT_EQ(first->Delivery.ConsumerTag, "ctag-1");
    EXPECT_EQ(first->Delivery.DeliveryTag, 7u);
    EXPECT_EQ(first->Delivery.RoutingKey, "login.new");
    EXPECT_EQ(first->Delivery.Exchange, "ex");
    EXPECT_EQ(first->Delivery.Body, "hello world");
    EXPECT_EQ(second->Delivery.DeliveryTag, 8u);
    EXPECT_EQ(second->Delivery.Body, "");
    EXPECT_TRUE(drain(m).empty());  // nothing to answer
}

// Content has to arrive as method, header, then bodies on one open channel. Breaking that order
// gives 505, a channel that is not open gives 504, and bytes that cannot be read as a valid frame
// or method give 501.
TEST(MachineTest, ProtocolViolationsEndTheConnection) {
    struct Case {
        const char* name;
        std::string bytes;
        int code;
        std::string reason;
    };
    std::string channelZeroHeader = header(0, 1);
    std::string badEnd = body(1, "x");
    // The last byte of a frame is its end marker. This body also lacks a header, which alone would
    // give 505; the expected 501 shows that framing is checked before content order.
    badEnd.back() = '\0';
    // The oversized case has 131072 payload bytes plus 8 of framing, hence 131080 in its reason.
    // The truncated deliver holds a length byte promising a 5-byte tag and then ends.
    const Case cases[] = {
        {"header on channel 0", channelZeroHeader, 505, "unexpected frame received"},
        {"frame for a channel not open", methodFrame(3, method::BasicAck, amqp::EncodeAck(1, false)), 504,
         "channel/connection is not open"},
        {"body without header", body(1, "x"), 505, "unexpected frame received"},
        {"method inside content", deliver(1, "t", 1, "k") + methodFrame(1, method::BasicQosOk), 505,
         "unexpected frame received"},
        {"body longer than announced", deliver(1, "t", 1, "k") + header(1, 1) + body(1, "xy"), 505,
         "unexpected frame received"},
        {"bad frame end", badEnd, 501, "frame could not be parsed"},
        {"frame over frame-max", body(1, std::string(131072, 'x')), 501, "frame too large: 131080 bytes, frame-max 131072"},
        {"truncated deliver", methodFrame(1, method::BasicDeliver, "\x05"), 501, "frame could not be parsed"},
    };
    for (const auto& c : cases) {
        // An ended connection cannot be used again, so the cases each need a fresh machine.
        auto m = opened();
        m.Feed(c.bytes);
        auto ev = events(m);
        ASSERT_FALSE(ev.empty()) << c.name;
        const auto* ended = std::get_if<event::ConnectionEnded>(&ev.back());
        ASSERT_NE(ended, nullptr) << c.name;
        EXPECT_EQ(ended->Code, c.code) << c.name;
        EXPECT_EQ(ended->Reason, c.reason) << c.name;
        auto sent = drain(m);
        // For 501 the frames sent are not checked here; the frame-max and header table tests do
        // check that the broker is told.
        if (c.code != 501) {  // the broker is told why
            ASSERT_EQ(sent.size(), 1u) << c.name;
            ASSERT_TRUE(sent[0].method.Is(method::ConnectionClose)) << c.name;
            EXPECT_EQ(amqp::DecodeClose(sent[0].method.Args)->ReplyCode, c.code) << c.name;
        }
        // Channel 1 was open before the violation. Sending on it must now fail, so that nothing is
        // queued behind the connection.close.
        auto after = m.Send(1, method::BasicAck, amqp::EncodeAck(1, false));
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error().Text(), R"(Exception (504) Reason: "channel/connection is not open")");
    }
}

// A machine past connection.open-ok after the broker proposed `frameMax`,
// with channel 1 open.
amqp::Machine tunedTo(std::uint32_t frameMax, amqp::ClientSettings s = settings()) {
    amqp::Machine m(std::move(s));
    m.Begin();
    m.Feed(start("PLAIN"));
    m.Feed(tune(0, frameMax, 60));
    m.Feed(openOk());
    EXPECT_TRUE(m.OpenChannel(1));
    m.Feed(methodFrame(1, method::ChannelOpenOk, std::string_view("\0\0\0\0", 4)));
    drain(m);
    events(m);
    return m;
}

// The connection's end, and the close the broker was sent (0: none).
struct Ending {
    int code = 0;
    std::string reason;
    int told = 0;
    std::string toldText;
};
// Empties both the event queue and the output, so it gives an answer once per ending. It looks
// only at the last event, and the fields stay 0 and empty if that is not the connection's end or
// no close was sent.
Ending ending(amqp::Machine& m) {
    Ending e;
    auto ev = events(m);
    if (!ev.empty())
        if (const auto* ended = std::get_if<event::ConnectionEnded>(&ev.back())) {
            e.code = ended->Code;
            e.reason = ended->Reason;
        }
    for (const auto& f : drain(m)) {
        // The machine may have queued other frames before the close; only the close is of
        // interest.
        if (!f.method.Is(method::ConnectionClose)) continue;
        auto c = amqp::DecodeClose(f.method.Args);
        e.told = c->ReplyCode;
        e.toldText = c->ReplyText;
    }
    return e;
}

TEST(MachineTest, FramesOverTheAgreedFrameMaxEndTheConnectionAndTellTheBroker) {
    struct Case {
        std::uint32_t proposed;
        std::uint32_t agreed;
    };
    for (const Case c : {Case{0, 131072}, Case{1u << 24, 131072}, Case{8192, 8192}}) {
        SCOPED_TRACE(c.proposed);
        // A frame of exactly the agreed size is taken...
        auto m = tunedTo(c.proposed);
        EXPECT_EQ(m.Tuning().FrameMax, c.agreed);
        // With 8192 agreed, the body has 8184 payload bytes and 8 of framing, exactly 8192. The
        // header announces 8192 content bytes, so 8 are still due and another body frame is in
        // order: only the size of the next one is at fault.
        m.Feed(deliver(1, "t", 1, "k") + header(1, c.agreed) + body(1, std::string(c.agreed - 8, 'x')));
        EXPECT_TRUE(m.IsOpen());
        // ...a larger one ends the connection as soon as its size is read.
        std::string over = body(1, std::string(c.agreed - 7, 'x')).substr(0, 7);
        // These 7 bytes are just the type, channel and payload size. The machine must refuse on
        // the size alone, before it buffers a payload: 8185 + 8 = 8193, one over.
        m.Feed(over);
        const Ending e = ending(m);
        const std::string want = fmt::format("frame too large: {} bytes, frame-max {}", c.agreed + 1, c.agreed);
        EXPECT_EQ(e.code, 501);
        EXPECT_EQ(e.reason, want);
        EXPECT_EQ(e.told, 501);
        EXPECT_EQ(e.toldText, want);
        EXPECT_TRUE(m.Ended());
    }
}

TEST(MachineTest, HeaderTablesBeyondTheLimitsEndTheConnection) {
    // A headers table of `n` void fields (3 bytes each), or nested `depth` deep.
    auto wide = [](std::size_t n) {
        std::string fields;
        // One field is a name length of 1, the name k and type V, which has no value. All fields
        // share one name, so the limit has to count fields as they are read, not distinct keys.
        for (std::size_t i = 0; i < n; ++i) fields += std::string("\x01kV", 3);
        std::string t;
        // A table starts with its length in bytes, not its number of fields: two fields give 6.
        // Even 16385 fields take only 49155 bytes, well below frame-max, so the item limit is what
        // refuses them.
        amqp::Writer(t).U32(static_cast<std::uint32_t>(fields.size()));
        return t + fields;
    };
    auto deep = [](int depth) {
        // An empty table is the innermost level, so a depth of n makes n + 1 tables. That is why
        // MaxTableDepth - 1 is still accepted: 31 wrappings around one table are 32 levels.
        std::string t("\0\0\0\0", 4);
        for (int i = 0; i < depth; ++i) {
            std::string outer;
            amqp::Writer w(outer);
            // The 3 bytes are the name length, the name k and type F, followed by the inner table
            // with its own length. One wrapping of the empty table gives a length of 3 + 4 = 7.
            w.U32(static_cast<std::uint32_t>(3 + t.size()));
            outer += std::string("\x01kF", 3) + t;
            t = outer;
        }
        return t;
    };
    auto headerWith = [](const std::string& table) {
        std::string payload;
        amqp::Writer w(payload);
        // Written by hand in wire order: class id, weight, body size and property flags. The body
        // size of 0 completes the delivery at the header, so an accepted table shows up at once as
        // one Deliver event.
        w.U16(60);
        w.U16(0);
        w.U64(0);
        w.U16(1u << 13);  // headers only
        payload += table;
        std::string s;
        amqp::AppendFrame(s, amqp::FrameHeader, 1, payload);
        return s;
    };
    struct Case {
        const char* name;
        std::string table;
        std::string reason;  // empty: taken
    };
    const Case cases[] = {
        {"at the item limit", wide(amqp::MaxTableItems), ""},
        {"one item more", wide(amqp::MaxTableItems + 1), "field table too large: more than 16384 fields and items"},
        {"at the depth limit", deep(amqp::MaxTableDepth - 1), ""},
        {"one level more", deep(amqp::MaxTableDepth), "field table nested too deeply: more than 32 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = opened();
        m.Feed(deliver(1, "t", 1, "k") + headerWith(c.table));
        if (c.reason.empty()) {
            auto ev = events(m);
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_TRUE(std::holds_alternative<event::Deliver>(ev[0]));
            continue;
        }
        const Ending e = ending(m);
        EXPECT_EQ(e.code, 501);
        EXPECT_EQ(e.reason, c.reason);
        EXPECT_EQ(e.told, 501);
    }
}

// A body above MaxBodySize is never stored. The delivery is reported with an empty Body, the
// Oversized mark and the announced BodySize, so the receiver can still settle its tag. The size 11
// is just over the limit of 10; 2^62 could not be allocated, so it also shows that no memory is
// set aside on the broker's word.
TEST(MachineTest, BodiesOverTheLimitAreHandedOverAtOnceAndDropped) {
    auto s = settings();
    s.MaxBodySize = 10;
    for (const std::uint64_t size : {std::uint64_t{11}, std::uint64_t{1} << 62}) {
        SCOPED_TRACE(size);
        auto m = tunedTo(131072, s);
        m.Feed(deliver(1, "ctag-1", 7, "login.new") + header(1, size));
        // Handed over as soon as the content header is read.
        auto ev = events(m);
        ASSERT_EQ(ev.size(), 1u);
        const auto* d = std::get_if<event::Deliver>(&ev[0]);
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(d->Delivery.Oversized);
        EXPECT_EQ(d->Delivery.BodySize, size);
        EXPECT_EQ(d->Delivery.Body, "");
        EXPECT_EQ(d->Delivery.DeliveryTag, 7u);
        EXPECT_EQ(d->Delivery.RoutingKey, "login.new");
        // The body frames that follow are counted and dropped; heartbeats
        // and the broker's notices keep coming.
        std::string hb;
        amqp::AppendHeartbeat(hb);
        // For size 11, eight 1-byte bodies leave 3 bytes due. For the huge size, the bodies fill
        // whole frames of 131064 + 8 = 131072 bytes. Heartbeats between them must not disturb the
        // count.
        for (int i = 0; i < 8; ++i) m.Feed(body(1, std::string(size == 11 ? 1 : 131064, 'x')) + hb);
        EXPECT_TRUE(events(m).empty());
        EXPECT_TRUE(m.IsOpen());
        // The huge body can never be completed in a test, so only the small one goes on to the
        // next delivery.
        if (size != 11) continue;
        // Once the announced size was dropped, the next delivery is whole.
        m.Feed(body(1, "xyz") + deliver(1, "ctag-1", 8, "login.new") + header(1, 10) + body(1, "0123456789"));
        // The 3 bytes of xyz bring the dropped total to 8 + 3 = 11, which ends the oversized
        // content. A miscount would take the next deliver for a method inside content. Its 10
        // bytes equal the limit and are kept.
        ev = events(m);
        ASSERT_EQ(ev.size(), 1u);
        d = std::get_if<event::Deliver>(&ev[0]);
        ASSERT_NE(d, nullptr);
        EXPECT_FALSE(d->Delivery.Oversized);
        EXPECT_EQ(d->Delivery.Body, "0123456789");
        EXPECT_EQ(d->Delivery.BodySize, 10u);
    }
}

// The client's own requests, as the channel sends them.
void qos(amqp::Machine& m, std::uint16_t count, bool global = false) {
    // A fatal assertion returns from this helper only, not from the test that called it.
    ASSERT_TRUE(m.Send(1, method::BasicQos, amqp::EncodeQos({.PrefetchCount = count, .Global = global})));
    m.Feed(methodFrame(1, method::BasicQosOk));
}
void consume(amqp::Machine& m, std::string_view tag, bool autoAck = false) {
    ASSERT_TRUE(m.Send(1, method::BasicConsume, amqp::EncodeConsume("q", tag, {.AutoAck = autoAck}, {})));
    std::string ok;
    amqp::Writer(ok).ShortStr(tag);
    // The broker repeats the consumer's tag in consume-ok; later deliveries name the consumer by
    // that tag.
    m.Feed(methodFrame(1, method::BasicConsumeOk, ok));
}
// A complete delivery in three frames; the announced size of 2 matches the body.
std::string message(std::string_view tag, std::uint64_t dtag) {
    return deliver(1, tag, dtag, "login.new") + header(1, 2) + body(1, "{}");
}

// The machine counts unacknowledged deliveries itself and ends the connection with 503 when the
// broker sends more than the prefetch allows. The scripts bring the window to a certain state, and
// one more delivery then shows whether there was room.
TEST(MachineTest, DeliveriesBeyondThePrefetchWindowEndTheConnection) {
    struct Case {
        const char* name;
        std::function<void(amqp::Machine&)> script;
        std::string next;    // the consumer of one more delivery
        std::string reason;  // why that one ends the connection; empty: it is taken
    };
    const std::string full1 = "basic.deliver beyond the prefetch window: 1 unacknowledged, prefetch-count 1";
    const Case cases[] = {
        {"prefetch 1",
         [](amqp::Machine& m) {
             qos(m, 1);
             consume(m, "c");
             m.Feed(message("c", 1));
         },
         "c", full1},
        {"acknowledged through the machine",
         [](amqp::Machine& m) {
             qos(m, 1);
             consume(m, "c");
             m.Feed(message("c", 1));
             // Send sees the ack pass and lowers the count, which frees the only place in the
             // window.
             ASSERT_TRUE(m.Send(1, method::BasicAck, amqp::EncodeAck(1, false)));
         },
         "c", ""},
        {"counted out by the acknowledging thread",
         [](amqp::Machine& m) {
             qos(m, 1);
             consume(m, "c");
             m.Feed(message("c", 1));
             // Here no ack frame goes through the machine: the tag is settled directly on the
             // channel's counter. The second argument says that only this tag is meant, not all up
             // to it.
             m.Unacknowledged(1)->Settle(1, false);
         },
         "c", ""},
        {"the prefetch actually set",
         [](amqp::Machine& m) {
             qos(m, 3);
             consume(m, "c");
             m.Feed(message("c", 1) + message("c", 2) + message("c", 3));
         },
         "c", "basic.deliver beyond the prefetch window: 3 unacknowledged, prefetch-count 3"},
        {"multiple acknowledgement",
         [](amqp::Machine& m) {
             qos(m, 3);
             consume(m, "c");
             m.Feed(message("c", 1) + message("c", 2) + message("c", 3));
             // A multiple nack settles tags 1 and 2 and leaves 3. Tag 4 makes two, so the next
             // delivery is the third and still fits. Nacks free places just as acks do.
             ASSERT_TRUE(m.Send(1, method::BasicNack, amqp::EncodeNack(2, {.Multiple = true, .Requeue = true})));
             m.Feed(message("c", 4));
         },
         "c", ""},
        {"the whole channel (global)",
         [](amqp::Machine& m) {
             // With global set, the consumers share one window: one delivery for each of them
             // fills the 2 places, so another for either is too many.
             qos(m, 2, true);
             consume(m, "a");
             consume(m, "b");
             m.Feed(message("a", 1) + message("b", 2));
         },
         "a", "basic.deliver beyond the prefetch window: 2 unacknowledged, prefetch-count 2"},
        {"per consumer: two consumers of prefetch 1",
         [](amqp::Machine& m) {
             // Without global, the consumers have a window each. That of consumer a is full, but b
             // has received nothing yet.
             qos(m, 1);
             consume(m, "a");
             consume(m, "b");
             m.Feed(message("a", 1));
         },
         "b", ""},
        {"no prefetch set",
         [](amqp::Machine& m) {
             consume(m, "c");
             for (std::uint64_t t = 1; t <= 100; ++t) m.Feed(message("c", t));
         },
         "c", ""},
        {"no acknowledgement asked for",
         [](amqp::Machine& m) {
             qos(m, 1);
             // With automatic acknowledgement nothing is left to settle, so these deliveries are
             // not counted, although a prefetch of 1 is set.
             consume(m, "c", true);
             for (std::uint64_t t = 1; t <= 100; ++t) m.Feed(message("c", t));
         },
         "c", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = opened();
        c.script(m);
        // The script must stay within the window itself, or the delivery below would prove
        // nothing.
        ASSERT_TRUE(m.IsOpen());
        drain(m);
        events(m);
        // Tag 99 does not continue the earlier tags and in two cases repeats one; the window
        // depends on the number outstanding, not on consecutive tags.
        m.Feed(message(c.next, 99));
        if (c.reason.empty()) {
            EXPECT_TRUE(m.IsOpen());
            auto ev = events(m);
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_TRUE(std::holds_alternative<event::Deliver>(ev[0]));
            continue;
        }
        const Ending e = ending(m);
        EXPECT_EQ(e.code, 503);
        EXPECT_EQ(e.reason, c.reason);
        EXPECT_EQ(e.told, 503);
        EXPECT_EQ(e.toldText, c.reason);
    }
}

TEST(MachineTest, DeliveriesNotHandedOverGoWithTheConnection) {
    // The window is full at the second delivery: the first, read in the
    // same bytes, is not handed over (it could not be acknowledged).
    auto m = opened();
    qos(m, 1);
    consume(m, "c");
    // Drops what the two setup calls left, so that only the effect of the next bytes is counted.
    events(m);
    // Both messages must go in by one Feed. With two calls, the first delivery could be taken
    // before the second one ended the connection.
    m.Feed(message("c", 1) + message("c", 2));
    auto ev = events(m);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<event::ConnectionEnded>(ev[0]));
    // Likewise when the broker closes the channel right after a delivery.
    m = opened();
    m.Feed(message("c", 1) + methodFrame(1, method::ChannelClose, amqp::EncodeClose(406, "PRECONDITION_FAILED", 60, 80)));
    ev = events(m);
    // The delivery was complete and no prefetch was set, yet it is withdrawn: its tag can no
    // longer be acknowledged on a closed channel.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<event::ChannelEnded>(ev[0]));
}

TEST(MachineTest, NoFrameOverTheAgreedFrameMaxIsSent) {
    auto m = tunedTo(8192);
    // queue.declare: 4 bytes of ids, 2 reserved, the name, the bits, the table.
    auto declare = [](std::size_t value) {
        amqp::Table args{{"x-big", amqp::FieldValue{std::string(value, 'v')}}};
        return amqp::EncodeQueueDeclare("q", {.Durable = true}, args);
    };
    // The value's length prefix has a fixed width, so each further character adds exactly one
    // byte. declare(8192 - fixed) therefore fills the frame to 8192, and one character more makes
    // the 8193 in the message.
    const std::size_t fixed = 8 + 4 + declare(0).size();  // the frame around an empty value
    ASSERT_TRUE(m.Send(1, method::QueueDeclare, declare(8192 - fixed)));
    ASSERT_EQ(drain(m).size(), 1u);
    auto refused = m.Send(1, method::QueueDeclare, declare(8192 - fixed + 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              "amqp: queue.declare would be a frame of 8193 bytes, over the frame-max of 8192 agreed with the broker");
    // The refusal comes before anything is queued, and the connection stays usable.
    EXPECT_TRUE(m.Output().empty());
    EXPECT_TRUE(m.IsOpen());

    // basic.publish: the content header must fit one frame; the body is split.
    amqp::Properties big;
    big.Headers["x-big"] = amqp::FieldValue{std::string(9000, 'h')};
    auto publish = m.Publish(1, "x", "k", big, "body");
    ASSERT_FALSE(publish);
    EXPECT_TRUE(publish.error().Text().starts_with("amqp: the content header would be a frame of ")) << publish.error().Text();
    // The publish method frame must be held back too. Sent alone, it would leave the broker
    // waiting for a header and taking the next frame as a violation.
    EXPECT_TRUE(m.Output().empty());
    // The payload limit is 8192 - 8 = 8184, so 20000 bytes go out as 8184, 8184 and 3632.
    ASSERT_TRUE(m.Publish(1, "x", "k", {}, std::string(20000, 'b')));
    for (const auto& f : drain(m)) EXPECT_LE(f.size, 8192u);
}

TEST(MachineTest, BrokerChannelCloseIsAnsweredAndEndsTheChannel) {
    auto m = opened();
    m.Feed(methodFrame(1, method::ChannelClose, amqp::EncodeClose(404, "NOT_FOUND - no queue 'q'", 60, 20)));
    auto sent = drain(m);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, 1);
    EXPECT_TRUE(sent[0].method.Is(method::ChannelCloseOk));
    auto ev = events(m);
    ASSERT_EQ(ev.size(), 1u);
    const auto* ended = std::get_if<event::ChannelEnded>(&ev[0]);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->Channel, 1);
    EXPECT_EQ(ended->Code, 404);
    // Outside the handshake the broker's own code and text are passed on unchanged.
    EXPECT_EQ(ended->Reason, "NOT_FOUND - no queue 'q'");
    // A channel close ends that channel only; the connection goes on, although sends on channel 1
    // now fail.
    EXPECT_TRUE(m.IsOpen());
    auto after = m.Send(1, method::BasicAck, amqp::EncodeAck(1, false));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().Text(), R"(Exception (504) Reason: "channel/connection is not open")");
}

TEST(MachineTest, BrokerConnectionCloseIsAnsweredAndEndsEverything) {
    auto m = opened();
    m.Feed(methodFrame(0, method::ConnectionClose,
                       amqp::EncodeClose(320, "CONNECTION_FORCED - broker forced connection closure", 0, 0)));
    auto sent = drain(m);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].method.Is(method::ConnectionCloseOk));
    auto ev = events(m);
    ASSERT_EQ(ev.size(), 1u);
    const auto* ended = std::get_if<event::ConnectionEnded>(&ev[0]);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->Code, 320);
    EXPECT_TRUE(m.Ended());
    // The close-ok was the last frame owed, so closing an ended connection fails instead of
    // queueing another.
    EXPECT_FALSE(m.Close(200, "kthxbai"));
}

TEST(MachineTest, NoticesAndHeartbeatsAreAcceptedQuietly) {
    auto m = opened();
    std::string hb;
    amqp::AppendHeartbeat(hb);
    m.Feed(hb + methodFrame(0, method::ConnectionBlocked, std::string_view("\x03low", 4)) +
           methodFrame(0, method::ConnectionUnblocked));
    EXPECT_TRUE(events(m).empty());
    EXPECT_TRUE(drain(m).empty());
    EXPECT_TRUE(m.IsOpen());
    // The machine queues a heartbeat when this is called; the fed ones above needed no answer.
    m.Heartbeat();
    auto sent = drain(m);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, amqp::FrameHeartbeat);
}

TEST(MachineTest, BrokerCancelIsConfirmedAndReported) {
    auto m = opened();
    std::string a;
    amqp::Writer w(a);
    w.ShortStr("ctag-1");
    // The no-wait bit is off, so the broker expects the cancel-ok checked below.
    w.U8(0);
    m.Feed(methodFrame(1, method::BasicCancel, a));
    auto sent = drain(m);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].method.Is(method::BasicCancelOk));
    EXPECT_EQ(amqp::DecodeShortStrArg(sent[0].method.Args), "ctag-1");
    auto ev = events(m);
    ASSERT_EQ(ev.size(), 1u);
    const auto* cancel = std::get_if<event::Cancel>(&ev[0]);
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->Channel, 1);
    EXPECT_EQ(cancel->ConsumerTag, "ctag-1");
    // Only the consumer is gone; the channel stays open for other work.
    EXPECT_TRUE(m.ChannelOpen(1));
}

TEST(MachineTest, ClientClosesSendTheirCodesAndWaitForCloseOk) {
    auto m = opened();
    ASSERT_TRUE(m.CloseChannel(1, 200, ""));
    auto sent = drain(m);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].method.Is(method::ChannelClose));
    auto args = amqp::DecodeClose(sent[0].method.Args);
    EXPECT_EQ(args->ReplyCode, 200);
    EXPECT_EQ(args->ReplyText, "");
    // Class and method ids name the method that caused a close. An ordinary close has none, so
    // both are 0.
    EXPECT_EQ(args->ClassId, 0);
    EXPECT_EQ(args->MethodId, 0);
    // A delivery racing the close is dropped; then close-ok ends the channel.
    m.Feed(deliver(1, "t", 5, "k") + header(1, 1) + body(1, "x") + methodFrame(1, method::ChannelCloseOk));
    auto ev = events(m);
    // Two events and no Deliver: the racing message was read but dropped. Reply comes before
    // ChannelEnded, so a caller waiting for close-ok gets its answer before the channel is gone.
    ASSERT_EQ(ev.size(), 2u);
    const auto* reply = std::get_if<event::Reply>(&ev[0]);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Channel, 1);
    EXPECT_TRUE(reply->Method.Is(method::ChannelCloseOk));
    EXPECT_TRUE(std::holds_alternative<event::ChannelEnded>(ev[1]));
    EXPECT_FALSE(m.CloseChannel(1, 200, ""));

    // Closing the channel left the connection open. Its close follows the same pattern: the end is
    // reported only once close-ok has arrived.
    ASSERT_TRUE(m.Close(200, "kthxbai"));
    sent = drain(m);
    ASSERT_EQ(sent.size(), 1u);
    args = amqp::DecodeClose(sent[0].method.Args);
    EXPECT_EQ(args->ReplyCode, 200);
    EXPECT_EQ(args->ReplyText, "kthxbai");
    m.Feed(methodFrame(0, method::ConnectionCloseOk));
    ev = events(m);
    ASSERT_EQ(ev.size(), 2u);
    reply = std::get_if<event::Reply>(&ev[0]);
    ASSERT_NE(reply, nullptr);
    EXPECT_TRUE(reply->Method.Is(method::ConnectionCloseOk));
    EXPECT_TRUE(std::holds_alternative<event::ConnectionEnded>(ev[1]));
    EXPECT_TRUE(m.Ended());
}

TEST(MachineTest, PublishSplitsTheBodyByFrameMax) {
    amqp::Machine m(settings());
    m.Begin();
    m.Feed(start("PLAIN"));
    m.Feed(tune(0, 4096, 0));
    m.Feed(openOk());
    ASSERT_TRUE(m.OpenChannel(1));
    m.Feed(methodFrame(1, method::ChannelOpenOk, std::string_view("\0\0\0\0", 4)));
    drain(m);
    // The bodies carry 4088, 4088 and 1824 bytes, 10000 in all; the last frame holds just the
    // rest.
    ASSERT_TRUE(m.Publish(1, "x", "k", {}, std::string(10000, 'b')));
    auto sent = drain(m);
    ASSERT_EQ(sent.size(), 5u);  // method, header, 3 bodies of at most 4088 bytes
    EXPECT_TRUE(sent[0].method.Is(method::BasicPublish));
    EXPECT_EQ(sent[1].type, amqp::FrameHeader);
    EXPECT_EQ(sent[4].type, amqp::FrameBody);
}

// A tag travels as a short string, whose one-byte length allows at most 255 bytes. A path that
// would exceed this is replaced by a fixed name rather than cut: 5 + 300 + 3 = 308 bytes is too
// long. The counter is kept, so fallback tags still differ from each other.
TEST(MachineTest, ConsumerTags) {
    EXPECT_EQ(amqp::MakeConsumerTag("/usr/bin/login-alert", 1), "ctag-/usr/bin/login-alert-1");
    std::string longPath(300, 'p');
    EXPECT_EQ(amqp::MakeConsumerTag(longPath, 12), "ctag-login-alert/amqp-12");
    std::string fits(255 - 7, 'p');  // "ctag-" + path + "-1" is exactly 255 bytes
    EXPECT_EQ(amqp::MakeConsumerTag(fits, 1).size(), 255u);
}

}  // namespace
