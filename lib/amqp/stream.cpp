// The per-consumer queue of deliveries (mutex and condition variable).
#include "amqp/detail/stream.hpp"

namespace amqp::detail {

// Gives the bytes of unread deliveries back to the backlog, which would otherwise keep counting
// them.
Stream::~Stream() {
    std::lock_guard lock(mutex);
    drop();
}

void Stream::Push(Delivery d) {
    {
        std::lock_guard lock(mutex);
        if (ended) return;
        // Stored with the delivery, so that exactly the amount added is removed later.
        const std::size_t bytes = Footprint(d);
        queue.emplace_back(std::move(d), bytes);
        if (backlog) backlog->Add(bytes);
    }
    ready.notify_one();
}

void Stream::End(bool discard, std::optional<base::Error> why) {
    {
        std::lock_guard lock(mutex);
        // The first cause stands. Without discard, queued deliveries can still be read after the
        // end.
        if (!ended) cause = std::move(why);
        ended = true;
        if (discard) drop();
    }
    ready.notify_all();
}

// The caller holds the mutex.
void Stream::drop() {
    std::size_t bytes = 0;
    for (const auto& held : queue) bytes += held.second;
    queue.clear();
    if (backlog && bytes > 0) backlog->Remove(bytes);
}

std::optional<base::Error> Stream::Reason() const {
    std::lock_guard lock(mutex);
    return cause;
}

// The caller holds the mutex and has made sure the queue is not empty.
Delivery Stream::take() {
    Delivery d = std::move(queue.front().first);
    const std::size_t bytes = queue.front().second;
    queue.pop_front();
    if (backlog) backlog->Remove(bytes);
    d.Acknowledger = owner;
    return d;
}

std::optional<Delivery> Stream::Next() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return ended || !queue.empty(); });
    if (queue.empty()) return std::nullopt;
    return take();
}

std::optional<Delivery> Stream::NextUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    ready.wait_until(lock, deadline, [&] { return ended || !queue.empty(); });
    // Empty means either the deadline or the end; Ended tells them apart.
    if (queue.empty()) return std::nullopt;
    return take();
}

bool Stream::Ended() const {
    std::lock_guard lock(mutex);
    // Stays false while deliveries remain to be read.
    return ended && queue.empty();
}

}  // namespace amqp::detail
