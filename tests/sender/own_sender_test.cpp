// The mail's own sender: smtp.from, or the login when it is not set, checked
// at start and written into "From" and MAIL FROM.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "../mail/sink.hpp"
#include "../net/support.hpp"
#include "fixture.hpp"
#include "sender/smtp.hpp"

namespace {

using sendertest::html;
using sendertest::Lines;
using sendertest::SenderTest;
using sendertest::SendTest;

// Without smtp.from the login is the sender, so it must be an address; a
// login that is none is refused at start rather than at every mail.
TEST_F(SenderTest, LoginThatIsNoAddressIsRefusedWithoutOwnSender) {
    auto c = settings();
    c.User = "alerts";
    auto built = sender::New(&c);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().Text(),
              "sender: smtp.user \"alerts\" is not an e-mail address (it is the sender's address unless smtp.from is "
              "set): mail: missing @ in addr-spec");
    c.From = "Alerts <alerts@example.com>";
    EXPECT_TRUE(sender::New(&c));
}

TEST_F(SenderTest, OwnSenderMustBeOneAddress) {
    const struct {
        std::string From;
        std::string Error;  // empty: accepted
    } cases[] = {
        {"security-noreply@fjordbyte.example", ""},
        {"Fjordbyte Security <security-noreply@fjordbyte.example>", ""},
        {"Fj\xc3\xb8rdbyte <security@fjordbyte.example>", ""},
        {"security", "sender: smtp.from \"security\" is not an e-mail address: mail: missing @ in addr-spec"},
        {"a@example.com, b@example.com",
         "sender: smtp.from \"a@example.com, b@example.com\" is not an e-mail address: mail: expected single address"},
        {"a@[192.0.2.1]", "sender: smtp.from \"a@[192.0.2.1]\" is not an e-mail address: mail: domain literals are not supported"},
        {"a@example.com\r\nBcc: b@example.com",
         "sender: smtp.from \"a@example.com\\r\\nBcc: b@example.com\" is not an e-mail address: mail: control character in address"},
    };
    for (const auto& k : cases) {
        auto c = settings();
        c.User = "apikey";
        c.From = k.From;
        auto built = sender::New(&c);
        EXPECT_EQ(built ? std::string() : built.error().Text(), k.Error) << k.From;
    }
}

// smtp.from is the "From" field as written and the envelope sender, and
// the identifier is at its domain; the login only logs in.
TEST_F(SendTest, OwnSenderInFromAndMailFrom) {
    sendertest::ScriptedSmtp server("250 2.1.0 Ok", {"AUTH LOGIN"});
    auto c = local(server);
    c.User = "apikey";
    c.From = "Fjordbyte Security <security-noreply@fjordbyte.example>";
    auto built = sender::New(&c);
    ASSERT_TRUE(built) << built.error().Text();
    auto sent = (*built)->Send(html("x"), {"user@example.com"});
    server.Wait();
    ASSERT_TRUE(sent) << sent.error().Text();
    EXPECT_EQ(server.MailFrom, "security-noreply@fjordbyte.example");
    EXPECT_EQ(header(server.Data, "From"), "From: Fjordbyte Security <security-noreply@fjordbyte.example>");
    EXPECT_TRUE(std::regex_match(header(server.Data, "Message-ID"),
                                 std::regex("Message-ID: <[0-9a-f]{32}@fjordbyte\\.example>")))
        << header(server.Data, "Message-ID");
    ASSERT_GE(server.Commands.size(), 3u);
    EXPECT_EQ(server.Commands[2], "YXBpa2V5");  // apikey
    EXPECT_EQ(sender::DialSettingsOf(c, 25).Username, "apikey");
}

// A display name with periods outside quotes is obsolete syntax, which
// RFC 5322 section 4 says must not be generated: it goes out quoted, as the
// copy names do; the same name quoted already goes out as given.
TEST_F(SendTest, OwnSenderInObsoleteSyntaxIsQuoted) {
    for (const std::string from : {"Fjordbyte Sec. Dept. <security@fjordbyte.example>",
                                   "\"Fjordbyte Sec. Dept.\" <security@fjordbyte.example>"}) {
        sendertest::ScriptedSmtp server;
        auto c = local(server);
        c.From = from;
        auto built = sender::New(&c);
        ASSERT_TRUE(built) << built.error().Text();
        auto sent = (*built)->Send(html("x"), {"J. Smith <user@example.com>"});
        server.Wait();
        ASSERT_TRUE(sent) << sent.error().Text();
        EXPECT_EQ(header(server.Data, "From"), "From: \"Fjordbyte Sec. Dept.\" <security@fjordbyte.example>");
        EXPECT_EQ(header(server.Data, "To"), "To: \"J. Smith\" <user@example.com>");
        EXPECT_EQ(server.MailFrom, "security@fjordbyte.example");
    }
}

// The same against aiosmtpd, which checks the credentials: an API-key
// login that is no address, and a sender with a non-ASCII display name.
TEST_F(SendTest, ApiKeyLoginWithOwnSenderAgainstAiosmtpd) {
    if (!sinktest::Available()) {
        const char* require = std::getenv("LOGIN_ALERT_REQUIRE_SERVICES");
        if (require != nullptr && std::string(require) == "1") FAIL() << "/usr/bin/python3 cannot import aiosmtpd";
        GTEST_SKIP() << "aiosmtpd not available under /usr/bin/python3";
    }
    nettest::TempDir dir;
    nettest::Process sink({"/usr/bin/python3", sinktest::Script, "--dir", dir.Path(), "--user", "apikey",
                           "--password", "SG.k3y-s3cret", "--mechanisms", "PLAIN", "--exit-on-eof"});
    const auto first = sink.FirstLine();
    ASSERT_TRUE(first.has_value()) << "the sink did not start";
    auto c = settings();
    c.Host = "127.0.0.1";
    c.Port = std::to_string(sinktest::PortOf(*first));
    c.User = "apikey";
    c.Password = "SG.k3y-s3cret";
    c.From = "Fj\xc3\xb8rdbyte Security <security-noreply@fjordbyte.example>";
    auto built = sender::New(&c);
    ASSERT_TRUE(built) << built.error().Text();
    auto sent = (*built)->Send(html("<p>x</p>"), {"user@example.com"});
    ASSERT_TRUE(sent) << sent.error().Text();
    std::optional<sinktest::Mail> mail;
    for (int i = 0; i < 500 && !(mail = sinktest::ReadMail(dir.Path(), 1)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(mail.has_value()) << "no mail stored";
    EXPECT_EQ(mail->Auth, "PLAIN");
    EXPECT_EQ(mail->From, "security-noreply@fjordbyte.example");
    EXPECT_EQ(mail->Rcpt, Lines{"user@example.com"});
    EXPECT_EQ(header(mail->Data, "From"), "From: =?UTF-8?q?Fj=C3=B8rdbyte_Security?= <security-noreply@fjordbyte.example>");

    // A wrong key is the server's refusal, as with any login.
    c.Password = "wrong";
    built = sender::New(&c);
    ASSERT_TRUE(built);
    sent = (*built)->Send(html("x"), {"user@example.com"});
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Text().starts_with("sender: can't send message. details:535 ")) << sent.error().Text();
}

}  // namespace
