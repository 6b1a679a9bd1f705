// The notification filter: the "filters" object of the configuration file.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/fields.hpp"

namespace model {

/// Domains and event kinds for which alerts are sent; an empty list means
/// no filtering on that list.
struct Filter {
    std::vector<std::string> Domains;
    std::vector<std::string> Events;

    static constexpr std::string_view TypeName = "Filter";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"domains", "Domains", &Filter::Domains},
            base::Field{"events", "Events", &Filter::Events},
        };
    }
};

/// The filter of a configuration without a "filters" object: every event
/// of every domain is alerted.
[[nodiscard]] inline const Filter& NoFilter() {
    static const Filter none;
    return none;
}

}  // namespace model
