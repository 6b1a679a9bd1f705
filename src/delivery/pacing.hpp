// The pace of delivery: a token bucket for the send rate the provider
// accepts, and the back-off after temporary failures. Pure bookkeeping over
// time points given by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace delivery {

using Clock = std::chrono::steady_clock;

/// Mails started per minute, spread evenly: a bucket of one token that
/// fills at `perMinute` / 60 tokens a second. 0: no cap.
class TokenBucket {
public:
    explicit TokenBucket(std::int64_t perMinute, Clock::time_point now = Clock::now());
    /// Takes a token when one is there and returns nothing; otherwise the
    /// time at which the next one will be, taking nothing.
    [[nodiscard]] std::optional<Clock::time_point> Take(Clock::time_point now);

private:
    std::chrono::nanoseconds interval{0};
    Clock::time_point next;
};

/// Back-off after temporary failures: 1 s after the first, doubling to at
/// most 60 s; the next accepted mail resets it.
class Backoff {
public:
    /// The first pause and the longest.
    static constexpr std::chrono::seconds First{1};
    static constexpr std::chrono::seconds Longest{60};

    /// One temporary failure at `now`.
    void Failed(Clock::time_point now);
    /// One accepted mail.
    void Succeeded();
    /// Until when sessions pause; nothing when they do not.
    [[nodiscard]] std::optional<Clock::time_point> PausedUntil() const { return until; }
    /// The current pause (0 when none).
    [[nodiscard]] std::chrono::seconds Pause() const { return pause; }
    /// Since when mails have failed without one accepted in between.
    [[nodiscard]] std::optional<Clock::time_point> FailingSince() const { return since; }

private:
    std::chrono::seconds pause{0};
    std::optional<Clock::time_point> until;
    std::optional<Clock::time_point> since;
};

}  // namespace delivery
