// The service binary against a broker that sends more than the client
// agreed to or can hold: a frame over the agreed frame-max, a delivery
// beyond the prefetch window, a body over the limit; and a request that
// would not fit in a frame. Each ends the process with status 2 and a
// cause that names it; the broker is told, or gets the message back.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "amqp/detail/codec.hpp"
#include "process.hpp"
#include "scripted_broker.hpp"

using namespace std::chrono_literals;

namespace {

namespace method = amqp::method;
using testbroker::ScriptedBroker;

const std::string binary = LOGIN_ALERT_BINARY_DIR "/login-alert";

struct Ended {
    std::vector<std::string> log;
    int status = -1;
};

// Runs the service with `rabbit` (a JSON object in which BROKER stands for
// the broker's URI) and the further top-level keys `more` (",\"key\": ..."
// or nothing) against `broker`, until it ends.
Ended runService(const ScriptedBroker& broker, std::string rabbit, const std::string& more = "") {
    rabbit.replace(rabbit.find("BROKER"), 6, broker.URI());
    testproc::TempDir dir;
    dir.Write("config/config.json",
              R"({"rabbit": )" + rabbit +
                  R"(, "smtp": {"host": "127.0.0.1", "port": "1", "user": "alerts@example.com", "password": "secret",)"
                  R"( "receivers": ["ops@example.com"]})" + more + "}");
    testproc::Child child(binary, {}, dir.Path());
    Ended run;
    const auto status = child.Wait(30s);
    if (!status) {
        ADD_FAILURE() << "the service did not end";
        child.Signal(SIGKILL);
        return run;
    }
    run.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    for (const auto& line : child.ReadRest(5s)) {
        const auto message = testproc::Message(line);
        run.log.push_back(message ? *message : "no time stamp: " + line);
    }
    return run;
}

// What the broker's script returned; nothing (and a failure) when it did not
// end or found the client doing something else.
template <class R>
std::optional<R> outcome(std::future<R>& script) {
    if (script.wait_for(15s) != std::future_status::ready) {
        ADD_FAILURE() << "the broker's script did not end";
        return std::nullopt;
    }
    try {
        return script.get();
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        return std::nullopt;
    }
}

std::vector<std::string> startUpAnd(std::vector<std::string> more) {
    std::vector<std::string> lines = testproc::StartUpLines;
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

TEST(ServiceLimits, BodyOverTheLimitFailsTheMessageUnreadAndIsRejectedWithRequeue) {
    auto broker = std::make_shared<ScriptedBroker>();
    auto script = testbroker::RunScript<std::string>(broker, [](ScriptedBroker& b) {
        b.Accept();
        b.Open();
        const std::string tag = b.AnswerUpToConsume();
        // A content header that claims 2^62 bytes, and some of them.
        std::string frames = ScriptedBroker::Deliver(tag, 1);
        amqp::AppendFrame(frames, amqp::FrameHeader, 1, amqp::EncodeContentHeader(60, std::uint64_t{1} << 62, {}));
        std::string body;
        amqp::AppendFrame(body, amqp::FrameBody, 1, std::string(131072 - 8, 'x'));
        for (int i = 0; i < 16; ++i) frames += body;
        b.Write(frames);
        const auto nack = b.Expect(method::BasicNack);
        b.AnswerCloses();
        return nack.Args;
    });
    const Ended run = runService(*broker, R"({"host": "BROKER"})");
    EXPECT_EQ(outcome(script), amqp::EncodeNack(1, {.Requeue = true})) << "basic.nack with requeue";
    EXPECT_EQ(run.log, startUpAnd({
                           R"(message with routing key "login.new" failed: delivery tag 1, redelivered false)",
                           "stop. cause: receiver: message body of 4611686018427387904 bytes is larger than the "
                           "limit of 4194304 bytes",
                       }));
    EXPECT_EQ(run.status, 2);
}

TEST(ServiceLimits, WhatTheBrokerMustNotSendEndsTheConnectionAndTheBrokerIsTold) {
    struct Case {
        const char* name;
        std::uint32_t frameMax;  // proposed
        std::function<std::string(const std::string& tag)> excess;
        int code;
        std::string reason;
        std::string more = "";  // further keys of the configuration
    };
    // `n` deliveries of an empty event, one after the other.
    const auto deliveries = [](std::uint64_t n) {
        return [n](const std::string& tag) {
            std::string frames;
            for (std::uint64_t t = 1; t <= n; ++t) {
                frames += ScriptedBroker::Deliver(tag, t);
                amqp::AppendFrame(frames, amqp::FrameHeader, 1, amqp::EncodeContentHeader(60, 2, {}));
                amqp::AppendFrame(frames, amqp::FrameBody, 1, "{}");
            }
            return frames;
        };
    };
    const Case cases[] = {
        {"a frame over frame-max after a proposal of no limit", 0,
         [](const std::string&) {
             std::string head = ScriptedBroker::Args([](amqp::Writer& w) {
                 w.U8(amqp::FrameHeader);
                 w.U16(1);
                 w.U32(16u << 20);
             });
             return head + std::string(65536, 'h');
         },
         501, "frame too large: 16777224 bytes, frame-max 131072"},
        {"a delivery beyond prefetch 1", 131072, deliveries(2), 503,
         "basic.deliver beyond the prefetch window: 1 unacknowledged, prefetch-count 1"},
        // With "flood" the prefetch is "hold": that many are taken, one more
        // is not.
        {"a delivery beyond the prefetch of flood's hold", 131072, deliveries(4), 503,
         "basic.deliver beyond the prefetch window: 3 unacknowledged, prefetch-count 3",
         R"(, "flood": {"window": 60, "hold": 3})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto broker = std::make_shared<ScriptedBroker>();
        struct Seen {
            std::uint32_t agreed = 0;
            std::optional<amqp::CloseArgs> told;
        };
        auto script = testbroker::RunScript<Seen>(broker, [&c](ScriptedBroker& b) {
            Seen seen;
            b.Accept();
            seen.agreed = b.Open(c.frameMax).FrameMax;
            const std::string tag = b.AnswerUpToConsume();
            b.Write(c.excess(tag));
            seen.told = amqp::DecodeClose(b.Expect(method::ConnectionClose).Args);
            while (b.Next()) {
            }
            return seen;
        });
        const Ended run = runService(*broker, R"({"host": "BROKER"})", c.more);
        const Seen seen = outcome(script).value_or(Seen{});
        EXPECT_EQ(seen.agreed, 131072u);
        EXPECT_TRUE(seen.told.has_value()) << "connection.close";
        if (seen.told) {
            EXPECT_EQ(seen.told->ReplyCode, c.code);
            EXPECT_EQ(seen.told->ReplyText, c.reason);
        }
        EXPECT_EQ(run.log, startUpAnd({fmt::format("stop. cause: Exception ({}) Reason: \"{}\"", c.code, c.reason)}));
        EXPECT_EQ(run.status, 2);
    }
}

TEST(ServiceLimits, QueueDeclarationOverTheFrameMaxIsNeverSent) {
    auto broker = std::make_shared<ScriptedBroker>();
    auto script = testbroker::RunScript<std::string>(broker, [](ScriptedBroker& b) {
        b.Accept();
        b.Open();
        b.AnswerUpToExchange();
        // Straight to the closes: no queue.declare.
        const auto next = b.Next();
        const std::string seen = next ? std::to_string(next->ClassId) + "." + std::to_string(next->MethodId) : "";
        if (next && next->Is(method::ChannelClose)) {
            b.Send(1, method::ChannelCloseOk);
            b.Expect(method::ConnectionClose);
            b.Send(0, method::ConnectionCloseOk);
            while (b.Next()) {
            }
        }
        return seen;
    });
    const Ended run =
        runService(*broker, R"({"host": "BROKER", "queueArguments": {"x-big": ")" + std::string(200000, 'v') + R"("}})");
    EXPECT_EQ(outcome(script), "20.40") << "channel.close after exchange.declare-ok";
    std::vector<std::string> want(testproc::StartUpLines.begin(), testproc::StartUpLines.begin() + 10);
    want.push_back(
        "stop. cause: amqp: queue.declare would be a frame of 200056 bytes, over the frame-max of 131072 agreed with "
        "the broker");
    EXPECT_EQ(run.log, want);
    EXPECT_EQ(run.status, 2);
}

}  // namespace
