// The AMQP client's adapter: one I/O thread per connection runs an
// asio::io_context that connects, drives the TLS and AMQP handshakes, reads
// frames into the state machine, writes its output in order, sends
// heartbeats and enforces the read deadline. Callers on other threads post
// work to it and wait for replies through promises; deliveries go into a
// per-consumer queue so the I/O thread never waits for a consumer.
#include "amqp/client.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include "amqp/codec.hpp"
#include "amqp/machine.hpp"
#include "amqp/uri.hpp"
#include "net/net.hpp"

namespace amqp {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Reply = base::Result<Method>;

std::atomic<std::uint64_t> consumerSequence{0};

// The program's invocation path, as the kernel recorded it.
const std::string& commandName() {
    static const std::string name = [] {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string first;
        std::getline(in, first, '\0');
        return first;
    }();
    return name;
}

std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

std::string endpointText(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
    return fmt::format("{}:{}", addr.to_string(), ep.port());
}

base::Error notOpen() { return Exception(reason::ChannelError, reason::NotOpen); }

// The deliveries of one consumer, between the I/O thread and the consumer.
class Stream final : public DeliveryStream {
public:
    explicit Stream(Acknowledger* channel) : owner(channel) {}

    void Push(Delivery d) {
        {
            std::lock_guard lock(mutex);
            if (ended) return;
            queue.push_back(std::move(d));
        }
        ready.notify_one();
    }
    // Ends the stream; `drop` discards what is held (the channel ended),
    // otherwise held deliveries are still handed out (consumer cancelled).
    void End(bool drop, std::optional<base::Error> why) {
        {
            std::lock_guard lock(mutex);
            if (!ended) cause = std::move(why);
            ended = true;
            if (drop) queue.clear();
        }
        ready.notify_all();
    }

    std::optional<base::Error> Reason() const override {
        std::lock_guard lock(mutex);
        return cause;
    }

    std::optional<Delivery> Next() override {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return ended || !queue.empty(); });
        if (queue.empty()) return std::nullopt;
        Delivery d = std::move(queue.front());
        queue.pop_front();
        d.Acknowledger = owner;
        return d;
    }

private:
    Acknowledger* owner;
    mutable std::mutex mutex;
    std::optional<base::Error> cause;
    std::condition_variable ready;
    std::deque<Delivery> queue;
    bool ended = false;
};

// The name of a request that waits for a reply, for the overdue text.
std::string requestName(std::uint16_t classId, std::uint16_t methodId) {
    switch (classId * 1000 + methodId) {
        case 10050: return "connection.close";
        case 20010: return "channel.open";
        case 20040: return "channel.close";
        case 40010: return "exchange.declare";
        case 50010: return "queue.declare";
        case 50020: return "queue.bind";
        case 60010: return "basic.qos";
        case 60020: return "basic.consume";
        default: return fmt::format("method {}.{}", classId, methodId);
    }
}

// A limit as Go writes a duration ("30s", "250ms").
std::string limitText(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
    return fmt::format("{}ms", limit.count());
}

// A caller waiting for a reply; `timer` ends the connection when the reply
// is overdue and is cancelled once the waiter is settled.
struct Waiter {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> expect;
    std::shared_ptr<std::promise<Reply>> promise;
    std::shared_ptr<asio::steady_timer> timer;

    void Settle(Reply r) {
        if (timer) timer->cancel();
        promise->set_value(std::move(r));
    }
};

struct ChannelData {
    std::deque<Waiter> waiters;
    std::map<std::string, std::shared_ptr<Stream>> consumers;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

// Everything of one connection that lives on its I/O thread.
class Core {
public:
    Core(URI u, const Config& c)
        : work(asio::make_work_guard(io)),
          handshakeTimer(io),
          heartbeatTimer(io),
          readTimer(io),
          lingerTimer(io),
          uri(std::move(u)),
          config(c),
          tls(uri.Scheme == "amqps"),
          machine(ClientSettings{.Username = uri.Username,
                                 .Password = uri.Password,
                                 .Vhost = uri.Vhost,
                                 .Locale = config.Locale,
                                 .Heartbeat = static_cast<std::uint16_t>(
                                     std::clamp<long long>(config.Heartbeat.count(), 0, 65535))}) {}

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    ~Core() {
        if (!thread.joinable()) return;
        // Frames already queued (a close-ok, say) may leave first, within
        // the linger time; then the socket closes and the thread ends.
        asio::post(io, [this] {
            for (auto& [n, cd] : chans) endChannelData(cd, notOpen(), true);
            chans.clear();
            closing = true;
            bool busy;
            {
                std::lock_guard guard(writeMutex);
                busy = writing;
            }
            if (busy) {
                lingerTimer.expires_after(std::chrono::seconds(1));
                lingerTimer.async_wait([this](const std::error_code& ec) {
                    if (!ec) closeSocket();
                });
            } else {
                closeSocket();
            }
            work.reset();
        });
        thread.join();
    }

    // Connects (on the caller's thread, within the connect limit), then
    // lets the I/O thread run the TLS and AMQP handshakes.
    base::Status Dial() {
        auto socket = net::DialTcp(io, uri.Host, uri.Port, net::After(config.ConnectTimeout));
        if (!socket) return base::Fail(std::move(socket.error()));
        if (tls) {
            auto ctx = net::MakeClientTlsContext();
            if (!ctx) return base::Fail(std::move(ctx.error()));
            sslContext = std::move(*ctx);
        } else {
            sslContext = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        }
        stream.emplace(std::move(*socket), *sslContext);
        if (tls) {
            if (auto st = net::PrepareTlsClient(stream->native_handle(), uri.Host); !st) return base::Fail(std::move(st.error()));
        }
        auto done = dialPromise.get_future();
        thread = std::thread([this] { io.run(); });
        asio::post(io, [this] { onConnected(); });
        return done.get();
    }

    [[nodiscard]] bool Ended() const { return ended.load(); }

    // Runs `fn` on the I/O thread, then waits for one of `expect` on
    // `channel` (or only for `fn` when `expect` is empty), within the reply
    // limit; `request` names what `fn` sends.
    Reply Call(std::uint16_t channel, std::string request, std::function<base::Status(Core&)> fn,
               std::vector<std::pair<std::uint16_t, std::uint16_t>> expect) {
        auto p = std::make_shared<std::promise<Reply>>();
        auto f = p->get_future();
        asio::post(io, [this, channel, request = std::move(request), fn = std::move(fn), expect = std::move(expect),
                        p]() mutable {
            if (machine.Ended()) {
                p->set_value(base::Fail(notOpen()));
                return;
            }
            auto sent = fn(*this);
            if (!sent) {
                p->set_value(base::Fail(sent.error()));
                return;
            }
            if (expect.empty())
                p->set_value(Method{});
            else
                await(channel, request, std::move(expect), std::move(p));
            flush();
        });
        return f.get();
    }

    // Runs `fn` on the I/O thread without waiting.
    void Post(std::function<void(Core&)> fn) {
        asio::post(io, [this, fn = std::move(fn)] {
            if (machine.Ended()) return;
            fn(*this);
            flush();
        });
    }

    // Picks a free channel number, sends channel.open and registers the
    // waiter for open-ok; runs on the I/O thread.
    base::Result<std::uint16_t> OpenChannel(std::shared_ptr<std::promise<Reply>> p) {
        std::uint16_t max = machine.Tuning().ChannelMax;
        for (std::uint32_t tries = 0; tries < max; ++tries) {
            std::uint16_t id = nextChannel;
            nextChannel = static_cast<std::uint16_t>(nextChannel >= max ? 1 : nextChannel + 1);
            if (chans.contains(id)) continue;
            if (auto st = machine.OpenChannel(id); !st) return base::Fail(std::move(st.error()));
            await(id, requestName(id::Channel, 10), {{id::Channel, 11}}, std::move(p));
            flush();
            return id;
        }
        return base::Fail(Exception(reason::ChannelError, "channel id space exhausted"));
    }

    asio::io_context& Io() { return io; }
    Machine& State() { return machine; }
    std::map<std::uint16_t, ChannelData>& Channels() { return chans; }
    std::shared_ptr<std::atomic<bool>> ChannelFlag(std::uint16_t id) { return chans[id].ended; }

    // Moves the machine's output to the socket; runs on the I/O thread.
    void flush() {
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
            lock.unlock();
            if (closing) closeSocket();
            return;
        }
        writing = true;
        inflight.swap(pending);
        pending.clear();
        auto done = [this](const std::error_code& ec, std::size_t) {
            {
                std::lock_guard guard(writeMutex);
                writing = false;
                if (!ec) lastWrite = Clock::now();
            }
            inflight.clear();
            if (ec && ec != asio::error::operation_aborted) failTransport("write", ec);
            flush();
        };
        if (tls)
            asio::async_write(*stream, asio::buffer(inflight), done);
        else
            asio::async_write(stream->next_layer(), asio::buffer(inflight), done);
    }

    // Writes a complete frame from a caller's thread when nothing else is
    // being written (plain TCP only; the TLS object belongs to the I/O
    // thread). Whatever cannot go out at once is queued behind the I/O
    // thread's writes, so frames never interleave. `channelEnded` is read
    // under the same lock the I/O thread sets it with, so no frame follows
    // the close-ok of a channel the broker closed. False: use `Post`.
    bool SendDirect(std::string_view frame, const std::atomic<bool>& channelEnded, bool& refused) {
        refused = false;
        if (tls) return false;
        std::unique_lock lock(writeMutex);
        if (channelEnded.load() || socketClosed) {
            refused = true;
            return true;
        }
        std::size_t sent = 0;
        if (!writing && pending.empty()) {
            auto n = ::send(stream->lowest_layer().native_handle(), frame.data(), frame.size(),
                            MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent = static_cast<std::size_t>(n);
            if (sent == frame.size()) {
                lastWrite = Clock::now();
                return true;
            }
        }
        pending.append(frame.substr(sent));
        lock.unlock();
        asio::post(io, [this] { flush(); });
        return true;
    }

private:
    void onConnected() {
        std::error_code ignored;
        auto& socket = stream->lowest_layer();
        socket.set_option(tcp::no_delay(true), ignored);
        remoteText = endpointText(socket.remote_endpoint(ignored));
        localText = endpointText(socket.local_endpoint(ignored));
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

    void beginAmqp() {
        began = true;
        machine.Begin();
        flush();
        startRead();
    }

    void startRead() {
        auto handler = [this](const std::error_code& ec, std::size_t n) {
            if (socketClosed) return;
            if (ec) {
                failTransport("read", ec);
                return;
            }
            if (machine.Feed(std::string_view(readBuffer.data(), n)) > 0) lastRead = Clock::now();
            processEvents();
            flush();
            if (!machine.Ended() && !socketClosed) startRead();
        };
        if (tls)
            stream->async_read_some(asio::buffer(readBuffer), handler);
        else
            stream->next_layer().async_read_some(asio::buffer(readBuffer), handler);
    }

    void failTransport(std::string_view op, const std::error_code& ec) {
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
        machine.TransportFailed(text);
        processEvents();
        flush();
        closeSocket();
    }

    void dialFailed(std::string text) {
        if (!dialDone) {
            dialDone = true;
            dialPromise.set_value(base::Fail(std::move(text)));
        }
        ended = true;
        closeSocket();
    }

    void processEvents() {
        auto& events = machine.Events();
        while (!events.empty()) {
            Event e = std::move(events.front());
            events.pop_front();
            switch (e.Type) {
                case Event::Kind::Opened:
                    opened = true;
                    handshakeTimer.cancel();
                    lastRead = Clock::now();
                    {
                        std::lock_guard guard(writeMutex);
                        lastWrite = lastRead;
                    }
                    if (machine.Tuning().Heartbeat > 0) {
                        interval = std::chrono::seconds(machine.Tuning().Heartbeat);
                        armHeartbeat();
                        armReadDeadline();
                    }
                    if (!dialDone) {
                        dialDone = true;
                        dialPromise.set_value({});
                    }
                    break;
                case Event::Kind::Reply: {
                    auto it = chans.find(e.Channel);
                    if (it == chans.end() || it->second.waiters.empty()) break;
                    Waiter w = std::move(it->second.waiters.front());
                    it->second.waiters.pop_front();
                    bool match = false;
                    for (auto [c, m] : w.expect) match = match || e.Method.Is(c, m);
                    if (match)
                        w.Settle(std::move(e.Method));
                    else
                        w.Settle(base::Fail(Exception(reason::CommandInvalid, reason::Command)));
                    break;
                }
                case Event::Kind::Deliver: {
                    auto it = chans.find(e.Channel);
                    if (it == chans.end()) break;
                    auto c = it->second.consumers.find(e.ConsumerTag);
                    if (c != it->second.consumers.end()) c->second->Push(std::move(e.Delivery));
                    break;
                }
                case Event::Kind::Cancel: {
                    auto it = chans.find(e.Channel);
                    if (it == chans.end()) break;
                    auto c = it->second.consumers.find(e.ConsumerTag);
                    if (c != it->second.consumers.end()) {
                        c->second->End(false, std::nullopt);
                        it->second.consumers.erase(c);
                    }
                    break;
                }
                case Event::Kind::ChannelEnded: {
                    auto it = chans.find(e.Channel);
                    if (it == chans.end()) break;
                    endChannelData(it->second, Exception(e.Code, e.Reason), true);
                    chans.erase(it);
                    break;
                }
                case Event::Kind::ConnectionEnded: {
                    auto error = Exception(e.Code, e.Reason);
                    ended = true;
                    for (auto& [n, cd] : chans) endChannelData(cd, error, true);
                    chans.clear();
                    if (!dialDone) {
                        dialDone = true;
                        dialPromise.set_value(base::Fail(error));
                    }
                    closing = true;
                    heartbeatTimer.cancel();
                    readTimer.cancel();
                    handshakeTimer.cancel();
                    // The last frames (close-ok, or our close) get a moment
                    // to leave before the socket goes.
                    lingerTimer.expires_after(std::chrono::seconds(1));
                    lingerTimer.async_wait([this](const std::error_code& ec) {
                        if (!ec) closeSocket();
                    });
                    break;
                }
            }
        }
    }

    void endChannelData(ChannelData& cd, const base::Error& error, bool drop) {
        {
            std::lock_guard guard(writeMutex);
            cd.ended->store(true);
        }
        for (auto& w : cd.waiters) w.Settle(base::Fail(error));
        cd.waiters.clear();
        for (auto& [tag, s] : cd.consumers) s->End(drop, error);
        cd.consumers.clear();
    }

    // Queues the caller's wait for one of `expect` on `channel`. A reply
    // still missing after the limit ends the connection: the broker is not
    // answering, and a late reply would be taken for the next request's.
    void await(std::uint16_t channel, const std::string& request,
               std::vector<std::pair<std::uint16_t, std::uint16_t>> expect, std::shared_ptr<std::promise<Reply>> p) {
        auto timer = std::make_shared<asio::steady_timer>(io, config.ReplyTimeout);
        std::weak_ptr<std::promise<Reply>> waiting = p;
        timer->async_wait([this, waiting, request](const std::error_code& ec) {
            // A settled waiter has let go of its promise.
            if (ec || waiting.expired() || machine.Ended()) return;
            machine.TransportFailed(
                fmt::format("no reply to {} within {}", request, limitText(config.ReplyTimeout)));
            processEvents();
            flush();
            closeSocket();
        });
        chans[channel].waiters.push_back(Waiter{std::move(expect), std::move(p), std::move(timer)});
    }

    void armHeartbeat() {
        heartbeatTimer.expires_after(interval);
        heartbeatTimer.async_wait([this](const std::error_code& ec) {
            if (ec || machine.Ended()) return;
            Clock::time_point last;
            {
                std::lock_guard guard(writeMutex);
                last = lastWrite;
            }
            if (Clock::now() - last > interval - std::chrono::seconds(1)) {
                machine.Heartbeat();
                flush();
            }
            armHeartbeat();
        });
    }

    void armReadDeadline() {
        readTimer.expires_at(lastRead + 3 * interval);
        readTimer.async_wait([this](const std::error_code& ec) {
            if (ec || machine.Ended()) return;
            if (Clock::now() < lastRead + 3 * interval) {
                armReadDeadline();
                return;
            }
            failTransport("read", asio::error::timed_out);
        });
    }

    void closeSocket() {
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
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::shared_ptr<asio::ssl::context> sslContext;
    std::optional<asio::ssl::stream<tcp::socket>> stream;
    asio::steady_timer handshakeTimer, heartbeatTimer, readTimer, lingerTimer;
    URI uri;
    Config config;
    bool tls;
    Machine machine;

    std::thread thread;
    std::promise<base::Status> dialPromise;
    bool dialDone = false;
    bool began = false, opened = false;
    bool closing = false;
    // Shared with callers' threads through SendDirect.
    std::mutex writeMutex;
    bool writing = false, socketClosed = false;
    std::atomic<bool> ended{false};
    std::string pending, inflight;
    std::array<char, 64 * 1024> readBuffer{};
    std::string localText, remoteText;
    Clock::time_point lastWrite{}, lastRead{};
    std::chrono::seconds interval{0};
    std::map<std::uint16_t, ChannelData> chans;
    std::uint16_t nextChannel = 1;
};

class ChannelImpl final : public Channel {
public:
    ChannelImpl(std::shared_ptr<Core> connection, std::uint16_t number, std::shared_ptr<std::atomic<bool>> flag)
        : core(std::move(connection)), id(number), ended(std::move(flag)) {}

    base::Status ExchangeDeclare(std::string_view name, std::string_view kind, bool durable, bool autoDelete,
                                 bool internal, bool noWait, const Table& args) override {
        auto a = EncodeExchangeDeclare(name, kind, false, durable, autoDelete, internal, noWait, args);
        return status(call(id::Exchange, 10, std::move(a), noWait, {{id::Exchange, 11}}));
    }

    base::Result<Queue> QueueDeclare(std::string_view name, bool durable, bool autoDelete, bool exclusive,
                                     bool noWait, const Table& args) override {
        auto a = EncodeQueueDeclare(name, false, durable, exclusive, autoDelete, noWait, args);
        auto r = call(id::Queue, 10, std::move(a), noWait, {{id::Queue, 11}});
        if (!r) return base::Fail(std::move(r.error()));
        if (noWait) return Queue{.Name = std::string(name)};
        auto ok = DecodeQueueDeclareOk(r->Args);
        if (!ok) return base::Fail(Exception(reason::FrameError, "frame could not be parsed"));
        return Queue{.Name = ok->Queue, .Messages = ok->MessageCount, .Consumers = ok->ConsumerCount};
    }

    base::Status QueueBind(std::string_view name, std::string_view key, std::string_view exchange, bool noWait,
                           const Table& args) override {
        auto a = EncodeQueueBind(name, exchange, key, noWait, args);
        return status(call(id::Queue, 20, std::move(a), noWait, {{id::Queue, 21}}));
    }

    base::Status Qos(int prefetchCount, int prefetchSize, bool global) override {
        auto a = EncodeQos(static_cast<std::uint32_t>(prefetchSize), static_cast<std::uint16_t>(prefetchCount),
                           global);
        return status(call(id::Basic, 10, std::move(a), false, {{id::Basic, 11}}));
    }

    base::Result<std::shared_ptr<DeliveryStream>> Consume(std::string_view queue, std::string_view consumer,
                                                          bool autoAck, bool exclusive, bool noLocal, bool noWait,
                                                          const Table& args) override {
        std::string tag = consumer.empty() ? MakeConsumerTag(commandName(), ++consumerSequence) : std::string(consumer);
        auto stream = std::make_shared<Stream>(this);
        auto a = EncodeConsume(queue, tag, noLocal, autoAck, exclusive, noWait, args);
        std::uint16_t n = id;
        auto r = core->Call(
            n, requestName(id::Basic, 20),
            [n, tag, stream, a = std::move(a)](Core& c) -> base::Status {
                auto st = c.State().Send(n, id::Basic, 20, a);
                if (st) c.Channels()[n].consumers[tag] = stream;
                return st;
            },
            noWait ? std::vector<std::pair<std::uint16_t, std::uint16_t>>{}
                   : std::vector<std::pair<std::uint16_t, std::uint16_t>>{{id::Basic, 21}});
        if (!r) {
            core->Post([n, tag](Core& c) {
                auto it = c.Channels().find(n);
                if (it != c.Channels().end()) it->second.consumers.erase(tag);
            });
            stream->End(true, r.error());
            return base::Fail(std::move(r.error()));
        }
        return std::shared_ptr<DeliveryStream>(stream);
    }

    base::Status Close() override {
        if (ended->load()) return base::Fail(notOpen());
        std::uint16_t n = id;
        return status(core->Call(
            n, requestName(id::Channel, 40), [n](Core& c) { return c.State().CloseChannel(n, 200, ""); },
            {{id::Channel, 41}}));
    }

    base::Status Ack(std::uint64_t deliveryTag, bool multiple) override {
        return post(id::Basic, 80, EncodeAck(deliveryTag, multiple));
    }

    base::Status Nack(std::uint64_t deliveryTag, bool multiple, bool requeue) override {
        return post(id::Basic, 120, EncodeNack(deliveryTag, multiple, requeue));
    }

    base::Status Publish(std::string_view exchange, std::string_view key, const Properties& properties,
                         std::string_view body) override {
        if (ended->load() || core->Ended()) return base::Fail(notOpen());
        std::uint16_t n = id;
        core->Post([n, e = std::string(exchange), k = std::string(key), p = properties,
                    b = std::string(body)](Core& c) { (void)c.State().Publish(n, e, k, p, b); });
        return {};
    }

private:
    static base::Status status(const Reply& r) {
        if (!r) return base::Fail(r.error());
        return {};
    }

    Reply call(std::uint16_t classId, std::uint16_t methodId, std::string args, bool noWait,
               std::vector<std::pair<std::uint16_t, std::uint16_t>> expect) {
        if (ended->load()) return base::Fail(notOpen());
        std::uint16_t n = id;
        return core->Call(
            n, requestName(classId, methodId),
            [n, classId, methodId, a = std::move(args)](Core& c) { return c.State().Send(n, classId, methodId, a); },
            noWait ? std::vector<std::pair<std::uint16_t, std::uint16_t>>{} : std::move(expect));
    }

    base::Status post(std::uint16_t classId, std::uint16_t methodId, std::string args) {
        if (ended->load() || core->Ended()) return base::Fail(notOpen());
        std::string frame;
        AppendMethod(frame, id, classId, methodId, args);
        bool refused = false;
        if (core->SendDirect(frame, *ended, refused)) {
            if (refused) return base::Fail(notOpen());
            return {};
        }
        std::uint16_t n = id;
        core->Post([n, classId, methodId, a = std::move(args)](Core& c) {
            (void)c.State().Send(n, classId, methodId, a);
        });
        return {};
    }

    std::shared_ptr<Core> core;
    std::uint16_t id;
    std::shared_ptr<std::atomic<bool>> ended;
};

class ConnectionImpl final : public Connection {
public:
    explicit ConnectionImpl(std::shared_ptr<Core> c) : core(std::move(c)) {}

    base::Result<std::shared_ptr<amqp::Channel>> Channel() override {
        auto p = std::make_shared<std::promise<Reply>>();
        auto f = p->get_future();
        auto chosen = std::make_shared<std::pair<std::uint16_t, std::shared_ptr<std::atomic<bool>>>>();
        asio::post(core->Io(), [c = core.get(), p, chosen] {
            if (c->State().Ended()) {
                p->set_value(base::Fail(notOpen()));
                return;
            }
            auto id = c->OpenChannel(p);
            if (!id) {
                p->set_value(base::Fail(id.error()));
                return;
            }
            *chosen = {*id, c->ChannelFlag(*id)};
        });
        auto r = f.get();
        if (!r) return base::Fail(std::move(r.error()));
        return std::make_shared<ChannelImpl>(core, chosen->first, chosen->second);
    }

    base::Status Close() override {
        auto r = core->Call(
            0, requestName(id::Connection, 50), [](Core& c) { return c.State().Close(200, "kthxbai"); },
            {{id::Connection, 51}});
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
