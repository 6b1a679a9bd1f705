// The service around the real broker receiver with the AMQP client's reply
// limit cut short: the signal watcher and the ending of the entry function,
// and a per-message function that fails every delivery or accepts it.
//
//   receiver_probe URI LIMIT_MS fail|accept
#include <chrono>
#include <string>
#include <string_view>

#include <unistd.h>

#include "amqp/client.hpp"
#include "log/log.hpp"
#include "receiver/receiver.hpp"
#include "service/service.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        logging::WriteRaw("usage: receiver_probe URI LIMIT_MS fail|accept");
        _exit(64);
    }
    static const receiver::Connection settings{argv[1]};
    amqp::Config client;
    client.ReplyTimeout = std::chrono::milliseconds(std::stoi(argv[2]));
    const bool fail = std::string_view(argv[3]) == "fail";

    auto* intake = new receiver::RabbitReceiver(settings, client);
    service::initSignals(*intake);
    const auto started = intake->Start([fail](const model::Delivery&) -> base::Status {
        if (fail) return base::Fail("handler: probe failure");
        return {};
    });
    const base::Error cause = started ? base::Error("no cause") : started.error();
    if (service::IsStopCause(cause)) service::Park();
    logging::Print("stop. cause: " + cause.Text());
    _exit(2);
}
