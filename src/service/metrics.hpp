// The service's metrics endpoint: the check of the "metrics" settings and
// the server that serves the service's registry.
#pragma once

#include <optional>

#include "base/error.hpp"
#include "metrics/server.hpp"
#include "model/metrics_settings.hpp"

namespace service {

/// The check of the "metrics" record: nothing to serve when `settings` is
/// null (the key missing or null), else the address to listen on, or the
/// error the service stops with: `metrics.listen "VALUE": <reason>`.
[[nodiscard]] base::Result<std::optional<metrics::ListenAddress>> CheckMetrics(
    const model::MetricsSettings* settings);

/// With `settings`, checks them, binds the address and starts serving the
/// service's metrics on threads of their own (so call it after
/// `initSignals`), and logs "metrics: serving on http://ADDRESS/metrics".
/// Without, does nothing at all. The error (the check's, or
/// `metrics.listen "VALUE": listen tcp ADDRESS: bind: …`) ends the start.
[[nodiscard]] base::Status ServeMetrics(const model::MetricsSettings* settings);

}  // namespace service
