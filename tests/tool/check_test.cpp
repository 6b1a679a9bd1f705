// login-alert-tool check: each kind of finding with its exact output, the
// same texts the service stops with, the shipped examples passing, no
// socket opened, and the command lines that are bad usage.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <grp.h>
#include <pwd.h>

#include <fmt/format.h>

#include "htmltemplate/data.hpp"
#include "htmltemplate/template.hpp"
#include "model/rabbit/message.hpp"
#include "process.hpp"
#include "run.hpp"

namespace {

using tooltest::Lines;
using tooltest::Exec;
using tooltest::Tool;

const std::string goodRabbit = R"("rabbit": {"host": "amqp://guest:guest@127.0.0.1:1/"})";
std::string smtpWith(const std::string& fields) {
    return R"("smtp": {"host": "127.0.0.1", "port": "1025", "user": "alerts@example.com", "password": "secret", )"
           R"("receivers": ["ops@example.com"], "cc": [])" +
           (fields.empty() ? "" : ", " + fields) + "}";
}
const std::string goodSmtp = smtpWith("");
// `text` with its first `from` replaced by `to`.
std::string Swap(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}
const std::string goodConfig = "{" + goodRabbit + ", " + goodSmtp + R"(, "filters": {"domains": [], "events": []}})";

// A working directory with the shipped templates and `config` (none when
// nothing), readable by its owner only, as a file with a password is kept.
void Prepare(const testproc::TempDir& dir, const std::optional<std::string>& config) {
    if (config) {
        dir.Write("config/config.json", *config);
        ::chmod((dir.Path() + "/config/config.json").c_str(), 0600);
    }
    for (const char* name : {"success.html", "wrongpass.html", "unidentified.html", "shared/layout.html",
                             "locales/en.json"})
        dir.Write(std::string("templates/") + name, tooltest::Slurp(tooltest::Examples + "/templates/" + name));
}

// The files these tests write are their owner's alone, as an operator's
// configuration that holds a password should be; one test below makes one
// readable by others.
const auto privateFiles = [] { return ::umask(077); }();

const std::string passed = "check: no findings in config/config.json, 3 templates and the catalogs of 1 locale (en), "
                           "each template executed with 4 sample events in each locale\n";

// The shipped examples pass; their password is the placeholder, which is
// worth a warning, not a finding.
TEST(ToolCheck, ShippedExamplesPass) {
    testproc::TempDir dir;
    std::filesystem::copy(tooltest::Examples, dir.Path(), std::filesystem::copy_options::recursive);
    ::chmod((dir.Path() + "/config/config.json").c_str(), 0600);
    const auto r = Exec(Tool, {"check", dir.Path()}, "/");
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    // An HTML template and a text part for each kind, in each shipped
    // language, with no translation missing.
    EXPECT_EQ(r.Out, "warning: config/config.json: smtp.password is the shipped placeholder \"change-me\"\n"
                     "check: no findings in config/config.json, 6 templates and the catalogs of 3 locales (en, de, fr), "
                     "each template executed with 4 sample events in each locale, 1 warning\n");
    EXPECT_EQ(r.Err, "");
}

// The warnings leave the status alone unless --strict makes them findings.
TEST(ToolCheck, WarningsAndStrict) {
    struct Case {
        const char* name;
        std::string config;
        mode_t mode;
        std::vector<std::string> warnings;
    };
    const std::string readable =
        "config/config.json: the file is readable by others and holds a password (smtp.password, rabbit.host): "
        "move it into a file of its own (passwordFile, clientSecretFile) or make the file unreadable to others "
        "(chmod o-r)";
    const std::string placeholder = R"(config/config.json: smtp.password is the shipped placeholder "change-me")";
    const std::vector<Case> cases = {
        {"kept by its owner", goodConfig, 0600, {}},
        {"readable by its group", goodConfig, 0640, {}},
        {"readable by others", goodConfig, 0644, {readable}},
        {"placeholder", Swap(goodConfig, "secret", "change-me"), 0600, {placeholder}},
        {"both", Swap(goodConfig, "secret", "change-me"), 0604, {readable, placeholder}},
        {"broker placeholder", Swap(goodConfig, "guest:guest", "guest:change-me"), 0600,
         {"config/config.json: the broker URI amqp://guest:xxxxx@127.0.0.1:1/ has the shipped placeholder password"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testproc::TempDir dir;
        Prepare(dir, c.config);
        ::chmod((dir.Path() + "/config/config.json").c_str(), c.mode);
        const auto r = Exec(Tool, {"check"}, dir.Path());
        std::string lines;
        for (const auto& w : c.warnings) lines += "warning: " + w + "\n";
        EXPECT_EQ(r.Status, 0);
        const std::string summary = "check: no findings in config/config.json, 3 templates and the catalogs of 1 locale "
                                    "(en), each template executed with 4 sample events in each locale";
        EXPECT_EQ(r.Out, lines + summary +
                             (c.warnings.empty() ? std::string()
                                                 : fmt::format(", {} warning{}", c.warnings.size(),
                                                               c.warnings.size() == 1 ? "" : "s")) +
                             "\n");
        const auto strict = Exec(Tool, {"check", "--strict"}, dir.Path());
        EXPECT_EQ(strict.Status, c.warnings.empty() ? 0 : 1);
        if (!c.warnings.empty()) {
            EXPECT_EQ(strict.Out, lines + fmt::format("check: {} finding{}\n", c.warnings.size(),
                                                     c.warnings.size() == 1 ? "" : "s"));
        }
    }
}

// Run as root on a directory made for the service (its group the service
// user's), a file that user cannot read is a warning. Only where the user
// login-alert exists (the package makes it).
TEST(ToolCheck, FilesTheServicesUserCannotReadAreWarnings) {
    const group* g = ::getgrnam("login-alert");
    if (::geteuid() != 0 || ::getpwnam("login-alert") == nullptr || g == nullptr)
        GTEST_SKIP() << "needs root and the user and group login-alert";
    testproc::TempDir dir;
    Prepare(dir, goodConfig);
    // The directory as the package makes /etc/login-alert: root:login-alert 0750.
    for (const std::string& path : {dir.Path(), dir.Path() + "/config", dir.Path() + "/templates"}) {
        ASSERT_EQ(::chown(path.c_str(), 0, g->gr_gid), 0);
        ::chmod(path.c_str(), 0750);
    }
    for (const char* name : {"success.html", "wrongpass.html", "unidentified.html"}) {
        const std::string file = dir.Path() + "/templates/" + name;
        ASSERT_EQ(::chown(file.c_str(), 0, g->gr_gid), 0);
        ::chmod(file.c_str(), 0640);
    }
    const std::string config = dir.Path() + "/config/config.json";
    // root:root 0600: the service cannot read its configuration.
    auto r = Exec(Tool, {"check", "--strict"}, dir.Path());
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "warning: config/config.json: the service's user login-alert cannot read it\ncheck: 1 finding\n");
    ASSERT_EQ(::chown(config.c_str(), 0, g->gr_gid), 0);
    ::chmod(config.c_str(), 0640);
    r = Exec(Tool, {"check", "--strict"}, dir.Path());
    EXPECT_EQ(r.Status, 0) << r.Out;
}

TEST(ToolCheck, DefaultDirectoryIsTheCurrentOne) {
    testproc::TempDir dir;
    Prepare(dir, goodConfig);
    const auto r = Exec(Tool, {"check"}, dir.Path());
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Out, passed);
}

struct ConfigCase {
    const char* name;
    std::optional<std::string> config;
    std::vector<std::string> findings;  // without the "config/config.json: " prefix
    std::string where = "";             // the first finding's line and column (":1:5"), if it has them
};

const ConfigCase configCases[] = {
    {"MissingFile", std::nullopt, {"open ./config/config.json: no such file or directory"}},
    {"SyntaxError", "{" + goodRabbit + ",}", {"invalid character '}' looking for beginning of object key string"},
     ":1:" + std::to_string(goodRabbit.size() + 3)},
    {"SyntaxErrorOnALaterLine", "{\n  " + goodRabbit + ",\n  \"smtp\": {\"host\": \"h\",,}\n}",
     {"invalid character ',' looking for beginning of object key string"}, ":3:24"},
    {"EndsInsideAValue", "{\n  \"rabbit\": {\"host\": \"amqp://", {"unexpected end of JSON input"}, ":2:30"},
    {"PortAsNumber", "{" + goodRabbit + R"(, "smtp": {"port": 25}})",
     {"json: cannot unmarshal number into field Connection.smtp.port of type string"}},
    {"RabbitAbsent", "{" + goodSmtp + "}", {"receiver: rabbit connection nil"}},
    {"RabbitHostEmpty", R"({"rabbit": {"host": ""}, )" + goodSmtp + "}", {"receiver: connection creds not valid"}},
    {"BrokerUriWithBlank", R"({"rabbit": {"host": "amqp://127.0.0.1 :1/"}, )" + goodSmtp + "}",
     {"URI must not contain whitespace"}},
    {"BrokerUriOtherScheme", R"({"rabbit": {"host": "tcp://127.0.0.1:1/"}, )" + goodSmtp + "}",
     {"AMQP scheme must be either 'amqp://' or 'amqps://'"}},
    {"SmtpAbsent", "{" + goodRabbit + "}", {"sender: no valid default email receivers"}},
    {"QueueArgumentOfAnotherKind",
     R"({"rabbit": {"host": "amqp://guest:guest@127.0.0.1:1/", "queueArguments": {"x-delivery-limit": 1.5}}, )" +
         goodSmtp + "}",
     {R"(receiver: queue argument "x-delivery-limit" must be a string, an integer or a boolean)"}},
    {"QueueArgumentNameTooLong",
     R"({"rabbit": {"host": "amqp://guest:guest@127.0.0.1:1/", "queueArguments": {")" + std::string(300, 'x') +
         R"(": 1}}, )" + goodSmtp + "}",
     {R"(receiver: queue argument ")" + std::string(300, 'x') + R"(" has a name longer than 255 bytes)"}},
    {"FurtherBrokerUriRefused",
     R"({"rabbit": {"host": "amqp://guest:guest@127.0.0.1:1/", "hosts": ["tcp://b"]}, )" + goodSmtp + "}",
     {"receiver: hosts entry 1: AMQP scheme must be either 'amqp://' or 'amqps://'"}},
    {"ReceiverDropped",
     "{" + goodRabbit + R"(, "smtp": {"host": "h", "port": "25", "user": "a@example.com", "password": "p", )"
                        R"("receivers": ["not an address", "ops@example.com"]}})",
     {"email: 'not an address' not valid, skipping it"}},
    {"CcFiltered", "{" + goodRabbit + R"(, "smtp": {"host": "h", "port": "25", "user": "a@example.com", "password": "p", )"
                                      R"("receivers": ["ops@example.com"], "cc": ["x", null, "audit@example.com"]}})",
     {"email: 'x' not valid, skipping it", "email: '' not valid, skipping it",
      "sender: some cc emails were filtered because they have not valid format",
      "sender: now list of cc looks like this -  [audit@example.com]"}},
    {"CredentialsIncomplete", "{" + goodRabbit + R"(, "smtp": {"host": "h", "port": "25", "user": "a@example.com", )"
                                                 R"("receivers": ["ops@example.com"]}})",
     {"sender: credentials are not valid"}},
    {"PortNotANumber", "{" + goodRabbit + R"(, "smtp": {"host": "h", "port": "25a", "user": "a@example.com", )"
                                          R"("password": "p", "receivers": ["ops@example.com"]}})",
     {"sender: can't convert port value"}},
    // Values that would pass the start and then fail every message.
    {"PortZero", "{" + goodRabbit + ", " + Swap(smtpWith(""), "\"1025\"", "\"0\"") + "}",
     {R"(sender: smtp.port "0" is out of range (1 to 65535))"}},
    {"PortNegative", "{" + goodRabbit + ", " + Swap(smtpWith(""), "\"1025\"", "\"-25\"") + "}",
     {R"(sender: smtp.port "-25" is out of range (1 to 65535))"}},
    {"PortAbove65535", "{" + goodRabbit + ", " + Swap(smtpWith(""), "\"1025\"", "\"65536\"") + "}",
     {R"(sender: smtp.port "65536" is out of range (1 to 65535))"}},
    {"Port70000", "{" + goodRabbit + ", " + Swap(smtpWith(""), "\"1025\"", "\"70000\"") + "}",
     {R"(sender: smtp.port "70000" is out of range (1 to 65535))"}},
    {"HostWithNul", "{" + goodRabbit + ", " + Swap(smtpWith(""), "127.0.0.1", "127.0.0.1\\u0000") + "}",
     {R"(sender: smtp.host "127.0.0.1\x00" must not hold NUL)"}},
    {"UserWithLineFeed", "{" + goodRabbit + ", " + Swap(smtpWith(""), "alerts@example.com", "alerts@example.com\\n") + "}",
     {R"(sender: smtp.user "alerts@example.com\n" must not hold CR, LF or NUL)"}},
    {"UserWithCarriageReturnAndOwnSender",
     "{" + goodRabbit + ", " + Swap(smtpWith(R"("from": "a@example.com")"), "alerts@example.com", "key\\r") + "}",
     {R"(sender: smtp.user "key\r" must not hold CR, LF or NUL)"}},
    {"UserNotAnAddress", "{" + goodRabbit + ", " + Swap(smtpWith(""), "alerts@example.com", "apikey") + "}",
     {R"(sender: smtp.user "apikey" is not an e-mail address (it is the sender's address unless smtp.from is set): mail: missing @ in addr-spec)"}},
    {"OwnSenderNotAnAddress", "{" + goodRabbit + ", " + smtpWith(R"("from": "Security")") + "}",
     {R"(sender: smtp.from "Security" is not an e-mail address: mail: missing @ in addr-spec)"}},
    // A sender no header line can hold would make every mail fail with the
    // server's "500 Line too long"; a receiver of the same kind is dropped.
    {"OwnSenderNoHeaderLineCanHold",
     "{" + goodRabbit + ", " + smtpWith(R"("from": ")" + std::string(1000, 'S') + R"( <security@example.com>")") + "}",
     {R"(sender: smtp.from ")" + std::string(1000, 'S') +
      R"( <security@example.com>" can't be written in a mail header: mail: "From" would have a line of 1008 octets, over the 998 a header line may have)"}},
    {"ReceiverNoHeaderLineCanHold",
     "{" + goodRabbit + R"(, "smtp": {"host": "h", "port": "25", "user": "a@example.com", "password": "p", )"
                        "\"receivers\": [\"ops@example.com (" + std::string(1000, 'O') + ")\", \"ops@example.com\"]}}",
     {"email: 'ops@example.com (" + std::string(1000, 'O') + ")' not valid, skipping it"}},
    {"TimeZoneUnknown", "{" + goodRabbit + ", " + goodSmtp + R"(, "presentation": {"timeZone": "Europe/Atlantis"}})",
     {R"(presentation: timeZone "Europe/Atlantis" is not a time zone the system knows)"}},
    {"EventsMisspelt", "{" + goodRabbit + ", " + goodSmtp + R"(, "filters": {"events": ["sucess", "wrongpass", "unidentified"]}})",
     {R"(handler: filters.events "sucess" is not an event kind (success, wrongpass, unidentified))"}},
    // The handler's check comes after the sender's, before the broker's start.
    {"EventsAfterMailSettingsBeforeBroker",
     R"({"rabbit": {"host": ""}, "smtp": {"receivers": ["bad"]}, "filters": {"events": ["new"]}})",
     {"email: 'bad' not valid, skipping it", "sender: no valid default email receivers",
      R"(handler: filters.events "new" is not an event kind (success, wrongpass, unidentified))",
      "receiver: connection creds not valid"}},
    // The service stops at the first; the checker goes on with the other record.
    {"BothRecords", R"({"smtp": {"host": "h", "port": "25", "user": "a@example.com", "receivers": ["ops@example.com"]}})",
     {"receiver: rabbit connection nil", "sender: credentials are not valid"}},
    {"SecondBrokerCheckAfterMailSettings",
     R"({"rabbit": {"host": "tcp://broker"}, "smtp": {"receivers": ["bad"]}})",
     {"email: 'bad' not valid, skipping it", "sender: no valid default email receivers",
      "AMQP scheme must be either 'amqp://' or 'amqps://'"}},
    {"HeloNotAName", "{" + goodRabbit + ", " + smtpWith(R"("helo": "relay client")") + "}",
     {R"(sender: smtp.helo "relay client" is neither a host name nor an address literal)"}},
    // Secrets in files of their own, read before anything else is checked.
    {"PasswordAndPasswordFile", "{" + goodRabbit + ", " + smtpWith(R"("passwordFile": "smtp-password")") + "}",
     {"config: smtp.password and smtp.passwordFile are both set: keep one of them"}},
    {"PasswordFileMissing",
     "{" + goodRabbit + ", " + Swap(goodSmtp, R"("password": "secret")", R"("passwordFile": "no-such-file")") + "}",
     {R"(config: smtp.passwordFile "no-such-file": open no-such-file: no such file or directory)"}},
    {"PasswordFileIsADirectory",
     "{" + goodRabbit + ", " + Swap(goodSmtp, R"("password": "secret")", R"("passwordFile": "templates")") + "}",
     {R"(config: smtp.passwordFile "templates": read templates: is a directory)"}},
    {"ClientSecretAndItsFile",
     "{" + goodRabbit + ", " +
         Swap(goodSmtp, R"("password": "secret")",
              R"("oauth": {"tokenURL": "https://127.0.0.1:1/token", "clientId": "c", "clientSecret": "s", )"
              R"("clientSecretFile": "f", "scope": "x"})") +
         "}",
     {"config: smtp.oauth.clientSecret and smtp.oauth.clientSecretFile are both set: keep one of them"}},
    {"ServiceAccountFileMissing",
     "{" + goodRabbit + ", " +
         Swap(goodSmtp, R"("password": "secret")",
              R"("oauth": {"tokenURL": "https://127.0.0.1:1/token", "serviceAccountFile": "key.json", "scope": "x"})") +
         "}",
     {R"(config: smtp.oauth.serviceAccountFile "key.json": open key.json: no such file or directory)"}},
    // The OAuth settings, checked without asking for a token.
    {"OAuthTokenUrlNotHttps",
     "{" + goodRabbit + ", " +
         Swap(goodSmtp, R"("password": "secret")",
              R"("oauth": {"tokenURL": "http://127.0.0.1:1/token", "clientId": "c", "clientSecret": "s3cr3t", "scope": "x"})") +
         "}",
     {R"(sender: smtp.oauth.tokenURL "http://127.0.0.1:1/token" must be an https:// URL)"}},
    {"OAuthWithoutScope",
     "{" + goodRabbit + ", " +
         Swap(goodSmtp, R"("password": "secret")",
              R"("oauth": {"tokenURL": "https://127.0.0.1:1/token", "clientId": "c", "clientSecret": "s3cr3t"})") +
         "}",
     {"sender: smtp.oauth.scope must be set"}},
    {"OAuthBothGrants",
     "{" + goodRabbit + ", " +
         Swap(goodSmtp, R"("password": "secret")",
              R"("oauth": {"tokenURL": "https://127.0.0.1:1/token", "clientId": "c", "clientSecret": "s3cr3t", )"
              R"("serviceAccountFile": "templates/success.html", "scope": "x"})") +
         "}",
     {"sender: smtp.oauth needs either clientId with clientSecret (or clientSecretFile), or serviceAccountFile"}},
    {"OAuthClientIdWithoutSecret",
     "{" + goodRabbit + ", " +
         Swap(goodSmtp, R"("password": "secret")",
              R"("oauth": {"tokenURL": "https://127.0.0.1:1/token", "clientId": "c", "scope": "x"})") +
         "}",
     {"sender: smtp.oauth.clientId and a client secret (clientSecret or clientSecretFile) go together"}},
    // A key file that is not one: its content is never quoted.
    {"OAuthServiceAccountFileNotJson",
     "{" + goodRabbit + ", " +
         Swap(goodSmtp, R"("password": "secret")",
              R"("oauth": {"tokenURL": "https://127.0.0.1:1/token", "serviceAccountFile": "templates/success.html", "scope": "x"})") +
         "}",
     {R"(sender: smtp.oauth.serviceAccountFile "templates/success.html": oauth: the service account file is not JSON)"}},
    {"OAuthServiceAccountFileWithoutKey",
     "{" + goodRabbit + ", " +
         Swap(goodSmtp, R"("password": "secret")",
              R"("oauth": {"tokenURL": "https://127.0.0.1:1/token", "serviceAccountFile": "config/config.json", "scope": "x"})") +
         "}",
     {R"(sender: smtp.oauth.serviceAccountFile "config/config.json": oauth: the service account file has no client_email)"}},
    {"BrokerPasswordFileBesideAPasswordInTheUri",
     R"({"rabbit": {"host": "amqp://guest:inline@127.0.0.1:1/", "passwordFile": "templates/success.html"}, )" +
         goodSmtp + "}",
     {R"(config: rabbit.passwordFile is set, but rabbit.host "amqp://guest:xxxxx@127.0.0.1:1/": the URI holds a password of its own)"}},
    // Concurrent delivery: each value within its range, named with its key.
    {"DeliverySessionsZero", "{" + goodRabbit + ", " + smtpWith(R"("delivery": {"sessions": 0})") + "}",
     {"delivery: smtp.delivery.sessions 0 is out of range (1 to 64)"}},
    {"DeliveryMailsPerConnectionTooMany",
     "{" + goodRabbit + ", " + smtpWith(R"("delivery": {"sessions": 8, "mailsPerConnection": 10001})") + "}",
     {"delivery: smtp.delivery.mailsPerConnection 10001 is out of range (1 to 10,000)"}},
    {"DeliveryIdleNegative", "{" + goodRabbit + ", " + smtpWith(R"("delivery": {"idleSeconds": -1})") + "}",
     {"delivery: smtp.delivery.idleSeconds -1 is out of range (0 to 300)"}},
    {"DeliveryRateTooHigh", "{" + goodRabbit + ", " + smtpWith(R"("delivery": {"ratePerMinute": 2000000})") + "}",
     {"delivery: smtp.delivery.ratePerMinute 2000000 is out of range (0 to 1,000,000)"}},
    {"DeliveryNotANumber", "{" + goodRabbit + ", " + smtpWith(R"("delivery": {"sessions": "8"})") + "}",
     {"json: cannot unmarshal string into field Delivery.smtp.delivery.sessions of type int64"}},
    // A warning: the service logs it and starts.
    {"FloodWithADeliveryLimitRestartsCanUseUp",
     R"({"rabbit": {"host": "amqp://guest:guest@127.0.0.1:1/", "queueArguments": {"x-queue-type": "quorum", )"
     R"("x-delivery-limit": 3}}, )" + goodSmtp + R"(, "flood": {"window": 60}})",
     {"flood: x-delivery-limit 3 can be used up by restarts within a window of 60 s (12 at one every 5 s): held "
      "events could be dead-lettered without a mail; use no delivery limit, or one above 12"}},
    {"MetricsWithoutPort", "{" + goodRabbit + ", " + goodSmtp + R"(, "metrics": {"listen": "9464"}})",
     {R"(metrics.listen "9464": missing port in address)"}},
    // Checked after the mail settings and before the broker's URI, where
    // the service checks and binds it.
    {"MetricsBetweenMailAndBroker",
     R"({"rabbit": {"host": "tcp://broker"}, "smtp": {"receivers": ["bad"]}, "metrics": {"listen": "::1:9464"}})",
     {"email: 'bad' not valid, skipping it", "sender: no valid default email receivers",
      R"(metrics.listen "::1:9464": too many colons in address (write an IPv6 address in brackets: [::1]:9464))",
      "AMQP scheme must be either 'amqp://' or 'amqps://'"}},
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

// A delivery limit is no finding without flood, nor with flood when it is
// above the restarts of a window.
TEST(ToolCheck, NoDeliveryLimitWarningWhereRestartsCannotUseItUp) {
    const std::string limited =
        R"("rabbit": {"host": "amqp://guest:guest@127.0.0.1:1/", "queueArguments": {"x-delivery-limit": LIMIT}})";
    for (const std::string& config :
         {"{" + Swap(limited, "LIMIT", "3") + ", " + goodSmtp + "}",
          "{" + Swap(limited, "LIMIT", "13") + ", " + goodSmtp + R"(, "flood": {"window": 60}})",
          "{" + goodRabbit + ", " + goodSmtp + R"(, "flood": {"window": 60}})"}) {
        testproc::TempDir dir;
        Prepare(dir, config);
        const auto r = Exec(Tool, {"check", dir.Path()}, "/");
        EXPECT_EQ(r.Out, passed) << config;
        EXPECT_EQ(r.Status, 0);
    }
}

class ToolCheckConfig : public testing::TestWithParam<ConfigCase> {};

TEST_P(ToolCheckConfig, ExactFindings) {
    const ConfigCase& c = GetParam();
    testproc::TempDir dir;
    Prepare(dir, c.config);
    const auto r = Exec(Tool, {"check", dir.Path()}, "/");
    std::string expected;
    for (const auto& f : c.findings)
        expected += "config/config.json" + (expected.empty() ? c.where : std::string()) + ": " + f + "\n";
    expected += c.findings.size() == 1 ? "check: 1 finding\n" : "check: " + std::to_string(c.findings.size()) + " findings\n";
    EXPECT_EQ(r.Out, expected);
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Status, 1);
}

// What the service logs for the same file, up to where it stops: the lines
// of its checks and its last line, the stop cause, are the checker's first
// findings.
TEST_P(ToolCheckConfig, SameTextsAsTheService) {
    const ConfigCase& c = GetParam();
    testproc::TempDir dir;
    Prepare(dir, c.config);
    const auto service = Exec(tooltest::Service, {}, dir.Path(), std::chrono::seconds(30));
    ASSERT_EQ(service.Status, 2) << service.Err;
    std::vector<std::string> logged;
    bool reachedBroker = false;  // every check passed: the service went on to connect
    for (const auto& line : Lines(service.Err)) {
        auto message = testproc::Message(line);
        const std::string text = message ? *message : line;  // the receiver's nil line has no stamp
        if (text.starts_with("building ") || text == "initializing stop signals" ||
            text == "starting reciever.." || text == "reciever trying to connect to the rabbitMQ server")
            continue;
        if (text.starts_with("stop. cause: dial tcp ")) {
            reachedBroker = true;
            continue;
        }
        logged.push_back(text.starts_with("stop. cause: ") ? text.substr(13) : text);
    }
    ASSERT_LE(logged.size(), c.findings.size()) << service.Err;
    EXPECT_EQ(logged, std::vector<std::string>(c.findings.begin(), c.findings.begin() + static_cast<long>(logged.size())));
    if (reachedBroker) {
        EXPECT_EQ(logged, c.findings);
    } else {
        // The service stopped at the first failure: the checker found it too.
        EXPECT_FALSE(logged.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolCheckConfig, testing::ValuesIn(configCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A password written into config.json while others may read the file is a
// warning (the exit status stays 0); the same password from a file of the
// credentials directory is none, and no output ever shows a secret.
TEST(ToolCheck, PasswordInAFileReadableByOthersIsAWarning) {
    testproc::TempDir dir;
    Prepare(dir, goodConfig);
    ASSERT_EQ(::chmod((dir.Path() + "/config/config.json").c_str(), 0644), 0);
    auto r = Exec(Tool, {"check", dir.Path()}, "/");
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Out, "warning: config/config.json: the file is readable by others and holds a password "
                     "(smtp.password, rabbit.host): move it into a file of its own (passwordFile, clientSecretFile) "
                     "or make the file unreadable to others (chmod o-r)\n" +
                         passed.substr(0, passed.size() - 1) + ", 1 warning\n");
    EXPECT_EQ(r.Out.find("secret"), std::string::npos);

    testproc::TempDir credentials;
    credentials.Write("smtp", "file-secret-3141\n");
    Prepare(dir, "{" + Swap(goodRabbit, "guest:guest@", "") + ", " +
                     Swap(goodSmtp, R"("password": "secret")", R"("passwordFile": "smtp")") + "}");
    ASSERT_EQ(::chmod((dir.Path() + "/config/config.json").c_str(), 0644), 0);
    r = Exec(Tool, {"check", dir.Path()}, "/", std::chrono::seconds(60),
             {.Env = {"CREDENTIALS_DIRECTORY=" + credentials.Path()}});
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Out, passed);
    // Without the directory the name is taken in the working directory.
    r = Exec(Tool, {"check", dir.Path()}, "/", std::chrono::seconds(60), {.Env = {"CREDENTIALS_DIRECTORY"}});
    EXPECT_EQ(r.Out, R"(config/config.json: config: smtp.passwordFile "smtp": open smtp: no such file or directory)"
                     "\ncheck: 1 finding\n");
    EXPECT_EQ(r.Out.find("file-secret"), std::string::npos);
}

// Keys the service skips are findings, with their place, their path and
// the nearest key it knows; the checks that follow from them come after.
TEST(ToolCheck, UnknownKeysWithTheNearestKnownKey) {
    testproc::TempDir dir;
    Prepare(dir, "{\n"
                 "  \"rabit\": {\"host\": \"amqp://127.0.0.1:1/\"},\n"
                 "  " + goodRabbit + ",\n"
                 "  \"smpt\": {},\n"
                 "  \"smtp\": {\"host\": \"127.0.0.1\", \"prot\": \"25\", \"port\": \"25\", \"User\": \"a@example.com\",\n"
                 "           \"password\": \"p\", \"recievers\": [\"ops@example.com\"], \"comment\": \"x\"},\n"
                 "  \"filter\": {\"events\": [\"success\"]}\n"
                 "}\n");
    const auto r = Exec(Tool, {"check", dir.Path()}, "/");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out,
              "config/config.json:2:3: rabit: unknown key (did you mean rabbit?)\n"
              "config/config.json:4:3: smpt: unknown key (did you mean smtp?)\n"
              "config/config.json:5:33: smtp.prot: unknown key (did you mean smtp.port?)\n"
              "config/config.json:6:29: smtp.recievers: unknown key (did you mean smtp.receivers?)\n"
              "config/config.json:6:63: smtp.comment: unknown key\n"
              "config/config.json:7:3: filter: unknown key (did you mean filters?)\n"
              "config/config.json: sender: no valid default email receivers\n"
              "check: 7 findings\n");
    // The service itself skips them, as it always did.
    const auto service = Exec(tooltest::Service, {}, dir.Path(), std::chrono::seconds(30));
    EXPECT_EQ(service.Status, 2);
    EXPECT_NE(service.Err.find("stop. cause: sender: no valid default email receivers\n"), std::string::npos) << service.Err;
    EXPECT_EQ(service.Err.find("unknown key"), std::string::npos) << service.Err;
}

// The engine's own text for `source` parsed as `name`, or for it executed
// with `body`.
std::string ParseError(const std::string& name, const std::string& source) {
    auto t = htmltemplate::Template::Parse(name, source);
    return t ? std::string() : t.error().Text();
}
std::string ExecError(const std::string& name, const std::string& source, const std::string& body) {
    auto t = htmltemplate::Template::Parse(name, source);
    if (!t) return "parse: " + t.error().Text();
    rabbit::Message m;
    if (!rabbit::UnmarshalMessage(body, m)) return "decode";
    std::string out;
    auto st = t->Execute(out, htmltemplate::ValueOf(m));
    return st ? std::string() : st.error().Text();
}

// The checker reads the metrics address but binds nothing: a port that a
// running service holds is no finding.
TEST(ToolCheck, MetricsAddressIsReadNotBound) {
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    testproc::TempDir dir;
    Prepare(dir, "{" + goodRabbit + ", " + goodSmtp + R"(, "metrics": {"listen": "127.0.0.1:)" + port + R"("}})");
    const auto r = Exec(Tool, {"check", dir.Path()}, "/");
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Out, passed);

    // The service itself binds it, and stops when it can't.
    const auto service = Exec(tooltest::Service, {}, dir.Path(), std::chrono::seconds(30));
    EXPECT_EQ(service.Status, 2);
    EXPECT_NE(service.Err.find("stop. cause: metrics.listen \"127.0.0.1:" + port + "\": listen tcp 127.0.0.1:" +
                               port + ": bind: address already in use\n"),
              std::string::npos)
        << service.Err;
    ::close(held);
}

TEST(ToolCheck, TemplateFindingsNameFileAndLine) {
    testproc::TempDir dir;
    Prepare(dir, goodConfig);
    // success.html: a parse error on line 3.
    const std::string broken = "<!DOCTYPE html>\n<p>Hello\n{{.Agent</p>\n";
    dir.Write("templates/success.html", broken);
    // wrongpass.html: an escaping error on line 2 (an action inside a
    // partly written attribute name).
    const std::string ambiguous = "<!DOCTYPE html>\n<input check{{.Agent}}ed>\n";
    dir.Write("templates/wrongpass.html", ambiguous);
    // unidentified.html: fine with the complete sample, fails on line 3
    // with the minimal one (no status) and not with the hostile one.
    const std::string unguarded = "<!DOCTYPE html>\n<p>{{.Agent}}</p>\n<p>{{.Status.Code}}</p>\n";
    dir.Write("templates/unidentified.html", unguarded);

    const std::string parseText = ParseError("success.html", broken);
    const std::string escapeText = ParseError("wrongpass.html", ambiguous);
    const std::string execText = ExecError("unidentified.html", unguarded, "{}");
    ASSERT_NE(parseText.find("success.html:3:"), std::string::npos) << parseText;
    ASSERT_NE(escapeText.find("wrongpass.html:2:"), std::string::npos) << escapeText;
    ASSERT_NE(execText.find("unidentified.html:3:"), std::string::npos) << execText;

    const auto r = Exec(Tool, {"check", dir.Path()}, "/");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "templates/success.html:3: " + parseText + "\n" +
                         "templates/wrongpass.html:2: " + escapeText + "\n" +
                         "templates/unidentified.html:3: " + execText + " (sample: minimal)\n" +
                         "check: 3 findings\n");
}

// The shared files of templates/shared are parsed with every kind's file
// of their extension; a fault in one is named by its own path and line,
// once per kind that reads it.
TEST(ToolCheck, FindingsInSharedFilesNameTheSharedFile) {
    testproc::TempDir dir;
    Prepare(dir, goodConfig);
    for (const char* kind : {"success", "wrongpass", "unidentified"}) {
        dir.Write(std::string("templates/") + kind + ".html",
                  "{{define \"content\"}}<p>" + std::string(kind) + "</p>{{end}}{{template \"layout\" .}}\n");
        dir.Write(std::string("templates/") + kind + ".txt", "{{template \"text\" .}}\n");
    }
    const std::string layout = "{{define \"layout\"}}<html>\n{{template \"content\" .}}\n{{.Status.Code}}</html>{{end}}\n";
    dir.Write("templates/shared/layout.html", layout);
    const std::string text = "{{define \"text\"}}Hello\n{{if}}{{end}}\n";
    dir.Write("templates/shared/layout.txt", text);
    // Not of either extension: not read.
    dir.Write("templates/shared/notes.md", "{{");

    auto parsed = htmltemplate::ParsedTemplate::Parse("layout.txt", text);
    ASSERT_FALSE(parsed);
    const std::string execText = "template: layout.html:3: executing \"layout\" at <.Status.Code>: nil pointer "
                                 "evaluating Status.Code (sample: minimal)";
    const auto r = Exec(Tool, {"check", dir.Path()}, "/");
    EXPECT_EQ(r.Status, 1);
    std::string want;
    for (int i = 0; i < 3; ++i) want += "templates/shared/layout.txt:2: " + parsed.error().Text() + "\n";
    EXPECT_EQ(r.Out, want + "check: 3 findings\n");

    // With the text layout mended, the HTML layout's fault shows for each kind.
    dir.Write("templates/shared/layout.txt", "{{define \"text\"}}Hello{{end}}\n");
    const auto html = Exec(Tool, {"check", dir.Path()}, "/");
    EXPECT_EQ(html.Status, 1);
    EXPECT_EQ(html.Out, "templates/shared/layout.html:3: " + execText + "\n" + "templates/shared/layout.html:3: " +
                            execText + "\n" + "templates/shared/layout.html:3: " + execText + "\n" +
                            "check: 3 findings\n");
}

// The subject template and the text templates are rendered with the
// samples like the bodies; each finding names its own file and line.
TEST(ToolCheck, SubjectAndTextTemplatesAreRenderedWithTheSamples) {
    testproc::TempDir dir;
    Prepare(dir, goodConfig);
    const std::string subject = "{{define \"subject\"}}Code\n{{.Status.Code}}{{end}}<p>ok</p>\n";
    dir.Write("templates/success.html", subject);
    const std::string unparsable = "Hello\n{{if}}\n";
    dir.Write("templates/wrongpass.txt", unparsable);
    const std::string unguarded = "Hello\n\n{{.Status.Detail}}\n";
    dir.Write("templates/unidentified.txt", unguarded);

    auto parsed = htmltemplate::ParsedTemplate::Parse("wrongpass.txt", unparsable);
    ASSERT_FALSE(parsed);
    const std::string subjectText = "template: success.html:2: executing \"subject\" at <.Status.Code>: nil pointer "
                                    "evaluating Status.Code";
    const std::string textText = "template: unidentified.txt:3: executing \"unidentified.txt\" at <.Status.Detail>: "
                                 "nil pointer evaluating Status.Detail";
    const auto r = Exec(Tool, {"check", dir.Path()}, "/");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "templates/success.html:2: " + subjectText + " (sample: minimal)\n" +
                         "templates/wrongpass.txt:2: " + parsed.error().Text() + "\n" +
                         "templates/unidentified.txt:3: " + textText + " (sample: minimal)\n" +
                         "check: 3 findings\n");

    // Fixed, the text templates count among the templates checked.
    dir.Write("templates/success.html", "{{define \"subject\"}}{{with .Status}}{{.Code}}{{end}}{{end}}<p>ok</p>\n");
    dir.Write("templates/wrongpass.txt", "Hello\n");
    dir.Write("templates/unidentified.txt", "Hello {{with .Status}}{{.Detail}}{{end}}\n");
    const auto fixed = Exec(Tool, {"check", dir.Path()}, "/");
    EXPECT_EQ(fixed.Status, 0) << fixed.Out;
    EXPECT_EQ(fixed.Out, "check: no findings in config/config.json, 5 templates and the catalogs of 1 locale (en), "
                         "each template executed with 4 sample events in each locale\n");
}

// A part of a template that only a summary of a burst reaches (`flood`) is
// executed too, with the summary sample: a fault there is found before the
// first burst, in the HTML body, the subject and the text part alike.
TEST(ToolCheck, TheSummarySampleReachesWhatOnlyASummaryShows) {
    testproc::TempDir dir;
    Prepare(dir, goodConfig);
    const std::string body = "<p>{{with .Summary}}\n{{range .Sources}}{{.Nope}}{{end}}{{end}}</p>\n";
    dir.Write("templates/success.html", body);
    const std::string subject = "{{define \"subject\"}}{{with .Summary}}{{.Count.Nope}}{{end}}{{end}}<p>ok</p>\n";
    dir.Write("templates/wrongpass.html", subject);
    const std::string text = "Hello\n{{with .Summary}}{{range .Devices}}{{.From}}{{end}}{{end}}\n";
    dir.Write("templates/unidentified.txt", text);
    const auto r = Exec(Tool, {"check", dir.Path()}, "/");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out,
              "templates/success.html:2: template: success.html:2: executing \"success.html\" at <.Nope>: can't "
              "evaluate field Nope in type SourceCount (sample: summary)\n"
              "templates/wrongpass.html:1: template: wrongpass.html:1: executing \"subject\" at <.Count.Nope>: can't "
              "evaluate field Nope in type int (sample: summary)\n"
              "templates/unidentified.txt:2: template: unidentified.txt:2: executing \"unidentified.txt\" at <.From>: "
              "can't evaluate field From in type DeviceCount (sample: summary)\n"
              "check: 3 findings\n");

    // The shipped templates show every part of a summary without a finding.
    const auto shipped = Exec(Tool, {"check", tooltest::Examples}, "/");
    EXPECT_EQ(shipped.Status, 0) << shipped.Out;
}

TEST(ToolCheck, MissingTemplateAndConfigFindingsTogether) {
    testproc::TempDir dir;
    Prepare(dir, "{" + goodSmtp + "}");
    std::filesystem::remove(dir.Path() + "/templates/wrongpass.html");
    const auto r = Exec(Tool, {"check", dir.Path()}, "/");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out,
              "config/config.json: receiver: rabbit connection nil\n"
              "templates/wrongpass.html: open ./templates/wrongpass.html: no such file or directory\n"
              "check: 2 findings\n");
}

// Files that are not regular, or larger than their limit, are findings that
// name the file: the check neither waits on a FIFO nor reads a device.
TEST(ToolCheck, FilesThatAreNotRegularOrTooLargeAreFindings) {
    testproc::TempDir dir;
    Prepare(dir, std::nullopt);
    dir.MakeDir("config");
    ASSERT_EQ(::mkfifo((dir.Path() + "/config/config.json").c_str(), 0600), 0);
    const std::string templates = dir.Path() + "/templates/";
    std::filesystem::remove(templates + "success.html");
    std::filesystem::create_symlink("/dev/zero", templates + "success.html");
    std::filesystem::remove(templates + "wrongpass.html");
    ASSERT_EQ(::mkfifo((templates + "wrongpass.html").c_str(), 0600), 0);
    dir.Write("templates/unidentified.html", std::string((std::size_t{1} << 20) + 1, ' '));
    const auto r = Exec(Tool, {"check", dir.Path()}, "/", std::chrono::seconds(30));
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out,
              "config/config.json: read ./config/config.json: not a regular file\n"
              "templates/success.html: read ./templates/success.html: not a regular file\n"
              "templates/wrongpass.html: read ./templates/wrongpass.html: not a regular file\n"
              "templates/unidentified.html: read ./templates/unidentified.html: file is larger than 1048576 bytes\n"
              "check: 4 findings\n");
    EXPECT_EQ(r.Err, "");
}

// A TCP listener on loopback that only counts who knocked.
class Listener {
public:
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listener");
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    /// True when a connection is waiting to be accepted.
    bool Knocked() {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
        return c >= 0;
    }
    int port = 0;

private:
    int fd = -1;
};

TEST(ToolCheck, ConnectsToNeitherConfiguredPeer) {
    Listener broker, smtp;
    testproc::TempDir dir;
    Prepare(dir, R"({"rabbit": {"host": "amqp://guest:guest@127.0.0.1:)" + std::to_string(broker.port) +
                     R"(/"}, "smtp": {"host": "127.0.0.1", "port": ")" + std::to_string(smtp.port) +
                     R"(", "user": "alerts@example.com", "password": "secret", "receivers": ["ops@example.com"]}})");
    const auto r = Exec(Tool, {"check", dir.Path()}, "/");
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_FALSE(broker.Knocked());
    EXPECT_FALSE(smtp.Knocked());
}

// Every socket the process (and any child) would make shows in strace's
// record; ptrace may be refused in some containers, where this is skipped.
// LeakSanitizer can't run under ptrace, so a sanitizer build runs the tool
// without it here.
TEST(ToolCheck, OpensNoSocket) {
    if (std::system("strace -f -qq -o /dev/null true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace can't trace here";
    }
    testproc::TempDir dir;
    Prepare(dir, goodConfig);
    const std::string trace = dir.Path() + "/trace.txt";
    const auto r = Exec("/usr/bin/strace", {"-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=%network", "-o", trace, Tool, "check", dir.Path()}, "/");
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Out, passed);
    const std::string record = tooltest::Slurp(trace);
    EXPECT_EQ(record, "") << "network system calls:\n" << record;
    // The same trace does see the tool open one: send-test to a port where
    // nothing listens.
    int closedPort = 0;
    {
        Listener gone;
        closedPort = gone.port;
    }
    Prepare(dir, "{" + goodRabbit + R"(, "smtp": {"host": "127.0.0.1", "port": ")" + std::to_string(closedPort) +
                     R"(", "user": "alerts@example.com", "password": "secret", "receivers": ["ops@example.com"]}})");
    const auto probe =
        Exec("/usr/bin/strace", {"-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=%network", "-o", trace, Tool, "send-test", dir.Path()}, "/");
    EXPECT_EQ(probe.Status, 1) << probe.Err;
    EXPECT_NE(tooltest::Slurp(trace).find("connect("), std::string::npos) << probe.Err;
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
};

const UsageCase usageCases[] = {
    {"NoCommand", {}},
    {"UnknownCommand", {"verify"}},
    {"UnknownOption", {"check", "--bogus"}},
    {"TwoDirectories", {"check", "a", "b"}},
    {"OptionOfAnotherCommand", {"check", "--out", "x"}},
    {"MissingValue", {"render", "--event"}},
    {"KeyWithoutEvent", {"render", "--key", "login.new"}},
    {"KeyWithoutKind", {"render", "--event", "e.json", "--key", "audit.log"}},
    {"TwoOutDirectories", {"render", "--out", "a", "--out", "b"}},
    {"FlagWithValue", {"render", "--png=yes"}},
    {"ToNotAnAddress", {"send-test", "--to", "not an address"}},
    {"TwoToAddresses", {"send-test", "--to", "a@example.com", "--to", "b@example.com"}},
    {"DirectoryMissing", {"check", "/nonexistent/login-alert"}},
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class ToolUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(ToolUsage, IsStatusTwo) {
    const auto r = Exec(Tool, GetParam().args, "/");
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Out, "");
    EXPECT_NE(r.Err, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolUsage, testing::ValuesIn(usageCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ToolUsage, Texts) {
    auto r = Exec(Tool, {"check", "--bogus"}, "/");
    EXPECT_EQ(r.Err, "login-alert-tool check: unknown option --bogus\n"
                     "Run \"login-alert-tool check --help\" for its usage.\n");
    r = Exec(Tool, {"send-test", "--to", "not an address"}, "/");
    EXPECT_EQ(r.Err, "login-alert-tool send-test: --to \"not an address\" is not an address\n"
                     "Run \"login-alert-tool send-test --help\" for its usage.\n");
    r = Exec(Tool, {"check", "/nonexistent/login-alert"}, "/");
    EXPECT_EQ(r.Err, "login-alert-tool check: can't enter the working directory /nonexistent/login-alert: "
                     "no such file or directory\n");
}

TEST(ToolUsage, VersionIsTheTreesVersion) {
    auto version = tooltest::Slurp(LOGIN_ALERT_SOURCE_DIR "/VERSION");
    ASSERT_TRUE(version.ends_with('\n')) << version;
    version.pop_back();
    const auto r = Exec(Tool, {"--version"}, "/");
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Out, "login-alert-tool " + version + "\n");
    EXPECT_EQ(r.Err, "");
}

TEST(ToolUsage, HelpOnEachCommand) {
    const std::vector<std::vector<std::string>> calls = {
        {"--help"}, {"check", "--help"}, {"render", "--help"}, {"send-test", "--help"}, {"render", "-h", "--png"}};
    for (const auto& args : calls) {
        const auto r = Exec(Tool, args, "/");
        EXPECT_EQ(r.Status, 0) << args[0];
        EXPECT_TRUE(r.Out.starts_with("Usage: login-alert-tool ")) << r.Out;
        if (args.size() > 1) {
            EXPECT_TRUE(r.Out.starts_with("Usage: login-alert-tool " + args[0])) << r.Out;
        }
        EXPECT_EQ(r.Err, "");
    }
}

}  // namespace
