// The service binary against the private RabbitMQ node: the whole start-up
// log, stop signals, ignored signals, and the endings with status 2.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "broker.hpp"
#include "process.hpp"

using namespace std::chrono_literals;

namespace {

const std::string binary = LOGIN_ALERT_BINARY_DIR "/login-alert";

std::string configFor(const testbroker::Broker& broker) {
    // The mail server is never reached by these tests.
    return R"({"rabbit": {"host": ")" + broker.Url +
           R"("}, "smtp": {"host": "127.0.0.1", "port": "1", "user": "alerts@example.com", "password": "secret",)"
           R"( "receivers": ["ops@example.com"], "cc": []}, "filters": {"domains": [], "events": []}})";
}

void expectLine(testproc::Child& child, const std::string& message, std::chrono::milliseconds timeout = 20s) {
    const auto line = child.ReadLine(timeout);
    ASSERT_TRUE(line.has_value()) << "no line, wanted " << message;
    const auto got = testproc::Message(*line);
    ASSERT_TRUE(got.has_value()) << "no time stamp: " << *line;
    EXPECT_EQ(*got, message);
}

void expectStartUp(testproc::Child& child) {
    for (const auto& message : testproc::StartUpLines) {
        SCOPED_TRACE(message);
        expectLine(child, message);
        if (testing::Test::HasFatalFailure()) return;
    }
}

void expectExit(testproc::Child& child, int status) {
    const auto st = child.Wait(15s);
    ASSERT_TRUE(st.has_value()) << "the service did not end";
    ASSERT_TRUE(WIFEXITED(*st)) << "wait status " << *st;
    EXPECT_EQ(WEXITSTATUS(*st), status);
    EXPECT_EQ(child.ReadRest(2s), std::vector<std::string>{});
    EXPECT_EQ(child.Stdout(), "");
}

class StopSignal : public testing::TestWithParam<int> {};

TEST_P(StopSignal, FullStartUpOtherSignalsIgnoredThenStatusZero) {
    LOGIN_ALERT_NEED_BROKER(broker);
    testbroker::DeleteQueue(broker, broker.Vhost);
    testproc::TempDir dir;
    dir.Write("config/config.json", configFor(broker));
    testproc::Child child(binary, {}, dir.Path());
    expectStartUp(child);
    ASSERT_FALSE(HasFatalFailure());

    for (int signal : {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        child.Signal(signal);
        EXPECT_EQ(child.ReadLine(300ms), std::nullopt);
        ASSERT_TRUE(child.Running());
    }

    child.Signal(GetParam());
    expectLine(child, "got kill signal. ", 5s);
    expectLine(child, "program will terminate now.", 5s);
    expectExit(child, 0);
}

INSTANTIATE_TEST_SUITE_P(Service, StopSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& p) { return std::string(sigabbrev_np(p.param)); });

TEST(ServiceWithBroker, TwoInterruptsInQuickSuccessionGiveOnePair) {
    LOGIN_ALERT_NEED_BROKER(broker);
    testproc::TempDir dir;
    dir.Write("config/config.json", configFor(broker));
    testproc::Child child(binary, {}, dir.Path());
    expectStartUp(child);
    ASSERT_FALSE(HasFatalFailure());
    child.Signal(SIGINT);
    child.Signal(SIGINT);
    expectLine(child, "got kill signal. ", 5s);
    expectLine(child, "program will terminate now.", 5s);
    expectExit(child, 0);
}

TEST(ServiceWithBroker, FailedDeliveryIsRequeuedAndEndsTheServiceWithStatusTwo) {
    LOGIN_ALERT_NEED_BROKER(broker);
    testbroker::DeleteQueue(broker, broker.Vhost);
    testproc::TempDir dir;  // no templates folder: the template cannot be read
    dir.Write("config/config.json", configFor(broker));
    testproc::Child child(binary, {}, dir.Path());
    expectStartUp(child);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(testbroker::Publish(broker.Url, "login.new", "{}"));
    expectLine(child, R"(message with routing key "login.new" failed: delivery tag 1, redelivered false)");
    expectLine(child, "stop. cause: open ./templates/success.html: no such file or directory");
    expectExit(child, 2);
    EXPECT_TRUE(testbroker::WaitFor(
        [&] { return testbroker::QueueCounts(broker, broker.Vhost) == testbroker::Counts{1, 0}; }, 10s))
        << "the message must be back in the queue";
    testbroker::DeleteQueue(broker, broker.Vhost);
}

TEST(ServiceWithBroker, ConnectionClosedByTheBrokerEndsTheServiceWithStatusTwo) {
    LOGIN_ALERT_NEED_BROKER(broker);
    testproc::TempDir dir;
    dir.Write("config/config.json", configFor(broker));
    testproc::Child child(binary, {}, dir.Path());
    expectStartUp(child);
    ASSERT_FALSE(HasFatalFailure());

    (void)testbroker::Ctl(broker, "close_all_connections 'maintenance'");
    const auto line = child.ReadLine(15s);
    ASSERT_TRUE(line.has_value()) << "the service went on without consuming";
    const auto message = testproc::Message(*line);
    ASSERT_TRUE(message.has_value()) << *line;
    EXPECT_TRUE(message->starts_with("stop. cause: Exception (320) Reason: \"CONNECTION_FORCED")) << *message;
    expectExit(child, 2);
}

}  // namespace
