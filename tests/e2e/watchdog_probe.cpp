// The service as its entry function runs it, with the watchdog's health
// limits cut short (a work budget of 300 ms, a grace of 200 ms), so that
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
    const service::HealthLimits limits{.WorkBudget = std::chrono::milliseconds(300),
                                       .Grace = std::chrono::milliseconds(200)};
    const base::Error cause = service::Build(*config, limits);
    if (service::IsStopCause(cause)) service::Park();
    logging::Print("stop. cause: " + cause.Text());
    _exit(2);
}
