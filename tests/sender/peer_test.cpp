// The sender against a real SMTP server (the aiosmtpd sink) that refuses
// some recipients for good: where the mail goes, what the log says, and when
// the send still fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../mail/sink.hpp"
#include "../net/support.hpp"
#include "log/log.hpp"
#include "sender/connection.hpp"
#include "sender/smtp.hpp"

namespace {

using Lines = std::vector<std::string>;

// The sink is started with this pair as its login, and the sender under test is given the same
// pair, so authentication succeeds and the recipients are what a case turns on.
constexpr const char* user = "alerts@example.com";
constexpr const char* password = "pa55-Word!";

// Tells SetUp whether a missing aiosmtpd is a failure or a reason to skip. Just the exact value
// "1" makes it a failure; unset or anything else means skip.
bool RequireServices() {
    const char* v = std::getenv("LOGIN_ALERT_REQUIRE_SERVICES");
    return v != nullptr && std::string(v) == "1";
}

// One run of the test. Rcpt also decides which commands are expected: when it is empty, no mail
// may be stored and the session must go from the last RCPT straight to QUIT.
struct Refusing {
    std::string Name;
    Lines Refuse;       // the addresses the server refuses with 550
    std::string Error;  // empty: the send succeeds
    Lines Logged;       // what the send logs
    Lines Rcpt;         // the envelope of the mail the server took
};

// Found by googletest through the argument's namespace; a failing case is then shown by its name
// instead of a dump of its bytes.
void PrintTo(const Refusing& c, std::ostream* os) { *os << c.Name; }

// Collects the log lines of one case in a member, so that the test can compare them with what the
// case expects.
class SenderPeer : public testing::TestWithParam<Refusing> {
protected:
    void SetUp() override {
        if (!sinktest::Available()) {
            // FAIL and GTEST_SKIP both return from SetUp, and googletest then leaves the test body
            // out, so no case runs without a server.
            if (RequireServices()) FAIL() << "/usr/bin/python3 cannot import aiosmtpd";
            GTEST_SKIP() << "aiosmtpd not available under /usr/bin/python3";
        }
        // The stamp takes 10 + 1 + 8 + 1 = 20 characters; a shorter line is kept whole. The
        // callback holds a pointer to this fixture, which is why TearDown has to replace it.
        logging::SetSinkForTesting([this](std::string_view line) {
            // Drop the "YYYY/MM/DD HH:MM:SS " stamp.
            lines.emplace_back(line.size() >= 20 ? line.substr(20) : line);
        });
    }
    void TearDown() override { logging::SetSinkForTesting({}); }

    Lines lines;
};

// The reply the sink gives for a refused address. It must match the server's text exactly, since
// log lines and the error end with it.
const std::string refusal = "550 5.1.1 no such mailbox";

TEST_P(SenderPeer, RecipientsRefusedForGood) {
    const auto& k = GetParam();
    // Declared before the process, so the sink is destroyed first and its directory is still there
    // until then.
    nettest::TempDir dir;
    std::vector<std::string> argv = {"/usr/bin/python3", sinktest::Script, "--dir", dir.Path(), "--raw",
                                     "--user", user, "--password", password, "--mechanisms", "PLAIN",
                                     "--exit-on-eof"};
    // Each refused address adds a flag and its value; the case without refusals adds nothing.
    for (const auto& address : k.Refuse) argv.insert(argv.end(), {"--refuse-rcpt-to", address});
    nettest::Process sink(argv);
    // The sink's first output line carries its port, so reading it also waits until the server has
    // come up. No line gives port 0, which the assertion below stops.
    const auto first = sink.FirstLine();
    const int port = first ? sinktest::PortOf(*first) : 0;
    ASSERT_GT(port, 0) << "the sink did not start";

    sender::Connection c;
    c.Host = "127.0.0.1";
    c.Port = std::to_string(port);
    c.User = user;
    c.Password = password;
    c.Receivers = {"admin@example.com"};
    c.Cc = {"audit@example.com", "Ops <ops@example.com>"};
    auto built = sender::New(&c);
    ASSERT_TRUE(built) << built.error().Text();
    // Drops what New logged, so that the comparison below covers the send alone.
    lines.clear();

    model::Alert alert;
    alert.Html = "<p>New login</p>";
    auto sent = (*built)->Send(alert, {"user@example.com"});
    if (k.Error.empty()) {
        ASSERT_TRUE(sent) << sent.error().Text();
    } else {
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().Text(), k.Error);
    }
    EXPECT_EQ(lines, k.Logged);
    const auto mails = sinktest::ReadMails(dir.Path());
    if (k.Rcpt.empty()) {
        EXPECT_TRUE(mails.empty());
    } else {
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails[0].Rcpt, k.Rcpt);
        // The header names everyone the alert was meant for.
        EXPECT_THAT(mails[0].Data, testing::HasSubstr("\r\nTo: user@example.com\r\n"));
        EXPECT_THAT(mails[0].Data, testing::HasSubstr("<audit@example.com>"));
    }

    // Every recipient was asked for, one at a time; no RSET.
    for (int i = 0; i < 500 && !sinktest::Closed(dir.Path(), 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above waits up to 500 x 10 ms = 5 s for the sink to mark the session closed; read
    // earlier, the raw record could still lack QUIT.
    Lines commands;
    std::istringstream raw(sinktest::Raw(dir.Path(), 1));
    for (std::string line; std::getline(raw, line);) {
        // Lines with other beginnings, such as the greeting, the login and the mail itself, are
        // left out. getline splits at LF, so the CR is cut off by hand.
        if (line.starts_with("RCPT ") || line.starts_with("DATA") || line.starts_with("QUIT") ||
            line.starts_with("RSET"))
            commands.push_back(line.substr(0, line.find('\r')));
    }
    Lines expected = {"RCPT TO:<user@example.com>", "RCPT TO:<audit@example.com>", "RCPT TO:<ops@example.com>"};
    // With one recipient accepted the mail follows and then QUIT; with none, DATA must not be
    // sent.
    expected.push_back(k.Rcpt.empty() ? "QUIT" : "DATA");
    if (!k.Rcpt.empty()) expected.push_back("QUIT");
    EXPECT_EQ(commands, expected);
}

// The name of each case becomes part of the test name, so it has to be unique and free of blanks
// and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Sink, SenderPeer,
    testing::Values(
        Refusing{"CopyRefused",
                 {"audit@example.com"},
                 "",
                 {"recipient audit@example.com refused, mail sent to the others: " + refusal},
                 {"user@example.com", "ops@example.com"}},
        Refusing{"UserAndACopyRefused",
                 {"user@example.com", "ops@example.com"},
                 "",
                 {"recipient user@example.com refused, mail sent to the others: " + refusal,
                  "recipient ops@example.com refused, mail sent to the others: " + refusal},
                 {"audit@example.com"}},
        Refusing{"NoneRefused", {}, "", {}, {"user@example.com", "audit@example.com", "ops@example.com"}},
        // Nobody left to mail: the send fails with the first refusal, as
        // any refusal did before.
        Refusing{"AllRefused",
                 {"user@example.com", "audit@example.com", "ops@example.com"},
                 "sender: can't send message. details:mail: could not send email 1: " + refusal,
                 {},
                 {}}),
    [](const testing::TestParamInfo<Refusing>& p) { return p.param.Name; });

}  // namespace
