// Internal: the memory of deliveries a connection has read but its consumers
// have not taken yet, against a budget: past it the connection's I/O thread
// stops reading from the socket (TCP flow control then holds the broker
// back) until consumers have taken enough; it goes on writing meanwhile.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

#include "amqp/delivery.hpp"

namespace amqp::detail {

class Backlog {
public:
    // `limit`: the bytes held before reading pauses; 0 means no limit.
    explicit Backlog(std::size_t limit) : budget(limit) {}
    Backlog(const Backlog&) = delete;
    Backlog& operator=(const Backlog&) = delete;

    // The I/O thread put a delivery of `bytes` into a stream.
    void Add(std::size_t bytes);
    // Deliveries of `bytes` left their stream (taken, or dropped with it):
    // when reading was paused and the backlog is back within the budget,
    // reading resumes (the resume function is called, once).
    void Remove(std::size_t bytes);
    // Asked by the I/O thread after it handled what it read: true when the
    // backlog is over the budget, and reading is then paused until `Remove`
    // resumes it.
    [[nodiscard]] bool Pause();
    // What resumes reading: posts to the I/O thread. Called under the
    // backlog's lock, so it must not block; set to nothing before the
    // connection goes, after which nothing is called.
    void OnResume(std::function<void()> resume);

    [[nodiscard]] std::size_t Bytes() const;
    [[nodiscard]] bool Paused() const;

private:
    // Call with `mutex` held.
    void resumeIfPaused();

    const std::size_t budget;
    mutable std::mutex mutex;
    std::size_t bytes = 0;
    bool paused = false;
    std::function<void()> resume;
};

// What a delivery held in a stream occupies in memory, estimated: its
// record, the text of each field and of its headers' keys and values, and
// the bookkeeping of each header entry. The body dominates for any real
// message; the estimate keeps a broker from filling memory with deliveries
// of empty bodies and large headers.
[[nodiscard]] std::size_t Footprint(const Delivery& delivery);

}  // namespace amqp::detail
