// The "metrics" object of the configuration file: where the service serves
// its Prometheus metrics.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/fields.hpp"

namespace model {

/// The metrics endpoint. Without the object (missing or null) nothing is
/// served.
struct MetricsSettings {
    /// "HOST:PORT" to serve GET /metrics on ("127.0.0.1:9464", "[::1]:9464").
    std::string Listen;

    static constexpr std::string_view TypeName = "Metrics";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"listen", "Listen", &MetricsSettings::Listen},
        };
    }
};

}  // namespace model
