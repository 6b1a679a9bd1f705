// The client's entry: dialling, and the connection handle callers hold.
// The work is done by the connection's I/O thread (detail/core), its
// channels (detail/channel) and the consumers' streams (detail/stream).
#include "amqp/client.hpp"

#include <exception>
#include <fmt/format.h>

#include "amqp/detail/channel.hpp"
#include "amqp/detail/core.hpp"

namespace amqp {
namespace {

using detail::Core;
using detail::Reply;

// The handle does no protocol work itself: it hands each request to the core's I/O thread and
// blocks the caller until the answer arrives.
class ConnectionImpl final : public Connection {
public:
    explicit ConnectionImpl(std::shared_ptr<Core> c) : core(std::move(c)) {}

    base::Result<std::shared_ptr<amqp::Channel>> Channel() override {
        // Shared because the posted function may fail it directly, while OpenChannel takes it
        // along to be answered later.
        auto p = std::make_shared<std::promise<Reply>>();
        auto f = p->get_future();
        struct Chosen {
            std::uint16_t id = 0;
            std::shared_ptr<std::atomic<bool>> ended;
            std::shared_ptr<Unacked> unacked;
        };
        // Filled on the I/O thread and read here only after the future has given a success.
        auto chosen = std::make_shared<Chosen>();
        asio::post(core->Io(), [c = core.get(), p, chosen] {
            // Every early return must set the promise, or the caller would stay blocked in
            // f.get().
            if (c->State().Ended()) {
                p->set_value(base::Fail(detail::notOpen()));
                return;
            }
            // Gives the channel number at once; whether the channel really opened is told through
            // the promise.
            auto id = c->OpenChannel(p);
            if (!id) {
                p->set_value(base::Fail(id.error()));
                return;
            }
            *chosen = {*id, c->ChannelFlag(*id), c->State().Unacknowledged(*id)};
        });
        auto r = f.get();
        if (!r) return base::Fail(std::move(r.error()));
        return std::make_shared<detail::ChannelImpl>(core, chosen->id, chosen->ended, chosen->unacked);
    }

    base::Status Close() override {
        // Channel 0 is the one AMQP reserves for methods about the connection itself.
        auto r = core->Call(
            0, method::ConnectionClose, [](Core& c) { return c.State().Close(200, "kthxbai"); },
            method::ConnectionCloseOk);
        if (!r) return base::Fail(std::move(r.error()));
        return {};
    }

private:
    std::shared_ptr<Core> core;
};

}  // namespace

base::Result<std::shared_ptr<Connection>> DialConfig(std::string_view uri, const Config& config) {
    auto parsed = ParseURI(uri, config.DefaultPassword);
    if (!parsed) return base::Fail(std::move(parsed.error()));
    // Exceptions thrown while the core is built or dialled become an ordinary error result, so
    // callers have one way of failing to handle.
    try {
        auto core = std::make_shared<Core>(std::move(*parsed), config);
        if (auto st = core->Dial(); !st) return base::Fail(std::move(st.error()));
        return std::shared_ptr<Connection>(std::make_shared<ConnectionImpl>(std::move(core)));
    } catch (const std::exception& e) {
        return base::Fail(fmt::format("amqp: {}", e.what()));
    }
}

base::Result<std::shared_ptr<Connection>> Dial(std::string_view uri) { return DialConfig(uri, Config{}); }

}  // namespace amqp
