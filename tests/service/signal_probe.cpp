// A stand-in for the service around the signal watcher: a receiver whose
// Start only waits on its exit queue (or fails after a while), wired to the
// watcher the way the entry function does it.
//
//   signal_probe wait           Start waits for a cause
//   signal_probe fail-later     Start fails three seconds after it began
//   signal_probe late           waits for standard input to close before
//                               the watcher is installed
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "base/exit_queue.hpp"
#include "log/log.hpp"
#include "model/contracts.hpp"
#include "service/service.hpp"

namespace {

class ProbeReceiver final : public model::Receiver {
public:
    explicit ProbeReceiver(bool fail) : failLater(fail) {}

    base::Status Start(model::HandleFunc) override {
        if (failLater) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            return base::Fail("dial tcp 127.0.0.1:1: connect: connection refused");
        }
        return base::Fail(exit.Receive());
    }

    base::Status Stop() override {
        exit.Send(model::StopCause());
        return {};
    }

private:
    bool failLater;
    base::ExitQueue<base::Error> exit;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "wait";
    if (mode == "late") {
        char byte;
        while (read(0, &byte, 1) > 0) {
        }
    }
    auto* receiver = new ProbeReceiver(mode == "fail-later");
    service::initSignals(*receiver);
    const auto started = receiver->Start([](const model::Delivery&) -> base::Status { return {}; });
    const base::Error cause = started ? base::Error("no cause") : started.error();
    if (service::IsStopCause(cause)) service::Park();
    logging::Print("stop. cause: " + cause.Text());
    _exit(2);
}
