// Serving the service's registry: the address from "metrics.listen", the
// server bound before the broker is contacted, its threads started after
// the signal mask is set.
#include "service/metrics.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "log/log.hpp"
#include "model/telemetry.hpp"

namespace service {
namespace {

base::Error listenError(const model::MetricsSettings& settings, const base::Error& cause) {
    return base::Error(fmt::format("metrics.listen {}: {}", base::Quote(settings.Listen), cause.Text()));
}

}  // namespace

base::Result<std::optional<metrics::ListenAddress>> CheckMetrics(const model::MetricsSettings* settings) {
    if (settings == nullptr) return std::nullopt;
    auto at = metrics::ParseListenAddress(settings->Listen);
    if (!at) return base::Fail(listenError(*settings, at.error()));
    return std::optional<metrics::ListenAddress>(std::move(*at));
}

base::Status ServeMetrics(const model::MetricsSettings* settings) {
    auto checked = CheckMetrics(settings);
    if (!checked) return base::Fail(std::move(checked.error()));
    if (!*checked) return {};
    metrics::ListenAddress at = std::move(**checked);
    auto server = metrics::Server::Bind(at, model::telemetry::Registry());
    if (!server) return base::Fail(listenError(*settings, server.error()));
    at.Port = static_cast<std::uint16_t>((*server)->Port());
    if (auto started = (*server)->Start(logging::Print); !started) return base::Fail(std::move(started.error()));
    logging::Print(fmt::format("metrics: serving on http://{}/metrics", at.Text()));
    // Served until the process ends.
    (void)server->release();
    return {};
}

}  // namespace service
