// A scripted AMQP broker for one connection of the service binary, on a
// loopback port: it plays the broker's side of the opening and of the
// receiver's requests, and then does whatever a test needs a broker to do
// that a real one will not. Every wait is bounded (10 s); a script that
// finds the client doing something else throws.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "amqp/detail/codec.hpp"

namespace testbroker {

class ScriptedBroker {
public:
    ScriptedBroker();
    ~ScriptedBroker();
    ScriptedBroker(const ScriptedBroker&) = delete;
    ScriptedBroker& operator=(const ScriptedBroker&) = delete;

    /// The URI the service dials.
    [[nodiscard]] std::string URI() const;

    /// Takes the client's connection and its protocol header.
    void Accept();
    /// The opening: start (PLAIN), start-ok, tune proposing `frameMax`,
    /// tune-ok, open, open-ok. Returns what the client agreed to.
    amqp::ConnectionTune Open(std::uint32_t frameMax = 131072);
    /// Answers the receiver's requests from channel.open to consume-ok.
    /// Returns the consumer tag.
    std::string AnswerUpToConsume();
    /// Answers channel.open and exchange.declare only.
    void AnswerUpToExchange();

    /// The next method from the client (other frames skipped); nothing once
    /// the client closed the socket.
    std::optional<amqp::Method> Next();
    /// The next method, which must be `id`.
    amqp::Method Expect(const amqp::method::Id& id);
    /// Answers the client's channel.close and connection.close, in this
    /// order, then waits until the client hangs up.
    void AnswerCloses();

    void Send(std::uint16_t channel, const amqp::method::Id& id, std::string_view args = {});
    void Write(std::string_view bytes);

    /// A delivery's method frame (routing key "login.new", not redelivered).
    static std::string Deliver(std::string_view consumerTag, std::uint64_t deliveryTag);

    template <class F>
    static std::string Args(F fill) {
        std::string s;
        amqp::Writer w(s);
        fill(w);
        return s;
    }

private:
    bool fill();

    int listener = -1;
    int conn = -1;
    int port = 0;
    amqp::FrameDecoder decoder;
};

/// Runs `script` with `broker` on a thread of its own (the broker is shared
/// with it, as the thread may outlive a failed test); the future holds what
/// the script returns, or what it threw.
template <class R>
std::future<R> RunScript(std::shared_ptr<ScriptedBroker> broker, std::function<R(ScriptedBroker&)> script) {
    std::promise<R> promise;
    auto result = promise.get_future();
    std::thread([broker, script = std::move(script), p = std::move(promise)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                script(*broker);
                p.set_value();
            } else {
                p.set_value(script(*broker));
            }
        } catch (...) {
            p.set_exception(std::current_exception());
        }
    }).detach();
    return result;
}

}  // namespace testbroker
