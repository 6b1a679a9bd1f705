// Internal: the deliveries of one consumer, between the connection's I/O thread,
// which pushes them, and the consumer's thread, which takes them; the I/O
// thread never waits for a consumer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "amqp/client.hpp"
#include "base/error.hpp"

namespace amqp::detail {

class Stream final : public DeliveryStream {
public:
    // `channel` acknowledges what this stream hands out.
    explicit Stream(Acknowledger* channel) : owner(channel) {}

    void Push(Delivery d);
    // Ends the stream; `drop` discards what is held (the channel ended),
    // otherwise held deliveries are still handed out (consumer cancelled).
    void End(bool drop, std::optional<base::Error> why);

    std::optional<Delivery> Next() override;
    std::optional<Delivery> NextUntil(std::chrono::steady_clock::time_point deadline) override;
    bool Ended() const override;
    std::optional<base::Error> Reason() const override;

private:
    // The front delivery, taken; call with `mutex` held and the queue not empty.
    Delivery take();

    Acknowledger* owner;
    mutable std::mutex mutex;
    std::optional<base::Error> cause;
    std::condition_variable ready;
    std::deque<Delivery> queue;
    bool ended = false;
};

}  // namespace amqp::detail
