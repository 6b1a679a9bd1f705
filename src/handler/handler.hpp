// The notification handler: turns one broker message into an alert mail,
// or drops it by the configured filters.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/contracts.hpp"
#include "model/filter.hpp"
#include "model/rabbit/message.hpp"

namespace handler {

/// The event kind of a message and what follows from it.
struct Kind {
    /// "success", "wrongpass", "unidentified", or empty when the key selects none.
    std::string_view MessageType;
    /// "./templates/<kind>.html", or empty.
    std::string_view TemplatePath;
    /// True when the mail goes to the user's own address.
    bool IsIdentified = false;
};

/// The kind chosen by the routing key's second segment ("err": by the
/// user's id, 0 or absent being "unidentified"; "new": "success").
[[nodiscard]] Kind ChooseKind(std::string_view routingKey, const rabbit::Message& message);

class Handler {
public:
    Handler(model::Receiver& r, model::Sender& s, const model::Filter& f)
        : receiver(&r), sender(&s), filter(&f) {}

    /// The per-message function: decode, choose kind and template, filter,
    /// render, send.
    [[nodiscard]] base::Status Handle(const model::Delivery& delivery);

private:
    model::Receiver* receiver;
    model::Sender* sender;
    const model::Filter* filter;
};

/// Builds the handler and starts the receiver with `Handle`; returns only
/// once `Start` has returned, with its error.
[[nodiscard]] base::Result<std::unique_ptr<Handler>> New(model::Sender* sender, model::Receiver* receiver,
                                                         const model::Filter* filter);

}  // namespace handler
