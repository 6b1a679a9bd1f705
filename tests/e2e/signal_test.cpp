// Signals against the real service while it consumes from the broker and
// mails: ignored signals leave it consuming, a stop signal ends it with
// status 0 without losing the delivery in hand.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "harness.hpp"

namespace e2e {
namespace {

const std::string body = R"({"login": {"user": {"id": 42, "email": "alice@example.com"}}})";

class E2ESignal : public Test, public testing::WithParamInterface<int> {};

TEST_P(E2ESignal, IgnoredSignalsLeaveTheServiceConsumingThenStopSignalEndsItWithStatusZero) {
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    WriteTemplate("success.html", "<p>{{.Login.User.Email}}</p>\n");
    Start();
    ASSERT_FALSE(HasFatalFailure());

    int mails = 0;
    for (int signal : {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        service->Signal(signal);
        PublishOrFail("login.new", body);
        ExpectMessage("user identified, sending email directly..");
        ExpectMessage("message processed");
        ASSERT_TRUE(catcher->WaitMail(++mails, 10s).has_value()) << "no mail after the signal";
        ASSERT_TRUE(service->Running());
    }
    ExpectCounts({0, 0});
    StopWith(GetParam());
    EXPECT_EQ(catcher->MailCount(), mails);
    ExpectCounts({0, 0});
}

TEST_P(E2ESignal, StopWhileMailingEndsAtOnceAndTheMessageIsDeliveredAgainLater) {
    // The mail server holds its reply to the end of DATA for longer than the
    // stop may take: the process must not wait for the delivery in hand.
    Prepare({.DelayDataSeconds = 60});
    ASSERT_FALSE(HasFatalFailure());
    WriteTemplate("success.html", "<p>{{.Login.User.Email}}</p>\n");
    Start();
    ASSERT_FALSE(HasFatalFailure());

    PublishOrFail("login.new", body);
    PublishOrFail("login.new", body);
    ExpectMessage("user identified, sending email directly..");
    ASSERT_TRUE(testbroker::WaitFor([&] { return catcher->ConnectionCount() == 1; }, 10s));
    // One message in hand (prefetch 1), the next one still waiting at the broker.
    ExpectCounts({1, 1});
    const auto started = std::chrono::steady_clock::now();
    StopWith(GetParam());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the stop waited for the delivery";
    // Never acknowledged, so the broker has both again for the next start.
    ExpectCounts({2, 0});
}

// Standard error a pipe whose reader was gone before the service started
// (a journal restarted under it): its first log line must not kill it by
// SIGPIPE, and lines it cannot write are dropped while it goes on mailing
// and acknowledging; SIGTERM still ends it with status 0.
class E2ELogReaderGone : public Test {};

TEST_F(E2ELogReaderGone, MessagesAreStillMailedAndAcknowledged) {
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    WriteTemplate("success.html", "<p>{{.Login.User.Email}}</p>\n");
    service = std::make_unique<testproc::Child>(Binary, std::vector<std::string>{}, work.Path(),
                                                testproc::ChildOptions{.BrokenStderr = true});
    // The queue exists once the service declared it; the service may not be
    // consuming yet, and the messages wait for it.
    ASSERT_TRUE(testbroker::WaitFor([&] { return vhost->Counts().has_value(); }, 20s))
        << "the service did not declare its queue; running: " << service->Running();
    for (int i = 0; i < 3; ++i) PublishOrFail("login.new", body);
    for (int n = 1; n <= 3; ++n) ASSERT_TRUE(catcher->WaitMail(n, 15s).has_value()) << "mail " << n;
    ExpectCounts({0, 0});
    ASSERT_TRUE(service->Running());
    service->Signal(SIGTERM);
    ExpectExit(0);
    EXPECT_EQ(catcher->MailCount(), 3);
}

INSTANTIATE_TEST_SUITE_P(Service, E2ESignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& p) { return std::string(sigabbrev_np(p.param)); });

}  // namespace
}  // namespace e2e
