// The parking queue and the parked copies: their arguments, headers, log
// line, and the confirmed publish.
#include "parking/parking.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "log/log.hpp"

namespace parking {
namespace {

// Moves a failing message aside by publishing an annotated copy to a separate queue. Check
// validates the configured name, then Parker::Open prepares a channel, and each Park call builds
// the copy with CopyProperties, publishes it and logs it. Errors are handed back to the caller as
// a status, and nothing here acknowledges the original.
constexpr std::string_view mainQueue = "smtp.login.notify.service";
constexpr std::string_view queueType = "x-queue-type";

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

base::Status Check(const model::Parking* settings) {
    if (settings == nullptr) return {};
    const std::string name = settings->QueueName();
    if (name.empty() || name.size() > 255)
        return base::Fail(fmt::format("parking: queue {} must be 1 to 255 bytes long", base::Quote(name)));
    // A copy sent there would come back to the service as a new message instead of being set
    // aside. The comparison is exact, byte for byte.
    if (name == mainQueue)
        return base::Fail(fmt::format("parking: queue {} is the service's own queue", base::Quote(name)));
    return {};
}

amqp::Table QueueArguments(const amqp::Table& mainQueueArguments) {
    amqp::Table args;
    // Other arguments of the main queue, such as a length limit, are not carried over. Without a
    // queue type the table stays empty and the broker's default applies.
    if (auto it = mainQueueArguments.find(std::string(queueType)); it != mainQueueArguments.end())
        args.emplace(it->first, it->second);
    return args;
}

amqp::Properties CopyProperties(const amqp::Properties& original, std::string_view routingKey,
                                const base::Error& reason, std::int64_t parkedAt,
                                std::optional<std::uint64_t> bodyBytes) {
    amqp::Properties copy = original;
    copy.Headers[std::string(ReasonHeader)] = amqp::FieldValue{reason.Text()};
    copy.Headers[std::string(RoutingKeyHeader)] = amqp::FieldValue{std::string(routingKey)};
    copy.Headers[std::string(ParkedAtHeader)] = amqp::FieldValue{parkedAt};
    // The erase matters for a message parked twice: if its first copy carried a size and this one
    // keeps its body, the old header would wrongly say that the body was left out.
    if (bodyBytes)
        copy.Headers[std::string(BodyBytesHeader)] = amqp::FieldValue{static_cast<std::int64_t>(*bodyBytes)};
    else
        copy.Headers.erase(std::string(BodyBytesHeader));
    return copy;
}

std::string ParkedLine(std::string_view routingKey, std::string_view queue, const base::Error& reason) {
    return fmt::format("message with routing key {} parked in {}: {}", base::Quote(routingKey), base::Quote(queue),
                       reason.Text());
}

base::Result<std::unique_ptr<Parker>> Parker::Open(amqp::Connection& connection, std::string queue,
                                                   const amqp::Table& mainQueueArguments) {
    auto channel = connection.Channel();
    if (!channel) return base::Fail(std::move(channel.error()));
    // The broker refuses to redeclare an existing queue with different arguments, so a parking
    // queue made earlier with another type makes Open fail here.
    if (auto declared = (*channel)->QueueDeclare(queue, {.Durable = true}, QueueArguments(mainQueueArguments));
        !declared)
        return base::Fail(std::move(declared.error()));
    // Confirm mode belongs to the channel and has to be on before Park publishes, as Park waits
    // for the confirm.
    if (auto confirming = (*channel)->Confirm(); !confirming) return base::Fail(std::move(confirming.error()));
    return std::unique_ptr<Parker>(new Parker(std::move(*channel), std::move(queue)));
}

base::Status Parker::Park(std::string_view routingKey, const amqp::Properties& properties, std::string_view body,
                          std::optional<std::uint64_t> bodyBytes, const base::Error& reason) {
    const amqp::Properties copy = CopyProperties(properties, routingKey, reason, unixNow(), bodyBytes);
    // The default exchange, named by the empty text, routes by queue name, so the queue takes the
    // routing key's place; the original key survives only in its header.
    if (auto published = channel->PublishConfirmed("", queue, copy, bodyBytes ? std::string_view() : body);
        !published)
        return base::Fail(std::move(published.error()));
    logging::Print(ParkedLine(routingKey, queue, reason));
    return {};
}

}  // namespace parking
