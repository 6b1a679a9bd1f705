// The token source: one fetch while the token is fresh, a new one from 80%
// of its lifetime on, one on request, and a failed fetch handed on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oauth/oauth.hpp"

namespace {

using namespace std::chrono_literals;

// Drives a TokenSource with a clock the test moves by hand and a fetch lambda it can count or make
// fail, then feeds fixed HTTP answers to ReadReply. Both lambdas capture by reference, so changing
// `now` or `refuse` after construction steers the source without any waiting. Current goes through
// the cached token and fetches when that is due, while Renew fetches at once; the numbered tokens
// t1, t2, t3 show which fetch an answer came from.
TEST(TokenSource, RenewsAtEightyPercentOfTheLifetimeAndOnRequest) {
    oauth::TokenSource::Clock::time_point now{};
    int fetched = 0;
    oauth::TokenSource source(
        [&]() -> base::Result<oauth::Token> {
            ++fetched;
            return oauth::Token{"t" + std::to_string(fetched), 100s};
        },
        [&] { return now; });
    EXPECT_EQ(source.Current(), "t1");
    now += 79s;
    EXPECT_EQ(source.Current(), "t1");
    now += 1s;  // 80 s of 100
    EXPECT_EQ(source.Current(), "t2");
    // t2 has age zero here, so only the explicit request can cause this fetch. Current then
    // answers t3, which shows that Renew replaces the cached token; the final count of 3 rules out
    // a hidden extra fetch.
    EXPECT_EQ(source.Renew(), "t3");
    EXPECT_EQ(source.Current(), "t3");
    EXPECT_EQ(fetched, 3);
}

TEST(TokenSource, AFailedFetchIsHandedOnAndTriedAgainNextTime) {
    oauth::TokenSource::Clock::time_point now{};
    bool refuse = false;
    oauth::TokenSource source(
        [&]() -> base::Result<oauth::Token> {
            if (refuse) return base::Fail("oauth: refused");
            return oauth::Token{"t", 10s};
        },
        [&] { return now; });
    ASSERT_EQ(source.Current(), "t");
    refuse = true;
    // 9 s lies past the renewal mark of 8 s (80% of 10 s) but before the expiry. The error is thus
    // handed on even though the old token has a second left.
    now += 9s;
    auto failed = source.Current();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), "oauth: refused");
    refuse = false;
    // The clock has not moved since the failure: the error is not kept, and the next call fetches
    // again.
    EXPECT_EQ(source.Current(), "t");
}

// The endpoint's answer: the token and its lifetime, or the provider's
// error and description with the URL; never more of the body.
TEST(TokenReply, TokenOrTheProvidersError) {
    const std::string url = "https://login.example/token";
    // A lifetime may come as a number or as a string of digits and counts as 3600 s when missing;
    // a fraction such as 1.5 is refused.
    const struct {
        long Status;
        std::string Body;
        std::string Token;  // empty: refused with Error
        long Seconds = 0;
        std::string Error = "";
    } cases[] = {
        {200, R"({"token_type":"Bearer","expires_in":3599,"access_token":"eyJ0"})", "eyJ0", 3599},
        {200, R"({"access_token":"a","expires_in":"3600"})", "a", 3600},
        {200, R"({"access_token":"a"})", "a", 3600},
        {401, R"({"error":"invalid_client","error_description":"AADSTS7000215: Invalid client secret provided."})", "", 0,
         "oauth: https://login.example/token refused the token request (HTTP 401): invalid_client: AADSTS7000215: "
         "Invalid client secret provided."},
        {400, R"({"error":"invalid_grant"})", "", 0,
         "oauth: https://login.example/token refused the token request (HTTP 400): invalid_grant"},
        {502, "<html>secret-looking page</html>", "", 0,
         "oauth: https://login.example/token refused the token request (HTTP 502): no OAuth error in the answer"},
        {200, R"({"token_type":"Bearer"})", "", 0, "oauth: https://login.example/token answered without an access_token"},
        {200, R"({"access_token":"a","token_type":"mac"})", "", 0,
         R"(oauth: https://login.example/token answered with a token of type "mac", not Bearer)"},
        {200, R"({"access_token":"a","expires_in":1.5})", "", 0,
         "oauth: https://login.example/token answered with an expires_in that is no number of seconds"},
    };
    for (const auto& k : cases) {
        auto token = oauth::ReadReply(url, k.Status, k.Body);
        if (k.Token.empty()) {
            ASSERT_FALSE(token) << k.Body;
            // The whole text is compared, so a piece of the 502 page slipping into the message
            // would fail the row.
            EXPECT_EQ(token.error().Text(), k.Error);
        } else {
            ASSERT_TRUE(token) << k.Body << ": " << token.error().Text();
            EXPECT_EQ(token->AccessToken, k.Token);
            EXPECT_EQ(token->ExpiresIn.count(), k.Seconds);
        }
    }
}

}  // namespace
