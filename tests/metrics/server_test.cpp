// The /metrics endpoint: what it answers, how binding fails, and the
// bounds that hold against scrapers that misbehave: many idle connections,
// a request that never ends, a huge request, a connection kept alive for
// ever; and serving again after the listening socket was lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "metrics/server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HasSubstr;
using testing::StartsWith;

// Small bounds, so that the tests see them act within seconds.
metrics::ServerLimits testLimits() {
    // RequestTime and IdleTime lie well under ConnectionTime, so a test can keep a connection busy
    // enough to pass the first two and still see the third end it.
    metrics::ServerLimits l;
    l.Workers = 2;
    l.Waiting = 2;
    l.RequestBytes = 4096;
    l.RequestTime = 500ms;
    l.IdleTime = 500ms;
    l.WriteTime = 500ms;
    l.ConnectionTime = 2s;
    l.RebindInterval = 100ms;
    return l;
}

metrics::Registry& registry() {
    // The lambda runs once, on the first call, so the counter is registered and raised a single
    // time and shows 3 in every test. The registry is never deleted, so it outlives every server
    // that refers to it.
    static metrics::Registry& r = [] () -> metrics::Registry& {
        auto* reg = new metrics::Registry();
        reg->AddCounter("test_mails_sent_total", "Mails.").With({}).Inc(3);
        return *reg;
    }();
    return r;
}

std::unique_ptr<metrics::Server> serve(metrics::ServerLimits limits = testLimits(),
                                       metrics::Note note = nullptr) {
    // Port 0 lets the kernel pick a free port; the tests ask Port() for the one it chose.
    auto server = metrics::Server::Bind({"127.0.0.1", 0}, registry(), limits);
    EXPECT_TRUE(server) << (server ? "" : server.error().Text());
    // ASSERT macros need a function returning void, so a failed bind is recorded above and passed
    // on as null; callers must check for it before they use the server.
    if (!server) return nullptr;
    EXPECT_TRUE((*server)->Start(std::move(note)));
    return std::move(*server);
}

// The sockets of this process that the server accepted on `port`.
int acceptedConnections(int port) {
    // Client and server ends live in this one process. A client end has its own ephemeral local
    // port, so comparing the local port with the server's counts the server's ends alone.
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (const dirent* e = readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        // atoi turns "." and ".." into 0, so this skips them together with the standard streams;
        // the descriptor that reads the directory is left out too.
        if (fd <= 2 || fd == dirfd(dir)) continue;
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int listening = 0;
        socklen_t optlen = sizeof listening;
        // getsockname fails for descriptors that are not sockets, such as files and pipes; the
        // family check keeps sin_port from being read out of another kind of address.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
        // The listening socket has the same local port as the connections accepted from it;
        // SO_ACCEPTCONN tells it apart.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || listening != 0) continue;
        if (ntohs(addr.sin_port) == port) ++count;
    }
    closedir(dir);
    return count;
}

// The threads of this process whose name starts with `prefix`.
int threadsNamed(const std::string& prefix) {
    // The kernel lists one directory per thread here. The match is by prefix, so "metrics" also
    // counts the threads that "metrics-worker" finds.
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        // A thread may end between the listing and this open; the name then stays empty and
        // matches no prefix that has characters in it.
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) == 0) ++count;
    }
    closedir(dir);
    return count;
}

// Polls `done` every 20 ms. The limit is checked between calls only, so a slow `done`, such as a
// scrape with its own timeout, can run past it.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return done();
}

TEST(ListenAddress, HostAndPortAsWritten) {
    // An empty `error` marks an address that must parse; host and port are compared in that case
    // alone.
    struct Case {
        std::string text;
        std::string host;
        int port;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:9464", "127.0.0.1", 9464, ""},
        {"[::1]:9464", "::1", 9464, ""},
        {"localhost:9464", "localhost", 9464, ""},
        {"0.0.0.0:9464", "0.0.0.0", 9464, ""},
        {"[::]:1", "::", 1, ""},
        {"127.0.0.1:0", "127.0.0.1", 0, ""},
        {"", "", 0, "missing address (write HOST:PORT, e.g. 127.0.0.1:9464)"},
        {"9464", "", 0, "missing port in address"},
        {"[::1]", "", 0, "missing port in address"},
        {":9464", "", 0,
         "missing host in address (write 127.0.0.1:PORT for this machine alone, 0.0.0.0:PORT for every interface)"},
        {"[]:9464", "", 0,
         "missing host in address (write 127.0.0.1:PORT for this machine alone, 0.0.0.0:PORT for every interface)"},
        {"::1:9464", "", 0, "too many colons in address (write an IPv6 address in brackets: [::1]:9464)"},
        {"[::1:9464", "", 0, "missing ']' in address"},
        {"[::1]9464", "", 0, "unexpected text after ']' in address"},
        {"host:", "", 0, "invalid port \"\" in address"},
        {"host:http", "", 0, "invalid port \"http\" in address"},
        {"host:65536", "", 0, "invalid port \"65536\" in address"},
        {"host:-1", "", 0, "invalid port \"-1\" in address"},
        {"host:+80", "", 0, "invalid port \"+80\" in address"},
        {"my host:80", "", 0, "invalid host in address"},
        {"http://host:80", "", 0, "invalid host in address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto at = metrics::ParseListenAddress(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(at);
            EXPECT_EQ(at.error().Text(), c.error);
            continue;
        }
        ASSERT_TRUE(at) << at.error().Text();
        EXPECT_EQ(at->Host, c.host);
        EXPECT_EQ(at->Port, c.port);
        // The address must print as it was written: "[::1]:9464" is stored with the host "::1",
        // and Text() has to put the brackets back.
        EXPECT_EQ(at->Text(), c.text);
    }
}

TEST(Server, ServesTheExpositionAtMetricsAlone) {
    auto server = serve();
    ASSERT_TRUE(server);
    const int port = server->Port();
    ASSERT_GT(port, 0);

    auto ok = httptest::Get(port, "/metrics");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Status, 200);
    EXPECT_EQ(ok->Fields["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    // Nothing changes the registry between the scrape and this call, so the two texts must match
    // byte for byte.
    EXPECT_EQ(ok->Body, registry().Expose());
    EXPECT_THAT(ok->Body, HasSubstr("test_mails_sent_total 3\n"));

    struct Case {
        std::string request;
        int status;
        bool body;
    };
    // A query string does not change the path, while "/../metrics" is not resolved to /metrics.
    // Other methods on /metrics get 404, the same as an unknown path, and HEAD gets the status
    // without the samples.
    const std::vector<Case> cases = {
        {"GET /metrics?x=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200, true},
        {"HEAD /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200, false},
        {"GET /metrics HTTP/1.0\r\n\r\n", 200, true},
        {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 404, false},
        {"GET /metrics/x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 404, false},
        {"GET /../metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 404, false},
        {"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", 404, false},
        {"DELETE /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 404, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Each request asks for the connection to be closed, or is HTTP/1.0, where closing is the
        // default, so Exchange ends with the answer and not with its timeout.
        auto r = httptest::Exchange(port, c.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Status, c.status);
        if (c.body)
            EXPECT_THAT(r->Body, HasSubstr("test_mails_sent_total 3\n"));
        else
            EXPECT_THAT(r->Body, testing::Not(HasSubstr("test_mails_sent_total")));
    }
}

TEST(Server, BindFailuresNameTheAddress) {
    // Taken before any server of this test starts, so that the later counts are compared with
    // whatever already ran.
    const int before = threadsNamed("metrics");
    // A port in use, by another server of ours: binding must fail rather
    // than share the port (SO_REUSEPORT would let both listen).
    auto first = serve();
    ASSERT_TRUE(first);
    const metrics::ListenAddress taken{"127.0.0.1", static_cast<std::uint16_t>(first->Port())};
    auto second = metrics::Server::Bind(taken, registry(), testLimits());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text(),
              "listen tcp 127.0.0.1:" + std::to_string(first->Port()) + ": bind: address already in use");

    // This address belongs to a block reserved for documentation, so no interface of the machine
    // should carry it and the bind has to fail.
    auto foreign = metrics::Server::Bind({"192.0.2.1", 9464}, registry(), testLimits());
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().Text(), "listen tcp 192.0.2.1:9464: bind: cannot assign requested address");

    // The .invalid domain is reserved and never resolves. The resolver's own words end the message
    // and differ between systems, so only its start is compared.
    auto unknown = metrics::Server::Bind({"nosuchhost.invalid", 9464}, registry(), testLimits());
    ASSERT_FALSE(unknown);
    EXPECT_THAT(unknown.error().Text(), StartsWith("listen tcp: lookup nosuchhost.invalid: "));

    // Nothing of the failed attempts runs: the threads are the first server's.
    EXPECT_TRUE(eventually([&] { return threadsNamed("metrics") == before + 3; }, 5s));
    // The count may already be right while a stray thread is still starting; a second look a
    // little later would catch it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(threadsNamed("metrics"), before + 3);
}

// Many connections that send nothing: the server holds at most
// Workers + Waiting + 1 of them at a time and cuts each after RequestTime;
// once the crowd is gone a scrape is answered again.
TEST(Server, ManyIdleConnectionsHoldABoundedNumberOfDescriptors) {
    const auto limits = testLimits();
    auto server = serve(limits);
    ASSERT_TRUE(server);
    const int port = server->Port();
    // With the test limits this is 2 + 2 + 1 = 5, against 60 clients.
    const int bound = limits.Workers + limits.Waiting + 1;

    std::vector<std::unique_ptr<httptest::Conn>> idle;
    // Conn does not wait for the handshake, so this loop gets through even when the backlog is
    // full.
    for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<httptest::Conn>(port));
    int most = 0;
    // The 1.5 s span three RequestTime periods, so the count is sampled while cut connections make
    // room for new ones.
    const auto end = Clock::now() + 1500ms;
    while (Clock::now() < end) {
        most = std::max(most, acceptedConnections(port));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(most, 0) << "the server took no connection at all";
    EXPECT_LE(most, bound);
    EXPECT_EQ(threadsNamed("metrics-worker"), limits.Workers);

    // The server cut the ones it took, without an answer.
    int cut = 0;
    // At 10 ms each the whole pass takes about 0.6 s at most. Clients the server has not reached
    // yet are still open, so the test asks for some cuts, not for 60.
    for (auto& c : idle) {
        std::string got;
        if (c->WaitClosed(10ms, &got)) {
            ++cut;
            EXPECT_EQ(got, "");
        }
    }
    EXPECT_GT(cut, 0);
    idle.clear();

    std::optional<httptest::Response> answered;
    // A scrape may queue behind what is left of the crowd and time out after 2 s, so it is retried
    // on a new connection.
    EXPECT_TRUE(eventually([&] { return (answered = httptest::Get(port, "/metrics", 2s)).has_value(); }, 15s));
    if (answered) {
        EXPECT_EQ(answered->Status, 200);
    }
    EXPECT_LE(acceptedConnections(port), bound);
}

TEST(Server, ARequestThatNeverEndsIsCut) {
    const auto limits = testLimits();
    auto server = serve(limits);
    ASSERT_TRUE(server);
    httptest::Conn slow(server->Port());
    // The blank line that ends a request head is left out on purpose.
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: a\r\n";
    ASSERT_EQ(slow.Send(head), static_cast<long>(head.size()));
    const auto start = Clock::now();
    bool closed = false;
    std::string got;
    // One more header byte every 50 ms: each read succeeds, the request
    // never ends.
    while (!closed && Clock::now() - start < 20s) {
        if (slow.Send("X") < 0) break;
        // The wait also sets the pace. At 50 ms a byte, a 500 ms limit on the whole request is
        // reached after about ten bytes, while a limit on each single read would never act.
        closed = slow.WaitClosed(50ms, &got);
    }
    const auto took = Clock::now() - start;
    // The loop may also end on a failed Send with `closed` still false; a further Send then fails
    // as well and counts as the cut.
    EXPECT_TRUE(closed || slow.Send("X") < 0) << "the server kept the request open";
    // The 10 s on top are slack for a loaded machine.
    EXPECT_LT(took, limits.RequestTime + 10s);
    EXPECT_THAT(got, testing::Not(HasSubstr("200 OK")));
}

TEST(Server, AHugeRequestIsCutAtItsBudget) {
    const auto limits = testLimits();
    auto server = serve(limits);
    ASSERT_TRUE(server);
    struct Case {
        std::string name;
        std::string head;
    };
    const std::string lots(1 << 20, 'a');
    const std::vector<Case> cases = {
        {"header field", "GET /metrics HTTP/1.1\r\nX-Pad: "},
        {"request line", "GET /metrics?" },
        {"many fields", "GET /metrics HTTP/1.1\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        httptest::Conn huge(server->Port());
        ASSERT_EQ(huge.Send(c.head), static_cast<long>(c.head.size()));
        long sent = 0;
        // For "many fields" the filler is made of short lines, "X-0: v", "X-1: v" and so on, so
        // that no single line is long and only their sum, about 1 MiB against a budget of 4096
        // bytes, can trigger the cut.
        std::string filler = c.name == "many fields" ? std::string() : lots;
        if (filler.empty())
            for (int i = 0; filler.size() < lots.size(); ++i) filler += "X-" + std::to_string(i) + ": v\r\n";
        // 64 MiB offered: far more than socket buffers take, so the server
        // must have closed the connection before the test can send it all.
        for (int i = 0; i < 64; ++i) {
            const long n = huge.Send(filler, 500ms);
            if (n < 0) break;
            sent += n;
            // A short write means the buffers are full and nobody drained them within 500 ms, so
            // offering more is pointless.
            if (n < static_cast<long>(filler.size())) break;
        }
        std::string got;
        EXPECT_TRUE(huge.WaitClosed(3s, &got));
        // Half of what was offered: `sent` also counts bytes that only reached socket buffers, so
        // it cannot be held to the 4096 of the budget.
        EXPECT_LT(sent, 32L << 20);
        EXPECT_THAT(got, testing::Not(HasSubstr("200 OK")));
    }
    // Still serving.
    auto ok = httptest::Get(server->Port(), "/metrics");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Status, 200);
}

TEST(Server, AKeptAliveConnectionEndsWithItsTime) {
    const auto limits = testLimits();
    auto server = serve(limits);
    ASSERT_TRUE(server);
    httptest::Conn keep(server->Port());
    const auto start = Clock::now();
    int answers = 0;
    std::string got;
    bool closed = false;
    while (!closed && Clock::now() - start < 20s) {
        if (keep.Send("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n") < 0) break;
        std::string part;
        // Waiting 200 ms between requests stays under the 500 ms of IdleTime, so the idle limit
        // does not end the connection and ConnectionTime is left to do it.
        closed = keep.WaitClosed(200ms, &part);
        got += part;
    }
    const auto took = Clock::now() - start;
    // Answers are counted in the joined text, because one may arrive split over two waits. In 2 s
    // about ten fit; three are enough to show that the connection was reused.
    for (std::size_t at = 0; (at = got.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) ++answers;
    EXPECT_GE(answers, 3) << "keep-alive works";
    // The clock here starts after the connection was opened, so the time measured can fall a
    // little short of the limit.
    EXPECT_GE(took, limits.ConnectionTime - 300ms);
    EXPECT_LT(took, limits.ConnectionTime + 10s);
}

// The listening socket is lost under the accepting thread (as by an error
// of accept): the server says so, binds again and serves.
TEST(Server, BindsAgainAfterLosingItsSocket) {
    // The callback uses these three from another thread. They are declared before the server so
    // that they are destroyed after it, and a late note still finds them alive.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> notes;
    auto server = serve(testLimits(), [&](std::string_view line) {
        std::lock_guard lock(mutex);
        notes.emplace_back(line);
        cv.notify_all();
    });
    ASSERT_TRUE(server);
    const int port = server->Port();
    ASSERT_TRUE(httptest::Get(port, "/metrics"));

    // Find the listening socket and shut it down.
    int listener = -1;
    // Looks for the opposite of acceptedConnections: the one socket on this port that is
    // listening.
    for (int fd = 3; fd < 1024 && listener < 0; ++fd) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int listening = 0;
        socklen_t optlen = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
            ntohs(addr.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 &&
            listening != 0)
            listener = fd;
    }
    ASSERT_GE(listener, 0);
    // A shutdown, not a close: the descriptor stays the server's, so its number cannot be reused
    // for another file while the server still holds it.
    ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);

    const std::string at = "127.0.0.1:" + std::to_string(port);
    std::unique_lock lock(mutex);
    // The predicate is checked under the lock before any waiting, so notes that came earlier are
    // not missed.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return notes.size() >= 2; }));
    // The exact list also shows that the loss is reported once and not on every turn.
    EXPECT_EQ(notes, (std::vector<std::string>{"metrics: serving on " + at + " ended; binding it again",
                                                "metrics: serving on " + at + " again"}));
    // Released before the scrape, so that a further note would not block the server on this mutex.
    lock.unlock();
    auto ok = httptest::Get(port, "/metrics");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Status, 200);
}

TEST(Server, StopEndsEveryThreadAndConnection) {
    const int before = threadsNamed("metrics");
    // An idle connection would hold a Stop that waits for it for a minute.
    auto limits = testLimits();
    // Both limits exceed the 30 s allowed to Stop below, so sitting either of them out would fail
    // the test.
    limits.IdleTime = 60s;
    limits.ConnectionTime = 120s;
    auto server = serve(limits);
    ASSERT_TRUE(server);
    const int port = server->Port();
    EXPECT_TRUE(eventually([&] { return threadsNamed("metrics") == before + 3; }, 5s));
    httptest::Conn idle(port);
    // Stop must meet a connection the server has already accepted, not one still in the backlog.
    ASSERT_TRUE(eventually([&] { return acceptedConnections(port) == 1; }, 5s));
    const auto start = Clock::now();
    server->Stop();
    EXPECT_LT(Clock::now() - start, 30s) << "Stop waited for the idle connection";
    EXPECT_TRUE(idle.WaitClosed(10s));
    // Checked without polling: the threads must be gone by now, not merely on their way out.
    EXPECT_EQ(threadsNamed("metrics"), before);
    EXPECT_EQ(acceptedConnections(port), 0);
    // The listening socket must be gone too, so a new scrape gets no answer.
    EXPECT_FALSE(httptest::Get(port, "/metrics", 1s));
}

}  // namespace
