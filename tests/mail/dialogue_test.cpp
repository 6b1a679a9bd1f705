// The SMTP dialogue against scripted servers: every step's success and
// failure, the mechanism choice and its persistence, the reconnection when
// MAIL is lost, and what the client writes in each case.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "mail/detail/smtp_client.hpp"

namespace {

using mail::AuthMechanism;
using mail::Base64Encode;
using smtptest::Act;
using smtptest::FakeServer;
using smtptest::GoodServer;
using smtptest::Rules;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// The settings and the expected lines are built from this one constant, so they change together.
// It must not be empty or occur in an expected error text, because Deliver below fails a test
// whose error contains it.
constexpr const char* password = "s3cr3t-Pw";

// The default host is one of the loopback names on which PLAIN and LOGIN are allowed without TLS.
// Tests about TLS or about the refusal pass another host. LocalName stays unset, which is why the
// expected greeting is "EHLO localhost".
mail::DialSettings Settings(std::string host = "localhost") {
    mail::DialSettings s;
    s.Host = std::move(host);
    s.Port = 25;
    s.Username = "alerts@example.com";
    s.Password = password;
    return s;
}

// The default body ends in CRLF, so the client has no line end to add before the closing dot.
mail::smtp::Outgoing Mail(std::vector<std::string> to = {"user@example.com"},
                          std::string body = "Subject: hi\r\n\r\nhello\r\n") {
    // The envelope comes first and can also hold an error, as the invalid-envelope tests show. The
    // writer captures body by value, since the returned object outlives this function's parameter,
    // and it appends to out rather than replacing what is there.
    return mail::smtp::Outgoing{
        mail::Envelope{"alerts@example.com", std::move(to)},
        [body](std::string& out) { out += body; },
    };
}

// Runs one delivery and checks that no error text carries the password.
base::Result<mail::Delivery> Deliver(FakeServer& server, const mail::DialSettings& settings,
                                     std::optional<AuthMechanism>& mechanism,
                                     const mail::smtp::Outgoing& mail = Mail()) {
    // The mechanism goes through by reference, so that a test can look at the choice afterwards or
    // hand it to a later delivery.
    auto status = mail::smtp::Deliver(server, settings, mechanism, mail);
    if (!status) {
        EXPECT_THAT(status.error().Text(), Not(HasSubstr(settings.Password)));
        // The password is searched for in base64 as well, because that is the form in which LOGIN
        // puts it on the wire.
        EXPECT_THAT(status.error().Text(), Not(HasSubstr(Base64Encode(settings.Password))));
    }
    // No pipelining: every reply is read before the next command.
    for (const auto& session : server.Sessions) {
        // Checked after successful and failed deliveries alike, and for each session, so a
        // connection opened as a retry is covered too.
        EXPECT_FALSE(session.Overtaken) << testing::PrintToString(session.Lines);
    }
    // The result is handed back unchanged, so callers can test the error or the list of refused
    // recipients themselves.
    return status;
}

// For tests that don't care about the mechanism: it starts out unset, so the client chooses from
// what the server offers, and the choice is dropped on return.
base::Result<mail::Delivery> Deliver(FakeServer& server, const mail::DialSettings& settings = Settings()) {
    std::optional<AuthMechanism> mechanism;
    return Deliver(server, settings, mechanism);
}

std::string PlainLine(const mail::DialSettings& s) {
    // The length 1 is needed: a string made from "\0" alone would stop at the NUL and be empty.
    // The encoded message is an empty authorization identity, NUL, the user name, NUL, the
    // password.
    return "AUTH PLAIN " + Base64Encode(std::string("\0", 1) + s.Username + std::string("\0", 1) + s.Password);
}

// Builds on GoodServer and replaces its EHLO replies. Unlike the plain GoodServer these offer
// 8BITMIME, which is why MAIL carries BODY=8BITMIME in the tests that use this helper and not in
// the others.
Rules WithAuth(std::string mechanisms, bool starttls = false) {
    Rules r = GoodServer();
    std::vector<std::string> ehlo = {"250-fake.example", "250-8BITMIME"};
    if (starttls) {
        // Has to come before the AUTH line: "250-" announces a further line and "250 " ends the
        // reply. WithAuth("PLAIN", true) thus gives 250-fake.example, 250-8BITMIME, 250-STARTTLS,
        // 250 AUTH PLAIN.
        ehlo.push_back("250-STARTTLS");
    }
    ehlo.push_back("250 AUTH " + mechanisms);
    r.Set("EHLO", ehlo);
    // The reply to the EHLO sent inside TLS. It leaves STARTTLS out, as a server must not offer it
    // again once TLS is active.
    r.Set("EHLO-TLS", {"250-fake.example", "250-8BITMIME", "250 AUTH " + mechanisms});
    return r;
}

// The whole of a normal delivery, line by line. There is no TLS here, so PLAIN is accepted just
// because the host is localhost.
TEST(Dialogue, DeliversWithPlainOnLoopback) {
    FakeServer server(WithAuth("PLAIN LOGIN"));
    std::optional<AuthMechanism> mechanism;
    const auto settings = Settings();
    ASSERT_TRUE(Deliver(server, settings, mechanism));
    ASSERT_EQ(server.Sessions.size(), 1u);
    EXPECT_THAT(server.Sessions[0].Lines,
                ElementsAre("EHLO localhost", PlainLine(settings), "MAIL FROM:<alerts@example.com> BODY=8BITMIME",
                            "RCPT TO:<user@example.com>", "DATA", "<data>", "QUIT"));
    // Lines shows the body as "<data>"; the bytes themselves are in Data, with the closing dot
    // line included.
    EXPECT_EQ(server.Sessions[0].Data[0], "Subject: hi\r\n\r\nhello\r\n.\r\n");
    EXPECT_EQ(mechanism, AuthMechanism::Plain);
    EXPECT_TRUE(server.Sessions[0].Closed);
}

// The parameters follow the server's offer but not its order: SMTPUTF8 is listed first and still
// comes after BODY=8BITMIME in the MAIL line. No AUTH is offered, so MAIL is the second line.
TEST(Dialogue, LocalNameAndMailParameters) {
    Rules r = GoodServer();
    r.Set("EHLO", {"250-fake.example", "250-SMTPUTF8", "250 8BITMIME"});
    FakeServer server(r);
    auto settings = Settings();
    settings.LocalName = "client.example";
    ASSERT_TRUE(Deliver(server, settings));
    EXPECT_EQ(server.Sessions[0].Lines[0], "EHLO client.example");
    EXPECT_EQ(server.Sessions[0].Lines[1], "MAIL FROM:<alerts@example.com> BODY=8BITMIME SMTPUTF8");
}

// The host is not a loopback name, so PLAIN can go out here only because TLS was started. The
// second EHLO is required: what the server said before the handshake was unprotected and no longer
// counts.
TEST(Dialogue, StartTlsWhenOfferedThenEhloAgain) {
    FakeServer server(WithAuth("PLAIN", true));
    const auto settings = Settings("mail.example");
    ASSERT_TRUE(Deliver(server, settings));
    EXPECT_TRUE(server.Sessions[0].Tls);
    EXPECT_THAT(server.Sessions[0].Lines,
                ElementsAre("EHLO localhost", "STARTTLS", "EHLO localhost", PlainLine(settings),
                            "MAIL FROM:<alerts@example.com> BODY=8BITMIME", "RCPT TO:<user@example.com>", "DATA",
                            "<data>", "QUIT"));
}

// TLS is there from the first byte, so the line after the first EHLO must already be AUTH,
// although the rules offer STARTTLS.
TEST(Dialogue, ImplicitTlsSkipsStartTls) {
    FakeServer server(WithAuth("PLAIN", true));
    auto settings = Settings("mail.example");
    settings.SSL = true;
    settings.Port = 465;
    ASSERT_TRUE(Deliver(server, settings));
    EXPECT_TRUE(server.Sessions[0].Tls);
    EXPECT_EQ(server.Sessions[0].Lines[1], PlainLine(settings));
}

// One failure before the mail transaction. The error is the complete text, and lines holds what
// the client sent in its session, with the AUTH line shown as "<auth>". Lines stays empty when the
// client sent nothing.
struct SetupFailure {
    const char* name;
    Rules rules;
    std::string error;
    std::vector<std::string> lines;
};

TEST(Dialogue, SetUpFailuresGiveTheFailureAsItIs) {
    // These errors carry no "mail: could not send email" prefix, as the transaction has not begun.
    // A reply of several lines gives its code once and joins the texts with line feeds:
    // "554-busy", "554 try later" becomes "554 busy\ntry later". A refused AUTH is followed by
    // QUIT, whereas a failed greeting, STARTTLS or handshake and a stalled AUTH end without one.
    const std::vector<SetupFailure> cases = {
        {"connect", GoodServer().Set("CONNECT", {"dial tcp 127.0.0.1:25: connect: connection refused"}, Act::Fail),
         "dial tcp 127.0.0.1:25: connect: connection refused", {}},
        {"greeting refused", GoodServer().Set("GREETING", {"554 5.3.2 no service"}), "554 5.3.2 no service", {}},
        {"greeting multi-line", GoodServer().Set("GREETING", {"554-busy", "554 try later"}), "554 busy\ntry later",
         {}},
        {"greeting stalls", GoodServer().Set("GREETING", {}, Act::Stall),
         "read tcp 127.0.0.1:1->127.0.0.1:25: i/o timeout", {}},
        {"greeting closes", GoodServer().Set("GREETING", {}, Act::Close), "EOF", {}},
        {"greeting malformed", GoodServer().Set("GREETING", {"hello there"}),
         "smtp: malformed reply: \"hello there\"", {}},
        {"starttls refused", WithAuth("PLAIN", true).Set("STARTTLS", {"454 4.7.0 TLS not available"}),
         "454 4.7.0 TLS not available", {"EHLO localhost", "STARTTLS"}},
        {"handshake fails",
         WithAuth("PLAIN", true)
             .Set("HANDSHAKE", {"tls: failed to verify certificate: x509: certificate has expired"}, Act::Fail),
         "tls: failed to verify certificate: x509: certificate has expired", {"EHLO localhost", "STARTTLS"}},
        {"ehlo after starttls refused", WithAuth("PLAIN", true).Set("EHLO-TLS", {"554 5.7.0 go away"}),
         "554 5.7.0 go away", {"EHLO localhost", "STARTTLS", "EHLO localhost"}},
        // A final reply ends the exchange: QUIT alone, no "*".
        {"auth refused", WithAuth("PLAIN").Set("AUTH", {"535 5.7.8 authentication failed"}),
         "535 5.7.8 authentication failed", {"EHLO localhost", "<auth>", "QUIT"}},
        {"auth refused multi-line", WithAuth("PLAIN").Set("AUTH", {"535-5.7.8 bad", "535 5.7.8 credentials"}),
         "535 5.7.8 bad\n5.7.8 credentials", {"EHLO localhost", "<auth>", "QUIT"}},
        {"auth refused for now", WithAuth("PLAIN").Set("AUTH", {"454 4.7.0 temporary authentication failure"}),
         "454 4.7.0 temporary authentication failure", {"EHLO localhost", "<auth>", "QUIT"}},
        {"auth stalls", WithAuth("PLAIN").Set("AUTH", {}, Act::Stall),
         "read tcp 127.0.0.1:1->127.0.0.1:25: i/o timeout", {"EHLO localhost", "<auth>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(c.rules);
        const auto settings = Settings();
        auto status = Deliver(server, settings);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().Text(), c.error);
        // A connection that was refused leaves no session behind, so Sessions[0] below would be
        // out of range. Such a case must then expect no lines.
        if (server.Sessions.empty()) {
            EXPECT_TRUE(c.lines.empty());
            continue;
        }
        auto lines = server.Sessions[0].Lines;
        for (auto& l : lines) {
            // rfind with position 0 is a test for the prefix. The placeholder keeps the encoded
            // credentials out of the table of cases.
            if (l.rfind("AUTH ", 0) == 0) {
                l = "<auth>";
            }
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_TRUE(server.Sessions[0].Closed);
    }
}

// The mechanisms as they stand after "AUTH " in the server's offer, and the one the client must
// pick.
struct Choice {
    std::string offered;
    AuthMechanism chosen;
};

// CRAM-MD5 wins wherever it is offered, then PLAIN, then LOGIN, whatever order the server lists
// them in. An offer with none of the three falls back to PLAIN. "LOGIN PLAIN-CLIENTTOKEN" gives
// LOGIN, because PLAIN is there only as part of a longer word.
TEST(Dialogue, MechanismChoice) {
    const std::vector<Choice> cases = {
        {"PLAIN LOGIN CRAM-MD5", AuthMechanism::CramMD5},
        {"CRAM-MD5", AuthMechanism::CramMD5},
        {"LOGIN PLAIN", AuthMechanism::Plain},
        {"LOGIN", AuthMechanism::Login},
        {"PLAIN", AuthMechanism::Plain},
        {"XOAUTH2 GSSAPI", AuthMechanism::Plain},
        // Items are compared whole and ignoring letter case.
        {"LOGIN PLAIN-CLIENTTOKEN", AuthMechanism::Login},
        {"login", AuthMechanism::Login},
        {"plain Cram-Md5", AuthMechanism::CramMD5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        Rules r = WithAuth(c.offered, true);
        // The server's side of the exchange depends on the mechanism. The AUTH rule answers the
        // command itself, and Steps answers the client's following lines in turn: one response for
        // CRAM-MD5, name and then password for LOGIN. PLAIN needs no script, since its credentials
        // travel with the command.
        if (c.chosen == AuthMechanism::CramMD5) {
            r.Set("AUTH", {"334 " + Base64Encode("<1896.697170952@postoffice.reston.mci.net>")});
            r.Steps = {{{"235 ok"}}};
        } else if (c.chosen == AuthMechanism::Login) {
            r.Set("AUTH", {"334 " + Base64Encode("Username:")});
            r.Steps = {{{"334 " + Base64Encode("Password:")}}, {{"235 ok"}}};
        }
        FakeServer server(r);
        std::optional<AuthMechanism> mechanism;
        const auto settings = Settings("mail.example");
        ASSERT_TRUE(Deliver(server, settings, mechanism));
        // The choice must also reach the caller's variable, as later deliveries start from it.
        EXPECT_EQ(mechanism, c.chosen);
        const auto& lines = server.Sessions[0].Lines;
        switch (c.chosen) {
        case AuthMechanism::CramMD5:
            EXPECT_EQ(lines[3], "AUTH CRAM-MD5");
            // The response function returns plain text, and base64 is put on top of it for the
            // wire.
            EXPECT_EQ(lines[4], Base64Encode(mail::smtp::CramMD5Response(
                                    settings.Username, password, "<1896.697170952@postoffice.reston.mci.net>")));
            break;
        case AuthMechanism::Login:
            EXPECT_EQ(lines[3], "AUTH LOGIN");
            EXPECT_EQ(lines[4], Base64Encode(settings.Username));
            EXPECT_EQ(lines[5], Base64Encode(password));
            break;
        case AuthMechanism::Plain:
            // For PLAIN the command and its credentials are a single line, without a challenge in
            // between.
            EXPECT_EQ(lines[3], PlainLine(settings));
            break;
        }
    }
}

// The one check of the digest against a fixed value, the example in RFC 2195. The other tests
// compute their expected response with the same function and so would not notice a wrong digest.
// The result is the user name, a blank and the HMAC-MD5 of the challenge in hex.
TEST(Dialogue, CramMD5MatchesRfc2195) {
    EXPECT_EQ(mail::smtp::CramMD5Response("tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
              "tim b913a602c7eda7a495b4e6e7334d3890");
}

// The choice is made once and then sticks. The second server offers just PLAIN, yet is sent AUTH
// CRAM-MD5, because the mechanism is already set when that delivery starts.
TEST(Dialogue, MechanismIsKeptForLaterSends) {
    Rules first = WithAuth("CRAM-MD5 PLAIN", true);
    first.Set("AUTH", {"334 " + Base64Encode("<1@x>")});
    first.Steps = {{{"235 ok"}}};
    Rules second = WithAuth("PLAIN", true);
    second.Set("AUTH", {"334 " + Base64Encode("<2@x>")});
    second.Steps = {{{"235 ok"}}};
    // Given a list, the fake server uses one set of rules per connection, in order.
    FakeServer server({first, second});
    std::optional<AuthMechanism> mechanism;
    const auto settings = Settings("mail.example");
    ASSERT_TRUE(Deliver(server, settings, mechanism));
    ASSERT_TRUE(Deliver(server, settings, mechanism));
    ASSERT_EQ(server.Sessions.size(), 2u);
    EXPECT_EQ(server.Sessions[1].Lines[3], "AUTH CRAM-MD5");
    EXPECT_EQ(mechanism, AuthMechanism::CramMD5);

    // A server that no longer offers AUTH at all still gets the mechanism.
    Rules bare = GoodServer();
    bare.Set("AUTH", {"334 " + Base64Encode("<3@x>")});
    bare.Steps = {{{"235 ok"}}};
    FakeServer third(bare);
    ASSERT_TRUE(Deliver(third, settings, mechanism));
    EXPECT_EQ(third.Sessions[0].Lines[1], "AUTH CRAM-MD5");
}

// The host is compared as it is spelled. Another loopback address, a trailing dot, capitals or the
// long form of ::1 do not count as loopback, even though they may lead to the same machine.
TEST(Dialogue, PlainWithoutTlsOnlyOnLoopbackNames) {
    for (const char* host : {"localhost", "127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        FakeServer server(WithAuth("PLAIN"));
        const auto settings = Settings(host);
        ASSERT_TRUE(Deliver(server, settings));
        EXPECT_EQ(server.Sessions[0].Lines[1], PlainLine(settings));
    }
    for (const char* host : {"127.0.0.2", "localhost.", "LOCALHOST", "mail.example", "0:0:0:0:0:0:0:1"}) {
        SCOPED_TRACE(host);
        FakeServer server(WithAuth("PLAIN"));
        auto status = Deliver(server, Settings(host));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().Text(), "unencrypted connection");
        // The refusal comes from the client, before any AUTH command, and the connection still
        // ends with QUIT.
        EXPECT_THAT(server.Sessions[0].Lines, ElementsAre("EHLO localhost", "QUIT"));
    }
}

// A server that offers LOGIN alone and plays it through: it asks for the name, then for the
// password, then accepts.
Rules LoginServer(bool starttls = false) {
    Rules r = WithAuth("LOGIN", starttls);
    r.Set("AUTH", {"334 " + Base64Encode("Username:")});
    r.Steps = {{{"334 " + Base64Encode("Password:")}}, {{"235 ok"}}};
    return r;
}

// The rule for LOGIN is the same as for PLAIN and is tested with the same two lists of hosts. The
// error differs by its "mail: " prefix.
TEST(Dialogue, LoginWithoutTlsOnlyOnLoopbackNames) {
    for (const char* host : {"localhost", "127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        FakeServer server(LoginServer());
        const auto settings = Settings(host);
        ASSERT_TRUE(Deliver(server, settings));
        EXPECT_THAT(server.Sessions[0].Lines,
                    ElementsAre("EHLO localhost", "AUTH LOGIN", Base64Encode(settings.Username),
                                Base64Encode(password), "MAIL FROM:<alerts@example.com> BODY=8BITMIME",
                                "RCPT TO:<user@example.com>", "DATA", "<data>", "QUIT"));
    }
    // The server lists LOGIN exactly, yet no name or password goes out.
    for (const char* host : {"127.0.0.2", "localhost.", "LOCALHOST", "mail.example", "0:0:0:0:0:0:0:1"}) {
        SCOPED_TRACE(host);
        FakeServer server(LoginServer());
        std::optional<AuthMechanism> mechanism;
        auto status = Deliver(server, Settings(host), mechanism);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().Text(), "mail: unencrypted connection");
        EXPECT_THAT(server.Sessions[0].Lines, ElementsAre("EHLO localhost", "QUIT"));
        // The mechanism is recorded even though it was then refused, so the choice takes place
        // before the check for encryption.
        EXPECT_EQ(mechanism, AuthMechanism::Login);
    }
}

// A remembered mechanism does not carry over the permission to use it: the check looks at the
// connection at hand, not at the one on which LOGIN was chosen.
TEST(Dialogue, LoginChosenOverTlsIsRefusedLaterWithoutIt) {
    FakeServer server(LoginServer(true));
    std::optional<AuthMechanism> mechanism;
    ASSERT_TRUE(Deliver(server, Settings("mail.example"), mechanism));
    EXPECT_EQ(server.Sessions[0].Lines[3], "AUTH LOGIN");
    EXPECT_EQ(mechanism, AuthMechanism::Login);

    // Later, the same host without STARTTLS (stripped on the way).
    FakeServer stripped(LoginServer());
    // The same variable is passed again and still holds LOGIN, so nothing is chosen anew here. The
    // refusal comes before AUTH, and neither name nor password is sent.
    auto status = Deliver(stripped, Settings("mail.example"), mechanism);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), "mail: unencrypted connection");
    EXPECT_THAT(stripped.Sessions[0].Lines, ElementsAre("EHLO localhost", "QUIT"));
}

// CRAM-MD5 needs no encrypted connection, since what goes out is a digest keyed with the password
// and not the password itself. LOGIN is on offer too, but would be refused on this host.
TEST(Dialogue, CramMD5WithoutTlsOnAnyHost) {
    Rules r = WithAuth("CRAM-MD5 LOGIN");
    r.Set("AUTH", {"334 " + Base64Encode("<7@x>")});
    r.Steps = {{{"235 ok"}}};
    FakeServer server(r);
    const auto settings = Settings("mail.example");
    ASSERT_TRUE(Deliver(server, settings));
    EXPECT_EQ(server.Sessions[0].Lines[1], "AUTH CRAM-MD5");
    EXPECT_EQ(server.Sessions[0].Lines[2],
              Base64Encode(mail::smtp::CramMD5Response(settings.Username, password, "<7@x>")));
}

// LOGIN answers by the text of the challenge, not by its position: a first question other than the
// one for the user name is not answered with the name. The error shows the decoded challenge.
TEST(Dialogue, LoginUnexpectedChallenge) {
    Rules r = WithAuth("LOGIN");
    r.Set("AUTH", {"334 " + Base64Encode("Who are you?")});
    FakeServer server(r);
    auto status = Deliver(server, Settings());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), "mail: unexpected server challenge: Who are you?");
    EXPECT_THAT(server.Sessions[0].Lines, ElementsAre("EHLO localhost", "AUTH LOGIN", "*", "QUIT"));
}

// A 535 is a final reply, so the exchange is already over and there is nothing to cancel with "*".
// The five lines are EHLO, AUTH LOGIN, name, password and QUIT.
TEST(Dialogue, RefusedPasswordAfterLoginSendsQuitAlone) {
    Rules r = WithAuth("LOGIN");
    r.Set("AUTH", {"334 " + Base64Encode("Username:")});
    r.Steps = {{{"334 " + Base64Encode("Password:")}}, {{"535 5.7.8 authentication failed"}}};
    FakeServer server(r);
    auto status = Deliver(server, Settings());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), "535 5.7.8 authentication failed");
    const auto& lines = server.Sessions[0].Lines;
    // Must be an ASSERT, as the indexes below are valid only with five lines.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], Base64Encode(password));
    EXPECT_EQ(lines[4], "QUIT");
}

// One exchange the client gives up. The error is the client's reason for cancelling, not the
// server's reply to the cancel.
struct Cancelled {
    const char* name;
    Rules rules;
    std::string error;
    std::vector<std::string> lines;  // after EHLO
};

// A challenge the client will not answer is cancelled with "*"; its reply,
// whatever it is, is read before QUIT.
TEST(Dialogue, ChallengeTheClientWillNotAnswerIsCancelled) {
    using namespace std::chrono_literals;
    const std::string username = "334 " + Base64Encode("Username:");
    const std::string digest = Base64Encode(
        mail::smtp::CramMD5Response("alerts@example.com", password, "<1@x>"));
    // The challenge is the same in each round, so one digest serves as the expected answer
    // throughout. The single entry in Steps stands for the reply to each further response, which
    // makes the exchange endless.
    Rules endless = WithAuth("CRAM-MD5").Set("AUTH", {"334 " + Base64Encode("<1@x>")});
    endless.Steps = {{{"334 " + Base64Encode("<1@x>")}}};
    std::vector<std::string> rounds = {"AUTH CRAM-MD5"};
    // Sixteen challenges are answered: the one in the reply to AUTH and fifteen after it. The
    // seventeenth gets "*" instead of a digest.
    for (int i = 0; i < 16; ++i) {
        rounds.push_back(digest);
    }
    rounds.insert(rounds.end(), {"*", "QUIT"});
    // Name and password are asked for and sent as usual; it is the third question, which LOGIN
    // does not have, that leads to the cancel.
    Rules loginThird = WithAuth("LOGIN").Set("AUTH", {username});
    loginThird.Steps = {{{"334 " + Base64Encode("Password:")}}, {{"334 " + Base64Encode("Domain:")}}};
    // For PLAIN even an empty challenge is unexpected, as the credentials have already gone out.
    // In the case of the refused cancel the 500 must not replace the first error. In the slow case
    // QUIT has to wait the 50 ms, which the Overtaken check in Deliver would catch if it did not.
    const std::vector<Cancelled> cases = {
        {"plain challenged", WithAuth("PLAIN").Set("AUTH", {"334 "}), "unexpected server challenge",
         {"<plain>", "*", "QUIT"}},
        {"login, a third challenge", loginThird, "mail: unexpected server challenge: Domain:",
         {"AUTH LOGIN", Base64Encode("alerts@example.com"), Base64Encode(password), "*", "QUIT"}},
        {"cram-md5, challenges without end", endless, "smtp: too many authentication challenges", rounds},
        {"the cancel itself refused", WithAuth("CRAM-MD5").Set("AUTH", {"334 %%%"}).Set("*", {"500 5.5.2 what?"}),
         "smtp: malformed server challenge", {"AUTH CRAM-MD5", "*", "QUIT"}},
        {"the cancel answered slowly", WithAuth("LOGIN").Set("AUTH", {"334 " + Base64Encode("Who?")}).Slow("*", 50ms),
         "mail: unexpected server challenge: Who?", {"AUTH LOGIN", "*", "QUIT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(c.rules);
        const auto settings = Settings();
        auto status = Deliver(server, settings);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().Text(), c.error);
        auto lines = server.Sessions[0].Lines;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "EHLO localhost");
        // EHLO is the same in each case and is left out of the tables. The ASSERT above keeps
        // front and erase from running on an empty list.
        lines.erase(lines.begin());
        for (auto& l : lines) {
            // Only the exact expected line is replaced, so a wrong PLAIN message still shows up as
            // a difference.
            if (l == PlainLine(settings)) {
                l = "<plain>";
            }
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_TRUE(server.Sessions[0].Closed);
    }
}

// An asterisk is not a base64 character, so the challenge cannot be decoded. No digest is computed
// from it; the client cancels, then quits.
TEST(Dialogue, MalformedChallengeAborts) {
    Rules r = WithAuth("CRAM-MD5");
    r.Set("AUTH", {"334 not*base64"});
    FakeServer server(r);
    auto status = Deliver(server, Settings());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), "smtp: malformed server challenge");
    EXPECT_THAT(server.Sessions[0].Lines, ElementsAre("EHLO localhost", "AUTH CRAM-MD5", "*", "QUIT"));
}

// HELO brings no list of extensions. So there is no STARTTLS, no AUTH and no BODY parameter,
// although the rules have a TLS and a PLAIN side, and the mechanism stays unset.
TEST(Dialogue, EhloRefusedHeloAccepted) {
    Rules r = WithAuth("PLAIN", true);
    r.Set("EHLO", {"502 5.5.2 EHLO not implemented"});
    FakeServer server(r);
    std::optional<AuthMechanism> mechanism;
    ASSERT_TRUE(Deliver(server, Settings(), mechanism));
    EXPECT_THAT(server.Sessions[0].Lines,
                ElementsAre("EHLO localhost", "HELO localhost", "MAIL FROM:<alerts@example.com>",
                            "RCPT TO:<user@example.com>", "DATA", "<data>", "QUIT"));
    EXPECT_FALSE(server.Sessions[0].Tls);
    EXPECT_FALSE(mechanism);

    // Even with a mechanism chosen before, HELO means no authentication.
    mechanism = AuthMechanism::Plain;
    FakeServer again(r);
    ASSERT_TRUE(Deliver(again, Settings(), mechanism));
    EXPECT_EQ(again.Sessions[0].Lines[2], "MAIL FROM:<alerts@example.com>");
}

// A refused HELO does not fail the set-up. It is kept and comes out when the transaction starts,
// which is why the text has the "could not send email 1" prefix and no MAIL line was sent.
TEST(Dialogue, HeloRefusedFailsWhenTheTransactionBegins) {
    Rules r = GoodServer();
    r.Set("EHLO", {"502 5.5.2 no"});
    r.Set("HELO", {"501 5.5.4 not you"});
    FakeServer server(r);
    auto status = Deliver(server, Settings());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), "mail: could not send email 1: 501 5.5.4 not you");
    EXPECT_THAT(server.Sessions[0].Lines, ElementsAre("EHLO localhost", "HELO localhost", "QUIT"));

    // The envelope is checked first.
    FakeServer second(r);
    std::optional<AuthMechanism> mechanism;
    // An error in place of the envelope stands for addresses that could not be parsed. The writer
    // does nothing, as no body is wanted.
    mail::smtp::Outgoing bad{base::Fail("mail: invalid address \"bob\": mail: no address"), [](std::string&) {}};
    status = Deliver(second, Settings(), mechanism, bad);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), "mail: could not send email 1: mail: invalid address \"bob\": mail: no address");
}

// A bad envelope is noticed only when the transaction begins, so the client has already connected
// and logged in. It must still leave with QUIT and send no MAIL.
TEST(Dialogue, InvalidEnvelopeFailsAfterAuthenticationWithQuit) {
    FakeServer server(WithAuth("PLAIN"));
    std::optional<AuthMechanism> mechanism;
    mail::smtp::Outgoing bad{base::Fail("mail: invalid address \"alerts\": mail: missing @"), [](std::string&) {}};
    const auto settings = Settings();
    auto status = Deliver(server, settings, mechanism, bad);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), "mail: could not send email 1: mail: invalid address \"alerts\": mail: missing @");
    EXPECT_THAT(server.Sessions[0].Lines, ElementsAre("EHLO localhost", PlainLine(settings), "QUIT"));
}

// One failure between MAIL and the final reply. The error is given without the prefix, which the
// test adds.
struct TransactionFailure {
    const char* name;
    Rules rules;
    std::string error;
    std::vector<std::string> tail;  // the client's last lines
};

TEST(Dialogue, TransactionFailuresAreWrappedAndEndWithQuit) {
    const std::string timeout = "read tcp 127.0.0.1:1->127.0.0.1:25: i/o timeout";
    // Only codes from 250 to 259 accept a recipient, so 260 fails although it is a 2xx. A stall is
    // followed by QUIT here, unlike one during AUTH, whereas a closed connection gets none. "2500
    // ok" is malformed because a reply code has three digits.
    const std::vector<TransactionFailure> cases = {
        {"mail refused", GoodServer().Set("MAIL", {"451 4.3.0 try later"}), "451 4.3.0 try later",
         {"MAIL FROM:<alerts@example.com>", "QUIT"}},
        {"rcpt 450", GoodServer().Set("RCPT", {"450 4.2.0 mailbox busy"}), "450 4.2.0 mailbox busy",
         {"RCPT TO:<user@example.com>", "QUIT"}},
        {"rcpt 550", GoodServer().Set("RCPT", {"550-5.1.1 no such user", "550 5.1.1 really"}),
         "550 5.1.1 no such user\n5.1.1 really", {"RCPT TO:<user@example.com>", "QUIT"}},
        {"rcpt 260", GoodServer().Set("RCPT", {"260 odd"}), "260 odd", {"RCPT TO:<user@example.com>", "QUIT"}},
        {"data refused", GoodServer().Set("DATA", {"554 5.5.1 no valid recipients"}),
         "554 5.5.1 no valid recipients", {"DATA", "QUIT"}},
        {"final reply refused", GoodServer().Set("DATA-END", {"552 5.3.4 too big"}), "552 5.3.4 too big",
         {"<data>", "QUIT"}},
        {"final reply 4xx", GoodServer().Set("DATA-END", {"451 4.7.1 greylisted"}), "451 4.7.1 greylisted",
         {"<data>", "QUIT"}},
        {"final reply stalls", GoodServer().Set("DATA-END", {}, Act::Stall), timeout, {"<data>", "QUIT"}},
        {"rcpt stalls", GoodServer().Set("RCPT", {}, Act::Stall), timeout, {"RCPT TO:<user@example.com>", "QUIT"}},
        {"rcpt closes", GoodServer().Set("RCPT", {}, Act::Close), "EOF", {"RCPT TO:<user@example.com>"}},
        {"mail reply malformed", GoodServer().Set("MAIL", {"2500 ok"}), "smtp: malformed reply: \"2500 ok\"",
         {"MAIL FROM:<alerts@example.com>", "QUIT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(c.rules);
        auto status = Deliver(server, Settings());
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().Text(), "mail: could not send email 1: " + c.error);
        // None of these may lead to a second connection. After the body has been sent a retry
        // could deliver the mail twice, and a refusal is an answer, not a lost connection.
        ASSERT_EQ(server.Sessions.size(), 1u) << "no reconnection";
        const auto& lines = server.Sessions[0].Lines;
        // The subtraction below would point before the first element if there were fewer lines
        // than the tail has.
        ASSERT_GE(lines.size(), c.tail.size());
        EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(c.tail.size()), lines.end()),
                  c.tail);
        // The client gives the connection up after a failure instead of resetting it for another
        // mail.
        EXPECT_THAT(lines, Not(testing::Contains("RSET")));
        EXPECT_TRUE(server.Sessions[0].Closed);
    }
}

// A failure keeps the code of the reply that caused it and the kind of a
// lost connection, through the transaction's wrapping, so that a caller can
// tell a refusal (and its class) from a network failure without reading
// the text.
TEST(Dialogue, FailuresKeepTheReplyCodeAndTheConnectionKind) {
    // The code is that of the server's reply, or 0 where no valid reply caused the failure.
    struct Case {
        std::string name;
        Rules rules;
        int code;
        base::ErrorKind kind;
    };
    // A 4xx reply is Transient at whichever step it comes. A 5xx is Message only from RCPT on;
    // before that, at MAIL too, it is Other. For example 553 to MAIL gives Other and 550 to RCPT
    // gives Message. Without a reply the kind tells how the connection failed: Timeout, Eof or Io.
    const std::vector<Case> cases = {
        {"greeting refused", GoodServer().Set("GREETING", {"554 5.3.2 no service"}), 554, base::ErrorKind::Other},
        {"starttls refused", WithAuth("PLAIN", true).Set("STARTTLS", {"454 4.7.0 TLS not available"}), 454,
         base::ErrorKind::Transient},
        {"auth refused", WithAuth("PLAIN").Set("AUTH", {"535 5.7.8 authentication failed"}), 535,
         base::ErrorKind::Other},
        {"helo refused", GoodServer().Set("EHLO", {"502 no"}).Set("HELO", {"550 go away"}), 550,
         base::ErrorKind::Other},
        {"mail refused", GoodServer().Set("MAIL", {"451 4.3.0 try later"}), 451, base::ErrorKind::Transient},
        {"mail refused for good", GoodServer().Set("MAIL", {"553 5.7.1 sender refused"}), 553, base::ErrorKind::Other},
        // The mail itself refused for good: every recipient at RCPT, DATA or
        // the final ".": the same mail would be refused again.
        {"rcpt refused", GoodServer().Set("RCPT", {"550 5.1.1 no such user"}), 550, base::ErrorKind::Message},
        {"rcpt refused for now", GoodServer().Set("RCPT", {"450 4.2.0 busy"}), 450, base::ErrorKind::Transient},
        {"data refused", GoodServer().Set("DATA", {"554 5.5.1 no valid recipients"}), 554, base::ErrorKind::Message},
        {"data refused for now", GoodServer().Set("DATA", {"451 4.3.0 later"}), 451, base::ErrorKind::Transient},
        {"final reply refused", GoodServer().Set("DATA-END", {"452 4.3.1 full"}), 452, base::ErrorKind::Transient},
        {"final reply refused for good", GoodServer().Set("DATA-END", {"550 5.7.1 content refused"}), 550,
         base::ErrorKind::Message},
        {"greeting stalls", GoodServer().Set("GREETING", {}, Act::Stall), 0, base::ErrorKind::Timeout},
        {"final reply stalls", GoodServer().Set("DATA-END", {}, Act::Stall), 0, base::ErrorKind::Timeout},
        {"rcpt closes", GoodServer().Set("RCPT", {}, Act::Close), 0, base::ErrorKind::Eof},
        {"handshake fails", WithAuth("PLAIN", true).Set("HANDSHAKE", {"tls: handshake failed"}, Act::Fail), 0,
         base::ErrorKind::Io},
        {"mail reply malformed", GoodServer().Set("MAIL", {"2500 ok"}), 0, base::ErrorKind::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(c.rules);
        auto status = Deliver(server, Settings());
        ASSERT_FALSE(status);
        // Code and kind are read from the error as the caller gets it, after the prefix was added
        // for the transaction cases, so wrapping must not lose them.
        EXPECT_EQ(status.error().Code(), c.code);
        EXPECT_EQ(status.error().Kind(), c.kind);
    }
}

// 251 is not the usual 250 but lies within the accepted range; the case "rcpt 260" above tests the
// other side of its end. The one RCPT rule answers both recipients.
TEST(Dialogue, RecipientsAcceptedFrom250To259) {
    Rules r = GoodServer();
    r.Set("RCPT", {"251 2.1.5 will forward"});
    FakeServer server(r);
    std::optional<AuthMechanism> mechanism;
    ASSERT_TRUE(Deliver(server, Settings(), mechanism, Mail({"a@example.com", "b@example.com"})));
    EXPECT_THAT(server.Sessions[0].Lines,
                ElementsAre("EHLO localhost", "MAIL FROM:<alerts@example.com>", "RCPT TO:<a@example.com>",
                            "RCPT TO:<b@example.com>", "DATA", "<data>", "QUIT"));
}

// One set of recipients with the server's replies to them. The lines leave out EHLO and MAIL,
// which are the same in each case.
struct RecipientRefusal {
    const char* name;
    Rules rules;
    std::vector<std::string> to;
    std::string error;                       // empty: delivered
    std::vector<mail::Refusal> refused;      // when delivered
    std::vector<std::string> lines;          // after MAIL
};

// A recipient refused for good is left out when another was accepted, and
// reported; a temporary refusal, or nobody accepted, fails the mail with the
// first refusal as before.
TEST(Dialogue, RecipientsRefusedForGoodAreLeftOut) {
    using namespace std::chrono_literals;
    // The whole command line serves as the key of a rule, so a case can refuse one recipient while
    // the others get the usual reply.
    const std::string u = "RCPT TO:<user@example.com>";
    const std::string a = "RCPT TO:<audit@example.com>";
    const std::string o = "RCPT TO:<ops@example.com>";
    const std::string timeout = "read tcp 127.0.0.1:1->127.0.0.1:25: i/o timeout";
    // A temporary refusal ends the transaction at once: in "for good, then for now" the third
    // recipient is not tried. The error is then still the earlier 550, not the 452 that stopped
    // it. A stall is treated likewise: after a refusal the refusal is reported, after an accepted
    // recipient the time-out is.
    const std::vector<RecipientRefusal> cases = {
        {"all accepted", GoodServer(), {"user@example.com", "audit@example.com"}, "", {}, {u, a, "DATA", "<data>", "QUIT"}},
        {"copy refused for good", GoodServer().Set(a, {"550 5.1.1 no such mailbox"}),
         {"user@example.com", "audit@example.com"}, "", {{"audit@example.com", "550 5.1.1 no such mailbox"}},
         {u, a, "DATA", "<data>", "QUIT"}},
        {"first refused for good, several lines", GoodServer().Set(u, {"553-5.1.3 bad", "553 5.1.3 address"}),
         {"user@example.com", "audit@example.com", "ops@example.com"}, "",
         {{"user@example.com", "553 5.1.3 bad\n5.1.3 address"}}, {u, a, o, "DATA", "<data>", "QUIT"}},
        {"two of three refused for good",
         GoodServer().Set(u, {"550 5.1.1 gone"}).Set(o, {"551 5.1.6 moved"}),
         {"user@example.com", "audit@example.com", "ops@example.com"}, "",
         {{"user@example.com", "550 5.1.1 gone"}, {"ops@example.com", "551 5.1.6 moved"}},
         {u, a, o, "DATA", "<data>", "QUIT"}},
        {"copy refused for now", GoodServer().Set(a, {"450 4.2.0 mailbox busy"}),
         {"user@example.com", "audit@example.com"}, "450 4.2.0 mailbox busy", {}, {u, a, "QUIT"}},
        {"refused for now stops at once", GoodServer().Set(u, {"451 4.3.0 later"}),
         {"user@example.com", "audit@example.com"}, "451 4.3.0 later", {}, {u, "QUIT"}},
        {"for good, then for now: the first refusal",
         GoodServer().Set(u, {"550 5.1.1 gone"}).Set(a, {"452 4.5.3 too many recipients"}),
         {"user@example.com", "audit@example.com", "ops@example.com"}, "550 5.1.1 gone", {}, {u, a, "QUIT"}},
        {"all refused for good: the first refusal",
         GoodServer().Set(u, {"550 5.1.1 gone"}).Set(a, {"553 5.1.3 bad address"}),
         {"user@example.com", "audit@example.com"}, "550 5.1.1 gone", {}, {u, a, "QUIT"}},
        {"refused for good, then the next reply stalls", GoodServer().Set(u, {"550 5.1.1 gone"}).Set(a, {}, Act::Stall),
         {"user@example.com", "audit@example.com"}, "550 5.1.1 gone", {}, {u, a, "QUIT"}},
        {"accepted, then the next reply stalls", GoodServer().Set(a, {}, Act::Stall),
         {"user@example.com", "audit@example.com"}, timeout, {}, {u, a, "QUIT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(c.rules);
        auto settings = Settings();
        // Keeps the two cases with a stalled reply short; the other replies are not delayed.
        settings.Timeout = 200ms;
        std::optional<AuthMechanism> mechanism;
        auto status = Deliver(server, settings, mechanism, Mail(c.to));
        if (c.error.empty()) {
            ASSERT_TRUE(status) << status.error().Text();
            // Must be an ASSERT, because the loop below indexes both lists with one counter. The
            // refusals are expected in the order of the recipients.
            ASSERT_EQ(status->Refused.size(), c.refused.size());
            for (std::size_t i = 0; i < c.refused.size(); ++i) {
                EXPECT_EQ(status->Refused[i].Recipient, c.refused[i].Recipient);
                EXPECT_EQ(status->Refused[i].Reply, c.refused[i].Reply);
            }
            // One body for the accepted recipients together, not one for each of them.
            EXPECT_EQ(server.Sessions[0].Data.size(), 1u);
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().Text(), "mail: could not send email 1: " + c.error);
            // A failed mail must not have reached anybody, so no body may have been sent, not even
            // to a recipient already accepted.
            EXPECT_TRUE(server.Sessions[0].Data.empty());
        }
        ASSERT_EQ(server.Sessions.size(), 1u);
        const auto& lines = server.Sessions[0].Lines;
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], "MAIL FROM:<alerts@example.com>");
        // The first two lines, EHLO and MAIL, are skipped; the size check above keeps begin() + 2
        // within the list.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), c.lines);
        EXPECT_TRUE(server.Sessions[0].Closed);
    }
}

// Only a connection lost at MAIL is opened again. No recipient or body has been sent by then, so a
// second attempt cannot deliver the mail twice. The fresh connection goes through EHLO and AUTH
// again.
TEST(Dialogue, MailLostIsRetriedOnAFreshConnection) {
    for (Act lost : {Act::Stall, Act::Close}) {
        SCOPED_TRACE(lost == Act::Stall ? "time-out" : "end of stream");
        Rules bad = WithAuth("PLAIN");
        bad.Set("MAIL", {}, lost);
        FakeServer server({bad, WithAuth("PLAIN")});
        std::optional<AuthMechanism> mechanism;
        const auto settings = Settings();
        ASSERT_TRUE(Deliver(server, settings, mechanism));
        ASSERT_EQ(server.Sessions.size(), 2u);
        // The list stops at MAIL: the lost connection is closed without QUIT.
        EXPECT_THAT(server.Sessions[0].Lines,
                    ElementsAre("EHLO localhost", PlainLine(settings), "MAIL FROM:<alerts@example.com> BODY=8BITMIME"));
        EXPECT_TRUE(server.Sessions[0].Closed);
        EXPECT_THAT(server.Sessions[1].Lines,
                    ElementsAre("EHLO localhost", PlainLine(settings), "MAIL FROM:<alerts@example.com> BODY=8BITMIME",
                                "RCPT TO:<user@example.com>", "DATA", "<data>", "QUIT"));
    }
}

// One set of rules without a list applies to each connection, so MAIL is lost every time and the
// client has to stop by itself.
TEST(Dialogue, MailRetriesAreBounded) {
    Rules bad = GoodServer();
    bad.Set("MAIL", {}, Act::Close);
    FakeServer server(bad);
    auto settings = Settings();
    auto status = Deliver(server, settings);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), "mail: could not send email 1: EOF");
    // The first attempt is not a retry, hence the 1: with MaxRetries at 2 there would be three
    // sessions.
    EXPECT_EQ(server.Sessions.size(), static_cast<std::size_t>(1 + settings.MaxRetries));

    // This switch turns the retries off altogether, whatever MaxRetries says.
    settings.RetryFailure = false;
    FakeServer once(bad);
    status = Deliver(once, settings);
    ASSERT_FALSE(status);
    EXPECT_EQ(once.Sessions.size(), 1u);
}

// When the new connection cannot be set up, the caller gets the failure of MAIL that led to it,
// not the refused connect.
TEST(Dialogue, FailedReconnectionLeavesTheMailFailure) {
    Rules bad = GoodServer();
    bad.Set("MAIL", {}, Act::Stall);
    Rules down = GoodServer();
    down.Set("CONNECT", {"dial tcp 127.0.0.1:25: connect: connection refused"}, Act::Fail);
    FakeServer server({bad, down});
    auto status = Deliver(server);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), "mail: could not send email 1: read tcp 127.0.0.1:1->127.0.0.1:25: i/o timeout");
    // Counted separately, because a refused connect adds no entry to Sessions.
    EXPECT_EQ(server.FailedConnects, 1);

    // A fresh connection whose authentication fails counts as a failed one.
    Rules refused = WithAuth("PLAIN");
    refused.Set("AUTH", {"535 5.7.8 nope"});
    Rules badAuth = WithAuth("PLAIN");
    badAuth.Set("MAIL", {}, Act::Close);
    FakeServer second({badAuth, refused});
    status = Deliver(second);
    ASSERT_FALSE(status);
    // EOF is what ended MAIL on the first connection. The 535 from the second one does not show.
    EXPECT_EQ(status.error().Text(), "mail: could not send email 1: EOF");
    EXPECT_EQ(second.Sessions.size(), 2u);
}

// A connection lost during EHLO does not fail the set-up either. The first server sees nothing
// after EHLO, no HELO, and the mail goes out on the second connection.
TEST(Dialogue, LostConnectionDuringEhloIsRetriedAtMail) {
    Rules lost = GoodServer();
    lost.Set("EHLO", {}, Act::Close);
    FakeServer server({lost, GoodServer()});
    ASSERT_TRUE(Deliver(server));
    EXPECT_THAT(server.Sessions[0].Lines, ElementsAre("EHLO localhost"));
    EXPECT_EQ(server.Sessions.size(), 2u);
}

// A line that starts with a dot gets one more, so the server cannot take it for the end of the
// mail: ".first" becomes "..first", "..two" becomes "...two" and a lone "." becomes "..". The body
// does not end in a line break, so CRLF is added after "last" before the closing dot.
TEST(Dialogue, BodyIsDotStuffed) {
    FakeServer server(GoodServer());
    std::optional<AuthMechanism> mechanism;
    ASSERT_TRUE(Deliver(server, Settings(), mechanism, Mail({"u@example.com"}, ".first\r\nline\r\n..two\r\n.\r\nlast")));
    EXPECT_EQ(server.Sessions[0].Data[0], "..first\r\nline\r\n...two\r\n..\r\nlast\r\n.\r\n");
}

TEST(Dialogue, LineBreaksInValuesAreRefused) {
    {
        FakeServer server(GoodServer());
        auto settings = Settings();
        // Written as it is, this name would put a second command on the wire.
        settings.LocalName = "evil\r\nMAIL FROM:<x@y>";
        auto status = Deliver(server, settings);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().Text(), "mail: could not send email 1: smtp: a line must not contain CR or LF");
        // Neither EHLO nor HELO was written, as both would contain the name. As with a refused
        // HELO, the error comes out with the transaction's prefix, and QUIT still goes out.
        EXPECT_THAT(server.Sessions[0].Lines, ElementsAre("QUIT"));
    }
    {
        FakeServer server(GoodServer());
        std::optional<AuthMechanism> mechanism;
        auto status = Deliver(server, Settings(), mechanism, Mail({"u@example.com\r\nDATA"}));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().Text(), "mail: could not send email 1: smtp: a line must not contain CR or LF");
        // MAIL is already out when the recipient's line is built. That line is refused as a whole,
        // so not even the part before the break is sent.
        EXPECT_THAT(server.Sessions[0].Lines, ElementsAre("EHLO localhost", "MAIL FROM:<alerts@example.com>", "QUIT"));
    }
}

// The transaction's limits are on each step: a server that takes most of
// the limit at every step, and longer than it for the final reply, still
// gets the mail delivered once.
TEST(Dialogue, TransactionLimitsAreOnEachStep) {
    using namespace std::chrono_literals;
    Rules r = GoodServer();
    // Each delay is below the 200 ms set as Timeout, except the final reply, which has its own
    // limit of 2 s. Together MAIL, two RCPT, DATA, three blocks of body and the final reply take
    // over a second, so a single 200 ms limit for the whole transaction would fail.
    r.Slow("MAIL", 120ms).Slow("RCPT", 120ms).Slow("DATA", 120ms).Slow("DATA-END", 300ms);
    r.Slow("DATA-BODY", 120ms);  // for every 4096 bytes
    FakeServer server(r);
    auto settings = Settings();
    settings.Timeout = 200ms;
    settings.FinalReplyTimeout = 2s;
    std::optional<AuthMechanism> mechanism;
    std::string body = "Subject: big\r\n\r\n";
    // Lines of 72 bytes are added until the body has at least 12288 bytes, so the delay for the
    // body comes up three times.
    while (body.size() < 3 * 4096) {
        body += std::string(70, 'x') + "\r\n";
    }
    auto status = Deliver(server, settings, mechanism, Mail({"a@example.com", "b@example.com"}, body));
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_THAT(server.Sessions[0].Lines,
                ElementsAre("EHLO localhost", "MAIL FROM:<alerts@example.com>", "RCPT TO:<a@example.com>",
                            "RCPT TO:<b@example.com>", "DATA", "<data>", "QUIT"));
    EXPECT_EQ(server.Sessions.size(), 1u) << "no second delivery";
}

// One step that takes longer than its limit. The error is given without the prefix, and waited is
// the least time the client must have held out.
struct SlowStep {
    const char* name;
    Rules rules;
    std::string error;
    std::chrono::milliseconds waited;  // the limit that ran out
};

TEST(Dialogue, EachTransactionStepIsBounded) {
    using namespace std::chrono_literals;
    const std::string readTimeout = "read tcp 127.0.0.1:1->127.0.0.1:25: i/o timeout";
    // The final reply has the longer limit of 400 ms, the others 100 ms. While the body is being
    // sent it is a write that runs out of time, and the error says so.
    const std::vector<SlowStep> cases = {
        {"rcpt", GoodServer().Slow("RCPT", 500ms), readTimeout, 100ms},
        {"data", GoodServer().Slow("DATA", 500ms), readTimeout, 100ms},
        {"a write", GoodServer().Slow("DATA-BODY", 500ms), "write tcp 127.0.0.1:1->127.0.0.1:25: i/o timeout",
         100ms},
        {"final reply", GoodServer().Slow("DATA-END", 1500ms), readTimeout, 400ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(c.rules);
        auto settings = Settings();
        settings.Timeout = 100ms;
        settings.FinalReplyTimeout = 400ms;
        // The steady clock is used because a change of the system time must not affect the
        // measured span.
        const auto start = std::chrono::steady_clock::now();
        auto status = Deliver(server, settings);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().Text(), "mail: could not send email 1: " + c.error);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, c.waited);
        // Below the 1500 ms the slowest server takes, so in that case the client must have given
        // up by itself rather than waited for the reply.
        EXPECT_LT(took, 1400ms);
        EXPECT_TRUE(server.Sessions[0].Closed);
    }
}

// User name and password are set, yet a server without AUTH gets the mail with no login and no
// error, even unencrypted on a host that is not loopback. This differs from an AUTH offer of
// unknown mechanisms, which falls back to PLAIN.
TEST(Dialogue, AuthNotUsedWhenNotOfferedAndNotChosen) {
    FakeServer server(GoodServer());
    std::optional<AuthMechanism> mechanism;
    ASSERT_TRUE(Deliver(server, Settings("mail.example"), mechanism));
    EXPECT_FALSE(mechanism);
    EXPECT_EQ(server.Sessions[0].Lines[1], "MAIL FROM:<alerts@example.com>");
}

}  // namespace

namespace {

// A probe sets the dialogue up as a delivery does, STARTTLS and AUTH
// included, then QUITs without a transaction; its failures are the
// set-up's, and an EHLO and HELO both refused is one too.
TEST(Dialogue, ProbeSetsUpAndQuitsWithoutMail) {
    const auto settings = Settings();
    {
        FakeServer server(WithAuth("PLAIN", true));
        std::optional<AuthMechanism> mechanism;
        // Calls the client directly, so the checks made in the Deliver helper are not applied
        // here.
        ASSERT_TRUE(mail::smtp::Probe(server, settings, mechanism));
        ASSERT_EQ(server.Sessions.size(), 1u);
        EXPECT_THAT(server.Sessions[0].Lines,
                    ElementsAre("EHLO localhost", "STARTTLS", "EHLO localhost", PlainLine(settings), "QUIT"));
    }
    struct Case {
        const char* name;
        Rules rules;
        std::string error;
    };
    // The texts have no transaction prefix. That matters for the refused HELO: a delivery reports
    // it as "mail: could not send email 1: ...", a probe as the bare reply.
    const std::vector<Case> cases = {
        {"auth refused", WithAuth("PLAIN").Set("AUTH", {"535 5.7.8 authentication failed"}),
         "535 5.7.8 authentication failed"},
        {"greeting refused", GoodServer().Set("GREETING", {"554 5.3.2 no service"}), "554 5.3.2 no service"},
        {"hello refused", GoodServer().Set("EHLO", {"502 no"}).Set("HELO", {"550 go away"}), "550 go away"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(c.rules);
        std::optional<AuthMechanism> mechanism;
        auto probed = mail::smtp::Probe(server, settings, mechanism);
        ASSERT_FALSE(probed);
        EXPECT_EQ(probed.error().Text(), c.error);
        // Where the greeting is refused the session has no lines at all, and the loop passes
        // without a check.
        for (const auto& line : server.Sessions[0].Lines) EXPECT_FALSE(line.starts_with("MAIL")) << line;
    }
}

}  // namespace
