// The connection's I/O thread: connect, TLS and AMQP handshakes, reads into
// the state machine, ordered writes, heartbeats, the read deadline, reply
// limits, and the events the machine raises (replies to waiting callers,
// deliveries into consumers' streams, ends of channels and connection).
#include "amqp/detail/core.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <variant>

#include <sys/socket.h>

#include "net/net.hpp"

namespace amqp::detail {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Changes ASCII capitals only, independent of the locale: "Connection refused" becomes "connection
// refused".
std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

std::string endpointText(const tcp::endpoint& ep) {
    auto addr = ep.address();
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
    return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// A limit as Go writes a duration ("30s", "250ms").
std::string limitText(std::chrono::milliseconds limit) {
    // 30000 ms reads "30s", while 1500 ms, not being whole seconds, reads "1500ms".
    if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
    return fmt::format("{}ms", limit.count());
}

}  // namespace

// The work guard keeps io.run() from returning while nothing is pending. The heartbeat is clamped
// because it travels as 16 bits: 70000 seconds become 65535. The resume callback just posts, since
// resumeRead touches state that belongs to the I/O thread.
Core::Core(URI u, const Config& c)
    : work(asio::make_work_guard(io)),
      handshakeTimer(io),
      heartbeatTimer(io),
      readTimer(io),
      lingerTimer(io),
      pauseTimer(io),
      uri(std::move(u)),
      config(c),
      tls(uri.Scheme == "amqps"),
      machine(ClientSettings{.Username = uri.Username,
                             .Password = uri.Password,
                             .Vhost = uri.Vhost,
                             .Locale = config.Locale,
                             .Heartbeat = static_cast<std::uint16_t>(
                                 std::clamp<long long>(config.Heartbeat.count(), 0, 65535)),
                             .MaxBodySize = config.MaxBodySize}),
      backlog(std::make_shared<Backlog>(config.MaxBacklogBytes)) {
    backlog->OnResume([this] { asio::post(io, [this] { resumeRead(); }); });
}

// Must not run on the I/O thread, which it joins. The teardown is posted so that channels, timers
// and socket are still handled by their own thread.
Core::~Core() {
    // Streams may outlive the connection: from now on a stream that drains
    // resumes nothing.
    backlog->OnResume({});
    // Dial starts the thread only after the TCP connect and TLS setup, so an earlier failure
    // leaves nothing to stop.
    if (!thread.joinable()) return;
    asio::post(io, [this] {
        for (auto& [n, cd] : chans) endChannelData(cd, notOpen(), true);
        chans.clear();
        closing = true;
        bool busy;
        {
            std::lock_guard guard(writeMutex);
            busy = writing;
        }
        // A write under way gets up to one second to finish. Its completion calls flush, which
        // closes the socket as soon as nothing is pending, because closing is set.
        if (busy) {
            lingerTimer.expires_after(std::chrono::seconds(1));
            lingerTimer.async_wait([this](const std::error_code& ec) {
                if (!ec) closeSocket();
            });
        } else {
            closeSocket();
        }
        // Without this io.run() would not return and the join below would hang.
        work.reset();
    });
    thread.join();
}

// Connects on the caller's thread, then starts the I/O thread and waits for the promise. The
// opened event, dialFailed or the connection's end settles it, whichever comes first;
// handshakeTimer bounds the wait.
base::Status Core::Dial() {
    auto socket = net::DialTcp(io, uri.Host, uri.Port, net::After(config.ConnectTimeout));
    if (!socket) return base::Fail(std::move(socket.error()));
    if (tls) {
        auto ctx = net::MakeClientTlsContext();
        if (!ctx) return base::Fail(std::move(ctx.error()));
        sslContext = std::move(*ctx);
    } else {
        // The stream type needs a context even without TLS. Plain connections read and write on
        // next_layer, beneath it.
        sslContext = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    }
    stream.emplace(std::move(*socket), *sslContext);
    if (tls) {
        if (auto st = net::PrepareTlsClient(stream->native_handle(), uri.Host); !st)
            return base::Fail(std::move(st.error()));
    }
    auto done = dialPromise.get_future();
    thread = std::thread([this] { io.run(); });
    asio::post(io, [this] { onConnected(); });
    return done.get();
}

// Runs fn on the I/O thread and blocks for the result, so calling it from that thread would
// deadlock. If fn fails, its error is the reply and no waiter is registered. Without expect the
// reply is an empty method, given before the frame is written.
Reply Core::Call(std::uint16_t channel, const method::Id& request, std::function<base::Status(Core&)> fn,
                 std::optional<method::Id> expect) {
    auto p = std::make_shared<std::promise<Reply>>();
    auto f = p->get_future();
    asio::post(io, [this, channel, request, fn = std::move(fn), expect, p]() mutable {
        if (machine.Ended()) {
            p->set_value(base::Fail(notOpen()));
            return;
        }
        auto sent = fn(*this);
        if (!sent) {
            p->set_value(base::Fail(sent.error()));
            return;
        }
        if (!expect)
            p->set_value(Method{});
        else
            await(channel, request, *expect, std::move(p));
        flush();
    });
    return f.get();
}

// Fire and forget: if the connection has ended by the time fn's turn comes, it is dropped and the
// caller hears nothing.
void Core::Post(std::function<void(Core&)> fn) {
    asio::post(io, [this, fn = std::move(fn)] {
        if (machine.Ended()) return;
        fn(*this);
        flush();
    });
}

// Takes numbers in turn, so one just released is not reused at once. With a maximum of 3, number 3
// next and still open, it wraps to 1 and tries that. Wrapping to 1 leaves out 0, the connection's
// own channel. On an error p is left unsettled and the return value tells the caller.
base::Result<std::uint16_t> Core::OpenChannel(std::shared_ptr<std::promise<Reply>> p) {
    std::uint16_t max = machine.Tuning().ChannelMax;
    for (std::uint32_t tries = 0; tries < max; ++tries) {
        std::uint16_t id = nextChannel;
        nextChannel = static_cast<std::uint16_t>(nextChannel >= max ? 1 : nextChannel + 1);
        if (chans.contains(id)) continue;
        if (auto st = machine.OpenChannel(id); !st) return base::Fail(std::move(st.error()));
        await(id, method::ChannelOpen, method::ChannelOpenOk, std::move(p));
        flush();
        return id;
    }
    return base::Fail(Exception(reason::ChannelError, "channel id space exhausted"));
}

// Collects the machine's output behind what is already pending and keeps a single write in flight.
// Its completion calls flush again, so whatever gathered meanwhile leaves next and frames keep
// their order. writeMutex is needed because SendDirect uses pending, writing and the socket from
// other threads.
void Core::flush() {
    std::unique_lock lock(writeMutex);
    auto& out = machine.Output();
    if (!out.empty()) {
        if (pending.empty())
            pending.swap(out);
        else
            pending.append(out);
        out.clear();
    }
    if (writing) return;
    if (socketClosed) {
        pending.clear();
        return;
    }
    if (pending.empty()) {
        // closeSocket takes the same mutex, which isn't recursive, so it has to be released first.
        lock.unlock();
        if (closing) closeSocket();
        return;
    }
    writing = true;
    // async_write doesn't copy, so these bytes must stay put until it completes; new frames go to
    // pending instead.
    inflight.swap(pending);
    pending.clear();
    auto done = [this](const std::error_code& ec, std::size_t) {
        {
            std::lock_guard guard(writeMutex);
            writing = false;
            if (!ec) lastWrite = Clock::now();
        }
        inflight.clear();
        // An aborted write comes from closing the socket here and is no failure to report.
        if (ec && ec != asio::error::operation_aborted) failTransport("write", ec);
        flush();
    };
    if (tls)
        asio::async_write(*stream, asio::buffer(inflight), done);
    else
        asio::async_write(stream->next_layer(), asio::buffer(inflight), done);
}

// Lets a caller's thread write a frame itself, without waking the I/O thread. Returns false if the
// frame was not handled, which is the case on TLS, where the stream may not be used by two threads
// at once.
bool Core::SendDirect(std::string_view frame, const std::atomic<bool>& channelEnded, bool& refused) {
    refused = false;
    if (tls) return false;
    std::unique_lock lock(writeMutex);
    // endChannelData sets the flag under this mutex, so a frame is either sent or queued before
    // the channel ends, or refused.
    if (channelEnded.load() || socketClosed) {
        refused = true;
        return true;
    }
    std::size_t sent = 0;
    // Allowed only with nothing queued or in flight; otherwise this frame would overtake others or
    // land in the middle of one.
    if (!writing && pending.empty()) {
        auto n = ::send(stream->lowest_layer().native_handle(), frame.data(), frame.size(),
                        MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent = static_cast<std::size_t>(n);
        if (sent == frame.size()) {
            lastWrite = Clock::now();
            return true;
        }
    }
    // Of a 21-byte frame of which the socket took 8, the other 13 are queued, still under the lock
    // so that nothing gets in between. If send failed, sent is 0 and the whole frame is queued; a
    // lasting error then shows in the asynchronous write.
    pending.append(frame.substr(sent));
    lock.unlock();
    asio::post(io, [this] { flush(); });
    return true;
}

void Core::onConnected() {
    std::error_code ignored;
    auto& socket = stream->lowest_layer();
    socket.set_option(tcp::no_delay(true), ignored);
    // Taken now, because error texts need the addresses and a closed socket can't supply them.
    remoteText = endpointText(socket.remote_endpoint(ignored));
    localText = endpointText(socket.local_endpoint(ignored));
    // One timer for both the TLS and AMQP handshakes; the opened event cancels it.
    handshakeTimer.expires_after(config.HandshakeTimeout);
    handshakeTimer.async_wait([this](const std::error_code& ec) {
        if (ec || opened) return;
        failTransport("read", asio::error::timed_out);
    });
    if (!tls) {
        beginAmqp();
        return;
    }
    stream->async_handshake(asio::ssl::stream_base::client, [this](const std::error_code& ec) {
        if (socketClosed) return;
        if (ec) {
            dialFailed(net::TlsErrorText(ec, stream->native_handle()));
            return;
        }
        beginAmqp();
    });
}

void Core::beginAmqp() {
    // From here on failTransport reports through the state machine instead of failing the dial
    // directly.
    began = true;
    machine.Begin();
    flush();
    startRead();
}

void Core::startRead() {
    auto handler = [this](const std::error_code& ec, std::size_t n) {
        if (socketClosed) return;
        if (ec) {
            failTransport("read", ec);
            return;
        }
        // The deadline moves on only if Feed returns more than 0, not for just any bytes that
        // arrive.
        if (machine.Feed(std::string_view(readBuffer.data(), n)) > 0) lastRead = Clock::now();
        // Events come before readMore, which looks at the waiters and the backlog they change.
        processEvents();
        flush();
        if (!machine.Ended() && !socketClosed) readMore();
    };
    if (tls)
        stream->async_read_some(asio::buffer(readBuffer), handler);
    else
        stream->next_layer().async_read_some(asio::buffer(readBuffer), handler);
}

void Core::readMore() {
    // After a pause has run its full time, no new one begins until the backlog is back within the
    // budget. Otherwise reading would stop again after each read.
    if (pauseSpent && backlog->Bytes() <= config.MaxBacklogBytes) pauseSpent = false;
    // A waiting request forbids the pause because its reply may lie behind unread deliveries. The
    // backlog is asked last, when a pause is otherwise allowed.
    if (!pauseSpent && !awaitingReply() && backlog->Pause()) {
        // The broker's further deliveries wait in the socket's buffers, and
        // TCP flow control holds the broker back; writes (acknowledgements,
        // heartbeats) go on. Not for longer than the broker bears it.
        readPaused = true;
        pausedAt = Clock::now();
        if (config.OnReadPause) config.OnReadPause(true);
        pauseTimer.expires_after(config.MaxReadPause);
        pauseTimer.async_wait([this](const std::error_code& ec) {
            if (ec || !readPaused) return;
            pauseSpent = true;
            resumeRead();
        });
        return;
    }
    startRead();
}

// Called by the backlog, the pause timer and await. The flag makes it harmless when reading isn't
// paused, so a second read is not started beside the first.
void Core::resumeRead() {
    if (!readPaused) return;
    readPaused = false;
    pauseTimer.cancel();
    // Takes the pause out of the silence: if the last read was 5 s before a 20 s pause, it counts
    // as 5 s ago afterwards, not 25.
    lastRead += Clock::now() - pausedAt;
    if (config.OnReadPause) config.OnReadPause(false);
    if (machine.Ended() || socketClosed) return;
    startRead();
}

bool Core::awaitingReply() const {
    for (const auto& [n, cd] : chans)
        if (!cd.waiters.empty()) return true;
    return false;
}

void Core::failTransport(std::string_view op, const std::error_code& ec) {
    // The end has already been reported, to the channels or to Dial, so just the socket is left to
    // close.
    if (machine.Ended() || (dialDone && !opened)) {
        closeSocket();
        return;
    }
    std::string text;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        text = "EOF";
    else if (ec == asio::error::timed_out)
        text = fmt::format("{} tcp {}->{}: i/o timeout", op, localText, remoteText);
    else
        text = fmt::format("{} tcp {}->{}: {}", op, localText, remoteText, lowerFirst(ec.message()));
    if (!began) {
        dialFailed(text);
        return;
    }
    // The events the machine raises for this are processed before the socket goes, so waiting
    // callers get this text as the cause.
    machine.TransportFailed(text);
    processEvents();
    flush();
    closeSocket();
}

void Core::dialFailed(std::string text) {
    // A promise can be set once; a second set_value would throw. Hence dialDone is checked
    // wherever the promise is settled.
    if (!dialDone) {
        dialDone = true;
        dialPromise.set_value(base::Fail(std::move(text)));
    }
    ended = true;
    closeSocket();
}

void Core::processEvents() {
    auto& events = machine.Events();
    while (!events.empty()) {
        // Moved out and popped before it is handled, so the handler's reference stays valid if the
        // queue changes.
        Event e = std::move(events.front());
        events.pop_front();
        std::visit([this](auto& happened) { on(happened); }, e);
    }
}

void Core::on(event::Opened&) {
    opened = true;
    frameMax = machine.Tuning().FrameMax;
    handshakeTimer.cancel();
    lastRead = Clock::now();
    {
        std::lock_guard guard(writeMutex);
        lastWrite = lastRead;
    }
    // An agreed heartbeat of 0 turns off both the heartbeats and the read deadline.
    if (machine.Tuning().Heartbeat > 0) {
        interval = std::chrono::seconds(machine.Tuning().Heartbeat);
        armHeartbeat();
        armReadDeadline();
    }
    if (!dialDone) {
        dialDone = true;
        dialPromise.set_value({});
    }
}

// Replies carry no request number, so the first waiter on the channel takes the next one; a
// mismatch fails it. A returned message arrives before its confirm: it is kept in the waiter, and
// the following ack or nack settles the publish with the return. Settling earlier would leave that
// confirm to the next publish.
void Core::on(event::Reply& e) {
    auto it = chans.find(e.Channel);
    if (it == chans.end() || it->second.waiters.empty()) return;
    if (e.Method.Is(method::BasicReturn)) {
        // Only a publish waiting for its confirm has a returned message.
        if (auto& front = it->second.waiters.front(); front.expect == method::BasicAck)
            front.returned = std::move(e.Method);
        return;
    }
    Waiter w = std::move(it->second.waiters.front());
    it->second.waiters.pop_front();
    // A publish waiting for its confirm takes the broker's refusal too.
    if (w.returned && (e.Method.Is(method::BasicAck) || e.Method.Is(method::BasicNack)))
        w.Settle(std::move(*w.returned));
    else if (e.Method.Is(w.expect) || (w.expect == method::BasicAck && e.Method.Is(method::BasicNack)))
        w.Settle(std::move(e.Method));
    else
        w.Settle(base::Fail(Exception(reason::CommandInvalid, reason::Command)));
}

void Core::on(event::Deliver& e) {
    auto it = chans.find(e.Channel);
    if (it == chans.end()) return;
    auto c = it->second.consumers.find(e.Delivery.ConsumerTag);
    // Deliveries for a tag that is no longer registered are dropped.
    if (c != it->second.consumers.end()) c->second->Push(std::move(e.Delivery));
}

void Core::on(event::Cancel& e) {
    auto it = chans.find(e.Channel);
    if (it == chans.end()) return;
    auto c = it->second.consumers.find(e.ConsumerTag);
    if (c != it->second.consumers.end()) {
        // No error is passed, and drop is false, unlike when a channel or the connection ends.
        c->second->End(false, std::nullopt);
        it->second.consumers.erase(c);
    }
}

void Core::on(event::ChannelEnded& e) {
    auto it = chans.find(e.Channel);
    if (it == chans.end()) return;
    endChannelData(it->second, Exception(e.Code, e.Reason), true);
    // Erasing the entry frees the number for OpenChannel.
    chans.erase(it);
}

void Core::on(event::ConnectionEnded& e) {
    auto error = Exception(e.Code, e.Reason);
    ended = true;
    for (auto& [n, cd] : chans) endChannelData(cd, error, true);
    chans.clear();
    if (!dialDone) {
        dialDone = true;
        dialPromise.set_value(base::Fail(error));
    }
    // Lets flush close the socket as soon as the last write is done; the linger timer below covers
    // a broker that takes no more data.
    closing = true;
    heartbeatTimer.cancel();
    readTimer.cancel();
    handshakeTimer.cancel();
    // The last frames (close-ok, or our close) get a moment to leave before
    // the socket goes.
    lingerTimer.expires_after(std::chrono::seconds(1));
    lingerTimer.async_wait([this](const std::error_code& ec) {
        if (!ec) closeSocket();
    });
}

// Sets the flag under writeMutex to pair with SendDirect, but releases it before waking waiters
// and streams, so none of that happens under the lock.
void Core::endChannelData(ChannelData& cd, const base::Error& error, bool drop) {
    {
        std::lock_guard guard(writeMutex);
        cd.ended->store(true);
    }
    for (auto& w : cd.waiters) w.Settle(base::Fail(error));
    cd.waiters.clear();
    for (auto& [tag, s] : cd.consumers) s->End(drop, error);
    cd.consumers.clear();
}

// Queues the waiter behind earlier ones on the channel, creating the channel's entry if it is new,
// and starts its reply timer. The timer holds the promise weakly, so it can tell whether the
// request was settled. A missed limit ends the whole connection, since a late reply would be
// matched to the wrong request.
void Core::await(std::uint16_t channel, const method::Id& request, const method::Id& expect,
                 std::shared_ptr<std::promise<Reply>> p) {
    auto timer = std::make_shared<asio::steady_timer>(io, config.ReplyTimeout);
    std::weak_ptr<std::promise<Reply>> waiting = p;
    timer->async_wait([this, waiting, name = request.Name](const std::error_code& ec) {
        // A settled waiter has let go of its promise.
        if (ec || waiting.expired() || machine.Ended()) return;
        machine.TransportFailed(fmt::format("no reply to {} within {}", name, limitText(config.ReplyTimeout)));
        processEvents();
        flush();
        closeSocket();
    });
    chans[channel].waiters.push_back(Waiter{expect, std::move(p), std::move(timer), std::nullopt});
    // A reply is read whatever the backlog holds.
    resumeRead();
}

void Core::armHeartbeat() {
    heartbeatTimer.expires_after(interval);
    heartbeatTimer.async_wait([this](const std::error_code& ec) {
        if (ec || machine.Ended()) return;
        Clock::time_point last;
        {
            std::lock_guard guard(writeMutex);
            last = lastWrite;
        }
        // The second of slack allows for timers that fire slightly early. At 10 s, a last write
        // 9.5 s ago brings a heartbeat; one 4 s ago does not.
        if (Clock::now() - last > interval - std::chrono::seconds(1)) {
            machine.Heartbeat();
            flush();
        }
        armHeartbeat();
    });
}

// The timer isn't moved on each read but checks again when it fires. With a 10 s interval and the
// last read at 0 s it fires at 30 s; if something was read at 25 s, it is set anew for 55 s.
void Core::armReadDeadline() {
    // While reading is paused nothing can be read: no silence of the broker.
    readTimer.expires_at(readPaused ? Clock::now() + interval : lastRead + 3 * interval);
    readTimer.async_wait([this](const std::error_code& ec) {
        if (ec || machine.Ended()) return;
        if (readPaused || Clock::now() < lastRead + 3 * interval) {
            armReadDeadline();
            return;
        }
        failTransport("read", asio::error::timed_out);
    });
}

// May be called repeatedly; the first call does the work. The mutex keeps SendDirect from using
// the handle while it is closed. Cancelling the timers lets io.run() finish once the work guard is
// gone.
void Core::closeSocket() {
    {
        std::lock_guard guard(writeMutex);
        if (socketClosed) return;
        socketClosed = true;
        std::error_code ignored;
        if (stream) stream->lowest_layer().close(ignored);
    }
    handshakeTimer.cancel();
    heartbeatTimer.cancel();
    readTimer.cancel();
    lingerTimer.cancel();
    pauseTimer.cancel();
}

}  // namespace amqp::detail
