// The built-in sample events the tool renders each template with: a
// complete event of the template's kind, one with every optional part
// absent, and one full of hostile text. Each is a body as it is published
// on the broker, with the routing key that selects the template.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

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
    std::string_view Name;  ///< "complete", "minimal", "hostile"
    std::string Body;
};

/// The samples for `kind`: complete, minimal, hostile.
[[nodiscard]] std::vector<Sample> Samples(const Kind& kind);

/// The hostile sample's body.
[[nodiscard]] const std::string& HostileBody();

}  // namespace tool
