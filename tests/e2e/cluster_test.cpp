// End-to-end tests on a three-node RabbitMQ cluster (scripts/lib/cluster.sh):
// the real binary under a small supervisor that restarts it after a failure,
// as systemd's Restart=on-failure does. A quorum queue through
// "queueArguments", failover through "hosts" when the connected node stops,
// a poison message parked by the broker's delivery limit, a standby
// instance with a single active consumer, and the classic queue with an
// empty argument table when no arguments are configured.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <sys/wait.h>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string script = LOGIN_ALERT_SOURCE_DIR "/tests/e2e/";

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}


// The cluster of the test run, from the environment.
struct Cluster {
    std::vector<std::string> Urls;   // one per node, virtual host "/"
    std::vector<std::string> Nodes;
    std::string Ctl;

    // rabbitmqctl on node `i` (quiet); its output, its status in `status`.
    std::string Run(std::size_t i, const std::string& args, int* status = nullptr) const {
        return testbroker::Run(Ctl + " -n " + Nodes[i] + " -q " + args + " 2>&1", status);
    }
    bool Ok(std::size_t i, const std::string& args) const {
        int status = -1;
        const auto out = Run(i, args, &status);
        if (status != 0) ADD_FAILURE() << "rabbitmqctl " << args << ": " << out;
        return status == 0;
    }
};

std::optional<Cluster> findCluster() {
    Cluster c;
    c.Urls = words(env("LOGIN_ALERT_CLUSTER_URLS"));
    c.Nodes = words(env("LOGIN_ALERT_CLUSTER_NODES"));
    c.Ctl = env("LOGIN_ALERT_CLUSTER_CTL");
    if (c.Urls.size() != 3 || c.Nodes.size() != 3 || c.Ctl.empty()) return std::nullopt;
    return c;
}

// One log line of a supervised service, with the run it came from (from 1).
struct Line {
    int Run;
    std::string Message;
    Clock::time_point At;
};

// The service binary in `dir`, started again after every failure (any end
// but status 0), after a short pause, until told to stop: what systemd's
// Restart=on-failure does, with RestartSec shortened.
class Supervised {
public:
    explicit Supervised(std::string dir) : state(std::make_shared<State>()) {
        thread = std::thread([s = state, dir = std::move(dir)] { loop(*s, dir); });
    }
    ~Supervised() {
        Kill();
        if (thread.joinable()) thread.join();
    }
    Supervised(const Supervised&) = delete;
    Supervised& operator=(const Supervised&) = delete;

    // Ends supervision and kills the running process (a machine that died).
    void Kill() { end(SIGKILL); }
    // Ends supervision with a stop signal; the status of the last run.
    std::optional<int> Stop() {
        end(SIGTERM);
        if (thread.joinable()) thread.join();
        std::lock_guard lock(state->mutex);
        return state->lastStatus;
    }

    std::vector<Line> Lines() const {
        std::lock_guard lock(state->mutex);
        return state->lines;
    }
    // Exit statuses of the runs that ended, in order (-1: killed by a signal).
    std::vector<int> Statuses() const {
        std::lock_guard lock(state->mutex);
        return state->statuses;
    }
    int Runs() const {
        std::lock_guard lock(state->mutex);
        return state->runs;
    }
    // Waits for a line of run `run` or later that `match` accepts.
    std::optional<Line> WaitLine(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout,
                                 int run = 1) const {
        std::unique_lock lock(state->mutex);
        std::optional<Line> found;
        state->cond.wait_for(lock, timeout, [&] {
            for (const auto& l : state->lines)
                if (l.Run >= run && match(l.Message)) {
                    found = l;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::optional<Line> WaitMessage(const std::string& message, std::chrono::milliseconds timeout, int run = 1) const {
        return WaitLine([&](const std::string& m) { return m == message; }, timeout, run);
    }
    int Count(const std::string& message) const {
        std::lock_guard lock(state->mutex);
        int n = 0;
        for (const auto& l : state->lines) n += l.Message == message;
        return n;
    }
    // Every line, for failure messages.
    std::string Dump() const {
        std::string out;
        for (const auto& l : Lines()) out += "  [" + std::to_string(l.Run) + "] " + l.Message + "\n";
        return out;
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable cond;
        std::vector<Line> lines;
        std::vector<int> statuses;
        std::optional<int> lastStatus;
        pid_t pid = -1;
        int runs = 0;
        bool stopping = false;
        int stopSignal = 0;
    };

    void end(int signal) {
        std::lock_guard lock(state->mutex);
        if (state->stopping) return;
        state->stopping = true;
        state->stopSignal = signal;
        if (state->pid > 0) ::kill(state->pid, signal);
        state->cond.notify_all();
    }

    static void add(State& s, int run, const std::string& raw) {
        const auto message = testproc::Message(raw);
        std::lock_guard lock(s.mutex);
        s.lines.push_back({run, message ? *message : "no time stamp: " + raw, Clock::now()});
        s.cond.notify_all();
    }

    static void loop(State& s, const std::string& dir) {
        for (;;) {
            int run = 0;
            std::unique_ptr<testproc::Child> child;
            {
                std::lock_guard lock(s.mutex);
                if (s.stopping) return;
                child = std::make_unique<testproc::Child>(Binary, std::vector<std::string>{}, dir);
                s.pid = child->Pid();
                run = ++s.runs;
            }
            while (child->Running()) {
                if (auto line = child->ReadLine(100ms)) add(s, run, *line);
            }
            for (const auto& line : child->ReadRest(2s)) add(s, run, line);
            const auto status = child->Wait(5s);
            const int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
            std::unique_lock lock(s.mutex);
            s.pid = -1;
            s.statuses.push_back(code);
            s.lastStatus = code;
            s.cond.notify_all();
            if (s.stopping || code == 0) return;
            // RestartSec, shortened.
            s.cond.wait_for(lock, 300ms, [&] { return s.stopping; });
        }
    }

    std::shared_ptr<State> state;
    std::thread thread;
};

// Users whose event was mailed (from "rcpt user-N@example.com" of each mail).
std::multiset<int> mailedUsers(const Catcher& catcher) {
    static const std::regex rcpt(R"(^rcpt user-(\d+)@example\.com$)");
    std::multiset<int> users;
    for (const auto& entry : fs::directory_iterator(catcher.Dir())) {
        if (entry.path().extension() != ".env") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_match(line, m, rcpt)) users.insert(std::stoi(m[1]));
        }
    }
    return users;
}

// Waits until every user in [first, first + count) got a mail.
bool waitAllMailed(const Catcher& catcher, int first, int count, std::chrono::milliseconds timeout,
                   std::multiset<int>* seen = nullptr) {
    std::multiset<int> users;
    const bool ok = testbroker::WaitFor(
        [&] {
            users = mailedUsers(catcher);
            for (int n = first; n < first + count; ++n)
                if (!users.contains(n)) return false;
            return true;
        },
        timeout);
    if (seen != nullptr) *seen = users;
    return ok;
}

std::string missing(const std::multiset<int>& users, int first, int count) {
    std::string out;
    int shown = 0;
    for (int n = first; n < first + count && shown < 20; ++n) {
        if (!users.contains(n)) {
            out += std::to_string(n) + " ";
            ++shown;
        }
    }
    return out;
}

class ClusterTest : public testing::Test {
protected:
    void SetUp() override {
        cluster = findCluster();
        if (!cluster) {
            if (testbroker::Required()) GTEST_FAIL() << "no cluster: LOGIN_ALERT_CLUSTER_URLS missing";
            GTEST_SKIP() << "no RabbitMQ cluster (LOGIN_ALERT_CLUSTER_URLS)";
        }
        static std::atomic<int> counter{0};
        vhost = "cluster-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        ASSERT_TRUE(cluster->Ok(0, "add_vhost " + testbroker::ShellQuote(vhost)));
        ASSERT_TRUE(cluster->Ok(0, "set_permissions -p " + testbroker::ShellQuote(vhost) + " guest '.*' '.*' '.*'"));
        for (auto url : cluster->Urls) {
            if (url.ends_with('/')) url.pop_back();
            urls.push_back(url + "/" + vhost);
        }
        catcher = std::make_unique<Catcher>(Catcher::Options{});
        ASSERT_NE(catcher->Port(), 0) << "the mail server did not start";
    }

    void TearDown() override {
        services.clear();
        if (!cluster) return;
        // Every node running again, whatever the test did.
        for (std::size_t i = 0; i < cluster->Nodes.size(); ++i) (void)cluster->Run(i, "start_app");
        (void)cluster->Run(0, "delete_vhost " + testbroker::ShellQuote(vhost));
    }

    // A working directory for one instance: `host` is node `first`'s URI,
    // "hosts" the other nodes' in order; `extra` goes into the "rabbit"
    // object as written.
    std::string Workdir(const std::string& extra, std::size_t first = 0, bool withHosts = true) {
        auto& dir = dirs.emplace_back(std::make_unique<testproc::TempDir>());
        fs::copy(LOGIN_ALERT_SOURCE_DIR "/examples/templates", fs::path(dir->Path()) / "templates",
                 fs::copy_options::recursive);
        std::string rabbit = R"({"host": )" + JsonQuote(urls[first]);
        if (withHosts) {
            rabbit += R"(, "hosts": [)";
            bool comma = false;
            for (std::size_t i = 0; i < urls.size(); ++i) {
                if (i == first) continue;
                rabbit += (comma ? ", " : "") + JsonQuote(urls[i]);
                comma = true;
            }
            rabbit += "]";
        }
        if (!extra.empty()) rabbit += ", " + extra;
        rabbit += "}";
        dir->Write("config/config.json",
                   R"({"rabbit": )" + rabbit + R"(, "smtp": {"host": "127.0.0.1", "port": ")" +
                       std::to_string(catcher->Port()) + R"(", "user": )" + JsonQuote(MailUser) +
                       R"(, "password": )" + JsonQuote(MailPassword) +
                       R"(, "receivers": ["ops@example.com"], "cc": []}, "filters": null})");
        return dir->Path();
    }

    Supervised& Supervise(const std::string& dir) { return *services.emplace_back(std::make_unique<Supervised>(dir)); }

    // Waits until run `run` of `s` consumes.
    void ExpectConsuming(const Supervised& s, int run = 1) {
        ASSERT_TRUE(s.WaitMessage("waiting for the messages..", 60s, run)) << "no start:\n" << s.Dump();
    }

    void PublishEvents(std::size_t node, int first, int count, const std::string& before = {}) {
        int status = -1;
        std::string command = "/usr/bin/python3 " + script + "publish_events.py " + testbroker::ShellQuote(urls[node]) + " " +
                              std::to_string(first) + " " + std::to_string(count);
        if (!before.empty()) command += " " + testbroker::ShellQuote(before);
        const auto out = testbroker::Run(command + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
    }

    bool QueueTool(const std::string& args, std::string* out = nullptr) {
        int status = -1;
        const auto text = testbroker::Run("/usr/bin/python3 " + script + "queue_tool.py " + args + " 2>&1", &status);
        if (out != nullptr) *out = text;
        EXPECT_EQ(status, 0) << args << ": " << text;
        return status == 0;
    }

    // name, type, arguments of the service's queue as the broker lists them.
    std::string QueueInfo() const {
        return cluster->Run(0, "list_queues -p " + testbroker::ShellQuote(vhost) + " --no-table-headers name type arguments");
    }

    std::optional<testbroker::Counts> Counts() const {
        std::istringstream in(cluster->Run(
            0, "list_queues -p " + testbroker::ShellQuote(vhost) + " --no-table-headers name messages_ready messages_unacknowledged"));
        std::string name;
        testbroker::Counts counts;
        while (in >> name >> counts.Ready >> counts.Unacked)
            if (name == testbroker::QueueName) return counts;
        return std::nullopt;
    }

    std::optional<Cluster> cluster;
    std::string vhost;
    std::vector<std::string> urls;
    std::unique_ptr<Catcher> catcher;
    std::vector<std::unique_ptr<testproc::TempDir>> dirs;
    std::vector<std::unique_ptr<Supervised>> services;
};

const std::string quorum = R"("queueArguments": {"x-queue-type": "quorum"})";

TEST_F(ClusterTest, QuorumQueueThroughQueueArgumentsAndMailsFlow) {
    Supervised& s = Supervise(Workdir(quorum));
    ExpectConsuming(s);
    EXPECT_EQ(QueueInfo(), "smtp.login.notify.service\tquorum\t[{\"x-queue-type\",\"quorum\"}]\n");
    PublishEvents(1, 1, 20);
    std::multiset<int> seen;
    EXPECT_TRUE(waitAllMailed(*catcher, 1, 20, 30s, &seen)) << "missing: " << missing(seen, 1, 20);
    EXPECT_TRUE(testbroker::WaitFor([&] { return Counts() == testbroker::Counts{0, 0}; }, 10s));
    EXPECT_EQ(s.Stop(), 0);
    EXPECT_EQ(s.Runs(), 1) << s.Dump();
}

TEST_F(ClusterTest, ClassicQueueWithAnEmptyArgumentTableWithoutQueueArguments) {
    Supervised& s = Supervise(Workdir(""));
    ExpectConsuming(s);
    EXPECT_EQ(QueueInfo(), "smtp.login.notify.service\tclassic\t[]\n");
    PublishEvents(0, 1, 10);
    std::multiset<int> seen;
    EXPECT_TRUE(waitAllMailed(*catcher, 1, 10, 30s, &seen)) << "missing: " << missing(seen, 1, 10);
    EXPECT_EQ(s.Stop(), 0);
}

// The node the service is connected to stops in the middle of a run: the
// service ends with status 2, its restart finds that node refusing and
// connects to the next one of "hosts", and every event is mailed.
TEST_F(ClusterTest, FailoverToAnotherNodeWhenTheConnectedNodeStops) {
    constexpr int events = 300;
    Supervised& s = Supervise(Workdir(quorum));
    ExpectConsuming(s);
    // Connected to the first node (the server port of its connection), as
    // "host" names it.
    const auto port = [](const std::string& url) {
        const auto colon = url.rfind(':');
        return url.substr(colon + 1, url.find('/', colon) - colon - 1);
    };
    const auto connections = cluster->Run(0, "list_connections -p " + testbroker::ShellQuote(vhost) + " --no-table-headers port");
    EXPECT_EQ(connections, port(urls[0]) + "\n");

    // Half the events before the node stops, the rest while it is down: a
    // fast mail server may take the first half before stop_app takes
    // effect, and the run after the failover must still have mail to send.
    PublishEvents(1, 1, events / 2);
    ASSERT_TRUE(testbroker::WaitFor([&] { return s.Count("message processed") >= events / 6; }, 60s)) << s.Dump();

    const auto stopAt = Clock::now();
    ASSERT_TRUE(cluster->Ok(0, "stop_app"));
    const auto stopped = Clock::now();
    PublishEvents(1, events / 2 + 1, events - events / 2);

    const auto restarted = s.WaitMessage("waiting for the messages..", 60s, 2);
    ASSERT_TRUE(restarted) << s.Dump();
    const auto nextMail = s.WaitMessage("message processed", 60s, restarted->Run);
    ASSERT_TRUE(nextMail) << s.Dump();
    std::multiset<int> seen;
    EXPECT_TRUE(waitAllMailed(*catcher, 1, events, 120s, &seen)) << "missing: " << missing(seen, 1, events);
    EXPECT_TRUE(testbroker::WaitFor([&] {
        const auto c = cluster->Run(1, "list_queues -p " + testbroker::ShellQuote(vhost) +
                                           " --no-table-headers name messages_ready messages_unacknowledged");
        return c == "smtp.login.notify.service\t0\t0\n";
    }, 20s));

    // The first run ended with status 2; a later one logged the refused
    // first node (password masked) before connecting to another.
    const auto statuses = s.Statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), 2) << s.Dump();
    EXPECT_TRUE(s.WaitLine(
        [&](const std::string& m) {
            return m.starts_with("could not connect to amqp://guest:xxxxx@localhost:" + port(urls[0]) + "/" + vhost +
                                 ": ");
        },
        0s, 2))
        << s.Dump();
    EXPECT_EQ(s.Stop(), 0);

    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::string firstCause;
    for (const auto& l : s.Lines())
        if (l.Run == 1 && l.Message.starts_with("stop. cause: ")) firstCause = l.Message;
    std::cout << "failover: the first run ended with \"" << firstCause << "\"; stop_app took "
              << ms(stopped - stopAt) << " ms; from stop_app to the restarted service consuming "
              << ms(restarted->At - stopAt) << " ms, to its first mail " << ms(nextMail->At - stopAt) << " ms; "
              << s.Runs() << " runs; " << seen.size() << " mails for " << events << " events\n";
    RecordProperty("failover_ms", std::to_string(ms(nextMail->At - stopAt)));
}

// A body that is not JSON sits before good events. The broker's policy
// (delivery limit 2, dead-letter exchange "parked") parks it once it has
// been returned more than twice; the service is back to work with the next
// start. A failed start returns it once or twice: the rejection requeues it,
// and the broker may hand it straight back to the channel before the
// service closes it, which returns it again.
TEST_F(ClusterTest, PoisonMessageIsParkedByTheBrokerAfterTheDeliveryLimit) {
    constexpr int events = 20;
    const std::string poison = "this is not json";
    ASSERT_TRUE(QueueTool("parking " + testbroker::ShellQuote(urls[0])));
    ASSERT_TRUE(QueueTool("declare " + testbroker::ShellQuote(urls[0]) + R"( '{"x-queue-type": "quorum"}')"));
    ASSERT_TRUE(cluster->Ok(0, "set_policy -p " + testbroker::ShellQuote(vhost) +
                                   R"( --apply-to queues parking '^smtp\.login\.notify\.service$' )"
                                   R"('{"delivery-limit": 2, "dead-letter-exchange": "parked"}')"));
    PublishEvents(0, 1, events, poison);

    Supervised& s = Supervise(Workdir(quorum));
    std::multiset<int> seen;
    EXPECT_TRUE(waitAllMailed(*catcher, 1, events, 90s, &seen)) << "missing: " << missing(seen, 1, events) << "\n"
                                                                << s.Dump();
    std::string parked;
    ASSERT_TRUE(QueueTool("take " + testbroker::ShellQuote(urls[0]) + " parked", &parked));
    EXPECT_EQ(parked, "\"" + poison + "\"\n");
    EXPECT_EQ(s.Stop(), 0);

    // Every failed start names the message just before the unchanged stop
    // cause: first as delivered, then with the broker's count.
    auto statuses = s.Statuses();
    ASSERT_GE(statuses.size(), 2u) << s.Dump();
    EXPECT_EQ(statuses.back(), 0);
    statuses.pop_back();
    EXPECT_LE(statuses.size(), 3u) << s.Dump();
    EXPECT_EQ(statuses, std::vector<int>(statuses.size(), 2)) << s.Dump();
    const std::string cause = "stop. cause: invalid character 'h' in literal true (expecting 'r')";
    const std::string named = R"(message with routing key "login.new" failed: delivery tag 1, redelivered )";
    const std::regex again(R"(true, x-delivery-count ([12]))");
    const auto lines = s.Lines();
    int lastCount = 0;
    for (int run = 1; run <= static_cast<int>(statuses.size()); ++run) {
        std::vector<std::string> messages;
        for (const auto& l : lines)
            if (l.Run == run) messages.push_back(l.Message);
        ASSERT_GE(messages.size(), 2u) << s.Dump();
        EXPECT_EQ(messages.back(), cause);
        const std::string& failed = messages[messages.size() - 2];
        ASSERT_TRUE(failed.starts_with(named)) << failed;
        const std::string rest = failed.substr(named.size());
        std::smatch m;
        if (run == 1) {
            EXPECT_EQ(rest, "false");
        } else {
            ASSERT_TRUE(std::regex_match(rest, m, again)) << rest;
            EXPECT_GT(std::stoi(m[1]), lastCount) << rest;
            lastCount = std::stoi(m[1]);
        }
    }
}

// Two instances on a queue with a single active consumer: one mails, the
// other waits; when the first dies, the second takes over.
TEST_F(ClusterTest, StandbyInstanceTakesOverWhenTheActiveOneDies) {
    constexpr int events = 200;
    const std::string sac = R"("queueArguments": {"x-queue-type": "quorum", "x-single-active-consumer": true})";
    Supervised& active = Supervise(Workdir(sac, 0));
    ExpectConsuming(active);
    Supervised& standby = Supervise(Workdir(sac, 1));
    ExpectConsuming(standby);

    // Half the events while the active instance runs, the rest once it is
    // gone: a fast mail server lets it mail everything published before the
    // kill takes effect, and the standby must still have mail to send.
    PublishEvents(2, 1, events / 2);
    ASSERT_TRUE(testbroker::WaitFor([&] { return active.Count("message processed") >= events / 4; }, 60s))
        << active.Dump();
    EXPECT_EQ(standby.Count("message processed"), 0) << "the standby mailed while the other was active";
    const auto killedAt = Clock::now();
    active.Kill();
    PublishEvents(2, events / 2 + 1, events - events / 2);

    std::multiset<int> seen;
    EXPECT_TRUE(waitAllMailed(*catcher, 1, events, 90s, &seen)) << "missing: " << missing(seen, 1, events);
    const auto firstMail = standby.WaitMessage("message processed", 0s);
    ASSERT_TRUE(firstMail) << standby.Dump();
    std::cout << "standby: from the kill to the standby's first mail "
              << std::chrono::duration_cast<std::chrono::milliseconds>(firstMail->At - killedAt).count() << " ms; "
              << seen.size() << " mails for " << events << " events\n";
    EXPECT_EQ(standby.Runs(), 1) << standby.Dump();
    EXPECT_EQ(standby.Stop(), 0);
}

}  // namespace
}  // namespace e2e
