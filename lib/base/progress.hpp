// The progress of one watched thread, for a watchdog that must tell a slow
// but bounded step from a hang: what the thread does and until when it may.
//
//     base::Progress progress(20s);          // shared with the watchdog
//     progress.Attach();                      // on the watched thread
//     progress.Busy();                        // a piece of work begins
//     { base::BoundedStep step(deadline); ... }  // e.g. a network read
//     progress.Idle();                        // waiting for work again
//     progress.Check(5s);                     // the watchdog: nothing when healthy
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace base {

class Progress {
public:
    using Clock = std::chrono::steady_clock;
    using Now = Clock::time_point (*)();

    /// `budget` is how long one piece of work (from `Busy` to `Idle`) may
    /// spend in all outside its bounded steps. `now` reads the clock (tests
    /// give their own).
    explicit Progress(Clock::duration budget, Now now = &Clock::now);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Reported by the watched thread.

    /// The calling thread becomes the watched one, waiting for work.
    void Attach();
    /// The watched thread ends its watch: from now on it is never healthy.
    void Detach();
    /// Waiting for work, for as long as it takes.
    void Idle();
    /// A piece of work begins, with the whole budget before it.
    void Busy();

    // Seen by the watchdog.

    /// Nothing while the watched thread is healthy at `now`: attached, not
    /// detached, and either idle or within its current limit plus `grace`
    /// (the step's deadline in a bounded step, else what is left of the
    /// budget). Otherwise what is wrong, in a few words.
    [[nodiscard]] std::optional<std::string> Check(Clock::duration grace) const;
    /// Blocks until `Attach` was called.
    void WaitUntilStarted() const;

    /// The calling thread's progress when it is a watched thread, else null.
    [[nodiscard]] static Progress* Current();

private:
    friend class BoundedStep;
    enum class Phase { Waiting, Idle, Busy, Step, Ended };
    struct Saved {
        Phase phase;
        Clock::time_point limit;
    };
    Saved enterStep(Clock::time_point deadline);
    void leaveStep(const Saved& saved);

    const Clock::duration budget;
    const Now now;
    mutable std::mutex mutex;
    mutable std::condition_variable started;
    Phase phase = Phase::Waiting;
    Clock::time_point limit{};  // of Busy and Step
    Clock::duration left{};     // of the budget, while in a step
};

/// A step with a time limit of its own (a network read with its deadline):
/// while it lasts, the limit of the calling thread's progress is `deadline`
/// rather than the budget, and the budget does not run. Nothing happens on
/// a thread that is not watched.
class BoundedStep {
public:
    explicit BoundedStep(Progress::Clock::time_point deadline);
    ~BoundedStep();
    BoundedStep(const BoundedStep&) = delete;
    BoundedStep& operator=(const BoundedStep&) = delete;

private:
    Progress* progress;
    Progress::Saved saved{};
};

}  // namespace base
