// Delivery sessions against the real service and broker and a scripted
// aiosmtpd server (tests/e2e/delivery_server.py): sessions deliver at the
// same time and each message is acknowledged once, after its own mail; a
// server that closes idle connections or answers 421 loses nothing; a
// throttling server gives back-off, then every mail; failures for longer
// than the outage bound end the service; a stop lets the sends under way
// end; kill -9 loses nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../metrics/http_client.hpp"
#include "harness.hpp"

namespace e2e {
namespace {

// One accepted mail as the server logged it.
struct Accepted {
    std::string Tag;
    int Connection = 0;
    long long Start = 0;
    long long End = 0;
};

class DeliveryServer {
public:
    explicit DeliveryServer(std::vector<std::string> options) {
        std::vector<std::string> args{LOGIN_ALERT_SOURCE_DIR "/tests/e2e/delivery_server.py", "--dir", dir.Path(),
                                      "--user", MailUser, "--password", MailPassword};
        args.insert(args.end(), options.begin(), options.end());
        child = std::make_unique<testproc::Child>("/usr/bin/python3", args, dir.Path());
        (void)testbroker::WaitFor([&] { return (port = sinktest::PortOf(child->Stdout())) > 0; }, 15s);
    }
    int Port() const { return port; }
    std::vector<Accepted> Mails() const {
        std::vector<Accepted> mails;
        std::ifstream in(dir.Path() + "/mails.log");
        Accepted a;
        while (in >> a.Tag >> a.Connection >> a.Start >> a.End) mails.push_back(a);
        return mails;
    }
    int Lines(const std::string& file) const {
        std::ifstream in(dir.Path() + "/" + file);
        return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    }
    // Waits until `n` mails were accepted.
    bool WaitMails(std::size_t n, std::chrono::milliseconds timeout = 60s) const {
        return testbroker::WaitFor([&] { return Mails().size() >= n; }, timeout);
    }

private:
    testproc::TempDir dir;
    std::unique_ptr<testproc::Child> child;
    int port = 0;
};

std::string event(const std::string& agent) {
    return R"({"agent": ")" + agent + R"(", "date": 1000, "login": {"user": {"id": 7, "email": "user@example.com"}}})";
}

std::vector<std::pair<std::string, std::string>> events(int n, const std::string& prefix = "a") {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 1; i <= n; ++i) out.emplace_back("login.err", event(prefix + std::to_string(i)));
    return out;
}

// The tags of `mails` and how often each came.
std::map<std::string, int> tally(const std::vector<Accepted>& mails) {
    std::map<std::string, int> seen;
    for (const auto& m : mails) ++seen[m.Tag];
    return seen;
}

// The most mails whose transactions were under way at the same moment.
int mostAtOnce(const std::vector<Accepted>& mails) {
    std::vector<std::pair<long long, int>> edges;
    for (const auto& m : mails) {
        edges.emplace_back(m.Start, 1);
        edges.emplace_back(m.End, -1);
    }
    std::sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second < b.second;
    });
    int now = 0, most = 0;
    for (const auto& [at, step] : edges) most = std::max(most, now += step);
    return most;
}

class E2EDelivery : public Test {
protected:
    void prepare(const std::string& settings, std::vector<std::string> serverOptions) {
        server = std::make_unique<DeliveryServer>(std::move(serverOptions));
        ASSERT_NE(server->Port(), 0) << "the delivery server did not start";
        smtpDelivery = settings;
        cc = {};
        Prepare({}, R"({"domains": [], "events": []})", server->Port());
        if (HasFatalFailure()) return;
        WriteTemplate("wrongpass.html", "W agent={{.Agent}}\n");
    }
    // No log line says the service stopped; it still runs.
    void expectRunning() {
        EXPECT_TRUE(service->Running());
        for (;;) {
            auto line = service->ReadLine(200ms);
            if (!line) break;
            EXPECT_EQ(line->find("stop. cause"), std::string::npos) << *line;
        }
    }
    std::unique_ptr<DeliveryServer> server;
};

TEST_F(E2EDelivery, SessionsDeliverAtTheSameTimeAndEachMessageIsAcknowledgedOnceAfterItsOwnMail) {
    prepare(R"({"sessions": 4})", {"--delay-data", "1"});
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    constexpr int total = 12;
    PublishAll(events(total));
    ASSERT_FALSE(HasFatalFailure());
    // Nothing is acknowledged before its mail was accepted: what left the
    // queue (read first) is never more than what the server took (read after).
    while (server->Mails().size() < static_cast<std::size_t>(total)) {
        const auto counts = vhost->Counts();
        const auto accepted = static_cast<int>(server->Mails().size());
        if (counts && counts->Ready >= 0) {
            EXPECT_LE(total - counts->Ready - counts->Unacked, accepted);
        }
        if (!service->Running()) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(server->WaitMails(total));
    ExpectCounts({0, 0});
    const auto mails = server->Mails();
    const auto seen = tally(mails);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(total));
    for (const auto& [tag, count] : seen) EXPECT_EQ(count, 1) << tag;
    EXPECT_GE(mostAtOnce(mails), 2);
    // Kept open: each session's one connection carried its mails.
    EXPECT_LE(server->Lines("connections.log"), 4);
    expectRunning();
}

struct Interruption {
    const char* name;
    std::vector<std::string> server;
};

class E2EDeliveryInterrupted : public E2EDelivery, public testing::WithParamInterface<Interruption> {};

TEST_P(E2EDeliveryInterrupted, NothingIsLostAndNothingFails) {
    prepare(R"({"sessions": 2, "idleSeconds": 60})", GetParam().server);
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    PublishAll(events(3, "a"));
    ASSERT_TRUE(server->WaitMails(3));
    // Long enough for a server that closes idle connections after 1 s.
    std::this_thread::sleep_for(2500ms);
    PublishAll(events(3, "b"));
    ASSERT_TRUE(server->WaitMails(6));
    ExpectCounts({0, 0});
    const auto mails = server->Mails();
    const auto seen = tally(mails);
    EXPECT_EQ(seen.size(), 6u);
    // The lost connection was replaced: no one connection carried every
    // mail, however the sessions shared them.
    std::set<int> carriers;
    for (const auto& mail : mails) carriers.insert(mail.Connection);
    EXPECT_GE(carriers.size(), 2u);
    expectRunning();
}

INSTANTIATE_TEST_SUITE_P(Delivery, E2EDeliveryInterrupted,
                         testing::Values(Interruption{"IdleClose", {"--idle-close", "1"}},
                                         Interruption{"ServiceClosing", {"--close-at", "2"}},
                                         Interruption{"ServiceClosingLater", {"--close-at", "5"}}),
                         [](const auto& param) { return std::string(param.param.name); });

// The value of the series `name` (without labels) in a scrape, or nothing.
std::optional<double> seriesValue(const std::string& scrape, const std::string& name) {
    std::istringstream lines(scrape);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(name + " ")) return std::stod(line.substr(name.size() + 1));
    return std::nullopt;
}

TEST_F(E2EDelivery, AThrottlingServerGivesBackOffThenEveryMailAndNoExit) {
    metricsListen = "127.0.0.1:0";
    prepare(R"({"sessions": 2})", {"--throttle", "3"});
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    PublishAll(events(4));
    ExpectMessage("user identified, sending email directly..");
    bool pausedTwice = false;
    for (int i = 0; i < 40 && !pausedTwice; ++i) {
        auto line = service->ReadLine(15s);
        ASSERT_TRUE(line) << "no back-off line";
        line = testproc::Message(*line).value_or(*line);
        ASSERT_EQ(line->find("stop. cause"), std::string::npos) << *line;
        pausedTwice = line->find("delivery: mail failed for now, sessions pause for 2 s: sender: can't send message. "
                                 "details:mail: could not send email 1: 451 4.7.0 try again later") != std::string::npos;
    }
    EXPECT_TRUE(pausedTwice);
    // Paused now (2 s, then 4 s after the third refusal): the gauge says so.
    auto scraped = httptest::Get(metricsPort, "/metrics");
    ASSERT_TRUE(scraped);
    EXPECT_GE(seriesValue(scraped->Body, "login_alert_smtp_backoff_seconds").value_or(0), 2);
    ASSERT_TRUE(server->WaitMails(4));
    ExpectCounts({0, 0});
    EXPECT_EQ(tally(server->Mails()).size(), 4u);
    // Accepted again: no pause; the sessions' series are there.
    scraped = httptest::Get(metricsPort, "/metrics");
    ASSERT_TRUE(scraped);
    EXPECT_EQ(seriesValue(scraped->Body, "login_alert_smtp_backoff_seconds"), 0);
    EXPECT_TRUE(seriesValue(scraped->Body, "login_alert_smtp_sessions_open"));
    EXPECT_TRUE(seriesValue(scraped->Body, "login_alert_smtp_sessions_busy"));
    EXPECT_TRUE(seriesValue(scraped->Body, "login_alert_smtp_mails_per_connection_count"));
    EXPECT_EQ(seriesValue(scraped->Body, "login_alert_mails_sent_total"), 4);
    expectRunning();
}

TEST_F(E2EDelivery, FailuresLongerThanTheOutageBoundEndTheServiceWithStatusTwo) {
    // The bound is five minutes; the test-only key shortens it.
    prepare(R"({"sessions": 1, "outageSeconds": 2})", {"--throttle", "1000"});
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    PublishOrFail("login.err", event("x"));
    const std::string cause =
        "stop. cause: sender: can't send message. details:mail: could not send email 1: 451 4.7.0 try again later";
    std::string line;
    std::vector<std::string> seen;
    for (int i = 0; i < 40 && line != cause; ++i) {
        auto next = service->ReadLine(20s);
        ASSERT_TRUE(next) << "the service did not end: " << testing::PrintToString(seen);
        line = testproc::Message(*next).value_or(*next);
        seen.push_back(line);
    }
    ASSERT_EQ(line, cause);
    ExpectExit(2);
    ExpectCounts({1, 0});
}

TEST_F(E2EDelivery, AStopLetsTheSendsUnderWayEndAndAcknowledgesThem) {
    prepare(R"({"sessions": 2})", {"--delay-data", "3"});
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    PublishAll(events(2));
    for (const char* line : {"user identified, sending email directly..", "message processed",
                             "user identified, sending email directly..", "message processed"})
        ExpectMessage(line);
    ASSERT_TRUE(testbroker::WaitFor([&] { return server->Lines("started.log") >= 2; }, 30s));
    StopWith(SIGTERM);
    EXPECT_EQ(server->Mails().size(), 2u);
    ExpectCounts({0, 0});
}

TEST_F(E2EDelivery, KillNineInMidRunLosesNothing) {
    prepare(R"({"sessions": 4})", {"--delay-data", "0.3"});
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    constexpr int total = 20;
    PublishAll(events(total));
    ASSERT_TRUE(server->WaitMails(3));
    service->Signal(SIGKILL);
    ASSERT_TRUE(service->Wait(15s));
    Start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(testbroker::WaitFor([&] { return tally(server->Mails()).size() == total; }, 60s));
    ExpectCounts({0, 0});
}

// A private Postfix 3.7 (tests/e2e/private_postfix.sh) as the real peer.
class Postfix {
public:
    Postfix() : port(testbroker::ClosedPort()) {
        std::filesystem::permissions(dir.Path(), std::filesystem::perms(0755));
        started = std::system(("bash " LOGIN_ALERT_SOURCE_DIR "/tests/e2e/private_postfix.sh start " + path() + " " +
                               std::to_string(port))
                                  .c_str()) == 0;
    }
    ~Postfix() {
        const int rc = std::system(("bash " LOGIN_ALERT_SOURCE_DIR "/tests/e2e/private_postfix.sh stop " + path()).c_str());
        (void)rc;
    }
    bool Started() const { return started; }
    int Port() const { return port; }
    // Postfix's log lines that hold `text` ("disconnect from": the
    // commands of each connection).
    std::vector<std::string> Log(const std::string& text) const {
        std::vector<std::string> lines;
        std::ifstream in(path() + "/maillog");
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) lines.push_back(line);
        return lines;
    }

private:
    std::string path() const { return dir.Path() + "/postfix"; }
    testproc::TempDir dir;
    int port;
    bool started = false;
};

// The count of `command` in a "disconnect from" line (bdat=3), 0 when absent.
int commandCount(const std::string& line, const std::string& command) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(" " + command + "=([0-9]+)"))) return 0;
    return std::stoi(m[1]);
}

TEST_F(E2EDelivery, PostfixSeesPipelinedTransactionsAndBdatOnKeptConnections) {
    if (std::system("command -v postfix >/dev/null 2>&1") != 0) GTEST_SKIP() << "no postfix";
    Postfix postfix;
    ASSERT_TRUE(postfix.Started());
    server = std::make_unique<DeliveryServer>(std::vector<std::string>{});
    smtpDelivery = R"({"sessions": 2, "idleSeconds": 1})";
    cc = {};
    Prepare({}, R"({"domains": [], "events": []})", postfix.Port());
    ASSERT_FALSE(HasFatalFailure());
    WriteTemplate("wrongpass.html", "W agent={{.Agent}}\n");
    Start();
    ASSERT_FALSE(HasFatalFailure());
    constexpr int total = 8;
    PublishAll(events(total));
    ExpectCounts({0, 0}, 30s);
    // Every connection closes after its idle second: count what each carried.
    int bdat = 0, data = 0, mails = 0, most = 0;
    ASSERT_TRUE(testbroker::WaitFor(
        [&] {
            bdat = data = mails = most = 0;
            for (const auto& line : postfix.Log("disconnect from")) {
                bdat += commandCount(line, "bdat");
                data += commandCount(line, "data");
                mails += commandCount(line, "mail");
                most = std::max(most, commandCount(line, "mail"));
            }
            return mails >= total;
        },
        30s))
        << testing::PrintToString(postfix.Log("disconnect from"));
    EXPECT_EQ(bdat, total);
    EXPECT_EQ(data, 0);
    EXPECT_GE(most, 2) << "no connection carried two mails";
    // Commands sent ahead of their turn where the protocol does not allow
    // it would be logged as improper pipelining.
    EXPECT_EQ(postfix.Log("pipelining"), std::vector<std::string>{});
    expectRunning();
}

}  // namespace
}  // namespace e2e
