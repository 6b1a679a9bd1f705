// Publisher confirms: confirm.select, and a publish that waits for the
// broker's basic.ack or basic.nack of it.
#include "amqp/detail/channel.hpp"

namespace amqp::detail {

base::Status ChannelImpl::Confirm() {
    auto r = call(method::ConfirmSelect, EncodeConfirmSelect(false), false, method::ConfirmSelectOk);
    if (!r) return base::Fail(std::move(r.error()));
    return {};
}

// One publish waits at a time, so the broker's next basic.ack or
// basic.nack on the channel is this publish's; the I/O thread hands either
// to the publish waiting for it.
base::Status ChannelImpl::PublishConfirmed(std::string_view exchange, std::string_view key,
                                           const Properties& properties, std::string_view body) {
    if (auto st = publishable(exchange, key, properties, body.size()); !st) return st;
    std::uint16_t n = id;
    auto r = core->Call(
        n, method::BasicPublish,
        [n, e = std::string(exchange), k = std::string(key), p = properties, b = std::string(body)](Core& c) {
            return c.State().Publish(n, e, k, p, b);
        },
        method::BasicAck);
    if (!r) return base::Fail(std::move(r.error()));
    if (r->Is(method::BasicNack)) return base::Fail("amqp: the broker did not take the message (basic.nack)");
    return {};
}

}  // namespace amqp::detail
