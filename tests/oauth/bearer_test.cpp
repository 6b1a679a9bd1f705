// AUTH XOAUTH2 / OAUTHBEARER over scripted replies: the initial responses,
// one renewal and retry after a refused token, the second refusal failing
// as a refused password does, and the RFC 4954 line limit.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "mail/base64.hpp"
#include "mail/detail/smtp_bearer.hpp"

namespace {

using mail::smtp::BearerMechanism;

TEST(Bearer, InitialResponsesAndTheChoiceOfMechanism) {
    // The expected text is split after \x01 because a hex escape takes in every hex digit that
    // follows: joined to "auth", its a would be read as part of the escape and give 0x1a.
    EXPECT_EQ(mail::smtp::BearerResponse(BearerMechanism::XOAuth2, "a@example.com", "tok"),
              "user=a@example.com\x01" "auth=Bearer tok\x01\x01");
    // A comma separates the fields of this header, so the user name has its own commas and equals
    // signs written as =2C and =3D: a,b=c becomes a=2Cb=3Dc.
    EXPECT_EQ(mail::smtp::BearerResponse(BearerMechanism::OAuthBearer, "a,b=c@example.com", "tok"),
              "n,a=a=2Cb=3Dc@example.com,\x01" "auth=Bearer tok\x01\x01");
    // XOAUTH2 wins although it is listed last, and the lower-case name before it shows that the
    // order of the list does not decide.
    EXPECT_EQ(mail::smtp::ChooseBearer({"LOGIN", "oauthbearer", "XOAUTH2"}), BearerMechanism::XOAuth2);
    EXPECT_EQ(mail::smtp::ChooseBearer({"PLAIN", "OAUTHBEARER"}), BearerMechanism::OAuthBearer);
    EXPECT_EQ(mail::smtp::ChooseBearer({"PLAIN", "LOGIN"}), std::nullopt);
}

// A scripted server: each command line recorded, each answered by the next
// reply in turn.
struct Script {
    // Used up from the front, one for each line sent.
    std::deque<mail::smtp::Reply> Replies;
    std::vector<std::string> Lines;
    // The returned function holds a pointer to this Script, so the Script must outlive it. The
    // line is copied into Lines because a string_view need not stay valid after the call. Once the
    // replies run out, the next command gets an Eof error, so a client that sends more than the
    // script expects fails instead of waiting.
    mail::smtp::Exchange Exchange() {
        return [this](std::string_view line) -> base::Result<mail::smtp::Reply> {
            Lines.emplace_back(line);
            if (Replies.empty()) return base::Fail(base::ErrorKind::Eof, "EOF");
            // A copy, since pop_front destroys the element that front refers to.
            auto reply = Replies.front();
            Replies.pop_front();
            return reply;
        };
    }
};

mail::smtp::Reply reply(int code, std::string text) { return {code, {std::move(text)}}; }

// Each case gives the server's replies and what must follow from them. A 535 leads to one more try
// with a renewed token, whether or not a 334 challenge came first. A 454 ends the sign-in at once,
// and so does the second 535.
TEST(Bearer, ARefusedTokenIsRenewedOnceAndTriedAgain) {
    const std::string challenge = mail::Base64Encode(R"({"status":"401","schemes":"bearer"})");
    const struct {
        const char* Name;
        BearerMechanism M;
        std::vector<mail::smtp::Reply> Replies;
        std::vector<bool> Asked;  // renew flags the token source saw
        std::string Error;       // empty: authenticated
        std::string Answer;       // the client's answer to the error challenge
    } cases[] = {
        {"accepted", BearerMechanism::XOAuth2, {reply(235, "2.7.0 ok")}, {false}, "", ""},
        {"renewed after the error challenge", BearerMechanism::XOAuth2,
         {reply(334, challenge), reply(535, "5.7.8 expired"), reply(235, "2.7.0 ok")}, {false, true}, "", ""},
        {"OAUTHBEARER answers the challenge with ^A", BearerMechanism::OAuthBearer,
         {reply(334, challenge), reply(535, "5.7.8 expired"), reply(235, "2.7.0 ok")}, {false, true}, "", "AQ=="},
        {"a plain 535 renews too", BearerMechanism::XOAuth2, {reply(535, "5.7.3 Authentication unsuccessful"), reply(235, "ok")},
         {false, true}, "", ""},
        {"refused twice", BearerMechanism::XOAuth2,
         {reply(334, challenge), reply(535, "5.7.8 bad"), reply(334, challenge), reply(535, "5.7.8 bad")},
         {false, true}, "535 5.7.8 bad", ""},
        {"another refusal is not retried", BearerMechanism::XOAuth2, {reply(454, "4.7.0 try later")}, {false},
         "454 4.7.0 try later", ""},
    };
    for (const auto& k : cases) {
        // The replies are copied into the script, which consumes them, while the table stays
        // unchanged. Lines starts empty.
        Script script{{k.Replies.begin(), k.Replies.end()}, {}};
        std::vector<bool> asked;
        mail::DialSettings settings;
        settings.Username = "a@example.com";
        // The two tokens differ, so the recorded lines show which one was sent: the first attempt
        // must carry stale, the one after a renewal fresh.
        settings.Bearer = [&](bool renew) -> base::Result<std::string> {
            asked.push_back(renew);
            return renew ? std::string("fresh") : std::string("stale");
        };
        const auto done = mail::smtp::AuthenticateBearer(script.Exchange(), k.M, settings);
        EXPECT_EQ(asked, k.Asked) << k.Name;
        if (k.Error.empty()) {
            EXPECT_TRUE(done) << k.Name << ": " << done.error().Text();
        } else {
            ASSERT_FALSE(done) << k.Name;
            EXPECT_EQ(done.error().Text(), k.Error) << k.Name;
            // The code is read from the first three characters of the expected text, so "535 5.7.8
            // bad" gives 535. An empty text never gets here, where stoi would throw on it.
            EXPECT_EQ(done.error().Code(), std::stoi(k.Error.substr(0, 3))) << k.Name;
        }
        ASSERT_FALSE(script.Lines.empty());
        const std::string first = "AUTH " + std::string(k.M == BearerMechanism::XOAuth2 ? "XOAUTH2 " : "OAUTHBEARER ") +
                                  mail::Base64Encode(mail::smtp::BearerResponse(k.M, "a@example.com", "stale"));
        EXPECT_EQ(script.Lines[0], first) << k.Name;
        // Only the cases that open with a challenge and go on to a second attempt. Their lines are
        // the first AUTH, the answer to the 334, then the second AUTH with the fresh token. The
        // plain 535 case has two replies and no challenge to answer, so it is left out.
        if (k.Replies.size() >= 3 && k.Replies[0].Code == 334) {
            EXPECT_EQ(script.Lines[1], k.Answer) << k.Name;
            EXPECT_NE(script.Lines[2].find(mail::Base64Encode(
                          mail::smtp::BearerResponse(k.M, "a@example.com", "fresh"))),
                      std::string::npos)
                << k.Name;
        }
    }
}

// Microsoft's tokens are about 1.5 KB, and the line may be 12,288 octets.
TEST(Bearer, TokensUpToTheLongestAuthLine) {
    // The response adds 33 octets to the token, base64 turns 3 octets into 4, and the command with
    // its line end adds 15. So 1500 gives a line of 2059 octets, 9150 gives 12259, just within the
    // limit, and 9300 gives 12459, which is over it.
    for (const std::size_t size : {1500u, 9150u, 9300u}) {
        Script script{{reply(235, "ok")}, {}};
        mail::DialSettings settings;
        settings.Username = "a@example.com";
        const std::string token(size, 'x');
        settings.Bearer = [&](bool) -> base::Result<std::string> { return token; };
        const auto done = mail::smtp::AuthenticateBearer(script.Exchange(), BearerMechanism::XOAuth2, settings);
        // The 2 stands for CR LF, which counts towards the limit but is not part of the line
        // handed to the exchange. That is why 2 is added to the recorded size below as well.
        const std::size_t line = std::string("AUTH XOAUTH2 ").size() +
                                 mail::Base64Encode(mail::smtp::BearerResponse(BearerMechanism::XOAuth2, "a@example.com", token)).size() + 2;
        if (line <= mail::smtp::MaxAuthLine) {
            EXPECT_TRUE(done) << size;
            ASSERT_EQ(script.Lines.size(), 1u);
            EXPECT_EQ(script.Lines[0].size() + 2, line);
        } else {
            // The length is checked before anything is sent: the server sees no line at all, and
            // its prepared reply stays unused.
            ASSERT_FALSE(done) << size;
            EXPECT_EQ(done.error().Text(), "smtp: the OAuth token makes an AUTH line longer than 12288 octets");
            EXPECT_TRUE(script.Lines.empty());
        }
    }
}

}  // namespace
