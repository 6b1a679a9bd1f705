// An SMTP server's own text in the stop cause: a multi-line refusal or an
// AUTH challenge that carries line breaks, a fake log line and terminal codes
// still makes exactly one log line, with those characters shown as escapes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "../net/support.hpp"
#include "harness.hpp"

namespace e2e {
namespace {

const std::string forged = "2000/01/01 00:00:00 message processed";

struct Forgery {
    std::string Name;
    std::vector<std::string> Ehlo;   // the reply to EHLO
    std::vector<std::string> Auth;   // the reply to AUTH (empty: not offered)
    std::vector<std::string> Mail;   // the reply to MAIL
    std::string Cause;               // the stop cause as the log shows it
};

void PrintTo(const Forgery& f, std::ostream* os) { *os << f.Name; }

std::string base64(const std::string& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::vector<Forgery> forgeries() {
    return {
        {"MultiLineRefusal",
         {"250-peer", "250 8BITMIME"},
         {},
         {"550-5.7.1 refused", "550-" + forged, "550 \x1b[2J\x1b]0;owned\x07\x1b[31mred\xc2\x9b"},
         R"(sender: can't send message. details:mail: could not send email 1: 550 5.7.1 refused\n)" + forged +
             R"(\n\x1b[2J\x1b]0;owned\x07\x1b[31mred\u009b)"},
        {"AuthChallenge",
         {"250-peer", "250 AUTH LOGIN"},
         {"334 " + base64("Username:\r\n" + forged + "\x1b[31m\\")},
         {"250 2.1.0 ok"},
         R"(sender: can't send message. details:mail: unexpected server challenge: Username:\r\n)" + forged +
             R"(\x1b[31m\\)"},
    };
}

// Serves each connection as the case says; refuses anything else.
void serve(nettest::Peer& peer, const Forgery& f) {
    const auto reply = [&](const std::vector<std::string>& lines) {
        for (const auto& l : lines)
            if (!peer.WriteLine(l)) return false;
        return true;
    };
    if (!peer.WriteLine("220 peer ESMTP")) return;
    while (auto line = peer.ReadLine()) {
        const std::string verb = line->substr(0, line->find_first_of(" :"));
        bool ok = true;
        if (verb == "EHLO") ok = reply(f.Ehlo);
        else if (verb == "AUTH") ok = reply(f.Auth);
        else if (verb == "MAIL") ok = reply(f.Mail);
        else if (verb == "QUIT") return (void)peer.WriteLine("221 bye");
        else ok = peer.WriteLine("501 5.5.4 no");
        if (!ok) return;
    }
}

class E2EForgedLog : public Test, public testing::WithParamInterface<Forgery> {};

TEST_P(E2EForgedLog, StopCauseStaysOneLine) {
    const auto& f = GetParam();
    nettest::ScriptServer server([&f](nettest::Peer& peer, int) { serve(peer, f); });
    Prepare({}, R"({"domains": [], "events": []})", server.Port());
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    PublishOrFail("login.err", R"({"login": {"user": {"id": 42, "email": "alice@example.com"}}})");
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage(R"(message with routing key "login.err" failed: delivery tag 1, redelivered false)");
    ExpectMessage("stop. cause: " + f.Cause);
    ExpectExit(2);  // and no line after it
    ExpectCounts({1, 0});
}

INSTANTIATE_TEST_SUITE_P(Service, E2EForgedLog, testing::ValuesIn(forgeries()),
                         [](const testing::TestParamInfo<Forgery>& p) { return p.param.Name; });

}  // namespace
}  // namespace e2e
