// SMTP reply lines, EHLO extensions and the base64/CRAM-MD5 helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/detail/smtp_client.hpp"
#include "mail/detail/smtp_reply.hpp"

namespace {

using mail::smtp::Reply;
using mail::smtp::ReplyReader;

// Feeds the lines and returns the first outcome, or nothing.
std::optional<base::Result<Reply>> FeedAll(const std::vector<std::string>& lines) {
    ReplyReader reader;
    for (const auto& line : lines) {
        // An empty result means the reader waits for more lines. The first outcome, a reply or an
        // error, ends the loop, and lines after it are not fed.
        if (auto done = reader.Feed(line)) {
            return done;
        }
    }
    return std::nullopt;
}

// The text is the code, a blank and the lines joined by LF, so the code appears once even for a
// reply of several lines.
struct ReplyCase {
    std::vector<std::string> lines;
    int code;
    std::string text;
};

TEST(Reply, ParsesSingleAndMultiLineReplies) {
    // A line inside a reply that lacks the reply's own code is kept whole as text: "550 other
    // code" neither ends the reply nor changes its code from 250.
    const std::vector<ReplyCase> cases = {
        {{"250 ok"}, 250, "250 ok"},
        {{"250"}, 250, "250 "},
        {{"221 2.0.0 bye bye"}, 221, "221 2.0.0 bye bye"},
        {{"250-fake.example", "250-8BITMIME", "250 AUTH PLAIN"}, 250, "250 fake.example\n8BITMIME\nAUTH PLAIN"},
        {{"535-5.7.8 authentication", "535 5.7.8 failed"}, 535, "535 5.7.8 authentication\n5.7.8 failed"},
        {{"250-first", "garbage line", "250 last"}, 250, "250 first\ngarbage line\nlast"},
        {{"250-first", "550 other code", "250 last"}, 250, "250 first\n550 other code\nlast"},
    };
    for (const auto& c : cases) {
        auto done = FeedAll(c.lines);
        ASSERT_TRUE(done);
        ASSERT_TRUE(*done) << (*done).error().Text();
        EXPECT_EQ((*done)->Code, c.code);
        EXPECT_EQ((*done)->Text(), c.text);
    }
}

TEST(Reply, RefusesMalformedAndOversizedReplies) {
    // Too short, no digits, a fourth digit where the separator belongs, codes too high or too low,
    // and a separator that is neither blank nor hyphen.
    for (const std::string line : {"", "25", "ok", "2500 x", "650 x", "099 x", "25a x", "250_x"}) {
        auto done = FeedAll({line});
        ASSERT_TRUE(done) << line;
        EXPECT_FALSE(*done) << line;
    }
    auto tooLong = FeedAll({"250 " + std::string(mail::smtp::MaxReplyLine, 'x')});
    ASSERT_TRUE(tooLong);
    ASSERT_FALSE(*tooLong);
    EXPECT_EQ(tooLong->error().Text(), "smtp: reply line too long");

    // Each line has the hyphen that announces another one, so only the line limit can end this
    // reply.
    std::vector<std::string> many(mail::smtp::MaxReplyLines + 5, "250-more");
    auto tooMany = FeedAll(many);
    ASSERT_TRUE(tooMany);
    ASSERT_FALSE(*tooMany);
    EXPECT_EQ(tooMany->error().Text(), "smtp: reply has too many lines");
}

TEST(Reply, ReaderIsReusableAfterEachReply) {
    ReplyReader reader;
    // No result yet, as the reply is still open. The later "354 go" then shows that neither the
    // code nor the lines of the first reply are carried over.
    EXPECT_FALSE(reader.Feed("250-a"));
    auto first = reader.Feed("250 b");
    ASSERT_TRUE(first && *first);
    auto second = reader.Feed("354 go");
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->Text(), "354 go");
}

TEST(Reply, ExtensionsOfEhlo) {
    // The first line is the server's greeting and the empty last line names nothing, which leaves
    // four extensions. Names are stored in upper case, and the double blank in AUTH yields no
    // empty item.
    Reply ehlo{250, {"fake.example greets you", "8bitmime", "AUTH PLAIN  LOGIN CRAM-MD5", "SIZE 1000", "STARTTLS", ""}};
    const auto ext = mail::smtp::ParseExtensions(ehlo);
    EXPECT_EQ(ext.size(), 4u);
    EXPECT_TRUE(ext.contains("8BITMIME"));
    EXPECT_EQ(ext.at("SIZE"), "1000");
    EXPECT_EQ(ext.at("STARTTLS"), "");
    EXPECT_FALSE(ext.contains("FAKE.EXAMPLE"));
    EXPECT_THAT(mail::smtp::AuthItems(ext), testing::ElementsAre("PLAIN", "LOGIN", "CRAM-MD5"));
    EXPECT_TRUE(mail::smtp::AuthItems({}).empty());
}

TEST(Base64, RoundTripsAndRefusesInvalidText) {
    using mail::Base64Decode;
    using mail::Base64Encode;
    // The length of 10 is given because the text begins with a NUL, at which a plain literal would
    // end.
    for (const std::string& text : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                                   std::string("\0user\0pass", 10), std::string("Username:")}) {
        EXPECT_EQ(Base64Decode(Base64Encode(text)), text);
    }
    EXPECT_EQ(Base64Encode("Username:"), "VXNlcm5hbWU6");
    // Wrong lengths, padding in the middle, characters outside the alphabet, and data that goes on
    // after the padding.
    for (const char* bad : {"abc", "a=bc", "YQ=", "Y Q==", "not*base64", "YQ==YQ=="}) {
        EXPECT_FALSE(Base64Decode(bad)) << bad;
    }
}

}  // namespace
