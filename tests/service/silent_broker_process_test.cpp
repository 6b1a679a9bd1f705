// A broker that stays alive (it keeps sending heartbeats) but leaves one
// request unanswered: the reply limit ends the start or the closes, so the
// process ends with the status of that ending. The probe runs the real
// receiver and signal watcher with a 500 ms limit; the service binary, with
// its own 30 s limit, shows that a stop signal never waits for the closes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "amqp/detail/codec.hpp"
#include "process.hpp"

using namespace std::chrono_literals;

namespace {

const std::string binary = LOGIN_ALERT_BINARY_DIR "/login-alert";
const std::string probe = RECEIVER_PROBE;

// The requests of the receiver's life that wait for a reply, in order.
enum Step { ChannelOpen, ExchangeDeclare, QueueDeclare, QueueBind, Qos, Consume, ChannelClose, ConnectionClose };

// One broker connection on a loopback port. It answers the requests before
// `silentAt`, then answers nothing but sends a heartbeat every 200 ms and
// records every method the client sends, until the client hangs up (15 s at
// most). With `deliver`, consume-ok is followed by one delivery, whose
// nack the broker awaits.
class SilentBroker {
public:
    SilentBroker() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~SilentBroker() {
        if (conn >= 0) ::close(conn);
        ::close(listener);
    }
    SilentBroker(const SilentBroker&) = delete;
    SilentBroker& operator=(const SilentBroker&) = delete;

    std::string URI() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port) + "/"; }

    // The methods ("class.method") the client sent from the unanswered
    // request on, and whether it hung up.
    struct Seen {
        std::vector<std::string> methods;
        bool hungUp = false;
    };

    Seen Run(Step silentAt, bool deliver) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) throw std::runtime_error("nobody connected");
        conn = ::accept(listener, nullptr, nullptr);
        readHeader();
        send(0, 10, 10, args([](amqp::Writer& w) {
                 w.U8(0);
                 w.U8(9);
                 w.FieldTable({});
                 w.LongStr("PLAIN");
                 w.LongStr("en_US");
             }));
        expect(10, 11);
        send(0, 10, 30, args([](amqp::Writer& w) {
                 w.U16(2047);
                 w.U32(131072);
                 w.U16(60);
             }));
        expect(10, 31);
        expect(10, 40);
        send(0, 10, 41, std::string(1, '\0'));

        const std::function<void()> answers[] = {
            [&] {
                expect(20, 10);
                send(1, 20, 11, std::string(4, '\0'));
            },
            [&] {
                expect(40, 10);
                send(1, 40, 11);
            },
            [&] {
                expect(50, 10);
                send(1, 50, 11, args([](amqp::Writer& w) {
                         w.ShortStr("smtp.login.notify.service");
                         w.U32(0);
                         w.U32(0);
                     }));
            },
            [&] {
                expect(50, 20);
                send(1, 50, 21);
            },
            [&] {
                expect(60, 10);
                send(1, 60, 11);
            },
            [&] {
                auto m = expect(60, 20);
                amqp::Reader r(m.Args);
                std::uint16_t reserved = 0;
                std::string queue, tag;
                if (!r.U16(reserved) || !r.ShortStr(queue) || !r.ShortStr(tag)) throw std::runtime_error("bad consume");
                send(1, 60, 21, args([&](amqp::Writer& w) { w.ShortStr(tag); }));
                if (!deliver) return;
                std::string out;
                amqp::AppendMethod(out, 1, {60, 60}, args([&](amqp::Writer& w) {
                                       w.ShortStr(tag);
                                       w.U64(1);
                                       w.U8(0);
                                       w.ShortStr("corvana");
                                       w.ShortStr("login.new");
                                   }));
                amqp::AppendFrame(out, amqp::FrameHeader, 1, amqp::EncodeContentHeader(60, 2, {}));
                amqp::AppendFrame(out, amqp::FrameBody, 1, "{}");
                write(out);
                expect(60, 120);
            },
            [&] {
                expect(20, 40);
                send(1, 20, 41);
            },
        };
        for (int i = 0; i < silentAt; ++i) answers[i]();
        return silence();
    }

private:
    template <class F>
    static std::string args(F fill) {
        std::string s;
        amqp::Writer w(s);
        fill(w);
        return s;
    }

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("write failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void send(std::uint16_t channel, std::uint16_t cls, std::uint16_t id, const std::string& a = {}) {
        std::string out;
        amqp::AppendMethod(out, channel, {cls, id}, a);
        write(out);
    }

    // Reads what has arrived, waiting up to `wait`; false once the client
    // closed the socket.
    bool read(std::chrono::milliseconds wait) {
        pollfd p{conn, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return true;
        char chunk[65536];
        const auto n = ::recv(conn, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        decoder.Append(std::string_view(chunk, static_cast<std::size_t>(n)));
        return true;
    }

    // The next method; heartbeats are skipped.
    std::optional<amqp::Method> nextMethod() {
        for (;;) {
            auto frame = decoder.Next(0);
            if (!frame) throw std::runtime_error("bad frame from client");
            if (*frame) {
                if ((*frame)->Type != amqp::FrameMethod) continue;
                auto method = amqp::DecodeMethod((*frame)->Payload);
                if (!method) throw std::runtime_error("bad method from client");
                return method;
            }
            return std::nullopt;
        }
    }

    amqp::Method expect(std::uint16_t cls, std::uint16_t id) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto m = nextMethod()) {
                if (!m->Is({cls, id}))
                    throw std::runtime_error("wanted " + std::to_string(cls) + "." + std::to_string(id) + ", got " +
                                             std::to_string(m->ClassId) + "." + std::to_string(m->MethodId));
                return *m;
            }
            if (!read(100ms)) throw std::runtime_error("client hung up");
        }
        throw std::runtime_error("client sent nothing for 10 s");
    }

    void readHeader() {
        std::string header;
        while (header.size() < 8) {
            pollfd p{conn, POLLIN, 0};
            char c;
            if (::poll(&p, 1, 10000) != 1 || ::recv(conn, &c, 1, 0) != 1) throw std::runtime_error("no header");
            header.push_back(c);
        }
        if (header != std::string("AMQP\x00\x00\x09\x01", 8)) throw std::runtime_error("bad protocol header");
    }

    Seen silence() {
        Seen seen;
        std::string beat;
        amqp::AppendHeartbeat(beat);
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            while (auto m = nextMethod()) seen.methods.push_back(std::to_string(m->ClassId) + "." + std::to_string(m->MethodId));
            try {
                write(beat);
            } catch (const std::exception&) {
                seen.hungUp = true;
                return seen;
            }
            if (!read(200ms)) {
                while (auto m = nextMethod())
                    seen.methods.push_back(std::to_string(m->ClassId) + "." + std::to_string(m->MethodId));
                seen.hungUp = true;
                return seen;
            }
        }
        return seen;
    }

    int listener = -1;
    int conn = -1;
    int port = 0;
    amqp::FrameDecoder decoder;
};

// Runs the broker's script on a thread of its own (it may outlive a failed
// test, so it shares the broker).
std::future<SilentBroker::Seen> serve(const std::shared_ptr<SilentBroker>& broker, Step silentAt, bool deliver) {
    std::promise<SilentBroker::Seen> seen;
    auto result = seen.get_future();
    std::thread([broker, silentAt, deliver, p = std::move(seen)]() mutable {
        try {
            p.set_value(broker->Run(silentAt, deliver));
        } catch (...) {
            p.set_exception(std::current_exception());
        }
    }).detach();
    return result;
}

std::vector<std::string> messages(testproc::Child& child, std::chrono::milliseconds timeout) {
    std::vector<std::string> out;
    for (const auto& line : child.ReadRest(timeout)) {
        const auto message = testproc::Message(line);
        out.push_back(message ? *message : "no time stamp: " + line);
    }
    return out;
}

// Waits for the log line `message`, skipping others.
bool awaitLine(testproc::Child& child, const std::string& message) {
    while (auto line = child.ReadLine(10s)) {
        if (testproc::Message(*line) == message) return true;
    }
    return false;
}

int exitStatus(testproc::Child& child, std::chrono::milliseconds timeout) {
    const auto status = child.Wait(timeout);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 1000 + *status;
}

TEST(SilentBroker, AnUnansweredRequestEndsTheStartWithItsStatus) {
    struct Case {
        Step silentAt;
        const char* request;
        const char* lastLine;
        int status;
        const char* signalAfter;  // SIGTERM after this line, while the request waits
    };
    const Case cases[] = {
        {ChannelOpen, "20.10", R"(stop. cause: Exception (501) Reason: "no reply to channel.open within 500ms")", 2, nullptr},
        {ChannelOpen, "20.10", R"(stop. cause: Exception (501) Reason: "no reply to channel.open within 500ms")", 2, "connected"},
        {ExchangeDeclare, "40.10", R"(stop. cause: Exception (501) Reason: "no reply to exchange.declare within 500ms")", 2, nullptr},
        {QueueDeclare, "50.10", R"(stop. cause: Exception (501) Reason: "no reply to queue.declare within 500ms")", 2, nullptr},
        {QueueBind, "50.20", R"(stop. cause: Exception (501) Reason: "no reply to queue.bind within 500ms")", 2, "binding queue.."},
        {Qos, "60.10", R"(basic.qos: Exception (501) Reason: "no reply to basic.qos within 500ms")", 1, nullptr},
        {Consume, "60.20", R"(stop. cause: Exception (501) Reason: "no reply to basic.consume within 500ms")", 2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lastLine);
        auto broker = std::make_shared<SilentBroker>();
        auto seen = serve(broker, c.silentAt, false);
        testproc::TempDir dir;
        testproc::Child child(probe, {broker->URI(), "500", "accept"}, dir.Path());
        if (c.signalAfter != nullptr) {
            ASSERT_TRUE(awaitLine(child, c.signalAfter));
            child.Signal(SIGTERM);
        }
        EXPECT_EQ(exitStatus(child, 10s), c.status) << "the probe did not end";
        auto lines = messages(child, 2s);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.lastLine);
        if (c.signalAfter != nullptr) {
            // The stop cause was never taken: the failure ends the process.
            ASSERT_GE(lines.size(), 3u);
            EXPECT_EQ(lines[0], "got kill signal. ");
            EXPECT_EQ(lines[1], "program will terminate now.");
        }
        ASSERT_EQ(seen.wait_for(15s), std::future_status::ready);
        const auto got = seen.get();
        EXPECT_TRUE(got.hungUp);
        // The unanswered request is the last thing the broker hears: the
        // connection ended with it, so no close follows.
        EXPECT_EQ(got.methods, std::vector<std::string>{c.request});
    }
}

TEST(SilentBroker, AFailedDeliveryWithAnUnansweredChannelCloseEndsWithStatusTwo) {
    auto broker = std::make_shared<SilentBroker>();
    auto seen = serve(broker, ChannelClose, true);
    testproc::TempDir dir;
    testproc::Child child(probe, {broker->URI(), "500", "fail"}, dir.Path());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(exitStatus(child, 10s), 2) << "the probe did not end";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    const auto lines = messages(child, 2s);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "stop. cause: handler: probe failure");
    ASSERT_EQ(seen.wait_for(15s), std::future_status::ready);
    const auto got = seen.get();
    EXPECT_TRUE(got.hungUp);
    EXPECT_EQ(got.methods, std::vector<std::string>{"20.40"});
}

TEST(SilentBroker, StopSignalEndsTheServiceWithStatusZeroWithoutWaitingForTheCloses) {
    auto broker = std::make_shared<SilentBroker>();
    auto seen = serve(broker, ChannelClose, false);
    testproc::TempDir dir;
    dir.Write("config/config.json",
              R"({"rabbit": {"host": ")" + broker->URI() +
                  R"("}, "smtp": {"host": "127.0.0.1", "port": "1", "user": "alerts@example.com", "password": "secret",)"
                  R"( "receivers": ["ops@example.com"]}})");
    testproc::Child child(binary, {}, dir.Path());
    ASSERT_TRUE(awaitLine(child, "waiting for the messages.."));
    child.Signal(SIGTERM);
    const auto started = std::chrono::steady_clock::now();
    // Waiting for the closes would take the reply limit (30 s) for each.
    EXPECT_EQ(exitStatus(child, 25s), 0) << "the service did not end";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
    EXPECT_EQ(messages(child, 2s), (std::vector<std::string>{"got kill signal. ", "program will terminate now."}));
    ASSERT_EQ(seen.wait_for(15s), std::future_status::ready);
    EXPECT_TRUE(seen.get().hungUp);
}

}  // namespace
