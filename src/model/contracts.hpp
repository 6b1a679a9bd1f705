// What the components see of each other: the receiver and sender
// interfaces, the delivery and the per-message function.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace model {

/// One broker message as the per-message function sees it: the routing key
/// it was published with and its body. The receiver keeps the rest (its
/// channel, delivery tag, properties) to acknowledge or reject it.
struct Delivery {
    std::string RoutingKey;
    std::string Body;
    /// The broker's delivery tag, for a consumer that settles the message
    /// after its call returned (`Settler`).
    std::uint64_t Tag = 0;
    /// The broker delivered it before (to this service or an earlier run of
    /// it) and it came back unacknowledged.
    bool Redelivered = false;
};

/// The cause `Receiver::Stop` hands to a running `Start`: "gracefull", the
/// one error of kind `base::ErrorKind::Stopped`.
[[nodiscard]] inline base::Error StopCause() { return base::Error(base::ErrorKind::Stopped, "gracefull"); }

/// The per-message function: none means processed (mailed or filtered out).
using HandleFunc = std::function<base::Status(const Delivery&)>;

/// Settles deliveries that a consumer kept unacknowledged past its call.
class Settler {
public:
    virtual ~Settler() = default;
    /// Acknowledges the delivery `tag` (that one only).
    [[nodiscard]] virtual base::Status Ack(std::uint64_t tag) = 0;
    /// Rejects the delivery `tag` back to the queue.
    [[nodiscard]] virtual base::Status Requeue(std::uint64_t tag) = 0;
    /// True when failures of a message's own are parked (`Park`).
    [[nodiscard]] virtual bool Parks() const { return false; }
    /// Copies the held delivery `tag` to the parking queue with `reason`
    /// and, once the broker confirmed the copy, acknowledges it. An error
    /// leaves it unacknowledged.
    [[nodiscard]] virtual base::Status Park(std::uint64_t tag, const base::Error& reason) {
        (void)tag, (void)reason;
        return base::Fail("receiver: parking is not configured");
    }
};

/// What a consumer made of a delivery.
enum class Outcome : std::uint8_t {
    /// Mailed or filtered out: the receiver acknowledges it now.
    Processed,
    /// Kept for later: the consumer settles it through its `Settler`.
    Held,
};

/// A consumer that may keep deliveries unacknowledged past its call and
/// needs the consumer thread at times of its own. Every call comes from the
/// receiver's consumer thread, one at a time.
class Consumer {
public:
    virtual ~Consumer() = default;
    /// How many deliveries may be unacknowledged at once: the prefetch count.
    [[nodiscard]] virtual std::uint16_t Prefetch() const = 0;
    /// Handles one delivery. An error rejects it back to the queue and ends
    /// the service; what the consumer held is its own to settle first.
    [[nodiscard]] virtual base::Result<Outcome> Take(const Delivery& delivery, Settler& settle) = 0;
    /// Does what is due by now; called before every wait for a delivery.
    /// An error ends the service.
    [[nodiscard]] virtual base::Status Tick(Settler& settle) = 0;
    /// When `Tick` is next due: the wait for a delivery ends then at the
    /// latest. Nothing when nothing is waiting.
    [[nodiscard]] virtual std::optional<std::chrono::steady_clock::time_point> Due() const = 0;
};

/// Broker intake.
class Receiver {
public:
    virtual ~Receiver() = default;
    /// Connects, consumes and calls `handle` for each message; returns only
    /// when the service ends, with the error that ended it.
    [[nodiscard]] virtual base::Status Start(HandleFunc handle) = 0;
    /// As `Start`, with a consumer that may hold deliveries: the prefetch
    /// count is the consumer's, and the consumer thread also wakes when the
    /// consumer is due.
    [[nodiscard]] virtual base::Status StartWith(Consumer& consumer) {
        (void)consumer;
        return base::Fail("receiver: this receiver takes one message at a time only");
    }
    /// Hands `StopCause()` to a running `Start` and returns once `Start` has
    /// taken it.
    [[nodiscard]] virtual base::Status Stop() = 0;
};

/// The subject of a kind whose template defines none.
inline constexpr std::string_view DefaultSubject = "Corvana Security Alert";

/// One alert as the handler renders it for the sender.
struct Alert {
    /// The "Subject" field's text: one line of at most 200 characters (the
    /// handler's `handler::CleanSubject`), before any word encoding.
    std::string Subject{DefaultSubject};
    /// The HTML body.
    std::string Html;
    /// The plain-text alternative, when the kind has a text template.
    std::optional<std::string> Text;
    /// The reader's locale (a BCP 47 tag) when it is not the default one:
    /// the mail's "Content-Language". Empty: no such field.
    std::string Language{};
};

/// Mail delivery.
class Sender {
public:
    virtual ~Sender() = default;
    /// Mails `alert` to `to`, or to the default receivers when no entry of
    /// `to` is a usable address.
    [[nodiscard]] virtual base::Status Send(const Alert& alert, const std::vector<std::string>& to) = 0;
    /// The recipients a mail to `to` goes to, as `Send` would choose them,
    /// as a text that is equal for equal choices (empty for the default
    /// receivers). Logs nothing.
    [[nodiscard]] virtual std::string Addressees(const std::vector<std::string>& to) const {
        std::string text;
        for (const auto& entry : to) text += entry + "\n";
        return text;
    }
};

}  // namespace model
