// The grouping of bursts with a fake clock, a scripted handler and a
// recording settler: windows, the cap, other keys, counting, failures, and
// the memory the groups keep.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flood/grouping.hpp"
#include "log/log.hpp"

namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// One event as the scripted handler sees it: the kind and recipient it
// would mail, and the fields the summary counts.
struct Event {
    std::string Kind = "wrongpass";
    std::string To = "alice@example.com";
    std::string From{};
    std::string Agent{};
    std::optional<std::int64_t> Date{};
};

struct Mailed {
    std::string Kind;
    std::vector<std::string> To;
    std::optional<model::Summary> Summary;
    std::string From;  // the latest event's, for a summary
};

// Stands in for the handler: asks `keep` for every event, "mails" the rest.
class ScriptedAlerts final : public flood::Alerts {
public:
    base::Result<model::Outcome> Handle(const model::Delivery& delivery, const flood::Keep& keep) override {
        const Event& e = Events.at(delivery.Tag);
        model::AlertData alert;
        alert.From = e.From;
        alert.Agent = e.Agent;
        alert.Date = e.Date;
        std::vector<std::string> to;
        if (!e.To.empty()) to.push_back(e.To);
        flood::Candidate candidate{e.Kind, to, alert};
        if (keep(candidate)) return model::Outcome::Held;
        Mails.push_back({e.Kind, to, std::nullopt, alert.From});
        return model::Outcome::Processed;
    }
    base::Status Mail(std::string_view kind, const std::vector<std::string>& to, const model::AlertData& alert) override {
        Mails.push_back({std::string(kind), to, alert.Summary, alert.From});
        if (!FailWith.empty()) return base::Fail(base::Error(FailKind, FailWith));
        return {};
    }
    // Letter case of the address does not matter here, as a stand-in for
    // the sender's parse.
    std::string Addressees(const std::vector<std::string>& to) const override {
        std::string text;
        for (auto entry : to) {
            for (auto& c : entry) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            text += entry + "\n";
        }
        return text;
    }

    std::map<std::uint64_t, Event> Events;
    std::vector<Mailed> Mails;
    std::string FailWith;
    base::ErrorKind FailKind = base::ErrorKind::Other;
};

class RecordingSettler final : public model::Settler {
public:
    base::Status Ack(std::uint64_t tag) override {
        Acked.push_back(tag);
        return {};
    }
    base::Status Requeue(std::uint64_t tag) override {
        Requeued.push_back(tag);
        return {};
    }
    bool Parks() const override { return Parking; }
    base::Status Park(std::uint64_t tag, const base::Error& reason) override {
        if (Parked.size() == ParkFailsAfter) return base::Fail("amqp: the broker did not take the message (basic.nack)");
        Parked.emplace_back(tag, reason.Text());
        return {};
    }
    std::vector<std::uint64_t> Acked;
    std::vector<std::uint64_t> Requeued;
    bool Parking = false;
    std::vector<std::pair<std::uint64_t, std::string>> Parked;
    std::size_t ParkFailsAfter = SIZE_MAX;
};

class GroupingTest : public testing::Test {
protected:
    void SetUp() override {
        logging::SetSinkForTesting([this](std::string_view line) { logs.emplace_back(line.substr(20)); });
    }
    void TearDown() override { logging::SetSinkForTesting({}); }

    flood::Grouping& make(model::Flood settings, std::size_t keep = flood::MaxKeptBytes) {
        grouping.emplace(settings, alerts,
                         flood::Clock{.Now = [this] { return now; }, .UnixNow = [this] { return unixNow; }}, keep);
        return *grouping;
    }
    // Delivers `e` with the next tag (as one the broker delivered before
    // when `redelivered`); the outcome.
    model::Outcome take(Event e, bool redelivered = false) {
        const std::uint64_t tag = ++lastTag;
        alerts.Events[tag] = std::move(e);
        model::Delivery d;
        d.RoutingKey = "login.err";
        d.Tag = tag;
        d.Redelivered = redelivered;
        auto taken = grouping->Take(d, settler);
        EXPECT_TRUE(taken.has_value());
        return taken ? *taken : model::Outcome::Processed;
    }
    // What the consumer thread does before it waits again.
    base::Status tick() { return grouping->Tick(settler); }

    Time start = std::chrono::steady_clock::time_point{} + 1000h;
    Time now = start;
    std::int64_t unixNow = 1'700'000'000;
    std::uint64_t lastTag = 0;
    ScriptedAlerts alerts;
    RecordingSettler settler;
    std::optional<flood::Grouping> grouping;
    std::vector<std::string> logs;
};

TEST_F(GroupingTest, ABurstGivesOneMailAtOnceAndOneSummaryAtTheWindowsEnd) {
    make({.Window = 10, .Hold = 100});
    EXPECT_EQ(grouping->Prefetch(), 100);
    EXPECT_EQ(grouping->Due(), std::nullopt);

    EXPECT_EQ(take({.From = "198.51.100.1", .Date = 100}), model::Outcome::Processed);
    ASSERT_EQ(alerts.Mails.size(), 1u);
    EXPECT_FALSE(alerts.Mails[0].Summary.has_value());
    EXPECT_EQ(grouping->Due(), start + 10s);

    for (int i = 1; i <= 4; ++i) {
        now = start + std::chrono::seconds(i);
        EXPECT_EQ(take({.From = "198.51.100." + std::to_string(i), .Date = 100 + i}), model::Outcome::Held);
    }
    EXPECT_EQ(grouping->Held(), 4u);
    now = start + 10s - 1ms;
    ASSERT_TRUE(tick());
    EXPECT_EQ(alerts.Mails.size(), 1u);
    EXPECT_TRUE(settler.Acked.empty());

    now = start + 10s;
    ASSERT_TRUE(tick());
    ASSERT_EQ(alerts.Mails.size(), 2u);
    const auto& summary = alerts.Mails[1].Summary;
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->Count, 4);  // the held ones; the first was mailed on its own
    EXPECT_EQ(summary->First, 101);
    EXPECT_EQ(summary->Last, 104);
    EXPECT_EQ(alerts.Mails[1].From, "198.51.100.4");  // the latest event's fields
    EXPECT_EQ(alerts.Mails[1].Kind, "wrongpass");
    EXPECT_EQ(alerts.Mails[1].To, std::vector<std::string>{"alice@example.com"});
    EXPECT_EQ(settler.Acked, (std::vector<std::uint64_t>{2, 3, 4, 5}));
    EXPECT_EQ(grouping->Held(), 0u);

    // A new window opened with the summary: an event in it is held...
    EXPECT_EQ(grouping->Due(), start + 20s);
    now = start + 15s;
    EXPECT_EQ(take({}), model::Outcome::Held);
    now = start + 20s;
    ASSERT_TRUE(tick());
    ASSERT_EQ(alerts.Mails.size(), 3u);
    EXPECT_EQ(alerts.Mails[2].Summary->Count, 1);
    // ...and a window that ends with nothing held forgets the key: the next
    // event is a first one again, mailed at once.
    now = start + 30s;
    ASSERT_TRUE(tick());
    EXPECT_EQ(alerts.Mails.size(), 3u);
    EXPECT_EQ(grouping->Due(), std::nullopt);
    now = start + 31s;
    EXPECT_EQ(take({}), model::Outcome::Processed);
    EXPECT_EQ(alerts.Mails.size(), 4u);
}

TEST_F(GroupingTest, OtherKeysAndOtherKindsAreMailedAtOnce) {
    make({.Window = 60, .Kinds = {"wrongpass", "unidentified"}, .Hold = 100});
    EXPECT_EQ(take({}), model::Outcome::Processed);
    EXPECT_EQ(take({}), model::Outcome::Held);
    struct Case {
        Event E;
        model::Outcome Want;
    };
    const std::vector<Case> cases{
        {{.To = "bob@example.com"}, model::Outcome::Processed},             // another recipient
        {{.Kind = "unidentified", .To = ""}, model::Outcome::Processed},    // another kind
        {{.Kind = "success"}, model::Outcome::Processed},                   // a kind not grouped...
        {{.Kind = "success"}, model::Outcome::Processed},                   // ...never opens a window
        {{.To = "ALICE@example.com"}, model::Outcome::Held},                // the same addressees
        {{.Kind = "unidentified", .To = ""}, model::Outcome::Held},         // the default receivers again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.E.Kind + " " + c.E.To);
        EXPECT_EQ(take(c.E), c.Want);
    }
    EXPECT_EQ(grouping->Held(), 3u);
}

TEST_F(GroupingTest, TheCapSendsTheLargestKeysSummaryEarly) {
    make({.Window = 60, .Hold = 4});
    EXPECT_EQ(grouping->Prefetch(), 4);
    EXPECT_EQ(take({}), model::Outcome::Processed);                     // alice, first
    EXPECT_EQ(take({.To = "bob@example.com"}), model::Outcome::Processed);  // bob, first
    EXPECT_EQ(take({.Date = 1}), model::Outcome::Held);                 // tag 3
    EXPECT_EQ(take({.To = "bob@example.com"}), model::Outcome::Held);   // tag 4
    EXPECT_EQ(take({.Date = 2}), model::Outcome::Held);                 // tag 5
    ASSERT_TRUE(tick());
    EXPECT_EQ(alerts.Mails.size(), 2u);  // below the cap: nothing yet
    EXPECT_EQ(take({.Date = 3}), model::Outcome::Held);                 // tag 6: 4 held
    EXPECT_EQ(grouping->Due(), Time::min());
    now += 1s;
    ASSERT_TRUE(tick());
    ASSERT_EQ(alerts.Mails.size(), 3u);
    EXPECT_EQ(alerts.Mails[2].To, std::vector<std::string>{"alice@example.com"});
    EXPECT_EQ(alerts.Mails[2].Summary->Count, 3);
    EXPECT_EQ(settler.Acked, (std::vector<std::uint64_t>{3, 5, 6}));
    EXPECT_EQ(grouping->Held(), 1u);
    // Alice's window starts again with her summary; bob's keeps its end.
    EXPECT_EQ(grouping->Due(), start + 60s);
    now = start + 60s;
    ASSERT_TRUE(tick());
    ASSERT_EQ(alerts.Mails.size(), 4u);
    EXPECT_EQ(alerts.Mails[3].To, std::vector<std::string>{"bob@example.com"});
    EXPECT_EQ(alerts.Mails[3].Summary->Count, 1);
    EXPECT_EQ(grouping->Due(), start + 61s);
}

TEST_F(GroupingTest, AFailedSummaryRequeuesEveryHeldMessageOfItsKey) {
    make({.Window = 5, .Hold = 100});
    EXPECT_EQ(take({}), model::Outcome::Processed);
    EXPECT_EQ(take({.To = "bob@example.com"}), model::Outcome::Processed);
    EXPECT_EQ(take({}), model::Outcome::Held);
    EXPECT_EQ(take({}), model::Outcome::Held);
    now += 3s;
    EXPECT_EQ(take({.To = "bob@example.com"}), model::Outcome::Held);  // bob's window ends later
    alerts.FailWith = "sender: can't send message. details:550 refused";
    now = start + 5s;
    auto ticked = tick();
    ASSERT_FALSE(ticked);
    EXPECT_EQ(ticked.error().Text(), "sender: can't send message. details:550 refused");
    EXPECT_EQ(settler.Requeued, (std::vector<std::uint64_t>{3, 4}));
    EXPECT_TRUE(settler.Acked.empty());
    EXPECT_EQ(logs.back(), "summary of 2 held messages failed, each is back in the queue");
    EXPECT_EQ(grouping->Held(), 1u);  // bob's: left to the channel's end
}

// With parking, a summary that fails for a reason of its own parks every
// held message of its group with that reason, and the grouping goes on; a
// failure of another kind requeues them and ends the service as without
// parking; a copy that is not confirmed requeues the rest and ends it.
TEST_F(GroupingTest, AFailedSummaryOfItsOwnIsParkedAsOneUnit) {
    struct Case {
        const char* name;
        base::ErrorKind kind;
        std::size_t parkFailsAfter;
        std::vector<std::uint64_t> parked, requeued;
        std::string error;  // empty: the tick succeeds
    };
    const std::string reason = "template: wrongpass.html:1: executing \"wrongpass.html\" at <.Nope>: nope";
    const std::vector<Case> cases = {
        {"its own", base::ErrorKind::Message, SIZE_MAX, {2, 3, 4}, {}, ""},
        {"the world's", base::ErrorKind::Other, SIZE_MAX, {}, {2, 3, 4}, reason},
        {"a copy not confirmed", base::ErrorKind::Message, 1, {2}, {3, 4},
         "amqp: the broker did not take the message (basic.nack)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settler = RecordingSettler{};
        settler.Parking = true;
        settler.ParkFailsAfter = c.parkFailsAfter;
        alerts.FailWith.clear();
        lastTag = 0;
        now = start;
        make({.Window = 5, .Hold = 100});
        EXPECT_EQ(take({}), model::Outcome::Processed);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(take({}), model::Outcome::Held);
        alerts.FailWith = reason;
        alerts.FailKind = c.kind;
        now = start + 5s;
        auto ticked = tick();
        EXPECT_EQ(ticked ? "" : ticked.error().Text(), c.error);
        std::vector<std::uint64_t> parked;
        for (const auto& [tag, why] : settler.Parked) {
            parked.push_back(tag);
            EXPECT_EQ(why, reason);
        }
        EXPECT_EQ(parked, c.parked);
        EXPECT_EQ(settler.Requeued, c.requeued);
        EXPECT_TRUE(settler.Acked.empty());
        EXPECT_EQ(grouping->Held(), 0u);
        if (!ticked) continue;
        // The group starts afresh: its next event is mailed at once.
        alerts.FailWith.clear();
        EXPECT_EQ(take({}), model::Outcome::Processed);
    }
}

TEST_F(GroupingTest, SummaryCountsSourcesAndDevicesMostFrequentFirst) {
    make({.Window = 5, .Hold = 1000});
    EXPECT_EQ(take({}), model::Outcome::Processed);
    // 12 sources: "s0" once ... the order of first sight breaks ties.
    std::vector<Event> burst;
    for (int i = 0; i < 12; ++i) burst.push_back({.From = "s" + std::to_string(i), .Agent = "curl", .Date = 500 - i});
    burst.push_back({.From = "s11", .Agent = "", .Date = std::nullopt});  // no agent, no date
    burst.push_back({.From = "s11", .Agent = "firefox", .Date = 900});
    burst.push_back({.From = "s5", .Agent = "firefox", .Date = 450});
    burst.push_back({.From = "", .Agent = "curl", .Date = 460});  // no source
    for (auto& e : burst) EXPECT_EQ(take(e), model::Outcome::Held);
    now += 5s;
    ASSERT_TRUE(tick());
    ASSERT_EQ(alerts.Mails.size(), 2u);
    const model::Summary& s = *alerts.Mails[1].Summary;
    EXPECT_EQ(s.Count, 16);
    EXPECT_EQ(s.First, 450);
    EXPECT_EQ(s.Last, 1'700'000'000);  // the dateless one, received at that Unix time
    std::vector<std::string> sources;
    for (const auto& source : s.Sources) sources.push_back(source.From + "=" + std::to_string(source.Count));
    EXPECT_EQ(sources, (std::vector<std::string>{"s11=3", "s5=2", "s0=1", "s1=1", "s2=1", "s3=1", "s4=1", "s6=1",
                                                 "s7=1", "s8=1"}));
    std::vector<std::string> devices;
    for (const auto& device : s.Devices) devices.push_back(device.Agent + "=" + std::to_string(device.Count));
    EXPECT_EQ(devices, (std::vector<std::string>{"curl=13", "firefox=2"}));
}

// What the groups keep has a budget (64 KiB here): past it, the group that
// keeps the most (here the one whose latest event is largest) gets its
// summary at once, as at the cap, and the others keep holding; below it,
// nothing goes early.
TEST_F(GroupingTest, PastTheMemoryBudgetTheGroupKeepingTheMostIsSummarisedAtOnce) {
    make({.Window = 60, .Hold = 1000}, 64 * 1024);
    EXPECT_EQ(take({}), model::Outcome::Processed);
    EXPECT_EQ(take({.To = "bob@example.com"}), model::Outcome::Processed);
    EXPECT_EQ(take({.Agent = std::string(20 * 1024, 'a')}), model::Outcome::Held);  // tag 3
    EXPECT_EQ(take({.To = "bob@example.com", .Agent = std::string(30 * 1024, 'b')}), model::Outcome::Held);
    ASSERT_TRUE(tick());
    EXPECT_EQ(alerts.Mails.size(), 2u) << "within the budget";
    EXPECT_EQ(grouping->Due(), start + 60s);

    // Bob's latest (only the latest event is kept) grows past the budget:
    // his summary goes at once.
    EXPECT_EQ(take({.To = "bob@example.com", .Agent = std::string(50 * 1024, 'c')}), model::Outcome::Held);
    EXPECT_EQ(grouping->Due(), Time::min());
    ASSERT_TRUE(tick());
    ASSERT_EQ(alerts.Mails.size(), 3u);
    EXPECT_EQ(alerts.Mails[2].To, std::vector<std::string>{"bob@example.com"});
    EXPECT_EQ(alerts.Mails[2].Summary->Count, 2);
    EXPECT_EQ(settler.Acked, (std::vector<std::uint64_t>{4, 5}));
    EXPECT_EQ(grouping->Held(), 1u);  // alice's goes on
    EXPECT_EQ(grouping->Due(), start + 60s);
    now = start + 60s;
    ASSERT_TRUE(tick());
    ASSERT_EQ(alerts.Mails.size(), 4u);
    EXPECT_EQ(alerts.Mails[3].Summary->Count, 1);
}

// With nothing held, groups that only wait for their window's end go, the
// oldest first, once they keep more than the budget (their keys and
// recipients, long ones here): the next event of a forgotten group is
// mailed at once, as a first one; a group still kept holds it.
TEST_F(GroupingTest, PastTheMemoryBudgetTheOldestWaitingGroupsAreForgotten) {
    make({.Window = 60, .Hold = 1000}, 16 * 1024);
    const auto address = [](int i) { return std::to_string(i) + std::string(2000, 'x') + "@example.com"; };
    for (int i = 0; i < 6; ++i) {
        now = start + std::chrono::seconds(i);
        EXPECT_EQ(take({.To = address(i)}), model::Outcome::Processed);
        ASSERT_TRUE(tick());
    }
    EXPECT_EQ(take({.To = address(0)}), model::Outcome::Processed) << "the oldest was forgotten";
    ASSERT_TRUE(tick());
    EXPECT_EQ(take({.To = address(5)}), model::Outcome::Held) << "the newest is kept";
    EXPECT_EQ(alerts.Mails.size(), 7u);
}

// A source or device is counted by its first 200 characters (1 to 4 bytes
// each), and listed with "…" when it is longer: two that differ only after
// those count as one, and no list holds more than that of each.
TEST_F(GroupingTest, SourcesAndDevicesCountByTheirFirst200Characters) {
    make({.Window = 5, .Hold = 1000});
    std::string head;
    const char* const characters[] = {"a", "\u00e9", "\u6771", "\U0001F600"};
    for (int i = 0; i < 200; ++i) head += characters[i % 4];
    EXPECT_EQ(take({}), model::Outcome::Processed);
    EXPECT_EQ(take({.From = head, .Agent = head + "1"}), model::Outcome::Held);
    EXPECT_EQ(take({.From = head + "\xff", .Agent = head + std::string(100000, '2')}), model::Outcome::Held);
    EXPECT_EQ(take({.From = head.substr(0, head.size() - 4), .Agent = "curl"}), model::Outcome::Held);
    now += 5s;
    ASSERT_TRUE(tick());
    ASSERT_EQ(alerts.Mails.size(), 2u);
    const model::Summary& s = *alerts.Mails[1].Summary;
    ASSERT_EQ(s.Sources.size(), 3u);
    EXPECT_EQ(s.Sources[0].From, head);  // exactly 200 characters: whole
    EXPECT_EQ(s.Sources[1].From, head + "\u2026");  // 201, the last a byte that is not UTF-8
    EXPECT_EQ(s.Sources[2].From, head.substr(0, head.size() - 4));  // 199
    ASSERT_EQ(s.Devices.size(), 2u);
    EXPECT_EQ(s.Devices[0].Agent, head + "\u2026");
    EXPECT_EQ(s.Devices[0].Count, 2);
    EXPECT_EQ(s.Devices[1].Agent, "curl");
    EXPECT_EQ(flood::detail::Listed("ab\xff\xfe"), "ab\xff\xfe");
}

// After a restart the held events come back redelivered: the first of a
// key is mailed at once as ever, the rest are not held for a new window
// (each return counts against the queue's delivery limit) but summed up
// a moment later; events that were not delivered before still wait for the
// window's end.
TEST_F(GroupingTest, RedeliveredEventsAreSummarisedAtOnceNotHeldForANewWindow) {
    make({.Window = 60, .Hold = 100});
    EXPECT_EQ(take({.Agent = "r1"}, true), model::Outcome::Processed);
    EXPECT_EQ(grouping->Due(), start + 60s);
    for (int i = 2; i <= 4; ++i) EXPECT_EQ(take({.Agent = "r" + std::to_string(i)}, true), model::Outcome::Held);
    EXPECT_EQ(take({.Agent = "new"}), model::Outcome::Held);
    EXPECT_EQ(grouping->Due(), start + flood::RedeliveredWait);
    ASSERT_TRUE(tick());
    EXPECT_EQ(alerts.Mails.size(), 1u) << "summed up before the wait";

    now = start + flood::RedeliveredWait;
    ASSERT_TRUE(tick());
    ASSERT_EQ(alerts.Mails.size(), 2u);
    ASSERT_TRUE(alerts.Mails[1].Summary.has_value());
    EXPECT_EQ(alerts.Mails[1].Summary->Count, 4);
    EXPECT_EQ(settler.Acked, (std::vector<std::uint64_t>{2, 3, 4, 5}));
    EXPECT_EQ(grouping->Held(), 0u);

    // The window that opened with the summary holds new events as ever.
    EXPECT_EQ(take({.Agent = "later"}), model::Outcome::Held);
    now += 30s;
    ASSERT_TRUE(tick());
    EXPECT_EQ(alerts.Mails.size(), 2u);
    // And a redelivered one brings its summary forward again.
    EXPECT_EQ(take({.Agent = "back"}, true), model::Outcome::Held);
    EXPECT_EQ(grouping->Due(), now + flood::RedeliveredWait);
    now += flood::RedeliveredWait;
    ASSERT_TRUE(tick());
    ASSERT_EQ(alerts.Mails.size(), 3u);
    EXPECT_EQ(alerts.Mails[2].Summary->Count, 2);
}

TEST(FloodCheck, WarnsOfADeliveryLimitThatRestartsCanUseUpWithinAWindow) {
    struct Case {
        std::int64_t Window;
        std::optional<std::int64_t> Limit;
        bool Warns;
    };
    const std::vector<Case> cases{
        {60, std::nullopt, false}, {60, 3, true}, {60, 12, true}, {60, 13, false},
        {300, 60, true},           {300, 61, false}, {1, 1, true}, {1, 2, false}, {7, 2, true},
    };
    for (const auto& c : cases) {
        const model::Flood settings{.Window = c.Window};
        EXPECT_EQ(flood::DeliveryLimitWarning(&settings, c.Limit).has_value(), c.Warns)
            << "window " << c.Window << ", limit " << c.Limit.value_or(-1);
    }
    EXPECT_EQ(flood::DeliveryLimitWarning(nullptr, 1), std::nullopt);
    const model::Flood settings{.Window = 60};
    EXPECT_EQ(flood::DeliveryLimitWarning(&settings, 3),
              "flood: x-delivery-limit 3 can be used up by restarts within a window of 60 s (12 at one every 5 s): "
              "held events could be dead-lettered without a mail; use no delivery limit, or one above 12");
}

TEST(FloodCheck, RefusesValuesOutsideTheirLimits) {
    struct Case {
        model::Flood Settings;
        std::string Want;  // empty: accepted
    };
    const std::vector<Case> cases{
        {{}, ""},
        {{.Window = 1, .Kinds = {}, .Hold = 1}, ""},
        {{.Window = 300, .Kinds = {"success", "wrongpass", "unidentified"}, .Hold = 65535}, ""},
        {{.Window = 0}, "flood: window must be from 1 to 300 seconds, not 0"},
        {{.Window = -5}, "flood: window must be from 1 to 300 seconds, not -5"},
        {{.Window = 301}, "flood: window must be from 1 to 300 seconds, not 301"},
        {{.Hold = 0}, "flood: hold must be from 1 to 65535, not 0"},
        {{.Hold = 65536}, "flood: hold must be from 1 to 65535, not 65536"},
        {{.Kinds = {"wrongpass", "Success"}},
         R"(flood: unknown kind "Success" (the kinds are success, wrongpass and unidentified))"},
        {{.Kinds = {""}}, R"(flood: unknown kind "" (the kinds are success, wrongpass and unidentified))"},
    };
    for (const auto& c : cases) {
        const auto st = flood::Check(&c.Settings);
        EXPECT_EQ(st ? std::string() : st.error().Text(), c.Want);
    }
    EXPECT_TRUE(flood::Check(nullptr));
}

}  // namespace
