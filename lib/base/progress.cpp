// The progress of one watched thread.
#include "base/progress.hpp"

#include <algorithm>

namespace base {
namespace {

thread_local Progress* current = nullptr;

// "20s", or "300ms" for what is not whole seconds.
std::string durationText(Progress::Clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace

Progress::Progress(Clock::duration b, Now n) : budget(b), now(n) {}

Progress* Progress::Current() { return current; }

void Progress::Attach() {
    {
        std::lock_guard lock(mutex);
        phase = Phase::Idle;
    }
    current = this;
    started.notify_all();
}

void Progress::Detach() {
    {
        std::lock_guard lock(mutex);
        phase = Phase::Ended;
    }
    if (current == this) current = nullptr;
    started.notify_all();
}

void Progress::Idle() {
    std::lock_guard lock(mutex);
    if (phase != Phase::Ended) phase = Phase::Idle;
}

void Progress::Busy() {
    const auto at = now();
    std::lock_guard lock(mutex);
    if (phase == Phase::Ended) return;
    phase = Phase::Busy;
    limit = at + budget;
}

Progress::Saved Progress::enterStep(Clock::time_point deadline) {
    const auto at = now();
    std::lock_guard lock(mutex);
    const Saved saved{phase, limit};
    if (phase == Phase::Ended) return saved;
    // The budget stops running while the step has a limit of its own.
    if (phase == Phase::Busy) left = std::max(limit - at, Clock::duration::zero());
    phase = Phase::Step;
    limit = deadline;
    return saved;
}

void Progress::leaveStep(const Saved& saved) {
    const auto at = now();
    std::lock_guard lock(mutex);
    if (phase == Phase::Ended) return;
    phase = saved.phase;
    limit = saved.phase == Phase::Busy ? at + left : saved.limit;
}

std::optional<std::string> Progress::Check(Clock::duration grace) const {
    const auto at = now();
    std::lock_guard lock(mutex);
    switch (phase) {
    case Phase::Waiting:
        return "not started";
    case Phase::Ended:
        return "ended";
    case Phase::Idle:
        return std::nullopt;
    case Phase::Busy:
        if (at <= limit + grace) return std::nullopt;
        return "work past its budget of " + durationText(budget);
    case Phase::Step:
        if (at <= limit + grace) return std::nullopt;
        return "a step past its time limit by " + durationText(at - limit);
    }
    return std::nullopt;
}

void Progress::WaitUntilStarted() const {
    std::unique_lock lock(mutex);
    started.wait(lock, [&] { return phase != Phase::Waiting; });
}

BoundedStep::BoundedStep(Progress::Clock::time_point deadline) : progress(Progress::Current()) {
    if (progress != nullptr) saved = progress->enterStep(deadline);
}

BoundedStep::~BoundedStep() {
    if (progress != nullptr) progress->leaveStep(saved);
}

}  // namespace base
