// A message whose handling fails ends the real service with "stop. cause: "
// and the exact error text, status 2, and the message is back in the queue.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "harness.hpp"

namespace e2e {
namespace {

enum class Setup { None, RemoveWrongpass, FifoWrongpass, ZeroWrongpass, LargeWrongpass, StatusTemplate, RefuseRcpt, SmtpDown,
                   WrongPassword };

struct Failure {
    std::string Name;
    std::string Key;
    std::string Body;
    Setup Prep;
    std::vector<std::string> Before;  // log lines between start-up and the stop cause
    std::string Cause;                // "{port}" stands for the SMTP port
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.Name; }

const std::string user42 = R"("user": {"id": 42, "email": "alice@example.com"})";
const std::string identified = "user identified, sending email directly..";

std::vector<Failure> failures() {
    return {
        {"NotJson", "login.new", "not json", Setup::None, {},
         "invalid character 'o' in literal null (expecting 'u')"},
        {"CutJson", "login.new", R"({"login": {)", Setup::None, {}, "unexpected end of JSON input"},
        {"TypeMismatch", "login.err", R"({"login": {"user": {"id": "7"}}})", Setup::None, {},
         "json: cannot unmarshal string into field User.login.user.id of type int64"},
        {"LoginIdLength", "login.err", R"({"login": {"id": "abcd", )" + user42 + "}}", Setup::None, {},
         "invalid UUID length: 4"},
        {"LoginIdFormat", "login.new", R"({"login": {"id": "6ba7b8109-dad-11d1-80b4-00c04fd430c8", )" + user42 + "}}",
         Setup::None, {}, "invalid UUID format"},
        {"LoginIdUrnPrefix", "login.new",
         R"({"login": {"id": "urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", )" + user42 + "}}", Setup::None, {},
         R"(invalid urn prefix: "urn:uuix:")"},
        {"MissingTemplate", "login.err", R"({"login": {)" + user42 + "}}", Setup::RemoveWrongpass, {},
         "open ./templates/wrongpass.html: no such file or directory"},
        // Read only when a regular file within the limit: a FIFO would hold
        // the message for ever, a device would fill memory.
        {"TemplateIsAFifo", "login.err", R"({"login": {)" + user42 + "}}", Setup::FifoWrongpass, {},
         "read ./templates/wrongpass.html: not a regular file"},
        {"TemplateIsADevice", "login.err", R"({"login": {)" + user42 + "}}", Setup::ZeroWrongpass, {},
         "read ./templates/wrongpass.html: not a regular file"},
        {"TemplateTooLarge", "login.err", R"({"login": {)" + user42 + "}}", Setup::LargeWrongpass, {},
         "read ./templates/wrongpass.html: file is larger than 1048576 bytes"},
        {"TemplateExecution", "login.new", R"({"login": {)" + user42 + "}}", Setup::StatusTemplate, {},
         "template: success.html:1: executing \"success.html\" at <.Status.Code>: nil pointer evaluating "
         "Status.Code"},
        {"RcptRefused", "login.err", R"({"login": {)" + user42 + "}}", Setup::RefuseRcpt, {identified},
         "sender: can't send message. details:mail: could not send email 1: 550 5.1.1 mailbox unavailable"},
        {"AuthRefused", "login.err", R"({"login": {)" + user42 + "}}", Setup::WrongPassword, {identified},
         "sender: can't send message. details:535 5.7.8 Authentication credentials invalid"},
        {"SmtpDown", "login.new", R"({"login": {)" + user42 + "}}", Setup::SmtpDown, {identified},
         "sender: can't send message. details:dial tcp 127.0.0.1:{port}: connect: connection refused"},
    };
}

class E2EFailure : public Test, public testing::WithParamInterface<Failure> {};

TEST_P(E2EFailure, EndsWithStatusTwoAndTheMessageIsRequeued) {
    const auto& f = GetParam();
    int smtpPort = 0;
    if (f.Prep == Setup::SmtpDown) smtpPort = ClosedPort();
    if (f.Prep == Setup::WrongPassword) smtpPassword = "not-the-password";
    Prepare({.RefuseRcpt = f.Prep == Setup::RefuseRcpt}, R"({"domains": [], "events": []})", smtpPort);
    ASSERT_FALSE(HasFatalFailure());
    const std::string wrongpass = work.Path() + "/templates/wrongpass.html";
    if (f.Prep == Setup::RemoveWrongpass || f.Prep == Setup::FifoWrongpass || f.Prep == Setup::ZeroWrongpass)
        RemoveTemplate("wrongpass.html");
    if (f.Prep == Setup::FifoWrongpass) {
        ASSERT_EQ(::mkfifo(wrongpass.c_str(), 0600), 0);
    }
    if (f.Prep == Setup::ZeroWrongpass) std::filesystem::create_symlink("/dev/zero", wrongpass);
    if (f.Prep == Setup::LargeWrongpass) WriteTemplate("wrongpass.html", std::string((std::size_t{1} << 20) + 1, ' '));
    if (f.Prep == Setup::StatusTemplate) WriteTemplate("success.html", "<p>{{.Status.Code}}</p>\n");
    Start();
    ASSERT_FALSE(HasFatalFailure());

    PublishOrFail(f.Key, f.Body);
    for (const auto& line : f.Before) ExpectMessage(line);
    std::string cause = f.Cause;
    if (const auto at = cause.find("{port}"); at != std::string::npos)
        cause.replace(at, 6, std::to_string(smtpPort));
    // The failed message is named just before the stop cause.
    ExpectMessage("message with routing key \"" + f.Key + "\" failed: delivery tag 1, redelivered false");
    ExpectMessage("stop. cause: " + cause);
    ExpectExit(2);
    // Rejected with requeue, not lost and not left unacknowledged.
    ExpectCounts({1, 0});
    EXPECT_EQ(catcher->MailCount(), 0);
}

// What a supervisor's restart gives: the requeued message is handled again
// and, with the cause gone, mailed and acknowledged.
class E2ERestart : public Test {};

TEST_F(E2ERestart, RequeuedMessageIsMailedAfterARestart) {
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    RemoveTemplate("wrongpass.html");
    Start();
    ASSERT_FALSE(HasFatalFailure());
    PublishOrFail("login.err", R"({"login": {)" + user42 + "}}");
    ExpectMessage(R"(message with routing key "login.err" failed: delivery tag 1, redelivered false)");
    ExpectMessage("stop. cause: open ./templates/wrongpass.html: no such file or directory");
    ExpectExit(2);
    ExpectCounts({1, 0});

    WriteTemplate("wrongpass.html", "<p>again {{.Login.User.Email}}</p>\n");
    Start();
    ASSERT_FALSE(HasFatalFailure());
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message processed");
    const auto mail = catcher->WaitMail(1, 10s);
    ASSERT_TRUE(mail.has_value());
    std::string error;
    EXPECT_EQ(DecodeQuotedPrintable(mail->EncodedBody, error), "<p>again alice@example.com</p>\r\n") << error;
    ExpectCounts({0, 0});
    StopWith(SIGTERM);
    ExpectCounts({0, 0});
}

// A consumer cancelled by the broker (its queue deleted) must not leave a
// process that runs but consumes nothing: it ends, so it can be restarted.
TEST_F(E2ERestart, DeletedQueueEndsTheServiceWithStatusTwo) {
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    int status = -1;
    (void)testbroker::Ctl(*broker, "delete_queue -p '" + vhost->Name() + "' " + testbroker::QueueName, &status);
    ASSERT_EQ(status, 0);
    ExpectMessage("stop. cause: receiver: delivery stream closed");
    ExpectExit(2);
}

// A copy receiver the server refuses for good stops no alert: each mail
// goes to the others, the log names the refused address with the server's
// reply, and the message is acknowledged.
class E2ERefusedCopy : public Test {};

TEST_F(E2ERefusedCopy, MailGoesToTheOthersAndTheMessageIsAcknowledged) {
    Prepare({.RefuseRcptTo = {"audit@example.com"}});
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        PublishOrFail("login.err", R"({"login": {)" + user42 + "}}");
        ExpectMessage(identified);
        ExpectMessage("recipient audit@example.com refused, mail sent to the others: 550 5.1.1 no such mailbox");
        ExpectMessage("message processed");
        const auto mail = catcher->WaitMail(n, 10s);
        ASSERT_TRUE(mail.has_value());
        EXPECT_EQ(mail->Rcpt, (std::vector<std::string>{"alice@example.com", "ops@example.com"}));
        ExpectCounts({0, 0});
    }
    StopWith(SIGTERM);
}

// A message larger than the service takes in (a login event is a few KB)
// fails like any failed message, without its body ever being read: here an
// event that would otherwise be mailed, 5 MiB of it in its agent text.
TEST_F(E2ERestart, OversizedMessageFailsUnreadAndGoesBackToTheQueue) {
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string head = R"({"agent": ")", tail = R"(", "login": {)" + user42 + "}}";
    const std::string body = head + std::string((5u << 20) - head.size() - tail.size(), 'a') + tail;
    PublishOrFail("login.new", body);
    ExpectMessage(R"(message with routing key "login.new" failed: delivery tag 1, redelivered false)");
    ExpectMessage("stop. cause: receiver: message body of 5242880 bytes is larger than the limit of 4194304 bytes");
    ExpectExit(2);
    ExpectCounts({1, 0});
    EXPECT_EQ(catcher->MailCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Service, E2EFailure, testing::ValuesIn(failures()),
                         [](const testing::TestParamInfo<Failure>& p) { return p.param.Name; });

}  // namespace
}  // namespace e2e
