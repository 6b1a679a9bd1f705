// The broker receiver against the private RabbitMQ node, with a fake
// per-message function: set-up log, acknowledgement, rejection, one message
// in flight, stop, and what ends a start.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "broker.hpp"
#include "log/log.hpp"
#include "receiver/receiver.hpp"

using namespace std::chrono_literals;

namespace {

// The log lines (messages without time stamp) written while it is alive.
class LogCapture {
public:
    LogCapture() : state(std::make_shared<State>()) {
        logging::SetSinkForTesting([s = state](std::string_view line) {
            std::lock_guard lock(s->mutex);
            s->lines.emplace_back(line.size() >= 20 ? line.substr(20) : line);
            s->cond.notify_all();
        });
    }
    ~LogCapture() { logging::SetSinkForTesting({}); }

    bool WaitFor(const std::string& message, std::chrono::milliseconds timeout) {
        std::unique_lock lock(state->mutex);
        return state->cond.wait_for(lock, timeout, [&] {
            for (const auto& l : state->lines)
                if (l == message) return true;
            return false;
        });
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(state->mutex);
        return state->lines;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cond;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state;
};

const std::vector<std::string> setUpLines = {
    "reciever trying to connect to the rabbitMQ server",
    "connected",
    "connecting to the exchange",
    "connecting or creating a queue 'smtp.login.notify.service'",
    "binding queue..",
    "waiting for the messages..",
};

// What the fake per-message function saw; shared with the consumer thread,
// which may outlive the test body.
struct Seen {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<model::Delivery> deliveries;
    bool gateOpen = true;

    std::size_t Count() {
        std::lock_guard lock(mutex);
        return deliveries.size();
    }
    bool WaitCount(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return cond.wait_for(lock, timeout, [&] { return deliveries.size() >= n; });
    }
    void Open() {
        std::lock_guard lock(mutex);
        gateOpen = true;
        cond.notify_all();
    }
};

// Records each delivery; blocks while the gate is closed; then answers
// with `result`.
model::HandleFunc recorder(std::shared_ptr<Seen> seen, base::Status result = {}) {
    return [seen, result](const model::Delivery& d) -> base::Status {
        std::unique_lock lock(seen->mutex);
        seen->deliveries.push_back(d);
        seen->cond.notify_all();
        seen->cond.wait(lock, [&] { return seen->gateOpen; });
        return result;
    };
}

// A receiver and its settings, kept alive for as long as any thread uses
// them, and the thread running its `Start`. That thread is joined once
// `Start` returned (so its thread-exit clean-up is over before the test ends)
// and left alone otherwise.
struct Running {
    std::shared_ptr<receiver::Connection> settings;
    std::shared_ptr<receiver::RabbitReceiver> receiver;
    std::future<base::Status> result;
    std::shared_ptr<std::atomic<bool>> returned = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;

    Running() = default;
    Running(Running&&) = default;
    ~Running() {
        if (!thread.joinable()) return;
        if (returned->load()) thread.join();
        else thread.detach();
    }
};

std::shared_ptr<receiver::RabbitReceiver> make(const std::shared_ptr<receiver::Connection>& settings,
                                               const amqp::Config& client = {}) {
    return std::shared_ptr<receiver::RabbitReceiver>(new receiver::RabbitReceiver(*settings, client),
                                                     [settings](receiver::RabbitReceiver* r) { delete r; });
}

Running startInBackground(const receiver::Connection& settings, model::HandleFunc handle,
                          const amqp::Config& client = {}) {
    Running run;
    run.settings = std::make_shared<receiver::Connection>(settings);
    run.receiver = make(run.settings, client);
    std::promise<base::Status> promise;
    run.result = promise.get_future();
    run.thread = std::thread(
        [r = run.receiver, h = std::move(handle), p = std::move(promise), done = run.returned]() mutable {
            auto st = r->Start(std::move(h));
            done->store(true);
            p.set_value(std::move(st));
        });
    return run;
}

Running startInBackground(const std::string& url, model::HandleFunc handle, const amqp::Config& client = {}) {
    return startInBackground(receiver::Connection{url}, std::move(handle), client);
}

std::string errorText(const base::Status& st) { return st ? "<none>" : st.error().Text(); }

// Stops `run` from another thread, as the signal watcher does.
void stop(Running& run) {
    std::promise<base::Status> stopped;
    auto done = stopped.get_future();
    std::thread([r = run.receiver, p = std::move(stopped)]() mutable { p.set_value(r->Stop()); }).detach();
    ASSERT_EQ(run.result.wait_for(15s), std::future_status::ready) << "Start did not return after Stop";
    const base::Status st = run.result.get();
    EXPECT_EQ(errorText(st), "gracefull");
    EXPECT_EQ(st ? base::Error() : st.error(), model::StopCause());
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "Stop did not return";
    EXPECT_TRUE(done.get().has_value());
}

bool pyAmqp(const std::string& url, const std::string& code) {
    int status = 0;
    (void)testbroker::Run("/usr/bin/python3 -c \"import pika,sys; c=pika.BlockingConnection(pika.URLParameters(sys.argv[1])); "
                          "ch=c.channel(); " + code + "; c.close()\" '" + url + "' >/dev/null 2>&1",
                          &status);
    return status == 0;
}

TEST(ReceiverCreds, EmptyHostIsRefusedBeforeAnyLineOrConnection) {
    LogCapture logs;
    const receiver::Connection empty{};
    receiver::RabbitReceiver r(empty);
    const auto st = r.Start([](const model::Delivery&) -> base::Status { return {}; });
    EXPECT_EQ(errorText(st), "receiver: connection creds not valid");
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{});
}

class Receiver : public testing::Test {};

TEST_F(Receiver, HandledMessagesAreAcknowledgedInOrderAndStopEndsWithGracefull) {
    LOGIN_ALERT_NEED_BROKER(broker);
    testbroker::DeleteQueue(broker, broker.Vhost);
    LogCapture logs;
    auto seen = std::make_shared<Seen>();
    Running run = startInBackground(broker.Url, recorder(seen));
    ASSERT_TRUE(logs.WaitFor("waiting for the messages..", 20s)) << "set-up did not finish";

    ASSERT_TRUE(testbroker::Publish(broker.Url, "login.new", R"({"n":1})"));
    ASSERT_TRUE(testbroker::Publish(broker.Url, "login.err", R"({"n":2})"));
    ASSERT_TRUE(seen->WaitCount(2, 10s));
    {
        std::lock_guard lock(seen->mutex);
        EXPECT_EQ(seen->deliveries[0].RoutingKey, "login.new");
        EXPECT_EQ(seen->deliveries[0].Body, R"({"n":1})");
        EXPECT_EQ(seen->deliveries[1].RoutingKey, "login.err");
        EXPECT_EQ(seen->deliveries[1].Body, R"({"n":2})");
    }
    EXPECT_TRUE(testbroker::WaitFor(
        [&] { return testbroker::QueueCounts(broker, broker.Vhost) == testbroker::Counts{0, 0}; }, 10s))
        << "both messages must be acknowledged";

    stop(run);
    EXPECT_EQ(logs.Lines(), setUpLines);
    EXPECT_TRUE(testbroker::WaitFor([&] { return testbroker::Connections(broker).empty(); }, 10s))
        << "the connection must be closed";
}

TEST_F(Receiver, FailedMessageGoesBackToTheQueueAndEndsStartWithTheHandlersError) {
    LOGIN_ALERT_NEED_BROKER(broker);
    testbroker::DeleteQueue(broker, broker.Vhost);
    LogCapture logs;
    auto seen = std::make_shared<Seen>();
    Running run = startInBackground(broker.Url, recorder(seen, base::Fail("handler: template broken")));
    ASSERT_TRUE(logs.WaitFor("waiting for the messages..", 20s));
    ASSERT_TRUE(testbroker::Publish(broker.Url, "login.err", "first"));

    ASSERT_EQ(run.result.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(errorText(run.result.get()), "handler: template broken");
    EXPECT_EQ(seen->Count(), 1u);
    EXPECT_TRUE(logs.WaitFor(R"(message with routing key "login.err" failed: delivery tag 1, redelivered false)", 0s))
        << testing::PrintToString(logs.Lines());
    EXPECT_TRUE(testbroker::WaitFor(
        [&] { return testbroker::QueueCounts(broker, broker.Vhost) == testbroker::Counts{1, 0}; }, 10s))
        << "the message must be back in the queue";

    // The next start gets it again, marked as redelivered (the receiver
    // names the flag when the message fails once more).
    auto again = std::make_shared<Seen>();
    Running second = startInBackground(broker.Url, recorder(again, base::Fail("handler: still broken")));
    ASSERT_TRUE(again->WaitCount(1, 20s));
    {
        std::lock_guard lock(again->mutex);
        EXPECT_EQ(again->deliveries[0].RoutingKey, "login.err");
        EXPECT_EQ(again->deliveries[0].Body, "first");
    }
    ASSERT_EQ(second.result.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(errorText(second.result.get()), "handler: still broken");
    EXPECT_TRUE(logs.WaitFor(R"(message with routing key "login.err" failed: delivery tag 1, redelivered true)", 0s))
        << testing::PrintToString(logs.Lines());
    EXPECT_TRUE(testbroker::WaitFor(
        [&] { return testbroker::QueueCounts(broker, broker.Vhost) == testbroker::Counts{1, 0}; }, 10s))
        << "the message must be back in the queue again";
    testbroker::DeleteQueue(broker, broker.Vhost);
}

TEST_F(Receiver, SecondMessageIsNotDeliveredBeforeTheFirstIsAcknowledged) {
    LOGIN_ALERT_NEED_BROKER(broker);
    testbroker::DeleteQueue(broker, broker.Vhost);
    LogCapture logs;
    auto seen = std::make_shared<Seen>();
    seen->gateOpen = false;
    Running run = startInBackground(broker.Url, recorder(seen));
    ASSERT_TRUE(logs.WaitFor("waiting for the messages..", 20s));
    ASSERT_TRUE(testbroker::Publish(broker.Url, "login.new", "one"));
    ASSERT_TRUE(testbroker::Publish(broker.Url, "login.new", "two"));

    ASSERT_TRUE(seen->WaitCount(1, 10s));
    EXPECT_TRUE(testbroker::WaitFor(
        [&] { return testbroker::QueueCounts(broker, broker.Vhost) == testbroker::Counts{1, 1}; }, 10s))
        << "one message in flight, the other held back by the broker";
    EXPECT_EQ(seen->Count(), 1u);

    seen->Open();
    ASSERT_TRUE(seen->WaitCount(2, 10s));
    EXPECT_TRUE(testbroker::WaitFor(
        [&] { return testbroker::QueueCounts(broker, broker.Vhost) == testbroker::Counts{0, 0}; }, 10s));
    stop(run);
}

// The broker closes a connection that stays silent for two heartbeat
// intervals, the client one that reads nothing for three; with a heartbeat
// of 1 s the client's I/O thread keeps the connection alive while the
// per-message function blocks for five intervals.
TEST_F(Receiver, HandlerBlockingLongerThanTheHeartbeatTimeoutKeepsTheConnectionAndItsMessageIsThenAcknowledged) {
    LOGIN_ALERT_NEED_BROKER(broker);
    testbroker::DeleteQueue(broker, broker.Vhost);
    LogCapture logs;
    auto seen = std::make_shared<Seen>();
    seen->gateOpen = false;
    amqp::Config client;
    client.Heartbeat = 1s;
    Running run = startInBackground(broker.Url, recorder(seen), client);
    ASSERT_TRUE(logs.WaitFor("waiting for the messages..", 20s));
    ASSERT_TRUE(testbroker::Publish(broker.Url, "login.new", "slow"));
    ASSERT_TRUE(seen->WaitCount(1, 10s));

    std::this_thread::sleep_for(5s);
    EXPECT_NE(run.result.wait_for(0s), std::future_status::ready) << "Start ended while the message was handled";
    EXPECT_EQ(testbroker::Connections(broker).size(), 1u) << "the connection must still be open";
    EXPECT_EQ(testbroker::QueueCounts(broker, broker.Vhost), (testbroker::Counts{0, 1}));

    seen->Open();
    EXPECT_TRUE(testbroker::WaitFor(
        [&] { return testbroker::QueueCounts(broker, broker.Vhost) == testbroker::Counts{0, 0}; }, 10s))
        << "the message must be acknowledged once the handler returned";
    EXPECT_EQ(seen->Count(), 1u) << "the message must not have been delivered twice";
    stop(run);
}

TEST_F(Receiver, StopDuringSetUpReturnsOnlyOnceStartWaits) {
    LOGIN_ALERT_NEED_BROKER(broker);
    // Shared with the stopping thread, which may outlive a failed test.
    auto logs = std::make_shared<LogCapture>();
    auto settings = std::make_shared<receiver::Connection>(receiver::Connection{broker.Url});
    auto r = make(settings);
    std::promise<std::vector<std::string>> atStop;
    auto linesAtStop = atStop.get_future();
    std::promise<void> stopping;
    auto stopCalled = stopping.get_future();
    std::thread([r, logs, p = std::move(atStop), s = std::move(stopping)]() mutable {
        s.set_value();
        (void)r->Stop();
        p.set_value(logs->Lines());
    }).detach();
    stopCalled.wait();

    const auto st = r->Start([](const model::Delivery&) -> base::Status { return {}; });
    EXPECT_EQ(errorText(st), "gracefull");
    ASSERT_EQ(linesAtStop.wait_for(5s), std::future_status::ready);
    const auto lines = linesAtStop.get();
    ASSERT_GE(lines.size(), 5u) << "Stop returned before the set-up was done";
    EXPECT_EQ(lines[4], "binding queue..");
}

TEST_F(Receiver, ExchangeOfAnotherTypeIsRefusedRightAfterItsLine) {
    LOGIN_ALERT_NEED_BROKER(broker);
    const std::string url = broker.OtherUrl.empty() ? broker.Url : broker.OtherUrl;
    const std::string vhost = broker.OtherUrl.empty() ? broker.Vhost : broker.OtherVhost;
    testbroker::DeleteQueue(broker, vhost);
    ASSERT_TRUE(pyAmqp(url, "ch.exchange_delete('corvana'); ch.exchange_declare('corvana', 'direct', durable=True)"));
    LogCapture logs;
    const receiver::Connection settings{url};
    receiver::RabbitReceiver r(settings);
    const auto st = r.Start([](const model::Delivery&) -> base::Status { return {}; });
    const bool restored = pyAmqp(url, "ch.exchange_delete('corvana')");

    EXPECT_TRUE(errorText(st).starts_with("Exception (406) Reason: \"PRECONDITION_FAILED")) << errorText(st);
    EXPECT_EQ(logs.Lines(), (std::vector<std::string>{setUpLines.begin(), setUpLines.begin() + 3}));
    EXPECT_FALSE(testbroker::QueueCounts(broker, vhost).has_value()) << "no queue may be declared";
    EXPECT_TRUE(testbroker::WaitFor([&] { return testbroker::Connections(broker).empty(); }, 10s));
    EXPECT_TRUE(restored);
}

TEST_F(Receiver, ConnectionClosedByTheBrokerEndsStartWithItsException) {
    LOGIN_ALERT_NEED_BROKER(broker);
    LogCapture logs;
    auto seen = std::make_shared<Seen>();
    Running run = startInBackground(broker.Url, recorder(seen));
    ASSERT_TRUE(logs.WaitFor("waiting for the messages..", 20s));
    (void)testbroker::Ctl(broker, "close_all_connections 'maintenance'");

    ASSERT_EQ(run.result.wait_for(15s), std::future_status::ready) << "Start must not outlive its intake";
    const std::string text = errorText(run.result.get());
    EXPECT_NE(text, "gracefull");
    EXPECT_NE(text.find("320"), std::string::npos) << text;
    EXPECT_NE(text.find("maintenance"), std::string::npos) << text;
}

TEST_F(Receiver, ConsumerCancelledByTheBrokerEndsStart) {
    LOGIN_ALERT_NEED_BROKER(broker);
    LogCapture logs;
    auto seen = std::make_shared<Seen>();
    Running run = startInBackground(broker.Url, recorder(seen));
    ASSERT_TRUE(logs.WaitFor("waiting for the messages..", 20s));
    testbroker::DeleteQueue(broker, broker.Vhost);

    ASSERT_EQ(run.result.wait_for(15s), std::future_status::ready) << "Start must not outlive its intake";
    EXPECT_EQ(errorText(run.result.get()), "receiver: delivery stream closed");
}


std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

TEST_F(Receiver, FurtherHostsAreTriedInOrderWhenConnectingFails) {
    LOGIN_ALERT_NEED_BROKER(broker);
    const std::string port = env("LOGIN_ALERT_AMQP_PORT");
    if (port.empty()) GTEST_SKIP() << "LOGIN_ALERT_AMQP_PORT not set";
    testbroker::DeleteQueue(broker, broker.Vhost);
    const std::string closed = std::to_string(testbroker::ClosedPort());
    const std::string refused = "amqp://guest:secret@127.0.0.1:" + closed + "/";
    const std::string badLogin = "amqp://guest:wrong@localhost:" + port + "/";
    const std::string notTls = "amqps://guest:guest@localhost:" + port + "/";
    receiver::Connection settings{refused};
    settings.Hosts = {badLogin, notTls, broker.Url};

    LogCapture logs;
    auto seen = std::make_shared<Seen>();
    Running run = startInBackground(settings, recorder(seen));
    ASSERT_TRUE(logs.WaitFor("waiting for the messages..", 30s)) << "set-up did not finish";
    ASSERT_TRUE(testbroker::Publish(broker.Url, "login.new", "via the fourth"));
    ASSERT_TRUE(seen->WaitCount(1, 10s));
    stop(run);

    const auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), setUpLines.size() + 3) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], setUpLines[0]);
    EXPECT_EQ(lines[1], "could not connect to amqp://guest:xxxxx@127.0.0.1:" + closed + "/: dial tcp 127.0.0.1:" +
                            closed + ": connect: connection refused");
    EXPECT_EQ(lines[2], "could not connect to amqp://guest:xxxxx@localhost:" + port +
                            R"(/: Exception (403) Reason: "username or password not allowed")");
    EXPECT_TRUE(lines[3].starts_with("could not connect to amqps://guest:xxxxx@localhost:" + port + "/: tls: "))
        << lines[3];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
              std::vector<std::string>(setUpLines.begin() + 1, setUpLines.end()));
    for (const auto& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(Receiver, WhenEveryHostFailsStartEndsWithTheFirstFailure) {
    LOGIN_ALERT_NEED_BROKER(broker);
    (void)broker;  // reached through its port
    const std::string port = env("LOGIN_ALERT_AMQP_PORT");
    if (port.empty()) GTEST_SKIP() << "LOGIN_ALERT_AMQP_PORT not set";
    const int closed = testbroker::ClosedPort();
    receiver::Connection settings{"amqp://guest:guest@localhost:" + port + "/no-such-vhost"};
    settings.Hosts = {"amqp://127.0.0.1:" + std::to_string(closed)};

    LogCapture logs;
    receiver::RabbitReceiver r(settings);
    const auto st = r.Start([](const model::Delivery&) -> base::Status { return {}; });
    EXPECT_EQ(errorText(st), R"(Exception (403) Reason: "no access to this vhost")");
    EXPECT_EQ(logs.Lines(),
              (std::vector<std::string>{
                  setUpLines[0],
                  "could not connect to amqp://guest:xxxxx@localhost:" + port +
                      R"(/no-such-vhost: Exception (403) Reason: "no access to this vhost")",
                  "could not connect to amqp://127.0.0.1:" + std::to_string(closed) + ": dial tcp 127.0.0.1:" +
                      std::to_string(closed) + ": connect: connection refused",
              }));
}

}  // namespace
