// The backlog of deliveries read but not taken: when reading pauses (over
// the budget, asked after each read), when it resumes (back within the
// budget, once), and what a delivery is counted for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "amqp/detail/backlog.hpp"

namespace {

using amqp::detail::Backlog;

TEST(Backlog, PausesOverTheBudgetAndResumesOnceWithinIt) {
    // Steps on a backlog with a budget of 100 bytes: "+N" adds, "-N"
    // removes, "?" asks whether to pause; after each, whether it is
    // paused and how often reading was resumed so far.
    struct Step {
        const char* Do;
        bool Pause;  // what "?" answers (ignored for the others)
        bool Paused;
        int Resumed;
    };
    const struct {
        const char* Name;
        std::size_t Budget;
        std::vector<Step> Steps;
    } cases[] = {
        {"within the budget reading goes on",
         100,
         {{"+60", false, false, 0}, {"?", false, false, 0}, {"+40", false, false, 0}, {"?", false, false, 0}}},
        {"over it, reading pauses until a removal brings it back within",
         100,
         {{"+60", false, false, 0},
          {"+60", false, false, 0},
          {"?", true, true, 0},
          {"-10", false, true, 0},  // 110: still over
          {"-10", false, false, 1},  // 100: within, resumed
          {"-50", false, false, 1},  // no second resume
          {"?", false, false, 1}}},
        {"a delivery larger than the budget pauses until it is taken",
         100,
         {{"+500", false, false, 0}, {"?", true, true, 0}, {"-500", false, false, 1}, {"?", false, false, 1}}},
        {"pauses again after a resume",
         100,
         {{"+150", false, false, 0},
          {"?", true, true, 0},
          {"-100", false, false, 1},
          {"+100", false, false, 1},
          {"?", true, true, 1},
          {"-100", false, false, 2}}},
        {"a removal without a pause resumes nothing", 100, {{"+150", false, false, 0}, {"-150", false, false, 0}}},
        {"no budget: never paused", 0, {{"+1000000000", false, false, 0}, {"?", false, false, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Backlog backlog(c.Budget);
        int resumed = 0;
        backlog.OnResume([&] { ++resumed; });
        for (const auto& step : c.Steps) {
            SCOPED_TRACE(step.Do);
            const std::string what = step.Do;
            if (what == "?") {
                EXPECT_EQ(backlog.Pause(), step.Pause);
            } else if (what[0] == '+') {
                backlog.Add(std::stoull(what.substr(1)));
            } else {
                backlog.Remove(std::stoull(what.substr(1)));
            }
            EXPECT_EQ(backlog.Paused(), step.Paused);
            EXPECT_EQ(resumed, step.Resumed);
        }
    }
}

// Once the connection has gone (its resume function cleared), a stream
// that drains resumes nothing.
TEST(Backlog, NothingIsResumedOnceTheConnectionLetGo) {
    Backlog backlog(10);
    int resumed = 0;
    backlog.OnResume([&] { ++resumed; });
    backlog.Add(20);
    ASSERT_TRUE(backlog.Pause());
    backlog.OnResume({});
    backlog.Remove(20);
    EXPECT_EQ(resumed, 0);
    EXPECT_EQ(backlog.Bytes(), 0u);
}

// A delivery counts for its body and for every header, so a broker cannot
// fill memory with empty bodies and large headers.
TEST(Backlog, ADeliveryCountsItsBodyAndItsHeaders) {
    amqp::Delivery empty;
    const std::size_t base = amqp::detail::Footprint(empty);
    EXPECT_GE(base, sizeof(amqp::Delivery));

    amqp::Delivery body;
    body.Body = std::string(1 << 20, 'x');
    EXPECT_GE(amqp::detail::Footprint(body), sizeof(amqp::Delivery) + (1u << 20));

    amqp::Delivery headers;
    for (int i = 0; i < 1000; ++i) {
        headers.Properties.Headers["header-" + std::to_string(i)] = amqp::FieldValue{std::string(100, 'v')};
    }
    auto nested = std::make_shared<amqp::Table>();
    (*nested)["inner"] = amqp::FieldValue{std::vector<amqp::FieldValue>(50, amqp::FieldValue{std::string(20, 'a')})};
    headers.Properties.Headers["nested"] = amqp::FieldValue{nested};
    // Each header: its node, its key and its text.
    EXPECT_GE(amqp::detail::Footprint(headers), base + 1000 * (sizeof(std::pair<const std::string, amqp::FieldValue>) + 100) +
                                                    50 * (sizeof(amqp::FieldValue) + 20));
}

}  // namespace
