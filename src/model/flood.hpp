// The "flood" object of the configuration file: grouping a burst of events
// for the same recipients into one summary mail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/fields.hpp"

namespace model {

/// The grouping of bursts. Each value's limits are checked at start
/// (`flood::Check`).
struct Flood {
    /// How long, in seconds, further events for the same kind and
    /// recipients are held after a mail before their summary goes out.
    std::int64_t Window = 300;
    /// The event kinds that are grouped; empty (or null) means the default.
    std::vector<std::string> Kinds{"wrongpass", "unidentified"};
    /// The most events held at once, of all kinds and recipients together;
    /// also the prefetch count.
    std::int64_t Hold = 1000;

    static constexpr std::string_view TypeName = "Flood";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"window", "Window", &Flood::Window},
            base::Field{"kinds", "Kinds", &Flood::Kinds},
            base::Field{"hold", "Hold", &Flood::Hold},
        };
    }
};

}  // namespace model
