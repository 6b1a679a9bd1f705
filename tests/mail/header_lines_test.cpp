// The composer's header and part bytes as mail servers and readers take
// them: lines holding encoded-words within 76 characters, encoded-words cut
// at blanks, values that do not fit beginning a new line, display names in
// obsolete syntax quoted, no line over 998 octets, and parts that end as
// their text does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/address.hpp"
#include "mail/detail/encoding.hpp"
#include "mail/message.hpp"

namespace {

std::string write(const mail::Message& m) {
    std::string out;
    m.WriteTo(out, std::chrono::system_clock::time_point{});
    return out;
}

// The physical lines of field `name` (without CRLF).
std::vector<std::string> fieldLines(const std::string& mail, const std::string& name) {
    std::vector<std::string> lines;
    std::size_t at = mail.find("\r\n" + name + ":");
    if (at == std::string::npos) return lines;
    at += 2;
    for (;;) {
        const std::size_t end = mail.find("\r\n", at);
        lines.push_back(mail.substr(at, end - at));
        at = end + 2;
        if (mail.compare(at, 1, " ") != 0) break;
    }
    return lines;
}

// The encoded-words of a field's lines, in order.
std::vector<std::string> wordsOf(const std::vector<std::string>& lines) {
    std::vector<std::string> words;
    for (const auto& line : lines) {
        for (std::size_t at = 0; (at = line.find("=?", at)) != std::string::npos;) {
            const std::size_t end = line.find("?=", at + 10);
            words.push_back(line.substr(at, end + 2 - at));
            at = end + 2;
        }
    }
    return words;
}

std::string decoded(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) {
        const auto d = mail::encoding::DecodeEncodedWord(w);
        EXPECT_TRUE(d) << w;
        if (d) text += *d;
    }
    return text;
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::string juergen = "Anmeldung f\xc3\xbcr J\xc3\xbcrgen M\xc3\xbcller aus \xc3\x9c"
                            "berlingen: \xc3\x9c"
                            "berwachung der Sicherheitspr\xc3\xbc"
                            "fung ergab eine neue Anmeldung";

// A display name of the same kind (no colon, so an address can hold it).
const std::string team = "Sicherheitspr\xc3\xbc" "fung der Anmeldungen f\xc3\xbcr J\xc3\xbcrgen M\xc3\xbcller aus \xc3\x9c" "berlingen";

struct WordsCase {
    std::string name;   // field
    std::string value;  // as set
    std::string text;   // what the encoded-words decode to
};

void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name << ": " << c.value.substr(0, 40); }

class EncodedLines : public ::testing::TestWithParam<WordsCase> {};

// Every line holding an encoded-word is at most 76 characters, the first
// one included, whatever the field name leaves; each word is whole UTF-8
// and the words give the text back.
TEST_P(EncodedLines, AtMost76CharactersFromTheFirstLineOn) {
    const auto& c = GetParam();
    mail::Message m;
    m.SetHeader(c.name, {c.value});
    const auto lines = fieldLines(write(m), c.name);
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_LE(line.size(), 76u) << line;
    const auto words = wordsOf(lines);
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(decoded(words), c.text);
    for (const auto& w : words) EXPECT_TRUE(mail::encoding::ValidUTF8(*mail::encoding::DecodeEncodedWord(w))) << w;
    // The first line is used: its word takes what the name leaves.
    EXPECT_GT(lines[0].size(), 76u - 12u) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Table, EncodedLines,
    ::testing::Values(WordsCase{"Subject", juergen, juergen},
                      WordsCase{"Subject", repeat("\xc3\xbc", 100), repeat("\xc3\xbc", 100)},
                      WordsCase{"Subject", repeat("\xf0\x9f\x94\x92", 40), repeat("\xf0\x9f\x94\x92", 40)},
                      WordsCase{"X-Original-Subject-Of-The-Alert", "Schlo\xc3\x9f\x01" + juergen,
                                "Schlo\xc3\x9f\x01" + juergen},
                      WordsCase{"From", team + " <alerts@example.com>", team},
                      WordsCase{"To", "\xc3\x9c" + repeat("x", 200) + " <j@example.com>",
                                "\xc3\x9c" + repeat("x", 200)}));

// The subject: the first word fits "Subject: ", and the words end
// at blanks, so no reader shows "Überwach ung".
TEST(EncodedWords, EndAtBlanks) {
    mail::Message m;
    m.SetHeader("Subject", {juergen});
    EXPECT_EQ(fieldLines(write(m), "Subject"),
              (std::vector<std::string>{
                  "Subject: =?UTF-8?q?Anmeldung_f=C3=BCr_J=C3=BCrgen_M=C3=BCller_aus_?=",
                  " =?UTF-8?q?=C3=9Cberlingen=3A_=C3=9Cberwachung_der_Sicherheitspr=C3=BCfung?=",
                  " =?UTF-8?q?_ergab_eine_neue_Anmeldung?=",
              }));
    // A word that its line cannot hold whole begins the next line rather
    // than leave a piece of it behind; only a word longer than a line is
    // cut between characters.
    const struct {
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"New sign-in for Zo\xc3\xab Firefox Bcc: evil@example.com",
         {"=?UTF-8?q?New_sign-in_for_Zo=C3=AB_Firefox_Bcc=3A_?=", "=?UTF-8?q?evil=40example=2Ecom?="}},
        {"\xc3\x9c" "berwachung", {"=?UTF-8?q?=C3=9Cberwachung?="}},
        {repeat("\xc3\x9c", 12), {"=?UTF-8?q?" + repeat("=C3=9C", 9) + "?=", "=?UTF-8?q?" + repeat("=C3=9C", 3) + "?="}},
    };
    for (const auto& c : cases) {
        m.SetHeader("Subject", {c.text});
        EXPECT_EQ(wordsOf(fieldLines(write(m), "Subject")), c.words) << c.text;
    }
}

// A value that does not fit in what its line leaves begins the next line:
// every line of an address list stays within 76 characters while each
// address does.
TEST(FoldedLists, EachAddressBeginsALineWhereItDoesNotFit) {
    const std::vector<std::string> cc = {
        "\"audit@example.com\" <audit@example.com>",
        "\"Security Operations Centre, Fjordbyte\" <soc-oncall@fjordbyte.example>",
        "\"ops@example.com\" <ops@example.com>",
        "\"a-rather-long-mailbox-name@departments.fjordbyte.example\" <x@example.com>",
    };
    mail::Message m;
    m.SetHeader("Cc", cc);
    const auto lines = fieldLines(write(m), "Cc");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Cc: \"audit@example.com\" <audit@example.com>,",
                         " \"Security Operations Centre, Fjordbyte\" <soc-oncall@fjordbyte.example>,",
                         " \"ops@example.com\" <ops@example.com>,",
                         " \"a-rather-long-mailbox-name@departments.fjordbyte.example\" <x@example.com>",
                     }));
    // Names given as encoded-words, as the sender gives non-ASCII copy
    // names, are sized for their line too.
    mail::Message words;
    words.SetAddresses("Cc", {mail::Mailbox{"\"audit@example.com\" <audit@example.com>", {"audit@example.com", "audit@example.com"}},
                              mail::Mailbox{mail::FormatAddress({team, "j@example.com"}), {team, "j@example.com"}}});
    const auto wordLines = fieldLines(write(words), "Cc");
    for (const auto& line : wordLines) EXPECT_LE(line.size(), 76u) << line;
    EXPECT_EQ(wordLines.front(), "Cc: \"audit@example.com\" <audit@example.com>,");
    EXPECT_TRUE(wordLines.back().ends_with("?= <j@example.com>")) << wordLines.back();
    EXPECT_EQ(decoded(wordsOf(wordLines)), team);
}

// A display name in obsolete syntax (periods outside quotes) or given as
// encoded-words is written anew; everything else as given.
TEST(AddressForms, ObsoleteNamesAreQuotedOthersStayAsGiven) {
    const struct {
        std::string given, written;
    } cases[] = {
        {"Fjordbyte Sec. Dept. <security@fjordbyte.example>", "\"Fjordbyte Sec. Dept.\" <security@fjordbyte.example>"},
        {"J. R. Smith <j@example.com>", "\"J. R. Smith\" <j@example.com>"},
        {"Dept.\"of\" Security <d@example.com>", "\"Dept. of Security\" <d@example.com>"},
        {"=?UTF-8?q?J=C3=B6rg?= <j@example.com>", "=?UTF-8?q?J=C3=B6rg?= <j@example.com>"},
        {"=?ISO-8859-1?q?J=F6rg_?= <j@example.com>", "=?UTF-8?q?J=C3=B6rg_?= <j@example.com>"},
        // As given: quoted, in a comment, no periods, no name, unknown charset.
        {"\"Fjordbyte Sec. Dept.\" <security@fjordbyte.example>", "\"Fjordbyte Sec. Dept.\" <security@fjordbyte.example>"},
        {"security@fjordbyte.example (Sec. Dept.)", "security@fjordbyte.example (Sec. Dept.)"},
        {"Fjordbyte Security <security@fjordbyte.example>", "Fjordbyte Security <security@fjordbyte.example>"},
        {"first.last@example.com", "first.last@example.com"},
        {"=?KOI8-R?q?=F0?= <k@example.com>", "=?KOI8-R?q?=F0?= <k@example.com>"},
    };
    for (const std::string field : {"From", "To", "Cc"}) {
        for (const auto& c : cases) {
            mail::Message m;
            m.SetHeader("From", {"alerts@example.com"});
            m.SetHeader(field, {c.given});
            const auto lines = fieldLines(write(m), field);
            ASSERT_EQ(lines.size(), 1u) << c.given;
            EXPECT_EQ(lines[0], field + ": " + c.written) << c.given;
            // Still an address with the same addr-spec.
            const auto before = mail::ParseAddress(c.given);
            const auto after = mail::ParseAddress(c.written);
            ASSERT_TRUE(before && after) << c.written;
            EXPECT_EQ(after->Address, before->Address);
            // Written again, the written form stays as it is.
            m.SetHeader(field, {c.written});
            EXPECT_EQ(fieldLines(write(m), field), lines);
        }
    }
}

std::string thousand(char c) { return std::string(1000, c); }

// No header line over 998 octets: an ASCII name or comment folds only at
// its blanks, so one of 1,000 characters without a blank makes the address
// unwritable (and the envelope refuses it, so it is never sent); a name
// with blanks, or one that is not ASCII, folds and is written.
TEST(LongLines, AnAddressThatNoLineCanHoldIsNotWritable) {
    const struct {
        std::string address;
        bool writable;
    } cases[] = {
        {thousand('A') + " <alice@example.com>", false},
        {"alice@example.com (" + thousand('A') + ")", false},
        {"\"" + thousand('A') + "\" <alice@example.com>", false},
        {thousand('A') + ".B <alice@example.com>", false},
        {repeat("Aaaaaaaaa ", 100) + "<alice@example.com>", true},
        {"\xc3\x9c" + thousand('A') + " <alice@example.com>", true},
        {std::string(900, 'a') + "@example.com", true},
        {std::string(990, 'a') + "@example.com", false},
        {"Alice <alice@example.com>", true},
    };
    for (const std::string field : {"To", "From", "Cc"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(field + ": " + c.address.substr(0, 30) + " (" + std::to_string(c.address.size()) + ")");
            auto parsed = mail::ParseAddress(c.address);
            ASSERT_TRUE(parsed) << parsed.error().Text();
            const mail::Mailbox box{c.address, *parsed};
            const auto writable = mail::Writable(field, box);
            EXPECT_EQ(writable.has_value(), c.writable);
            mail::Message m;
            m.SetHeader("From", {"alerts@example.com"});
            m.SetAddresses(field, {box});
            const auto envelope = mail::EnvelopeOf(m);
            EXPECT_EQ(envelope.has_value(), c.writable);
            if (!c.writable) {
                EXPECT_TRUE(writable.error().Text().starts_with("mail: \"" + field + "\" would have a line of "))
                    << writable.error().Text();
                EXPECT_TRUE(writable.error().Text().ends_with(" octets, over the 998 a header line may have"));
                ASSERT_FALSE(envelope);
                EXPECT_TRUE(envelope.error().Text().ends_with(writable.error().Text()));
                continue;
            }
            for (const auto& line : fieldLines(write(m), field)) EXPECT_LE(line.size(), mail::MaxHeaderLine);
        }
    }
    EXPECT_EQ(mail::Writable("From", {thousand('A') + " <a@example.com>", {thousand('A'), "a@example.com"}}).error().Text(),
              "mail: \"From\" would have a line of 1008 octets, over the 998 a header line may have");
}

// RFC 2046 section 5.1.1: the CRLF before a delimiter belongs to the
// delimiter. Each part is its text as rendered, its last line break
// included, and the text part of 789 bytes arrives as 789.
TEST(Parts, EndAsTheirTextDoes) {
    const std::string boundary = "--" + std::string(mail::Message::AlternativeBoundary);
    const struct {
        std::string text, encoded;
    } cases[] = {
        {"Hello\n", "Hello\r\n"},
        {"Hello\nbye\n", "Hello\r\nbye\r\n"},
        {"Hello", "Hello"},
        {"trailing blank ", "trailing blank=20"},
        {"two breaks\n\n", "two breaks\r\n\r\n"},
        {"", ""},
        {std::string(788, 'x') + "\n", std::string(75, 'x') + "=\r\n"},
    };
    for (const auto& c : cases) {
        mail::Message m;
        m.SetBody("text/html", c.text);
        m.SetText(c.text);
        const std::string mail = write(m);
        const std::string partHeader = "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
        const std::size_t text = mail.find(partHeader, mail.find("Content-Type: text/plain")) + partHeader.size();
        const std::size_t next = mail.find("\r\n" + boundary + "\r\nContent-Type: text/html", text);
        ASSERT_NE(next, std::string::npos) << mail;
        const std::string content = mail.substr(text, next - text);
        EXPECT_TRUE(content.starts_with(c.encoded)) << content;
        const std::size_t html = mail.find(partHeader, next) + partHeader.size();
        const std::size_t end = mail.find("\r\n" + boundary + "--\r\n", html);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(mail.substr(html, end - html), content);
        EXPECT_TRUE(mail.ends_with("\r\n" + boundary + "--\r\n"));
        if (c.text.size() > 100) {
            EXPECT_TRUE(content.ends_with("x\r\n")) << content;
            EXPECT_EQ(content.size(), 788u + 10u /* soft breaks */ * 3u + 2u);
        }
    }
}

}  // namespace
