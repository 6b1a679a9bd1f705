// The broker receiver: connects, declares the exchange, queue and binding,
// consumes one message at a time (or as many as a consumer may hold) and
// acknowledges or rejects each.
#pragma once

#include <memory>

#include "amqp/client.hpp"
#include "base/error.hpp"
#include "base/exit_queue.hpp"
#include "base/progress.hpp"
#include "model/contracts.hpp"
#include "model/parking.hpp"
#include "receiver/connection.hpp"

namespace receiver {

/// The RabbitMQ implementation of `model::Receiver`.
class RabbitReceiver final : public model::Receiver {
public:
    /// `client` holds the AMQP client's settings (its defaults: heartbeat
    /// 10 s, every wait for the broker bounded by 30 s); its body limit is
    /// always `model::MaxEventBytes`. A delivery whose body is larger fails
    /// as a message the handler failed, without reaching the handler. The
    /// consumer thread reports to `progress`, when given: attached once it
    /// consumes, busy from a delivery until it is acknowledged or rejected,
    /// idle while it waits for the next, detached when it ends.
    ///
    /// With `parking` (which must have passed `parking::Check` and outlive
    /// the receiver), the parking queue is declared after the binding, and
    /// a delivery that fails for a reason of its own
    /// (`base::ErrorKind::Message`) is copied there and acknowledged; the
    /// service goes on with the next one. Every other failure, and a copy
    /// that is not confirmed, ends the service as without parking.
    explicit RabbitReceiver(const Connection& connectionCreds, amqp::Config client = {},
                            base::Progress* progress = nullptr, const model::Parking* parking = nullptr);

    [[nodiscard]] base::Status Start(model::HandleFunc handle) override;
    /// `consumer` must outlive the process's use of the receiver.
    [[nodiscard]] base::Status StartWith(model::Consumer& consumer) override;
    [[nodiscard]] base::Status Stop() override;

private:
    base::Status run(std::shared_ptr<model::Consumer> consumer);

    const Connection* connectionCreds;
    std::shared_ptr<base::ExitQueue<base::Error>> exit;
    amqp::Config client;
    base::Progress* progress;
    const model::Parking* parking;
};

/// Dials `c.Host`, then each of `c.Hosts` in turn while connecting fails,
/// with the log line "could not connect to URI: ERROR" (the URI's password
/// masked) for every failed attempt when there are further URIs. A URI that
/// does not decode ends it at once. When every attempt fails, the error is
/// the first one's, `Host`'s.
[[nodiscard]] base::Result<std::shared_ptr<amqp::Connection>> Dial(const Connection& c, const amqp::Config& client);

/// The check `New` makes: "receiver: rabbit connection nil" when `c` is null.
[[nodiscard]] base::Status CheckPresent(const Connection* c);

/// The check `Start` makes before anything else: "receiver: connection creds
/// not valid" when `c` is null or its `Host` empty.
[[nodiscard]] base::Status CheckCreds(const Connection* c);

/// Logs "building reciever.."; with `c` null it writes "receiver: rabbit
/// connection nil" to standard error and ends the process with status 2.
/// The consumer thread reports to `progress` when given; `parking`, when
/// given, parks the messages whose failure is their own.
[[nodiscard]] std::unique_ptr<model::Receiver> New(const Connection* c, base::Progress* progress = nullptr,
                                                   const model::Parking* parking = nullptr);

}  // namespace receiver
