// The alert mail as the real service writes it: without the optional keys
// and templates it is the mail of before byte for byte but for its
// Message-ID, the two fields that keep automatic responders quiet and a
// copy address that no longer shares a line it does not fit on; with them it
// has the template's subject, a text part and the operator's sender, logged
// in with an API key that is no address.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {
namespace {

class E2EAlertMail : public Test {
protected:
    void SetUp() override {
        Test::SetUp();
        // Whatever the shipped templates bring, these tests write their own.
        for (const std::string kind : {"success", "wrongpass", "unidentified"}) RemoveTemplate(kind + ".txt");
    }
};

const std::string event =
    R"({"agent": "Firefox\r\nBcc: evil@example.com", "login": {"user": {"id": 7, "name": "Zo\u00eb", "email": "alice@example.com"}}})";

TEST_F(E2EAlertMail, WithoutTheNewKeysAndTemplatesTheMailIsAsBeforeButForItsMessageIdAndAutoFields) {
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    WriteTemplate("success.html", "<p>Hello {{.Login.User.Name}}</p>\n<p>a=b {{.Agent}}</p>\n");
    Start();
    ASSERT_FALSE(HasFatalFailure());
    PublishOrFail("login.new", event);
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message processed");
    auto mail = catcher->WaitMail(1, 10s);
    ASSERT_TRUE(mail.has_value()) << "no mail";

    ASSERT_GE(mail->HeaderLines.size(), 3u);
    const std::string date = mail->HeaderLines[1];
    const std::string id = mail->HeaderLines[2];
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(Message-ID: <[0-9a-f]{32}@example\.com>)"))) << id;
    std::string raw = mail->Raw;
    const std::string added = id + "\r\nAuto-Submitted: auto-generated\r\nX-Auto-Response-Suppress: OOF, AutoReply\r\n";
    const auto at = raw.find(added);
    ASSERT_NE(at, std::string::npos) << raw;
    raw.erase(at, added.size());
    EXPECT_EQ(raw, "MIME-Version: 1.0\r\n" + date +
                       "\r\n"
                       "From: alerts@example.com\r\n"
                       "To: alice@example.com\r\n"
                       "Subject: Corvana Security Alert\r\n"
                       "Cc: \"audit@example.com\" <audit@example.com>,\r\n"
                       " \"ops@example.com\" <ops@example.com>\r\n"
                       "Content-Type: text/html; charset=UTF-8\r\n"
                       "Content-Transfer-Encoding: quoted-printable\r\n"
                       "\r\n"
                       "<p>Hello Zo=C3=AB</p>\r\n"
                       "<p>a=3Db Firefox\r\n"
                       "Bcc: evil@example.com</p>\r\n");
    EXPECT_EQ(mail->From, MailUser);
    StopWith(SIGTERM);
}

TEST_F(E2EAlertMail, SubjectTextPartAndOwnSenderWithAnApiKeyLogin) {
    smtpUser = "apikey";
    smtpFrom = "Fjordbyte Security <security-noreply@fjordbyte.example>";
    Prepare({.User = "apikey"});
    ASSERT_FALSE(HasFatalFailure());
    WriteTemplate("success.html",
                  "{{define \"subject\"}}New sign-in for {{.Login.User.Name}}\n{{.Agent}}{{end}}"
                  "<p>Hello {{.Login.User.Name}}</p>\n");
    WriteTemplate("success.txt", "Hello {{.Login.User.Name}} <{{.Login.User.Email}}>\n");
    Start();
    ASSERT_FALSE(HasFatalFailure());
    PublishOrFail("login.new", event);
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message processed");
    auto mail = catcher->WaitMail(1, 10s);
    ASSERT_TRUE(mail.has_value()) << "no mail";

    EXPECT_EQ(mail->From, "security-noreply@fjordbyte.example");
    EXPECT_EQ(mail->Rcpt, (std::vector<std::string>{"alice@example.com", "audit@example.com", "ops@example.com"}));
    ASSERT_EQ(mail->Fields.size(), 10u) << mail->Raw;
    EXPECT_EQ(mail->Fields[0], (Field{"MIME-Version", "1.0"}));
    EXPECT_EQ(mail->Fields[1].Name, "Date");
    EXPECT_EQ(mail->Fields[2].Name, "Message-ID");
    EXPECT_TRUE(std::regex_match(mail->Fields[2].Value, std::regex(R"(<[0-9a-f]{32}@fjordbyte\.example>)")))
        << mail->Fields[2].Value;
    const std::vector<Field> rest(mail->Fields.begin() + 3, mail->Fields.end());
    EXPECT_EQ(rest, (std::vector<Field>{
                        {"Auto-Submitted", "auto-generated"},
                        {"X-Auto-Response-Suppress", "OOF, AutoReply"},
                        {"From", "Fjordbyte Security <security-noreply@fjordbyte.example>"},
                        {"To", "alice@example.com"},
                        // The first word fits "Subject: " and ends at a blank.
                        {"Subject", "=?UTF-8?q?New_sign-in_for_Zo=C3=AB_Firefox_Bcc=3A_?= =?UTF-8?q?evil=40example=2Ecom?="},
                        {"Cc", R"("audit@example.com" <audit@example.com>, "ops@example.com" <ops@example.com>)"},
                        {"Content-Type", R"(multipart/alternative; boundary="=_login-alert-alternative")"},
                    }));
    EXPECT_EQ(mail->EncodedBody,
              "--=_login-alert-alternative\r\n"
              "Content-Type: text/plain; charset=UTF-8\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n"
              "\r\n"
              "Hello Zo=C3=AB <alice@example.com>\r\n"
              "\r\n"
              "--=_login-alert-alternative\r\n"
              "Content-Type: text/html; charset=UTF-8\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n"
              "\r\n"
              "<p>Hello Zo=C3=AB</p>\r\n"
              "\r\n"
              "--=_login-alert-alternative--\r\n");

    // The API key logs in; the envelope sender is the operator's.
    EXPECT_EQ(Commands(catcher->Dialogue(1)),
              (std::vector<std::string>{"EHLO localhost", "AUTH PLAIN AGFwaWtleQBlMmUtc2VjcmV0",
                                        "MAIL FROM:<security-noreply@fjordbyte.example> BODY=8BITMIME",
                                        "RCPT TO:<alice@example.com>", "RCPT TO:<audit@example.com>",
                                        "RCPT TO:<ops@example.com>", "DATA", "<data>", "QUIT"}));
    StopWith(SIGTERM);
}

}  // namespace
}  // namespace e2e
