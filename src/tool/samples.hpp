// The built-in sample events the tool renders each template with: a
// complete event of the template's kind, one with every optional part
// absent, one full of hostile text, and a summary of a burst (`flood`).
// Each is a body as it is published on the broker, with the routing key
// that selects the template.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/alert_data.hpp"

namespace tool {

/// One event kind: its name, the routing key of its complete sample and
/// that sample's body.
struct Kind {
    std::string_view Name;  ///< "success", "wrongpass", "unidentified"
    std::string_view RoutingKey;
    std::string_view CompleteBody;
};

/// The three kinds in the order the tool reports them.
[[nodiscard]] std::span<const Kind> Kinds();

/// One sample event.
struct Sample {
    std::string_view Name;  ///< "complete", "minimal", "hostile", "summary"
    std::string Body;
    /// The summary the template data carries besides the event, as for a
    /// mail that stands for a burst; none for a single event.
    std::optional<model::Summary> Summary{};
};

/// The samples for `kind`: complete, minimal, hostile, and summary (the
/// complete event as the latest of a burst, with its `.Summary`).
[[nodiscard]] std::vector<Sample> Samples(const Kind& kind);

/// The hostile sample's body.
[[nodiscard]] const std::string& HostileBody();

}  // namespace tool
