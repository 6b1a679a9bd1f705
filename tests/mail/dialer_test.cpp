// mail::Dialer against a real SMTP server (aiosmtpd): implicit TLS,
// STARTTLS and plain sessions, each mechanism with checked credentials, the
// mechanism kept across sends, certificate checks, and the failure texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../net/support.hpp"
#include "sink.hpp"
#include "mail/dialer.hpp"
#include "mail/message.hpp"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Serves both as the login name and as the default From address, so the sender seen by the server
// is compared with it as well.
constexpr const char* user = "alerts@example.com";
// Failure searches error texts for this value, so it must stay something that no ordinary error
// message contains.
constexpr const char* password = "pa55-Word!";

// Only the exact value "1" turns a missing aiosmtpd from a skip into a failure; unset, empty or
// "true" all leave the skip.
bool RequireServices() {
    const char* v = std::getenv("LOGIN_ALERT_REQUIRE_SERVICES");
    return v != nullptr && std::string(v) == "1";
}

// Tests fill this with designated initializers, which must follow the order of declaration. Moving
// a field, for example port before mechanisms, would stop some of them compiling.
struct PeerOptions {
    std::string mode = "plain";  // plain, starttls, tls
    std::string cert = "server";
    std::string mechanisms = "PLAIN,LOGIN,CRAM-MD5";
    std::string host = "127.0.0.1";
    // The qualification is needed: a bare password here would name the member itself, not the
    // constant.
    std::string password = ::password;
    // With 0 the port is not fixed in advance; SmtpPeer reads the one in use from the sink's first
    // line of output.
    int port = 0;
};

// The SMTP sink as a process, with SMTPUTF8 and the credentials above, and
// the directory it records into.
class SmtpPeer {
public:
    explicit SmtpPeer(const PeerOptions& o) {
        const std::string pki = nettest::Pki();
        process = std::make_unique<nettest::Process>(std::vector<std::string>{
            "/usr/bin/python3", sinktest::Script, "--mode", o.mode, "--cert", pki + "/" + o.cert + ".pem", "--key",
            pki + "/" + o.cert + ".key", "--smtputf8", "--mechanisms", o.mechanisms, "--user", user, "--password",
            o.password, "--dir", dir.Path(), "--raw", "--host", o.host, "--port", std::to_string(o.port),
            "--exit-on-eof"});
        // Waiting for the first line also means that the port is known before a test dials.
        // Without a line the port stays 0, which Start reports.
        const auto line = process->FirstLine();
        port = line ? sinktest::PortOf(*line) : 0;
    }

    [[nodiscard]] int Port() const { return port; }
    [[nodiscard]] std::vector<sinktest::Mail> Messages() const { return sinktest::ReadMails(dir.Path()); }
    // The client's lines on connection `n` (from 1) once it has ended.
    [[nodiscard]] std::vector<std::string> Dialogue(int n) const {
        // Waits at most 500 times 10 ms, about 5 s, for the connection to end. After that it goes
        // on with whatever has been recorded, so a stuck session shows up as missing lines and not
        // as a hang.
        for (int i = 0; i < 500 && !sinktest::Closed(dir.Path(), n); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<std::string> lines;
        std::istringstream raw(sinktest::Raw(dir.Path(), n));
        // getline splits at LF and the cut at CR removes the rest of the line end. A line without
        // CR is kept whole, because find then returns npos.
        for (std::string line; std::getline(raw, line);) lines.push_back(line.substr(0, line.find('\r')));
        return lines;
    }

    void Stop() { process->Stop(); }

private:
    // Declared before process, and so destroyed after it: the directory object outlives the
    // process that records into it.
    nettest::TempDir dir;
    std::unique_ptr<nettest::Process> process;
    int port = 0;
};

// The lone dot in the body is there for the SMTP transparency rule: sent as it is, it would end
// the message early. The body is given with bare LF and is expected on the wire with CRLF.
mail::Message Compose(std::vector<std::string> to = {"user@example.com"}, std::string from = user) {
    mail::Message m;
    m.SetHeader("From", {std::move(from)});
    m.SetHeader("To", std::move(to));
    m.SetHeader("Subject", {"Corvana Security Alert"});
    m.SetBody("text/html", "<p>New login</p>\n.\n<p>end</p>");
    return m;
}

// SSL is left at its default; tests for implicit TLS set it themselves. The default host is a
// loopback name, on which password mechanisms are allowed without TLS.
mail::DialSettings Settings(int port, std::string host = "localhost") {
    mail::DialSettings s;
    s.Host = std::move(host);
    s.Port = port;
    s.Username = user;
    s.Password = password;
    return s;
}

class DialerTest : public testing::Test {
protected:
    // Both FAIL and GTEST_SKIP return from SetUp, and in either case the test body is not run.
    void SetUp() override {
        if (!sinktest::Available()) {
            if (RequireServices()) {
                FAIL() << "/usr/bin/python3 cannot import aiosmtpd";
            }
            GTEST_SKIP() << "aiosmtpd not available under /usr/bin/python3";
        }
        nettest::Pki();
    }

    // A function that returns a value cannot use the ASSERT macros, so a peer that did not start
    // is reported and still handed back, with port 0.
    static std::unique_ptr<SmtpPeer> Start(const PeerOptions& o) {
        auto peer = std::make_unique<SmtpPeer>(o);
        EXPECT_GT(peer->Port(), 0) << "the peer did not start";
        return peer;
    }

    // A send that must fail; its text must not carry the password.
    static std::string Failure(mail::Dialer& dialer, const mail::Message& m = Compose()) {
        auto status = dialer.DialAndSend(m);
        EXPECT_FALSE(status);
        // Returning an empty text avoids asking a success for its error, and makes the caller's
        // comparison fail as well.
        if (status) {
            return "";
        }
        EXPECT_THAT(status.error().Text(), Not(HasSubstr(password)));
        return status.error().Text();
    }
};

struct Session {
    const char* name;
    std::string mode;
    bool ssl;
    std::string mechanisms;
    std::string host;
    std::string auth;  // mechanism the server saw
};

TEST_F(DialerTest, DeliversInEverySessionKind) {
    // The server's order does not matter: CRAM-MD5 is preferred, then PLAIN, then LOGIN, so
    // "LOGIN,PLAIN" gives PLAIN. The plain sessions use loopback names because PLAIN and LOGIN
    // would be refused elsewhere without TLS.
    const Session cases[] = {
        {"implicit tls, all offered", "tls", true, "PLAIN,LOGIN,CRAM-MD5", "localhost", "CRAM-MD5"},
        {"starttls, plain and login", "starttls", false, "LOGIN,PLAIN", "localhost", "PLAIN"},
        {"starttls by address, login alone", "starttls", false, "LOGIN", "127.0.0.1", "LOGIN"},
        {"plain, cram-md5", "plain", false, "CRAM-MD5,PLAIN", "localhost", "CRAM-MD5"},
        {"plain, plain on loopback", "plain", false, "PLAIN", "127.0.0.1", "PLAIN"},
        {"plain, login listed", "plain", false, "LOGIN", "localhost", "LOGIN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerOptions o;
        o.mode = c.mode;
        o.mechanisms = c.mechanisms;
        auto peer = Start(o);
        auto settings = Settings(peer->Port(), c.host);
        settings.SSL = c.ssl;
        mail::Dialer dialer(settings);
        auto status = dialer.DialAndSend(Compose({"user@example.com", "Second <second@example.com>"}));
        ASSERT_TRUE(status) << status.error().Text();
        const auto messages = peer->Messages();
        ASSERT_EQ(messages.size(), 1u);
        const auto& m = messages[0];
        EXPECT_EQ(m.From, user);
        EXPECT_EQ(m.Rcpt, (std::vector<std::string>{"user@example.com", "second@example.com"}));
        EXPECT_EQ(m.Options, "BODY=8BITMIME SMTPUTF8");
        EXPECT_EQ(m.Auth, c.auth);
        EXPECT_EQ(m.Tls, c.mode != "plain");
        EXPECT_THAT(m.Data, HasSubstr("Subject: Corvana Security Alert\r\n"));
        EXPECT_THAT(m.Data, HasSubstr("\r\n.\r\n"));  // the body's lone dot came through un-stuffed
    }
}

TEST_F(DialerTest, MechanismIsKeptAcrossSends) {
    auto first = Start(PeerOptions{.mechanisms = "LOGIN"});
    // The dialer keeps its settings, so the second peer has to listen on this same port to be
    // reached by the same dialer.
    const int port = first->Port();
    mail::Dialer dialer(Settings(port));
    ASSERT_TRUE(dialer.DialAndSend(Compose()));
    ASSERT_EQ(first->Messages().size(), 1u);
    EXPECT_EQ(first->Messages()[0].Auth, "LOGIN");
    // The port has to be given up before the second peer can bind it.
    first->Stop();

    // The same address now offers everything; LOGIN stays.
    auto second = Start(PeerOptions{.mechanisms = "CRAM-MD5,LOGIN,PLAIN", .port = port});
    auto status = dialer.DialAndSend(Compose());
    ASSERT_TRUE(status) << status.error().Text();
    ASSERT_EQ(second->Messages().size(), 1u);
    // A fresh choice from this list would be CRAM-MD5, so LOGIN can only come from the first send.
    EXPECT_EQ(second->Messages()[0].Auth, "LOGIN");
}

TEST_F(DialerTest, WrongPasswordIsRefusedWith535) {
    for (const char* mechanisms : {"PLAIN", "LOGIN", "CRAM-MD5"}) {
        SCOPED_TRACE(mechanisms);
        auto peer = Start(PeerOptions{.mechanisms = mechanisms, .password = "other"});
        mail::Dialer dialer(Settings(peer->Port()));
        // The server's reply comes back without the "could not send email" prefix, because
        // authentication precedes the mail transaction.
        EXPECT_EQ(Failure(dialer), "535 5.7.8 Authentication credentials invalid");
        EXPECT_TRUE(peer->Messages().empty());
        // The exchange ended with the 535: QUIT alone follows, no "*".
        const auto lines = peer->Dialogue(1);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "QUIT");
        EXPECT_THAT(lines, Not(testing::Contains("*")));
    }
}

TEST_F(DialerTest, PasswordMechanismsWithoutTlsOnANonLoopbackName) {
    // 127.0.0.2 reaches this machine but is not one of the loopback names.
    // The server would take the password in the clear; the client refuses
    // to send it. CRAM-MD5 sends no password and goes ahead.
    struct Case {
        std::string mechanisms;
        std::string error;  // empty: delivered
    };
    // The texts are compared whole, and they differ: PLAIN's has no "mail: " in front, LOGIN's
    // has.
    const Case cases[] = {
        {"PLAIN", "unencrypted connection"},
        {"LOGIN", "mail: unencrypted connection"},
        {"CRAM-MD5", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mechanisms);
        auto peer = Start(PeerOptions{.mechanisms = c.mechanisms, .host = "127.0.0.2"});
        mail::Dialer dialer(Settings(peer->Port(), "127.0.0.2"));
        if (c.error.empty()) {
            auto status = dialer.DialAndSend(Compose());
            ASSERT_TRUE(status) << status.error().Text();
            ASSERT_EQ(peer->Messages().size(), 1u);
            EXPECT_EQ(peer->Messages()[0].Auth, c.mechanisms);
            continue;
        }
        EXPECT_EQ(Failure(dialer), c.error);
        EXPECT_TRUE(peer->Messages().empty());
    }
}

TEST_F(DialerTest, BadCertificatesAreRefused) {
    struct Case {
        std::string cert;
        std::string mode;
        std::string error;
    };
    const Case cases[] = {
        {"wrongname", "tls", "tls: failed to verify certificate: x509: certificate is not valid for localhost"},
        {"expired", "tls", "tls: failed to verify certificate: x509: certificate has expired"},
        {"unknown", "tls", "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
        {"wrongname", "starttls", "tls: failed to verify certificate: x509: certificate is not valid for localhost"},
        {"expired", "starttls", "tls: failed to verify certificate: x509: certificate has expired"},
        {"unknown", "starttls", "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert + " " + c.mode);
        auto peer = Start(PeerOptions{.mode = c.mode, .cert = c.cert});
        auto settings = Settings(peer->Port());
        // For "starttls" SSL stays false, so the certificate is checked during the upgrade inside
        // the session. Both routes must give the same text.
        settings.SSL = c.mode == "tls";
        mail::Dialer dialer(settings);
        EXPECT_EQ(Failure(dialer), c.error);
        EXPECT_TRUE(peer->Messages().empty());
    }
}

TEST_F(DialerTest, ImplicitTlsAgainstAPlainServer) {
    auto peer = Start(PeerOptions{});
    auto settings = Settings(peer->Port());
    settings.SSL = true;
    mail::Dialer dialer(settings);
    // The server speaks SMTP in the clear where the client expects a TLS handshake. Only the start
    // of the text is fixed here.
    EXPECT_THAT(Failure(dialer), StartsWith("tls: handshake failed: "));
}

TEST_F(DialerTest, ConnectFailures) {
    // Starting and stopping a peer yields a port that was free a moment ago and on which nothing
    // listens any more, hence "connection refused".
    auto peer = Start(PeerOptions{});
    const int port = peer->Port();
    peer->Stop();
    mail::Dialer refused(Settings(port, "127.0.0.1"));
    EXPECT_EQ(Failure(refused), fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port));
    // 70000 is above 65535, the highest TCP port, and the error names the port alone, without an
    // address.
    mail::Dialer invalid(Settings(70000));
    EXPECT_EQ(Failure(invalid), "dial tcp: address 70000: invalid port");
}

TEST_F(DialerTest, SenderThatIsNotAnAddressFailsAfterAuthentication) {
    auto peer = Start(PeerOptions{});
    mail::Dialer dialer(Settings(peer->Port()));
    const std::string text = Failure(dialer, Compose({"user@example.com"}, "alerts"));
    EXPECT_THAT(text, StartsWith("mail: could not send email 1: mail: invalid address \"alerts\": "));
    EXPECT_TRUE(peer->Messages().empty());
    // Authenticated, then QUIT without MAIL.
    const auto lines = peer->Dialogue(1);
    // EHLO, AUTH, the answer to the challenge and QUIT. The default peer offers CRAM-MD5, which
    // takes two client lines; PLAIN would take one.
    ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "EHLO localhost");
    EXPECT_EQ(lines[1], "AUTH CRAM-MD5");
    // The name is 18 bytes and gives 24 Base64 characters. The space after it (0x20) supplies the
    // six bits of the final "I"; the next character already depends on the digest, so the prefix
    // must end here.
    EXPECT_THAT(lines[2], StartsWith("YWxlcnRzQGV4YW1wbGUuY29tI"));  // "alerts@example.com " and the digest
    EXPECT_EQ(lines[3], "QUIT");
}

}  // namespace
