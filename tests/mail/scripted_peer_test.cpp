// The SMTP client over real loopback sockets against a scripted server that
// produces what a real server will not: stalls past each time limit, a slow
// final reply, a mail left unread, a close before MAIL's reply, odd
// multi-line replies, refusals at RCPT and after DATA. The scripts are the
// same rules as the in-memory tests use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../net/support.hpp"
#include "fake_server.hpp"
#include "mail/detail/smtp_client.hpp"
#include "mail/detail/smtp_net.hpp"
#include "mail/detail/smtp_reply.hpp"

namespace {

using namespace std::chrono_literals;
using smtptest::Act;
using smtptest::GoodServer;
using smtptest::Rule;
using smtptest::Rules;
using testing::ElementsAre;
using testing::MatchesRegex;

// Serves one connection by the rules; returns the client's lines.
std::vector<std::string> Serve(nettest::Peer& peer, const Rules& rules) {
    std::vector<std::string> lines;
    // Counts the answers to AUTH challenges over the whole connection, while tls decides which
    // EHLO rule applies.
    std::size_t step = 0;
    bool tls = false;
    // Applies a rule; false when the connection is to end.
    const auto apply = [&](const Rule& rule) {
        // The delay comes before any action, so a slow server is simply a reply rule with a delay.
        std::this_thread::sleep_for(rule.Delay);
        switch (rule.Action) {
        case Act::Reply:
            for (const auto& l : rule.Lines) {
                if (!peer.WriteLine(l)) {
                    return false;
                }
            }
            return true;
        case Act::Stall:
            // Keeps the connection open and silent until the client gives up, so it is the
            // client's own time limit that ends the wait.
            peer.WaitClosed();
            return false;
        case Act::Close:
        case Act::Fail:
            return false;
        }
        return false;
    };
    const auto rule = [&](std::string verb) {
        auto it = rules.ByVerb.find(verb);
        // A script that does not tell the two EHLOs apart uses the same reply after TLS as before
        // it.
        if (it == rules.ByVerb.end() && verb == "EHLO-TLS") {
            it = rules.ByVerb.find("EHLO");
        }
        return it == rules.ByVerb.end() ? Rule{{"500 5.5.1 unknown command"}} : it->second;
    };
    // The server speaks first. If the greeting is a stall or a close, no command is read and the
    // session stays empty.
    if (!apply(rule("GREETING"))) {
        return lines;
    }
    while (auto line = peer.ReadLine()) {
        lines.push_back(*line);
        // The verb ends at the first blank or colon: "MAIL FROM:<a@b>" gives "MAIL". A line with
        // neither is taken whole.
        std::string verb = line->substr(0, line->find_first_of(" :"));
        if (verb == "EHLO" && tls) {
            verb = "EHLO-TLS";
        }
        if (verb == "STARTTLS") {
            // The reply must go out in plain text before the handshake, since the client starts
            // TLS only once it has read it.
            if (!apply(rule("STARTTLS")) || !peer.StartTls("server")) {
                return lines;
            }
            tls = true;
            continue;
        }
        if (verb == "DATA") {
            const Rule r = rule("DATA");
            if (!apply(r)) {
                return lines;
            }
            // A mail follows only if the last reply line begins with 354. After a refused DATA the
            // next line is a command again.
            if (!r.Lines.empty() && r.Lines.back().rfind("354", 0) == 0) {
                // The mail's bytes are left unread for a while.
                std::this_thread::sleep_for(rule("DATA-BODY").Delay);
                // Reads up to the line with the single dot and throws the content away. The
                // session records "<data>" in its place, so tests can compare it without the
                // mail's text.
                while (auto data = peer.ReadLine()) {
                    if (*data == ".") {
                        break;
                    }
                }
                lines.push_back("<data>");
                if (!apply(rule("DATA-END"))) {
                    return lines;
                }
            }
            continue;
        }
        static const char* verbs[] = {"EHLO", "EHLO-TLS", "HELO", "AUTH", "MAIL", "RCPT", "QUIT", "*", "RSET"};
        const bool known = std::find(std::begin(verbs), std::end(verbs), verb) != std::end(verbs);
        // A line with no known verb is the client's answer during AUTH and takes the next step.
        // Once the steps run out the last one repeats: with two steps, the third answer gets the
        // second step again.
        Rule r = known ? rule(verb)
                       : (rules.Steps.empty() ? Rule{{"535 5.7.8 no steps"}}
                                              : rules.Steps[std::min(step++, rules.Steps.size() - 1)]);
        // QUIT is answered first and then ends the connection like a failed rule does.
        if (!apply(r) || verb == "QUIT") {
            return lines;
        }
    }
    return lines;
}

// A scripted server: connection i follows rules[min(i, size-1)].
class ScriptedSmtp {
public:
    // Needs at least one set of rules. With two sets, the first connection follows the first and
    // all later ones the second, which is how a test lets a retry succeed.
    explicit ScriptedSmtp(std::vector<Rules> perConnection)
        : rules(std::move(perConnection)), server([this](nettest::Peer& p, int i) {
              auto lines = Serve(p, rules[std::min<std::size_t>(static_cast<std::size_t>(i), rules.size() - 1)]);
              // Sessions are stored when their connection ends, while the test may be reading the
              // list, so both sides take the lock.
              const std::lock_guard lock(mu);
              sessions.push_back(std::move(lines));
          }) {}

    [[nodiscard]] std::uint16_t Port() const { return server.Port(); }

    // The lines of each finished connection (waits briefly for the last).
    std::vector<std::vector<std::string>> Sessions(std::size_t expected) {
        // Waits up to 200 times 10 ms, about two seconds, and then returns what there is, so
        // callers check the size themselves. The inner block frees the lock before the sleep, or
        // the server could not store a session meanwhile.
        for (int i = 0; i < 200; ++i) {
            {
                const std::lock_guard lock(mu);
                if (sessions.size() >= expected) {
                    return sessions;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        const std::lock_guard lock(mu);
        return sessions;
    }

private:
    std::vector<Rules> rules;
    std::mutex mu;
    std::vector<std::vector<std::string>> sessions;
    // Declared last so that the rules, the lock and the list exist before a connection can use
    // them, and so that the server is destroyed before they are.
    nettest::ScriptServer server;
};

mail::DialSettings Settings(std::uint16_t port) {
    mail::DialSettings s;
    s.Host = "localhost";
    s.Port = port;
    s.Username = "alerts@example.com";
    s.Password = "s3cr3t";
    // Short limits keep the stall tests quick. The final reply gets 1500 ms, well above the 300 ms
    // of a step, so a test can tell which of the two has run out.
    s.Timeout = 300ms;
    s.GreetingTimeout = 300ms;
    s.FinalReplyTimeout = 1500ms;
    return s;
}

// Delivers one small mail, or one of at least bodySize bytes, to a single recipient. Each call
// starts with no mechanism chosen and a connector of its own.
base::Result<mail::Delivery> Send(const mail::DialSettings& settings, std::size_t bodySize = 0) {
    std::optional<mail::AuthMechanism> mechanism;
    mail::smtp::NetConnector connector(settings.Host, settings.Port);
    const mail::smtp::Outgoing mail{mail::Envelope{"alerts@example.com", {"user@example.com"}},
                                    [bodySize](std::string& out) {
                                        out += "Subject: x\r\n\r\nbody\r\n";
                                        const std::string line = std::string(76, 'x') + "\r\n";
                                        // The last line may carry the text past bodySize by less
                                        // than its own 78 bytes, so one extra line of room is
                                        // enough. With a size of 0 the loop adds nothing.
                                        out.reserve(bodySize + line.size());
                                        while (out.size() < bodySize) {
                                            out += line;
                                        }
                                    }};
    return mail::smtp::Deliver(connector, settings, mechanism, mail);
}

// The ports change with every run, so errors are matched by pattern. MatchesRegex compares the
// whole text, which also shows whether anything stands before it.
const std::string timeoutPattern = "read tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: i/o timeout";

TEST(ScriptedPeer, DeliversOverStartTls) {
    nettest::Pki();
    Rules r = GoodServer();
    // AUTH is offered before and after TLS, but the session must show it only after the second
    // EHLO: the password waits for the encrypted connection.
    r.Set("EHLO", {"250-peer", "250-STARTTLS", "250 AUTH PLAIN"});
    r.Set("EHLO-TLS", {"250-peer", "250 AUTH PLAIN"});
    ScriptedSmtp server({r});
    ASSERT_TRUE(Send(Settings(server.Port())));
    const auto sessions = server.Sessions(1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_THAT(sessions[0], ElementsAre("EHLO localhost", "STARTTLS", "EHLO localhost", testing::StartsWith("AUTH PLAIN "),
                                         "MAIL FROM:<alerts@example.com>", "RCPT TO:<user@example.com>", "DATA",
                                         "<data>", "QUIT"));
}

TEST(ScriptedPeer, EhloRefusedHeloAccepted) {
    Rules r = GoodServer();
    // The reply to HELO lists no extensions, so the session goes straight to MAIL without AUTH,
    // even though the settings hold a user name and password.
    r.Set("EHLO", {"500 5.5.1 EHLO? never heard of it"});
    ScriptedSmtp server({r});
    ASSERT_TRUE(Send(Settings(server.Port())));
    const auto sessions = server.Sessions(1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_THAT(sessions[0], ElementsAre("EHLO localhost", "HELO localhost", "MAIL FROM:<alerts@example.com>",
                                         "RCPT TO:<user@example.com>", "DATA", "<data>", "QUIT"));
}

TEST(ScriptedPeer, GreetingWaitIsBounded) {
    ScriptedSmtp server({GoodServer().Set("GREETING", {}, Act::Stall)});
    const auto start = std::chrono::steady_clock::now();
    auto status = Send(Settings(server.Port()));
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().Text(), MatchesRegex(timeoutPattern));
    // The bound is loose against the 300 ms limit, to leave room for a busy machine. It only has
    // to show that the wait ends.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ScriptedPeer, MailLostByCloseOrStallIsRetried) {
    for (Act lost : {Act::Close, Act::Stall}) {
        SCOPED_TRACE(lost == Act::Close ? "close" : "stall");
        // Only the first connection loses the mail. The second follows good rules, so success
        // means that the client connected anew and sent it again.
        ScriptedSmtp server({GoodServer().Set("MAIL", {}, lost), GoodServer()});
        auto status = Send(Settings(server.Port()));
        ASSERT_TRUE(status) << status.error().Text();
        const auto sessions = server.Sessions(2);
        ASSERT_EQ(sessions.size(), 2u);
        EXPECT_EQ(sessions[0].back(), "MAIL FROM:<alerts@example.com>");  // given up without QUIT
        EXPECT_EQ(sessions[1].back(), "QUIT");
    }
}

TEST(ScriptedPeer, MailRetriesStopAtTheBound) {
    ScriptedSmtp server({GoodServer().Set("MAIL", {}, Act::Stall)});
    const auto settings = Settings(server.Port());
    auto status = Send(settings);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().Text(), MatchesRegex("mail: could not send email 1: " + timeoutPattern));
    // The first attempt counts besides the retries. All connections follow the same stalling
    // rules, so only the client's bound ends the series.
    EXPECT_EQ(server.Sessions(4).size(), static_cast<std::size_t>(1 + settings.MaxRetries));
}

// A reply the connection cannot carry (a line over the reply line limit)
// ends the delivery with the connection's error: HELO is tried only after
// a refused EHLO, never on a connection that has failed.
TEST(ScriptedPeer, BrokenEhloReplyEndsTheDeliveryWithoutHelo) {
    // The reply line is longer than the client accepts, so the connection itself fails and there
    // is no refusal to react to.
    ScriptedSmtp server({GoodServer().Set("EHLO", {"250-" + std::string(mail::smtp::MaxReplyLine + 10, 'x')})});
    auto status = Send(Settings(server.Port()));
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().Text(),
                MatchesRegex("mail: could not send email 1: read tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: "
                             "line too long"));
    const auto sessions = server.Sessions(1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_THAT(sessions[0], ElementsAre("EHLO localhost"));
}

struct Refusal {
    const char* name;
    Rules rules;
    std::string error;
};

TEST(ScriptedPeer, RefusalsAndStallsInTheTransaction) {
    // A reply of several lines keeps its code only at the front, with the later lines joined by
    // LF. The error of a refused AUTH comes without the "could not send email 1" prefix that the
    // other cases have.
    const Refusal cases[] = {
        {"rcpt 450", GoodServer().Set("RCPT", {"450-4.2.0 mailbox busy", "450 4.2.0 try again later"}),
         "mail: could not send email 1: 450 4.2.0 mailbox busy\n4.2.0 try again later"},
        {"rcpt 550", GoodServer().Set("RCPT", {"550 5.1.1 no such user"}),
         "mail: could not send email 1: 550 5.1.1 no such user"},
        {"after data 451", GoodServer().Set("DATA-END", {"451 4.3.0 local error"}),
         "mail: could not send email 1: 451 4.3.0 local error"},
        {"after data 554", GoodServer().Set("DATA-END", {"554-5.7.1 rejected", "554 5.7.1 spam"}),
         "mail: could not send email 1: 554 5.7.1 rejected\n5.7.1 spam"},
        {"ehlo refused twice", GoodServer().Set("EHLO", {"502 no"}).Set("HELO", {"502 5.5.1 no either"}),
         "mail: could not send email 1: 502 5.5.1 no either"},
        {"auth 535", GoodServer().Set("EHLO", {"250-peer", "250 AUTH PLAIN"}).Set("AUTH", {"535 5.7.8 bad"}),
         "535 5.7.8 bad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtp server({c.rules});
        auto status = Send(Settings(server.Port()));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().Text(), c.error);
        const auto sessions = server.Sessions(1);
        // A refusal is an answer, unlike a lost connection, so one session is expected and no
        // second attempt.
        ASSERT_EQ(sessions.size(), 1u);
        // The connection still works after a refusal, so the client takes its leave with QUIT and
        // sends no RSET before it.
        EXPECT_EQ(sessions[0].back(), "QUIT");
        EXPECT_THAT(sessions[0], testing::Not(testing::Contains("RSET")));
    }
}

// The server has the whole mail and takes longer than the step limit
// (1.2 times it, as 12 s against 10 s) to accept it: one delivery, no error.
TEST(ScriptedPeer, SlowFinalReplyWithinItsLimitIsASuccess) {
    const auto settings = Settings(0);
    Rules r = GoodServer();
    // 300 ms * 6 / 5 is 360 ms: over the step limit and far below the 1500 ms for the final reply.
    // The multiplication must come first, because 6 / 5 alone is 1 in whole numbers.
    r.Slow("DATA-END", settings.Timeout * 6 / 5);
    ScriptedSmtp server({r});
    auto status = Send(Settings(server.Port()));
    ASSERT_TRUE(status) << status.error().Text();
    const auto sessions = server.Sessions(1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].back(), "QUIT");
}

TEST(ScriptedPeer, FinalReplyThatNeverComesFailsAfterItsLimit) {
    ScriptedSmtp server({GoodServer().Set("DATA-END", {}, Act::Stall)});
    const auto settings = Settings(server.Port());
    const auto start = std::chrono::steady_clock::now();
    auto status = Send(settings);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().Text(), MatchesRegex("mail: could not send email 1: " + timeoutPattern));
    // The lower bound shows that the longer limit was used: under the step limit the client would
    // have given up after about 300 ms.
    EXPECT_GE(took, settings.FinalReplyTimeout);
    EXPECT_LT(took, settings.FinalReplyTimeout + 5s);
    // No retry here: the server has had the whole mail and may have accepted it, so sending it
    // again could deliver it twice.
    EXPECT_EQ(server.Sessions(1).size(), 1u);
}

// A server that stops taking the mail's bytes in: the write that makes no
// progress fails after the step limit (the mail is larger than what the
// socket buffers on both sides hold, about 3 MB on loopback).
TEST(ScriptedPeer, StalledWriteFails) {
    Rules r = GoodServer();
    // The server answers DATA with 354 and then reads nothing for three seconds, so the buffers
    // fill up and the client's write comes to a halt.
    r.Slow("DATA-BODY", 3s);
    ScriptedSmtp server({r});
    const auto settings = Settings(server.Port());
    const auto start = std::chrono::steady_clock::now();
    // 8u << 20 is 8388608 bytes, more than twice what the buffers hold.
    auto status = Send(settings, 8u << 20);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().Text(),
                MatchesRegex("mail: could not send email 1: write tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: "
                             "i/o timeout"));
    // The failure must come before the server wakes up and reads again, so it can only stem from
    // the client's own limit.
    EXPECT_LT(took, 3s);
}

}  // namespace
