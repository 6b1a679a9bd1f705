// The service as its entry function runs it, with the watchdog's health
// limits cut short (a work budget of 1 s, a grace of 500 ms), so that
// tests see a slow step outlast them. Run in a working directory like the
// service.
#include <chrono>

#include <unistd.h>

#include "base/process.hpp"
#include "log/log.hpp"
#include "model/config.hpp"
#include "service/service.hpp"

int main() {
    base::IgnoreBrokenPipe();
    auto config = model::UnmarshalConfig();
    if (!config) {
        logging::Print("stop. cause: " + config.error().Text());
        _exit(2);
    }
    const service::HealthLimits limits{.WorkBudget = std::chrono::seconds(1),
                                       .Grace = std::chrono::milliseconds(500)};
    const base::Error cause = service::Build(*config, limits);
    if (service::IsStopCause(cause)) service::Park();
    logging::Print("stop. cause: " + cause.Text());
    _exit(2);
}
