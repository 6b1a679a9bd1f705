// The service binary, started in a scratch working directory with one
// configuration file after another: standard error line by line (time stamp
// included) and the exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "process.hpp"

using namespace std::chrono_literals;

namespace {

const std::string binary = LOGIN_ALERT_BINARY_DIR "/login-alert";

// One expected line of standard error.
struct Line {
    enum Kind { Log, Raw, LogStart } kind;
    std::string text;
};
Line L(std::string text) { return {Line::Log, std::move(text)}; }
Line Raw(std::string text) { return {Line::Raw, std::move(text)}; }
// A message that starts with `text` (the rest varies from run to run).
Line Starts(std::string text) { return {Line::LogStart, std::move(text)}; }

const Line architecture = L("building program architecture");
const Line buildingReceiver = L("building reciever..");
const Line buildingSender = L("building sender..");
const Line initSignals = L("initializing stop signals");
const Line buildingHandler = L("building handler...");
const Line startingReceiver = L("starting reciever..");
const Line connecting = L("reciever trying to connect to the rabbitMQ server");
const Line refused = L("stop. cause: dial tcp 127.0.0.1:1: connect: connection refused");

// A broker address where nothing listens.
const std::string rabbit = R"("rabbit": {"host": "amqp://127.0.0.1:1/"})";
std::string smtpWith(const std::string& port, const std::string& cc) {
    return R"("smtp": {"host": "127.0.0.1", "port": )" + port +
           R"(, "user": "alerts@example.com", "password": "secret", "receivers": ["ops@example.com"], "cc": )" + cc +
           "}";
}
const std::string smtp = smtpWith(R"("1025")", "[]");

std::vector<Line> startUp(std::initializer_list<Line> senderLines = {}) {
    std::vector<Line> lines{architecture, buildingReceiver, buildingSender};
    lines.insert(lines.end(), senderLines);
    lines.insert(lines.end(), {initSignals, buildingHandler, startingReceiver, connecting, refused});
    return lines;
}

struct Case {
    const char* name;
    std::optional<std::string> config;  // nothing: no config folder at all
    bool configIsDirectory = false;
    std::vector<Line> lines;
    int status = 2;
};

const Case cases[] = {
    {"MissingFile", std::nullopt, false, {L("stop. cause: open ./config/config.json: no such file or directory")}},
    {"DirectoryInPlaceOfFile", "", true, {L("stop. cause: read ./config/config.json: is a directory")}},
    {"EmptyFile", "", false, {L("stop. cause: unexpected end of JSON input")}},
    {"ByteOrderMark", "\xEF\xBB\xBF{" + rabbit + "}", false,
     {L("stop. cause: invalid character '\xC3\xAF' looking for beginning of value")}},
    {"TrailingComma", "{" + rabbit + ",}", false,
     {L("stop. cause: invalid character '}' looking for beginning of object key string")}},
    {"PortAsNumber", "{" + rabbit + "," + smtpWith("25", "[]") + "}", false,
     {L("stop. cause: json: cannot unmarshal number into field Connection.smtp.port of type string")}},
    {"ReceiversAsString",
     "{" + rabbit +
         R"(, "smtp": {"host": "h", "port": "25", "user": "u@example.com", "password": "p", "receivers": "ops@example.com"}})",
     false, {L("stop. cause: json: cannot unmarshal string into field Connection.smtp.receivers of type []string")}},
    {"NullFile", "null", false, {architecture, buildingReceiver, Raw("receiver: rabbit connection nil")}},
    {"EmptyObject", "{}", false, {architecture, buildingReceiver, Raw("receiver: rabbit connection nil")}},
    {"RabbitNull", R"({"rabbit": null, )" + smtp + "}", false,
     {architecture, buildingReceiver, Raw("receiver: rabbit connection nil")}},
    {"KeysInOtherLetterCase",
     R"({"RABBIT": {"HOST": "amqp://127.0.0.1:1/"}, "Smtp": {"Host": "127.0.0.1", "PORT": "1025", "User": "alerts@example.com", "passWord": "secret", "Receivers": ["ops@example.com"]}, "FILTERS": {}})",
     false, startUp()},
    {"SmtpAllEmpty",
     "{" + rabbit + R"(, "smtp": {"host": "", "port": "", "user": "", "password": "", "receivers": [], "cc": []}})",
     false,
     {architecture, buildingReceiver, buildingSender, L("stop. cause: sender: no valid default email receivers")}},
    {"SmtpAbsent", "{" + rabbit + "}", false,
     {architecture, buildingReceiver, buildingSender, L("stop. cause: sender: no valid default email receivers")}},
    {"PortWithBlank", "{" + rabbit + "," + smtpWith(R"(" 25")", "[]") + "}", false,
     {architecture, buildingReceiver, buildingSender, L("stop. cause: sender: can't convert port value")}},
    {"PortWithLetter", "{" + rabbit + "," + smtpWith(R"("25a")", "[]") + "}", false,
     {architecture, buildingReceiver, buildingSender, L("stop. cause: sender: can't convert port value")}},
    {"CcWithInvalidEntries",
     "{" + rabbit + "," + smtpWith(R"("1025")", R"(["not an address", null, "copy@example.com"])") + "}", false,
     startUp({L("email: 'not an address' not valid, skipping it"), L("email: '' not valid, skipping it"),
              L("sender: some cc emails were filtered because they have not valid format"),
              L("sender: now list of cc looks like this -  [copy@example.com]")})},
    {"CcAllInvalid", "{" + rabbit + "," + smtpWith(R"("1025")", R"(["bad"])") + "}", false,
     startUp({L("email: 'bad' not valid, skipping it"),
              L("sender: some cc emails were filtered because they have not valid format")})},
    {"UnreachableBroker", "{" + rabbit + "," + smtp + R"(, "filters": {"domains": [], "events": []}})", false,
     startUp()},
    {"FiltersAbsent", "{" + rabbit + "," + smtp + "}", false, startUp()},
    {"ExtraKeysSkipped", R"({"extra": [1, {"a": null}], )" + rabbit + "," + smtp + "}", false, startUp()},
    {"BrokerHostEmpty", R"({"rabbit": {"host": ""}, )" + smtp + "}", false,
     {architecture, buildingReceiver, buildingSender, initSignals, buildingHandler, startingReceiver,
      L("stop. cause: receiver: connection creds not valid")}},
    {"BrokerUriWithBlank", R"({"rabbit": {"host": "amqp://127.0.0.1 :1/"}, )" + smtp + "}", false,
     {architecture, buildingReceiver, buildingSender, initSignals, buildingHandler, startingReceiver, connecting,
      L("stop. cause: URI must not contain whitespace")}},
    {"BrokerUriOtherScheme", R"({"rabbit": {"host": "tcp://127.0.0.1:1/"}, )" + smtp + "}", false,
     {architecture, buildingReceiver, buildingSender, initSignals, buildingHandler, startingReceiver, connecting,
      L("stop. cause: AMQP scheme must be either 'amqp://' or 'amqps://'")}},
    // The optional broker keys: checked before any connection.
    {"QueueArgumentOfAnotherKind",
     R"({"rabbit": {"host": "amqp://127.0.0.1:1/", "queueArguments": {"x-queue-type": "quorum",)"
     R"( "x-delivery-limit": 2.5}}, )" + smtp + "}",
     false,
     {architecture, buildingReceiver, buildingSender, initSignals, buildingHandler, startingReceiver,
      L(R"(stop. cause: receiver: queue argument "x-delivery-limit" must be a string, an integer or a boolean)")}},
    {"QueueArgumentNameTooLong",
     R"({"rabbit": {"host": "amqp://127.0.0.1:1/", "queueArguments": {")" + std::string(300, 'x') + R"(": 1}}, )" +
         smtp + "}",
     false,
     {architecture, buildingReceiver, buildingSender, initSignals, buildingHandler, startingReceiver,
      L(R"(stop. cause: receiver: queue argument ")" + std::string(300, 'x') + R"(" has a name longer than 255 bytes)")}},
    {"FurtherBrokerUriRefused",
     R"({"rabbit": {"host": "amqp://127.0.0.1:1/", "hosts": ["amqp://127.0.0.1:2/", "tcp://b"]}, )" + smtp + "}",
     false,
     {architecture, buildingReceiver, buildingSender, initSignals, buildingHandler, startingReceiver,
      L("stop. cause: receiver: hosts entry 2: AMQP scheme must be either 'amqp://' or 'amqps://'")}},
    // Every URI tried, each failure logged with the password masked; the
    // stop cause is the first one's.
    {"EveryBrokerRefuses",
     R"({"rabbit": {"host": "amqp://127.0.0.1:1/", "hosts": ["amqp://u:pw@127.0.0.1:2/vh"]}, )" + smtp + "}",
     false,
     {architecture, buildingReceiver, buildingSender, initSignals, buildingHandler, startingReceiver, connecting,
      L("could not connect to amqp://127.0.0.1:1/: dial tcp 127.0.0.1:1: connect: connection refused"),
      L("could not connect to amqp://u:xxxxx@127.0.0.1:2/vh: dial tcp 127.0.0.1:2: connect: connection refused"),
      refused}},
    // The metrics endpoint: null is no endpoint, as without the key; an
    // address is checked, then bound, after the signal mask is set and
    // before the broker is contacted.
    {"MetricsNull", "{" + rabbit + "," + smtp + R"(, "metrics": null})", false, startUp()},
    {"MetricsServed", "{" + rabbit + "," + smtp + R"(, "metrics": {"listen": "127.0.0.1:0"}})", false,
     {architecture, buildingReceiver, buildingSender, initSignals, Starts("metrics: serving on http://127.0.0.1:"),
      buildingHandler, startingReceiver, connecting, refused}},
    {"MetricsWithoutPort", "{" + rabbit + "," + smtp + R"(, "metrics": {"listen": "9464"}})", false,
     {architecture, buildingReceiver, buildingSender, initSignals,
      L(R"(stop. cause: metrics.listen "9464": missing port in address)")}},
    {"MetricsWithoutHost", "{" + rabbit + "," + smtp + R"(, "metrics": {"listen": ":9464"}})", false,
     {architecture, buildingReceiver, buildingSender, initSignals,
      L(R"(stop. cause: metrics.listen ":9464": missing host in address (write 127.0.0.1:PORT for this machine alone, 0.0.0.0:PORT for every interface))")}},
    {"MetricsWithoutAddress", "{" + rabbit + "," + smtp + R"(, "metrics": {}})", false,
     {architecture, buildingReceiver, buildingSender, initSignals,
      L(R"(stop. cause: metrics.listen "": missing address (write HOST:PORT, e.g. 127.0.0.1:9464))")}},
    {"MetricsAddressNotLocal", "{" + rabbit + "," + smtp + R"(, "metrics": {"listen": "192.0.2.1:9464"}})", false,
     {architecture, buildingReceiver, buildingSender, initSignals,
      L(R"(stop. cause: metrics.listen "192.0.2.1:9464": listen tcp 192.0.2.1:9464: bind: cannot assign requested address)")}},
    {"MetricsListenNotText", "{" + rabbit + "," + smtp + R"(, "metrics": {"listen": 9464}})", false,
     {L("stop. cause: json: cannot unmarshal number into field Metrics.metrics.listen of type string")}},
    // The grouping of bursts: checked after the mail settings, before the
    // signals; a valid one starts as without it.
    {"FloodWindowTooLong", "{" + rabbit + "," + smtp + R"(, "flood": {"window": 1800}})", false,
     {architecture, buildingReceiver, buildingSender, L("stop. cause: flood: window must be from 1 to 300 seconds, not 1800")}},
    {"FloodHoldBeyondPrefetch", "{" + rabbit + "," + smtp + R"(, "flood": {"hold": 70000}})", false,
     {architecture, buildingReceiver, buildingSender, L("stop. cause: flood: hold must be from 1 to 65535, not 70000")}},
    {"FloodUnknownKind", "{" + rabbit + "," + smtp + R"(, "flood": {"kinds": ["wrongpass", "new"]}})", false,
     {architecture, buildingReceiver, buildingSender,
      L(R"(stop. cause: flood: unknown kind "new" (the kinds are success, wrongpass and unidentified))")}},
    {"FloodWindowAsText", "{" + rabbit + "," + smtp + R"(, "flood": {"window": "60"}})", false,
     {L("stop. cause: json: cannot unmarshal string into field Flood.flood.window of type int64")}},
    {"FloodValid", "{" + rabbit + "," + smtp + R"(, "flood": {"window": 60, "kinds": null, "hold": 65535}})", false,
     startUp()},
    {"FloodNull", "{" + rabbit + "," + smtp + R"(, "flood": null})", false, startUp()},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ConfigProcess : public testing::TestWithParam<Case> {};

TEST_P(ConfigProcess, LogAndExitStatus) {
    const Case& c = GetParam();
    testproc::TempDir dir;
    if (c.configIsDirectory) {
        dir.MakeDir("config/config.json");
    } else if (c.config) {
        dir.Write("config/config.json", *c.config);
    }

    testproc::Child child(binary, {}, dir.Path());
    const auto status = child.Wait(20s);
    ASSERT_TRUE(status.has_value()) << "the service did not end";
    const std::vector<std::string> lines = child.ReadRest(5s);

    for (std::size_t i = 0; i < std::max(lines.size(), c.lines.size()); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        ASSERT_LT(i, lines.size()) << "missing line: " << c.lines[i].text;
        ASSERT_LT(i, c.lines.size()) << "unexpected line: " << lines[i];
        const Line& want = c.lines[i];
        if (want.kind == Line::Raw) {
            EXPECT_EQ(lines[i], want.text);
            continue;
        }
        const auto message = testproc::Message(lines[i]);
        ASSERT_TRUE(message.has_value()) << "no time stamp: " << lines[i];
        if (want.kind == Line::LogStart)
            EXPECT_TRUE(message->starts_with(want.text)) << *message;
        else
            EXPECT_EQ(*message, want.text);
    }
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), c.status);
    EXPECT_EQ(child.Stdout(), "");
}

INSTANTIATE_TEST_SUITE_P(Service, ConfigProcess, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
