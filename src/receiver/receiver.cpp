// The broker receiver: set-up of exchange, queue and binding, the consumer
// thread, and the hand-over of the cause that ends the service.
#include "receiver/receiver.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <unistd.h>

#include <fmt/format.h>

#include "amqp/client.hpp"
#include "amqp/uri.hpp"
#include "base/quote.hpp"
#include "log/log.hpp"
#include "model/limits.hpp"
#include "model/one_at_a_time.hpp"
#include "model/telemetry.hpp"
#include "parking/parking.hpp"

namespace receiver {
namespace {

constexpr std::string_view exchangeName = "corvana";
constexpr std::string_view exchangeKind = "topic";
constexpr std::string_view queueName = "smtp.login.notify.service";
constexpr std::string_view bindingKey = "login.#";

using ExitQueue = base::ExitQueue<base::Error>;

// Why a delivery stream ended by itself: the channel's or connection's
// exception when the client knows it.
base::Error streamEnded(amqp::DeliveryStream& stream) {
    if (auto reason = stream.Reason()) return *reason;
    return base::Error("receiver: delivery stream closed");
}

// The failed message, named for the operator who has to find it: routing
// key, delivery tag, redelivered flag and the broker's delivery count.
std::string failedLine(const amqp::Delivery& d) {
    std::string line = fmt::format("message with routing key {} failed: delivery tag {}, redelivered {}",
                                   base::Quote(d.RoutingKey), d.DeliveryTag, d.Redelivered);
    if (auto it = d.Properties.Headers.find("x-delivery-count"); it != d.Properties.Headers.end()) {
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::string>)
                    line += ", x-delivery-count " + base::Quote(v);
                else if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>)
                    line += fmt::format(", x-delivery-count {}", v);
            },
            it->second.Value);
    }
    return line;
}

// Delivered before: the broker's flag, or a quorum queue's count of earlier
// deliveries.
bool redelivered(const amqp::Delivery& d) {
    if (d.Redelivered) return true;
    const auto it = d.Properties.Headers.find("x-delivery-count");
    if (it == d.Properties.Headers.end()) return false;
    return std::visit(
        [](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>)
                return v > 0;
            else
                return false;
        },
        it->second.Value);
}

// Why a message whose body was too large to take in fails: its own failure.
base::Error oversized(const amqp::Delivery& d) {
    return base::Error(base::ErrorKind::Message,
                       fmt::format("receiver: message body of {} bytes is larger than the limit of {} bytes",
                                   d.BodySize, model::MaxEventBytes));
}

// The most memory the bodies of held deliveries kept for parking may take.
// A held delivery past it is kept without its body, and parked without it,
// with its size, as a body over the limit is.
constexpr std::size_t maxKeptBodyBytes = std::size_t{16} << 20;

// Settles held deliveries on the channel they came on. With parking, it
// keeps what a parked copy of each held delivery needs until it is settled.
// Safe from any thread: with delivery sessions, a session settles the
// message its mail stood for. A delivery being taken (between `Taking` and
// `Keep` or `Taken`) is settled by another thread only once it is kept, so
// that a mail that ended before the consumer thread kept its message still
// finds it.
class ChannelSettler final : public model::Settler {
public:
    ChannelSettler(amqp::Acknowledger& c, parking::Parker* p) : channel(&c), parker(p) {}
    base::Status Ack(std::uint64_t tag) override {
        forget(tag);
        return channel->Ack(tag, false);
    }
    base::Status Requeue(std::uint64_t tag) override {
        forget(tag);
        return channel->Nack(tag, {.Requeue = true});
    }
    bool Parks() const override { return parker != nullptr; }
    base::Status Park(std::uint64_t tag, const base::Error& reason) override {
        if (parker == nullptr) return model::Settler::Park(tag, reason);
        std::optional<Kept> k;
        {
            std::unique_lock lock(mutex);
            waitKept(lock, tag);
            if (const auto it = kept.find(tag); it != kept.end()) k = it->second;
        }
        if (!k) return model::Settler::Park(tag, reason);
        {
            // One copy at a time on the parking channel.
            std::lock_guard publishing(parkMutex);
            if (auto parked = parker->Park(k->RoutingKey, k->Properties, k->Body, k->BodyBytes, reason); !parked)
                return parked;
        }
        return Ack(tag);
    }
    // The consumer thread is about to hand delivery `tag` to the consumer.
    void Taking(std::uint64_t tag) {
        std::lock_guard lock(mutex);
        taking = tag;
        consumerThread = std::this_thread::get_id();
    }
    // The consumer did not hold it.
    void Taken() {
        {
            std::lock_guard lock(mutex);
            taking.reset();
        }
        keptOne.notify_all();
    }
    // Keeps a held delivery for `Park`; its body moves in.
    void Keep(amqp::Delivery& d, std::string&& body) {
        {
            std::lock_guard lock(mutex);
            taking.reset();
            if (parker != nullptr) {
                Kept k{.RoutingKey = d.RoutingKey, .Properties = std::move(d.Properties), .Body = {}, .BodyBytes = {}};
                if (keptBytes + body.size() <= maxKeptBodyBytes) {
                    keptBytes += body.size();
                    k.Body = std::move(body);
                } else {
                    k.BodyBytes = body.size();
                }
                kept.insert_or_assign(d.DeliveryTag, std::move(k));
            }
        }
        keptOne.notify_all();
    }

private:
    struct Kept {
        std::string RoutingKey;
        amqp::Properties Properties;
        std::string Body;
        std::optional<std::uint64_t> BodyBytes;  // set when the body was not kept
    };
    // Another thread waits while the consumer thread still takes `tag`.
    void waitKept(std::unique_lock<std::mutex>& lock, std::uint64_t tag) {
        if (std::this_thread::get_id() == consumerThread) return;
        keptOne.wait(lock, [&] { return taking != tag; });
    }
    void forget(std::uint64_t tag) {
        std::unique_lock lock(mutex);
        waitKept(lock, tag);
        const auto it = kept.find(tag);
        if (it == kept.end()) return;
        keptBytes -= it->second.Body.size();
        kept.erase(it);
    }

    amqp::Acknowledger* channel;
    parking::Parker* parker;
    std::mutex mutex;
    std::condition_variable keptOne;
    std::optional<std::uint64_t> taking;
    std::thread::id consumerThread;
    std::map<std::uint64_t, Kept> kept;
    std::size_t keptBytes = 0;
    std::mutex parkMutex;
};

// A failed delivery that is parked: copied to the parking queue, then
// acknowledged. A body over the limit was never read: its copy has none.
base::Status parkFailed(parking::Parker& parker, amqp::Delivery& d, std::string_view body, const base::Error& reason) {
    const std::optional<std::uint64_t> bodyBytes = d.Oversized ? std::optional(d.BodySize) : std::nullopt;
    if (auto parked = parker.Park(d.RoutingKey, d.Properties, body, bodyBytes, reason); !parked) return parked;
    // The handler never saw a body over the limit, nor counted it.
    if (d.Oversized) model::telemetry::EventHandled("", model::telemetry::Outcome::Parked);
    if (d.Acknowledger == nullptr) return base::Fail("delivery not initialized");
    return d.Acknowledger->Ack(d.DeliveryTag, false);
}

// The consumer thread: each delivery goes to the consumer; one it processed
// is acknowledged at once, one it held is the consumer's to settle, one it
// failed is rejected back to the queue. Before each wait, what the consumer
// has due is done, and the wait ends when the next thing falls due.
// It holds the channel (the deliveries' acknowledger) while it may still
// acknowledge, and lets go of it before handing its cause over, so that the
// connection ends with `Start`'s closes rather than on this thread. It
// reports to `progress` (when given) what it is doing.
void consume(std::shared_ptr<amqp::Channel> channel, std::shared_ptr<amqp::DeliveryStream> stream,
             std::shared_ptr<model::Consumer> consumer, std::shared_ptr<ExitQueue> exit, base::Progress* progress,
             std::shared_ptr<parking::Parker> parker) {
    logging::Print("waiting for the messages..");
    if (progress != nullptr) progress->Attach();
    auto handOver = [&](base::Error cause) {
        if (progress != nullptr) progress->Detach();
        stream.reset();
        channel.reset();
        parker.reset();
        exit->Send(std::move(cause));
    };
    ChannelSettler settle(*channel, parker.get());
    amqp::Delivery delivery;
    model::Delivery message;
    for (;;) {
        if (auto ticked = consumer->Tick(settle); !ticked) {
            handOver(std::move(ticked.error()));
            return;
        }
        const auto due = consumer->Due();
        if (progress != nullptr) progress->Idle();
        auto next = due ? stream->NextUntil(*due) : stream->Next();
        if (progress != nullptr && next) progress->Busy();
        if (!next) {
            if (due && !stream->Ended()) continue;
            // Left alone, the service would go on running without consuming;
            // ending it lets the supervisor start it again.
            handOver(streamEnded(*stream));
            return;
        }
        delivery = std::move(*next);
        // The handler's view: routing key, body and tag. The body moves
        // over; the rest stays here to acknowledge or reject the message.
        message.RoutingKey = delivery.RoutingKey;
        message.Body = std::move(delivery.Body);
        message.Tag = delivery.DeliveryTag;
        message.Redelivered = redelivered(delivery);

        // A body over the limit was never read: the message fails without
        // reaching the consumer.
        settle.Taking(delivery.DeliveryTag);
        auto taken = delivery.Oversized ? base::Result<model::Outcome>(base::Fail(oversized(delivery)))
                                        : consumer->Take(message, settle);
        if (!taken || *taken != model::Outcome::Held) settle.Taken();
        if (!taken && parker && taken.error().Is(base::ErrorKind::Message)) {
            if (auto parked = parkFailed(*parker, delivery, message.Body, taken.error()); parked) continue;
            else taken = base::Fail(std::move(parked.error()));
        }
        if (!taken) {
            logging::Print(failedLine(delivery));
            if (delivery.Acknowledger != nullptr)
                (void)delivery.Acknowledger->Nack(delivery.DeliveryTag, {.Requeue = true});
            handOver(std::move(taken.error()));
            return;
        }
        if (*taken == model::Outcome::Held) {
            settle.Keep(delivery, std::move(message.Body));
            continue;
        }

        const base::Status acked = delivery.Acknowledger != nullptr
                                       ? delivery.Acknowledger->Ack(delivery.DeliveryTag, false)
                                       : base::Status(base::Fail("delivery not initialized"));
        if (!acked) {
            handOver(acked.error());
            return;
        }
    }
}

}  // namespace

RabbitReceiver::RabbitReceiver(const Connection& c, amqp::Config clientConfig, base::Progress* watched,
                               const model::Parking* parkingSettings)
    : connectionCreds(&c),
      exit(std::make_shared<ExitQueue>()),
      client(std::move(clientConfig)),
      progress(watched),
      parking(parkingSettings) {
    client.MaxBodySize = model::MaxEventBytes;
    client.MaxBacklogBytes = model::MaxBacklogBytes;
    client.OnReadPause = [](bool paused) { model::telemetry::BrokerReadPaused(paused); };
}

base::Result<std::shared_ptr<amqp::Connection>> Dial(const Connection& c, const amqp::Config& client) {
    if (auto uri = amqp::ParseURI(c.Host); !uri) return base::Fail(std::move(uri.error()));
    auto first = amqp::DialConfig(c.Host, client);
    if (first || c.Hosts.empty()) return first;
    auto attemptFailed = [](const std::string& uri, const base::Error& e) {
        logging::Print(fmt::format("could not connect to {}: {}", amqp::MaskedURI(uri), e.Text()));
    };
    attemptFailed(c.Host, first.error());
    for (const auto& uri : c.Hosts) {
        auto next = amqp::DialConfig(uri, client);
        if (next) return next;
        attemptFailed(uri, next.error());
    }
    return first;
}

base::Status CheckPresent(const Connection* c) {
    if (c == nullptr) return base::Fail("receiver: rabbit connection nil");
    return {};
}

base::Status CheckCreds(const Connection* c) {
    if (c == nullptr || !c->IsValid()) return base::Fail("receiver: connection creds not valid");
    return {};
}

base::Status RabbitReceiver::Start(model::HandleFunc handle) {
    return run(std::make_shared<model::OneAtATime>(std::move(handle)));
}

base::Status RabbitReceiver::StartWith(model::Consumer& consumer) {
    // The consumer outlives the consumer thread (the service never destroys
    // its components): a non-owning handle.
    return run(std::shared_ptr<model::Consumer>(&consumer, [](model::Consumer*) {}));
}

base::Status RabbitReceiver::run(std::shared_ptr<model::Consumer> consumer) {
    if (auto valid = CheckCreds(connectionCreds); !valid) return base::Fail(std::move(valid.error()));
    if (auto st = CheckSettings(*connectionCreds); !st) return base::Fail(std::move(st.error()));
    auto queueArguments = QueueArgumentsTable(*connectionCreds);
    if (!queueArguments) return base::Fail(std::move(queueArguments.error()));

    logging::Print("reciever trying to connect to the rabbitMQ server");
    auto dialed = Dial(*connectionCreds, client);
    if (!dialed) return base::Fail(std::move(dialed.error()));
    logging::Print("connected");
    model::telemetry::BrokerConnected(true);
    const std::shared_ptr<amqp::Connection> conn = *dialed;
    std::shared_ptr<amqp::Channel> channel;

    // Every way out from here: close the channel (once open), then the
    // connection, ignoring both results.
    auto finish = [&](base::Error cause) -> base::Status {
        model::telemetry::BrokerConnected(false);
        model::telemetry::BrokerReadPaused(false);
        if (channel) (void)channel->Close();
        (void)conn->Close();
        return base::Fail(std::move(cause));
    };

    auto opened = conn->Channel();
    if (!opened) return finish(opened.error());
    channel = *opened;

    logging::Print("connecting to the exchange");
    if (auto st = channel->ExchangeDeclare(exchangeName, exchangeKind, {.Durable = true}, {}); !st)
        return finish(st.error());

    logging::Print("connecting or creating a queue 'smtp.login.notify.service'");
    auto queue = channel->QueueDeclare(queueName, {.Durable = true}, *queueArguments);
    if (!queue) return finish(queue.error());

    logging::Print("binding queue..");
    if (auto st = channel->QueueBind(queue->Name, bindingKey, exchangeName, {}, {}); !st)
        return finish(st.error());

    std::shared_ptr<parking::Parker> parker;
    if (parking != nullptr) {
        auto parkingQueue = parking::Parker::Open(*conn, parking->QueueName(), *queueArguments);
        if (!parkingQueue) return finish(parkingQueue.error());
        parker = std::move(*parkingQueue);
    }

    if (auto st = channel->Qos({.PrefetchCount = consumer->Prefetch()}); !st) {
        logging::Print("basic.qos: " + st.error().Text());
        _exit(1);
    }

    // The client makes the consumer tag; acknowledgements are manual.
    auto stream = channel->Consume(queue->Name, "", {.AutoAck = false}, {});
    if (!stream) return finish(stream.error());

    try {
        std::thread(consume, channel, *stream, std::move(consumer), exit, progress, std::move(parker)).detach();
    } catch (const std::exception& e) {
        return finish(base::Error(std::string("receiver: ") + e.what()));
    }

    return finish(exit->Receive());
}

base::Status RabbitReceiver::Stop() {
    exit->Send(model::StopCause());
    return {};
}

std::unique_ptr<model::Receiver> New(const Connection* c, base::Progress* progress, const model::Parking* parking) {
    logging::Print("building reciever..");
    if (auto present = CheckPresent(c); !present) {
        logging::WriteRaw(present.error().Text());
        _exit(2);
    }
    return std::make_unique<RabbitReceiver>(*c, amqp::Config{}, progress, parking);
}

}  // namespace receiver
