// Bursts against the real service, broker and mail server: with "flood" set,
// a burst for one account gives one mail at once and one summary when its
// window ends, other accounts' alerts are not held up, the cap sends early,
// a refused summary and a kill lose nothing, and the service stops reading
// from the broker while its backlog is past the budget; without it, one
// mail per event at prefetch 1, as always.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>

#include "../metrics/http_client.hpp"
#include "harness.hpp"

namespace e2e {
namespace {

// Templates that show what the tests check: the account, the event's id
// (its agent) and the summary.
const std::string wrongpassTemplate =
    "W {{.Login.User.Email}} agent={{.Agent}}{{with .Summary}} count={{.Count}} first={{.First}} last={{.Last}}"
    " sources={{range .Sources}}{{.From}}:{{.Count}},{{end}} devices={{range .Devices}}{{.Agent}}:{{.Count}},{{end}}"
    "{{end}}\n";
const std::string unidentifiedTemplate = "U agent={{.Agent}}{{with .Summary}} count={{.Count}}{{end}}\n";

std::string wrongpass(const std::string& email, const std::string& agent, long date, const std::string& from = "") {
    return R"({"agent": ")" + agent + R"(", "date": )" + std::to_string(date) + R"(, "from": ")" + from +
           R"(", "login": {"user": {"id": 7, "email": ")" + email + R"("}}})";
}

std::string unknownUser(const std::string& agent) {
    return R"({"agent": ")" + agent + R"(", "login": {"user": {"id": 0}}})";
}

// The event ids (`id`) that `mails` name, as a mail's own event or among a
// summary's devices, and the events they count: a summary its count, any
// other mail one.
std::pair<std::set<std::string>, int> tally(const std::vector<std::string>& mails, const std::regex& id) {
    std::set<std::string> seen;
    int counted = 0;
    for (const std::string& text : mails) {
        for (std::sregex_iterator it(text.begin(), text.end(), id), end; it != end; ++it) seen.insert(it->str());
        std::smatch count;
        counted += std::regex_search(text, count, std::regex("count=(\\d+)")) ? std::stoi(count[1]) : 1;
    }
    return {seen, counted};
}

class E2EFlood : public Test {
protected:
    void prepare(const std::string& settings, Catcher::Options options = {}) {
        flood = settings;
        Prepare(options);
        if (HasFatalFailure()) return;
        WriteTemplate("wrongpass.html", wrongpassTemplate);
        WriteTemplate("unidentified.html", unidentifiedTemplate);
    }
    // The decoded body of mail `n`, waiting up to `timeout` for it.
    std::string body(int n, std::chrono::milliseconds timeout = 20s) {
        const auto mail = catcher->WaitMail(n, timeout);
        if (!mail) {
            ADD_FAILURE() << "no mail " << n;
            return "";
        }
        std::string error;
        const auto decoded = DecodeQuotedPrintable(mail->EncodedBody, error);
        EXPECT_TRUE(decoded.has_value()) << error;
        return decoded.value_or("");
    }
};

TEST_F(E2EFlood, ABurstGivesOneMailAtOnceAndOneSummaryWhenItsWindowEnds) {
    prepare(R"({"window": 3, "hold": 100})");
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());

    // Alice's burst, with another account's and an unknown user's attempts
    // in the middle of it and one of hers dated earliest at the end.
    std::vector<std::pair<std::string, std::string>> burst{{"login.err", wrongpass("alice@example.com", "a1", 1000, "192.0.2.1")}};
    for (int i = 2; i <= 4; ++i)
        burst.emplace_back("login.err", wrongpass("alice@example.com", "a" + std::to_string(i), 1000 + i, "192.0.2.1"));
    burst.emplace_back("login.err", wrongpass("bob@example.com", "b1", 1003));
    burst.emplace_back("login.err", unknownUser("u1"));
    burst.emplace_back("login.err", wrongpass("alice@example.com", "a5", 999, "198.51.100.2"));
    PublishAll(burst);
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(body(1), "W alice@example.com agent=a1\r\n");
    const auto firstSeen = std::chrono::steady_clock::now();
    // Bob and the unknown user are mailed at once, before alice's summary.
    EXPECT_EQ(body(2), "W bob@example.com agent=b1\r\n");
    EXPECT_EQ(body(3), "U agent=u1\r\n");
    EXPECT_EQ(body(4),
              "W alice@example.com agent=a5 count=4 first=999 last=1004 sources=192.0.2.1:3,198.51.100.2:1, "
              "devices=a2:1,a3:1,a4:1,a5:1,\r\n");
    // Not before the window's end (mail 1 was seen after it was sent, so
    // this undercounts the wait).
    EXPECT_GE(std::chrono::steady_clock::now() - firstSeen, 2500ms);
    // The summary goes where the first mail went (the copy receivers after).
    EXPECT_EQ(catcher->WaitMail(1, 0ms)->Rcpt.at(0), "alice@example.com");
    EXPECT_EQ(catcher->WaitMail(4, 0ms)->Rcpt, catcher->WaitMail(1, 0ms)->Rcpt);

    for (const char* line : {"user identified, sending email directly..", "message processed",
                             "user identified, sending email directly..", "message processed",
                             "user unidentified, sending email to the default emails..", "message processed",
                             "user identified, sending email directly..", "summary of 4 held messages processed"})
        ExpectMessage(line);
    ExpectCounts({0, 0});
    EXPECT_EQ(catcher->MailCount(), 4);

    // The window that opened with the summary ends quietly: alice's next
    // attempt is a first one again, mailed at once.
    ExpectSilence(4s);
    PublishOrFail("login.err", wrongpass("alice@example.com", "a6", 1100));
    EXPECT_EQ(body(5), "W alice@example.com agent=a6\r\n");
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message processed");
    StopWith(SIGTERM);
}

TEST_F(E2EFlood, TheCapSendsTheSummaryEarly) {
    prepare(R"({"window": 120, "hold": 3})");
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::pair<std::string, std::string>> burst;
    for (int i = 1; i <= 4; ++i)
        burst.emplace_back("login.err", wrongpass("alice@example.com", "a" + std::to_string(i), 2000 + i));
    PublishAll(burst);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(body(1), "W alice@example.com agent=a1\r\n");
    // Three held reach the cap: the summary goes out long before 120 s.
    EXPECT_EQ(body(2, 20s),
              "W alice@example.com agent=a4 count=3 first=2002 last=2004 sources= devices=a2:1,a3:1,a4:1,\r\n");
    for (const char* line : {"user identified, sending email directly..", "message processed",
                             "user identified, sending email directly..", "summary of 3 held messages processed"})
        ExpectMessage(line);
    ExpectCounts({0, 0});
    StopWith(SIGTERM);
}

TEST_F(E2EFlood, ARefusedSummaryRequeuesEveryHeldMessage) {
    prepare(R"({"window": 2, "hold": 100})", {.RefuseAfter = 1});
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::pair<std::string, std::string>> burst;
    for (int i = 1; i <= 5; ++i)
        burst.emplace_back("login.err", wrongpass("alice@example.com", "a" + std::to_string(i), 3000 + i));
    PublishAll(burst);
    ASSERT_FALSE(HasFatalFailure());
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message processed");
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("summary of 4 held messages failed, each is back in the queue");
    ExpectMessage("stop. cause: sender: can't send message. details:mail: could not send email 1: 550 5.1.1 mailbox "
                  "unavailable");
    ExpectExit(2);
    ExpectCounts({4, 0});
    EXPECT_EQ(catcher->MailCount(), 1);
}

// kill -9 in the middle of a window: the held messages come back and are
// counted in the mails of the next run; every event shows in some mail
// (as the mail's own event or among a summary's devices).
TEST_F(E2EFlood, AKillMidWindowLosesNoEvent) {
    prepare(R"({"window": 60, "hold": 100})");
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::pair<std::string, std::string>> burst;
    for (int i = 1; i <= 10; ++i)
        burst.emplace_back("login.err", wrongpass("alice@example.com", "e" + std::to_string(i), 4000 + i));
    PublishAll(burst);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> mails{body(1)};
    EXPECT_EQ(mails[0], "W alice@example.com agent=e1\r\n");
    ExpectCounts({0, 9});  // held, unacknowledged
    service->Signal(SIGKILL);
    ASSERT_TRUE(service->Wait(10s).has_value());
    ExpectCounts({9, 0});

    // The next run (a mail server of its own), with a short window so that
    // its summary comes soon.
    prepare(R"({"window": 2, "hold": 100})");
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    mails.push_back(body(1));
    mails.push_back(body(2));
    const auto [seen, counted] = tally(mails, std::regex("\\be\\d+\\b"));
    EXPECT_EQ(counted, 10);
    std::set<std::string> all;
    for (int i = 1; i <= 10; ++i) all.insert("e" + std::to_string(i));
    EXPECT_EQ(seen, all);
    for (const char* line : {"user identified, sending email directly..", "message processed",
                             "user identified, sending email directly..", "summary of 8 held messages processed"})
        ExpectMessage(line);
    ExpectCounts({0, 0});
    StopWith(SIGTERM);
}

// A quorum queue with a delivery limit of 3: every return of a message,
// by a kill or by a failed start, counts against it, and the fourth sends
// it to the dead letters (here: nowhere). Two starts fail on an SMTP outage
// (451), then five runs are killed with a burst held; each held event
// comes back once and is summed up at once rather than held again, so none
// is returned more than twice, and each is counted in some mail.
class E2EFloodDeliveryLimit : public E2EFlood {
protected:
    static constexpr int burst = 8;

    void prepareRun(Catcher::Options options = {}) {
        if (catcher) collect();
        queueArguments = R"({"x-queue-type": "quorum", "x-delivery-limit": 3})";
        startWarnings = {limitWarning};
        prepare(R"({"window": 60, "hold": 100})", options);
    }
    // Every mail of this run's mail server, kept before the next replaces it.
    void collect() {
        for (int n = 1, count = catcher->MailCount(); n <= count; ++n) mails.push_back(body(n, 5s));
    }
    void publishBurst(const std::string& name) {
        std::vector<std::pair<std::string, std::string>> events;
        for (int i = 1; i <= burst; ++i) events.emplace_back("login.err", wrongpass("alice@example.com", name + std::to_string(i), 9000 + i));
        PublishAll(events);
    }
    // After a start with a burst back: its first event mailed at once, the
    // others in one summary straight after, each acknowledged.
    void expectBurstSummedUp() {
        for (const char* line : {"user identified, sending email directly..", "message processed",
                                 "user identified, sending email directly..", "summary of 7 held messages processed"})
            ExpectMessage(line, 30s);
        ExpectCounts({0, 0}, 30s);
    }
    // A start that fails on the outage: status 2, the cause a 451.
    void expectFailedStart() {
        std::string cause;
        for (int i = 0; i < 20 && cause.empty(); ++i) {
            const std::string line = NextMessage(60s);
            if (line.empty()) break;
            if (line.starts_with("stop. cause: ")) cause = line;
        }
        EXPECT_NE(cause.find("451"), std::string::npos) << cause;
        const auto status = service->Wait(30s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
    }

    const std::string limitWarning =
        "flood: x-delivery-limit 3 can be used up by restarts within a window of 60 s (12 at one every 5 s): held "
        "events could be dead-lettered without a mail; use no delivery limit, or one above 12";
    std::vector<std::string> mails;
};

TEST_F(E2EFloodDeliveryLimit, HeldEventsSurviveKillsAndAnOutageEachCountedInSomeMail) {
    std::vector<std::string> names{"a"};
    prepareRun({.TempFailFirst = 2});
    ASSERT_FALSE(HasFatalFailure());
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("failed start " + std::to_string(start));
        Start();
        ASSERT_FALSE(HasFatalFailure());
        if (start == 1) publishBurst("a");
        expectFailedStart();
        ASSERT_FALSE(HasFatalFailure());
    }
    ExpectCounts({burst, 0});

    // The outage is over: the first event is mailed at once, the others,
    // back again, are summed up at once instead of waiting for a window.
    prepareRun();
    Start();
    ASSERT_FALSE(HasFatalFailure());
    expectBurstSummedUp();
    for (int kill = 1; kill <= 5; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const std::string name = std::string(1, static_cast<char>('a' + kill));
        names.push_back(name);
        publishBurst(name);
        // Within the window that the summary opened: all held.
        ExpectCounts({0, burst}, 30s);
        service->Signal(SIGKILL);
        ASSERT_TRUE(service->Wait(10s).has_value());
        ExpectCounts({burst, 0});
        prepareRun();
        Start();
        ASSERT_FALSE(HasFatalFailure());
        expectBurstSummedUp();
        ASSERT_FALSE(HasFatalFailure());
    }
    collect();

    const auto [seen, counted] = tally(mails, std::regex("\\b[a-f]\\d+\\b"));
    EXPECT_EQ(counted, burst * static_cast<int>(names.size()));
    std::set<std::string> all;
    for (const auto& name : names)
        for (int i = 1; i <= burst; ++i) all.insert(name + std::to_string(i));
    EXPECT_EQ(seen, all);
    // Two mails per run that had events back: the first at once, the rest
    // in one summary.
    EXPECT_EQ(mails.size(), 2 * names.size());
    StopWith(SIGTERM);
}

// The value of `series` in the service's metrics now, or nothing when the
// scrape failed or the series is not exported.
std::optional<double> sample(int port, const std::string& series) {
    const auto answer = httptest::Get(port, "/metrics", 5s);
    if (!answer || answer->Status != 200) return std::nullopt;
    return httptest::Sample(answer->Body, series);
}

// 120 MiB of events for sixty accounts with "hold" 1000: the broker would
// push them all at once, but the mail server holds the first mail for
// 35 s, and the service stops reading from the broker once the deliveries
// waiting for it hold more than 64 MiB, as its own metrics report. RabbitMQ
// closes a connection whose socket has taken nothing for 30 s, so the
// pause ends after 20 s and the service reads on; its connection lasts, and
// once the mail server answers, every event is mailed.
TEST_F(E2EFlood, PastItsBacklogBudgetTheServiceStopsReadingForAWhileAndLosesNothing) {
    metricsListen = "127.0.0.1:0";
    prepare(R"({"window": 60, "hold": 1000})", {.HoldFirstMailSeconds = 35});
    ASSERT_FALSE(HasFatalFailure());
    WriteTemplate("wrongpass.html", "W {{.Login.User.Email}}\n");
    Start();
    ASSERT_FALSE(HasFatalFailure());
    // No pause before there is a backlog: the series are not exported yet.
    const auto before = httptest::Get(metricsPort, "/metrics", 5s);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->Body.find("login_alert_broker_read_pause"), std::string::npos);
    constexpr int count = 60;
    const std::string agent(2 << 20, 'a');
    std::vector<std::pair<std::string, std::string>> events;
    for (int i = 1; i <= count; ++i)
        events.emplace_back("login.err", wrongpass("u" + std::to_string(i) + "@example.com", agent, 6000 + i));
    PublishAll(events);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(testbroker::WaitFor([&] { return catcher->Holding(); }, 30s)) << "the first mail was not held";
    // While the first mail is held, the consumer takes nothing: the service
    // reports that it paused reading, and is paused for a while.
    bool sawPaused = false;
    while (catcher->MailCount() == 0 && service->Running() && !sawPaused) {
        sawPaused = sample(metricsPort, "login_alert_broker_read_paused") == 1.0;
        if (!sawPaused) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(sawPaused) << "the service read everything the broker sent";
    for (int i = 1; i <= count; ++i) {
        ExpectMessage("user identified, sending email directly..", 60s);
        ExpectMessage("message processed", 60s);
    }
    EXPECT_EQ(body(count), "W u" + std::to_string(count) + "@example.com\r\n");
    ExpectCounts({0, 0});
    // Every event was taken: reading goes on, and at least one pause was
    // counted.
    EXPECT_EQ(sample(metricsPort, "login_alert_broker_read_paused"), 0.0);
    EXPECT_GE(sample(metricsPort, "login_alert_broker_read_pauses_total").value_or(0), 1.0);
    StopWith(SIGTERM);
}

// Without "flood": prefetch 1 and one mail per event, as always.
TEST_F(E2EFlood, WithoutItEveryEventIsMailedOnItsOwnOneAtATime) {
    prepare("", {.DelayDataSeconds = 3});
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::pair<std::string, std::string>> burst;
    for (int i = 1; i <= 3; ++i)
        burst.emplace_back("login.err", wrongpass("alice@example.com", "a" + std::to_string(i), 5000 + i));
    PublishAll(burst);
    ASSERT_FALSE(HasFatalFailure());
    // While messages wait, never more than one is out with the service.
    bool sawOneOut = false;
    for (const auto until = std::chrono::steady_clock::now() + 60s;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the queue was not drained";
        const auto counts = vhost->Counts();
        ASSERT_TRUE(counts.has_value());
        EXPECT_LE(counts->Unacked, 1);
        sawOneOut = sawOneOut || (counts->Ready >= 1 && counts->Unacked == 1);
        if (counts->Ready == 0) break;
    }
    EXPECT_TRUE(sawOneOut);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(body(i, 30s), "W alice@example.com agent=a" + std::to_string(i) + "\r\n");
        ExpectMessage("user identified, sending email directly..");
        ExpectMessage("message processed");
    }
    ExpectCounts({0, 0});
    EXPECT_EQ(catcher->MailCount(), 3);
    StopWith(SIGTERM);
}

}  // namespace
}  // namespace e2e
