// Internal: an AMQP channel of a connection whose I/O thread is `Core`: requests wait
// for their replies there; acknowledgements go out without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "amqp/client.hpp"
#include "amqp/detail/core.hpp"

namespace amqp::detail {

class ChannelImpl final : public Channel {
public:
    // `flag` is the channel's end as the I/O thread records it; `window`
    // its unacknowledged deliveries, which acknowledgements count out.
    ChannelImpl(std::shared_ptr<Core> connection, std::uint16_t number, std::shared_ptr<std::atomic<bool>> flag,
                std::shared_ptr<Unacked> window)
        : core(std::move(connection)), id(number), ended(std::move(flag)), unacked(std::move(window)) {}

    base::Status ExchangeDeclare(std::string_view name, std::string_view kind, const ExchangeOptions& options,
                                 const Table& args) override;
    base::Result<Queue> QueueDeclare(std::string_view name, const QueueOptions& options, const Table& args) override;
    base::Status QueueBind(std::string_view name, std::string_view key, std::string_view exchange,
                           const BindOptions& options, const Table& args) override;
    base::Status Qos(const QosOptions& options) override;
    base::Result<std::shared_ptr<DeliveryStream>> Consume(std::string_view queue, std::string_view consumer,
                                                          const ConsumeOptions& options, const Table& args) override;
    base::Status Close() override;
    base::Status Ack(std::uint64_t deliveryTag, bool multiple) override;
    base::Status Nack(std::uint64_t deliveryTag, const NackOptions& options) override;
    base::Status Publish(std::string_view exchange, std::string_view key, const Properties& properties,
                         std::string_view body) override;
    base::Status Confirm() override;
    base::Status PublishConfirmed(std::string_view exchange, std::string_view key, const Properties& properties,
                                  std::string_view body) override;

private:
    // Sends `request` with `args` and waits for `reply`, or for nothing
    // with `noWait`.
    Reply call(const method::Id& request, std::string args, bool noWait, const method::Id& reply);
    // Sends `request` without waiting for anything.
    base::Status post(const method::Id& request, std::string args);
    // Fails when the publish's method or content header would not fit in a
    // frame, or the channel has ended.
    base::Status publishable(std::string_view exchange, std::string_view key, const Properties& properties,
                             std::size_t bodySize) const;

    std::shared_ptr<Core> core;
    std::uint16_t id;
    std::shared_ptr<std::atomic<bool>> ended;
    std::shared_ptr<Unacked> unacked;
};

}  // namespace amqp::detail
