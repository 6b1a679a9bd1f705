// lib/net against loopback servers: dial error texts, deadlines on every
// step, line reading limits, and the TLS checks (chain, name, expiry).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <fmt/format.h>

#include "net/net.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using nettest::Peer;
using nettest::ScriptServer;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

// A port on which nothing listens.
std::uint16_t ClosedPort() {
    // Port 0 lets the kernel choose a free port. The acceptor closes on return, after its port has
    // been read, so later connects are refused.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

TEST(Dial, RefusedInvalidPortAndUnknownHost) {
    const auto port = ClosedPort();
    auto refused = net::Conn::Dial("127.0.0.1", port, net::After(5s));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port));
    // Failing to connect is a network failure; an invalid port is not.
    EXPECT_EQ(refused.error().Kind(), base::ErrorKind::Io);

    // Ports arrive as 64-bit integers and must be checked before narrowing: cut to 16 bits, 70000
    // would become 4464, -1 would become 65535 and 65536 would become 0.
    for (std::int64_t bad : {70000LL, -1LL, 65536LL}) {
        auto invalid = net::Conn::Dial("127.0.0.1", bad, net::After(5s));
        ASSERT_FALSE(invalid);
        EXPECT_EQ(invalid.error().Text(), fmt::format("dial tcp: address {}: invalid port", bad));
        EXPECT_EQ(invalid.error().Kind(), base::ErrorKind::Other);
    }

    // The .invalid domain is reserved and never resolves. The resolver's own wording varies, so
    // only the start of the text is compared.
    auto unknown = net::Conn::Dial("nosuchhost.invalid", 25, net::After(5s));
    ASSERT_FALSE(unknown);
    EXPECT_THAT(unknown.error().Text(), StartsWith("dial tcp: lookup nosuchhost.invalid: "));
    EXPECT_NE(unknown.error().Kind(), base::ErrorKind::Other);
}

TEST(Dial, DeadlineCoversConnecting) {
    ScriptServer server([](Peer& p, int) { p.WaitClosed(); });
    // The server is listening and would accept at once, so only the deadline, already 1 ms past,
    // can cause this failure.
    auto late = net::Conn::Dial("127.0.0.1", server.Port(), net::Clock::now() - 1ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Text(), fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", server.Port()));
    EXPECT_EQ(late.error().Kind(), base::ErrorKind::Timeout);
}

TEST(Dial, ResolvesNamesAndHandsSocketsOver) {
    ScriptServer server([](Peer& p, int) {
        p.WriteLine("hello");
        p.WaitClosed();
    });
    auto conn = net::Conn::Dial("localhost", server.Port(), net::After(5s));
    ASSERT_TRUE(conn) << conn.error().Text();
    auto line = (*conn)->ReadLine(100, net::After(5s));
    ASSERT_TRUE(line) << line.error().Text();
    EXPECT_EQ(*line, "hello");
    (*conn)->Close();

    asio::io_context io;
    // The server handles one connection at a time, so the first had to be closed before this one
    // could get its greeting.
    auto sock = net::DialTcp(io, "127.0.0.1", server.Port(), net::After(5s));
    ASSERT_TRUE(sock) << sock.error().Text();
    asio::streambuf buf;
    asio::read_until(*sock, buf, '\n');
    // The raw socket keeps the CR LF that ReadLine strips above.
    EXPECT_EQ(std::string(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data())), "hello\r\n");
}

// A listener whose accept queue is full: the kernel drops further SYNs, so
// a connect to it neither succeeds nor fails until its deadline.
class BlackHole {
public:
    BlackHole() : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        // Listening again on the open socket cuts its queue to the smallest size, so a few
        // connects fill it.
        acceptor.listen(0);
        const auto target = acceptor.local_endpoint();
        for (int i = 0; i < 8; ++i) {
            // Non-blocking, because connects beyond the queue's capacity would otherwise hang the
            // constructor.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            (void)::connect(fd, target.data(), static_cast<socklen_t>(target.size()));
            held.push_back(fd);
        }
        // The connects above return before they finish; the pause lets the kernel fill the queue
        // before a test dials.
        std::this_thread::sleep_for(100ms);
    }
    ~BlackHole() {
        for (const int fd : held) ::close(fd);
    }
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;
    asio::ip::tcp::endpoint Endpoint() const { return acceptor.local_endpoint(); }

private:
    // Declared before the acceptor that uses it, so it is built first and destroyed last.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor;
    std::vector<int> held;
};

// The time left is divided by the addresses still to try, with a floor of 2 s and never more than
// what is left. For 5 s and three addresses, 1.67 s is raised to 2 s; for 2 s and four, 0.5 s is
// raised to 2 s, which is everything.
TEST(Dial, PartialDeadlineSharesTheTimeLeftAsGoDoes) {
    const auto now = net::Clock::now();
    struct Case {
        std::chrono::milliseconds left;
        std::size_t remaining;
        std::chrono::milliseconds share;
    } cases[] = {
        {30s, 3, 10s}, {30s, 2, 15s}, {30s, 1, 30s}, {5s, 3, 2s},  // at least 2 s each
        {1500ms, 3, 1500ms}, {2s, 4, 2s},                          // less than 2 s left: all of it
        {0ms, 2, 0ms},
    };
    for (const auto& c : cases) {
        // The same fixed instant goes in and is subtracted again, so the comparison is exact and
        // needs no tolerance.
        EXPECT_EQ(net::PartialDeadline(now, now + c.left, c.remaining) - now, net::Clock::duration(c.share))
            << c.left.count() << " ms for " << c.remaining;
    }
}

TEST(Dial, AnAddressThatDropsPacketsLeavesTimeForTheNext) {
    BlackHole hole;
    ScriptServer server([](Peer& p, int) {
        p.WriteLine("hello");
        p.WaitClosed();
    });
    const asio::ip::tcp::endpoint good(asio::ip::make_address("127.0.0.1"), server.Port());
    const asio::ip::tcp::endpoint closed(asio::ip::make_address("127.0.0.1"), ClosedPort());

    // 4 s for two addresses: 2 s for the silent one, the rest for the next.
    asio::io_context io;
    auto sock = net::DialAddresses(io, {hole.Endpoint(), good}, net::After(4s));
    ASSERT_TRUE(sock) << sock.error().Text();
    asio::streambuf buf;
    asio::read_until(*sock, buf, '\n');
    EXPECT_EQ(std::string(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data())), "hello\r\n");

    // A refused address is passed over at once.
    auto second = net::DialAddresses(io, {closed, good}, net::After(4s));
    // Only the connect counts here. The first socket is still open and keeps the server's one
    // thread busy, so this connection completes in the listen queue without being served.
    EXPECT_TRUE(second) << second.error().Text();

    // When none accepts, the error is the first address's.
    auto none = net::DialAddresses(io, {hole.Endpoint(), closed}, net::After(3s));
    // Half of 3 s is 1.5 s, raised to 2 s for the silent address; the refusal that follows must
    // not replace its timeout.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", hole.Endpoint().port()));
    // The reverse order: the refusal comes at once, the silent address then uses up the remaining
    // time, and the refusal is still what is reported.
    auto refusedFirst = net::DialAddresses(io, {closed, hole.Endpoint()}, net::After(3s));
    ASSERT_FALSE(refusedFirst);
    EXPECT_EQ(refusedFirst.error().Text(),
              fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", closed.port()));
}

TEST(Dial, JoinHostPort) {
    // An IPv6 address contains colons, so it needs brackets to set the port apart.
    EXPECT_EQ(net::JoinHostPort("::1", 25), "[::1]:25");
    EXPECT_EQ(net::JoinHostPort("mail.example", 587), "mail.example:587");
}

TEST(Conn, ReadsLinesWithinTheirLimit) {
    ScriptServer server([](Peer& p, int) {
        // All three lines go out in one write, so bytes received beyond one line must be kept for
        // the next read. The second ends in a bare LF, which also counts as a line end.
        p.Write("one\r\ntwo\n" + std::string(150, 'x') + "\r\n");
        p.WaitClosed();
    });
    auto conn = net::Conn::Dial("127.0.0.1", server.Port(), net::After(5s));
    ASSERT_TRUE(conn);
    // The fallback turns a failed read into a plain mismatch instead of access to a missing value.
    EXPECT_EQ((*conn)->ReadLine(100, net::After(5s)).value_or("?"), "one");
    EXPECT_EQ((*conn)->ReadLine(100, net::After(5s)).value_or("?"), "two");
    auto tooLong = (*conn)->ReadLine(100, net::After(5s));
    ASSERT_FALSE(tooLong);
    EXPECT_THAT(tooLong.error().Text(), HasSubstr("line too long"));
    EXPECT_EQ(tooLong.error().Kind(), base::ErrorKind::Io);
}

TEST(Conn, ReadTimeoutAndEndOfStream) {
    ScriptServer server([](Peer& p, int index) {
        // The first connection is held open in silence; for the second the script returns at once,
        // and the server closes the socket.
        if (index == 0) {
            p.WaitClosed();
        }
    });
    auto stalled = net::Conn::Dial("127.0.0.1", server.Port(), net::After(5s));
    ASSERT_TRUE(stalled);
    const auto start = net::Clock::now();
    auto line = (*stalled)->ReadLine(100, net::After(200ms));
    ASSERT_FALSE(line);
    // A loose bound for a 200 ms deadline: it tolerates a slow machine but catches a read that
    // ignores the deadline.
    EXPECT_LT(net::Clock::now() - start, 3s);
    // The client's port is chosen by the kernel, so the pattern accepts any digits there and fixes
    // the server's.
    EXPECT_THAT(line.error().Text(),
                MatchesRegex(fmt::format("read tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:{}: i/o timeout", server.Port())));
    EXPECT_EQ(line.error().Kind(), base::ErrorKind::Timeout);
    (*stalled)->Close();

    auto closed = net::Conn::Dial("127.0.0.1", server.Port(), net::After(5s));
    ASSERT_TRUE(closed);
    auto eof = (*closed)->ReadLine(100, net::After(5s));
    ASSERT_FALSE(eof);
    // An orderly close with nothing buffered gives the bare text, without the addresses a timeout
    // carries.
    EXPECT_EQ(eof.error().Text(), "EOF");
    EXPECT_EQ(eof.error().Kind(), base::ErrorKind::Eof);
}

// A deadline that passes while a long write is between two of its steps
// (here: already at the start) still ends the write, although the peer reads
// nothing until the client has given up.
TEST(Conn, WriteEndsAtItsDeadlineWhateverStepItIsIn) {
    // Declared before the server, whose thread reads it by reference, so it outlives that thread.
    std::atomic<bool> release{false};
    ScriptServer server([&release](Peer& p, int) {
        // Reading nothing keeps the write from finishing; the limit of 500 rounds of 10 ms, about
        // 5 s, ends the script even if the flag is never set.
        for (int i = 0; i < 500 && !release; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        p.WaitClosed();
    });
    auto conn = net::Conn::Dial("127.0.0.1", server.Port(), net::After(5s));
    ASSERT_TRUE(conn);
    const std::string data(8u << 20, 'x');  // more than the socket buffers hold
    const auto start = net::Clock::now();
    auto written = (*conn)->Write(data, start);
    const auto took = net::Clock::now() - start;
    // Set before the assertions, because a failing ASSERT leaves the test at once and the server's
    // destructor would then wait for the script's loop to run out.
    release = true;
    ASSERT_FALSE(written);
    // Well below the 5 s after which the peer starts reading, so a pass means the deadline ended
    // the write and not the peer.
    EXPECT_LT(took, 2s);
    EXPECT_THAT(written.error().Text(),
                MatchesRegex(fmt::format("write tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:{}: i/o timeout", server.Port())));
    EXPECT_EQ(written.error().Kind(), base::ErrorKind::Timeout);
}

// A TLS server presenting `cert`, then writing "secure".
void TlsPeer(Peer& p, const std::string& cert) {
    // When the client rejects the certificate the handshake fails here too; the script then ends
    // without writing, and the connection is closed.
    if (p.StartTls(cert)) {
        p.WriteLine("secure");
        p.WaitClosed();
    }
}

TEST(Tls, VerifiedHandshakeByNameAndByAddress) {
    // Called first because it points SSL_CERT_FILE at the test CA, which has to happen before TLS
    // is used in the process.
    nettest::Pki();
    ScriptServer server([](Peer& p, int) { TlsPeer(p, "server"); });
    // One certificate has to satisfy both kinds of check, a DNS name and an IP address.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        auto conn = net::Conn::Dial(host, server.Port(), net::After(5s));
        ASSERT_TRUE(conn);
        auto ok = (*conn)->StartTLS(host, net::After(5s));
        ASSERT_TRUE(ok) << ok.error().Text();
        EXPECT_TRUE((*conn)->IsTLS());
        EXPECT_EQ((*conn)->ReadLine(100, net::After(5s)).value_or("?"), "secure");
        // Shows that the encrypted connection also carries data from client to server after the
        // handshake.
        ASSERT_TRUE((*conn)->Write("bye\r\n", net::After(5s)));
    }
}

// Pairs a certificate of the test PKI with the host that is both dialled and verified, and with
// the full error text expected.
struct BadCert {
    const char* cert;
    const char* host;
    const char* error;
};

TEST(Tls, RefusesBadCertificates) {
    nettest::Pki();
    const BadCert cases[] = {
        {"wrongname", "localhost", "tls: failed to verify certificate: x509: certificate is not valid for localhost"},
        {"wrongname", "127.0.0.1", "tls: failed to verify certificate: x509: certificate is not valid for 127.0.0.1"},
        {"expired", "localhost", "tls: failed to verify certificate: x509: certificate has expired"},
        {"unknown", "localhost", "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert);
        const std::string cert = c.cert;
        // Each case gets its own server, with the certificate name captured by value for use on
        // the server's thread.
        ScriptServer server([cert](Peer& p, int) { TlsPeer(p, cert); });
        auto conn = net::Conn::Dial(c.host, server.Port(), net::After(5s));
        ASSERT_TRUE(conn);
        auto ok = (*conn)->StartTLS(c.host, net::After(5s));
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error().Text(), c.error);
        // A rejected certificate counts as a network failure, like a refused connection, and not
        // as Other.
        EXPECT_EQ(ok.error().Kind(), base::ErrorKind::Io);
    }
}

TEST(Tls, HandshakeDeadlineAndNonTlsPeer) {
    nettest::Pki();
    ScriptServer server([](Peer& p, int index) {
        // Connections are told apart by order: the first gets no answer to its handshake, the
        // second gets a plain text line where a TLS record is expected.
        if (index == 1) {
            p.WriteLine("220 not tls at all");
        }
        p.WaitClosed();
    });
    auto silent = net::Conn::Dial("localhost", server.Port(), net::After(5s));
    ASSERT_TRUE(silent);
    auto late = (*silent)->StartTLS("localhost", net::After(200ms));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Text(), "tls: handshake: i/o timeout");
    EXPECT_EQ(late.error().Kind(), base::ErrorKind::Timeout);
    (*silent)->Close();

    auto plain = net::Conn::Dial("localhost", server.Port(), net::After(5s));
    ASSERT_TRUE(plain);
    auto refused = (*plain)->StartTLS("localhost", net::After(5s));
    ASSERT_FALSE(refused);
    // What follows the prefix is the TLS library's own wording, so it is not compared.
    EXPECT_THAT(refused.error().Text(), StartsWith("tls: handshake failed: "));
}

TEST(Tls, ClientContextSettings) {
    auto ctx = net::MakeClientTlsContext();
    ASSERT_TRUE(ctx);
    SSL_CTX* native = (*ctx)->native_handle();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
    // The mode is a set of flags, so the peer bit is masked out and other flags may be set beside
    // it.
    EXPECT_EQ(SSL_CTX_get_verify_mode(native) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
}

}  // namespace
