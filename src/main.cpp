// Entry point of the login-alert service: reads the configuration, builds
// and runs the service, and ends the process with its exit status.
#include <string>

#include <unistd.h>

#include "base/process.hpp"
#include "log/log.hpp"
#include "model/config.hpp"
#include "service/secrets.hpp"
#include "service/service.hpp"

namespace {

[[noreturn]] void stop(const base::Error& cause) {
    logging::Print("stop. cause: " + cause.Text());
    _exit(2);
}

}  // namespace

int main() {
    // Before the first log line: a log reader that went away must not end
    // the service (its lines are then lost, its work goes on).
    base::IgnoreBrokenPipe();
    auto config = model::UnmarshalConfig();
    if (!config) stop(config.error());
    if (auto loaded = service::LoadSecrets(*config); !loaded) stop(loaded.error());

    const base::Error cause = service::Build(*config);
    // A stop signal was taken: the watcher ends the process with status 0
    // as soon as its `Stop` returns, which it does now that `Start` took
    // the cause.
    if (service::IsStopCause(cause)) service::Park();
    stop(cause);
}
