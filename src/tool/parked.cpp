// login-alert-tool parked: lists the messages in the parking queue, oldest
// first, without taking them; with --replay publishes each back to the
// exchange with its original routing key, with --drop removes them.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "amqp/client.hpp"
#include "log/log.hpp"
#include "model/config.hpp"
#include "parking/parking.hpp"
#include "receiver/receiver.hpp"
#include "tool/tool.hpp"

namespace tool {
namespace {

// The queue's contents are handled as one bounded pass: a passive declare reports how many
// messages are waiting, a consumer takes up to that many, and each delivery goes through describe
// and then settle. Settling means printing, publishing or acknowledging, depending on the flags.
// Once the broker is reached, every way out runs through the done lambda, which closes the
// connection. A message not acknowledged by then returns to the queue, so stopping halfway keeps
// the rest. Replay publishes on a second channel of the same connection.
constexpr std::string_view help = R"(Usage: login-alert-tool parked [--replay | --drop] [DIR]

Lists the messages in the parking queue of the service that runs in DIR
(config/config.json: the broker of "rabbit", the queue of "parking", or
smtp.login.notify.service.parked when it names none), oldest first, one line
each: the time it was parked (UTC), its original routing key, its body's
size and the reason it was parked. Nothing is taken from the queue.

  --replay  publish each parked message back to the exchange "corvana" with
            its original routing key (the broker confirms each), then remove
            it from the parking queue; a message parked without its body
            (over the size limit) stays; prints how many were replayed
  --drop    remove every parked message, listing each as it goes

Exit status: 0 done, 1 the broker could not be reached or refused, 2 bad
usage.
)";

constexpr std::string_view exchange = "corvana";
// The wait for each message the queue said it holds.
constexpr auto messageWait = std::chrono::seconds(10);

// What the listing shows of one parked message.
struct ParkedMessage {
    // Its Body is emptied while listing or dropping; only a replay still needs the bytes.
    amqp::Delivery Delivery;
    // Empty when the header is missing or is not a string; settle then refuses to replay the
    // message.
    std::string RoutingKey;
    std::string Reason;
    std::optional<std::int64_t> ParkedAt;
    // Size of the original body: the header's number when the body was not kept, else the length
    // of the body at hand.
    std::uint64_t BodyBytes = 0;
    // Follows from the mere presence of the body-bytes header, whatever the length of the
    // delivered body.
    bool WithoutBody = false;
};

// An absent header and one of another type both give an empty string, so callers can't tell them
// apart.
std::string header(const amqp::Table& headers, std::string_view name) {
    const auto it = headers.find(std::string(name));
    if (it == headers.end()) return "";
    if (const auto* s = std::get_if<std::string>(&it->second.Value)) return *s;
    return "";
}

// The table value is a variant, so the integer may arrive in any width; each integer type is
// widened to 64 bits and other types count as absent.
std::optional<std::int64_t> number(const amqp::Table& headers, std::string_view name) {
    const auto it = headers.find(std::string(name));
    if (it == headers.end()) return std::nullopt;
    return std::visit(
        [](const auto& v) -> std::optional<std::int64_t> {
            using V = std::decay_t<decltype(v)>;
            // bool is excluded by name because is_integral_v is true for it as well.
            if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>)
                return static_cast<std::int64_t>(v);
            else
                return std::nullopt;
        },
        it->second.Value);
}

ParkedMessage describe(amqp::Delivery d) {
    ParkedMessage p;
    // A reference into d, so all header reads, and the body size below, must come before d is
    // moved away at the end.
    const auto& h = d.Properties.Headers;
    p.RoutingKey = header(h, parking::RoutingKeyHeader);
    p.Reason = header(h, parking::ReasonHeader);
    p.ParkedAt = number(h, parking::ParkedAtHeader);
    const auto bodyBytes = number(h, parking::BodyBytesHeader);
    p.WithoutBody = bodyBytes.has_value();
    p.BodyBytes = bodyBytes ? static_cast<std::uint64_t>(*bodyBytes) : d.Body.size();
    p.Delivery = std::move(d);
    return p;
}

std::string timeText(std::optional<std::int64_t> at) {
    // A dash keeps the column filled when there is no time, or when gmtime_r can't represent it.
    if (!at) return "-";
    const std::time_t t = static_cast<std::time_t>(*at);
    std::tm tm{};
    if (::gmtime_r(&t, &tm) == nullptr) return "-";
    // A four-digit year takes 20 characters and the terminator; the rest is room for longer years.
    // Zero seconds gives 1970-01-01T00:00:00Z.
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

std::string lineOf(const ParkedMessage& p) {
    // Escape runs over the finished line because the routing key and the reason are text taken
    // from message headers.
    return logging::Escape(fmt::format("{}  {}  {} bytes{}  {}", timeText(p.ParkedAt), p.RoutingKey, p.BodyBytes,
                                       p.WithoutBody ? " (not kept)" : "", p.Reason));
}

// The original's properties: the copy's without the parking headers.
amqp::Properties original(const amqp::Properties& copy) {
    // Works on a copy, so the delivery keeps its own headers; erasing a header that isn't there
    // does nothing.
    amqp::Properties p = copy;
    for (const auto name : {parking::ReasonHeader, parking::RoutingKeyHeader, parking::ParkedAtHeader,
                            parking::BodyBytesHeader})
        p.Headers.erase(std::string(name));
    return p;
}

// Returns the exit status so that a caller can report and leave in one expression.
int fail(const base::Error& e) {
    fmt::print(stderr, "login-alert-tool parked: {}\n", logging::Escape(e.Text()));
    return Findings;
}

}  // namespace

int Parked(std::span<char* const> args) {
    static constexpr std::string_view flags[] = {"--replay", "--drop"};
    const CommandLine line(args, {}, flags);
    if (line.Error()) return UsageError("parked", *line.Error());
    if (line.Help()) {
        std::fputs(help.data(), stdout);
        return Success;
    }
    const bool replay = line.Has("--replay"), drop = line.Has("--drop");
    if (replay && drop) return UsageError("parked", "--replay and --drop exclude each other");
    // Has to precede UnmarshalConfig, which takes no path and finds the configuration relative to
    // the directory entered.
    if (!Enter("parked", line.Dir())) return BadUsage;

    auto config = model::UnmarshalConfig();
    if (!config) return fail(config.error());
    if (!config->Rabbit) return fail(base::Error("receiver: rabbit connection nil"));
    if (auto valid = receiver::CheckCreds(&*config->Rabbit); !valid) return fail(valid.error());
    const std::string queue =
        config->Parking ? config->Parking->QueueName() : std::string(model::DefaultParkingQueue);

    auto conn = receiver::Dial(*config->Rabbit, amqp::Config{});
    if (!conn) return fail(conn.error());
    // For exits after the dial. In done(fail(...)) the error is printed first, then the connection
    // is closed; the outcome of closing doesn't change the status.
    auto done = [&](int status) {
        (void)(*conn)->Close();
        return status;
    };
    auto channel = (*conn)->Channel();
    if (!channel) return done(fail(channel.error()));
    // Passive means a missing queue is an error instead of being created. The reply also carries
    // the message count that bounds the loop below.
    auto declared = (*channel)->QueueDeclare(queue, {.Passive = true}, {});
    if (!declared) return done(fail(declared.error()));

    std::shared_ptr<amqp::Channel> publisher;
    if (replay) {
        // Confirm mode applies to a whole channel, so publishing gets its own and the consuming
        // channel is left as it is.
        auto opened = (*conn)->Channel();
        if (!opened) return done(fail(opened.error()));
        if (auto st = (*opened)->Confirm(); !st) return done(fail(st.error()));
        publisher = *opened;
    }
    // Replaying and dropping settle each message as it comes, a window at a
    // time; listing takes every message the queue holds now without
    // acknowledging any (keeping none of their bodies), then puts them all
    // back, in their order. So does closing the channel with any not
    // settled.
    if ((replay || drop) && declared->Messages > 0) {
        // Limits unacknowledged deliveries to 100. The listing must go without this limit: it
        // acknowledges nothing, so the broker would stop after the first 100.
        if (auto st = (*channel)->Qos({.PrefetchCount = 100}); !st) return done(fail(st.error()));
    }
    std::size_t seen = 0, replayed = 0, kept = 0;
    // Tag of the newest delivery, empty while nothing has arrived; the listing needs it to hand
    // everything back at once.
    std::optional<std::uint64_t> lastTag;
    auto settle = [&](const ParkedMessage& p) -> base::Status {
        if (!replay) fmt::print("{}\n", lineOf(p));
        if (replay) {
            if (p.WithoutBody || p.RoutingKey.empty()) {
                fmt::print("kept (no body or no routing key to replay): {}\n", lineOf(p));
                // Returning without an acknowledgement is what keeps the message: it goes back to
                // the queue when the channel closes.
                ++kept;
                return {};
            }
            // The publish must be confirmed before the acknowledgement below removes the parked
            // copy. If the connection breaks between the two, the message exists twice rather than
            // not at all.
            if (auto st = publisher->PublishConfirmed(exchange, p.RoutingKey, original(p.Delivery.Properties),
                                                      p.Delivery.Body);
                !st)
                return st;
            ++replayed;
        }
        if (replay || drop) return (*channel)->Ack(p.Delivery.DeliveryTag, false);
        return {};
    };
    if (declared->Messages > 0) {
        auto stream = (*channel)->Consume(queue, "", {}, {});
        if (!stream) return done(fail(stream.error()));
        // The count is a snapshot from the declare, so messages parked during the run, including
        // ones that a replay causes to be parked again, don't prolong the loop.
        while (seen < declared->Messages) {
            auto next = (*stream)->NextUntil(std::chrono::steady_clock::now() + messageWait);
            if (!next) break;
            ++seen;
            // Read before the delivery is moved into describe on the next line.
            lastTag = next->DeliveryTag;
            ParkedMessage p = describe(std::move(*next));
            // Only after describe has recorded the size. Without this a listing would hold each
            // body until its iteration ends for no use.
            if (!replay) p.Delivery.Body = std::string();
            if (auto st = settle(p); !st) return done(fail(st.error()));
        }
    }
    // Multiple covers every unsettled tag up to this one: after three deliveries, a single Nack of
    // tag 3 returns 1, 2 and 3.
    if (!replay && !drop && lastTag)
        (void)(*channel)->Nack(*lastTag, {.Multiple = true, .Requeue = true});
    (void)(*channel)->Close();

    // For a drop, seen is also the number removed, because a failed acknowledgement has already
    // left the function.
    if (replay)
        fmt::print("parked: {} replayed to \"{}\"{}\n", replayed, exchange,
                   kept > 0 ? fmt::format(", {} kept in \"{}\"", kept, queue) : std::string());
    else if (drop)
        fmt::print("parked: {} dropped from \"{}\"\n", seen, queue);
    else
        fmt::print("parked: {} in \"{}\"\n", seen, queue);
    return done(Success);
}

}  // namespace tool
