// The per-consumer queue of deliveries (mutex and condition variable).
#include "amqp/detail/stream.hpp"

namespace amqp::detail {

void Stream::Push(Delivery d) {
    {
        std::lock_guard lock(mutex);
        if (ended) return;
        queue.push_back(std::move(d));
    }
    ready.notify_one();
}

void Stream::End(bool drop, std::optional<base::Error> why) {
    {
        std::lock_guard lock(mutex);
        if (!ended) cause = std::move(why);
        ended = true;
        if (drop) queue.clear();
    }
    ready.notify_all();
}

std::optional<base::Error> Stream::Reason() const {
    std::lock_guard lock(mutex);
    return cause;
}

Delivery Stream::take() {
    Delivery d = std::move(queue.front());
    queue.pop_front();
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
    if (queue.empty()) return std::nullopt;
    return take();
}

bool Stream::Ended() const {
    std::lock_guard lock(mutex);
    return ended && queue.empty();
}

}  // namespace amqp::detail
