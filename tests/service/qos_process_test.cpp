// The service binary against a scripted broker that refuses basic.qos: the
// log line "basic.qos: %v" and exit status 1 at once, with no close sent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "amqp/detail/codec.hpp"
#include "process.hpp"

using namespace std::chrono_literals;

namespace {

const std::string binary = LOGIN_ALERT_BINARY_DIR "/login-alert";

// One broker connection on a loopback port; every wait is bounded (10 s).
class ScriptedBroker {
public:
    ScriptedBroker() {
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
    ~ScriptedBroker() {
        if (conn >= 0) ::close(conn);
        ::close(listener);
    }

    std::string URI() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port) + "/"; }

    void Accept() {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) throw std::runtime_error("nobody connected");
        conn = ::accept(listener, nullptr, nullptr);
    }

    // The next method from the client (heartbeats skipped); nothing once
    // the client closed the socket.
    std::optional<amqp::Method> Next(std::uint16_t* channel = nullptr) {
        for (;;) {
            auto frame = decoder.Next(0);
            if (!frame) throw std::runtime_error("bad frame from client");
            if (*frame) {
                if ((*frame)->Type != amqp::FrameMethod) continue;
                if (channel != nullptr) *channel = (*frame)->Channel;
                auto method = amqp::DecodeMethod((*frame)->Payload);
                if (!method) throw std::runtime_error("bad method from client");
                return method;
            }
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) throw std::runtime_error("client sent nothing for 10 s");
            char chunk[65536];
            const auto n = ::recv(conn, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            decoder.Append(std::string_view(chunk, static_cast<std::size_t>(n)));
        }
    }

    // Reads the protocol header first time round.
    void Header() {
        std::string header;
        while (header.size() < 8) {
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) throw std::runtime_error("no protocol header");
            char c;
            if (::recv(conn, &c, 1, 0) != 1) throw std::runtime_error("no protocol header");
            header.push_back(c);
        }
        if (header != std::string("AMQP\x00\x00\x09\x01", 8)) throw std::runtime_error("bad protocol header");
    }

    void Expect(std::uint16_t cls, std::uint16_t id) {
        auto m = Next();
        if (!m || !m->Is({cls, id}))
            throw std::runtime_error("wanted " + std::to_string(cls) + "." + std::to_string(id));
    }

    void Send(std::uint16_t channel, std::uint16_t cls, std::uint16_t id, const std::string& args = {}) {
        std::string out;
        amqp::AppendMethod(out, channel, {cls, id}, args);
        std::string_view rest = out;
        while (!rest.empty()) {
            const auto n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("write failed");
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    template <class F>
    static std::string Args(F fill) {
        std::string s;
        amqp::Writer w(s);
        fill(w);
        return s;
    }

private:
    int listener = -1;
    int conn = -1;
    int port = 0;
    amqp::FrameDecoder decoder;
};

// Opens the connection and channel 1, answers the declarations, refuses
// basic.qos with a channel exception, then reports every method the client
// sends until it hangs up.
std::vector<std::string> refuseQos(ScriptedBroker& b) {
    b.Accept();
    b.Header();
    b.Send(0, 10, 10, ScriptedBroker::Args([](amqp::Writer& w) {
               w.U8(0);
               w.U8(9);
               w.FieldTable({});
               w.LongStr("PLAIN");
               w.LongStr("en_US");
           }));
    b.Expect(10, 11);
    b.Send(0, 10, 30, ScriptedBroker::Args([](amqp::Writer& w) {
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
    b.Send(1, 50, 11, ScriptedBroker::Args([](amqp::Writer& w) {
               w.ShortStr("smtp.login.notify.service");
               w.U32(0);
               w.U32(0);
           }));
    b.Expect(50, 20);
    b.Send(1, 50, 21);
    b.Expect(60, 10);
    b.Send(1, 20, 40, ScriptedBroker::Args([](amqp::Writer& w) {
               w.U16(403);
               w.ShortStr("ACCESS_REFUSED - prefetch not allowed");
               w.U16(60);
               w.U16(10);
           }));
    std::vector<std::string> after;
    while (auto m = b.Next()) after.push_back(std::to_string(m->ClassId) + "." + std::to_string(m->MethodId));
    return after;
}

TEST(ServiceQos, RefusedPrefetchEndsTheProcessWithStatusOneAndNoClose) {
    // Shared with the script's thread, which may outlive a failed test.
    auto broker = std::make_shared<ScriptedBroker>();
    std::promise<std::vector<std::string>> seen;
    auto afterRefusal = seen.get_future();
    std::thread([broker, p = std::move(seen)]() mutable {
        try {
            p.set_value(refuseQos(*broker));
        } catch (...) {
            p.set_exception(std::current_exception());
        }
    }).detach();

    testproc::TempDir dir;
    dir.Write("config/config.json",
              R"({"rabbit": {"host": ")" + broker->URI() +
                  R"("}, "smtp": {"host": "127.0.0.1", "port": "1", "user": "alerts@example.com", "password": "secret",)"
                  R"( "receivers": ["ops@example.com"]}})");
    testproc::Child child(binary, {}, dir.Path());
    const auto status = child.Wait(20s);
    ASSERT_TRUE(status.has_value()) << "the service did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 1);

    // The start up to the binding, then the refused prefetch.
    std::vector<std::string> want(testproc::StartUpLines.begin(), testproc::StartUpLines.end() - 1);
    want.push_back(R"(basic.qos: Exception (403) Reason: "ACCESS_REFUSED - prefetch not allowed")");
    std::vector<std::string> got;
    for (const auto& line : child.ReadRest(5s)) {
        const auto message = testproc::Message(line);
        got.push_back(message ? *message : "no time stamp: " + line);
    }
    EXPECT_EQ(got, want);

    ASSERT_EQ(afterRefusal.wait_for(15s), std::future_status::ready);
    std::vector<std::string> after = afterRefusal.get();
    // The client's own channel.close-ok for the broker's close is all it may send.
    std::erase(after, "20.41");
    EXPECT_EQ(after, std::vector<std::string>{}) << "no close may run after a refused prefetch";
}

}  // namespace
