// The send rate's token bucket and the back-off after temporary failures.
#include <gtest/gtest.h>

#include "delivery/pacing.hpp"

namespace {

using namespace std::chrono_literals;
using delivery::Clock;

TEST(TokenBucket, SpreadsMailsEvenlyOverTheMinute) {
    const Clock::time_point t0{};
    delivery::TokenBucket bucket(30, t0);  // Microsoft 365: 30 a minute
    EXPECT_FALSE(bucket.Take(t0));
    // The next token comes 2 s later, not at once.
    EXPECT_EQ(bucket.Take(t0 + 1s), t0 + 2s);
    EXPECT_FALSE(bucket.Take(t0 + 2s));
    // Time not used is not saved up: after a quiet minute, one mail, then 2 s.
    EXPECT_FALSE(bucket.Take(t0 + 62s));
    EXPECT_EQ(bucket.Take(t0 + 62s), t0 + 64s);
}

TEST(TokenBucket, NoCapTakesAlways) {
    delivery::TokenBucket bucket(0);
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(bucket.Take(Clock::now()));
}

TEST(Backoff, DoublesFromOneSecondToAMinuteAndResetsOnTheNextAcceptedMail) {
    delivery::Backoff backoff;
    const Clock::time_point t0{};
    EXPECT_FALSE(backoff.PausedUntil());
    std::vector<long> pauses;
    for (int i = 0; i < 8; ++i) {
        backoff.Failed(t0 + std::chrono::seconds(i));
        pauses.push_back(static_cast<long>(backoff.Pause().count()));
    }
    EXPECT_EQ(pauses, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60}));
    EXPECT_EQ(backoff.PausedUntil(), t0 + 7s + 60s);
    EXPECT_EQ(backoff.FailingSince(), t0);
    backoff.Succeeded();
    EXPECT_FALSE(backoff.PausedUntil());
    EXPECT_FALSE(backoff.FailingSince());
    backoff.Failed(t0 + 100s);
    EXPECT_EQ(backoff.Pause(), 1s);
}

}  // namespace
