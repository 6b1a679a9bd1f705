// The AMQP 0-9-1 connection state machine (no I/O).
#include "amqp/detail/machine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace amqp {
namespace {

// Before tuning, frames up to this size are accepted (connection.start
// carries the broker's properties, which may exceed the 4 KiB minimum).
constexpr std::uint32_t untunedFrameMax = 128 * 1024;
// Channel limit agreed when the broker proposes 0, which in connection.tune means that it sets no
// limit.
constexpr std::uint16_t defaultChannelMax = 2047;
constexpr std::string_view parseFailure = "frame could not be parsed";

// Compares whole space-separated words rather than searching for a substring, because "AMQPLAIN"
// ends in "PLAIN" and is a different mechanism. "AMQPLAIN PLAIN" matches on its second word, and
// "AMQPLAIN" alone gives false.
bool offersPlain(std::string_view mechanisms) {
    while (!mechanisms.empty()) {
        auto space = mechanisms.find(' ');
        auto word = mechanisms.substr(0, space);
        if (word == "PLAIN") return true;
        // The last word has no space after it. Without this exit, npos + 1 would wrap to 0,
        // nothing would be removed and the loop would never finish.
        if (space == std::string_view::npos) break;
        mechanisms.remove_prefix(space + 1);
    }
    return false;
}

}  // namespace

Machine::Machine(ClientSettings s) : settings(std::move(s)) {}

// Queues the protocol header that opens the conversation. A second call changes nothing, since the
// state has already left Initial.
void Machine::Begin() {
    if (state != State::Initial) return;
    // The length is passed explicitly because the header holds zero bytes, and a plain C string
    // would stop after "AMQP".
    output.append("AMQP\x00\x00\x09\x01", 8);
    state = State::AwaitStart;
}

// Takes bytes in pieces of whatever size the transport delivers and handles each frame that is
// complete. Returns the number of frames handled. Bytes that come before Begin or after the end
// are dropped and give 0.
std::size_t Machine::Feed(std::string_view bytes) {
    if (state == State::Ended || state == State::Initial) return 0;
    decoder.Append(bytes);
    std::size_t frames = 0;
    // The state is tested again on each round because handling a frame can end the connection, and
    // the frames behind it must then be left alone.
    while (state != State::Ended) {
        // Read anew for each frame: one call may carry connection.tune and what follows it, and
        // the agreed limit applies from AwaitOpenOk on.
        std::uint32_t limit = state == State::AwaitStart || state == State::AwaitTune ? untunedFrameMax
                                                                                      : tuning.FrameMax;
        auto next = decoder.Next(limit);
        if (!next) {
            // A frame over the agreed frame-max: the broker is told why.
            if (decoder.TooLarge() && state == State::Open)
                end(reason::FrameError, next.error().Text(), true);
            else
                TransportFailed(next.error().Text());
            break;
        }
        // A good result without a frame means that the rest has not arrived yet. The decoder keeps
        // the part it has for the next Feed.
        if (!*next) break;
        ++frames;
        frame(**next);
    }
    return frames;
}

// Ends the connection without sending connection.close. What the failure means depends on how far
// the handshake got: while waiting for tune it is reported as refused credentials, and while
// waiting for open-ok as a refused virtual host. In both cases the caller's text is dropped. In
// the other states the text is kept under the FrameError code.
void Machine::TransportFailed(std::string_view text) {
    switch (state) {
        case State::Ended:
            return;
        case State::AwaitTune:
            end(reason::AccessRefused, reason::Credentials, false);
            return;
        case State::AwaitOpenOk:
            end(reason::AccessRefused, reason::Vhost, false);
            return;
        default:
            end(reason::FrameError, text, false);
    }
}

// Needs both the connection and the channel to be open, so as soon as Close has moved the
// connection to Closing, this is false for all its channels and Send and Publish refuse.
bool Machine::ChannelOpen(std::uint16_t channel) const {
    auto it = channels.find(channel);
    return state == State::Open && it != channels.end() && it->second.state == ChannelState::Open;
}

// Hands out shared ownership, so the holder can go on using the set after endChannel has erased
// the channel. Null when the channel is unknown.
std::shared_ptr<Unacked> Machine::Unacknowledged(std::uint16_t channel) const {
    auto it = channels.find(channel);
    return it == channels.end() ? nullptr : it->second.unacked;
}

// The set has a lock of its own because it is shared beyond the machine through Unacknowledged.
void Unacked::Add(std::uint64_t deliveryTag) {
    std::lock_guard lock(mutex);
    tags.insert(deliveryTag);
}

void Unacked::Settle(std::uint64_t deliveryTag, bool multiple) {
    std::lock_guard lock(mutex);
    // With multiple, every tag up to and including the given one goes: from 3, 5 and 8, settling 5
    // leaves 8. Without it, only the tag itself goes, and an unknown tag changes nothing.
    if (multiple)
        tags.erase(tags.begin(), tags.upper_bound(deliveryTag));
    else
        tags.erase(deliveryTag);
}

std::size_t Unacked::Count() const {
    std::lock_guard lock(mutex);
    return tags.size();
}

// Sorts frames by channel. Channel 0 belongs to the connection itself, and the other numbers reach
// channelFrame only if the connection is past its handshake and not closing.
void Machine::frame(const Frame& f) {
    if (f.Channel == 0) {
        channelZero(f);
        return;
    }
    // Until the connection is open, the broker may speak on channel 0 only. A frame on another
    // channel counts as a failure of the current handshake stage.
    switch (state) {
        case State::AwaitStart:
        case State::AwaitTune:
        case State::AwaitOpenOk:
            TransportFailed(reason::Frame);
            return;
        case State::Closing:
            return;  // after connection.close only close/close-ok matter
        default:
            break;
    }
    auto it = channels.find(f.Channel);
    // Numbers enter the map in OpenChannel and leave it in endChannel, so a frame for an unknown
    // number ends the whole connection.
    if (it == channels.end()) {
        end(reason::ChannelError, reason::NotOpen, true);
        return;
    }
    channelFrame(it->second, f.Channel, f);
}

// Channel 0 carries methods and heartbeats, never content. During the handshake methods go to
// handshake, and afterwards close and close-ok are dealt with here.
void Machine::channelZero(const Frame& f) {
    if (f.Type == FrameHeartbeat) return;
    if (f.Type != FrameMethod) {
        if (state == State::AwaitStart || state == State::AwaitTune || state == State::AwaitOpenOk)
            TransportFailed(reason::Frame);
        else
            end(reason::UnexpectedFrame, reason::Frame, true);
        return;
    }
    auto m = DecodeMethod(f.Payload);
    if (!m) {
        TransportFailed(parseFailure);
        return;
    }
    if (state == State::AwaitStart || state == State::AwaitTune || state == State::AwaitOpenOk) {
        handshake(*m);
        return;
    }
    // This also covers a close from the broker that crosses our own. The close-ok is queued before
    // end, so output still holds bytes to be written when the state is already Ended.
    if (m->Is(method::ConnectionClose)) {  // connection.close
        auto c = DecodeClose(m->Args);
        AppendMethod(output, 0, method::ConnectionCloseOk, {});
        if (!c)
            end(reason::FrameError, parseFailure, false);
        else
            end(c->ReplyCode, c->ReplyText, false);
        return;
    }
    if (m->Is(method::ConnectionCloseOk)) {  // connection.close-ok
        // A close-ok that answers no close of ours is ignored.
        if (state == State::Closing) {
            // The order matters to whoever reads the events: the reply that confirms the close
            // comes first, then the end of the connection.
            emit(event::Reply{0, std::move(*m)});
            end(reason::ChannelError, reason::NotOpen, false);
        }
        return;
    }
    if (m->Is(method::ConnectionBlocked) || m->Is(method::ConnectionUnblocked)) return;
    emit(event::Reply{0, std::move(*m)});
}

// Takes one step of the handshake for each method: start is answered by start-ok, tune by tune-ok
// and open, and open-ok makes the connection usable. Any other method ends the connection with the
// error of the stage it arrived in.
void Machine::handshake(const Method& m) {
    if (m.Is(method::ConnectionClose)) {  // the broker refuses: close-ok, then the stage's error
        auto c = DecodeClose(m.Args);
        AppendMethod(output, 0, method::ConnectionCloseOk, {});
        // Only a refusal at the first stage keeps the broker's own code and text. Later,
        // TransportFailed replaces them with the refused credentials or virtual host.
        if (state == State::AwaitStart)
            end(c ? c->ReplyCode : reason::FrameError, c ? std::string_view(c->ReplyText) : parseFailure, false);
        else
            TransportFailed(c ? std::string_view(c->ReplyText) : parseFailure);
        return;
    }
    switch (state) {
        case State::AwaitStart: {
            if (!m.Is(method::ConnectionStart)) {
                end(reason::CommandInvalid, reason::Command, false);
                return;
            }
            auto start = DecodeConnectionStart(m.Args);
            if (!start) {
                end(reason::FrameError, start.error().Text(), false);
                return;
            }
            if (!offersPlain(start->Mechanisms)) {
                end(reason::AccessRefused, reason::NoMechanism, false);
                return;
            }
            // A nested table is held through a shared pointer, because FieldValue cannot contain
            // by value a map of its own type.
            auto capabilities = std::make_shared<Table>();
            (*capabilities)["connection.blocked"] = FieldValue{true};
            (*capabilities)["consumer_cancel_notify"] = FieldValue{true};
            Table props;
            props["product"] = FieldValue{settings.Product};
            props["version"] = FieldValue{settings.Version};
            props["capabilities"] = FieldValue{capabilities};
            // The PLAIN response is an empty authorization identity, a zero byte, the user name, a
            // zero byte and the password. For user "u" and password "p" that is four bytes: 0, u,
            // 0, p.
            std::string response;
            response.push_back('\0');
            response += settings.Username;
            response.push_back('\0');
            response += settings.Password;
            AppendMethod(output, 0, method::ConnectionStartOk, EncodeStartOk(props, "PLAIN", response, settings.Locale));
            state = State::AwaitTune;
            return;
        }
        case State::AwaitTune: {
            // A method other than tune and a tune that cannot be decoded both leave this empty and
            // are handled alike.
            auto tune = m.Is(method::ConnectionTune) ? DecodeConnectionTune(m.Args) : std::nullopt;
            if (!tune) {
                TransportFailed(reason::Command);
                return;
            }
            tuning.ChannelMax = tune->ChannelMax == 0 ? defaultChannelMax : tune->ChannelMax;
            // A finite frame-max always: the broker's, unless it proposes
            // none (0) or more than we take.
            tuning.FrameMax = tune->FrameMax == 0 || tune->FrameMax > settings.FrameMax ? settings.FrameMax
                                                                                         : tune->FrameMax;
            // The smaller of the two heartbeats wins, where 0 from the broker means that it has no
            // wish. With 10 in the settings, a proposal of 60 gives 10, 5 gives 5 and 0 gives 10.
            tuning.Heartbeat = settings.Heartbeat;
            if (tune->Heartbeat != 0 && tune->Heartbeat < tuning.Heartbeat) tuning.Heartbeat = tune->Heartbeat;
            AppendMethod(output, 0, method::ConnectionTuneOk,
                         EncodeTuneOk(tuning.ChannelMax, tuning.FrameMax, tuning.Heartbeat));
            // Open follows at once, since the broker does not answer tune-ok. The order in output
            // is fixed: tune-ok has to come before open.
            AppendMethod(output, 0, method::ConnectionOpen, EncodeConnectionOpen(settings.Vhost));
            state = State::AwaitOpenOk;
            return;
        }
        case State::AwaitOpenOk:
            if (!m.Is(method::ConnectionOpenOk)) {
                TransportFailed(reason::Command);
                return;
            }
            state = State::Open;
            emit(event::Opened{});
            return;
        default:
            return;
    }
}

// Enforces the order of frames within one channel: a method that carries content, then one header,
// then body frames until the announced size is reached. The progress is kept in the Channel, so
// the contents of different channels may be interleaved.
void Machine::channelFrame(Channel& ch, std::uint16_t number, const Frame& f) {
    if (f.Type == FrameHeartbeat) return;
    // After our channel.close, the broker may still send what it had under way. Content and other
    // methods are dropped, and only a close-ok or a close from the broker ends the channel.
    if (ch.state == ChannelState::Closing) {
        if (f.Type != FrameMethod) return;
        auto m = DecodeMethod(f.Payload);
        if (!m) {
            end(reason::FrameError, parseFailure, true);
            return;
        }
        if (m->Is(method::ChannelCloseOk)) {  // our close is confirmed
            emit(event::Reply{number, std::move(*m)});
            endChannel(number, reason::ChannelError, reason::NotOpen);
        } else if (m->Is(method::ChannelClose)) {
            // Both sides closed at the same time. The broker's close is answered, and its code and
            // text become the reason for the end.
            auto c = DecodeClose(m->Args);
            AppendMethod(output, number, method::ChannelCloseOk, {});
            if (c)
                endChannel(number, c->ReplyCode, c->ReplyText);
            else
                endChannel(number, reason::FrameError, parseFailure);
        }
        return;
    }
    switch (f.Type) {
        case FrameMethod: {
            // A new method may not start while the content of the previous one is incomplete.
            if (ch.awaitingHeader || ch.awaitingBody) {
                end(reason::UnexpectedFrame, reason::Frame, true);
                return;
            }
            auto m = DecodeMethod(f.Payload);
            if (!m) {
                end(reason::FrameError, parseFailure, true);
                return;
            }
            channelMethod(ch, number, std::move(*m));
            return;
        }
        case FrameHeader: {
            if (!ch.awaitingHeader) {
                end(reason::UnexpectedFrame, reason::Frame, true);
                return;
            }
            auto h = DecodeContentHeader(f.Payload);
            if (!h) {
                end(reason::FrameError, h.error().Text(), true);
                return;
            }
            ch.awaitingHeader = false;
            // Counts the body bytes still to come, also for content that is dropped, because only
            // this count tells where the content ends.
            ch.remaining = h->BodySize;
            if (!ch.discard) {
                ch.delivery.Properties = std::move(h->Properties);
                ch.delivery.BodySize = h->BodySize;
                if (h->BodySize > settings.MaxBodySize) {
                    // Handed over now, for the consumer to reject; the
                    // body that follows is counted and dropped.
                    ch.delivery.Oversized = true;
                    emit(event::Deliver{number, std::move(ch.delivery)});
                    // The delivery was moved from, so it is replaced by a fresh one before the
                    // channel uses it again.
                    ch.delivery = amqp::Delivery{};
                    ch.discard = true;
                } else {
                    // Reserves at most 1 MiB (1 << 20 bytes) on the strength of the announced size
                    // alone. A 3 MiB body starts with 1 MiB and grows as its frames arrive.
                    ch.delivery.Body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(h->BodySize, 1u << 20)));
                }
            }
            // No body frame follows a size of 0, so the content is complete with its header.
            // Waiting for a body would make the channel's next method look out of order.
            if (ch.remaining == 0)
                finishContent(ch, number);
            else
                ch.awaitingBody = true;
            return;
        }
        case FrameBody: {
            // The size is checked before the subtraction below, as remaining is unsigned and would
            // wrap. With 10 bytes to come, a frame of 12 ends the connection.
            if (!ch.awaitingBody || f.Payload.size() > ch.remaining) {
                end(reason::UnexpectedFrame, reason::Frame, true);
                return;
            }
            if (!ch.discard) ch.delivery.Body.append(f.Payload);
            ch.remaining -= f.Payload.size();
            if (ch.remaining == 0) finishContent(ch, number);
            return;
        }
        default:
            end(reason::UnexpectedFrame, reason::Frame, true);
    }
}

// Handles the methods that change the channel or need an answer. What is left, including open-ok
// and qos-ok after their effect here, is passed on as a Reply event.
void Machine::channelMethod(Channel& ch, std::uint16_t number, Method m) {
    if (m.Is(method::ChannelClose)) {  // from the broker
        auto c = DecodeClose(m.Args);
        AppendMethod(output, number, method::ChannelCloseOk, {});
        if (c)
            endChannel(number, c->ReplyCode, c->ReplyText);
        else
            endChannel(number, reason::FrameError, parseFailure);
        return;
    }
    if (m.Is(method::ChannelOpenOk) && ch.state == ChannelState::Opening) ch.state = ChannelState::Open;
    // Replies come in the order of the requests, so the oldest basic.qos sent is the one
    // confirmed. Its prefetch count takes effect only now, not when it was sent.
    if (m.Is(method::BasicQosOk) && !ch.qosSent.empty()) {
        const QosOptions q = ch.qosSent.front();
        ch.qosSent.pop_front();
        (q.Global ? ch.channelPrefetch : ch.consumerPrefetch) = q.PrefetchCount;
    }
    if (m.Is(method::ChannelFlow)) {
        // Arguments that cannot be decoded are answered as if the flow were active.
        auto active = DecodeFlow(m.Args);
        AppendMethod(output, number, method::ChannelFlowOk, EncodeFlowOk(active.value_or(true)));
        return;
    }
    if (m.Is(method::BasicDeliver)) {
        auto d = DecodeBasicDeliver(m.Args);
        if (!d) {
            end(reason::FrameError, parseFailure, true);
            return;
        }
        // Deliveries to a consumer with AutoAck are never acknowledged, so they neither count
        // against the window nor enter the set of open tags.
        if (!ch.autoAck.contains(d->ConsumerTag)) {
            if (auto limit = window(ch)) {
                const std::size_t held = ch.unacked->Count();
                // The count is taken before this delivery is added. With a limit of 10, the tenth
                // delivery sees 9 held and passes, while an eleventh sees 10 and ends the
                // connection.
                if (held >= *limit) {
                    end(reason::CommandInvalid,
                        fmt::format("basic.deliver beyond the prefetch window: {} unacknowledged, prefetch-count {}",
                                    held, *limit),
                        true);
                    return;
                }
                // Tags are recorded only while a limit applies. This happens at the method frame,
                // so a delivery counts before its content has arrived.
                ch.unacked->Add(d->DeliveryTag);
            }
        }
        // Starts a new delivery from the method's fields. The header adds properties and size, the
        // body frames add the bytes, and finishContent hands it over.
        ch.delivery = amqp::Delivery{};
        ch.delivery.ConsumerTag = std::move(d->ConsumerTag);
        ch.delivery.DeliveryTag = d->DeliveryTag;
        ch.delivery.Redelivered = d->Redelivered;
        ch.delivery.Exchange = std::move(d->Exchange);
        ch.delivery.RoutingKey = std::move(d->RoutingKey);
        ch.awaitingHeader = true;
        ch.discard = false;
        return;
    }
    if (m.Is(method::BasicReturn)) {  // reported; its content is read and dropped
        // The content of a returned message has to be read in full although nobody receives it, or
        // its header would be taken for an unexpected frame.
        ch.awaitingHeader = true;
        ch.discard = true;
        emit(event::Reply{number, std::move(m)});
        return;
    }
    if (m.Is(method::BasicCancel)) {  // from the broker
        auto c = DecodeBasicCancel(m.Args);
        if (!c) {
            end(reason::FrameError, parseFailure, true);
            return;
        }
        // With NoWait the broker expects no cancel-ok. The event is emitted either way.
        if (!c->NoWait) AppendMethod(output, number, method::BasicCancelOk, EncodeCancelOk(c->ConsumerTag));
        emit(event::Cancel{number, std::move(c->ConsumerTag)});
        return;
    }
    emit(event::Reply{number, std::move(m)});
}

// Makes the channel ready for its next method. Dropped content yields no event here: a returned
// message was reported by its method, and an oversized one was handed over at its header.
void Machine::finishContent(Channel& ch, std::uint16_t number) {
    ch.awaitingHeader = ch.awaitingBody = false;
    if (ch.discard) {
        ch.discard = false;
        return;
    }
    emit(event::Deliver{number, std::move(ch.delivery)});
    ch.delivery = amqp::Delivery{};
}

// Gives the number of unacknowledged deliveries the broker may have outstanding on the channel, or
// nothing if there is no limit. The consumers' windows add up, and a channel-wide prefetch caps
// the sum: two consumers started at 10 each give 20, and a channel prefetch of 15 lowers that to
// 15. One consumer without a limit cancels the sum but not the cap.
std::optional<std::size_t> Machine::window(const Channel& ch) {
    std::optional<std::size_t> limit;
    if (ch.consumerWindow > 0 && !ch.unlimitedConsumer) limit = ch.consumerWindow;
    if (ch.channelPrefetch > 0) limit = std::min<std::size_t>(limit.value_or(ch.channelPrefetch), ch.channelPrefetch);
    return limit;
}

// Reads our own outgoing requests to keep the figures that window and basic.deliver rely on.
// Arguments that cannot be decoded leave those figures unchanged.
void Machine::sending(Channel& ch, const method::Id& id, std::string_view args) {
    if (id == method::BasicQos) {
        if (auto q = DecodeQos(args)) ch.qosSent.push_back(*q);
    } else if (id == method::BasicConsume) {
        auto c = DecodeConsume(args);
        // A consumer takes the per-consumer prefetch confirmed by the time it is started. A later
        // basic.qos does not change what it has already added to consumerWindow.
        if (!c) return;
        if (c->Options.AutoAck)
            ch.autoAck.insert(c->ConsumerTag);
        else if (ch.consumerPrefetch == 0)
            ch.unlimitedConsumer = true;
        else
            ch.consumerWindow += ch.consumerPrefetch;
    } else if (id == method::BasicAck || id == method::BasicNack) {
        // A tag counts as settled once the acknowledgement is queued, since the broker sends no
        // reply to it.
        if (auto a = DecodeAck(args)) ch.unacked->Settle(a->DeliveryTag, a->Multiple);
    }
}

base::Status FitsFrame(std::string_view what, std::size_t payload, std::uint32_t frameMax) {
    // The limit applies to the whole frame, header and end marker included. A frame of exactly
    // frame-max bytes still fits.
    const std::size_t whole = payload + FrameOverhead;
    if (whole <= frameMax) return {};
    if (what.empty()) what = "the method";
    return base::Fail(fmt::format("amqp: {} would be a frame of {} bytes, over the frame-max of {} agreed with the broker",
                                  what, whole, frameMax));
}

base::Status Machine::fits(std::string_view what, std::size_t payload) const {
    // The agreed limit is known only after tune, which holds for the callers here because they
    // check ChannelOpen first.
    return FitsFrame(what, payload, tuning.FrameMax);
}

// Deliveries not yet handed over go with their channel or connection: they
// could not be acknowledged any more, and the broker delivers them again.
void Machine::end(int code, std::string_view text, bool sendClose) {
    // The first reason wins: later calls change nothing, so ConnectionEnded is emitted once.
    if (state == State::Ended) return;
    // Must be decided before the state changes below. In Closing, our connection.close has already
    // been sent, so no second one follows.
    if (sendClose && state == State::Open)
        AppendMethod(output, 0, method::ConnectionClose, EncodeClose(static_cast<std::uint16_t>(code), text, 0, 0));
    state = State::Ended;
    channels.clear();
    std::erase_if(events, [](const Event& e) { return std::holds_alternative<event::Deliver>(e); });
    emit(event::ConnectionEnded{code, std::string(text)});
}

void Machine::endChannel(std::uint16_t number, int code, std::string_view text) {
    // This destroys the Channel, so any reference to it dangles from here on. The callers that
    // hold one return straight after this call.
    channels.erase(number);
    std::erase_if(events, [number](const Event& e) {
        const auto* d = std::get_if<event::Deliver>(&e);
        return d != nullptr && d->Channel == number;
    });
    emit(event::ChannelEnded{number, code, std::string(text)});
}

base::Status Machine::OpenChannel(std::uint16_t channel) {
    // A number stays taken while its channel is closing and is free again only after endChannel.
    if (state != State::Open || channel == 0 || channels.contains(channel))
        return base::Fail(Exception(reason::ChannelError, reason::NotOpen));
    channels[channel] = Channel{};
    AppendMethod(output, channel, method::ChannelOpen, EncodeChannelOpen());
    return {};
}

base::Status Machine::CloseChannel(std::uint16_t channel, std::uint16_t code, std::string_view text) {
    auto it = channels.find(channel);
    if (state != State::Open || it == channels.end() || it->second.state == ChannelState::Closing)
        return base::Fail(Exception(reason::ChannelError, reason::NotOpen));
    // The entry stays in the map until the broker confirms, so that frames still under way find a
    // closing channel and not an unknown one.
    it->second.state = ChannelState::Closing;
    AppendMethod(output, channel, method::ChannelClose, EncodeClose(code, text, 0, 0));
    return {};
}

base::Status Machine::Close(std::uint16_t code, std::string_view text) {
    // Only an open connection can be closed this way. The machine then waits in Closing until the
    // broker's close-ok, its own close or a failure of the transport ends it.
    if (state != State::Open) return base::Fail(Exception(reason::ChannelError, reason::NotOpen));
    state = State::Closing;
    AppendMethod(output, 0, method::ConnectionClose, EncodeClose(code, text, 0, 0));
    return {};
}

base::Status Machine::Send(std::uint16_t channel, const method::Id& id, std::string_view args) {
    if (!ChannelOpen(channel)) return base::Fail(Exception(reason::ChannelError, reason::NotOpen));
    // The 4 bytes are the class and method numbers, two bytes each, which precede the arguments in
    // the payload.
    if (auto st = fits(id.Name, 4 + args.size()); !st) return st;
    // Comes after the size check, so a refused request leaves no trace in the prefetch figures.
    sending(channels.at(channel), id, args);
    AppendMethod(output, channel, id, args);
    return {};
}

base::Status Machine::Publish(std::uint16_t channel, std::string_view exchange, std::string_view key,
                              const Properties& properties, std::string_view body, bool mandatory) {
    if (!ChannelOpen(channel)) return base::Fail(Exception(reason::ChannelError, reason::NotOpen));
    // Method and header are both encoded and checked before anything is appended. A refusal
    // halfway would otherwise leave a method in output whose content never follows.
    const std::string args = EncodePublish(exchange, key, mandatory);
    const std::string header = EncodeContentHeader(classid::Basic, body.size(), properties);
    if (auto st = fits(method::BasicPublish.Name, 4 + args.size()); !st) return st;
    if (auto st = fits("the content header", header.size()); !st) return st;
    AppendMethod(output, channel, method::BasicPublish, args);
    AppendFrame(output, FrameHeader, channel, header);
    const std::size_t chunk = tuning.FrameMax - FrameOverhead;  // the method frame fitted: more than 0
    // Cuts the body into frames as large as the agreement allows: with a chunk of 100, 250 bytes
    // go out as 100, 100 and 50. An empty body produces no body frame, which matches the size of 0
    // in its header.
    while (!body.empty()) {
        auto part = body.substr(0, chunk);
        AppendFrame(output, FrameBody, channel, part);
        body.remove_prefix(part.size());
    }
    return {};
}

void Machine::Heartbeat() {
    // Before Begin nothing may precede the protocol header, and after the end nothing more is to
    // be sent.
    if (state != State::Ended && state != State::Initial) AppendHeartbeat(output);
}

// Builds "ctag-<command>-<sequence>" within the 255 bytes that an AMQP short string can hold.
std::string MakeConsumerTag(std::string_view command, std::uint64_t sequence) {
    constexpr std::size_t maxLength = 255;
    std::string suffix = fmt::format("-{}", sequence);
    std::string_view infix = command;
    // The 5 is the length of "ctag-". For sequence 7 the suffix takes 2 bytes, so a command of up
    // to 248 bytes is kept and a longer one is replaced as a whole. The sequence is never cut, so
    // tags with different numbers stay different.
    if (5 + infix.size() + suffix.size() > maxLength) infix = "login-alert/amqp";
    return fmt::format("ctag-{}{}", infix, suffix);
}

}  // namespace amqp
