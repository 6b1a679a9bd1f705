// The real service's metrics: a Prometheus server started on loopback
// scrapes it while it mails events and answers a query with the number of
// mails sent; promtool accepts what it serves; scrapers that misbehave
// neither stop the mail nor grow the process; and without the key there is
// no socket and no thread.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../metrics/http_client.hpp"
#include "harness.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

const std::string prometheus = "/usr/bin/prometheus";
const std::string promtool = "/usr/bin/promtool";

std::string event(int n) {
    return R"({"agent": "Mozilla/5.0", "date": )" + std::to_string(::time(nullptr) - 30) +
           R"(, "from": "203.0.113.7", "login": {"domain": {"id": 3, "name": "example.com"}, "user": {"id": )" +
           std::to_string(40 + n) + R"(, "name": "Alice", "email": "alice@example.com", "username": "alice"}}})";
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The names of the threads of `pid`.
std::vector<std::string> threads(pid_t pid) {
    std::vector<std::string> names;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(base.c_str());
    if (dir == nullptr) return names;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(base + "/" + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

int threadsNamed(pid_t pid, const std::string& prefix) {
    int n = 0;
    for (const auto& name : threads(pid)) n += name.starts_with(prefix) ? 1 : 0;
    return n;
}

// The TCP sockets of `pid`: the local address and the state, in the
// kernel's hexadecimal notation ("0100007F:1F90", "0A" for listening).
std::vector<std::pair<std::string, std::string>> sockets(pid_t pid) {
    std::vector<std::string> inodes;
    const std::string base = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(base.c_str())) {
        while (const dirent* e = readdir(dir)) {
            char target[256] = {};
            const ssize_t n = ::readlink((base + "/" + e->d_name).c_str(), target, sizeof target - 1);
            const std::string link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (link.starts_with("socket:[")) inodes.push_back(link.substr(8, link.size() - 9));
        }
        closedir(dir);
    }
    std::vector<std::pair<std::string, std::string>> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) found.emplace_back(local, state);
        }
    }
    return found;
}

std::vector<std::string> listeningSockets(pid_t pid) {
    std::vector<std::string> listening;
    for (const auto& [local, state] : sockets(pid))
        if (state == "0A") listening.push_back(local);
    return listening;
}

// The connections `pid` holds on its metrics port `port`.
int metricsConnections(pid_t pid, int port) {
    const std::string suffix = fmt::format(":{:04X}", port);
    int n = 0;
    for (const auto& [local, state] : sockets(pid)) n += state != "0A" && local.ends_with(suffix) ? 1 : 0;
    return n;
}

std::string scrape(int port) {
    auto r = httptest::Get(port, "/metrics");
    EXPECT_TRUE(r.has_value()) << "no answer from the metrics endpoint";
    if (!r) return "";
    EXPECT_EQ(r->Status, 200);
    return r->Body;
}

// Scrapes `port` until every one of `lines` is served (10 s at most): the
// updates behind them are not one.
void expectScraped(int port, const std::vector<std::string>& lines) {
    std::string text;
    EXPECT_TRUE(testbroker::WaitFor([&] {
        text = scrape(port);
        return std::all_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; });
    }, 10s)) << text;
}

// A private Prometheus server on loopback that scrapes `target` every
// second; its own log goes to a file.
class Prometheus {
public:
    explicit Prometheus(int target) : port(httptest::FreePort()) {
        dir.Write("prometheus.yml", "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                    "scrape_configs:\n  - job_name: login-alert\n    static_configs:\n"
                                    "      - targets: ['127.0.0.1:" + std::to_string(target) + "']\n");
        dir.MakeDir("data");
        const std::string command =
            "exec " + prometheus + " --config.file=" + dir.Path() + "/prometheus.yml --storage.tsdb.path=" +
            dir.Path() + "/data --web.listen-address=127.0.0.1:" + std::to_string(port) + " 2>" + dir.Path() +
            "/prometheus.log";
        child = std::make_unique<testproc::Child>("/bin/sh", std::vector<std::string>{"-c", command}, dir.Path());
    }
    ~Prometheus() {
        child->Signal(SIGTERM);
        if (!child->Wait(10s)) {
            child->Signal(SIGKILL);
            (void)child->Wait(5s);
        }
    }

    bool Ready(std::chrono::milliseconds timeout) {
        return testbroker::WaitFor([&] {
            auto r = httptest::Get(port, "/-/ready", 1s);
            return r && r->Status == 200;
        }, timeout);
    }

    // The value of the instant query `query` when its result is one sample.
    std::optional<double> Query(const std::string& query) {
        std::string escaped;
        for (const char c : query) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') escaped += c;
            else escaped += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
        auto r = httptest::Get(port, "/api/v1/query?query=" + escaped, 5s);
        if (!r || r->Status != 200) return std::nullopt;
        static const std::regex one(R"re("result":\[\{"metric":\{[^}]*\},"value":\[[0-9.]+,"([^"]+)"\]\}\])re");
        std::smatch m;
        if (!std::regex_search(r->Body, m, one)) return std::nullopt;
        return std::strtod(m[1].str().c_str(), nullptr);
    }

    std::string Log() const { return slurp(dir.Path() + "/prometheus.log"); }

private:
    static std::string slurp(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    testproc::TempDir dir;
    int port;
    std::unique_ptr<testproc::Child> child;
};

class MetricsTest : public Test {
protected:
    void SetUp() override {
        Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!executable(prometheus) || !executable(promtool)) {
            if (testbroker::Required()) FAIL() << "prometheus or promtool missing (Debian package prometheus)";
            GTEST_SKIP() << "prometheus or promtool missing (Debian package prometheus)";
        }
    }

    // Publishes `n` events and waits for their mails and acknowledgements.
    void MailEvents(int n) {
        for (int i = 0; i < n; ++i) PublishOrFail("login.new", event(i));
        for (int i = 0; i < n; ++i) {
            ExpectMessage("user identified, sending email directly..");
            ExpectMessage("message processed");
            if (HasFatalFailure()) return;
        }
        EXPECT_TRUE(catcher->WaitMail(n, 10s).has_value());
        ExpectCounts({0, 0});
    }
};

TEST_F(MetricsTest, PrometheusScrapesTheMailsSent) {
    metricsListen = "127.0.0.1:0";
    Prepare();
    Start();
    ASSERT_GT(metricsPort, 0);
    Prometheus server(metricsPort);
    ASSERT_TRUE(server.Ready(30s)) << server.Log();

    MailEvents(3);
    std::optional<double> sent;
    EXPECT_TRUE(testbroker::WaitFor([&] { return (sent = server.Query("login_alert_mails_sent_total")) == 3.0; },
                                    30s))
        << "last answer " << (sent ? std::to_string(*sent) : "none") << "\n" << server.Log();
    EXPECT_EQ(server.Query("login_alert_events_total{kind=\"success\",outcome=\"mailed\"}"), 3.0);
    EXPECT_EQ(server.Query("login_alert_broker_connected"), 1.0);
    EXPECT_EQ(server.Query("up{job=\"login-alert\"}"), 1.0);
    // Each event was dated 30 s before it was published.
    const auto ages = server.Query("login_alert_event_age_seconds_sum");
    ASSERT_TRUE(ages.has_value());
    EXPECT_GE(*ages, 3 * 29.0);
    EXPECT_LT(*ages, 3 * 120.0);

    // What the service serves passes the Prometheus project's own checker.
    const std::string text = scrape(metricsPort);
    testproc::TempDir dir;
    dir.Write("metrics.txt", text);
    int status = -1;
    const std::string said =
        testbroker::Run(promtool + " check metrics < " + dir.Path() + "/metrics.txt 2>&1", &status);
    EXPECT_EQ(status, 0) << said << text;
    EXPECT_EQ(said, "");
    for (const char* name :
         {"login_alert_events_total", "login_alert_mails_sent_total", "login_alert_smtp_failures_total",
          "login_alert_send_duration_seconds", "login_alert_event_age_seconds",
          "login_alert_last_mail_sent_timestamp_seconds", "login_alert_broker_connected", "login_alert_build_info",
          "process_start_time_seconds", "process_resident_memory_bytes", "process_open_fds"})
        EXPECT_NE(text.find(std::string("# TYPE ") + name + " "), std::string::npos) << name;
    // No flood control here: its gauge is not exported.
    EXPECT_EQ(text.find("login_alert_flood_held_events"), std::string::npos);
    EXPECT_EQ(text.find("outcome=\"held\""), std::string::npos);
    // Nor parking: no parked series.
    EXPECT_EQ(text.find("outcome=\"parked\""), std::string::npos);

    StopWith(SIGTERM);
}

// With flood control, the held events show in their gauge and in the
// events' "held" outcome while their window is open.
TEST_F(MetricsTest, HeldEventsOfABurstAreCountedWhileTheirWindowIsOpen) {
    metricsListen = "127.0.0.1:0";
    flood = R"({"window": 120, "kinds": ["success"], "hold": 100})";
    Prepare();
    Start();
    ASSERT_GT(metricsPort, 0);
    EXPECT_NE(scrape(metricsPort).find("\nlogin_alert_flood_held_events 0\n"), std::string::npos);

    for (int i = 0; i < 4; ++i) PublishOrFail("login.new", event(i));
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message processed");
    EXPECT_TRUE(catcher->WaitMail(1, 10s).has_value());
    // The gauge and the count are two updates: wait until both are seen.
    const std::vector<std::string> lines{"login_alert_flood_held_events 3",
                                         "login_alert_events_total{kind=\"success\",outcome=\"held\"} 3",
                                         "login_alert_events_total{kind=\"success\",outcome=\"mailed\"} 1"};
    expectScraped(metricsPort, lines);
    EXPECT_EQ(catcher->MailCount(), 1);

    StopWith(SIGTERM);
}

// With parking, the parked series exist from the start, and a message
// parked counts there, by its kind (none for a body that does not decode),
// not as failed.
TEST_F(MetricsTest, ParkedMessagesAreCountedWhereParkingIsConfigured) {
    metricsListen = "127.0.0.1:0";
    parking = "{}";
    Prepare();
    WriteTemplate("wrongpass.html", "{{.Status.Code}}");
    Start();
    ASSERT_GT(metricsPort, 0);
    EXPECT_NE(scrape(metricsPort).find("\nlogin_alert_events_total{kind=\"success\",outcome=\"parked\"} 0\n"),
              std::string::npos);

    PublishOrFail("login.new", "not json");
    PublishOrFail("login.err", R"({"login": {"user": {"id": 7, "email": "zoe@example.org"}}})");
    for (const char* key : {"login.new", "login.err"})
        EXPECT_TRUE(NextMessage().starts_with(std::string("message with routing key \"") + key + "\" parked in "));
    const std::vector<std::string> lines{"login_alert_events_total{kind=\"none\",outcome=\"parked\"} 1",
                                         "login_alert_events_total{kind=\"wrongpass\",outcome=\"parked\"} 1",
                                         "login_alert_events_total{kind=\"none\",outcome=\"failed\"} 0",
                                         "login_alert_events_total{kind=\"wrongpass\",outcome=\"failed\"} 0"};
    expectScraped(metricsPort, lines);
    StopWith(SIGTERM);
}

// While scrapers misbehave on the metrics port (a crowd of connections
// that send nothing, a request that never ends, a huge request), every
// event is mailed and acknowledged, the process holds no more than the
// server's few connections and no new thread, and once they are gone the
// endpoint answers again.
TEST_F(MetricsTest, HostileScrapersNeitherStopTheMailNorGrowTheProcess) {
    metricsListen = "127.0.0.1:0";
    Prepare();
    Start();
    ASSERT_GT(metricsPort, 0);
    const pid_t pid = service->Pid();
    ASSERT_FALSE(scrape(metricsPort).empty());
    const auto threadsBefore = threads(pid).size();

    // First taken: a request that never ends and one too large to take.
    httptest::Conn slow(metricsPort);
    ASSERT_GT(slow.Send("GET /metrics HTTP/1.1\r\nHost: a\r\nX-Slow: "), 0);
    std::atomic<bool> hostile{true};
    auto dribble = std::async(std::launch::async, [&] {
        while (hostile && slow.Send("x", 100ms) >= 0) std::this_thread::sleep_for(100ms);
    });
    {
        httptest::Conn big(metricsPort);
        const std::string lots(1 << 20, 'a');
        (void)big.Send("GET /metrics?");
        bool cut = false;
        for (int i = 0; i < 64 && !cut; ++i) cut = big.Send(lots, 500ms) < 0;
        EXPECT_TRUE(cut) << "the huge request was taken whole";
    }
    // Then a crowd that sends nothing.
    std::vector<std::unique_ptr<httptest::Conn>> crowd;
    for (int i = 0; i < 200; ++i) crowd.push_back(std::make_unique<httptest::Conn>(metricsPort));

    int most = 0;
    std::atomic<bool> watching{true};
    auto watch = std::async(std::launch::async, [&] {
        while (watching) {
            // The descriptor table is listed while it changes: a connection
            // closed behind the listing and one opened ahead of it can both
            // be seen. Two listings in a row agree on what is really held.
            most = std::max(most, std::min(metricsConnections(pid, metricsPort), metricsConnections(pid, metricsPort)));
            std::this_thread::sleep_for(20ms);
        }
    });

    const auto start = Clock::now();
    MailEvents(5);
    EXPECT_LT(Clock::now() - start, 30s);
    watching = false;
    watch.get();

    // The server's bound: its workers (2), the queue (4) and one in hand.
    EXPECT_GT(most, 0);
    EXPECT_LE(most, 7);
    EXPECT_EQ(threads(pid).size(), threadsBefore);

    hostile = false;
    dribble.get();
    crowd.clear();
    std::optional<httptest::Response> answer;
    EXPECT_TRUE(testbroker::WaitFor(
        [&] { return (answer = httptest::Get(metricsPort, "/metrics", 2s)).has_value() && answer->Status == 200; },
        40s));
    if (answer) {
        EXPECT_EQ(httptest::Sample(answer->Body, "login_alert_mails_sent_total"), 5);
    }
    StopWith(SIGTERM);
}

// Without the key the service opens no listening socket and starts no
// thread for metrics; with it, one socket at the configured address and the
// server's threads.
TEST_F(MetricsTest, WithoutTheKeyNoSocketAndNoThread) {
    Prepare();
    Start();
    MailEvents(1);
    EXPECT_EQ(listeningSockets(service->Pid()), std::vector<std::string>{});
    EXPECT_EQ(threadsNamed(service->Pid(), "metrics"), 0);
    StopWith(SIGTERM);

    metricsListen = "127.0.0.1:0";
    Prepare();
    Start();
    ASSERT_GT(metricsPort, 0);
    MailEvents(1);
    const auto sockets = listeningSockets(service->Pid());
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(sockets[0], fmt::format("0100007F:{:04X}", metricsPort));
    EXPECT_EQ(threadsNamed(service->Pid(), "metrics-http"), 1);
    EXPECT_EQ(threadsNamed(service->Pid(), "metrics-worker"), 2);
    StopWith(SIGTERM);
}

}  // namespace
}  // namespace e2e
