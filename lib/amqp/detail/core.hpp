// Internal: one connection's I/O side: an asio::io_context on its own thread that
// connects, drives the TLS and AMQP handshakes, reads frames into the state
// machine, writes its output in order, sends heartbeats and enforces the
// read deadline. Callers on other threads post work to it and wait for
// their replies through promises. Reading pauses while what consumers have
// not taken is over the backlog's budget and no reply is awaited.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "amqp/client.hpp"
#include "amqp/detail/backlog.hpp"
#include "amqp/detail/machine.hpp"
#include "amqp/detail/stream.hpp"
#include "amqp/uri.hpp"
#include "base/error.hpp"

namespace amqp::detail {

using Reply = base::Result<Method>;

// The 504 exception of an operation on an ended channel or connection.
inline base::Error notOpen() { return Exception(reason::ChannelError, reason::NotOpen); }

// A caller waiting for the reply `expect`; `timer` ends the connection when
// the reply is overdue and is cancelled once the waiter is settled.
struct Waiter {
    method::Id expect;
    std::shared_ptr<std::promise<Reply>> promise;
    std::shared_ptr<asio::steady_timer> timer;
    // A publish waiting for its confirm whose message the broker returned
    // (basic.return, which comes before the confirm): settled with it once
    // the confirm comes.
    std::optional<Method> returned;

    void Settle(Reply r) {
        if (timer) timer->cancel();
        promise->set_value(std::move(r));
    }
};

// What the I/O thread keeps for one channel: the callers waiting for its
// replies, its consumers by tag, and its end, which callers' threads read.
struct ChannelData {
    std::deque<Waiter> waiters;
    std::map<std::string, std::shared_ptr<Stream>> consumers;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

// Everything of one connection that lives on its I/O thread.
class Core {
public:
    Core(URI u, const Config& c);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    // Frames already queued (a close-ok, say) may leave first, within the
    // linger time; then the socket closes and the thread ends.
    ~Core();

    // Connects (on the caller's thread, within the connect limit), then
    // lets the I/O thread run the TLS and AMQP handshakes.
    base::Status Dial();

    [[nodiscard]] bool Ended() const { return ended.load(); }
    // What the connection's streams hold, against the budget that pauses
    // reading.
    [[nodiscard]] const std::shared_ptr<Backlog>& Held() const { return backlog; }
    // The frame-max agreed with the broker, for callers' threads.
    [[nodiscard]] std::uint32_t FrameMax() const { return frameMax.load(); }

    // Runs `fn` on the I/O thread, then waits for `expect` on `channel` (or
    // only for `fn` when there is nothing to expect), within the reply
    // limit; `request` is what `fn` sends.
    Reply Call(std::uint16_t channel, const method::Id& request, std::function<base::Status(Core&)> fn,
               std::optional<method::Id> expect);

    // Runs `fn` on the I/O thread without waiting.
    void Post(std::function<void(Core&)> fn);

    // Picks a free channel number, sends channel.open and registers the
    // waiter for open-ok; runs on the I/O thread.
    base::Result<std::uint16_t> OpenChannel(std::shared_ptr<std::promise<Reply>> p);

    asio::io_context& Io() { return io; }
    Machine& State() { return machine; }
    std::map<std::uint16_t, ChannelData>& Channels() { return chans; }
    std::shared_ptr<std::atomic<bool>> ChannelFlag(std::uint16_t id) { return chans[id].ended; }

    // Moves the machine's output to the socket; runs on the I/O thread.
    void flush();

    // Writes a complete frame from a caller's thread when nothing else is
    // being written (plain TCP only; the TLS object belongs to the I/O
    // thread). Whatever cannot go out at once is queued behind the I/O
    // thread's writes, so frames never interleave. `channelEnded` is read
    // under the same lock the I/O thread sets it with, so no frame follows
    // the close-ok of a channel the broker closed. False: use `Post`.
    bool SendDirect(std::string_view frame, const std::atomic<bool>& channelEnded, bool& refused);

private:
    void onConnected();
    void beginAmqp();
    void startRead();
    // Reads on unless the backlog is over its budget and no reply is
    // awaited; then reading pauses until `resumeRead`, for at most the
    // longest pause, after which it reads on until the backlog is back
    // within its budget.
    void readMore();
    // Reads again after a pause, which does not count as the broker's
    // silence; nothing when reading goes on.
    void resumeRead();
    [[nodiscard]] bool awaitingReply() const;
    void failTransport(std::string_view op, const std::error_code& ec);
    void dialFailed(std::string text);

    void processEvents();
    void on(event::Opened& e);
    void on(event::Reply& e);
    void on(event::Deliver& e);
    void on(event::Cancel& e);
    void on(event::ChannelEnded& e);
    void on(event::ConnectionEnded& e);

    void endChannelData(ChannelData& cd, const base::Error& error, bool drop);
    // Queues the caller's wait for `expect` on `channel`. A reply still
    // missing after the limit ends the connection: the broker is not
    // answering, and a late reply would be taken for the next request's.
    void await(std::uint16_t channel, const method::Id& request, const method::Id& expect,
               std::shared_ptr<std::promise<Reply>> p);
    void armHeartbeat();
    void armReadDeadline();
    void closeSocket();

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::shared_ptr<asio::ssl::context> sslContext;
    std::optional<asio::ssl::stream<asio::ip::tcp::socket>> stream;
    asio::steady_timer handshakeTimer, heartbeatTimer, readTimer, lingerTimer, pauseTimer;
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
    std::atomic<std::uint32_t> frameMax{0};
    std::string pending, inflight;
    std::array<char, 64 * 1024> readBuffer{};
    std::string localText, remoteText;
    std::chrono::steady_clock::time_point lastWrite{}, lastRead{};
    std::shared_ptr<Backlog> backlog;
    bool readPaused = false;
    bool pauseSpent = false;  // the longest pause passed: read on until within the budget
    std::chrono::steady_clock::time_point pausedAt{};
    std::chrono::seconds interval{0};
    std::map<std::uint16_t, ChannelData> chans;
    std::uint16_t nextChannel = 1;
};

}  // namespace amqp::detail
