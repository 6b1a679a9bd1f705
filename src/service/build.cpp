// The wiring step: builds the components in their fixed order and runs the
// service until its intake ends.
#include "service/service.hpp"

#include "delivery/pool.hpp"
#include "delivery/smtp_mailer.hpp"
#include "flood/grouping.hpp"
#include "handler/handler.hpp"
#include "log/log.hpp"
#include "model/telemetry.hpp"
#include "parking/parking.hpp"
#include "model/filter.hpp"
#include "presentation/presentation.hpp"
#include "receiver/receiver.hpp"
#include "sender/smtp.hpp"
#include "service/metrics.hpp"

namespace service {

base::Error Build(model::Config& config, const HealthLimits& limits) {
    logging::Print("building program architecture");

    // The components live until the process ends: the watcher and the
    // consumer thread may still use them while the main thread reports the
    // cause, so they are never destroyed. So does the consumer's progress,
    // which the notifier reads.
    auto* progress = new base::Progress(limits.WorkBudget);
    const model::Parking* parked = config.Parking ? &*config.Parking : nullptr;
    model::Receiver* intake =
        receiver::New(config.Rabbit ? &*config.Rabbit : nullptr, progress, parked).release();

    auto built = sender::New(config.SMTP ? &*config.SMTP : nullptr);
    if (!built) return built.error();
    sender::SmtpSender* smtp = built->release();
    model::Sender* mail = smtp;

    // With "smtp.delivery", mails go out on concurrent sessions: the pool is
    // the handler's sender and sits around the receiver's consumer.
    const model::SmtpDelivery* sessions = config.SMTP->Delivery ? &*config.SMTP->Delivery : nullptr;
    if (auto checked = delivery::Check(sessions); !checked) return checked.error();
    if (sessions != nullptr) {
        auto* pool = new delivery::Pool(*sessions, *new delivery::SmtpMailer(*smtp, *sessions));
        mail = pool;
        intake = new delivery::Intake(*intake, *pool);
    }

    const model::Flood* flood = config.Flood ? &*config.Flood : nullptr;
    if (auto checked = flood::Check(flood); !checked) return checked.error();
    if (auto checked = parking::Check(parked); !checked) return checked.error();
    if (parked != nullptr) model::telemetry::ParkingOn();
    if (auto installed = presentation::Install(config.Presentation ? &*config.Presentation : nullptr); !installed)
        return installed.error();
    if (auto warning = flood::DeliveryLimitWarning(
            flood, config.Rabbit ? receiver::DeliveryLimit(*config.Rabbit) : std::nullopt))
        logging::Print(*warning);

    initSignals(*intake);
    initNotify(*progress, limits.Grace);

    // Bound before the broker is contacted; its threads start only now
    // that the signal mask is set.
    if (auto served = ServeMetrics(config.Metrics ? &*config.Metrics : nullptr); !served) return served.error();

    const model::Filter* filter = config.Filters ? &*config.Filters : &model::NoFilter();

    const model::Presentation* presentation = config.Presentation ? &*config.Presentation : nullptr;
    auto handled = handler::New(mail, intake, filter, flood, presentation);
    if (!handled) return handled.error();
    (void)handled->release();
    return base::Error("service: receiver stopped without a cause");
}

}  // namespace service
