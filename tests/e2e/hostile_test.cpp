// Hostile event data through the real service: the mail shows it escaped,
// never as markup, and it never adds a header field, a recipient or an SMTP
// command.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {
namespace {

// Each case travels one path: its fields are put into a JSON event, published to the running
// service, and the mail that comes out is compared with expectations written by hand beside the
// input. This template places the values in three HTML contexts, since each needs different
// escaping: element text, a quoted attribute and a link target. The expected body in the first
// test repeats this markup, so the two must change together.
const std::string hostileTemplate =
    "<p>{{.Login.User.Name}}</p>\n"
    "<p title=\"{{.Agent}}\">{{.Login.User.Username}}</p>\n"
    "<a href=\"{{.From}}\">origin</a>\n"
    "<p>{{.Login.User.Email}}</p>\n";

// Filled by position in the case table, so the order of the members matters: five raw inputs, the
// same five as the body shows them, then the addressing. The shown values are literals instead of
// being computed, which keeps the test independent of any escaping code.
struct Hostile {
    std::string Name;   // what the case is about
    int UserId;         // 0: unidentified, default receivers
    std::string UserName, Username, Email, Agent, From;
    // What the body must show for each of them.
    std::string ShownName, ShownUsername, ShownEmail, ShownAgent, ShownFrom;
    // The whole To value, display names included, while Rcpt holds bare envelope addresses in the
    // order the server accepted them.
    std::string To;
    std::vector<std::string> Rcpt;
};

const std::string defaultTo = "Security Team <security@example.com>, ops@example.com";
// The two receivers come first, then the configured copies "audit" and "ops"; "ops" is already a
// receiver, so it appears only once.
const std::vector<std::string> defaultRcpt = {"security@example.com", "ops@example.com", "audit@example.com"};

std::vector<Hostile> cases() {
    // If the dots were not stuffed, the first lone dot would end DATA and the rest would be read
    // as SMTP commands.
    const std::string smuggle =
        "x\r\n.\r\nMAIL FROM:<evil@example.com>\r\nRCPT TO:<evil@example.com>\r\nDATA\r\nSubject: smuggled\r\n\r\n"
        "hi\r\n.\r\nQUIT\r\n";
    // Only the angle brackets differ from the input; the lone dots stay, because the server takes
    // the stuffing off again.
    const std::string smuggleShown =
        "x\r\n.\r\nMAIL FROM:&lt;evil@example.com&gt;\r\nRCPT TO:&lt;evil@example.com&gt;\r\nDATA\r\n"
        "Subject: smuggled\r\n\r\nhi\r\n.\r\nQUIT\r\n";
    std::string big, bigShown;
    // Each round adds 11 raw bytes, so the loop stops after 95,326 rounds at 1,048,586 bytes, just
    // over 1 MiB; every round needs 35 bytes once escaped.
    while (big.size() < (1u << 20)) {
        big += "<i>\"x\"&</i>";
        bigShown += "&lt;i&gt;&#34;x&#34;&amp;&lt;/i&gt;";
    }
    // A user id of 42 with a usable address mails that user, with both copy addresses behind; an
    // unusable address or id 0 falls back to the default receivers. "#ZgotmplZ" is what Go's
    // html/template writes in place of a URL with an unsafe scheme. Strings containing NUL carry
    // an explicit length, as a plain literal would be cut at the NUL, and literals are split after
    // "\xff" so that the following "B" is not read as another hex digit.
    return {
        {"Markup", 42, "<script>alert(\"x\")</script>", "O'Brien & <b>", "alice@example.com",
         "\" onmouseover=\"alert(1)", "javascript:alert(document.cookie)",
         "&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;", "O&#39;Brien &amp; &lt;b&gt;", "alice@example.com",
         "&#34; onmouseover=&#34;alert(1)", "#ZgotmplZ", "alice@example.com",
         {"alice@example.com", "audit@example.com", "ops@example.com"}},
        {"UrlSchemes", 42, "n", "u", "alice@example.com", "a", " JaVaScRiPt:alert(1)", "n", "u",
         "alice@example.com", "a", "#ZgotmplZ", "alice@example.com",
         {"alice@example.com", "audit@example.com", "ops@example.com"}},
        {"UrlQuotes", 42, "n", "u", "alice@example.com", "a", "https://example.com/a b\"c", "n", "u",
         "alice@example.com", "a", "https://example.com/a%20b%22c", "alice@example.com",
         {"alice@example.com", "audit@example.com", "ops@example.com"}},
        {"HeaderInjectionInEmail", 42, "Eve\r\nX-Injected: 1", "u", "victim@example.com\r\nBcc: evil@example.com",
         "a\r\nX-Agent: 1", "f", "Eve\r\nX-Injected: 1", "u", "victim@example.com\r\nBcc: evil@example.com",
         "a\r\nX-Agent: 1", "f", defaultTo, defaultRcpt},
        {"EnvelopeInjectionInEmail", 42, "n", "u", "victim@example.com>\r\nRCPT TO:<evil@example.com", "a", "f",
         "n", "u", "victim@example.com&gt;\r\nRCPT TO:&lt;evil@example.com", "a", "f", defaultTo, defaultRcpt},
        {"FoldedQuotedEmail", 42, "n", "u", "\"a\r\n DATA\"@example.com", "a", "f", "n", "u",
         "&#34;a\r\n DATA&#34;@example.com", "a", "f", defaultTo, defaultRcpt},
        {"TwoAddressesInEmail", 42, "n", "u", "victim@example.com, evil@example.com", "a", "f", "n", "u",
         "victim@example.com, evil@example.com", "a", "f", defaultTo, defaultRcpt},
        {"LoneDotSmuggling", 0, smuggle, "u\n.\nQUIT\n", "e", "a", "f", smuggleShown, "u\n.\nQUIT\n", "e", "a", "f",
         defaultTo, defaultRcpt},
        {"BareCrAndLfDots", 0, "a\r.\rb", "c\n..\nd", "e", "a", "f", "a\r.\rb", "c\n..\nd", "e", "a", "f", defaultTo,
         defaultRcpt},
        {"InvalidUtf8", 42, "A\xff" "B", "\xc3(", "alice@example.com", "\xed\xa0\x80", "f",
         "A\xef\xbf\xbd" "B", "\xef\xbf\xbd(", "alice@example.com", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "f",
         "alice@example.com", {"alice@example.com", "audit@example.com", "ops@example.com"}},
        {"NulAndLineSeparator", 42, std::string("\0<\xe2\x80\xa8>", 6), "u",
         std::string("\"a\0b\"@example.com", 17), "a", "f", "\xef\xbf\xbd&lt;\xe2\x80\xa8&gt;", "u",
         std::string("&#34;a\xef\xbf\xbd" "b&#34;@example.com"), "a", "f", defaultTo, defaultRcpt},
        // A name or comment of 1,000 characters without a blank: no header
        // line could hold the address, so it is not usable and the default
        // receivers get the alert (it once stopped the service at every
        // delivery with the server's "500 Line too long").
        {"DisplayNameOf1000Characters", 42, "n", "u", std::string(1000, 'N') + " <victim@example.com>", "a", "f",
         "n", "u", std::string(1000, 'N') + " &lt;victim@example.com&gt;", "a", "f", defaultTo, defaultRcpt},
        {"CommentOf1000Characters", 42, "n", "u", "victim@example.com (" + std::string(1000, 'C') + ")", "a", "f",
         "n", "u", "victim@example.com (" + std::string(1000, 'C') + ")", "a", "f", defaultTo, defaultRcpt},
        {"OneMebibyteField", 42, big, "u", "alice@example.com", "a", "f", bigShown, "u", "alice@example.com", "a",
         "f", "alice@example.com", {"alice@example.com", "audit@example.com", "ops@example.com"}},
    };
}

// Only the strings go through JsonQuote, which leaves invalid UTF-8 as it is, so those bytes reach
// the service unchanged. The id is written as a bare number.
std::string eventFor(const Hostile& h) {
    return R"({"agent": )" + JsonQuote(h.Agent) + R"(, "from": )" + JsonQuote(h.From) +
           R"(, "login": {"user": {"id": )" + std::to_string(h.UserId) + R"(, "name": )" + JsonQuote(h.UserName) +
           R"(, "username": )" + JsonQuote(h.Username) + R"(, "email": )" + JsonQuote(h.Email) + "}}}";
}

class E2EHostile : public Test {};

TEST_F(E2EHostile, DataIsShownEscapedAndNeverChangesTheMailOrTheDialogue) {
    Prepare();
    // A fatal assertion inside a helper returns only from that helper, so the test has to stop
    // itself here.
    ASSERT_FALSE(HasFatalFailure());
    // Writing KIND.html also removes the shipped KIND.txt, so each mail has a single HTML body
    // that can be decoded directly below.
    for (const std::string kind : {"success", "wrongpass", "unidentified"}) WriteTemplate(kind + ".html", hostileTemplate);
    Start();
    ASSERT_FALSE(HasFatalFailure());

    const auto all = cases();
    // Counts from 1 and serves as both mail and connection number, which works because each case
    // yields exactly one mail on its own connection.
    int n = 0;
    for (const auto& h : all) {
        SCOPED_TRACE(h.Name);
        ++n;
        PublishOrFail("login.err", eventFor(h));
        // Dropped addresses are logged; whatever else, the message is processed.
        for (int i = 0; i < 3; ++i) {
            // At most two lines may come before "message processed": one about the user and one
            // about a dropped address.
            const auto message = NextMessage();
            if (message == "message processed") break;
            EXPECT_TRUE(message.starts_with("user ") || message.starts_with("email: '")) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos);
            EXPECT_EQ(message.find('\r'), std::string::npos);
        }
        auto mail = catcher->WaitMail(n, 15s);
        // Fatal on purpose: without this mail, the numbers of all later cases would be off by one.
        ASSERT_TRUE(mail.has_value()) << "no mail";

        EXPECT_EQ(mail->From, MailUser);
        EXPECT_EQ(mail->Rcpt, h.Rcpt);
        ExpectAlertFields(*mail, h.To);
        // 998 characters is the RFC 5322 limit for a line without its CRLF.
        for (const auto& line : mail->HeaderLines) EXPECT_LE(line.size(), 998u) << line.substr(0, 80);

        std::string error;
        const auto body = DecodeQuotedPrintable(mail->EncodedBody, error);
        ASSERT_TRUE(body.has_value()) << error;
        // Line breaks are normalised across the whole text, inserted values included: "a\r.\rb" is
        // expected as "a\r\n.\r\nb".
        const auto expected = WithCrlf("<p>" + h.ShownName + "</p>\n<p title=\"" + h.ShownAgent + "\">" +
                                       h.ShownUsername + "</p>\n<a href=\"" + h.ShownFrom + "\">origin</a>\n<p>" +
                                       h.ShownEmail + "</p>\n");
        // Compared as a bool so that a failure doesn't print, or try to diff, megabytes of text.
        if (h.Name == "OneMebibyteField") {
            EXPECT_EQ(body->size(), expected.size());
            EXPECT_TRUE(*body == expected) << "the 1 MiB field is not shown as expected";
        } else {
            EXPECT_EQ(*body, expected);
        }

        // DATA content is reduced to one "<data>" line, so any command that escaped from a body or
        // an address would show up as an extra line.
        EXPECT_EQ(Commands(catcher->Dialogue(n)), OneDelivery(h.Rcpt));
    }
    // The totals catch a surplus mail or connection that the checks by number would miss.
    EXPECT_EQ(catcher->MailCount(), static_cast<int>(all.size()));
    EXPECT_EQ(catcher->ConnectionCount(), static_cast<int>(all.size()));
    // Nothing ready and nothing unacknowledged means that every event was settled, not left for
    // redelivery.
    ExpectCounts({0, 0});
    StopWith(SIGTERM);
}

// A user address whose display name is not ASCII: only the name is
// word-encoded, so the field stays an address and the mail goes out.
TEST_F(E2EHostile, UserAddressWithANonAsciiDisplayNameIsMailed) {
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    WriteTemplate("wrongpass.html", "<p>{{.Login.User.Email}}</p>\n");
    Start();
    ASSERT_FALSE(HasFatalFailure());
    PublishOrFail("login.err", R"({"login": {"user": {"id": 42, "email": "\u00c9mile <emile@example.com>"}}})");
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message processed");
    const auto mail = catcher->WaitMail(1, 10s);
    ASSERT_TRUE(mail.has_value());
    // The user's address replaces the default receivers, so "ops" is here only as a copy and
    // follows "audit".
    EXPECT_EQ(mail->Rcpt, (std::vector<std::string>{"emile@example.com", "audit@example.com", "ops@example.com"}));
    for (const auto& field : mail->Fields) {
        if (field.Name != "To") continue;
        // Had the whole value been encoded, the address would no longer stand in plain text at the
        // end.
        EXPECT_TRUE(field.Value.ends_with(" <emile@example.com>")) << field.Value;
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and
        // pass the comparison.
        EXPECT_TRUE(std::all_of(field.Value.begin(), field.Value.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            << field.Value;
    }
    ExpectCounts({0, 0});
    StopWith(SIGTERM);
}

}  // namespace
}  // namespace e2e
