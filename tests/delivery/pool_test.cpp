// The delivery sessions against scripted links: every message is settled
// once, after its own mail, in the order the sends end; what each kind of
// failure does; acknowledgements a consumer makes after a mail wait for it;
// the outage bound; a stop lets the sends under way end.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery/pool.hpp"

namespace {

using namespace std::chrono_literals;

// Where a mail's link stands, by the subject it carries.
struct Script {
    std::mutex mutex;
    std::condition_variable cond;
    std::map<std::string, base::Status> release;  // a mail ends once it has its outcome here
    std::vector<std::string> started;
    bool hold = false;  // mails wait for their outcome; else they are accepted at once

    void End(const std::string& subject, base::Status outcome = {}) {
        std::lock_guard lock(mutex);
        release[subject] = std::move(outcome);
        cond.notify_all();
    }
    bool WaitStarted(std::size_t n) {
        std::unique_lock lock(mutex);
        return cond.wait_for(lock, 20s, [&] { return started.size() >= n; });
    }
};

std::string subjectOf(const mail::Message& message) {
    std::string out;
    message.WriteTo(out, std::chrono::system_clock::now());
    const auto at = out.find("Subject: ");
    return out.substr(at + 9, out.find('\r', at) - at - 9);
}

class ScriptedLink final : public delivery::Link {
public:
    explicit ScriptedLink(Script& s) : script(&s) {}
    base::Status Send(const mail::Message& message) override {
        const std::string subject = subjectOf(message);
        std::unique_lock lock(script->mutex);
        script->started.push_back(subject);
        script->cond.notify_all();
        if (!script->hold) return {};
        script->cond.wait(lock, [&] { return script->release.contains(subject); });
        opened = true;
        return script->release[subject];
    }
    void Quit() override { opened = false; }
    bool IsOpen() const override { return opened; }
    std::size_t MailsOnConnection() const override { return 0; }

private:
    Script* script;
    bool opened = false;
};

class ScriptedMailer final : public delivery::Mailer {
public:
    explicit ScriptedMailer(Script& s) : script(&s) {}
    base::Result<mail::Message> Compose(const model::Alert& alert, const std::vector<std::string>&) override {
        mail::Message m;
        m.SetHeader("Subject", {alert.Subject});
        return m;
    }
    std::unique_ptr<delivery::Link> Open() override { return std::make_unique<ScriptedLink>(*script); }

private:
    Script* script;
};

// Records what the receiver would send to the broker.
class Recorder final : public model::Settler {
public:
    base::Status Ack(std::uint64_t tag) override { return note("ack", tag); }
    base::Status Requeue(std::uint64_t tag) override { return note("requeue", tag); }
    bool Parks() const override { return parks; }
    base::Status Park(std::uint64_t tag, const base::Error&) override {
        (void)note("park", tag);
        if (parkFails) return base::Fail("amqp: the broker returned the message: 312 NO_ROUTE");
        return {};
    }
    bool parks = false;
    bool parkFails = false;
    std::vector<std::string> Seen() {
        std::lock_guard lock(mutex);
        return seen;
    }
    bool WaitFor(std::size_t n) {
        std::unique_lock lock(mutex);
        return cond.wait_for(lock, 20s, [&] { return seen.size() >= n; });
    }

private:
    base::Status note(const char* what, std::uint64_t tag) {
        std::lock_guard lock(mutex);
        seen.push_back(std::string(what) + " " + std::to_string(tag));
        cond.notify_all();
        return {};
    }
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> seen;
};

// The handler as the pool sees it: a delivery whose routing key is
// "filtered" is dropped, any other is mailed with its tag as the subject;
// "summary" also acknowledges the tags in its body after its mail, as
// flood control does for the messages its summary stands for.
class Handler final : public model::Consumer {
public:
    model::Sender* sender = nullptr;
    std::uint16_t Prefetch() const override { return 100; }
    base::Result<model::Outcome> Take(const model::Delivery& d, model::Settler& settle) override {
        if (d.RoutingKey == "filtered") return model::Outcome::Processed;
        model::Alert alert;
        alert.Subject = std::to_string(d.Tag);
        if (auto sent = sender->Send(alert, {}); !sent) return base::Fail(sent.error());
        if (d.RoutingKey == "summary") {
            for (const char c : d.Body) (void)settle.Ack(static_cast<std::uint64_t>(c - '0'));
        }
        return model::Outcome::Processed;
    }
    base::Status Tick(model::Settler&) override { return {}; }
    std::optional<delivery::Clock::time_point> Due() const override { return std::nullopt; }
};

struct Fixture {
    explicit Fixture(model::SmtpDelivery settings = {}) : mailer(script), pool(settings, mailer) {
        handler.sender = &pool;
        pool.Around(handler);
    }
    base::Result<model::Outcome> Take(std::uint64_t tag, std::string key = "login.err", std::string body = {}) {
        return pool.Take(model::Delivery{std::move(key), std::move(body), tag}, settle);
    }
    Script script;
    ScriptedMailer mailer;
    Handler handler;
    Recorder settle;
    delivery::Pool pool;
};

TEST(Pool, EachMessageIsAcknowledgedOnceAfterItsOwnMailInTheOrderTheSendsEnd) {
    model::SmtpDelivery settings;
    settings.Sessions = 3;
    Fixture f(settings);
    f.script.hold = true;
    for (std::uint64_t tag = 1; tag <= 3; ++tag) ASSERT_EQ(f.Take(tag), model::Outcome::Held);
    ASSERT_TRUE(f.script.WaitStarted(3));  // three sessions at once
    EXPECT_TRUE(f.settle.Seen().empty());
    std::size_t ended = 0;
    for (const char* tag : {"3", "1", "2"}) {
        f.script.End(tag);
        ASSERT_TRUE(f.settle.WaitFor(++ended));
    }
    EXPECT_EQ(f.settle.Seen(), (std::vector<std::string>{"ack 3", "ack 1", "ack 2"}));
}

TEST(Pool, AFilteredMessageIsTheReceiversToAcknowledge) {
    Fixture f;
    EXPECT_EQ(f.Take(7, "filtered"), model::Outcome::Processed);
    EXPECT_TRUE(f.settle.Seen().empty());
}

TEST(Pool, AcknowledgementsMadeAfterAMailWaitForIt) {
    Fixture f;
    f.script.hold = true;
    ASSERT_EQ(f.Take(9, "summary", "45"), model::Outcome::Held);
    ASSERT_TRUE(f.script.WaitStarted(1));
    EXPECT_TRUE(f.settle.Seen().empty());
    f.script.End("9");
    ASSERT_TRUE(f.settle.WaitFor(3));
    EXPECT_EQ(f.settle.Seen(), (std::vector<std::string>{"ack 4", "ack 5", "ack 9"}));
}

TEST(Pool, WhatEachFailureDoes) {
    struct Case {
        const char* name;
        base::Error failure;
        bool endsTheService;
    };
    const std::vector<Case> cases{
        {"refused for good", base::Error(base::ErrorKind::Other, "550 no", 550), true},
        {"a client refusal", base::Error("unencrypted connection"), true},
        {"refused for now", base::Error(base::ErrorKind::Transient, "451 later", 451), false},
        {"time-out", base::Error(base::ErrorKind::Timeout, "i/o timeout"), false},
        {"no connection", base::Error(base::ErrorKind::Io, "connection refused"), false},
        {"closed", base::Error(base::ErrorKind::Eof, "EOF"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.script.hold = true;
        ASSERT_EQ(f.Take(1), model::Outcome::Held);
        f.script.End("1", base::Fail(c.failure));
        ASSERT_TRUE(f.settle.WaitFor(1));
        EXPECT_EQ(f.settle.Seen(), std::vector<std::string>{"requeue 1"});
        // The outcome is the sessions' once the mail has ended: wait for it.
        base::Status ticked;
        for (int i = 0; i < 200 && ticked; ++i) {
            ticked = f.pool.Tick(f.settle);
            if (ticked && !c.endsTheService && f.pool.SessionsBusy() == 0) break;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(!ticked, c.endsTheService);
        if (!ticked) {
            EXPECT_EQ(ticked.error(), c.failure);
        }
    }
}

// With parking, a mail that fails for a reason of its own parks every
// message it stands for (a summary's held ones too) and the sessions go on;
// any other failure, or a copy that cannot be parked, ends the service.
TEST(Pool, WithParkingAMailsOwnFailureParksItsMessages) {
    const base::Error own(base::ErrorKind::Message, "550 5.1.1 no such user", 550);
    struct Case {
        const char* name;
        bool parks;
        bool parkFails;
        base::Error failure;
        std::vector<std::string> seen;
        bool endsTheService;
    };
    const std::vector<Case> cases{
        {"parked", true, false, own, {"park 4", "park 5", "park 9"}, false},
        {"without parking", false, false, own, {"requeue 4", "requeue 5", "requeue 9"}, true},
        {"not the message's own", true, false, base::Error(base::ErrorKind::Other, "553 sender refused", 553),
         {"requeue 4", "requeue 5", "requeue 9"}, true},
        {"the copy fails", true, true, own,
         {"park 4", "requeue 4", "park 5", "requeue 5", "park 9", "requeue 9"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.settle.parks = c.parks;
        f.settle.parkFails = c.parkFails;
        f.script.hold = true;
        ASSERT_EQ(f.Take(9, "summary", "45"), model::Outcome::Held);
        ASSERT_TRUE(f.script.WaitStarted(1));
        f.script.End("9", base::Fail(c.failure));
        ASSERT_TRUE(f.settle.WaitFor(c.seen.size()));
        EXPECT_EQ(f.settle.Seen(), c.seen);
        base::Status ticked;
        for (int i = 0; i < 200 && ticked; ++i) {
            ticked = f.pool.Tick(f.settle);
            if (ticked && !c.endsTheService && f.pool.SessionsBusy() == 0) break;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(!ticked, c.endsTheService);
        if (ticked) {
            // The sessions go on: the next mail is sent and acknowledged.
            ASSERT_EQ(f.Take(10), model::Outcome::Held);
            f.script.End("10");
            ASSERT_TRUE(f.settle.WaitFor(c.seen.size() + 1));
            EXPECT_EQ(f.settle.Seen().back(), "ack 10");
        }
    }
}

TEST(Pool, TemporaryFailuresPauseTheSessionsThenEveryMailGoes) {
    Fixture f;
    f.script.hold = true;
    ASSERT_EQ(f.Take(1), model::Outcome::Held);
    f.script.End("1", base::Fail(base::ErrorKind::Transient, "451 later"));
    ASSERT_TRUE(f.settle.WaitFor(1));
    const auto failed = std::chrono::steady_clock::now();
    f.script.End("2");
    ASSERT_EQ(f.Take(2), model::Outcome::Held);
    ASSERT_TRUE(f.settle.WaitFor(2));
    // The next mail starts only once the first pause (1 s) is over.
    EXPECT_GE(std::chrono::steady_clock::now() - failed, 900ms);
    EXPECT_EQ(f.settle.Seen(), (std::vector<std::string>{"requeue 1", "ack 2"}));
    EXPECT_TRUE(f.pool.Tick(f.settle));
}

TEST(Pool, TemporaryFailuresLongerThanTheOutageBoundEndTheService) {
    model::SmtpDelivery settings;
    settings.Sessions = 1;
    settings.OutageSeconds = 1;
    Fixture f(settings);
    f.script.hold = true;
    const base::Error later(base::ErrorKind::Transient, "451 later", 451);
    // Failing since the first mail, with pauses of 1 s and 2 s between:
    // the third failure is past 1 s, and the next call ends the service.
    std::optional<base::Error> ended;
    std::uint64_t tag = 0;
    while (!ended && tag < 5) {
        ++tag;
        f.script.End(std::to_string(tag), base::Fail(later));
        auto taken = f.Take(tag);
        if (!taken) {
            ended = taken.error();
            break;
        }
        ASSERT_TRUE(f.settle.WaitFor(tag));
        if (auto ticked = f.pool.Tick(f.settle); !ticked) ended = ticked.error();
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, later);
    EXPECT_GE(tag, 2u);
}

TEST(Pool, AStopLetsTheSendsUnderWayEnd) {
    Fixture f;
    f.script.hold = true;
    ASSERT_EQ(f.Take(1), model::Outcome::Held);
    ASSERT_TRUE(f.script.WaitStarted(1));
    std::thread finisher([&] {
        std::this_thread::sleep_for(300ms);
        f.script.End("1");
    });
    f.pool.Drain(20s);
    EXPECT_EQ(f.settle.Seen(), std::vector<std::string>{"ack 1"});
    finisher.join();
}

TEST(Pool, PrefetchKeepsEverySessionBusyOrWhatTheConsumerNeeds) {
    model::SmtpDelivery settings;
    settings.Sessions = 64;
    Fixture f(settings);  // the handler above asks for 100
    EXPECT_EQ(f.pool.Prefetch(), 128);
    settings.Sessions = 8;
    Fixture g(settings);
    EXPECT_EQ(g.pool.Prefetch(), 100);
}

TEST(Pool, ChecksNameTheKeyAndTheValue) {
    const std::vector<std::pair<model::SmtpDelivery, std::string>> cases{
        {{.Sessions = 0}, "delivery: smtp.delivery.sessions 0 is out of range (1 to 64)"},
        {{.Sessions = 65}, "delivery: smtp.delivery.sessions 65 is out of range (1 to 64)"},
        {{.MailsPerConnection = 0}, "delivery: smtp.delivery.mailsPerConnection 0 is out of range (1 to 10,000)"},
        {{.IdleSeconds = -1}, "delivery: smtp.delivery.idleSeconds -1 is out of range (0 to 300)"},
        {{.RatePerMinute = 1000001},
         "delivery: smtp.delivery.ratePerMinute 1000001 is out of range (0 to 1,000,000)"},
    };
    for (const auto& [settings, text] : cases) {
        auto checked = delivery::Check(&settings);
        ASSERT_FALSE(checked) << text;
        EXPECT_EQ(checked.error().Text(), text);
    }
    const model::SmtpDelivery edges{.Sessions = 64, .MailsPerConnection = 10000, .IdleSeconds = 0, .RatePerMinute = 1000000};
    EXPECT_TRUE(delivery::Check(&edges));
    EXPECT_TRUE(delivery::Check(nullptr));
}

}  // namespace
