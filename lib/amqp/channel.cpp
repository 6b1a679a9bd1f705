// The channel's requests: each is encoded here, sent by the connection's I/O
// thread and, unless no-wait, answered by the reply it names. Consumer tags
// for an empty tag are made here too.
#include "amqp/detail/channel.hpp"

#include <fstream>

namespace amqp::detail {
namespace {

// Shared by all channels of the process. Consume increments it before use, so the first generated
// tag carries 1 and two channels can't draw the same number.
std::atomic<std::uint64_t> consumerSequence{0};

// The program's invocation path, as the kernel recorded it.
const std::string& commandName() {
    // Read once, on first use; the initialisation of a local static is thread-safe. The kernel
    // separates arguments with NUL bytes, so getline up to '\0' yields the first one. If the file
    // can't be read, the name stays empty.
    static const std::string name = [] {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string first;
        std::getline(in, first, '\0');
        return first;
    }();
    return name;
}

// Drops the reply's arguments, for requests whose answer says no more than that it came.
base::Status status(const Reply& r) {
    if (!r) return base::Fail(r.error());
    return {};
}

}  // namespace

base::Status ChannelImpl::ExchangeDeclare(std::string_view name, std::string_view kind, const ExchangeOptions& options,
                                          const Table& args) {
    auto a = EncodeExchangeDeclare(name, kind, options, args);
    return status(call(method::ExchangeDeclare, std::move(a), options.NoWait, method::ExchangeDeclareOk));
}

base::Result<Queue> ChannelImpl::QueueDeclare(std::string_view name, const QueueOptions& options, const Table& args) {
    auto a = EncodeQueueDeclare(name, options, args);
    auto r = call(method::QueueDeclare, std::move(a), options.NoWait, method::QueueDeclareOk);
    if (!r) return base::Fail(std::move(r.error()));
    // No declare-ok will come, so the name is the one asked for and both counts stay 0.
    if (options.NoWait) return Queue{.Name = std::string(name)};
    auto ok = DecodeQueueDeclareOk(r->Args);
    if (!ok) return base::Fail(Exception(reason::FrameError, "frame could not be parsed"));
    return Queue{.Name = ok->Queue, .Messages = ok->MessageCount, .Consumers = ok->ConsumerCount};
}

// Key and exchange change places between this signature and EncodeQueueBind. Both are string
// views, so the compiler won't notice a swap.
base::Status ChannelImpl::QueueBind(std::string_view name, std::string_view key, std::string_view exchange,
                                    const BindOptions& options, const Table& args) {
    auto a = EncodeQueueBind(name, exchange, key, options, args);
    return status(call(method::QueueBind, std::move(a), options.NoWait, method::QueueBindOk));
}

base::Status ChannelImpl::Qos(const QosOptions& options) {
    return status(call(method::BasicQos, EncodeQos(options), false, method::BasicQosOk));
}

base::Result<std::shared_ptr<DeliveryStream>> ChannelImpl::Consume(std::string_view queue, std::string_view consumer,
                                                                   const ConsumeOptions& options, const Table& args) {
    std::string tag = consumer.empty() ? MakeConsumerTag(commandName(), ++consumerSequence) : std::string(consumer);
    // Created before the request leaves, so that the I/O thread has a place for the first
    // delivery.
    auto stream = std::make_shared<Stream>(this, core->Held());
    auto a = EncodeConsume(queue, tag, options, args);
    std::uint16_t n = id;
    auto r = core->Call(
        n, method::BasicConsume,
        [n, tag, stream, a = std::move(a)](Core& c) -> base::Status {
            auto st = c.State().Send(n, method::BasicConsume, a);
            // Registered in the same I/O-thread handler that sends the request. That thread also
            // does the reading, so no delivery can be handled before its tag is known.
            if (st) c.Channels()[n].consumers[tag] = stream;
            return st;
        },
        options.NoWait ? std::nullopt : std::optional(method::BasicConsumeOk));
    if (!r) {
        // The tag may already be registered, for instance when the broker answered with something
        // other than consume-ok. The map belongs to the I/O thread, hence the post; find is used
        // because operator[] would create an entry for a channel that is gone.
        core->Post([n, tag](Core& c) {
            auto it = c.Channels().find(n);
            if (it != c.Channels().end()) it->second.consumers.erase(tag);
        });
        stream->End(true, r.error());
        return base::Fail(std::move(r.error()));
    }
    return std::shared_ptr<DeliveryStream>(stream);
}

base::Status ChannelImpl::Close() {
    if (ended->load()) return base::Fail(notOpen());
    std::uint16_t n = id;
    return status(core->Call(
        n, method::ChannelClose, [n](Core& c) { return c.State().CloseChannel(n, 200, ""); },
        method::ChannelCloseOk));
}

// The delivery leaves the prefetch window before the frame leaves: the
// broker may answer the acknowledgement with the next delivery at once.
base::Status ChannelImpl::Ack(std::uint64_t deliveryTag, bool multiple) {
    // Channels without a prefetch tracker have a null pointer here.
    if (unacked) unacked->Settle(deliveryTag, multiple);
    return post(method::BasicAck, EncodeAck(deliveryTag, multiple));
}

base::Status ChannelImpl::Nack(std::uint64_t deliveryTag, const NackOptions& options) {
    // Settled before the frame is sent, for the same reason as in Ack.
    if (unacked) unacked->Settle(deliveryTag, options.Multiple);
    return post(method::BasicNack, EncodeNack(deliveryTag, options));
}

base::Status ChannelImpl::Publish(std::string_view exchange, std::string_view key, const Properties& properties,
                                  std::string_view body) {
    if (auto st = publishable(exchange, key, properties, body.size()); !st) return st;
    std::uint16_t n = id;
    // The strings are copied because the caller's views may be gone by the time the I/O thread
    // runs this. The result is discarded there, which is why publishable runs first.
    core->Post([n, e = std::string(exchange), k = std::string(key), p = properties,
                b = std::string(body)](Core& c) { (void)c.State().Publish(n, e, k, p, b); });
    return {};
}

// The I/O thread would refuse such a publish too, but could not tell the
// caller.
base::Status ChannelImpl::publishable(std::string_view exchange, std::string_view key, const Properties& properties,
                                      std::size_t bodySize) const {
    if (ended->load() || core->Ended()) return base::Fail(notOpen());
    const std::uint32_t frameMax = core->FrameMax();
    if (auto st = FitsFrame("the content header", EncodeContentHeader(classid::Basic, bodySize, properties).size(),
                            frameMax);
        !st)
        return st;
    // The 4 bytes are the class and method numbers, two bytes each, that precede the arguments: 30
    // bytes of arguments are checked as 34.
    return FitsFrame(method::BasicPublish.Name, 4 + EncodePublish(exchange, key).size(), frameMax);
}

// Blocks until the reply, an error or the reply limit. With noWait it returns an empty method once
// the request has been handed to the state machine.
Reply ChannelImpl::call(const method::Id& request, std::string args, bool noWait, const method::Id& reply) {
    if (ended->load()) return base::Fail(notOpen());
    std::uint16_t n = id;
    return core->Call(
        n, request, [n, request, a = std::move(args)](Core& c) { return c.State().Send(n, request, a); },
        noWait ? std::nullopt : std::optional(reply));
}

base::Status ChannelImpl::post(const method::Id& request, std::string args) {
    if (ended->load() || core->Ended()) return base::Fail(notOpen());
    std::string frame;
    AppendMethod(frame, id, request, args);
    bool refused = false;
    // True means the frame was dealt with here: sent, queued or refused. False, as on TLS, means
    // it must go through the state machine.
    if (core->SendDirect(frame, *ended, refused)) {
        if (refused) return base::Fail(notOpen());
        return {};
    }
    std::uint16_t n = id;
    core->Post([n, request, a = std::move(args)](Core& c) { (void)c.State().Send(n, request, a); });
    return {};
}

}  // namespace amqp::detail
