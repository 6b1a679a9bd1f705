// Transactions on a kept SMTP connection against scripted servers: what the
// server sees for each offer (plain, PIPELINING, CHUNKING, both), RSET after
// a failed transaction, the replacement of a connection lost while idle or
// given up with 421, and the most mails per connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "mail/base64.hpp"
#include "mail/detail/smtp_bearer.hpp"
#include "mail/detail/smtp_kept.hpp"

namespace {

using smtptest::Act;
using smtptest::FakeServer;
using smtptest::GoodServer;
using smtptest::Rules;
using testing::ElementsAre;
using testing::ElementsAreArray;

constexpr const char* body = "Subject: hi\r\n\r\n.hello\r\n";

mail::DialSettings Settings() {
    mail::DialSettings s;
    s.Host = "localhost";
    s.Username = "alerts@example.com";
    s.Password = "pw";
    s.Timeout = std::chrono::seconds(2);
    return s;
}

mail::smtp::Outgoing Mail(std::vector<std::string> to = {"user@example.com"}) {
    return {mail::Envelope{"alerts@example.com", std::move(to)}, [](std::string& out) { out += body; }};
}

Rules Offering(const std::vector<std::string>& keywords) {
    Rules r = GoodServer();
    std::vector<std::string> ehlo{"250-fake.example"};
    for (const auto& k : keywords) ehlo.push_back("250-" + k);
    ehlo.push_back("250 AUTH PLAIN");
    r.Set("EHLO", ehlo);
    return r;
}

struct OfferCase {
    const char* name;
    std::vector<std::string> offer;
    std::vector<std::string> oneMail;  // what the server sees of each mail
    bool pipelined;
    std::string data;  // the bytes of the mail as the server takes them
};

class KeptOffers : public testing::TestWithParam<OfferCase> {};

TEST_P(KeptOffers, TwoMailsOnOneConnectionAsTheServerSeesThem) {
    const OfferCase& c = GetParam();
    FakeServer server(Offering(c.offer));
    const auto settings = Settings();
    mail::smtp::Kept kept(server, settings, 100);
    std::optional<mail::AuthMechanism> mechanism;
    ASSERT_TRUE(kept.Send(Mail(), mechanism));
    ASSERT_TRUE(kept.Send(Mail(), mechanism));
    ASSERT_EQ(server.Sessions.size(), 1u);
    std::vector<std::string> expected{"EHLO localhost", server.Sessions[0].Lines[1]};
    for (int i = 0; i < 2; ++i) expected.insert(expected.end(), c.oneMail.begin(), c.oneMail.end());
    EXPECT_THAT(server.Sessions[0].Lines, ElementsAreArray(expected));
    EXPECT_EQ(server.Sessions[0].Overtaken, c.pipelined);
    EXPECT_EQ(server.Sessions[0].Data.at(1), c.data);
    EXPECT_FALSE(server.Sessions[0].Closed);
    EXPECT_EQ(kept.MailsOnConnection(), 2u);
    kept.Quit();
    EXPECT_EQ(server.Sessions[0].Lines.back(), "QUIT");
    EXPECT_TRUE(server.Sessions[0].Closed);
}

const std::string stuffed = "Subject: hi\r\n\r\n..hello\r\n.\r\n";
const std::string chunk = "Subject: hi\r\n\r\n.hello\r\n";

INSTANTIATE_TEST_SUITE_P(
    Offers, KeptOffers,
    testing::Values(
        OfferCase{"Plain", {"8BITMIME"},
                  {"MAIL FROM:<alerts@example.com> BODY=8BITMIME", "RCPT TO:<user@example.com>", "DATA", "<data>"},
                  false, stuffed},
        OfferCase{"Pipelining", {"PIPELINING"},
                  {"MAIL FROM:<alerts@example.com>", "RCPT TO:<user@example.com>", "DATA", "<data>"}, true, stuffed},
        OfferCase{"Chunking", {"CHUNKING"},
                  {"MAIL FROM:<alerts@example.com>", "RCPT TO:<user@example.com>", "BDAT 23 LAST", "<chunk>"}, false, chunk},
        OfferCase{"PipeliningAndChunking", {"PIPELINING", "CHUNKING"},
                  {"MAIL FROM:<alerts@example.com>", "RCPT TO:<user@example.com>", "BDAT 23 LAST", "<chunk>"}, true, chunk}),
    [](const auto& param) { return std::string(param.param.name); });

// What the server sees of two mails when the first fails in the way named.
struct FailureCase {
    const char* name;
    std::vector<std::string> offer;
    std::string verb;
    std::vector<std::string> reply;
    Act act;
    // Connections the two mails took, and the lines of the last one.
    std::size_t connections;
    std::vector<std::string> lastLines;
    bool firstOk;
};

class KeptFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(KeptFailures, TheNextMailAfterAFailure) {
    const FailureCase& c = GetParam();
    Rules bad = Offering(c.offer);
    bad.Set(c.verb, c.reply, c.act);
    FakeServer server(std::vector<Rules>{bad, Offering(c.offer)});
    const auto settings = Settings();
    mail::smtp::Kept kept(server, settings, 100);
    std::optional<mail::AuthMechanism> mechanism;
    auto first = kept.Send(Mail({"bad@example.com"}), mechanism);
    EXPECT_EQ(first.has_value(), c.firstOk) << (first ? "" : first.error().Text());
    ASSERT_TRUE(kept.Send(Mail(), mechanism));
    ASSERT_EQ(server.Sessions.size(), c.connections);
    std::vector<std::string> lines = server.Sessions.back().Lines;
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(lines.size() - c.lastLines.size()));
    EXPECT_THAT(lines, ElementsAreArray(c.lastLines));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, KeptFailures,
    testing::Values(
        // A refused recipient: RSET, then the next transaction on the same connection.
        FailureCase{"RefusedRecipientThenRset", {}, "RCPT TO:<bad@example.com>", {"550 5.1.1 no such user"}, Act::Reply, 1,
                    {"RSET", "MAIL FROM:<alerts@example.com>", "RCPT TO:<user@example.com>", "DATA", "<data>"}, false},
        FailureCase{"PipelinedRefusalThenRset", {"PIPELINING", "CHUNKING"}, "RCPT TO:<bad@example.com>", {"550 5.1.1 no such user"},
                    Act::Reply, 1, {"RSET", "MAIL FROM:<alerts@example.com>", "RCPT TO:<user@example.com>", "BDAT 23 LAST", "<chunk>"},
                    false},
        // 421 at any step: a fresh connection takes the mail, which succeeds.
        FailureCase{"ServiceClosingAtMail", {}, "MAIL", {"421 4.4.2 closing"}, Act::Reply, 2,
                    {"MAIL FROM:<alerts@example.com>", "RCPT TO:<user@example.com>", "DATA", "<data>"}, true},
        FailureCase{"ServiceClosingAtTheEnd", {"PIPELINING"}, "DATA-END", {"421 4.3.2 shutting down"}, Act::Reply, 2,
                    {"MAIL FROM:<alerts@example.com>", "RCPT TO:<user@example.com>", "DATA", "<data>"}, true},
        // A recipient refused for now while the server waits for the bytes:
        // the connection is given up, the next mail takes a fresh one.
        FailureCase{"PipelinedTemporaryRefusal", {"PIPELINING"}, "RCPT", {"451 4.3.0 try later"}, Act::Reply, 2,
                    {"MAIL FROM:<alerts@example.com>", "RCPT TO:<user@example.com>", "DATA", "<data>"}, false}),
    [](const auto& param) { return std::string(param.param.name); });

// The kind of a failed mail, decided as the one-mail dialogue decides it:
// the mail itself refused for good (every recipient at RCPT, DATA, the
// final "." or BDAT LAST) is the message's own; 4xx is for now; a refused
// sender is neither.
TEST(Kept, FailuresOfTheMailItselfAreTheMessagesOwn) {
    const struct {
        const char* name;
        std::vector<std::string> offer;
        std::string verb;
        std::string reply;
        base::ErrorKind kind;
    } cases[] = {
        {"every recipient refused", {}, "RCPT", "550 5.1.1 no such user", base::ErrorKind::Message},
        {"every recipient refused, pipelined", {"PIPELINING"}, "RCPT", "550 5.1.1 no such user",
         base::ErrorKind::Message},
        {"recipient refused for now", {}, "RCPT", "450 4.2.0 busy", base::ErrorKind::Transient},
        {"data refused", {}, "DATA", "554 5.5.1 no valid recipients", base::ErrorKind::Message},
        {"data refused for now", {}, "DATA", "451 4.3.0 later", base::ErrorKind::Transient},
        {"final reply refused", {"PIPELINING"}, "DATA-END", "550 5.7.1 content refused", base::ErrorKind::Message},
        {"final reply refused for now", {}, "DATA-END", "452 4.3.1 full", base::ErrorKind::Transient},
        {"chunk refused", {"PIPELINING", "CHUNKING"}, "BDAT", "554 5.7.1 content refused", base::ErrorKind::Message},
        {"chunk refused, one by one", {"CHUNKING"}, "BDAT", "552 5.3.4 too big", base::ErrorKind::Message},
        {"sender refused", {}, "MAIL", "553 5.7.1 sender refused", base::ErrorKind::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(Offering(c.offer).Set(c.verb, {c.reply}));
        const auto settings = Settings();
        mail::smtp::Kept kept(server, settings, 100);
        std::optional<mail::AuthMechanism> mechanism;
        auto sent = kept.Send(Mail(), mechanism);
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error().Kind(), c.kind) << sent.error().Text();
        EXPECT_EQ(sent.error().Code(), std::stoi(c.reply.substr(0, 3)));
    }
}

// A kept connection signs in as a fresh one does: the EHLO name given, and
// an OAuth token the server refuses renewed once and tried again; the
// second mail goes on the same connection without a new AUTH.
TEST(Kept, SignsInWithTheEhloNameAndARenewedBearerToken) {
    const std::string first = "AUTH XOAUTH2 " + mail::Base64Encode(mail::smtp::BearerResponse(
                                                   mail::smtp::BearerMechanism::XOAuth2, "alerts@example.com", "old"));
    Rules rules = GoodServer();
    rules.Set("EHLO", {"250-fake.example", "250-PIPELINING", "250 AUTH PLAIN XOAUTH2"});
    rules.Set(first, {"535 5.7.8 token expired"});
    FakeServer server(rules);
    auto settings = Settings();
    settings.Password.clear();
    settings.LocalName = "relay.example.com";
    std::vector<bool> asked;
    settings.Bearer = [&](bool renew) -> base::Result<std::string> {
        asked.push_back(renew);
        return std::string(asked.size() > 1 && renew ? "new" : "old");
    };
    mail::smtp::Kept kept(server, settings, 100);
    std::optional<mail::AuthMechanism> mechanism;
    ASSERT_TRUE(kept.Send(Mail(), mechanism));
    ASSERT_TRUE(kept.Send(Mail(), mechanism));
    ASSERT_EQ(server.Sessions.size(), 1u);
    const auto& lines = server.Sessions[0].Lines;
    EXPECT_EQ(lines.at(0), "EHLO relay.example.com");
    EXPECT_EQ(lines.at(1), first);
    EXPECT_EQ(lines.at(2), "AUTH XOAUTH2 " + mail::Base64Encode(mail::smtp::BearerResponse(
                                                 mail::smtp::BearerMechanism::XOAuth2, "alerts@example.com", "new")));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("AUTH"); }), 2);
    // Due before connecting, at AUTH, and renewed once.
    EXPECT_EQ(asked, (std::vector<bool>{false, false, true}));
}

TEST(Kept, AConnectionClosedWhileIdleIsReplacedAndTheMailSentOnce) {
    FakeServer server(Offering({"PIPELINING"}));
    const auto settings = Settings();
    mail::smtp::Kept kept(server, settings, 100);
    std::optional<mail::AuthMechanism> mechanism;
    ASSERT_TRUE(kept.Send(Mail(), mechanism));
    server.Sessions[0].ServerClosed = true;
    ASSERT_TRUE(kept.Send(Mail(), mechanism));
    ASSERT_EQ(server.Sessions.size(), 2u);
    EXPECT_EQ(server.Sessions[0].Data.size(), 1u);
    EXPECT_EQ(server.Sessions[1].Data.size(), 1u);
}

TEST(Kept, AFreshConnectionThatFailsToo) {
    // 421 on every connection: the mail is sent twice in all, then fails
    // with its reply, kind and code.
    Rules r = Offering({});
    r.Set("MAIL", {"421 4.4.2 closing"});
    FakeServer server(r);
    const auto settings = Settings();
    mail::smtp::Kept kept(server, settings, 100);
    std::optional<mail::AuthMechanism> mechanism;
    auto sent = kept.Send(Mail(), mechanism);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Text(), "mail: could not send email 1: 421 4.4.2 closing");
    EXPECT_TRUE(sent.error().Is(base::ErrorKind::Transient));
    EXPECT_EQ(sent.error().Code(), 421);
    EXPECT_EQ(server.Sessions.size(), 2u);
    EXPECT_FALSE(kept.IsOpen());
}

TEST(Kept, AConnectionCarriesItsMostThenQuits) {
    FakeServer server(Offering({}));
    const auto settings = Settings();
    mail::smtp::Kept kept(server, settings, 2);
    std::optional<mail::AuthMechanism> mechanism;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(kept.Send(Mail(), mechanism));
    ASSERT_EQ(server.Sessions.size(), 2u);
    EXPECT_EQ(server.Sessions[0].Lines.back(), "QUIT");
    EXPECT_TRUE(server.Sessions[0].Closed);
    EXPECT_EQ(server.Sessions[0].Data.size(), 2u);
    EXPECT_EQ(server.Sessions[1].Data.size(), 1u);
}

TEST(Kept, SeveralRecipientsWaitForTheirRepliesBeforeTheChunk) {
    // One refused for now: the mail fails and reaches nobody.
    Rules r = Offering({"PIPELINING", "CHUNKING"});
    r.Set("RCPT TO:<b@example.com>", {"452 4.2.2 mailbox full"});
    FakeServer server(r);
    const auto settings = Settings();
    mail::smtp::Kept kept(server, settings, 100);
    std::optional<mail::AuthMechanism> mechanism;
    auto sent = kept.Send(Mail({"a@example.com", "b@example.com"}), mechanism);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Code(), 452);
    EXPECT_TRUE(server.Sessions[0].Data.empty());
    // Refused for good: left out, and the chunk goes to the other.
    r.Set("RCPT TO:<b@example.com>", {"550 5.1.1 no such user"});
    FakeServer second(r);
    mail::smtp::Kept again(second, settings, 100);
    auto delivered = again.Send(Mail({"a@example.com", "b@example.com"}), mechanism);
    ASSERT_TRUE(delivered);
    ASSERT_EQ(delivered->Refused.size(), 1u);
    EXPECT_EQ(delivered->Refused[0].Recipient, "b@example.com");
    EXPECT_EQ(second.Sessions[0].Data.size(), 1u);
}

TEST(Kept, ChunkBytesEndLinesWithCrLf) {
    EXPECT_EQ(mail::smtp::ChunkBytes("a\nb\r\n.c"), "a\r\nb\r\n.c\r\n");
    EXPECT_EQ(mail::smtp::ChunkBytes(""), "");
}

}  // namespace
