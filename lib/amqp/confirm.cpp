// Publisher confirms: confirm.select, and a publish that waits for the
// broker's basic.ack or basic.nack of it.
#include "amqp/detail/channel.hpp"

#include <fmt/format.h>

namespace amqp::detail {

base::Status ChannelImpl::Confirm() {
    auto r = call(method::ConfirmSelect, EncodeConfirmSelect(false), false, method::ConfirmSelectOk);
    if (!r) return base::Fail(std::move(r.error()));
    return {};
}

// One publish waits at a time, so the broker's next basic.ack or
// basic.nack on the channel is this publish's; the I/O thread hands either
// to the publish waiting for it. The publish is mandatory: a message that
// reaches no queue (its queue deleted, say) comes back as basic.return
// before its confirm, and fails the publish.
base::Status ChannelImpl::PublishConfirmed(std::string_view exchange, std::string_view key,
                                           const Properties& properties, std::string_view body) {
    if (auto st = publishable(exchange, key, properties, body.size()); !st) return st;
    std::uint16_t n = id;
    auto r = core->Call(
        n, method::BasicPublish,
        [n, e = std::string(exchange), k = std::string(key), p = properties, b = std::string(body)](Core& c) {
            return c.State().Publish(n, e, k, p, b, true);
        },
        method::BasicAck);
    if (!r) return base::Fail(std::move(r.error()));
    if (r->Is(method::BasicNack)) return base::Fail("amqp: the broker did not take the message (basic.nack)");
    if (r->Is(method::BasicReturn)) {
        // reply-code, reply-text, exchange, routing-key.
        Reader in(r->Args);
        std::uint16_t code = 0;
        std::string text;
        if (!in.U16(code) || !in.ShortStr(text)) text = "(unreadable)";
        return base::Fail(fmt::format("amqp: the broker returned the message: {} {}", code, text));
    }
    return {};
}

}  // namespace amqp::detail
