// The token bucket of the send rate and the back-off after failures.
#include "delivery/pacing.hpp"

#include <algorithm>

namespace delivery {

TokenBucket::TokenBucket(std::int64_t perMinute, Clock::time_point now) : next(now) {
    if (perMinute > 0) interval = std::chrono::nanoseconds(std::chrono::minutes(1)) / perMinute;
}

std::optional<Clock::time_point> TokenBucket::Take(Clock::time_point now) {
    if (interval.count() == 0) return std::nullopt;
    if (now < next) return next;
    // The bucket holds one token: time not used is not saved up.
    next = now + interval;
    return std::nullopt;
}

void Backoff::Failed(Clock::time_point now) {
    pause = pause.count() == 0 ? First : std::min(pause * 2, std::chrono::seconds(Longest));
    until = now + pause;
    if (!since) since = now;
}

void Backoff::Succeeded() {
    pause = std::chrono::seconds(0);
    until.reset();
    since.reset();
}

}  // namespace delivery
