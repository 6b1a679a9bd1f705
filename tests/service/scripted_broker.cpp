// The scripted broker: a loopback listener, the frame reader and the
// broker's side of the receiver's opening and requests.
#include "scripted_broker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testbroker {

namespace method = amqp::method;

namespace {

std::string name(const amqp::Method& m) { return std::to_string(m.ClassId) + "." + std::to_string(m.MethodId); }

}  // namespace

ScriptedBroker::ScriptedBroker() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0)
        throw std::runtime_error("broker: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
}

ScriptedBroker::~ScriptedBroker() {
    if (conn >= 0) ::close(conn);
    ::close(listener);
}

std::string ScriptedBroker::URI() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port) + "/"; }

void ScriptedBroker::Accept() {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) throw std::runtime_error("broker: nobody connected");
    conn = ::accept(listener, nullptr, nullptr);
    std::string header;
    while (header.size() < 8) {
        pollfd q{conn, POLLIN, 0};
        char c;
        if (::poll(&q, 1, 10000) != 1 || ::recv(conn, &c, 1, 0) != 1) throw std::runtime_error("broker: no header");
        header.push_back(c);
    }
    if (header != std::string("AMQP\x00\x00\x09\x01", 8)) throw std::runtime_error("broker: bad protocol header");
}

// Reads what arrives within 10 s; false once the client closed the socket.
bool ScriptedBroker::fill() {
    pollfd p{conn, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) throw std::runtime_error("broker: the client sent nothing for 10 s");
    char chunk[65536];
    const auto n = ::recv(conn, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    decoder.Append(std::string_view(chunk, static_cast<std::size_t>(n)));
    return true;
}

std::optional<amqp::Method> ScriptedBroker::Next() {
    for (;;) {
        auto frame = decoder.Next(0);
        if (!frame) throw std::runtime_error("broker: bad frame from the client: " + frame.error().Text());
        if (*frame) {
            if ((*frame)->Type != amqp::FrameMethod) continue;
            auto m = amqp::DecodeMethod((*frame)->Payload);
            if (!m) throw std::runtime_error("broker: bad method from the client");
            return m;
        }
        if (!fill()) return std::nullopt;
    }
}

amqp::Method ScriptedBroker::Expect(const amqp::method::Id& id) {
    auto m = Next();
    if (!m) throw std::runtime_error("broker: wanted " + std::string(id.Name) + ", the client hung up");
    if (!m->Is(id)) throw std::runtime_error("broker: wanted " + std::string(id.Name) + ", got " + name(*m));
    return *m;
}

void ScriptedBroker::Write(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("broker: write failed");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ScriptedBroker::Send(std::uint16_t channel, const amqp::method::Id& id, std::string_view args) {
    std::string out;
    amqp::AppendMethod(out, channel, id, args);
    Write(out);
}

amqp::ConnectionTune ScriptedBroker::Open(std::uint32_t frameMax) {
    Send(0, method::ConnectionStart, Args([](amqp::Writer& w) {
             w.U8(0);
             w.U8(9);
             w.FieldTable({});
             w.LongStr("PLAIN");
             w.LongStr("en_US");
         }));
    Expect(method::ConnectionStartOk);
    Send(0, method::ConnectionTune, amqp::EncodeTuneOk(2047, frameMax, 60));
    auto agreed = amqp::DecodeConnectionTune(Expect(method::ConnectionTuneOk).Args);
    if (!agreed) throw std::runtime_error("broker: bad tune-ok");
    Expect(method::ConnectionOpen);
    Send(0, method::ConnectionOpenOk, std::string(1, '\0'));
    return *agreed;
}

void ScriptedBroker::AnswerUpToExchange() {
    Expect(method::ChannelOpen);
    Send(1, method::ChannelOpenOk, std::string(4, '\0'));
    Expect(method::ExchangeDeclare);
    Send(1, method::ExchangeDeclareOk);
}

std::string ScriptedBroker::AnswerUpToConsume() {
    AnswerUpToExchange();
    Expect(method::QueueDeclare);
    Send(1, method::QueueDeclareOk, Args([](amqp::Writer& w) {
             w.ShortStr("smtp.login.notify.service");
             w.U32(0);
             w.U32(0);
         }));
    Expect(method::QueueBind);
    Send(1, method::QueueBindOk);
    Expect(method::BasicQos);
    Send(1, method::BasicQosOk);
    const auto consumeArgs = Expect(method::BasicConsume).Args;
    amqp::Reader consume(consumeArgs);
    std::uint16_t reserved = 0;
    std::string queue, tag;
    if (!consume.U16(reserved) || !consume.ShortStr(queue) || !consume.ShortStr(tag))
        throw std::runtime_error("broker: bad basic.consume");
    Send(1, method::BasicConsumeOk, Args([&](amqp::Writer& w) { w.ShortStr(tag); }));
    return tag;
}

void ScriptedBroker::AnswerCloses() {
    Expect(method::ChannelClose);
    Send(1, method::ChannelCloseOk);
    Expect(method::ConnectionClose);
    Send(0, method::ConnectionCloseOk);
    while (Next()) {
    }
}

std::string ScriptedBroker::Deliver(std::string_view consumerTag, std::uint64_t deliveryTag) {
    std::string out;
    amqp::AppendMethod(out, 1, method::BasicDeliver, Args([&](amqp::Writer& w) {
                           w.ShortStr(consumerTag);
                           w.U64(deliveryTag);
                           w.U8(0);
                           w.ShortStr("corvana");
                           w.ShortStr("login.new");
                       }));
    return out;
}

}  // namespace testbroker
