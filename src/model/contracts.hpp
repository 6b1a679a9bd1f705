// What the components see of each other: the receiver and sender
// interfaces, the delivery and the per-message function.
#pragma once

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
};

/// The cause `Receiver::Stop` hands to a running `Start`: "gracefull", the
/// one error of kind `base::ErrorKind::Stopped`.
[[nodiscard]] inline base::Error StopCause() { return base::Error(base::ErrorKind::Stopped, "gracefull"); }

/// The per-message function: none means processed (mailed or filtered out).
using HandleFunc = std::function<base::Status(const Delivery&)>;

/// Broker intake.
class Receiver {
public:
    virtual ~Receiver() = default;
    /// Connects, consumes and calls `handle` for each message; returns only
    /// when the service ends, with the error that ended it.
    [[nodiscard]] virtual base::Status Start(HandleFunc handle) = 0;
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
};

/// Mail delivery.
class Sender {
public:
    virtual ~Sender() = default;
    /// Mails `alert` to `to`, or to the default receivers when no entry of
    /// `to` is a usable address.
    [[nodiscard]] virtual base::Status Send(const Alert& alert, const std::vector<std::string>& to) = 0;
};

}  // namespace model
