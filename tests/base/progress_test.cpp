// The health of a watched thread on a clock the test moves: idle for as
// long as it likes, work outside bounded steps within one budget in all, a
// bounded step until its own deadline, each with the grace on top.
#include "base/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = base::Progress::Clock;

Clock::time_point fakeNow;
Clock::time_point readFakeClock() { return fakeNow; }

constexpr auto budget = 20s;
constexpr auto grace = 5s;

class Progress : public testing::Test {
protected:
    void SetUp() override {
        fakeNow = Clock::time_point{} + 1000h;
        progress.Attach();
    }
    void TearDown() override { progress.Detach(); }
    std::optional<std::string> check() const { return progress.Check(grace); }

    base::Progress progress{budget, &readFakeClock};
};

TEST_F(Progress, NotHealthyBeforeItStartsNorOnceItEnded) {
    base::Progress fresh(budget, &readFakeClock);
    EXPECT_EQ(fresh.Check(grace), "not started");
    fresh.Attach();
    EXPECT_EQ(fresh.Check(grace), std::nullopt);
    fresh.Detach();
    EXPECT_EQ(fresh.Check(grace), "ended");
    fresh.Busy();
    fresh.Idle();
    EXPECT_EQ(fresh.Check(grace), "ended") << "nothing brings an ended thread back";
    progress.Attach();  // the fixture's thread again
}

TEST_F(Progress, IdleIsHealthyForAnyLength) {
    fakeNow += 1000h;
    EXPECT_EQ(check(), std::nullopt);
}

TEST_F(Progress, WorkHasTheBudgetPlusTheGrace) {
    progress.Busy();
    fakeNow += budget + grace;
    EXPECT_EQ(check(), std::nullopt);
    fakeNow += 1ms;
    EXPECT_EQ(check(), "work past its budget of 20s");
    progress.Idle();
    EXPECT_EQ(check(), std::nullopt);
    progress.Busy();  // the next delivery has the whole budget again
    fakeNow += budget;
    EXPECT_EQ(check(), std::nullopt);
}

// A step may take as long as its own limit, far past the budget (the reply
// to the mail's final "." may take 10 minutes); the budget stops meanwhile
// and goes on with what was left of it.
TEST_F(Progress, ABoundedStepHasItsDeadlineAndTheBudgetWaits) {
    progress.Busy();
    fakeNow += 15s;
    {
        const base::BoundedStep step(fakeNow + 10min);
        fakeNow += 10min + grace;
        EXPECT_EQ(check(), std::nullopt);
        fakeNow += 1s;
        EXPECT_EQ(check(), "a step past its time limit by 6s");
    }
    // 15 s of the budget were used before the step: 5 s and the grace left.
    EXPECT_EQ(check(), std::nullopt);
    fakeNow += 5s + grace;
    EXPECT_EQ(check(), std::nullopt);
    fakeNow += 1ms;
    EXPECT_EQ(check(), "work past its budget of 20s");
}

TEST_F(Progress, NestedStepsEachHaveTheirOwnDeadline) {
    progress.Busy();
    const base::BoundedStep outer(fakeNow + 30s);
    {
        const base::BoundedStep inner(fakeNow + 10s);
        fakeNow += 10s + grace + 1s;
        EXPECT_EQ(check(), "a step past its time limit by 6s");
    }
    EXPECT_EQ(check(), std::nullopt) << "the outer step's deadline is 14 s ahead";
    fakeNow += 14s + grace;
    EXPECT_EQ(check(), std::nullopt);
    fakeNow += 1s;
    EXPECT_EQ(check(), "a step past its time limit by 6s");
}

// Only the watched thread reports: a step of another thread (the broker
// client's, the main thread's) changes nothing.
TEST_F(Progress, StepsOfAnotherThreadChangeNothing) {
    EXPECT_EQ(base::Progress::Current(), &progress);
    progress.Busy();
    fakeNow += budget + grace + 1s;
    std::thread([&] {
        EXPECT_EQ(base::Progress::Current(), nullptr);
        const base::BoundedStep step(fakeNow + 1h);
        EXPECT_EQ(check(), "work past its budget of 20s");
    }).join();
    EXPECT_EQ(check(), "work past its budget of 20s");
}

}  // namespace
