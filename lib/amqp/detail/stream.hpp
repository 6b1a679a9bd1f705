// Internal: the deliveries of one consumer, between the connection's I/O thread,
// which pushes them, and the consumer's thread, which takes them; the I/O
// thread never waits for a consumer. What a stream holds counts against its
// connection's backlog, whose budget pauses the connection's reading.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "amqp/client.hpp"
#include "amqp/detail/backlog.hpp"
#include "base/error.hpp"

namespace amqp::detail {

class Stream final : public DeliveryStream {
public:
    // `channel` acknowledges what this stream hands out; what the stream
    // holds is counted in `held` (none: not counted).
    explicit Stream(Acknowledger* channel, std::shared_ptr<Backlog> held = nullptr)
        : owner(channel), backlog(std::move(held)) {}
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() override;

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
    // Empties the queue; call with `mutex` held.
    void drop();

    Acknowledger* owner;
    std::shared_ptr<Backlog> backlog;
    mutable std::mutex mutex;
    std::optional<base::Error> cause;
    std::condition_variable ready;
    // Each delivery with its footprint, as counted in the backlog.
    std::deque<std::pair<Delivery, std::size_t>> queue;
    bool ended = false;
};

}  // namespace amqp::detail
