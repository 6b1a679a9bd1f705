// Fuzzes the AMQP frame decoder and the connection state machine with
// arbitrary broker bytes: first byte picks the starting state (fresh, or
// open with channel 1), the rest is fed in chunks with client requests in
// between. Also runs the standalone decoders on the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "amqp/detail/codec.hpp"
#include "amqp/detail/machine.hpp"
#include "amqp/uri.hpp"

namespace {

std::string method(std::uint16_t ch, const amqp::method::Id& id, std::string_view args) {
    std::string s;
    amqp::AppendMethod(s, ch, id, args);
    return s;
}

void openMachine(amqp::Machine& m) {
    std::string start;
    amqp::Writer w(start);
    w.U8(0);
    w.U8(9);
    w.FieldTable({});
    w.LongStr("PLAIN");
    w.LongStr("en_US");
    m.Feed(method(0, amqp::method::ConnectionStart, start));
    m.Feed(method(0, amqp::method::ConnectionTune, amqp::EncodeTuneOk(0, 4096, 10)));
    m.Feed(method(0, amqp::method::ConnectionOpenOk, std::string_view("\0", 1)));
    (void)m.OpenChannel(1);
    m.Feed(method(1, amqp::method::ChannelOpenOk, std::string_view("\0\0\0\0", 4)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (in.empty()) return 0;
    const auto mode = static_cast<std::uint8_t>(in[0]);
    in.remove_prefix(1);

    // Standalone decoders.
    (void)amqp::DecodeContentHeader(in);
    (void)amqp::DecodeConnectionStart(in);
    (void)amqp::DecodeBasicDeliver(in);
    {
        amqp::Reader r(in);
        amqp::Table t;
        (void)r.FieldTable(t);
    }
    if (in.size() < 512) (void)amqp::ParseURI(in);

    amqp::Machine m(amqp::ClientSettings{});
    m.Begin();
    if (mode & 1) openMachine(m);

    // Chunk sizes come from the mode byte so frames split at varied points.
    std::size_t chunk = 1 + (mode >> 1) % 64;
    std::size_t step = 0;
    while (!in.empty()) {
        auto part = in.substr(0, chunk);
        in.remove_prefix(part.size());
        m.Feed(part);
        switch ((step++ + mode) % 8) {
            case 0:
                (void)m.Send(1, amqp::method::BasicAck, amqp::EncodeAck(step, false));
                break;
            case 1:
                (void)m.OpenChannel(static_cast<std::uint16_t>(1 + step % 3));
                break;
            case 2:
                (void)m.Publish(1, "x", "k", {}, std::string(step * 100, 'b'));
                break;
            case 3:
                (void)m.CloseChannel(1, 200, "");
                break;
            case 4:
                m.Heartbeat();
                break;
            default:
                break;
        }
        m.Output().clear();
        m.Events().clear();
    }
    if ((mode & 0x80) != 0) {
        (void)m.Close(200, "kthxbai");
        m.TransportFailed("EOF");
    }
    return 0;
}
