// The notification handler: turns one broker message into an alert mail,
// or drops it by the configured filters.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "flood/grouping.hpp"
#include "model/alert.hpp"
#include "model/contracts.hpp"
#include "model/filter.hpp"
#include "model/flood.hpp"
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

/// The kind named `messageType` ("success", "wrongpass", "unidentified");
/// an empty one for any other name.
[[nodiscard]] Kind KindNamed(std::string_view messageType);

class Handler final : public flood::Alerts {
public:
    Handler(model::Receiver& r, model::Sender& s, const model::Filter& f)
        : receiver(&r), sender(&s), filter(&f) {}

    /// The per-message function: decode, choose kind and template, filter,
    /// render, send.
    [[nodiscard]] base::Status Handle(const model::Delivery& delivery);

    /// The same, asking `keep` (when set) just before rendering an event
    /// that got past the filters: `Held` when it kept the event, which is
    /// then neither rendered nor mailed.
    [[nodiscard]] base::Result<model::Outcome> Handle(const model::Delivery& delivery,
                                                      const flood::Keep& keep) override;

    /// Reads, parses and renders the template of `kind` with `alert` and
    /// mails it to `to`, as for one message.
    [[nodiscard]] base::Status Mail(std::string_view kind, const std::vector<std::string>& to,
                                    const model::Alert& alert) override;

    [[nodiscard]] std::string Addressees(const std::vector<std::string>& to) const override;

    /// The grouping of bursts when "flood" is set, else null.
    [[nodiscard]] const flood::Grouping* Grouping() const { return grouping.get(); }

    /// Sets up the grouping of bursts with `settings` (checked already).
    flood::Grouping& GroupBursts(const model::Flood& settings) {
        grouping = std::make_unique<flood::Grouping>(settings, *this);
        return *grouping;
    }

private:
    model::Receiver* receiver;
    model::Sender* sender;
    const model::Filter* filter;
    std::unique_ptr<flood::Grouping> grouping;
};

/// Builds the handler and starts the receiver with `Handle`, or, with
/// `flood` set, with the grouping of bursts in front of it; returns only
/// once `Start` has returned, with its error.
[[nodiscard]] base::Result<std::unique_ptr<Handler>> New(model::Sender* sender, model::Receiver* receiver,
                                                         const model::Filter* filter,
                                                         const model::Flood* flood = nullptr);

}  // namespace handler
