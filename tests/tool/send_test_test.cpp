// login-alert-tool send-test against a real SMTP server (aiosmtpd, STARTTLS
// with the test CA, checked credentials): where the mail goes, that it is
// the page `render` writes, and the failure texts the service would log.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../mail/sink.hpp"
#include "../net/support.hpp"
#include "process.hpp"
#include "run.hpp"

namespace {

using tooltest::Exec;
using tooltest::Tool;

// Serves as both the SMTP login and the expected sender: the tests compare the envelope sender and
// the From header with it.
constexpr const char* user = "alerts@example.com";
// Configure pastes this into JSON without escaping, so it must not contain a double quote or a
// backslash.
constexpr const char* password = "pa55-Word!";

bool RequireServices() {
    // Only the exact value "1" counts. With the variable unset, or set to something like "true", a
    // machine without aiosmtpd skips these tests instead of failing them.
    const char* v = std::getenv("LOGIN_ALERT_REQUIRE_SERVICES");
    return v != nullptr && std::string(v) == "1";
}

// The SMTP sink with STARTTLS (certificate for localhost) and PLAIN,
// recording every accepted message into a directory.
class SmtpServer {
public:
    SmtpServer() {
        const std::string pki = nettest::Pki();  // also points SSL_CERT_FILE at the test CA
        process = std::make_unique<nettest::Process>(std::vector<std::string>{
            "/usr/bin/python3", sinktest::Script, "--mode", "starttls", "--cert", pki + "/server.pem", "--key",
            pki + "/server.key", "--smtputf8", "--mechanisms", "PLAIN", "--user", user, "--password", password,
            "--dir", dir.Path(), "--exit-on-eof"});
        // Waits for the script's first output line, which carries the port it listens on. Without
        // such a line the port stays 0, which SetUp reports as a failed start.
        const auto line = process->FirstLine();
        port = line ? sinktest::PortOf(*line) : 0;
    }

    int port = 0;

    std::vector<sinktest::Mail> Messages() const { return sinktest::ReadMails(dir.Path()); }

private:
    // Declared before the process because members are destroyed in reverse order: the server goes
    // away before the directory it records into.
    nettest::TempDir dir;
    std::unique_ptr<nettest::Process> process;
};

// The body of a mail in quoted-printable, decoded, with CRLF as LF.
std::string Body(const std::string& data) {
    // The first blank line ends the headers. This suits a mail with a single part; in a multipart
    // mail the result would still hold boundaries and part headers.
    const auto start = data.find("\r\n\r\n");
    if (start == std::string::npos) return {};
    const std::string qp = data.substr(start + 4);
    std::string out;
    for (std::size_t i = 0; i < qp.size(); ++i) {
        // A soft line break only wraps the encoded text, so it yields no output. Adding 2 here and
        // 1 in the loop header skips all three characters.
        if (qp[i] == '=' && qp.compare(i, 3, "=\r\n") == 0) {
            i += 2;
        } else if (qp[i] == '=' && i + 2 < qp.size()) {
            // Two hex digits make one byte: "=3D" gives 61, which is '='. A UTF-8 character takes
            // several rounds, as in "=C3=A9". Digits that are not hex make std::stoi throw.
            out.push_back(static_cast<char>(std::stoi(qp.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else if (qp.compare(i, 2, "\r\n") == 0) {
            out.push_back('\n');
            i += 1;
        } else {
            out.push_back(qp[i]);
        }
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Returns the first header with exactly this name, case included, or "" if there is none. getline
// leaves the "\r" on each line, so a lone "\r" is the blank line that ends the search before the
// body. The length drops the name, the ": " and that "\r": for "Subject: Hi\r" it is 12 - 7 - 3 =
// 2. Folded continuation lines are not joined.
std::string Header(const std::string& data, const std::string& name) {
    std::istringstream in(data);
    for (std::string line; std::getline(in, line) && line != "\r";)
        if (line.starts_with(name + ": ")) return line.substr(name.size() + 2, line.size() - name.size() - 3);
    return {};
}

class ToolSendTest : public testing::Test {
protected:
    void SetUp() override {
        // Both FAIL and GTEST_SKIP return from SetUp and keep the test body from running, so no
        // test touches the null server pointer.
        if (!sinktest::Available()) {
            if (RequireServices()) {
                FAIL() << "/usr/bin/python3 cannot import aiosmtpd";
            }
            GTEST_SKIP() << "aiosmtpd not available under /usr/bin/python3";
        }
        server = std::make_unique<SmtpServer>();
        ASSERT_GT(server->port, 0) << "the SMTP server did not start";
        // Works on a copy of the shipped templates, so a test can add files such as success.txt
        // without changing the source tree.
        for (const char* name :
             {"success.html", "wrongpass.html", "unidentified.html", "shared/layout.html", "locales/en.json"})
            dir.Write(std::string("templates/") + name,
                      tooltest::Slurp(tooltest::Examples + "/templates/" + name));
    }

    // Needs a running server, as it writes that server's port. Here `cc` is raw JSON, not an
    // address: pass "[]" for no copy receivers.
    void Configure(const std::string& pass, const std::string& cc = R"(["audit@example.com"])") {
        dir.Write("config/config.json",
                  R"({"smtp": {"host": "localhost", "port": ")" + std::to_string(server->port) + R"(", "user": ")" +
                      user + R"(", "password": ")" + pass +
                      R"(", "receivers": ["ops@example.com", "Second <second@example.com>"], "cc": )" + cc + "}}");
    }

    testproc::TempDir dir;
    // Held by pointer so that a test can stop the server early with reset().
    std::unique_ptr<SmtpServer> server;
};

TEST_F(ToolSendTest, ToTheDefaultReceiversAndTheCopyReceivers) {
    Configure(password);
    const auto r = Exec(Tool, {"send-test", dir.Path()}, "/");
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "send-test: templates/success.html with the complete sample sent to ops@example.com, "
                     "Second <second@example.com>, copy to audit@example.com through localhost:" +
                         std::to_string(server->port) + "\n");
    EXPECT_EQ(r.Err, "");
    const auto messages = server->Messages();
    ASSERT_EQ(messages.size(), 1u);
    const auto& m = messages[0];
    EXPECT_EQ(m.From, user);
    // The envelope takes bare addresses, receivers first and then cc; the display name "Second"
    // survives only in the To header.
    EXPECT_EQ(m.Rcpt, (std::vector<std::string>{"ops@example.com", "second@example.com", "audit@example.com"}));
    EXPECT_TRUE(m.Tls);
    EXPECT_EQ(m.Auth, "PLAIN");
    // The shipped template's subject, marked as a test.
    EXPECT_EQ(Header(m.Data, "Subject"), "[TEST] New sign-in to your account");
    EXPECT_EQ(Header(m.Data, "From"), user);
    EXPECT_EQ(Header(m.Data, "To"), "ops@example.com, Second <second@example.com>");
    EXPECT_EQ(Header(m.Data, "Cc"), "\"audit@example.com\" <audit@example.com>");

    // What `render` shows is what was mailed.
    const auto rendered = Exec(Tool, {"render", "--out", dir.Path() + "/preview", dir.Path()}, "/");
    ASSERT_EQ(rendered.Status, 0) << rendered.Err;
    std::string page = tooltest::Slurp(dir.Path() + "/preview/success-complete.html");
    while (!page.empty() && page.back() == '\n') page.pop_back();
    // With the test line at the top of the body.
    const std::string line = "\n<p>This is a test sent by login-alert-tool send-test.</p>\n";
    std::string mailed = Body(m.Data);
    const auto at = mailed.find(line);
    ASSERT_NE(at, std::string::npos) << mailed;
    // Text before the inserted line is unchanged, so the last "<body" ahead of it must sit at the
    // same offset as in the rendered page.
    EXPECT_EQ(mailed.rfind("<body", at), page.rfind("<body")) << "just inside the <body> tag";
    // The removed text includes both of its newlines, so what remains must equal the page byte for
    // byte.
    mailed.erase(at, line.size());
    EXPECT_EQ(mailed, page);
}

TEST_F(ToolSendTest, ToAGivenAddress) {
    Configure(password, "[]");
    // No directory argument here: the tool finds config and templates through its working
    // directory, unlike the other tests, which run in "/" and pass the path.
    const auto r = Exec(Tool, {"send-test", "--to", "Someone <someone@example.com>"}, dir.Path());
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "send-test: templates/success.html with the complete sample sent to "
                     "Someone <someone@example.com> through localhost:" +
                         std::to_string(server->port) + "\n");
    const auto messages = server->Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Rcpt, std::vector<std::string>{"someone@example.com"});
    EXPECT_EQ(Header(messages[0].Data, "Cc"), "");
}

// The text part is marked too, at its top.
TEST_F(ToolSendTest, TheTextPartIsMarkedAsATest) {
    Configure(password, "[]");
    dir.Write("templates/success.txt", "Hello {{.Login.User.Name}}\n");
    const auto r = Exec(Tool, {"send-test", dir.Path()}, "/");
    ASSERT_EQ(r.Status, 0) << r.Err;
    const auto messages = server->Messages();
    ASSERT_EQ(messages.size(), 1u);
    // Both lines are ASCII and short: quoted-printable leaves them as they are.
    const std::string& content = messages[0].Data;
    // Searches the raw message because Body expects a single part. The leading blank line ends the
    // part's headers, which proves that the mark comes first in the text.
    EXPECT_NE(content.find("\r\n\r\nThis is a test sent by login-alert-tool send-test.\r\n\r\nHello "),
              std::string::npos)
        << content;
    EXPECT_NE(content.find("<p>This is a test sent by login-alert-tool send-test.</p>"), std::string::npos) << content;
}

TEST_F(ToolSendTest, RefusedCredentialsGiveTheServicesFailureText) {
    Configure("wrong password");
    const auto r = Exec(Tool, {"send-test", dir.Path()}, "/");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "sender: can't send message. details:535 5.7.8 Authentication credentials invalid\n");
    EXPECT_TRUE(server->Messages().empty());
}

TEST_F(ToolSendTest, UnreachableServer) {
    Configure(password);
    // Must come after Configure, which reads the port from the server.
    server.reset();  // nothing listens on its port any more
    const auto r = Exec(Tool, {"send-test", dir.Path()}, "/");
    EXPECT_EQ(r.Status, 1);
    // Only the start and the reason are compared, since the address between them depends on how
    // localhost resolves.
    EXPECT_TRUE(r.Err.starts_with("sender: can't send message. details:dial tcp ")) << r.Err;
    EXPECT_NE(r.Err.find("connection refused"), std::string::npos) << r.Err;
}

TEST_F(ToolSendTest, SettingsRefusedAtStartAreNotSent) {
    Configure("");
    auto r = Exec(Tool, {"send-test", dir.Path()}, "/");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "config/config.json: sender: credentials are not valid\n");

    // An invalid cc entry, unlike an empty password, is not fatal: it is dropped with notes on
    // standard output, and the mail still goes to the rest.
    Configure(password, R"(["not an address", "audit@example.com"])");
    r = Exec(Tool, {"send-test", dir.Path()}, "/");
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_TRUE(r.Out.starts_with("config/config.json: email: 'not an address' not valid, skipping it\n"
                                  "config/config.json: sender: some cc emails were filtered because they have not "
                                  "valid format\n"
                                  "config/config.json: sender: now list of cc looks like this -  [audit@example.com]\n"
                                  "send-test: "))
        << r.Out;
    // The same server saw both runs, so a count of one also shows that the refused first run sent
    // nothing.
    ASSERT_EQ(server->Messages().size(), 1u);
    EXPECT_EQ(server->Messages()[0].Rcpt,
              (std::vector<std::string>{"ops@example.com", "second@example.com", "audit@example.com"}));
}

}  // namespace
