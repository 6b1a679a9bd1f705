// The AMQP client against the private RabbitMQ node that scripts/lib/rabbit.sh
// starts (its environment variables name it); skipped without one unless
// LOGIN_ALERT_REQUIRE_SERVICES=1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "amqp/client.hpp"

namespace {

using namespace std::chrono_literals;

// An unset variable and an empty one both read as "", so callers test with empty(). The null check
// matters because a std::string cannot be built from a null pointer.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A macro and not a function: GTEST_SKIP and FAIL return from the function they stand in, so
// inside a helper they would leave only the helper and the test would run on. FAIL returns before
// the skip is reached, so with LOGIN_ALERT_REQUIRE_SERVICES=1 a missing broker is a failure and
// not a skip.
#define REQUIRE_BROKER()                                                                  \
    do {                                                                                  \
        if (env("LOGIN_ALERT_AMQP_URL").empty()) {                                        \
            if (env("LOGIN_ALERT_REQUIRE_SERVICES") == "1")                               \
                FAIL() << "LOGIN_ALERT_AMQP_URL is not set (source scripts/lib/rabbit.sh)"; \
            GTEST_SKIP() << "no RabbitMQ node (LOGIN_ALERT_AMQP_URL unset)";              \
        }                                                                                 \
    } while (0)

// The test's name and the process id keep tests, and test runs side by side on one node, out of
// each other's queues. Within one test the same `what` gives the same name again. Must be called
// while a test runs, since current_test_info() is null otherwise. uniqueName("q") in
// DeletedQueueCancelsTheConsumer under process 4242 gives
// "amqp-test-q-DeletedQueueCancelsTheConsumer-4242".
std::string uniqueName(std::string_view what) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("amqp-test-") + std::string(what) + "-" + info->name() + "-" + std::to_string(getpid());
}

// Both parts go in as they stand, without percent-encoding, so they must hold no reserved
// characters. With "guest:wrong" and an empty vhost the URI ends in "/" right after the port.
std::string uriWith(std::string_view userinfo, std::string_view vhost) {
    return "amqp://" + std::string(userinfo) + "@localhost:" + env("LOGIN_ALERT_AMQP_PORT") + "/" +
           std::string(vhost);
}

// `ch` is null whenever open() failed at either step, so a test that asserts `ch` has checked
// `conn` too.
struct Session {
    std::shared_ptr<amqp::Connection> conn;
    std::shared_ptr<amqp::Channel> ch;
};

// Uses EXPECT and early returns because ASSERT works only in functions returning void. A failure
// is recorded here, and the caller's ASSERT_TRUE(s.ch) then stops the test. The default config is
// a plain dial.
Session open(const amqp::Config& config = {}) {
    auto conn = amqp::DialConfig(env("LOGIN_ALERT_AMQP_URL"), config);
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return {};
    auto ch = (*conn)->Channel();
    EXPECT_TRUE(ch) << ch.error().Text();
    if (!ch) return {*conn, nullptr};
    return {*conn, *ch};
}

// An exclusive queue bound to a fresh topic exchange with "t.#".
std::pair<std::string, std::string> declareBound(amqp::Channel& ch) {
    // The name is fixed per test, so a second call in the same test would get the same exchange.
    std::string exchange = uniqueName("x");
    EXPECT_TRUE(ch.ExchangeDeclare(exchange, "topic", {.AutoDelete = true}, {}));
    // Exclusive ties the queue to this connection, so the broker removes it when the connection
    // ends. The auto-delete exchange goes with its last binding, and nothing is left on the node.
    auto q = ch.QueueDeclare("", {.AutoDelete = true, .Exclusive = true}, {});
    EXPECT_TRUE(q) << q.error().Text();
    if (!q) return {};
    EXPECT_FALSE(q->Name.empty());  // the broker named it
    EXPECT_TRUE(ch.QueueBind(q->Name, "t.#", exchange, {}, {}));
    return {exchange, q->Name};
}

TEST(BrokerTest, DeclaresConsumesAndAcknowledgesInOrder) {
    REQUIRE_BROKER();
    auto s = open();
    ASSERT_TRUE(s.ch);
    auto [exchange, queue] = declareBound(*s.ch);
    // Has to come before Consume: RabbitMQ applies this limit to consumers started afterwards on
    // the channel.
    ASSERT_TRUE(s.ch->Qos({.PrefetchCount = 1}));
    amqp::Properties props;
    props.ContentType = "application/json";
    ASSERT_TRUE(s.ch->Publish(exchange, "t.new", props, R"({"n":1})"));
    ASSERT_TRUE(s.ch->Publish(exchange, "t.err", props, std::string(300000, 'x')));  // several body frames
    // The messages are published first, so both already wait in the queue and their order is
    // settled. The empty consumer tag leaves the client to make one up, which the "ctag-" check
    // below looks for.
    auto stream = s.ch->Consume(queue, "", {}, {});
    ASSERT_TRUE(stream) << stream.error().Text();

    auto first = (*stream)->Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->RoutingKey, "t.new");
    EXPECT_EQ(first->Body, R"({"n":1})");
    EXPECT_EQ(first->Exchange, exchange);
    // Delivery tags count up from 1 on each channel, so on this fresh channel the two deliveries
    // are 1 and 2.
    EXPECT_EQ(first->DeliveryTag, 1u);
    EXPECT_FALSE(first->Redelivered);
    EXPECT_EQ(first->Properties.ContentType, "application/json");
    EXPECT_TRUE(first->ConsumerTag.starts_with("ctag-")) << first->ConsumerTag;
    // A delivery tag means something only on the channel that delivered it, so the delivery has to
    // lead back to that very channel.
    ASSERT_EQ(first->Acknowledger, s.ch.get());
    ASSERT_TRUE(first->Acknowledger->Ack(first->DeliveryTag, false));

    auto second = (*stream)->Next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->RoutingKey, "t.err");
    EXPECT_EQ(second->Body.size(), 300000u);
    EXPECT_EQ(second->DeliveryTag, 2u);
    ASSERT_TRUE(second->Acknowledger->Ack(second->DeliveryTag, false));

    ASSERT_TRUE(s.ch->Close());
    EXPECT_FALSE((*stream)->Next());  // the stream ended with the channel
    ASSERT_TRUE(s.conn->Close());

    // A second Close is an error and not a silent success, for the channel and for the connection.
    // The session's shared pointers keep both objects alive for these calls.
    auto again = s.ch->Close();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), R"(Exception (504) Reason: "channel/connection is not open")");
    auto connAgain = s.conn->Close();
    ASSERT_FALSE(connAgain);
    EXPECT_EQ(connAgain.error().Text(), R"(Exception (504) Reason: "channel/connection is not open")");
    EXPECT_FALSE(s.ch->Ack(1, false));
}

TEST(BrokerTest, NackWithRequeueRedelivers) {
    REQUIRE_BROKER();
    auto s = open();
    ASSERT_TRUE(s.ch);
    auto [exchange, queue] = declareBound(*s.ch);
    ASSERT_TRUE(s.ch->Qos({.PrefetchCount = 1}));
    ASSERT_TRUE(s.ch->Publish(exchange, "t.x", {}, "again"));
    auto stream = s.ch->Consume(queue, "", {}, {});
    ASSERT_TRUE(stream);
    auto d = (*stream)->Next();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->Acknowledger->Nack(d->DeliveryTag, {.Requeue = true}));
    // The stream is the queue's only consumer, so the requeued message can only come back here.
    auto back = (*stream)->Next();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Body, "again");
    EXPECT_TRUE(back->Redelivered);
    // A redelivery is a new delivery with a tag of its own; the old tag is used up by the Nack.
    EXPECT_GT(back->DeliveryTag, d->DeliveryTag);
    ASSERT_TRUE(back->Acknowledger->Ack(back->DeliveryTag, false));
    EXPECT_TRUE(s.ch->Close());
    EXPECT_TRUE(s.conn->Close());
}

TEST(BrokerTest, PrefetchOneHoldsTheSecondMessageUntilTheFirstIsAcknowledged) {
    REQUIRE_BROKER();
    auto s = open();
    ASSERT_TRUE(s.ch);
    // A queue named by us, so that it can be declared again below (the
    // broker refuses to declare its own "amq." names).
    const std::string queue = uniqueName("q");
    // Shared by both declares, since the broker refuses a second declare whose options differ from
    // the first with 406.
    const amqp::QueueOptions options{.AutoDelete = true, .Exclusive = true};
    ASSERT_TRUE(s.ch->QueueDeclare(queue, options, {}));
    ASSERT_TRUE(s.ch->Qos({.PrefetchCount = 1}));
    // The empty name is the default exchange, which routes by queue name, so no binding is needed.
    ASSERT_TRUE(s.ch->Publish("", queue, {}, "one"));
    ASSERT_TRUE(s.ch->Publish("", queue, {}, "two"));
    auto stream = s.ch->Consume(queue, "", {}, {});
    ASSERT_TRUE(stream);
    auto first = (*stream)->Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Body, "one");

    std::promise<std::optional<amqp::Delivery>> second;
    auto gotSecond = second.get_future();
    // Next() blocks until a message comes or the stream ends, so it waits on its own thread while
    // this one goes on using the channel.
    std::thread reader([&] { second.set_value((*stream)->Next()); });
    // The broker answers on the channel in order, after any delivery it sent
    // before: a message it still counts as ready was not sent.
    auto held = s.ch->QueueDeclare(queue, options, {});
    // Only EXPECT until the join below: an ASSERT would return with the thread still joinable, and
    // its destructor would end the whole process.
    EXPECT_TRUE(held) << held.error().Text();
    if (held) {
        // The count covers ready messages only. "one" is delivered and unacknowledged, so it is
        // left out and "two" makes 1; had the broker sent "two" as well, it would be 0.
        EXPECT_EQ(held->Messages, 1u) << "the broker sent the second message before the first was acknowledged";
    }
    // A wait of zero only looks at the present state: the reader must still be blocked. After the
    // Ack the wait is up to five seconds, as the delivery has to travel.
    EXPECT_EQ(gotSecond.wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(s.ch->Ack(first->DeliveryTag, false));
    EXPECT_EQ(gotSecond.wait_for(5s), std::future_status::ready)
        << "the second message did not come after the first was acknowledged";
    (void)s.ch->Close();  // ends the stream, so the reader returns in any case
    reader.join();
    auto d = gotSecond.get();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Body, "two");
    (void)s.conn->Close();
}

TEST(BrokerTest, BrokerChannelExceptionEndsTheChannelAndItsStream) {
    REQUIRE_BROKER();
    auto s = open();
    ASSERT_TRUE(s.ch);
    auto [exchange, queue] = declareBound(*s.ch);
    // Opened before the failing declare, so that the test can watch a live stream end with its
    // channel.
    auto stream = s.ch->Consume(queue, "", {}, {});
    ASSERT_TRUE(stream);
    // Same exchange, other type: the broker closes the channel with 406.
    auto st = s.ch->ExchangeDeclare(exchange, "direct", {.AutoDelete = true}, {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(R"(Exception (406) Reason: "PRECONDITION_FAILED - inequivalent arg 'type')"))
        << st.error().Text();
    EXPECT_FALSE((*stream)->Next());
    ASSERT_TRUE((*stream)->Reason());
    // The stream carries the same exception as the failed call, so a consumer that only reads the
    // stream learns why it ended. Later calls on the channel get the general 504 instead.
    EXPECT_EQ((*stream)->Reason()->Text(), st.error().Text());
    auto after = s.ch->Qos({.PrefetchCount = 1});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().Text(), R"(Exception (504) Reason: "channel/connection is not open")");
    // The connection itself is still usable.
    auto other = s.conn->Channel();
    // A channel exception ends only its own channel in AMQP, so the connection must still open
    // another.
    ASSERT_TRUE(other) << other.error().Text();
    EXPECT_TRUE((*other)->Close());
    EXPECT_TRUE(s.conn->Close());
}

TEST(BrokerTest, ConsumingAMissingQueueFailsWithTheBrokersException) {
    REQUIRE_BROKER();
    auto s = open();
    ASSERT_TRUE(s.ch);
    auto stream = s.ch->Consume(uniqueName("missing"), "", {}, {});
    ASSERT_FALSE(stream);
    EXPECT_TRUE(stream.error().Text().starts_with(R"(Exception (404) Reason: "NOT_FOUND - no queue)"))
        << stream.error().Text();
    EXPECT_TRUE(s.conn->Close());
}

TEST(BrokerTest, RefusedLoginsAndVhostsGiveThe403Texts) {
    REQUIRE_BROKER();
    struct Case {
        std::string uri;
        std::string error;
    };
    const std::string creds = R"(Exception (403) Reason: "username or password not allowed")";
    const std::string vhost = R"(Exception (403) Reason: "no access to this vhost")";
    // This login is expected to get past the password check and fail at the vhost, hence the vhost
    // text for it below.
    const std::string noperm = env("LOGIN_ALERT_RABBIT_NOPERM_USER") + ":" + env("LOGIN_ALERT_RABBIT_NOPERM_PASSWORD");
    const Case cases[] = {
        {uriWith("guest:wrong", ""), creds},
        {uriWith("nobody:guest", ""), creds},
        {uriWith("guest:guest", "no-such-vhost"), vhost},
        {uriWith(noperm, ""), vhost},
    };
    for (const auto& c : cases) {
        auto conn = amqp::Dial(c.uri);
        ASSERT_FALSE(conn) << c.uri;
        EXPECT_EQ(conn.error().Text(), c.error) << c.uri;
    }
}

TEST(BrokerTest, SecondVhostAndDefaultPassword) {
    REQUIRE_BROKER();
    // No password in the URI: the client's default account password applies.
    auto conn = amqp::Dial(uriWith("guest", env("LOGIN_ALERT_RABBIT_VHOST")));
    ASSERT_TRUE(conn) << conn.error().Text();
    auto ch = (*conn)->Channel();
    ASSERT_TRUE(ch);
    auto q = (*ch)->QueueDeclare("", {.AutoDelete = true, .Exclusive = true}, {});
    EXPECT_TRUE(q);
    EXPECT_TRUE((*conn)->Close());
}

TEST(BrokerTest, AmqpsVerifiesTheBrokerAgainstTheTrustedCA) {
    REQUIRE_BROKER();
    ASSERT_FALSE(env("LOGIN_ALERT_AMQPS_URL").empty());
    const std::string ca = env("LOGIN_ALERT_RABBIT_CA");
    const char* saved = std::getenv("SSL_CERT_FILE");
    // Copied because the pointer from getenv may no longer be valid once setenv changes the
    // variable.
    std::string savedValue = saved ? saved : "";

    // OpenSSL takes its default trusted roots from the file this variable names. It is
    // process-wide, so it is set before the dial and put back further down.
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
    auto conn = amqp::Dial(env("LOGIN_ALERT_AMQPS_URL"));
    ASSERT_TRUE(conn) << conn.error().Text();
    auto ch = (*conn)->Channel();
    ASSERT_TRUE(ch);
    EXPECT_TRUE((*ch)->QueueDeclare("", {.AutoDelete = true, .Exclusive = true}, {}));
    EXPECT_TRUE((*conn)->Close());

    // Without the test CA among the trusted roots the handshake must fail.
    setenv("SSL_CERT_FILE", "/dev/null", 1);
    auto untrusted = amqp::Dial(env("LOGIN_ALERT_AMQPS_URL"));
    // Restored before the result is checked, so a failing assertion on the untrusted dial cannot
    // leave later tests without their trusted roots.
    if (saved)
        setenv("SSL_CERT_FILE", savedValue.c_str(), 1);
    else
        unsetenv("SSL_CERT_FILE");
    ASSERT_FALSE(untrusted);
    // The "tls: " prefix shows that the handshake failed, and not, say, the TCP connection.
    EXPECT_TRUE(untrusted.error().Text().starts_with("tls: ")) << untrusted.error().Text();
}

TEST(BrokerTest, HeartbeatsKeepAnIdleConnectionAlive) {
    REQUIRE_BROKER();
    amqp::Config config;
    config.Heartbeat = 1s;  // the broker drops us after two missed intervals
    auto s = open(config);
    ASSERT_TRUE(s.ch);
    // Five intervals in which the test itself sends nothing. The declare that follows needs an
    // answer from the broker, which proves that the connection survived.
    std::this_thread::sleep_for(5s);
    auto q = s.ch->QueueDeclare("", {.AutoDelete = true, .Exclusive = true}, {});
    EXPECT_TRUE(q) << q.error().Text();
    EXPECT_TRUE(s.conn->Close());
}

TEST(BrokerTest, DeletedQueueCancelsTheConsumer) {
    REQUIRE_BROKER();
    auto s = open();
    ASSERT_TRUE(s.ch);
    std::string queue = uniqueName("q");
    // Neither exclusive nor auto-delete, so that the delete command below is what removes it.
    ASSERT_TRUE(s.ch->QueueDeclare(queue, {}, {}));
    ASSERT_TRUE(s.ch->Publish("", queue, {}, "held"));
    ASSERT_TRUE(s.ch->Qos({.PrefetchCount = 1}));
    auto stream = s.ch->Consume(queue, "", {}, {});
    ASSERT_TRUE(stream);
    // The broker tells consumers of a deleted queue (consumer_cancel_notify).
    std::string command = env("LOGIN_ALERT_RABBITMQCTL") + " delete_queue '" + queue + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto d = (*stream)->Next();  // delivered before the cancel: still handed out
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Body, "held");
    EXPECT_FALSE((*stream)->Next());
    // The empty Reason is how a reader tells a cancelled consumer from a closed channel, where
    // Reason holds the exception.
    EXPECT_FALSE((*stream)->Reason());  // cancelled, not closed
    // The channel itself stays open.
    EXPECT_TRUE(s.ch->QueueDeclare("", {.AutoDelete = true, .Exclusive = true}, {}));
    EXPECT_TRUE(s.conn->Close());
}

}  // namespace

namespace {

// Against RabbitMQ: a confirmed publish is in the queue when it returns
// (a passive declare counts it), with its properties; one that no queue
// takes fails; a passive declare of a queue that does not exist is refused
// with 404 and ends the channel.
TEST(BrokerTest, ConfirmedPublishAndPassiveDeclare) {
    REQUIRE_BROKER();
    auto s = open();
    ASSERT_TRUE(s.ch);
    const std::string queue = uniqueName("q");
    ASSERT_TRUE(s.ch->QueueDeclare(queue, {.AutoDelete = true, .Exclusive = true}, {}));
    // Puts the channel in confirm mode, in which the broker answers for each publish;
    // PublishConfirmed below relies on those answers.
    ASSERT_TRUE(s.ch->Confirm());
    amqp::Properties props;
    props.ContentType = "application/json";
    props.Headers["x-reason"] = amqp::FieldValue{std::string("why")};
    for (int i = 0; i < 3; ++i) {
        auto published = s.ch->PublishConfirmed("", queue, props, "body " + std::to_string(i));
        ASSERT_TRUE(published) << published.error().Text();
    }
    // A passive declare only looks the queue up, so the options it was made with need not be
    // repeated. It runs before Consume, while all three messages are still ready to be counted.
    auto counted = s.ch->QueueDeclare(queue, {.Passive = true}, {});
    ASSERT_TRUE(counted) << counted.error().Text();
    EXPECT_EQ(counted->Messages, 3u);

    auto stream = s.ch->Consume(queue, "", {}, {});
    ASSERT_TRUE(stream);
    auto first = (*stream)->Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Body, "body 0");
    EXPECT_EQ(first->Properties.ContentType, "application/json");
    ASSERT_TRUE(first->Properties.Headers.contains("x-reason"));

    // A message no queue takes comes back: the publish fails.
    auto lost = s.ch->PublishConfirmed("", uniqueName("absent"), props, "nowhere");
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().Text(), "amqp: the broker returned the message: 312 NO_ROUTE");
    // The returned message must fail only its own publish: the next one on the same channel has to
    // get its own answer.
    auto again = s.ch->PublishConfirmed("", queue, props, "body 3");
    EXPECT_TRUE(again) << again.error().Text();

    // On a channel of its own, because the 404 closes the channel it happens on.
    auto other = s.conn->Channel();
    ASSERT_TRUE(other);
    auto missing = (*other)->QueueDeclare(uniqueName("absent"), {.Passive = true}, {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Text().starts_with("Exception (404) Reason: \"NOT_FOUND - no queue")) << missing.error().Text();
    EXPECT_TRUE(s.conn->Close());
}

}  // namespace
