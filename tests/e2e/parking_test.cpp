// Parking against the real service, broker and mail server: with "parking"
// set, a message whose failure is its own is copied, with the reason, to the
// parking queue and acknowledged, and the next message of another kind is
// mailed; every other failure still ends the service with the message back
// in the queue; a kill between the copy's confirm and the acknowledgement
// gives at most a duplicate copy, never a loss.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "harness.hpp"

namespace e2e {
namespace {

const std::string parkingQueue = "smtp.login.notify.service.parked";
const std::string user42 = R"("user": {"id": 42, "email": "alice@example.com"})";
const std::string wrongpassEvent = R"({"login": {)" + user42 + "}}";
const std::string unknownEvent = R"({"agent": "next", "login": {"user": {"id": 0}}})";

// What parked_queue.py shows of one parked message: its JSON line.
std::vector<std::string> parked(const Vhost& vhost, const std::string& queue = parkingQueue) {
    int status = -1;
    const std::string out = testbroker::Run("/usr/bin/python3 " LOGIN_ALERT_SOURCE_DIR "/tests/e2e/parked_queue.py '" +
                                                vhost.Url() + "' '" + queue + "' 2>&1",
                                            &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// "NAME": VALUE as json.dumps writes a member.
std::string member(const std::string& name, const std::string& value) { return JsonQuote(name) + ": " + JsonQuote(value); }

// The queue's ready and unacknowledged counts, and its type.
std::string queueLine(const testbroker::Broker& broker, const Vhost& vhost, const std::string& name) {
    std::istringstream in(testbroker::Ctl(broker, "list_queues -p '" + vhost.Name() +
                                                      "' --no-table-headers name messages_ready "
                                                      "messages_unacknowledged type durable"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == name) return line;
    }
    return "";
}

enum class Setup { None, StatusTemplate, BrokenTemplate, RefuseAll };

struct Own {
    std::string Name;
    std::string Key;
    std::string Body;
    Setup Prep;
    std::vector<std::string> Before;  // log lines before the parked line
    std::string Reason;
};

void PrintTo(const Own& o, std::ostream* os) { *os << o.Name; }

std::vector<Own> ownFailures() {
    return {
        {"DateAsAString", "login.new", R"({"date": "2026-01-04T09:00:00Z", "login": {)" + user42 + "}}", Setup::None, {},
         "json: cannot unmarshal string into field Message.date of type int64"},
        {"NotJson", "login.err", "not json", Setup::None, {}, "invalid character 'o' in literal null (expecting 'u')"},
        {"TemplateExecution", "login.new", R"({"login": {)" + user42 + "}}", Setup::StatusTemplate, {},
         "template: success.html:1: executing \"success.html\" at <.Status.Code>: nil pointer evaluating Status.Code"},
        {"BrokenTemplate", "login.new", R"({"login": {)" + user42 + "}}", Setup::BrokenTemplate, {},
         "template: success.html:1: unrecognized character in action: '}'"},
        {"EveryRecipientRefused", "login.err", wrongpassEvent, Setup::RefuseAll,
         {"user identified, sending email directly.."},
         "sender: can't send message. details:mail: could not send email 1: 550 5.1.1 no such mailbox"},
    };
}

class E2EParked : public Test, public testing::WithParamInterface<Own> {};

// The message is parked with its body, properties and headers and the
// parking headers; the next message, of another kind, is mailed; nothing is
// left in the service's queue and the service runs on.
TEST_P(E2EParked, IsCopiedWithItsReasonAndTheNextKindIsMailed) {
    const auto& o = GetParam();
    parking = "{}";
    // Every address of a wrongpass mail (the user and the copies) refused;
    // the default receivers' security@ takes the unidentified one.
    cc = {"audit@example.com"};
    Catcher::Options options;
    if (o.Prep == Setup::RefuseAll) options.RefuseRcptTo = {"alice@example.com", "audit@example.com"};
    Prepare(options);
    ASSERT_FALSE(HasFatalFailure());
    if (o.Prep == Setup::StatusTemplate) WriteTemplate("success.html", "{{.Status.Code}}");
    if (o.Prep == Setup::BrokenTemplate) WriteTemplate("success.html", "{{.Login.User.Email}");
    WriteTemplate("unidentified.html", "<p>next {{.Agent}}</p>\n");
    Start();
    ASSERT_FALSE(HasFatalFailure());

    const long before = static_cast<long>(std::time(nullptr));
    work.Write("body", o.Body);
    int status = -1;
    const std::string out = testbroker::Run("/usr/bin/python3 " LOGIN_ALERT_SOURCE_DIR
                                            "/tests/e2e/publish_with_properties.py '" +
                                                vhost->Url() + "' " + o.Key + " '" + work.Path() + "/body' 2>&1",
                                            &status);
    ASSERT_EQ(status, 0) << out;
    for (const auto& line : o.Before) ExpectMessage(line);
    ExpectMessage("message with routing key \"" + o.Key + "\" parked in \"" + parkingQueue + "\": " + o.Reason);

    PublishOrFail("login.err", unknownEvent);
    ExpectMessage("user unidentified, sending email to the default emails..");
    if (o.Prep == Setup::RefuseAll)
        ExpectMessage("recipient audit@example.com refused, mail sent to the others: 550 5.1.1 no such mailbox");
    ExpectMessage("message processed");
    const auto mail = catcher->WaitMail(1, 10s);
    ASSERT_TRUE(mail.has_value());
    EXPECT_NE(mail->Raw.find("next next"), std::string::npos);
    ExpectCounts({0, 0});

    const auto copies = parked(*vhost);
    ASSERT_EQ(copies.size(), 1u);
    const std::string& copy = copies[0];
    EXPECT_NE(copy.find(member("routing_key", parkingQueue)), std::string::npos) << copy;
    EXPECT_NE(copy.find(member("body", o.Body)), std::string::npos) << copy;
    EXPECT_NE(copy.find(member("content_type", "application/json")), std::string::npos) << copy;
    EXPECT_NE(copy.find(member("text", "value")), std::string::npos) << "the original headers: " << copy;
    EXPECT_NE(copy.find(member("x-login-alert-reason", o.Reason)), std::string::npos) << copy;
    EXPECT_NE(copy.find(member("x-login-alert-routing-key", o.Key)), std::string::npos) << copy;
    const auto at = copy.find("\"x-login-alert-parked-at\": \"");
    ASSERT_NE(at, std::string::npos) << copy;
    const long parkedAt = std::atol(copy.c_str() + at + 28);
    EXPECT_GE(parkedAt, before);
    EXPECT_LE(parkedAt, static_cast<long>(std::time(nullptr)));
    EXPECT_EQ(copy.find("x-login-alert-body-bytes"), std::string::npos) << copy;

    // A classic main queue gets a classic, durable parking queue.
    const std::string line = queueLine(*broker, *vhost, parkingQueue);
    EXPECT_NE(line.find("classic"), std::string::npos) << line;
    EXPECT_NE(line.find("true"), std::string::npos) << line;
    StopWith(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Service, E2EParked, testing::ValuesIn(ownFailures()),
                         [](const testing::TestParamInfo<Own>& p) { return p.param.Name; });

const std::string notJsonParked = "message with routing key \"login.new\" parked in \"" + parkingQueue +
                                  "\": invalid character 'o' in literal null (expecting 'u')";

class E2EParking : public Test {
protected:
    // Starts the service with parking and has it park a body that is not
    // JSON.
    void parkOne() {
        parking = "{}";
        Prepare();
        ASSERT_FALSE(HasFatalFailure());
        Start();
        ASSERT_FALSE(HasFatalFailure());
        PublishOrFail("login.new", "not json");
        ExpectMessage(notJsonParked);
    }
};

// A body over the limit is never read: its copy has no body and says how
// large it was.
TEST_F(E2EParking, OversizedBodyIsParkedWithoutItAndItsSize) {
    parking = R"({"queue": "aside"})";
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    PublishOrFail("login.new", std::string(5u << 20, ' '));
    ExpectMessage("message with routing key \"login.new\" parked in \"aside\": receiver: message body of 5242880 "
                  "bytes is larger than the limit of 4194304 bytes");
    ExpectCounts({0, 0});
    const auto copies = parked(*vhost, "aside");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(copies[0].find(member("body", "")), std::string::npos) << copies[0];
    EXPECT_NE(copies[0].find(member("x-login-alert-body-bytes", "5242880")), std::string::npos) << copies[0];
    StopWith(SIGTERM);
}

// The failures of the world are not the message's: with parking they end
// the service as without it, the message back in the queue, nothing parked.
struct World {
    std::string Name;
    Catcher::Options Options;
    std::string Password;
    std::string Cause;
};

void PrintTo(const World& w, std::ostream* os) { *os << w.Name; }

class E2EWorldFailure : public Test, public testing::WithParamInterface<World> {};

TEST_P(E2EWorldFailure, EndsTheServiceAsWithoutParking) {
    const auto& w = GetParam();
    parking = "{}";
    smtpPassword = w.Password;
    Prepare(w.Options);
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    PublishOrFail("login.err", wrongpassEvent);
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message with routing key \"login.err\" failed: delivery tag 1, redelivered false");
    ExpectMessage("stop. cause: " + w.Cause);
    ExpectExit(2);
    ExpectCounts({1, 0});
    EXPECT_TRUE(parked(*vhost).empty());
    EXPECT_EQ(catcher->MailCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Service, E2EWorldFailure,
    testing::Values(
        World{"MailboxBusy", {.BusyRcptTo = {"alice@example.com"}}, MailPassword,
              "sender: can't send message. details:mail: could not send email 1: 450 4.2.0 mailbox busy"},
        World{"LoginRefused", {}, "not-the-password",
              "sender: can't send message. details:535 5.7.8 Authentication credentials invalid"}),
    [](const testing::TestParamInfo<World>& p) { return p.param.Name; });

// A connection the broker closes ends the service as always, parking
// channel and all.
TEST_F(E2EParking, BrokerCloseEndsTheServiceAsWithoutParking) {
    parkOne();
    ASSERT_FALSE(HasFatalFailure());
    (void)testbroker::Ctl(*broker, "close_all_connections -p '" + vhost->Name() + "' 'maintenance'");
    ExpectMessage("stop. cause: Exception (320) Reason: \"CONNECTION_FORCED - maintenance\"");
    ExpectExit(2);
    EXPECT_EQ(parked(*vhost).size(), 1u);
}

// A copy the broker cannot take (the parking queue was deleted under the
// running service) comes back: the original is not acknowledged, and the
// service ends with that failure as without parking.
TEST_F(E2EParking, ACopyNoQueueTakesEndsTheServiceAndKeepsTheOriginal) {
    parkOne();
    ASSERT_FALSE(HasFatalFailure());
    int status = -1;
    (void)testbroker::Ctl(*broker, "delete_queue -p '" + vhost->Name() + "' " + parkingQueue, &status);
    ASSERT_EQ(status, 0);
    PublishOrFail("login.new", "not json");
    ExpectMessage("message with routing key \"login.new\" failed: delivery tag 2, redelivered false");
    ExpectMessage("stop. cause: amqp: the broker returned the message: 312 NO_ROUTE");
    ExpectExit(2);
    ExpectCounts({1, 0});
}

// Killed between the copy's confirm (the parked line is logged then) and
// the original's acknowledgement: the original is delivered again after the
// restart and parked again. At most a duplicate copy, never a loss.
TEST_F(E2EParking, KillBetweenConfirmAndAckGivesAtMostADuplicate) {
    parkOne();
    ASSERT_FALSE(HasFatalFailure());
    service->Signal(SIGKILL);
    (void)service->Wait(10s);

    Start();
    ASSERT_FALSE(HasFatalFailure());
    PublishOrFail("login.err", unknownEvent);
    // The original again, when its acknowledgement was lost with the
    // process, then the next message.
    std::string next = NextMessage();
    if (next == notJsonParked) next = NextMessage();
    EXPECT_EQ(next, "user unidentified, sending email to the default emails..");
    ExpectMessage("message processed");
    ExpectCounts({0, 0});
    const auto copies = parked(*vhost);
    EXPECT_GE(copies.size(), 1u);
    EXPECT_LE(copies.size(), 2u);
    for (const auto& copy : copies) EXPECT_NE(copy.find(member("body", "not json")), std::string::npos) << copy;
    StopWith(SIGTERM);
}

// Without "parking", a failure of the message's own ends the service as it
// always did, and no parking queue is declared.
TEST_F(E2EParking, WithoutParkingAFailureOfTheMessageEndsTheService) {
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    PublishOrFail("login.new", "not json");
    ExpectMessage("message with routing key \"login.new\" failed: delivery tag 1, redelivered false");
    ExpectMessage("stop. cause: invalid character 'o' in literal null (expecting 'u')");
    ExpectExit(2);
    ExpectCounts({1, 0});
    EXPECT_EQ(queueLine(*broker, *vhost, parkingQueue), "");
}

// A quorum main queue gets a quorum parking queue.
TEST_F(E2EParking, QuorumMainQueueGetsAQuorumParkingQueue) {
    parking = "{}";
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    std::ifstream in(work.Path() + "/config/config.json");
    std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string host = "\"rabbit\": {";
    config.replace(config.find(host), host.size(), host + "\"queueArguments\": {\"x-queue-type\": \"quorum\"}, ");
    work.Write("config/config.json", config);
    Start();
    ASSERT_FALSE(HasFatalFailure());
    PublishOrFail("login.new", "not json");
    ExpectMessage(notJsonParked);
    const std::string line = queueLine(*broker, *vhost, parkingQueue);
    EXPECT_NE(line.find("quorum"), std::string::npos) << line;
    StopWith(SIGTERM);
}

// With flood control, a held group whose summary fails for a reason of its
// own is parked whole, each held message with that reason; the next alert
// of another kind is mailed.
TEST_F(E2EParking, HeldGroupWhoseSummaryFailsIsParkedAsOneUnit) {
    parking = "{}";
    flood = R"({"window": 2, "kinds": ["wrongpass"]})";
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    WriteTemplate("wrongpass.html", "<p>{{.Login.User.Email}}{{with .Summary}}{{.Nothing}}{{end}}</p>\n");
    Start();
    ASSERT_FALSE(HasFatalFailure());
    PublishAll({{"login.err", wrongpassEvent}, {"login.err", wrongpassEvent}, {"login.err", wrongpassEvent}});
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message processed");
    const std::string line =
        "message with routing key \"login.err\" parked in \"" + parkingQueue + "\": ";
    for (int n = 0; n < 2; ++n) {
        const std::string got = NextMessage(20s);
        EXPECT_TRUE(got.starts_with(line)) << got;
    }
    PublishOrFail("login.new", R"({"login": {)" + user42 + "}}");
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message processed");
    ExpectCounts({0, 0});
    EXPECT_EQ(parked(*vhost).size(), 2u);
    EXPECT_EQ(catcher->MailCount(), 2);
    StopWith(SIGTERM);
}

// With delivery sessions, a mail every recipient refuses for good is parked
// when its session ends it, with the message's body and headers, and the
// sessions go on: the next message is mailed on them.
TEST_F(E2EParking, OnDeliverySessionsAMailEveryRecipientRefusesIsParkedAndTheNextIsMailed) {
    parking = "{}";
    smtpDelivery = R"({"sessions": 2})";
    cc = {"audit@example.com"};
    Catcher::Options options;
    options.RefuseRcptTo = {"alice@example.com", "audit@example.com"};
    Prepare(options);
    ASSERT_FALSE(HasFatalFailure());
    WriteTemplate("unidentified.html", "<p>next {{.Agent}}</p>\n");
    Start();
    ASSERT_FALSE(HasFatalFailure());

    work.Write("body", wrongpassEvent);
    int status = -1;
    const std::string out = testbroker::Run("/usr/bin/python3 " LOGIN_ALERT_SOURCE_DIR
                                            "/tests/e2e/publish_with_properties.py '" +
                                                vhost->Url() + "' login.err '" + work.Path() + "/body' 2>&1",
                                            &status);
    ASSERT_EQ(status, 0) << out;
    const std::string reason = "sender: can't send message. details:mail: could not send email 1: 550 5.1.1 no such mailbox";
    ExpectMessage("user identified, sending email directly..");
    // Handed to a session; its outcome comes from the session.
    ExpectMessage("message processed");
    ExpectMessage("message with routing key \"login.err\" parked in \"" + parkingQueue + "\": " + reason, 30s);

    PublishOrFail("login.err", unknownEvent);
    const auto mail = catcher->WaitMail(1, 30s);
    ASSERT_TRUE(mail.has_value());
    EXPECT_NE(mail->Raw.find("next next"), std::string::npos);
    ExpectCounts({0, 0});
    EXPECT_TRUE(service->Running());

    const auto copies = parked(*vhost);
    ASSERT_EQ(copies.size(), 1u);
    const std::string& copy = copies[0];
    EXPECT_NE(copy.find(member("body", wrongpassEvent)), std::string::npos) << copy;
    EXPECT_NE(copy.find(member("content_type", "application/json")), std::string::npos) << copy;
    EXPECT_NE(copy.find(member("text", "value")), std::string::npos) << "the original headers: " << copy;
    EXPECT_NE(copy.find(member("x-login-alert-reason", reason)), std::string::npos) << copy;
    EXPECT_NE(copy.find(member("x-login-alert-routing-key", "login.err")), std::string::npos) << copy;
}

// login-alert-tool parked against the broker: lists without taking, replays
// to "corvana" with the original routing key (and the service mails the
// replayed message once its template is mended), drops.
class E2EParkedTool : public Test {
protected:
    // Runs the tool with `args` in the working directory: its status and
    // standard output.
    std::pair<int, std::string> tool(const std::vector<std::string>& args) {
        testproc::Child child(LOGIN_ALERT_BINARY_DIR "/login-alert-tool", args, work.Path());
        const auto status = child.Wait(60s);
        return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, child.Stdout()};
    }
};

TEST_F(E2EParkedTool, ListsReplaysAndDrops) {
    parking = "{}";
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    WriteTemplate("success.html", "{{.Login.User.Email}");
    Start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string reason = "template: success.html:1: unrecognized character in action: '}'";
    const std::string event = R"({"login": {)" + user42 + "}}";
    PublishAll({{"login.new", event}, {"login.new.web", "not json"}});
    ExpectMessage("message with routing key \"login.new\" parked in \"" + parkingQueue + "\": " + reason);
    ExpectMessage("message with routing key \"login.new.web\" parked in \"" + parkingQueue +
                  "\": invalid character 'o' in literal null (expecting 'u')");

    // Listed oldest first, twice: nothing is taken.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto [status, out] = tool({"parked"});
        EXPECT_EQ(status, 0) << out;
        std::istringstream in(out);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        ASSERT_EQ(lines.size(), 3u) << out;
        EXPECT_NE(lines[0].find("  login.new  " + std::to_string(event.size()) + " bytes  " + reason),
                  std::string::npos) << lines[0];
        EXPECT_TRUE(lines[0].starts_with("20")) << lines[0];
        EXPECT_NE(lines[1].find("  login.new.web  8 bytes  invalid character"), std::string::npos) << lines[1];
        EXPECT_EQ(lines[2], "parked: 2 in \"" + parkingQueue + "\"");
        EXPECT_EQ(parked(*vhost).size(), 2u);
    }

    // Mended, then replayed: the event is mailed, the body that does not
    // decode is parked again.
    WriteTemplate("success.html", "<p>replayed {{.Login.User.Email}}</p>\n");
    const auto [status, out] = tool({"parked", "--replay"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "parked: 2 replayed to \"corvana\"\n");
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message processed");
    ExpectMessage("message with routing key \"login.new.web\" parked in \"" + parkingQueue +
                  "\": invalid character 'o' in literal null (expecting 'u')");
    const auto mail = catcher->WaitMail(1, 10s);
    ASSERT_TRUE(mail.has_value());
    EXPECT_NE(mail->Raw.find("replayed alice@example.com"), std::string::npos);
    EXPECT_EQ(parked(*vhost).size(), 1u);

    const auto [dropStatus, dropped] = tool({"parked", "--drop"});
    EXPECT_EQ(dropStatus, 0) << dropped;
    EXPECT_NE(dropped.find("  login.new.web  8 bytes  invalid character"), std::string::npos) << dropped;
    EXPECT_NE(dropped.find("parked: 1 dropped from \"" + parkingQueue + "\"\n"), std::string::npos) << dropped;
    EXPECT_TRUE(parked(*vhost).empty());
    StopWith(SIGTERM);
}

// A parking queue that does not exist (the service never ran with
// parking) is the broker's refusal, status 1.
TEST_F(E2EParkedTool, MissingQueueIsAFinding) {
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    testproc::Child child(LOGIN_ALERT_BINARY_DIR "/login-alert-tool", {"parked"}, work.Path());
    const auto status = child.Wait(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const auto line = child.ReadLine(5s);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(line->starts_with("login-alert-tool parked: Exception (404) Reason: \"NOT_FOUND - no queue")) << *line;
}

}  // namespace
}  // namespace e2e
