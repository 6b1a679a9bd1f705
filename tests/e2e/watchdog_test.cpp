// Readiness and the watchdog under systemd, with a datagram socket of the
// test's own as NOTIFY_SOCKET: READY=1 once the service consumes and never
// for a start that fails before, WATCHDOG=1 while it idles and through a
// slow but bounded SMTP step and while a burst's window is open, none once
// the consumer hangs (in a summary too), STOPPING=1 on a stop signal, and
// nothing at all without NOTIFY_SOCKET.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "harness.hpp"

namespace e2e {
namespace {

using Realtime = std::chrono::system_clock;

const std::string ready = "READY=1\nSTATUS=waiting for the messages..";
const std::string ping = "WATCHDOG=1";
const std::string body = R"({"login": {"user": {"id": 42, "email": "alice@example.com"}}})";

// A datagram socket like systemd's notification socket, read all the time
// (a sender blocks once a few datagrams wait unread): every datagram with
// the time the kernel received it.
class NotifySocket {
public:
    struct Datagram {
        std::string Text;
        Realtime::time_point At;
    };

    explicit NotifySocket(const std::string& dir) : path(dir + "/notify") {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int on = 1;
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
            throw std::runtime_error("notify socket: " + std::string(std::strerror(errno)));
        reader = std::thread([this] { read(); });
    }
    ~NotifySocket() {
        stop = true;
        reader.join();
        ::close(fd);
        ::unlink(path.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    std::string Variable() const { return "NOTIFY_SOCKET=" + path; }

    /// Waits until `done` holds for the datagrams received so far.
    bool WaitFor(const std::function<bool(const std::vector<Datagram>&)>& done, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, timeout, [&] { return done(received); });
    }
    std::vector<Datagram> Received() {
        std::lock_guard lock(mutex);
        return received;
    }

private:
    void read() {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char data[4096];
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            iovec io{data, sizeof data};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd, &message, 0);
            if (n < 0) continue;
            Datagram d{std::string(data, static_cast<std::size_t>(n)), Realtime::now()};
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
                timespec at{};
                std::memcpy(&at, CMSG_DATA(c), sizeof at);
                d.At = Realtime::time_point(std::chrono::duration_cast<Realtime::duration>(
                    std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec)));
            }
            {
                std::lock_guard lock(mutex);
                received.push_back(std::move(d));
            }
            arrived.notify_all();
        }
    }

    std::string path;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Datagram> received;
    std::thread reader;
};

// A datagram socket that nobody reads, filled to the brim: a further
// datagram from a fresh socket is refused (EAGAIN) rather than queued.
class FullSocket {
public:
    explicit FullSocket(const std::string& dir) : path(dir + "/full") {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("full socket: " + std::string(std::strerror(errno)));
        // Each sender has a send budget of its own: take fresh ones until
        // the first datagram of one is refused.
        for (int i = 0; i < 256 && !full; ++i) {
            const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (sender < 0) break;
            senders.push_back(sender);
            for (int n = 0;; ++n) {
                if (send(sender)) continue;
                full = n == 0 && errno == EAGAIN;
                break;
            }
        }
    }
    ~FullSocket() {
        for (int sender : senders) ::close(sender);
        ::close(fd);
        ::unlink(path.c_str());
    }
    FullSocket(const FullSocket&) = delete;
    FullSocket& operator=(const FullSocket&) = delete;

    bool Full() const { return full; }
    std::string Variable() const { return "NOTIFY_SOCKET=" + path; }

private:
    bool send(int sender) {
        return ::sendto(sender, "X", 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 1;
    }

    std::string path;
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    int fd = -1;
    bool full = false;
    std::vector<int> senders;
};

std::size_t count(const std::vector<NotifySocket::Datagram>& ds, const std::string& text) {
    return static_cast<std::size_t>(std::count_if(ds.begin(), ds.end(), [&](const auto& d) { return d.Text == text; }));
}

// A ping, alone or with a status line (the first after a recovery).
bool isPing(const NotifySocket::Datagram& d) { return d.Text == ping || d.Text.starts_with(ping + "\n"); }

class E2EWatchdog : public Test {
protected:
    void SetUp() override {
        Test::SetUp();
        notify = std::make_unique<NotifySocket>(work.Path());
        // A ping every 100 ms; WATCHDOG_PID unset means "this process".
        serviceOptions.Env = {notify->Variable(), "WATCHDOG_USEC=200000", "WATCHDOG_PID"};
    }
    // The probe: the service with a work budget of 1 s and a grace of
    // 500 ms, so that a step of a few seconds outlasts both.
    void UseProbe() { serviceProgram = WATCHDOG_PROBE; }

    /// Consumers of the service's queue, as the broker lists them.
    int Consumers() const {
        std::istringstream in(testbroker::Ctl(*broker, "list_queues -p " + testbroker::ShellQuote(vhost->Name()) +
                                                           " --no-table-headers name consumers"));
        std::string name;
        int consumers = -1;
        while (in >> name >> consumers)
            if (name == testbroker::QueueName) return consumers;
        return -1;
    }

    std::unique_ptr<NotifySocket> notify;
};

TEST_F(E2EWatchdog, ReadyOnceConsumingThenPingsWhileIdleAndStoppingOnStop) {
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    WriteTemplate("success.html", "<p>{{.Login.User.Email}}</p>\n");
    Start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(notify->WaitFor([](const auto& ds) { return !ds.empty(); }, 10s)) << "no READY=1";
    // By then the broker has the consumer.
    EXPECT_EQ(Consumers(), 1);
    ASSERT_TRUE(notify->WaitFor([](const auto& ds) { return count(ds, ping) >= 5; }, 10s)) << "no pings while idle";
    const auto first = notify->Received();
    EXPECT_EQ(first.front().Text, ready) << "READY=1 comes first";
    EXPECT_EQ(count(first, ping), first.size() - 1) << "nothing but pings after it";

    PublishOrFail("login.new", body);
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message processed");
    ASSERT_TRUE(catcher->WaitMail(1, 10s).has_value());
    StopWith(SIGTERM);
    ASSERT_TRUE(notify->WaitFor([](const auto& ds) { return ds.back().Text == "STOPPING=1"; }, 5s));
    const auto all = notify->Received();
    EXPECT_EQ(count(all, ready), 1u);
    EXPECT_EQ(count(all, ping), all.size() - 2);
}

// A start that fails before it consumes (here the broker refuses the queue
// declaration) is never reported ready: systemd fails the start.
TEST_F(E2EWatchdog, NoReadyWhenTheStartFailsBeforeConsuming) {
    int status = -1;
    const std::string declared =
        testbroker::Run("/usr/bin/python3 " LOGIN_ALERT_SOURCE_DIR "/tests/e2e/queue_tool.py declare " +
                            testbroker::ShellQuote(vhost->Url()) + " '{\"x-max-length\": 10}' 2>&1",
                        &status);
    ASSERT_EQ(status, 0) << declared;
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    service =
        std::make_unique<testproc::Child>(serviceProgram, std::vector<std::string>{}, work.Path(), serviceOptions);
    const auto lines = service->ReadRest(30s);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("PRECONDITION_FAILED - inequivalent arg 'x-max-length'"), std::string::npos)
        << lines.back();
    const auto st = service->Wait(5s);
    ASSERT_TRUE(st && WIFEXITED(*st));
    EXPECT_EQ(WEXITSTATUS(*st), 2);
    // Every datagram the process sent is in the socket by now.
    EXPECT_FALSE(notify->WaitFor([](const auto& ds) { return !ds.empty(); }, 500ms))
        << notify->Received().front().Text;
}

// systemd has stopped reading its notification socket: the notifications
// are dropped (the first failure logged), and a stop signal still ends the
// service at once with status 0.
TEST_F(E2EWatchdog, AFullNotifySocketNeitherHoldsUpTheServiceNorItsStop) {
    FullSocket full(work.Path());
    ASSERT_TRUE(full.Full()) << "could not fill the socket";
    serviceOptions.Env = {full.Variable(), "WATCHDOG_USEC=200000", "WATCHDOG_PID"};
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    WriteTemplate("success.html", "<p>{{.Login.User.Email}}</p>\n");
    Start();
    ASSERT_FALSE(HasFatalFailure());
    ExpectMessage("systemd notification failed: Resource temporarily unavailable");
    PublishOrFail("login.new", body);
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message processed");
    ASSERT_TRUE(catcher->WaitMail(1, 10s).has_value());
    service->Signal(SIGTERM);
    ExpectMessage("got kill signal. ");
    ExpectMessage("program will terminate now.");
    const auto status = service->Wait(20s);
    ASSERT_TRUE(status.has_value()) << "the stop was held up by STOPPING=1";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// WATCHDOG_USEC=1 would make a ping due every half microsecond: the pings
// come every 100 ms at the most, not in a busy loop.
TEST_F(E2EWatchdog, ATinyWatchdogIntervalStillPingsAtABoundedRate) {
    serviceOptions.Env = {notify->Variable(), "WATCHDOG_USEC=1", "WATCHDOG_PID"};
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(notify->WaitFor([](const auto& ds) { return count(ds, ping) >= 3; }, 10s)) << "no pings";
    // The period measured, not a wait for an event.
    std::this_thread::sleep_for(3s);
    const auto received = notify->Received();
    const auto pings = count(received, ping);
    // 30 at 100 ms each; a busy loop sends hundreds of thousands.
    EXPECT_LE(pings, 100u) << "pings in about 3 s";
    EXPECT_TRUE(service->Running());
    StopWith(SIGTERM);
}

// Without NOTIFY_SOCKET (a unit of another type, or no systemd at all)
// nothing is sent, whatever else the environment holds, and the service
// behaves as it always did.
TEST_F(E2EWatchdog, NothingWithoutNotifySocket) {
    serviceOptions.Env = {"NOTIFY_SOCKET", "WATCHDOG_USEC=200000"};
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    WriteTemplate("success.html", "<p>{{.Login.User.Email}}</p>\n");
    Start();
    ASSERT_FALSE(HasFatalFailure());
    PublishOrFail("login.new", body);
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message processed");
    ASSERT_TRUE(catcher->WaitMail(1, 10s).has_value());
    StopWith(SIGTERM);
    EXPECT_FALSE(notify->WaitFor([](const auto& ds) { return !ds.empty(); }, 500ms));
}

// The mail server holds its reply to the mail's final "." for 5 s, within
// the 10 minutes the client allows for it and far past the probe's work
// budget and grace: the step is bounded, so the pings go on throughout.
TEST_F(E2EWatchdog, PingsGoOnThroughASlowButBoundedStep) {
    UseProbe();
    Prepare({.DelayDataSeconds = 5});
    ASSERT_FALSE(HasFatalFailure());
    WriteTemplate("success.html", "<p>{{.Login.User.Email}}</p>\n");
    Start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(notify->WaitFor([](const auto& ds) { return count(ds, ping) >= 1; }, 10s));

    PublishOrFail("login.new", body);
    ExpectMessage("user identified, sending email directly..");
    const auto sending = Realtime::now();
    ExpectMessage("message processed", 20s);
    const auto processed = Realtime::now();
    EXPECT_GE(processed - sending, 4500ms) << "the reply was not delayed";
    ASSERT_TRUE(catcher->WaitMail(1, 10s).has_value());
    ASSERT_TRUE(
        notify->WaitFor([&](const auto& ds) { return isPing(ds.back()) && ds.back().At > processed; }, 5s));

    // No gap between two pings as long as the 3.5 s by which the delay
    // outlasts the budget and the grace (a ping is due every 100 ms; a
    // loaded machine may hold one back for a while).
    Realtime::time_point last{};
    Realtime::duration longest{};
    for (const auto& d : notify->Received()) {
        if (!isPing(d)) continue;
        if (last != Realtime::time_point{}) longest = std::max(longest, d.At - last);
        last = d.At;
    }
    EXPECT_LT(longest, 3s) << "pings stopped for "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
    StopWith(SIGTERM);
}

// A hang that nothing bounds: the log's reader stops reading, and the
// consumer blocks writing a line longer than the pipe holds (an address of
// 70,000 characters that it logs as invalid). Once the probe's work budget
// and grace are past, the status says so and no ping follows, so systemd
// kills and restarts the service.
TEST_F(E2EWatchdog, NoPingOnceTheConsumerHangs) {
    UseProbe();
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(notify->WaitFor([](const auto& ds) { return count(ds, ping) >= 3; }, 10s)) << "no pings while idle";

    PublishOrFail("login.new", R"({"login": {"user": {"id": 42, "email": ")" + std::string(70000, 'x') + "\"}}}");
    ExpectMessage("user identified, sending email directly..");
    // From here on nobody reads standard error.
    const std::string stalled = "STATUS=consumer work past its budget of 1s";
    ASSERT_TRUE(notify->WaitFor([&](const auto& ds) { return count(ds, stalled) == 1; }, 10s))
        << "no status line for the hang";
    const auto at = [&] {
        for (const auto& d : notify->Received())
            if (d.Text == stalled) return d.At;
        return Realtime::time_point{};
    }();
    // Fifteen ping intervals.
    EXPECT_FALSE(notify->WaitFor(
        [&](const auto& ds) {
            return std::any_of(ds.begin(), ds.end(), [&](const auto& d) { return isPing(d) && d.At > at; });
        },
        1500ms))
        << "a ping after the hang was reported";
    EXPECT_TRUE(service->Running());
}

// With "flood", the consumer waits for the next delivery or the end of a
// window, whichever comes first: that wait is idle, however long the window
// (5 s here, far past the probe's work budget and grace), so the pings go on
// while a held event waits for its summary. The summary is a delivery's
// work: when it hangs (its recipient, 70,000 characters long, is logged as
// invalid to a reader that stopped reading), the pings stop as they do for
// any message.
TEST_F(E2EWatchdog, PingsWhileAWindowIsOpenAndNoneOnceItsSummaryHangs) {
    UseProbe();
    flood = R"({"window": 5, "hold": 100})";
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(notify->WaitFor([](const auto& ds) { return count(ds, ping) >= 3; }, 10s)) << "no pings while idle";

    // Two attempts on the same (invalid) address: the first mailed to the
    // default receivers at once, the second held for the summary.
    const std::string attempt =
        R"({"login": {"user": {"id": 42, "email": ")" + std::string(70000, 'x') + "\"}}}";
    PublishAll({{"login.err", attempt}, {"login.err", attempt}});
    ASSERT_FALSE(HasFatalFailure());
    ExpectMessage("user identified, sending email directly..");
    EXPECT_EQ(NextMessage().size(), 70000u + std::string("email: '' not valid, skipping it").size());
    ExpectMessage("message processed");
    const auto held = Realtime::now();
    ExpectMessage("user identified, sending email directly..", 10s);
    const auto summarising = Realtime::now();
    // From here on nobody reads standard error: the summary hangs logging
    // its recipient.
    EXPECT_GE(summarising - held, 4s) << "the window did not hold the event";
    Realtime::time_point last = held;
    Realtime::duration longest{};
    for (const auto& d : notify->Received()) {
        if (!isPing(d) || d.At < held || d.At > summarising) continue;
        longest = std::max(longest, d.At - last);
        last = d.At;
    }
    longest = std::max(longest, summarising - last);
    EXPECT_LT(longest, 3s) << "pings stopped for "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                           << " ms while the window was open";

    const std::string stalled = "STATUS=consumer work past its budget of 1s";
    ASSERT_TRUE(notify->WaitFor([&](const auto& ds) { return count(ds, stalled) == 1; }, 10s))
        << "no status line for the hung summary";
    const auto at = [&] {
        for (const auto& d : notify->Received())
            if (d.Text == stalled) return d.At;
        return Realtime::time_point{};
    }();
    EXPECT_FALSE(notify->WaitFor(
        [&](const auto& ds) {
            return std::any_of(ds.begin(), ds.end(), [&](const auto& d) { return isPing(d) && d.At > at; });
        },
        1500ms))
        << "a ping after the hang was reported";
    EXPECT_TRUE(service->Running());
}

}  // namespace
}  // namespace e2e
