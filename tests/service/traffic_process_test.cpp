// Every byte the service sends to the broker, recorded by a scripted broker
// over a whole run: start-up, one message that fails, the rejection and the
// closes. Without the optional broker keys the recording must equal the one
// kept in startup_traffic.golden (made before those keys existed); with them,
// only the arguments of queue.declare differ. The failed message is named in
// the log before the stop cause.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "amqp/detail/codec.hpp"
#include "process.hpp"

using namespace std::chrono_literals;

namespace {

const std::string binary = LOGIN_ALERT_BINARY_DIR "/login-alert";
const std::string golden = LOGIN_ALERT_SOURCE_DIR "/tests/service/startup_traffic.golden";

// One broker connection on a loopback port that keeps every byte the client
// sent; every wait is bounded (10 s).
class RecordingBroker {
public:
    RecordingBroker() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~RecordingBroker() {
        if (conn >= 0) ::close(conn);
        ::close(listener);
    }

    std::string URI() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port) + "/"; }

    void Accept() {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) throw std::runtime_error("nobody connected");
        conn = ::accept(listener, nullptr, nullptr);
    }

    // Reads until `n` bytes past `taken` were recorded; false at the end.
    bool Need(std::size_t n) {
        while (recorded.size() < taken + n) {
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) throw std::runtime_error("client sent nothing for 10 s");
            char chunk[65536];
            const auto got = ::recv(conn, chunk, sizeof chunk, 0);
            if (got <= 0) return false;
            recorded.append(chunk, static_cast<std::size_t>(got));
        }
        return true;
    }

    void Header() {
        if (!Need(8)) throw std::runtime_error("no protocol header");
        taken += 8;
    }

    // The next method from the client, heartbeats skipped; nothing once the
    // client closed the socket.
    std::optional<amqp::Method> Next() {
        for (;;) {
            if (!Need(7)) return std::nullopt;
            const auto size = (std::uint32_t(std::uint8_t(recorded[taken + 3])) << 24) |
                              (std::uint32_t(std::uint8_t(recorded[taken + 4])) << 16) |
                              (std::uint32_t(std::uint8_t(recorded[taken + 5])) << 8) |
                              std::uint32_t(std::uint8_t(recorded[taken + 6]));
            if (!Need(7 + size + 1)) return std::nullopt;
            const auto type = std::uint8_t(recorded[taken]);
            const std::string payload = recorded.substr(taken + 7, size);
            taken += 7 + size + 1;
            if (type != amqp::FrameMethod) continue;
            auto method = amqp::DecodeMethod(payload);
            if (!method) throw std::runtime_error("bad method from client");
            return method;
        }
    }

    amqp::Method Expect(std::uint16_t cls, std::uint16_t id) {
        auto m = Next();
        if (!m || !m->Is({cls, id}))
            throw std::runtime_error("wanted " + std::to_string(cls) + "." + std::to_string(id));
        return *m;
    }

    void Write(const std::string& bytes) {
        std::string_view rest = bytes;
        while (!rest.empty()) {
            const auto n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("write failed");
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void Send(std::uint16_t channel, std::uint16_t cls, std::uint16_t id, const std::string& args = {}) {
        std::string out;
        amqp::AppendMethod(out, channel, {cls, id}, args);
        Write(out);
    }

    template <class F>
    static std::string Args(F fill) {
        std::string s;
        amqp::Writer w(s);
        fill(w);
        return s;
    }

    std::string recorded;

private:
    int listener = -1;
    int conn = -1;
    int port = 0;
    std::size_t taken = 0;
};

// A whole run: opening, declarations, one delivery (redelivered, with a
// delivery count, and a body that is not JSON), then whatever the client
// sends until it hangs up. Returns every byte the client sent.
std::string script(RecordingBroker& b) {
    b.Accept();
    b.Header();
    b.Send(0, 10, 10, RecordingBroker::Args([](amqp::Writer& w) {
               w.U8(0);
               w.U8(9);
               w.FieldTable({});
               w.LongStr("PLAIN AMQPLAIN");
               w.LongStr("en_US");
           }));
    b.Expect(10, 11);
    b.Send(0, 10, 30, RecordingBroker::Args([](amqp::Writer& w) {
               w.U16(2047);
               w.U32(131072);
               w.U16(60);
           }));
    b.Expect(10, 31);
    b.Expect(10, 40);
    b.Send(0, 10, 41, std::string(1, '\0'));
    b.Expect(20, 10);
    b.Send(1, 20, 11, std::string(4, '\0'));
    b.Expect(40, 10);
    b.Send(1, 40, 11);
    b.Expect(50, 10);
    b.Send(1, 50, 11, RecordingBroker::Args([](amqp::Writer& w) {
               w.ShortStr("smtp.login.notify.service");
               w.U32(1);
               w.U32(0);
           }));
    b.Expect(50, 20);
    b.Send(1, 50, 21);
    b.Expect(60, 10);
    b.Send(1, 60, 11);
    const auto consume = b.Expect(60, 20);
    std::string queue, tag;
    {
        amqp::Reader r(consume.Args);
        std::uint16_t reserved = 0;
        if (!r.U16(reserved) || !r.ShortStr(queue) || !r.ShortStr(tag)) throw std::runtime_error("bad consume");
    }
    b.Send(1, 60, 21, RecordingBroker::Args([&](amqp::Writer& w) { w.ShortStr(tag); }));

    std::string deliver;
    {
        amqp::Writer w(deliver);
        w.ShortStr(tag);
        w.U64(1);
        w.U8(1);  // redelivered
        w.ShortStr("corvana");
        w.ShortStr("login.new");
    }
    const std::string body = "not json";
    amqp::Properties properties;
    properties.Headers["x-delivery-count"] = amqp::FieldValue{std::int64_t{2}};
    std::string frames;
    amqp::AppendMethod(frames, 1, {60, 60}, deliver);
    amqp::AppendFrame(frames, amqp::FrameHeader, 1, amqp::EncodeContentHeader(60, body.size(), properties));
    amqp::AppendFrame(frames, amqp::FrameBody, 1, body);
    b.Write(frames);

    b.Expect(60, 120);
    b.Expect(20, 40);
    b.Send(1, 20, 41);
    b.Expect(10, 50);
    b.Send(0, 10, 51);
    while (b.Next()) {
    }
    return b.recorded;
}

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out.push_back(digits[std::uint8_t(c) >> 4]);
        out.push_back(digits[std::uint8_t(c) & 15]);
    }
    return out;
}

// The recording as lines: the protocol header, then one line per frame
// ("type channel payload", in hex), heartbeats left out (their number
// depends on timing). The consumer tag, which holds the binary's path, is
// checked and written as "ctag-BINARY-1".
std::vector<std::string> lines(const std::string& recorded, std::string& problem) {
    std::vector<std::string> out{hex(recorded.substr(0, 8))};
    amqp::FrameDecoder decoder;
    decoder.Append(std::string_view(recorded).substr(8));
    for (;;) {
        auto next = decoder.Next(0);
        if (!next) {
            problem = next.error().Text();
            return out;
        }
        if (!*next) return out;
        const auto& frame = **next;
        if (frame.Type == amqp::FrameHeartbeat) continue;
        std::string payload(frame.Payload);
        auto method = frame.Type == amqp::FrameMethod ? amqp::DecodeMethod(payload) : std::nullopt;
        if (method && method->Is({60, 20})) {
            amqp::Reader r(method->Args);
            std::uint16_t reserved = 0;
            std::string queue, tag;
            if (r.U16(reserved) && r.ShortStr(queue) && r.ShortStr(tag)) {
                const std::string want = "ctag-" + binary + "-1";
                if (tag != want) problem = "consumer tag " + tag + ", wanted " + want;
                const std::size_t at = 4 + 2 + 1 + queue.size();
                const std::string placeholder = "ctag-BINARY-1";
                payload = payload.substr(0, at) + char(placeholder.size()) + placeholder +
                          payload.substr(at + 1 + tag.size());
            }
        }
        out.push_back(std::to_string(frame.Type) + " " + std::to_string(frame.Channel) + " " + hex(payload));
    }
}

std::vector<std::string> goldenLines() {
    std::ifstream in(golden);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') out.push_back(line);
    }
    return out;
}

// `more`: further top-level keys, each written with its leading comma.
std::string config(const std::string& rabbit, const std::string& more) {
    return R"({"rabbit": )" + rabbit +
           R"(, "smtp": {"host": "127.0.0.1", "port": "1", "user": "alerts@example.com", "password": "secret",)"
           R"( "receivers": ["ops@example.com"]})" + more + "}";
}

struct Recorded {
    std::vector<std::string> frames;
    std::vector<std::string> log;
    int status = -1;
};

// Runs the service with `rabbit` (a JSON object in which BROKER stands for
// the scripted broker's URI) against a recording broker.
Recorded runService(std::string rabbit, const std::string& more = "") {
    auto broker = std::make_shared<RecordingBroker>();
    std::promise<std::string> recording;
    auto recorded = recording.get_future();
    std::thread([broker, p = std::move(recording)]() mutable {
        try {
            p.set_value(script(*broker));
        } catch (...) {
            p.set_exception(std::current_exception());
        }
    }).detach();

    rabbit.replace(rabbit.find("BROKER"), 6, broker->URI());
    testproc::TempDir dir;
    dir.Write("config/config.json", config(rabbit, more));
    testproc::Child child(binary, {}, dir.Path());
    Recorded out;
    const auto status = child.Wait(30s);
    if (!status) {
        ADD_FAILURE() << "the service did not end";
        return out;
    }
    out.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    for (const auto& line : child.ReadRest(5s)) {
        const auto message = testproc::Message(line);
        out.log.push_back(message ? *message : "no time stamp: " + line);
    }
    if (recorded.wait_for(15s) != std::future_status::ready) {
        ADD_FAILURE() << "the broker's script did not end";
        return out;
    }
    try {
        std::string problem;
        out.frames = lines(recorded.get(), problem);
        EXPECT_EQ(problem, "");
    } catch (const std::exception& e) {
        ADD_FAILURE() << "broker script: " << e.what();
    }
    return out;
}

// The queue.declare frame's line and its arguments table.
std::optional<amqp::Table> declareArguments(const std::vector<std::string>& frames, std::size_t& index) {
    const std::string prefix = "1 1 " + hex(std::string("\x00\x32\x00\x0a", 4));
    for (index = 0; index < frames.size(); ++index) {
        if (!frames[index].starts_with(prefix)) continue;
        std::string bytes;
        const std::string& h = frames[index];
        for (std::size_t i = 4; i + 1 < h.size(); i += 2) bytes.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
        auto method = amqp::DecodeMethod(bytes);
        amqp::Reader r(method->Args);
        std::uint16_t reserved = 0;
        std::string queue;
        std::uint8_t bits = 0;
        amqp::Table table;
        if (r.U16(reserved) && r.ShortStr(queue) && r.Bits(bits) && r.FieldTable(table) && r.Left() == 0)
            return table;
        return std::nullopt;
    }
    return std::nullopt;
}

const std::string failedLine =
    R"(message with routing key "login.new" failed: delivery tag 1, redelivered true, x-delivery-count 2)";
const std::string stopLine = "stop. cause: invalid character 'o' in literal null (expecting 'u')";

TEST(ServiceTraffic, WithoutTheOptionalKeysEveryByteIsAsBefore) {
    const Recorded got = runService(R"({"host": "BROKER"})");
    const auto want = goldenLines();
    EXPECT_FALSE(want.empty()) << "no " << golden;
    EXPECT_EQ(got.frames, want) << "the recording, to compare or to keep in " << golden << ":\n"
                                << [&] {
                                       std::string all;
                                       for (const auto& l : got.frames) all += l + "\n";
                                       return all;
                                   }();
    std::size_t index = 0;
    const auto table = declareArguments(got.frames, index);
    ASSERT_TRUE(table.has_value());
    EXPECT_TRUE(table->empty()) << "queue.declare must carry an empty arguments table";

    // The failed message is named just before the stop cause.
    std::vector<std::string> wantLog = testproc::StartUpLines;
    wantLog.push_back(failedLine);
    wantLog.push_back(stopLine);
    EXPECT_EQ(got.log, wantLog);
    EXPECT_EQ(got.status, 2);
}

TEST(ServiceTraffic, QueueArgumentsChangeOnlyTheDeclare) {
    // A first URI that refuses: one line naming it (password masked), then
    // the same traffic to the next.
    const Recorded got = runService(
        R"({"host": "amqp://guest:s3cret@127.0.0.1:1/", "hosts": ["BROKER"],)"
        R"( "queueArguments": {"x-queue-type": "quorum", "x-delivery-limit": 5, "x-single-active-consumer": true}})");
    const auto want = goldenLines();
    ASSERT_EQ(got.frames.size(), want.size());
    std::size_t index = 0;
    const auto table = declareArguments(got.frames, index);
    ASSERT_TRUE(table.has_value());
    const amqp::Table wantTable = {
        {"x-delivery-limit", amqp::FieldValue{std::int64_t{5}}},
        {"x-queue-type", amqp::FieldValue{std::string("quorum")}},
        {"x-single-active-consumer", amqp::FieldValue{true}},
    };
    EXPECT_EQ(table->size(), wantTable.size());
    for (const auto& [name, value] : wantTable) {
        ASSERT_TRUE(table->contains(name)) << name;
        EXPECT_EQ(table->at(name).Value.index(), value.Value.index()) << name;
    }
    EXPECT_EQ(std::get<std::int64_t>(table->at("x-delivery-limit").Value), 5);
    EXPECT_EQ(std::get<std::string>(table->at("x-queue-type").Value), "quorum");
    EXPECT_TRUE(std::get<bool>(table->at("x-single-active-consumer").Value));
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (i == index) continue;
        EXPECT_EQ(got.frames[i], want[i]) << "frame " << i;
    }

    std::vector<std::string> wantLog(testproc::StartUpLines.begin(), testproc::StartUpLines.begin() + 7);
    wantLog.push_back(
        "could not connect to amqp://guest:xxxxx@127.0.0.1:1/: dial tcp 127.0.0.1:1: connect: connection refused");
    wantLog.insert(wantLog.end(), testproc::StartUpLines.begin() + 7, testproc::StartUpLines.end());
    wantLog.push_back(failedLine);
    wantLog.push_back(stopLine);
    EXPECT_EQ(got.log, wantLog);
    EXPECT_EQ(got.status, 2);
}

// With the grouping of bursts on, the prefetch count is its cap: the
// basic.qos frame is the one that differs. A body that cannot be decoded
// fails as without it.
TEST(ServiceTraffic, FloodChangesOnlyThePrefetchCount) {
    const Recorded got = runService(R"({"host": "BROKER"})", R"(, "flood": {"window": 60, "hold": 500})");
    const auto want = goldenLines();
    ASSERT_EQ(got.frames.size(), want.size());
    const std::string qos = "1 1 " + hex(std::string("\x00\x3c\x00\x0a", 4));
    std::size_t differing = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (got.frames[i] == want[i]) continue;
        ++differing;
        EXPECT_TRUE(want[i].starts_with(qos)) << "frame " << i << ": " << got.frames[i];
        // prefetch-size 0, prefetch-count 500 (0x01f4), global false
        EXPECT_EQ(got.frames[i], qos + "00000000" "01f4" "00");
    }
    EXPECT_EQ(differing, 1u);
    std::vector<std::string> wantLog = testproc::StartUpLines;
    wantLog.push_back(failedLine);
    wantLog.push_back(stopLine);
    EXPECT_EQ(got.log, wantLog);
    EXPECT_EQ(got.status, 2);
}

}  // namespace
