// The road of one login event through the real service: broker delivery,
// event kind, template, recipients, the mail as the SMTP server got it, and
// the acknowledgement; filters and keys without a kind end acknowledged
// without mail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {
namespace {

// Fixed text, a long line for soft breaks, "=" signs, a trailing blank, a
// line that starts with a dot (dot-stuffing) and one that is a lone dot.
std::string templateFor(const std::string& kind) {
    // The kind goes into the heading because the three files are otherwise identical: it is the
    // only part of a received body that shows which template was rendered. A change to this text
    // has to be repeated in expectedBody.
    return "<h1>" + kind +
           "</h1>\n"
           "<p>Hello {{.Login.User.Name}} ({{.Login.User.Email}}), ref {{.Login.Id}}</p>\n"
           "<p>agent {{.Agent}} from {{.From}} at {{.Date}}</p>\n"
           "<a href=\"https://example.com/account?u={{.Login.User.Username}}\">account</a>\n"
           "a=b; this line is made long enough that quoted-printable has to break it somewhere\n"
           "trailing blank \n"
           ".starts with a dot\n"
           ".\n"
           "end\n";
}

// The rendering of templateFor done by hand, with the constants of event() filled in. The "&" of
// the agent must come out as "&amp;", and the date stays the bare number. Name and email are
// pasted in unescaped, so test values must hold no characters that HTML escaping would change.
std::string expectedBody(const std::string& kind, const std::string& name, const std::string& email,
                         const std::string& id) {
    // The templates are written with bare "\n", while the mail carries CRLF line ends, so the
    // expected text is converted before the comparison.
    return WithCrlf("<h1>" + kind + "</h1>\n<p>Hello " + name + " (" + email + "), ref " + id +
                    "</p>\n"
                    "<p>agent Mozilla/5.0 &amp; friends from 203.0.113.7 at 1765800000</p>\n"
                    "<a href=\"https://example.com/account?u=alice\">account</a>\n"
                    "a=b; this line is made long enough that quoted-printable has to break it somewhere\n"
                    "trailing blank \n"
                    ".starts with a dot\n"
                    ".\n"
                    "end\n");
}

// Builds the JSON by plain concatenation: a quote or backslash in name or email would break the
// document. The login id is upper case with dashes here on purpose, as the mail is expected to
// show it in another form.
std::string event(int userId, const std::string& name, const std::string& email) {
    return R"({"type": "password", "agent": "Mozilla/5.0 & friends", "date": 1765800000, "isNew": true,)"
           R"( "from": "203.0.113.7", "login": {"id": "6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "created_at": 1,)"
           R"( "domain": {"id": 3, "name": "example.com"}, "user": {"id": )" +
           std::to_string(userId) + R"(, "name": ")" + name + R"(", "email": ")" + email +
           R"(", "username": "alice"}}})";
}

// One row of the table in the first test: Key, UserId and Email shape the published event, the
// remaining fields say what must come of it.
struct Road {
    std::string Key;
    int UserId;
    std::string Email;
    std::string Kind;      // the template that must have been used
    std::vector<std::string> LogLines;  // what the service says before "message processed"
    std::string To;        // the "To" field
    // Envelope recipients in the order of the RCPT commands; the comparison is order-sensitive,
    // and an address that is named twice appears once.
    std::vector<std::string> Rcpt;
};

// Adds nothing to the harness fixture but a suite name. GoogleTest builds a new fixture object for
// each test, and each test numbers its mails from 1.
class E2ERoad : public Test {};

TEST_F(E2ERoad, EachKindIsMailedToItsRecipientsAndAcknowledged) {
    Prepare();
    // An ASSERT that fails inside a helper only returns from that helper. Without this check the
    // test would run on with a half-built setup.
    ASSERT_FALSE(HasFatalFailure());
    // Written after Prepare and before Start, so the files are in place by the time the service
    // runs.
    for (const std::string kind : {"success", "wrongpass", "unidentified"}) WriteTemplate(kind + ".html", templateFor(kind));
    Start();
    ASSERT_FALSE(HasFatalFailure());

    const std::string identified = "user identified, sending email directly..";
    const std::string unidentified = "user unidentified, sending email to the default emails..";
    const std::vector<std::string> toUser = {"alice@example.com", "audit@example.com", "ops@example.com"};
    // The default receivers come first, then the copy receivers audit and ops. Since ops is
    // already in the default To, it keeps its first place and is not repeated: security, ops,
    // audit.
    const std::vector<std::string> toDefault = {"security@example.com", "ops@example.com", "audit@example.com"};
    const std::string defaultTo = "Security Team <security@example.com>, ops@example.com";
    const std::string alice = "alice@example.com";
    // The second part of the key and the user id choose the kind: login.err gives "unidentified"
    // for id 0 and "wrongpass" otherwise, login.new gives "success" for both ids, and parts after
    // the second, as in login.err.retry, change nothing. An unidentified event goes to the
    // defaults even though it carries a valid address.
    const std::vector<Road> roads = {
        {"login.err", 0, alice, "unidentified", {unidentified}, defaultTo, toDefault},
        {"login.err", 42, alice, "wrongpass", {identified}, alice, toUser},
        {"login.new", 0, alice, "success", {identified}, alice, toUser},
        {"login.new", 42, alice, "success", {identified}, alice, toUser},
        {"login.err.retry", 7, alice, "wrongpass", {identified}, alice, toUser},
        // No usable address of the user's own: the default receivers instead.
        {"login.new", 42, "", "success", {identified, "email: '' not valid, skipping it"}, defaultTo, toDefault},
        {"login.err", 42, "alice", "wrongpass", {identified, "email: 'alice' not valid, skipping it"}, defaultTo,
         toDefault},
        // The user is also a copy receiver: named in To and Cc, one RCPT.
        {"login.new", 42, "ops@example.com", "success", {identified}, "ops@example.com",
         {"ops@example.com", "audit@example.com"}},
    };
    const std::string name = "Zo\xC3\xAB M\xC3\xBCller";  // UTF-8 must survive the encoding
    int n = 0;
    for (const auto& road : roads) {
        SCOPED_TRACE(road.Key + " user " + std::to_string(road.UserId) + " <" + road.Email + ">");
        // Counts from 1 and serves as both mail number and connection number below. That works
        // only while each mail has a connection of its own.
        ++n;
        // The next event is published only after this one's mail has been checked, so log lines
        // and mail can be matched to a single row.
        PublishOrFail(road.Key, event(road.UserId, name, road.Email));
        for (const auto& line : road.LogLines) ExpectMessage(line);
        ExpectMessage("message processed");
        auto mail = catcher->WaitMail(n, 10s);
        ASSERT_TRUE(mail.has_value()) << "no mail";

        EXPECT_EQ(mail->From, MailUser);
        EXPECT_EQ(mail->Rcpt, road.Rcpt);

        ExpectAlertFields(*mail, road.To);

        std::string error;
        // Comparing the decoded text leaves the encoder free to choose where its soft breaks fall.
        const auto body = DecodeQuotedPrintable(mail->EncodedBody, error);
        ASSERT_TRUE(body.has_value()) << error;
        // The id 6BA7B810-9DAD-11D1-80B4-00C04FD430C8 has to appear in lower case without dashes.
        // The email is shown as the event gave it, even when it was rejected as a recipient: an
        // empty one renders as "()".
        EXPECT_EQ(*body, expectedBody(road.Kind, name, road.Email, "6ba7b8109dad11d180b400c04fd430c8"));

        // The lone dot went out stuffed, and the dialogue is exactly one transaction.
        const auto dialogue = catcher->Dialogue(n);
        // The end-of-data mark is a line with one dot, so it cannot satisfy this search; only the
        // stuffed body line can.
        EXPECT_NE(dialogue.find("\r\n..\r\n"), std::string::npos);
        EXPECT_EQ(Commands(dialogue), OneDelivery(road.Rcpt));
    }
    // Catches a surplus mail, which waiting for the nth mail in the loop would not reveal by
    // itself.
    EXPECT_EQ(catcher->MailCount(), static_cast<int>(roads.size()));
    ExpectCounts({0, 0});
    StopWith(SIGTERM);
    // Acknowledged, not merely held: nothing comes back once the consumer is gone.
    ExpectCounts({0, 0});
}

TEST_F(E2ERoad, FilteredMessagesAreAcknowledgedWithoutMail) {
    // Both filters must let a message through, which leaves only wrongpass events of example.com.
    Prepare({}, R"({"domains": ["example.com"], "events": ["wrongpass"]})");
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());

    auto withDomain = [](const std::string& key, int userId, const std::string& domain) {
        return std::pair<std::string, std::string>{
            key, R"({"login": {"domain": {"id": 1, "name": ")" + domain + R"("}, "user": {"id": )" +
                     std::to_string(userId) + R"(, "email": "alice@example.com"}}})"};
    };
    // Each row fails on one point only: the first two and the last two have the right domain, the
    // three between have the kind wrongpass. A filter that stopped working can therefore not hide
    // behind the other.
    const std::vector<std::pair<std::string, std::string>> dropped = {
        withDomain("login.new", 42, "example.com"),     // kind success
        withDomain("login.err", 0, "example.com"),      // kind unidentified
        withDomain("login.err", 42, "Example.com"),     // domain compared whole, case-sensitive
        withDomain("login.err", 42, "example.com.evil"),
        withDomain("login.err", 42, ""),
        withDomain("login", 42, "example.com"),         // no kind
        withDomain("login.ERR", 42, "example.com"),     // no kind
    };
    for (const auto& [key, body] : dropped) PublishOrFail(key, body);
    // Messages are handled in order: once this one is mailed, all above are done.
    PublishOrFail("login.err", withDomain("login.err", 42, "example.com").second);
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message processed");
    ASSERT_TRUE(catcher->WaitMail(1, 10s).has_value());
    ExpectCounts({0, 0});
    EXPECT_EQ(catcher->MailCount(), 1);
    // A single connection shows that the dropped messages did not even open an SMTP session.
    EXPECT_EQ(catcher->ConnectionCount(), 1);
    StopWith(SIGINT);
    ExpectCounts({0, 0});
}

TEST_F(E2ERoad, KeysWithoutAKindAreAcknowledgedWithoutMail) {
    Prepare();  // no filters at all
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());

    // The user has an id and a valid address, so a missing mail can only be due to the key.
    const std::string body = R"({"login": {"user": {"id": 42, "email": "alice@example.com"}}})";
    // Each pair holds the key to publish and the form in which the log must quote it; an empty
    // second value marks the key that gets the looser check. The kind is matched whole and by case
    // in the second part: "errr" and "New" do not count, and in login.x.err and login..err the
    // "err" stands one place too late.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"login", "login"},
        {"login.", "login."},
        {"login.ERR", "login.ERR"},
        {"login.New", "login.New"},
        {"login.errr", "login.errr"},
        {"login.x.err", "login.x.err"},
        {"login..err", "login..err"},
        // The key is outside data too: it must not break or forge log lines.
        // (the form of its escapes is the logger's own; checked loosely below).
        {"login.new\r\n2026/01/01 00:00:00 forged \"line\"", ""},
    };
    // All are published before the log is read, so the checks below rely on the service reporting
    // them in publishing order. The valid key sent last shows that it is still working after the
    // bad ones.
    for (const auto& key : keys) PublishOrFail(key.first, body);
    PublishOrFail("login.new", body);
    // With no events filter such a message passes the filters; this service
    // then says so and drops it, quoting the key.
    for (const auto& key : keys) {
        if (!key.second.empty()) {
            ExpectMessage("message with routing key \"" + key.second + "\" has no event kind, skipping it");
            continue;
        }
        const auto message = NextMessage();
        // After C++ unescaping the prefix ends in one backslash, so the carriage return in the key
        // must have been written as an escape.
        EXPECT_TRUE(message.starts_with("message with routing key \"login.new\\")) << message;
        // The quotes inside the key must appear as \" so that they cannot be taken for the end of
        // the quoted key.
        EXPECT_TRUE(message.ends_with(" forged \\\"line\\\"\" has no event kind, skipping it")) << message;
        EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    }
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message processed");
    ASSERT_TRUE(catcher->WaitMail(1, 10s).has_value());
    ExpectCounts({0, 0});
    EXPECT_EQ(catcher->MailCount(), 1);
    StopWith(SIGTERM);
    ExpectCounts({0, 0});
}

TEST_F(E2ERoad, MessageWithEveryPropertyAndHeaderTypeIsMailed) {
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    WriteTemplate("success.html", "<p>{{.Login.User.Email}}</p>\n");
    Start();
    ASSERT_FALSE(HasFatalFailure());

    testproc::TempDir scratch;
    // The body travels in a file, which keeps its double quotes and braces out of the shell
    // command below.
    scratch.Write("body", R"({"login": {"user": {"id": 42, "email": "alice@example.com"}}})");
    // Starts as a failure, so the assertion cannot pass unless Run stores a zero exit status.
    int status = -1;
    const auto out = testbroker::Run("/usr/bin/python3 " LOGIN_ALERT_SOURCE_DIR
                                     "/tests/e2e/publish_with_properties.py '" + vhost->Url() + "' login.new '" +
                                         scratch.Path() + "/body' 2>&1",
                                     &status);
    ASSERT_EQ(status, 0) << out;
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message processed");
    const auto mail = catcher->WaitMail(1, 10s);
    ASSERT_TRUE(mail.has_value());
    EXPECT_EQ(mail->Rcpt, (std::vector<std::string>{"alice@example.com", "audit@example.com", "ops@example.com"}));
    ExpectCounts({0, 0});
    StopWith(SIGTERM);
}

TEST_F(E2ERoad, OverTlsToTheBroker) {
    const char* ca = std::getenv("LOGIN_ALERT_RABBIT_CA");
    // Both FAIL and GTEST_SKIP return from the test, so a null ca never reaches setenv. Where the
    // broker is required, a missing listener is an error instead of a skip.
    if (vhost->TlsUrl().empty() || ca == nullptr) {
        if (testbroker::Required()) FAIL() << "no amqps listener: LOGIN_ALERT_AMQPS_URL or LOGIN_ALERT_RABBIT_CA missing";
        GTEST_SKIP() << "no amqps listener";
    }
    // The service trusts the system's roots; for this process that is the test CA.
    ASSERT_EQ(setenv("SSL_CERT_FILE", ca, 1), 0);
    // Set before Prepare and Start, the calls that set up and launch the service.
    tlsBroker = true;
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    WriteTemplate("success.html", "<p>{{.Login.User.Email}}</p>\n");
    Start();
    ASSERT_FALSE(HasFatalFailure());
    PublishOrFail("login.new", R"({"login": {"user": {"id": 42, "email": "alice@example.com"}}})");
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message processed");
    const auto mail = catcher->WaitMail(1, 10s);
    ASSERT_TRUE(mail.has_value());
    std::string error;
    // A failed decode yields an empty optional, which equals no string, so the check fails and
    // prints the decoder's error.
    EXPECT_EQ(DecodeQuotedPrintable(mail->EncodedBody, error), "<p>alice@example.com</p>\r\n") << error;
    ExpectCounts({0, 0});
    StopWith(SIGINT);
    ExpectCounts({0, 0});
}

TEST_F(E2ERoad, ABurstIsMailedOneByOneInOrder) {
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    // The sequence number travels in the "from" field, so the body alone identifies the event.
    WriteTemplate("success.html", "<p>{{.From}}</p>\n");
    Start();
    ASSERT_FALSE(HasFatalFailure());
    constexpr int count = 30;
    // The whole burst is sent before the first mail is checked, which lets messages queue up
    // behind one another.
    for (int i = 1; i <= count; ++i)
        PublishOrFail("login.new", R"({"from": "event )" + std::to_string(i) +
                                       R"(", "login": {"user": {"id": 42, "email": "alice@example.com"}}})");
    for (int i = 1; i <= count; ++i) {
        SCOPED_TRACE(i);
        ExpectMessage("user identified, sending email directly..");
        ExpectMessage("message processed");
        // The ith mail must carry the ith number, for instance "event 7" in mail 7; a swapped,
        // lost or repeated mail breaks the match.
        const auto mail = catcher->WaitMail(i, 10s);
        ASSERT_TRUE(mail.has_value());
        std::string error;
        EXPECT_EQ(DecodeQuotedPrintable(mail->EncodedBody, error), "<p>event " + std::to_string(i) + "</p>\r\n")
            << error;
    }
    EXPECT_EQ(catcher->ConnectionCount(), count);  // one SMTP connection per mail
    ExpectCounts({0, 0});
    StopWith(SIGTERM);
}

TEST_F(E2ERoad, ServerClosingAtMailIsRetriedOnAFreshConnection) {
    Prepare({.DropFirstMail = true});
    ASSERT_FALSE(HasFatalFailure());
    WriteTemplate("success.html", "<p>{{.Login.User.Email}}</p>\n");
    Start();
    ASSERT_FALSE(HasFatalFailure());
    PublishOrFail("login.new", R"({"login": {"user": {"id": 42, "email": "alice@example.com"}}})");
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message processed");
    // Mails and connections are numbered apart: this is mail 1, although it arrived on connection
    // 2.
    const auto mail = catcher->WaitMail(1, 10s);
    ASSERT_TRUE(mail.has_value());
    EXPECT_EQ(mail->Rcpt, (std::vector<std::string>{"alice@example.com", "audit@example.com", "ops@example.com"}));
    // Fatal on failure, because the second dialogue is read below.
    ASSERT_EQ(catcher->ConnectionCount(), 2);
    // Expected on both connections: a new SMTP session knows nothing of the earlier one, so
    // greeting and login have to be repeated before MAIL.
    const std::string auth = "AUTH PLAIN AGFsZXJ0c0BleGFtcGxlLmNvbQBlMmUtc2VjcmV0";
    const std::string mailFrom = "MAIL FROM:<alerts@example.com> BODY=8BITMIME";
    // The dropped connection is given up without QUIT.
    EXPECT_EQ(Commands(catcher->Dialogue(1)), (std::vector<std::string>{"EHLO localhost", auth, mailFrom}));
    EXPECT_EQ(Commands(catcher->Dialogue(2)),
              (std::vector<std::string>{"EHLO localhost", auth, mailFrom, "RCPT TO:<alice@example.com>",
                                        "RCPT TO:<audit@example.com>", "RCPT TO:<ops@example.com>", "DATA", "<data>",
                                        "QUIT"}));
    ExpectCounts({0, 0});
    StopWith(SIGTERM);
}

// Events that lack the parts the handler reads (no login, no user): the
// shipped templates still render, and with no address of the user's own
// the mail goes to the default receivers; nothing stops the service.
TEST_F(E2ERoad, EventsWithoutLoginOrUserReachTheDefaultReceiversWithTheShippedTemplates) {
    // No WriteTemplate follows, which leaves the shipped templates in use.
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> toDefault = {"security@example.com", "ops@example.com", "audit@example.com"};
    int n = 0;
    for (const std::string key : {"login.err", "login.new"}) {
        // An empty object, a JSON null in place of the whole event, a login without a user, and a
        // login that is explicitly null. With two keys this makes eight mails.
        for (const std::string body : {"{}", "null", R"({"login": {}})", R"({"login": null, "status": null})"}) {
            SCOPED_TRACE(key + " " + body);
            PublishOrFail(key, body);
            // A missing user counts as id 0 with an empty address. login.err therefore takes the
            // unidentified path, while login.new still counts as identified and reaches the
            // default receivers only after the empty address is rejected.
            if (key == "login.err") {
                ExpectMessage("user unidentified, sending email to the default emails..");
            } else {
                ExpectMessage("user identified, sending email directly..");
                ExpectMessage("email: '' not valid, skipping it");
            }
            ExpectMessage("message processed");
            const auto mail = catcher->WaitMail(++n, 10s);
            ASSERT_TRUE(mail.has_value());
            EXPECT_EQ(mail->Rcpt, toDefault);
            std::string error;
            const auto parts = DecodeParts(*mail, error);
            ASSERT_TRUE(parts.has_value()) << error;
            // The title tells which shipped template was rendered, as the heading does for the
            // templates written by the first test.
            const std::string subject =
                key == "login.err" ? "Failed sign-in attempt on an unknown account" : "New sign-in to your account";
            EXPECT_NE(parts->Html.find("<title>" + subject + "</title>"), std::string::npos);
            EXPECT_EQ(parts->Html.find("<nil>"), std::string::npos);
            EXPECT_NE(parts->Text.find("When:"), std::string::npos);
            // "<nil>" is how Go prints a nil value; a field absent from the event must not show up
            // that way in the plain text part.
            EXPECT_EQ(parts->Text.find("<nil>"), std::string::npos);
        }
    }
    ExpectCounts({0, 0});
    StopWith(SIGTERM);
}

}  // namespace
}  // namespace e2e
