// The start-up checks as one ordered list, each made by the function the
// component itself calls.
#include "service/checks.hpp"

#include <array>

#include "amqp/uri.hpp"
#include "delivery/pool.hpp"
#include "flood/grouping.hpp"
#include "handler/handler.hpp"
#include "parking/parking.hpp"
#include "presentation/presentation.hpp"
#include "receiver/receiver.hpp"
#include "sender/smtp.hpp"
#include "service/metrics.hpp"

namespace service {
namespace {

const receiver::Connection* rabbit(const model::Config& c) { return c.Rabbit ? &*c.Rabbit : nullptr; }

base::Status rabbitPresent(const model::Config& c, const Note&) { return receiver::CheckPresent(rabbit(c)); }

base::Status mailSettings(const model::Config& c, const Note& note) {
    auto checked = sender::Check(c.SMTP ? &*c.SMTP : nullptr, note);
    if (!checked) return base::Fail(std::move(checked.error()));
    return {};
}

// The sender's constructor has passed: the record is there.
base::Status deliverySettings(const model::Config& c, const Note&) {
    return delivery::Check(c.SMTP->Delivery ? &*c.SMTP->Delivery : nullptr);
}

base::Status floodSettings(const model::Config& c, const Note&) { return flood::Check(c.Flood ? &*c.Flood : nullptr); }

base::Status parkingSettings(const model::Config& c, const Note&) {
    return parking::Check(c.Parking ? &*c.Parking : nullptr);
}

base::Status presentationSettings(const model::Config& c, const Note&) {
    return presentation::Check(c.Presentation ? &*c.Presentation : nullptr);
}

// A warning only: the service logs it and starts.
base::Status floodDeliveryLimit(const model::Config& c, const Note& note) {
    if (auto warning = flood::DeliveryLimitWarning(c.Flood ? &*c.Flood : nullptr,
                                                   c.Rabbit ? receiver::DeliveryLimit(*c.Rabbit) : std::nullopt))
        note(*warning);
    return {};
}
// The address syntax only: the service resolves and binds it at start,
// which a checker must not do (the running service may hold the port).
base::Status metricsSettings(const model::Config& c, const Note&) {
    auto checked = CheckMetrics(c.Metrics ? &*c.Metrics : nullptr);
    if (!checked) return base::Fail(std::move(checked.error()));
    return {};
}

// The handler's constructor, after the sender's.
base::Status filters(const model::Config& c, const Note&) {
    return handler::CheckFilter(c.Filters ? &*c.Filters : nullptr);
}

base::Status defaultLocale(const model::Config& c, const Note&) {
    return handler::CheckPresentation(c.Presentation ? &*c.Presentation : nullptr);
}

base::Status rabbitCreds(const model::Config& c, const Note&) { return receiver::CheckCreds(rabbit(c)); }

// The optional broker keys: queue arguments and further broker URIs.
base::Status rabbitSettings(const model::Config& c, const Note&) { return receiver::CheckSettings(*rabbit(c)); }

// The client's dial decodes the URI before anything else; its refusals are
// the decoder's.
base::Status rabbitURI(const model::Config& c, const Note&) {
    if (auto valid = receiver::CheckCreds(rabbit(c)); !valid) return base::Fail(std::move(valid.error()));
    auto uri = amqp::ParseURI(rabbit(c)->Host);
    if (!uri) return base::Fail(std::move(uri.error()));
    return {};
}

constexpr std::array checks{
    StartupCheck{"rabbit", &rabbitPresent},
    StartupCheck{"smtp", &mailSettings},
    StartupCheck{"smtp", &deliverySettings},
    StartupCheck{"flood", &floodSettings},
    StartupCheck{"flood", &floodDeliveryLimit},
    StartupCheck{"parking", &parkingSettings},
    StartupCheck{"presentation", &presentationSettings},
    StartupCheck{"metrics", &metricsSettings},
    StartupCheck{"filters", &filters},
    StartupCheck{"presentation", &defaultLocale},
    StartupCheck{"rabbit", &rabbitCreds},
    StartupCheck{"rabbit", &rabbitSettings},
    StartupCheck{"rabbit", &rabbitURI},
};

}  // namespace

std::span<const StartupCheck> StartupChecks() { return checks; }

std::vector<std::string> CheckConfig(const model::Config& config) {
    std::vector<std::string> found;
    const Note note = [&](std::string_view line) { found.emplace_back(line); };
    std::vector<std::string_view> failed;
    for (const StartupCheck& check : StartupChecks()) {
        bool skip = false;
        for (const auto record : failed) skip = skip || record == check.Record;
        if (skip) continue;
        if (auto st = check.Run(config, note); !st) {
            found.push_back(st.error().Text());
            failed.push_back(check.Record);
        }
    }
    return found;
}

}  // namespace service
