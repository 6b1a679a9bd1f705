// An unbuffered hand-over of one value between threads: a sender waits until
// the single receiver has taken its value, and the receiver takes exactly one
// value in its whole life. Later senders wait for ever.
#pragma once

#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <optional>

namespace base {

/// Rendezvous queue with no buffer that delivers exactly one value.
template <class T>
class ExitQueue {
public:
    ExitQueue() = default;
    ExitQueue(const ExitQueue&) = delete;
    ExitQueue& operator=(const ExitQueue&) = delete;

    /// Hands `value` over; returns only once `Receive` has taken it. If a
    /// value was already taken, or another sender's value is being taken
    /// instead, this blocks for ever.
    void Send(T value) {
        std::unique_lock lock(mutex);
        // Wait for the single slot; once the receiver has taken a value the
        // slot never opens again.
        cond.wait(lock, [&] { return !slot.has_value() && !taken; });
        slot.emplace(std::move(value));
        const std::uint64_t mine = ++offered;
        cond.notify_all();
        cond.wait(lock, [&] { return taken && takenTicket == mine; });
    }

    /// Takes the first value handed over, waiting for it. Call at most once.
    [[nodiscard]] T Receive() {
        std::unique_lock lock(mutex);
        cond.wait(lock, [&] { return slot.has_value(); });
        T value = std::move(*slot);
        slot.reset();
        taken = true;
        takenTicket = offered;
        cond.notify_all();
        return value;
    }

private:
    std::mutex mutex;
    std::condition_variable cond;
    std::optional<T> slot;
    bool taken = false;
    std::uint64_t offered = 0;
    std::uint64_t takenTicket = 0;
};

}  // namespace base
