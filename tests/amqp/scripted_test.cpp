// The AMQP client against a scripted broker on a loopback socket: faults a
// real broker will not produce on demand (tune proposals, no PLAIN, a silent
// peer, malformed frames, broker-initiated closes and cancels), and a
// consumer that falls behind (reading pauses, writing goes on).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "amqp/client.hpp"
#include "amqp/detail/codec.hpp"

namespace {

using namespace std::chrono_literals;
namespace method = amqp::method;

struct Frame {
    std::uint8_t type = 0;
    std::uint16_t channel = 0;
    std::string payload;
    amqp::Method method;
};

// One scripted broker connection; every wait is bounded (10 s).
class Peer {
public:
    Peer() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0)
            throw std::runtime_error("peer: cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~Peer() {
        if (thread.joinable()) thread.join();
        if (conn >= 0) ::close(conn);
        ::close(listener);
    }

    [[nodiscard]] std::string URI(std::string_view scheme = "amqp") const {
        return std::string(scheme) + "://guest:guest@127.0.0.1:" + std::to_string(port) + "/";
    }

    void Run(std::function<void(Peer&)> script) {
        thread = std::thread([this, script = std::move(script)] {
            try {
                pollfd p{listener, POLLIN, 0};
                if (::poll(&p, 1, 10000) != 1) throw std::runtime_error("peer: nobody connected");
                conn = ::accept(listener, nullptr, nullptr);
                script(*this);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            Hangup();
            finished = true;
        });
    }
    void Join() {
        if (thread.joinable()) thread.join();
    }

    std::string ReadExact(std::size_t n) {
        while (buffer.size() < n) fill();
        std::string out = buffer.substr(0, n);
        buffer.erase(0, n);
        return out;
    }

    Frame ReadFrame() {
        std::string head = ReadExact(7);
        amqp::Reader r(head);
        Frame f;
        std::uint32_t size = 0;
        (void)r.U8(f.type);
        (void)r.U16(f.channel);
        (void)r.U32(size);
        f.payload = ReadExact(size);
        if (ReadExact(1) != "\xCE") throw std::runtime_error("peer: bad frame end from client");
        if (f.type == amqp::FrameMethod) f.method = *amqp::DecodeMethod(f.payload);
        return f;
    }

    // The next method frame; heartbeats are counted and skipped.
    Frame ReadMethod() {
        while (true) {
            Frame f = ReadFrame();
            if (f.type == amqp::FrameHeartbeat) {
                ++heartbeats;
                continue;
            }
            return f;
        }
    }

    Frame Expect(const amqp::method::Id& id) {
        Frame f = ReadMethod();
        EXPECT_TRUE(f.method.Is(id)) << "wanted " << id.Name << ", got " << f.method.ClassId << "."
                                     << f.method.MethodId;
        return f;
    }

    void Write(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("peer: write failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Writes `bytes` until the client stops taking them: returns how many it
    // took when no more could be written for `stall`, or all of them.
    std::size_t WriteUntilStalled(std::string_view bytes, std::chrono::milliseconds stall) {
        std::size_t written = 0;
        while (written < bytes.size()) {
            pollfd p{conn, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(stall.count())) != 1) return written;
            auto n = ::send(conn, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) throw std::runtime_error("peer: write failed");
            written += static_cast<std::size_t>(n);
        }
        return written;
    }
    void Method(std::uint16_t ch, const amqp::method::Id& id, std::string_view args = {}) {
        std::string s;
        amqp::AppendMethod(s, ch, id, args);
        Write(s);
    }

    // Protocol header, start, start-ok, tune, tune-ok, open (and open-ok).
    amqp::ConnectionTune Handshake(std::string_view mechanisms = "PLAIN", amqp::ConnectionTune tune = {2047, 131072, 60},
                                   bool openOk = true) {
        EXPECT_EQ(ReadExact(8), std::string("AMQP\x00\x00\x09\x01", 8));
        std::string start;
        amqp::Writer w(start);
        w.U8(0);
        w.U8(9);
        w.FieldTable({});
        w.LongStr(mechanisms);
        w.LongStr("en_US");
        Method(0, method::ConnectionStart, start);
        if ((" " + std::string(mechanisms) + " ").find(" PLAIN ") == std::string::npos) return {};
        Expect(method::ConnectionStartOk);
        Method(0, method::ConnectionTune, amqp::EncodeTuneOk(tune.ChannelMax, tune.FrameMax, tune.Heartbeat));
        auto ok = amqp::DecodeConnectionTune(Expect(method::ConnectionTuneOk).method.Args);
        Expect(method::ConnectionOpen);
        if (openOk) Method(0, method::ConnectionOpenOk, std::string_view("\0", 1));
        return ok.value_or(amqp::ConnectionTune{});
    }

    // Answers channel.open for the next channel.
    void OpenChannel() {
        auto f = Expect(method::ChannelOpen);
        Method(f.channel, method::ChannelOpenOk, std::string_view("\0\0\0\0", 4));
    }

    void Deliver(std::uint16_t ch, std::string_view tag, std::uint64_t dtag, std::string_view body) {
        std::string a;
        amqp::Writer w(a);
        w.ShortStr(tag);
        w.U64(dtag);
        w.U8(0);
        w.ShortStr("ex");
        w.ShortStr("login.new");
        std::string s;
        amqp::AppendMethod(s, ch, method::BasicDeliver, a);
        amqp::AppendFrame(s, amqp::FrameHeader, ch, amqp::EncodeContentHeader(60, body.size(), {}));
        amqp::AppendFrame(s, amqp::FrameBody, ch, body);
        Write(s);
    }

    // Answers nothing more, but sends a heartbeat every 200 ms as a live
    // broker would, until the client closes the socket (or 10 s).
    bool HeartbeatUntilHangup() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::string beat;
        amqp::AppendHeartbeat(beat);
        try {
            while (std::chrono::steady_clock::now() < deadline) {
                Write(beat);
                pollfd p{conn, POLLIN, 0};
                if (::poll(&p, 1, 200) != 1) continue;
                char chunk[65536];
                if (::recv(conn, chunk, sizeof chunk, 0) <= 0) return closedByClient = true;
            }
        } catch (const std::exception&) {
            return closedByClient = true;  // the write failed: the client is gone
        }
        return false;
    }

    // Waits until the client closes the socket (or 10 s).
    bool WaitForHangup() {
        try {
            while (true) {
                if (ReadFrame().type == amqp::FrameHeartbeat) ++heartbeats;
            }
        } catch (const std::exception&) {
            return closedByClient;
        }
    }

    void Hangup() {
        if (conn >= 0) ::shutdown(conn, SHUT_RDWR);
    }

    int heartbeats = 0;
    std::atomic<bool> finished{false};

private:
    void fill() {
        pollfd p{conn, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) throw std::runtime_error("peer: client sent nothing for 10 s");
        char chunk[65536];
        auto n = ::recv(conn, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closedByClient = true;
            throw std::runtime_error("peer: client closed the connection");
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }

    int listener = -1;
    int conn = -1;
    int port = 0;
    bool closedByClient = false;
    std::string buffer;
    std::thread thread;
};

std::string commandName() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    return first;
}

const std::string notOpen = R"(Exception (504) Reason: "channel/connection is not open")";

TEST(ScriptedBrokerTest, TuneOkAnswersTheProposals) {
    struct Case {
        amqp::ConnectionTune proposal;
        amqp::ConnectionTune want;
    };
    const Case cases[] = {
        {{2047, 131072, 60}, {2047, 131072, 10}},
        {{0, 131072, 0}, {2047, 131072, 10}},
        {{16, 65536, 5}, {16, 65536, 5}},
        // No limit, or more than the client takes: 128 KiB.
        {{2047, 0, 60}, {2047, 131072, 10}},
        {{2047, 1u << 24, 60}, {2047, 131072, 10}},
    };
    for (const auto& c : cases) {
        Peer peer;
        amqp::ConnectionTune got;
        peer.Run([&](Peer& p) {
            got = p.Handshake("AMQPLAIN PLAIN", c.proposal);
            auto close = amqp::DecodeClose(p.Expect(method::ConnectionClose).method.Args);
            EXPECT_EQ(close->ReplyCode, 200);
            EXPECT_EQ(close->ReplyText, "kthxbai");
            p.Method(0, method::ConnectionCloseOk);
        });
        auto conn = amqp::Dial(peer.URI());
        ASSERT_TRUE(conn) << conn.error().Text();
        EXPECT_TRUE((*conn)->Close());
        peer.Join();
        EXPECT_EQ(got.ChannelMax, c.want.ChannelMax);
        EXPECT_EQ(got.FrameMax, c.want.FrameMax);
        EXPECT_EQ(got.Heartbeat, c.want.Heartbeat) << c.proposal.Heartbeat;
    }
}

TEST(ScriptedBrokerTest, HandshakeRefusals) {
    struct Case {
        const char* name;
        std::function<void(Peer&)> script;
        std::string error;
    };
    const Case cases[] = {
        {"no PLAIN", [](Peer& p) { p.Handshake("AMQPLAIN EXTERNAL"); },
         R"(Exception (403) Reason: "SASL could not negotiate a shared mechanism")"},
        {"socket closed after start-ok",
         [](Peer& p) {
             (void)p.ReadExact(8);
             std::string start;
             amqp::Writer w(start);
             w.U8(0);
             w.U8(9);
             w.FieldTable({});
             w.LongStr("PLAIN");
             w.LongStr("en_US");
             p.Method(0, method::ConnectionStart, start);
             p.Expect(method::ConnectionStartOk);
         },
         R"(Exception (403) Reason: "username or password not allowed")"},
        {"vhost refused",
         [](Peer& p) {
             p.Handshake("PLAIN", {0, 131072, 60}, false);
             p.Method(0, method::ConnectionClose, amqp::EncodeClose(530, "NOT_ALLOWED - vhost prod not found", 10, 40));
             p.Expect(method::ConnectionCloseOk);  // the client confirms the broker's close
         },
         R"(Exception (403) Reason: "no access to this vhost")"},
        {"connection closed at once", [](Peer& p) { (void)p.ReadExact(8); }, R"(Exception (501) Reason: "EOF")"},
    };
    for (const auto& c : cases) {
        Peer peer;
        peer.Run(c.script);
        auto conn = amqp::Dial(peer.URI());
        peer.Join();
        ASSERT_FALSE(conn) << c.name;
        EXPECT_EQ(conn.error().Text(), c.error) << c.name;
    }
}

TEST(ScriptedBrokerTest, HandshakeDeadline) {
    Peer peer;
    peer.Run([](Peer& p) {
        (void)p.ReadExact(8);  // then silence
        p.WaitForHangup();
    });
    amqp::Config config;
    config.HandshakeTimeout = 300ms;
    auto started = std::chrono::steady_clock::now();
    auto conn = amqp::DialConfig(peer.URI(), config);
    ASSERT_FALSE(conn);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(std::regex_match(conn.error().Text(),
                                 std::regex(R"(Exception \(501\) Reason: "read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: i/o timeout")")))
        << conn.error().Text();
    peer.Join();
}

TEST(ScriptedBrokerTest, SilentPeerEndsTheConnectionAfterThreeIntervals) {
    Peer peer;
    std::atomic<bool> release{false};
    peer.Run([&](Peer& p) {
        p.Handshake("PLAIN", {0, 131072, 1});
        // Read everything the client sends (heartbeats, channel.open) but
        // answer nothing, until it hangs up.
        EXPECT_TRUE(p.WaitForHangup());
    });
    amqp::Config config;
    config.Heartbeat = 1s;
    auto conn = amqp::DialConfig(peer.URI(), config);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto started = std::chrono::steady_clock::now();
    auto ch = (*conn)->Channel();  // waits for an open-ok that never comes
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(ch);
    EXPECT_TRUE(std::regex_match(ch.error().Text(),
                                 std::regex(R"(Exception \(501\) Reason: "read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: i/o timeout")")))
        << ch.error().Text();
    EXPECT_GE(waited, 2500ms);
    EXPECT_LT(waited, 6s);
    peer.Join();
    EXPECT_GE(peer.heartbeats, 1);  // we kept talking while the broker was silent
    auto closed = (*conn)->Close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Text(), notOpen);
}

TEST(ScriptedBrokerTest, MalformedAndUnexpectedFramesEndTheConnection) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
        int closeCode;  // what the client tells the broker, 0 for nothing
    };
    std::string badEnd;
    amqp::AppendMethod(badEnd, 1, method::ChannelOpenOk, std::string_view("\0\0\0\0", 4));
    badEnd.back() = 'X';
    std::string headerOnZero;
    amqp::AppendFrame(headerOnZero, amqp::FrameHeader, 0, amqp::EncodeContentHeader(60, 0, {}));
    std::string unknownChannel;
    amqp::AppendMethod(unknownChannel, 9, method::ChannelOpenOk, std::string_view("\0\0\0\0", 4));
    const Case cases[] = {
        {"bad frame end", badEnd, R"(Exception (501) Reason: "frame could not be parsed")", 0},
        {"header on channel 0", headerOnZero, R"(Exception (505) Reason: "unexpected frame received")", 505},
        {"frame for a channel never opened", unknownChannel, notOpen, 504},
    };
    for (const auto& c : cases) {
        Peer peer;
        int told = 0;
        peer.Run([&](Peer& p) {
            p.Handshake();
            p.Expect(method::ChannelOpen);
            p.Write(c.bytes);
            if (c.closeCode != 0) told = amqp::DecodeClose(p.Expect(method::ConnectionClose).method.Args)->ReplyCode;
            p.WaitForHangup();
        });
        auto conn = amqp::Dial(peer.URI());
        ASSERT_TRUE(conn) << conn.error().Text();
        auto ch = (*conn)->Channel();
        peer.Join();
        ASSERT_FALSE(ch) << c.name;
        EXPECT_EQ(ch.error().Text(), c.error) << c.name;
        EXPECT_EQ(told, c.closeCode) << c.name;
    }
}

// Dials the peer, opens channel 1 and starts a consumer; the peer answers.
struct Consuming {
    std::shared_ptr<amqp::Connection> conn;
    std::shared_ptr<amqp::Channel> ch;
    std::shared_ptr<amqp::DeliveryStream> stream;
};

Consuming consume(Peer& peer) {
    Consuming c;
    auto conn = amqp::Dial(peer.URI());
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return c;
    c.conn = *conn;
    auto ch = c.conn->Channel();
    EXPECT_TRUE(ch) << ch.error().Text();
    if (!ch) return c;
    c.ch = *ch;
    auto s = c.ch->Consume("q", "", {}, {});
    EXPECT_TRUE(s) << s.error().Text();
    if (s) c.stream = *s;
    return c;
}

// The peer side of `consume`: returns the consumer tag the client chose.
std::string answerConsume(Peer& p) {
    p.Handshake();
    p.OpenChannel();
    auto f = p.Expect(method::BasicConsume);
    amqp::Reader r(f.method.Args);
    std::uint16_t reserved = 0;
    std::string queue, tag;
    EXPECT_TRUE(r.U16(reserved) && r.ShortStr(queue) && r.ShortStr(tag));
    EXPECT_EQ(queue, "q");
    std::string ok;
    amqp::Writer(ok).ShortStr(tag);
    p.Method(1, method::BasicConsumeOk, ok);
    return tag;
}

TEST(ScriptedBrokerTest, AcksNacksAndTheClientsCloses) {
    Peer peer;
    std::string tag;
    peer.Run([&](Peer& p) {
        tag = answerConsume(p);
        p.Deliver(1, tag, 1, "first");
        p.Deliver(1, tag, 2, "second");
        auto ack = p.Expect(method::BasicAck);
        EXPECT_EQ(ack.method.Args, amqp::EncodeAck(1, false));
        auto nack = p.Expect(method::BasicNack);
        EXPECT_EQ(nack.method.Args, amqp::EncodeNack(2, {.Requeue = true}));
        auto close = amqp::DecodeClose(p.Expect(method::ChannelClose).method.Args);
        EXPECT_EQ(close->ReplyCode, 200);
        EXPECT_EQ(close->ReplyText, "");
        EXPECT_EQ(close->ClassId, 0);
        EXPECT_EQ(close->MethodId, 0);
        p.Method(1, method::ChannelCloseOk);
        close = amqp::DecodeClose(p.Expect(method::ConnectionClose).method.Args);
        EXPECT_EQ(close->ReplyCode, 200);
        EXPECT_EQ(close->ReplyText, "kthxbai");
        p.Method(0, method::ConnectionCloseOk);
        EXPECT_TRUE(p.WaitForHangup());
    });
    auto c = consume(peer);
    ASSERT_TRUE(c.stream);
    auto first = c.stream->Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Body, "first");
    EXPECT_EQ(first->Acknowledger, c.ch.get());
    ASSERT_TRUE(first->Acknowledger->Ack(first->DeliveryTag, false));
    auto second = c.stream->Next();
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->Acknowledger->Nack(second->DeliveryTag, {.Requeue = true}));
    EXPECT_TRUE(c.ch->Close());
    EXPECT_FALSE(c.stream->Next());
    EXPECT_TRUE(c.conn->Close());
    peer.Join();
    EXPECT_TRUE(tag.starts_with("ctag-" + commandName() + "-")) << tag;
}

TEST(ScriptedBrokerTest, BrokerChannelCloseEndsTheStream) {
    Peer peer;
    std::promise<void> closedOk;
    peer.Run([&](Peer& p) {
        auto tag = answerConsume(p);
        p.Method(1, method::ChannelClose, amqp::EncodeClose(404, "NOT_FOUND - no queue 'q' in vhost '/'", 60, 20));
        p.Expect(method::ChannelCloseOk);
        closedOk.set_value();
        p.Expect(method::ConnectionClose);
        p.Method(0, method::ConnectionCloseOk);
    });
    auto c = consume(peer);
    ASSERT_TRUE(c.stream);
    EXPECT_FALSE(c.stream->Next());
    const std::string want = R"(Exception (404) Reason: "NOT_FOUND - no queue 'q' in vhost '/'")";
    ASSERT_TRUE(c.stream->Reason());
    EXPECT_EQ(c.stream->Reason()->Text(), want);
    closedOk.get_future().wait_for(10s);
    auto ack = c.ch->Ack(1, false);
    ASSERT_FALSE(ack);
    EXPECT_EQ(ack.error().Text(), notOpen);
    auto close = c.ch->Close();
    ASSERT_FALSE(close);
    EXPECT_EQ(close.error().Text(), notOpen);
    EXPECT_TRUE(c.conn->Close());  // the connection outlives the channel
    peer.Join();
}

TEST(ScriptedBrokerTest, BrokerConnectionCloseEndsEverything) {
    Peer peer;
    peer.Run([&](Peer& p) {
        auto tag = answerConsume(p);
        p.Method(0, method::ConnectionClose, amqp::EncodeClose(320, "CONNECTION_FORCED - broker forced connection closure with reason 'shutdown'", 0, 0));
        p.Expect(method::ConnectionCloseOk);
        EXPECT_TRUE(p.WaitForHangup());
    });
    auto c = consume(peer);
    ASSERT_TRUE(c.stream);
    EXPECT_FALSE(c.stream->Next());
    ASSERT_TRUE(c.stream->Reason());
    EXPECT_EQ(c.stream->Reason()->Text(),
              R"(Exception (320) Reason: "CONNECTION_FORCED - broker forced connection closure with reason 'shutdown'")");
    peer.Join();
    auto close = c.conn->Close();
    ASSERT_FALSE(close);
    EXPECT_EQ(close.error().Text(), notOpen);
    EXPECT_FALSE(c.ch->Ack(1, false));
    EXPECT_FALSE(c.conn->Channel());
}

TEST(ScriptedBrokerTest, BrokerCancelEndsTheStreamAfterHeldDeliveries) {
    Peer peer;
    std::promise<void> cancelled;
    peer.Run([&](Peer& p) {
        auto tag = answerConsume(p);
        p.Deliver(1, tag, 1, "a");
        p.Deliver(1, tag, 2, "b");
        std::string args;
        amqp::Writer w(args);
        w.ShortStr(tag);
        w.U8(0);
        p.Method(1, method::BasicCancel, args);
        auto ok = p.Expect(method::BasicCancelOk);
        EXPECT_EQ(amqp::DecodeShortStrArg(ok.method.Args), tag);
        cancelled.set_value();
        p.Expect(method::ConnectionClose);
        p.Method(0, method::ConnectionCloseOk);
    });
    auto c = consume(peer);
    ASSERT_TRUE(c.stream);
    ASSERT_EQ(cancelled.get_future().wait_for(10s), std::future_status::ready);
    auto a = c.stream->Next();
    auto b = c.stream->Next();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Body, "a");
    EXPECT_EQ(b->Body, "b");
    EXPECT_FALSE(c.stream->Next());
    EXPECT_FALSE(c.stream->Reason());
    EXPECT_TRUE(c.conn->Close());
    peer.Join();
}

// A wait with a deadline: nothing when the deadline passes first (the
// stream goes on), the delivery when it comes in time, and nothing at once
// once the stream has ended, which `Ended` then tells.
TEST(ScriptedBrokerTest, NextUntilEndsAtItsDeadlineOrWithTheStream) {
    Peer peer;
    std::promise<void> go;
    auto goFuture = go.get_future();
    peer.Run([&](Peer& p) {
        auto tag = answerConsume(p);
        EXPECT_EQ(goFuture.wait_for(10s), std::future_status::ready);
        p.Deliver(1, tag, 1, "a");
        std::string args;
        amqp::Writer w(args);
        w.ShortStr(tag);
        w.U8(0);
        p.Method(1, method::BasicCancel, args);
        p.Expect(method::BasicCancelOk);
        p.Expect(method::ConnectionClose);
        p.Method(0, method::ConnectionCloseOk);
    });
    auto c = consume(peer);
    ASSERT_TRUE(c.stream);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.stream->NextUntil(before + 200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
    EXPECT_FALSE(c.stream->Ended());
    go.set_value();
    auto a = c.stream->NextUntil(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Body, "a");
    const auto waited = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.stream->NextUntil(waited + 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - waited, 5s);
    EXPECT_TRUE(c.stream->Ended());
    EXPECT_TRUE(c.conn->Close());
    peer.Join();
}

// A delivery's method frame.
std::string deliverFrame(std::uint16_t ch, std::string_view tag, std::uint64_t dtag) {
    std::string a;
    amqp::Writer w(a);
    w.ShortStr(tag);
    w.U64(dtag);
    w.U8(0);
    w.ShortStr("ex");
    w.ShortStr("login.new");
    std::string s;
    amqp::AppendMethod(s, ch, method::BasicDeliver, a);
    return s;
}

TEST(ScriptedBrokerTest, BrokerExcessEndsTheConnection) {
    // After prefetch 1 and consume-ok, the broker sends `excess`; the client
    // ends the connection, tells the broker why, and ends the stream with
    // the same exception.
    struct Case {
        const char* name;
        std::uint32_t frameMax;  // proposed
        std::function<std::string(const std::string& tag)> excess;
        int code;
        std::string reason;
    };
    const Case cases[] = {
        {"a frame over the agreed frame-max after a proposal of no limit", 0,
         [](const std::string&) {
             std::string s;
             amqp::Writer w(s);
             w.U8(amqp::FrameBody);
             w.U16(1);
             w.U32(16u << 20);
             return s + std::string(65536, 'x');  // the rest never has to be read
         },
         501, "frame too large: 16777224 bytes, frame-max 131072"},
        {"a headers table of too many fields", 131072,
         [](const std::string& tag) {
             amqp::Properties p;
             for (int i = 0; i <= 16384; ++i) p.Headers[std::to_string(i)] = amqp::FieldValue{};
             std::string s = deliverFrame(1, tag, 1);
             amqp::AppendFrame(s, amqp::FrameHeader, 1, amqp::EncodeContentHeader(60, 0, p));
             return s;
         },
         501, "field table too large: more than 16384 fields and items"},
        {"a delivery beyond prefetch 1", 131072,
         [](const std::string& tag) {
             std::string s;
             for (std::uint64_t t = 1; t <= 2; ++t) {
                 s += deliverFrame(1, tag, t);
                 amqp::AppendFrame(s, amqp::FrameHeader, 1, amqp::EncodeContentHeader(60, 2, {}));
                 amqp::AppendFrame(s, amqp::FrameBody, 1, "{}");
             }
             return s;
         },
         503, "basic.deliver beyond the prefetch window: 1 unacknowledged, prefetch-count 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        std::optional<amqp::CloseArgs> told;
        peer.Run([&](Peer& p) {
            p.Handshake("PLAIN", {2047, c.frameMax, 60});
            p.OpenChannel();
            p.Expect(method::BasicQos);
            p.Method(1, method::BasicQosOk);
            auto f = p.Expect(method::BasicConsume);
            auto consume = amqp::DecodeConsume(f.method.Args);
            std::string ok;
            amqp::Writer(ok).ShortStr(consume->ConsumerTag);
            p.Method(1, method::BasicConsumeOk, ok);
            p.Write(c.excess(consume->ConsumerTag));
            told = amqp::DecodeClose(p.Expect(method::ConnectionClose).method.Args);
            p.WaitForHangup();
        });
        auto conn = amqp::Dial(peer.URI());
        ASSERT_TRUE(conn) << conn.error().Text();
        auto ch = (*conn)->Channel();
        ASSERT_TRUE(ch) << ch.error().Text();
        ASSERT_TRUE((*ch)->Qos({.PrefetchCount = 1}));
        auto stream = (*ch)->Consume("q", "", {}, {});
        ASSERT_TRUE(stream) << stream.error().Text();
        // Nothing is handed over: a delivery read with the excess could not
        // be acknowledged any more.
        EXPECT_FALSE((*stream)->Next());
        ASSERT_TRUE((*stream)->Reason());
        EXPECT_EQ((*stream)->Reason()->Text(), fmt::format("Exception ({}) Reason: \"{}\"", c.code, c.reason));
        peer.Join();
        ASSERT_TRUE(told.has_value());
        EXPECT_EQ(told->ReplyCode, c.code);
        EXPECT_EQ(told->ReplyText, c.reason);
    }
}

TEST(ScriptedBrokerTest, AcknowledgedDeliveriesLeaveThePrefetchWindow) {
    // With prefetch 1 the broker sends each delivery once the previous one
    // was acknowledged or rejected: each is taken, however quickly it comes.
    Peer peer;
    peer.Run([&](Peer& p) {
        p.Handshake();
        p.OpenChannel();
        p.Expect(method::BasicQos);
        p.Method(1, method::BasicQosOk);
        auto consume = amqp::DecodeConsume(p.Expect(method::BasicConsume).method.Args);
        std::string ok;
        amqp::Writer(ok).ShortStr(consume->ConsumerTag);
        p.Method(1, method::BasicConsumeOk, ok);
        for (std::uint64_t t = 1; t <= 20; ++t) {
            p.Deliver(1, consume->ConsumerTag, t, "m");
            p.Expect(t % 2 == 1 ? method::BasicAck : method::BasicNack);
        }
        p.Expect(method::ChannelClose);
        p.Method(1, method::ChannelCloseOk);
        p.Expect(method::ConnectionClose);
        p.Method(0, method::ConnectionCloseOk);
    });
    auto conn = amqp::Dial(peer.URI());
    ASSERT_TRUE(conn) << conn.error().Text();
    auto ch = (*conn)->Channel();
    ASSERT_TRUE(ch);
    ASSERT_TRUE((*ch)->Qos({.PrefetchCount = 1}));
    auto stream = (*ch)->Consume("q", "", {}, {});
    ASSERT_TRUE(stream);
    for (std::uint64_t t = 1; t <= 20; ++t) {
        auto d = (*stream)->Next();
        ASSERT_TRUE(d) << t << ": " << ((*stream)->Reason() ? (*stream)->Reason()->Text() : "");
        EXPECT_EQ(d->DeliveryTag, t);
        if (t % 2 == 1)
            ASSERT_TRUE(d->Acknowledger->Ack(d->DeliveryTag, false));
        else
            ASSERT_TRUE(d->Acknowledger->Nack(d->DeliveryTag, {.Requeue = true}));
    }
    EXPECT_TRUE((*ch)->Close());
    EXPECT_TRUE((*conn)->Close());
    peer.Join();
}

TEST(ScriptedBrokerTest, OversizedBodyIsHandedOverBeforeItsBodyAndDropped) {
    Peer peer;
    std::optional<amqp::AckArgs> nacked;
    peer.Run([&](Peer& p) {
        const std::string tag = answerConsume(p);
        // Only the content header: the client must not wait for the body.
        std::string s = deliverFrame(1, tag, 5);
        amqp::AppendFrame(s, amqp::FrameHeader, 1, amqp::EncodeContentHeader(60, std::uint64_t{1} << 62, {}));
        p.Write(s);
        auto nack = p.Expect(method::BasicNack);
        nacked = amqp::DecodeAck(nack.method.Args);
        EXPECT_EQ(nack.method.Args, amqp::EncodeNack(5, {.Requeue = true}));
        // Then the body keeps coming, 8 MiB of it, until the client closes.
        std::string frame;
        amqp::AppendFrame(frame, amqp::FrameBody, 1, std::string(131072 - 8, 'b'));
        for (int i = 0; i < 64; ++i) p.Write(frame);
        p.Expect(method::ChannelClose);
        p.Method(1, method::ChannelCloseOk);
        p.Expect(method::ConnectionClose);
        p.Method(0, method::ConnectionCloseOk);
        p.WaitForHangup();
    });
    amqp::Config config;
    config.MaxBodySize = 4u << 20;
    auto conn = amqp::DialConfig(peer.URI(), config);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto ch = (*conn)->Channel();
    ASSERT_TRUE(ch);
    auto stream = (*ch)->Consume("q", "", {}, {});
    ASSERT_TRUE(stream);
    auto d = (*stream)->Next();
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->Oversized);
    EXPECT_EQ(d->BodySize, std::uint64_t{1} << 62);
    EXPECT_EQ(d->Body, "");
    EXPECT_EQ(d->DeliveryTag, 5u);
    ASSERT_TRUE(d->Acknowledger->Nack(d->DeliveryTag, {.Requeue = true}));
    EXPECT_TRUE((*ch)->Close());
    EXPECT_TRUE((*conn)->Close());
    peer.Join();
    EXPECT_TRUE(nacked.has_value());
}

TEST(ScriptedBrokerTest, ARequestOverTheFrameMaxFailsAndIsNotSent) {
    Peer peer;
    amqp::Table seen;
    peer.Run([&](Peer& p) {
        p.Handshake();
        p.OpenChannel();
        // The first queue.declare to arrive is the small one.
        auto f = p.Expect(method::QueueDeclare);
        amqp::Reader r(f.method.Args);
        std::uint16_t reserved = 0;
        std::string queue;
        std::uint8_t bits = 0;
        EXPECT_TRUE(r.U16(reserved) && r.ShortStr(queue) && r.Bits(bits) && r.FieldTable(seen));
        std::string ok;
        amqp::Writer w(ok);
        w.ShortStr(queue);
        w.U32(0);
        w.U32(0);
        p.Method(1, method::QueueDeclareOk, ok);
        p.Expect(method::ConnectionClose);
        p.Method(0, method::ConnectionCloseOk);
    });
    auto conn = amqp::Dial(peer.URI());
    ASSERT_TRUE(conn) << conn.error().Text();
    auto ch = (*conn)->Channel();
    ASSERT_TRUE(ch);
    const amqp::Table big{{"x-big", amqp::FieldValue{std::string(5'000'000, 'v')}}};
    auto refused = (*ch)->QueueDeclare("q", {.Durable = true}, big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              "amqp: queue.declare would be a frame of 5000032 bytes, over the frame-max of 131072 agreed with the broker");
    const amqp::Table small{{"x-queue-type", amqp::FieldValue{std::string("quorum")}}};
    auto declared = (*ch)->QueueDeclare("q", {.Durable = true}, small);
    ASSERT_TRUE(declared) << declared.error().Text();
    EXPECT_TRUE((*conn)->Close());
    peer.Join();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen.contains("x-queue-type"));
}

// `count` deliveries of `size` bytes each (bodies split by frame-max), one
// after the other, and where each ends.
struct Burst {
    std::string Bytes;
    std::vector<std::size_t> Ends;
};

Burst burst(std::string_view tag, int count, std::size_t size) {
    Burst b;
    for (int i = 1; i <= count; ++i) {
        std::string a;
        amqp::Writer w(a);
        w.ShortStr(tag);
        w.U64(static_cast<std::uint64_t>(i));
        w.U8(0);
        w.ShortStr("ex");
        w.ShortStr("login.err");
        amqp::AppendMethod(b.Bytes, 1, method::BasicDeliver, a);
        amqp::AppendFrame(b.Bytes, amqp::FrameHeader, 1, amqp::EncodeContentHeader(60, size, {}));
        const std::string body(size, static_cast<char>('a' + i % 26));
        for (std::size_t at = 0; at < size; at += 131072 - 8)
            amqp::AppendFrame(b.Bytes, amqp::FrameBody, 1, std::string_view(body).substr(at, 131072 - 8));
        b.Ends.push_back(b.Bytes.size());
    }
    return b;
}

// A client whose deliveries wait untaken past its budget (1 MiB here) stops
// reading: the broker can write no more than the budget and the sockets'
// buffers hold, far from the 64 MiB it has to send. Meanwhile the client
// goes on writing (a heartbeat every second, an acknowledgement) and the
// pause, four heartbeat intervals long, does not end the connection as
// silence would after three. As the consumer takes the deliveries, reading
// resumes, and every one arrives whole and in order.
TEST(ScriptedBrokerTest, ReadingPausesPastTheBacklogBudgetAndResumesAsTheConsumerTakes) {
    constexpr int count = 128;
    constexpr std::size_t size = 512 * 1024;
    Peer peer;
    std::promise<std::size_t> stalled;
    std::promise<void> acked;
    int beatsWhileStalled = 0;
    std::size_t total = 0;
    peer.Run([&](Peer& p) {
        p.Handshake("PLAIN", {2047, 131072, 1});
        p.OpenChannel();
        auto consume = amqp::DecodeConsume(p.Expect(method::BasicConsume).method.Args);
        std::string ok;
        amqp::Writer(ok).ShortStr(consume->ConsumerTag);
        p.Method(1, method::BasicConsumeOk, ok);
        const Burst b = burst(consume->ConsumerTag, count, size);
        total = b.Bytes.size();
        const std::size_t written = p.WriteUntilStalled(b.Bytes, 4s);
        stalled.set_value(written);
        // While it does not read, the client still writes: heartbeats, and
        // the acknowledgement of the first delivery.
        for (bool gotAck = false; !gotAck;) {
            const Frame f = p.ReadFrame();
            if (f.type == amqp::FrameHeartbeat) ++beatsWhileStalled;
            gotAck = f.type == amqp::FrameMethod && f.method.Is(method::BasicAck);
        }
        acked.set_value();
        p.Write(std::string_view(b.Bytes).substr(written));
        for (int i = 2; i <= count; ++i) p.Expect(method::BasicAck);
        p.Expect(method::ConnectionClose);
        p.Method(0, method::ConnectionCloseOk);
    });
    amqp::Config config;
    config.MaxBacklogBytes = 1 << 20;
    config.MaxReadPause = 30s;
    auto conn = amqp::DialConfig(peer.URI(), config);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto ch = (*conn)->Channel();
    ASSERT_TRUE(ch);
    auto stream = (*ch)->Consume("q", "", {}, {});
    ASSERT_TRUE(stream);

    auto written = stalled.get_future();
    ASSERT_EQ(written.wait_for(30s), std::future_status::ready);
    const std::size_t taken = written.get();
    EXPECT_LT(taken, total / 2) << "the client read " << taken << " of " << total << " bytes without taking any";
    std::cout << "the broker wrote " << taken << " of " << total << " bytes before the client stopped reading\n";
    EXPECT_FALSE((*stream)->Ended()) << ((*stream)->Reason() ? (*stream)->Reason()->Text() : "");
    auto first = (*stream)->Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->DeliveryTag, 1u);
    ASSERT_TRUE(first->Acknowledger->Ack(1, false));
    ASSERT_EQ(acked.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_GE(beatsWhileStalled, 2);
    for (std::uint64_t t = 2; t <= count; ++t) {
        auto d = (*stream)->NextUntil(std::chrono::steady_clock::now() + 10s);
        ASSERT_TRUE(d) << t << ": " << ((*stream)->Reason() ? (*stream)->Reason()->Text() : "");
        EXPECT_EQ(d->DeliveryTag, t);
        EXPECT_EQ(d->Body, std::string(size, static_cast<char>('a' + t % 26)));
        ASSERT_TRUE(d->Acknowledger->Ack(t, false));
    }
    EXPECT_TRUE((*conn)->Close());
    peer.Join();
}

// A pause lasts no longer than the broker bears (RabbitMQ closes a socket
// that takes nothing for 30 s): past the longest pause (1 s here), the
// client reads on, past its budget, and does not pause again while nothing
// is taken; once the consumer has caught up, reading pauses again.
TEST(ScriptedBrokerTest, APauseEndsAfterTheLongestPauseAndReadingGoesOnUntilTheConsumerCatchesUp) {
    constexpr int count = 128;
    constexpr std::size_t size = 512 * 1024;
    Peer peer;
    std::promise<std::pair<std::size_t, std::size_t>> wrote;
    std::promise<void> caughtUp;
    std::promise<std::size_t> pausedAgain;
    std::size_t total = 0;
    peer.Run([&](Peer& p) {
        p.Handshake("PLAIN", {2047, 131072, 1});
        p.OpenChannel();
        auto consume = amqp::DecodeConsume(p.Expect(method::BasicConsume).method.Args);
        std::string ok;
        amqp::Writer(ok).ShortStr(consume->ConsumerTag);
        p.Method(1, method::BasicConsumeOk, ok);
        const Burst b = burst(consume->ConsumerTag, count, size);
        total = b.Bytes.size();
        const std::string_view all(b.Bytes);
        const std::size_t first = p.WriteUntilStalled(all.substr(0, b.Ends[count / 2 - 1]), 500ms);
        const std::size_t rest = p.WriteUntilStalled(all.substr(first, b.Ends[count / 2 - 1] - first), 10s);
        wrote.set_value({first, first + rest});
        // The second half once the consumer has taken the first.
        ASSERT_EQ(caughtUp.get_future().wait_for(30s), std::future_status::ready);
        const std::size_t again = p.WriteUntilStalled(all.substr(b.Ends[count / 2 - 1]), 500ms);
        pausedAgain.set_value(again);
        p.Write(all.substr(b.Ends[count / 2 - 1] + again));
        p.Expect(method::ConnectionClose);
        p.Method(0, method::ConnectionCloseOk);
    });
    amqp::Config config;
    config.MaxBacklogBytes = 1 << 20;
    config.MaxReadPause = 1s;
    auto conn = amqp::DialConfig(peer.URI(), config);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto ch = (*conn)->Channel();
    ASSERT_TRUE(ch);
    auto stream = (*ch)->Consume("q", "", {}, {});
    ASSERT_TRUE(stream);
    auto written = wrote.get_future();
    ASSERT_EQ(written.wait_for(30s), std::future_status::ready);
    const auto [first, half] = written.get();
    const std::size_t halfBytes = total / 2;
    EXPECT_LT(first, halfBytes / 2) << "no pause";
    EXPECT_GE(half + 64, halfBytes) << "the pause did not end";
    for (std::uint64_t t = 1; t <= count; ++t) {
        if (t == count / 2 + 1) {
            // Caught up: the next pause comes as the budget fills again.
            caughtUp.set_value();
            auto again = pausedAgain.get_future();
            ASSERT_EQ(again.wait_for(30s), std::future_status::ready);
            EXPECT_LT(again.get(), halfBytes / 2) << "no pause once the consumer had caught up";
        }
        auto d = (*stream)->NextUntil(std::chrono::steady_clock::now() + 10s);
        ASSERT_TRUE(d) << t << ": " << ((*stream)->Reason() ? (*stream)->Reason()->Text() : "");
        EXPECT_EQ(d->DeliveryTag, t);
    }
    EXPECT_TRUE((*conn)->Close());
    peer.Join();
}

// A request that waits for its reply reads on while the backlog is over its
// budget, through the deliveries in the way: the channel's close returns
// with its close-ok rather than failing after the reply limit.
TEST(ScriptedBrokerTest, ARepliedRequestReadsOnPastTheBacklogBudget) {
    Peer peer;
    std::promise<void> stalled;
    peer.Run([&](Peer& p) {
        p.Handshake("PLAIN", {2047, 131072, 1});
        p.OpenChannel();
        auto consume = amqp::DecodeConsume(p.Expect(method::BasicConsume).method.Args);
        std::string ok;
        amqp::Writer(ok).ShortStr(consume->ConsumerTag);
        p.Method(1, method::BasicConsumeOk, ok);
        const Burst b = burst(consume->ConsumerTag, 64, 512 * 1024);
        const std::size_t written = p.WriteUntilStalled(b.Bytes, 2s);
        stalled.set_value();
        // The rest of the delivery under way, then the close's answer.
        const auto end = std::upper_bound(b.Ends.begin(), b.Ends.end(), written);
        if (end != b.Ends.end()) p.Write(std::string_view(b.Bytes).substr(written, *end - written));
        p.Expect(method::ChannelClose);
        p.Method(1, method::ChannelCloseOk);
        p.Expect(method::ConnectionClose);
        p.Method(0, method::ConnectionCloseOk);
    });
    amqp::Config config;
    config.MaxBacklogBytes = 1 << 20;
    config.ReplyTimeout = 5s;
    auto conn = amqp::DialConfig(peer.URI(), config);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto ch = (*conn)->Channel();
    ASSERT_TRUE(ch);
    auto stream = (*ch)->Consume("q", "", {}, {});
    ASSERT_TRUE(stream);
    ASSERT_EQ(stalled.get_future().wait_for(30s), std::future_status::ready);
    const auto closed = (*ch)->Close();
    EXPECT_TRUE(closed) << closed.error().Text();
    EXPECT_TRUE((*conn)->Close());
    peer.Join();
}

TEST(DialTest, FailuresBeforeAnyBroker) {
    // A port that was just free: nobody listens there.
    int freePort = 0;
    {
        Peer unused;
        freePort = std::stoi(unused.URI().substr(unused.URI().rfind(':') + 1));
    }
    struct Case {
        std::string uri;
        std::string error;
    };
    const Case cases[] = {
        {"amqp://guest:guest@127.0.0.1:" + std::to_string(freePort) + "/",
         "dial tcp 127.0.0.1:" + std::to_string(freePort) + ": connect: connection refused"},
        {"amqp://127.0.0.1:70000/", "dial tcp: address 70000: invalid port"},
        {"tcp://127.0.0.1:5672/", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
        {"amqp://127.0.0.1/a b", "URI must not contain whitespace"},
        {"amqp://u:secret@127.0.0.1:x/", R"(parse "amqp://u:xxxxx@127.0.0.1:x/": invalid port ":x" after host)"},
    };
    for (const auto& c : cases) {
        auto conn = amqp::Dial(c.uri);
        ASSERT_FALSE(conn) << c.uri;
        EXPECT_EQ(conn.error().Text(), c.error) << c.uri;
    }
}

// The requests of a receiver's life that wait for a reply, in order, with
// the peer's answer to each; the peer stays silent from the request
// `silentFrom` on (a delivery and its nack sit between consume and close).
void answerUpTo(Peer& p, std::size_t silentFrom) {
    p.Handshake();
    const std::function<void()> answers[] = {
        [&] { p.OpenChannel(); },
        [&] {
            p.Expect(method::ExchangeDeclare);
            p.Method(1, method::ExchangeDeclareOk);
        },
        [&] {
            p.Expect(method::QueueDeclare);
            std::string ok;
            amqp::Writer w(ok);
            w.ShortStr("q");
            w.U32(0);
            w.U32(0);
            p.Method(1, method::QueueDeclareOk, ok);
        },
        [&] {
            p.Expect(method::QueueBind);
            p.Method(1, method::QueueBindOk);
        },
        [&] {
            p.Expect(method::BasicQos);
            p.Method(1, method::BasicQosOk);
        },
        [&] {
            auto f = p.Expect(method::BasicConsume);
            amqp::Reader r(f.method.Args);
            std::uint16_t reserved = 0;
            std::string queue, tag;
            EXPECT_TRUE(r.U16(reserved) && r.ShortStr(queue) && r.ShortStr(tag));
            std::string ok;
            amqp::Writer(ok).ShortStr(tag);
            p.Method(1, method::BasicConsumeOk, ok);
            p.Deliver(1, tag, 1, "event");
            p.Expect(method::BasicNack);
        },
        [&] {
            p.Expect(method::ChannelClose);
            p.Method(1, method::ChannelCloseOk);
        },
        [&] {
            p.Expect(method::ConnectionClose);
            p.Method(0, method::ConnectionCloseOk);
        },
    };
    for (std::size_t i = 0; i < silentFrom; ++i) answers[i]();
    p.ReadMethod();  // the request left unanswered
    EXPECT_TRUE(p.HeartbeatUntilHangup()) << "the client kept the connection";
}

TEST(ScriptedBrokerTest, EveryRequestGetsItsReplyWithinTheLimitOrEndsTheConnection) {
    const char* requests[] = {"channel.open", "exchange.declare", "queue.declare", "queue.bind",
                              "basic.qos",    "basic.consume",    "channel.close", "connection.close"};
    for (std::size_t silent = 0; silent < std::size(requests); ++silent) {
        SCOPED_TRACE(requests[silent]);
        Peer peer;
        peer.Run([silent](Peer& p) { answerUpTo(p, silent); });
        amqp::Config config;
        config.ReplyTimeout = 300ms;
        auto dialed = amqp::DialConfig(peer.URI(), config);
        ASSERT_TRUE(dialed) << dialed.error().Text();

        // The calls run on a thread of their own, so that a call that never
        // returns fails the test rather than hanging it.
        struct Outcome {
            std::size_t failedAt = 0;
            std::string error;
            std::chrono::steady_clock::duration waited{};
        };
        auto conn = *dialed;
        std::promise<Outcome> promise;
        auto outcome = promise.get_future();
        std::thread([conn, p = std::move(promise)]() mutable {
            std::shared_ptr<amqp::Channel> ch;
            std::shared_ptr<amqp::DeliveryStream> stream;
            const std::function<base::Status()> calls[] = {
                [&]() -> base::Status {
                    auto r = conn->Channel();
                    if (!r) return base::Fail(std::move(r.error()));
                    ch = *r;
                    return {};
                },
                [&] { return ch->ExchangeDeclare("corvana", "topic", {.Durable = true}, {}); },
                [&]() -> base::Status {
                    auto r = ch->QueueDeclare("q", {.Durable = true}, {});
                    if (!r) return base::Fail(std::move(r.error()));
                    return {};
                },
                [&] { return ch->QueueBind("q", "login.#", "corvana", {}, {}); },
                [&] { return ch->Qos({.PrefetchCount = 1}); },
                [&]() -> base::Status {
                    auto r = ch->Consume("q", "", {}, {});
                    if (!r) return base::Fail(std::move(r.error()));
                    stream = *r;
                    auto d = stream->Next();
                    if (!d) return base::Fail("no delivery");
                    return d->Acknowledger->Nack(d->DeliveryTag, {.Requeue = true});
                },
                [&] { return ch->Close(); },
                [&] { return conn->Close(); },
            };
            Outcome o;
            for (o.failedAt = 0; o.failedAt < std::size(calls); ++o.failedAt) {
                const auto started = std::chrono::steady_clock::now();
                auto st = calls[o.failedAt]();
                o.waited = std::chrono::steady_clock::now() - started;
                if (!st) {
                    o.error = st.error().Text();
                    break;
                }
            }
            p.set_value(std::move(o));
        }).detach();
        ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "a call is still waiting";
        const Outcome o = outcome.get();
        EXPECT_EQ(o.failedAt, silent);
        EXPECT_EQ(o.error, fmt::format(R"(Exception (501) Reason: "no reply to {} within 300ms")", requests[silent]));
        EXPECT_GE(o.waited, 300ms);
        EXPECT_LT(o.waited, 5s);
        // The connection ended with the overdue reply: the closes return at once.
        const auto started = std::chrono::steady_clock::now();
        auto closed = conn->Close();
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().Text(), notOpen);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        peer.Join();
    }
}

TEST(ScriptedBrokerTest, ReplyOfTheWrongKindIsACommandError) {
    Peer peer;
    peer.Run([](Peer& p) {
        p.Handshake();
        p.OpenChannel();
        p.Expect(method::BasicQos);
        p.Method(1, method::ExchangeDeclareOk);  // exchange.declare-ok instead of basic.qos-ok
        p.Expect(method::ConnectionClose);
        p.Method(0, method::ConnectionCloseOk);
    });
    auto conn = amqp::Dial(peer.URI());
    ASSERT_TRUE(conn);
    auto ch = (*conn)->Channel();
    ASSERT_TRUE(ch);
    auto qos = (*ch)->Qos({.PrefetchCount = 1});
    ASSERT_FALSE(qos);
    EXPECT_EQ(qos.error().Text(), R"(Exception (503) Reason: "unexpected command received")");
    EXPECT_TRUE((*conn)->Close());
    peer.Join();
}

}  // namespace

namespace {

// Publisher confirms: confirm.select waits for its select-ok; a confirmed
// publish (mandatory) returns on the broker's basic.ack, fails on its
// basic.nack or when the message came back (basic.return) before its
// confirm, and a confirm that never comes ends the connection after the
// reply limit.
TEST(ScriptedBrokerTest, ConfirmedPublishesWaitForTheBrokersAckOrNack) {
    Peer peer;
    peer.Run([&](Peer& p) {
        p.Handshake();
        p.OpenChannel();
        auto select = p.Expect(method::ConfirmSelect);
        EXPECT_EQ(select.method.Args, amqp::EncodeConfirmSelect(false));
        p.Method(1, method::ConfirmSelectOk);
        for (std::uint64_t tag : {1, 2, 3, 4}) {
            auto publish = p.Expect(method::BasicPublish);
            EXPECT_EQ(publish.method.Args, amqp::EncodePublish("", "parked", true));
            auto header = amqp::DecodeContentHeader(p.ReadFrame().payload);
            ASSERT_TRUE(header);
            EXPECT_EQ(header->Properties.ContentType, "application/json");
            EXPECT_EQ(p.ReadFrame().payload, "body " + std::to_string(tag));
            if (tag == 1) p.Method(1, method::BasicAck, amqp::EncodeAck(tag, false));
            if (tag == 2) p.Method(1, method::BasicNack, amqp::EncodeNack(tag, {}));
            if (tag == 3) {
                // Unroutable: returned with its content, then confirmed.
                std::string returned;
                amqp::Writer w(returned);
                w.U16(312);
                w.ShortStr("NO_ROUTE");
                w.ShortStr("");
                w.ShortStr("parked");
                std::string frames;
                amqp::AppendMethod(frames, 1, method::BasicReturn, returned);
                amqp::AppendFrame(frames, amqp::FrameHeader, 1, amqp::EncodeContentHeader(60, 6, {}));
                amqp::AppendFrame(frames, amqp::FrameBody, 1, "body 3");
                amqp::AppendMethod(frames, 1, method::BasicAck, amqp::EncodeAck(tag, false));
                p.Write(frames);
            }
            // The fourth is never confirmed.
        }
        EXPECT_TRUE(p.WaitForHangup());
    });
    amqp::Config config;
    config.ReplyTimeout = 1s;
    auto conn = amqp::DialConfig(peer.URI(), config);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto ch = (*conn)->Channel();
    ASSERT_TRUE(ch);
    ASSERT_TRUE((*ch)->Confirm());
    amqp::Properties props;
    props.ContentType = "application/json";
    auto first = (*ch)->PublishConfirmed("", "parked", props, "body 1");
    EXPECT_TRUE(first) << first.error().Text();
    auto second = (*ch)->PublishConfirmed("", "parked", props, "body 2");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text(), "amqp: the broker did not take the message (basic.nack)");
    auto third = (*ch)->PublishConfirmed("", "parked", props, "body 3");
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().Text(), "amqp: the broker returned the message: 312 NO_ROUTE");
    auto fourth = (*ch)->PublishConfirmed("", "parked", props, "body 4");
    ASSERT_FALSE(fourth);
    EXPECT_EQ(fourth.error().Text(), "Exception (501) Reason: \"no reply to basic.publish within 1s\"");
    peer.Join();
}

}  // namespace
