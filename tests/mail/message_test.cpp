// The composer: exact bytes of whole mails, header encoding and folding,
// the quoted-printable body, and the envelope.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "mail/detail/encoding.hpp"
#include "mail/message.hpp"

#include <fmt/format.h>

namespace {

using namespace std::chrono;

// The fixture sets the time zone and a default time, so the Date line is the same on every machine
// and whole mails can be compared byte for byte. The helpers read the written text itself, not the
// message object, so a test sees what would go on the wire.
class Compose : public ::testing::Test {
protected:
    void SetUp() override {
        // The C library reads TZ again at tzset, so the two calls belong together and in this
        // order. The setting belongs to the process, not to the test object.
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    // Monday 5 January 2026, 10:04:05 UTC: 11:04:05 in Berlin.
    static system_clock::time_point winter() {
        return sys_days{year{2026} / January / 5} + hours{10} + minutes{4} + seconds{5};
    }
    // Tests that do not look at the date leave out the time. Two mails written with the default
    // then have equal Date lines, which the comparison of whole mails in
    // ParsedAddressesGoInAsTheirTextsWould needs.
    static std::string write(const mail::Message& m, system_clock::time_point at = winter()) {
        std::string out;
        m.WriteTo(out, at);
        return out;
    }
    // The header lines of a written mail (without their CRLF), up to the
    // empty line.
    static std::vector<std::string> headerLines(const std::string& mail) {
        // The lines are physical ones: a folded field gives one entry for each of its lines, and
        // its continuation lines keep their leading blank. Tests that index the result therefore
        // use fields short enough not to fold.
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (;;) {
            const auto end = mail.find("\r\n", start);
            // A CRLF found right at the start of a line is the empty line between header and body.
            // For "A: b\r\n\r\n" the first search ends at 4, the next begins at 6 and finds its
            // CRLF at 6, so the loop stops with one line.
            if (end == std::string::npos || end == start) break;
            lines.push_back(mail.substr(start, end - start));
            start = end + 2;
        }
        return lines;
    }
    static std::string headerOf(const std::string& mail, const std::string& name) {
        // The search takes in the CRLF before the name, so that the name inside another value does
        // not match; the very first line of a mail, which has no CRLF before it, is not found. The
        // name must match in letter case, and a blank must follow the colon.
        const auto begin = mail.find("\r\n" + name + ": ");
        if (begin == std::string::npos) return {};
        auto end = begin + 2;
        // The field goes on while lines begin with a blank.
        for (;;) {
            end = mail.find("\r\n", end);
            // Here end stands on a CRLF. A blank after it means the field is folded, so the search
            // goes on behind that CRLF; any other character begins the next field or the empty
            // line.
            if (mail.compare(end + 2, 1, " ") != 0) break;
            end += 2;
        }
        // Counting end - begin characters from begin + 2 reaches two past end, so the field's
        // closing CRLF is part of the result. The expected strings of the folding tests end with
        // it, and valueOf cuts it off again.
        return mail.substr(begin + 2, end - begin);
    }
    // The value of a field as the mail shows it, with its folds undone.
    static std::string valueOf(const mail::Message& m, const std::string& name) {
        std::string field = headerOf(write(m), name);
        if (field.empty()) return {};
        // This cuts the name and ": " from the front and the CRLF from the back. For "To:
        // a@x\r\n", nine characters with a name of two, it takes 9 - 2 - 4 = 3 characters from
        // position 4, which is "a@x".
        field = field.substr(name.size() + 2, field.size() - name.size() - 4);
        // Unfolding drops the CRLF but keeps the blank after it, so a value broken at a blank
        // reads as it was set. The replacement holds no CRLF, so each pass leaves one fold fewer
        // and the loop ends.
        for (std::size_t at; (at = field.find("\r\n ")) != std::string::npos;) field.replace(at, 3, " ");
        return field;
    }
    static std::string qp(std::string_view body) {
        std::string out;
        mail::encoding::AppendQuotedPrintable(out, body);
        return out;
    }
};

// Besides the order of the fields this fixes three things about the body: "=" becomes =3D, a lone
// LF becomes CRLF, and a last line without a break is given one.
TEST_F(Compose, WholeMailInAscii) {
    mail::Message m;
    m.SetMessageID("<0123456789abcdef0123456789abcdef@example.com>");
    m.SetHeader("From", {"alerts@example.com"});
    m.SetHeader("To", {"john@example.com"});
    m.SetHeader("Subject", {"Corvana Security Alert"});
    m.SetHeader("Cc", {"\"audit@example.com\" <audit@example.com>"});
    m.SetBody("text/html", "<p class=\"x\">Hello</p>\n<b>bye</b>");
    EXPECT_EQ(write(m),
              "MIME-Version: 1.0\r\n"
              "Date: Mon, 05 Jan 2026 11:04:05 +0100\r\n"
              "Message-ID: <0123456789abcdef0123456789abcdef@example.com>\r\n"
              "From: alerts@example.com\r\n"
              "To: john@example.com\r\n"
              "Subject: Corvana Security Alert\r\n"
              "Cc: \"audit@example.com\" <audit@example.com>\r\n"
              "Content-Type: text/html; charset=UTF-8\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n"
              "\r\n"
              "<p class=3D\"x\">Hello</p>\r\n"
              "<b>bye</b>\r\n");
}

// No identifier is set here, so the mail has no Message-ID line at all. In From the name alone is
// encoded, while the subject becomes an encoded-word as a whole.
TEST_F(Compose, WholeMailWithNonAsciiValues) {
    mail::Message m;
    m.SetHeader("From", {"J\xc3\xb6rg <alerts@example.com>"});
    m.SetHeader("To", {"john@example.com"});
    m.SetHeader("Subject", {"Sicherheitswarnung f\xc3\xbcr J\xc3\xb6rg"});
    // The literal is cut before the "e" because a hex escape takes in every hex digit that
    // follows, and \x9fe would be read as one number. The body ends with its own line break, so no
    // second one is added.
    m.SetBody("text/html", "Gr\xc3\xbc\xc3\x9f" "e\n");
    // Summer time: 10:04:05 UTC is 12:04:05 +0200.
    const auto summer = sys_days{year{2026} / July / 1} + hours{10} + minutes{4} + seconds{5};
    EXPECT_EQ(write(m, summer),
              "MIME-Version: 1.0\r\n"
              "Date: Wed, 01 Jul 2026 12:04:05 +0200\r\n"
              "From: =?UTF-8?q?J=C3=B6rg?= <alerts@example.com>\r\n"
              "To: john@example.com\r\n"
              "Subject: =?UTF-8?q?Sicherheitswarnung_f=C3=BCr_J=C3=B6rg?=\r\n"
              "Content-Type: text/html; charset=UTF-8\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n"
              "\r\n"
              "Gr=C3=BC=C3=9Fe\r\n");
}

TEST_F(Compose, PrintableAsciiAndTabsStayAsSet) {
    mail::Message m;
    // The value holds "=?", the opening of an encoded-word, and a tab. Neither makes the composer
    // encode it, since printable ASCII and tabs are written as they are.
    m.SetHeader("Subject", {"a\tb ~!\"=?_"});
    EXPECT_EQ(valueOf(m, "Subject"), "a\tb ~!\"=?_");
    // Setting a field again, under any letter case, replaces its values in
    // place and keeps its first name.
    m.SetHeader("subject", {"replaced"});
    const auto lines = headerLines(write(m));
    // The first two lines, MIME-Version and Date, are skipped. What remains shows one Subject and
    // not two, and that a message without SetBody is written as text/plain.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
              (std::vector<std::string>{"Subject: replaced", "Content-Type: text/plain; charset=UTF-8",
                                        "Content-Transfer-Encoding: quoted-printable"}));
}

TEST_F(Compose, LongNonAsciiValueBecomesSeveralWordsNeverSplittingACharacter) {
    std::string subject;
    for (int i = 0; i < 40; ++i) subject += "\xc3\xbc";  // ü, =C3=BC
    mail::Message m;
    m.SetHeader("Subject", {subject});
    // A word of 9 letters has 12 + 54 = 66 characters and fits the 67 of the first line; a tenth
    // would make 72. A word of 10 has 72 and fits 75; an eleventh would make 78. The subject has
    // no blank to cut at, and 9 + 10 + 10 + 10 + 1 gives back its 40 letters.
    const auto word = [](int letters) {
        std::string w = "=?UTF-8?q?";
        for (int i = 0; i < letters; ++i) w += "=C3=BC";
        return w + "?=";
    };
    // Each word is sized for what its line leaves: "Subject: " leaves 67,
    // nine letters of six characters and the frame of twelve; a
    // continuation line 75, ten letters.
    EXPECT_EQ(headerOf(write(m), "Subject"), "Subject: " + word(9) + "\r\n " + word(10) + "\r\n " + word(10) +
                                                 "\r\n " + word(10) + "\r\n " + word(1) + "\r\n");
}

// A CR or LF that reached the header as it is would end the field and let the rest of the value
// begin a field of its own. Such a value is encoded whole, its address included, so that the line
// break becomes the text =0D=0A.
TEST_F(Compose, ControlCharactersNeverReachTheHeaderRaw) {
    mail::Message m;
    m.SetHeader("From", {"a@example.com\r\nBcc: evil@example.com"});
    m.SetHeader("To", {"b@example.com\nX: y"});
    m.SetHeader("Subject", {"hi\rthere\x01"});
    m.SetHeader("Cc", {"\"c@x\" <c@x>\r\nBcc: evil@example.com"});
    m.SetBody("text/html", "x");
    EXPECT_EQ(valueOf(m, "To"), "=?UTF-8?q?b=40example=2Ecom=0AX=3A_y?=");
    EXPECT_EQ(valueOf(m, "Subject"), "=?UTF-8?q?hi=0Dthere=01?=");
    // Cc values are treated alike once they hold a line break. The word has 68 characters and fits
    // the 72 that "Cc: " leaves, so there is no fold inside the expected text.
    EXPECT_EQ(valueOf(m, "Cc"), "=?UTF-8?q?=22c=40x=22_=3Cc=40x=3E=0D=0ABcc=3A_evil=40example=2Ecom?=");
    const std::string mail = write(m);
    // The letters "Bcc" do appear in the mail, inside encoded-words. What must not appear is a
    // line that begins with them, hence the LF in the search.
    EXPECT_EQ(mail.find("\nBcc"), std::string::npos);
    EXPECT_EQ(mail.find("\nX: y"), std::string::npos);
    // headerLines has split at each CRLF already, so a hit here would be a CR or LF standing
    // alone, which some readers take for a line end too.
    for (const auto& line : headerLines(mail)) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
}

// Name and addr-spec both hold an "ö" here, and both stay raw UTF-8.
// NonAsciiAddressesKeepTheirAddrSpec shows the other case: with an ASCII addr-spec the name is
// encoded.
TEST_F(Compose, CcValuesOtherwiseStayAsGiven) {
    mail::Message m;
    m.SetHeader("Cc", {"\"j\xc3\xb6rg@x\" <j\xc3\xb6rg@x>"});
    EXPECT_EQ(valueOf(m, "Cc"), "\"j\xc3\xb6rg@x\" <j\xc3\xb6rg@x>");
}

// Twelve addresses of 26 characters: "user-number-01@example.com" ...
std::vector<std::string> addresses(int n) {
    std::vector<std::string> out;
    // The number is padded to two digits, so that addresses up to 99 all have 26 characters. The
    // arithmetic of the folding tests rests on that length.
    for (int i = 1; i <= n; ++i) out.push_back(fmt::format("user-number-{:02}@example.com", i));
    return out;
}

// A continuation line leaves 75 after its blank. Two values take 54 of it again, and the 21 left
// are too few for a third value of 26, so the pattern of two to a line repeats.
TEST_F(Compose, FoldsLongToList) {
    mail::Message m;
    m.SetHeader("To", addresses(6));
    // "To: " leaves 72: two values (26 + 2 + 26 = 54) leave 18; the third
    // does not fit there, so it begins a new line after the comma.
    EXPECT_EQ(headerOf(write(m), "To"),
              "To: user-number-01@example.com, user-number-02@example.com,\r\n"
              " user-number-03@example.com, user-number-04@example.com,\r\n"
              " user-number-05@example.com, user-number-06@example.com\r\n");
}

TEST_F(Compose, FoldsLongCcListBeforeEachValueThatDoesNotFit) {
    mail::Message m;
    std::vector<std::string> cc;
    for (const auto& a : addresses(3)) cc.push_back("\"" + a + "\" <" + a + ">");
    m.SetHeader("Cc", cc);
    // Each value is 57 characters: after the first, the line leaves 14, so
    // each further value begins a line of its own.
    EXPECT_EQ(headerOf(write(m), "Cc"),
              "Cc: \"user-number-01@example.com\" <user-number-01@example.com>,\r\n"
              " \"user-number-02@example.com\" <user-number-02@example.com>,\r\n"
              " \"user-number-03@example.com\" <user-number-03@example.com>\r\n");
    // A value longer than a line begins a new one too and breaks at its
    // blank within the room of 75.
    m.SetHeader("Cc", {"x", std::string(60, 'a') + " " + std::string(20, 'b')});
    // The 60 letters alone would fit beside "x, ", but the value counts as a whole: 60 + 1 + 20 =
    // 81 characters. So it first moves to a line of its own, and is broken at its blank there
    // because 81 is more than 75 too.
    EXPECT_EQ(headerOf(write(m), "Cc"), "Cc: x,\r\n " + std::string(60, 'a') + "\r\n " + std::string(20, 'b') + "\r\n");
}

// The name and ": " take 82 characters, more than a line of 76 has, so nothing is left for the
// value. It moves to a continuation line, and the first line keeps the blank after the colon.
TEST_F(Compose, RoomUsedUpBeforeTheFirstValue) {
    mail::Message m;
    const std::string name(80, 'X');
    m.SetHeader(name, {"value"});
    EXPECT_EQ(headerOf(write(m), name), name + ": \r\n value\r\n");
}

TEST_F(Compose, HeaderWithoutValues) {
    mail::Message m;
    m.SetHeader("X-Empty", {});
    // This searches the mail directly because headerOf wants a blank after the colon, and a field
    // without values is written without one.
    EXPECT_NE(write(m).find("\r\nX-Empty:\r\n"), std::string::npos);
}

// The fields come in the order in which they were first set, whatever their names. The seven lines
// are MIME-Version and Date, the three fields set, and the two that describe the body.
TEST_F(Compose, HeaderOrder) {
    mail::Message m;
    m.SetHeader("Subject", {"s"});
    m.SetHeader("From", {"f@x"});
    m.SetHeader("To", {"t@x"});
    m.SetBody("text/html", "");
    const auto lines = headerLines(write(m));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "MIME-Version: 1.0");
    EXPECT_TRUE(lines[1].starts_with("Date: "));
    EXPECT_EQ(lines[2], "Subject: s");
    EXPECT_EQ(lines[3], "From: f@x");
    EXPECT_EQ(lines[4], "To: t@x");
    EXPECT_EQ(lines[5], "Content-Type: text/html; charset=UTF-8");
    EXPECT_EQ(lines[6], "Content-Transfer-Encoding: quoted-printable");
    // An empty body adds nothing, not even a line break: the mail ends with the empty line that
    // closes the header.
    EXPECT_TRUE(write(m).ends_with("quoted-printable\r\n\r\n"));
}

struct QPCase {
    std::string body;
    std::string encoded;
};

// The fixture is needed for qp, and it is a gtest Test already. WithParamInterface adds the
// parameter alone, whereas TestWithParam would bring in a second Test base and make the class
// ambiguous.
class QuotedPrintable : public Compose, public ::testing::WithParamInterface<QPCase> {};

TEST_P(QuotedPrintable, Encodes) { EXPECT_EQ(qp(GetParam().body), GetParam().encoded); }

// A line holds at most 75 characters of text, and the 76th is kept for the "=" of a soft break.
// After 72 letters =3D ends at 75 and stays; after 73 it would end at 76 and moves down whole. CR,
// LF and CRLF each count as one break, LF CR as two. Of several blanks at a line end just the last
// is encoded. The case with a NUL gives its length, 9, because the literal would otherwise end at
// the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, QuotedPrintable,
    ::testing::Values(
        QPCase{"", ""}, QPCase{"plain text", "plain text\r\n"}, QPCase{"a=b", "a=3Db\r\n"},
        QPCase{"tab\tand ~!", "tab\tand ~!\r\n"},
        QPCase{"trailing  \nblank \r\ntab\t", "trailing =20\r\nblank=20\r\ntab=09\r\n"},
        QPCase{"lf\ncr\rcrlf\r\nlfcr\n\rend", "lf\r\ncr\r\ncrlf\r\nlfcr\r\n\r\nend\r\n"},
        QPCase{"cr\r\x01\nx", "cr\r\n=01\r\nx\r\n"},
        QPCase{"\r\n\r\n", "\r\n\r\n"},
        QPCase{std::string("nul\0del\x7f\xff", 9), "nul=00del=7F=FF\r\n"},
        // 100 letters: 75 and a soft break, then 25.
        QPCase{std::string(100, 'a'), std::string(75, 'a') + "=\r\n" + std::string(25, 'a') + "\r\n"},
        // Exactly 76 letters still take a soft break (the '=' needs room).
        QPCase{std::string(76, 'a'), std::string(75, 'a') + "=\r\n" + "a\r\n"},
        QPCase{std::string(75, 'a'), std::string(75, 'a') + "\r\n"},
        // An encoded byte is never split by a soft break.
        QPCase{std::string(72, 'a') + "=", std::string(72, 'a') + "=3D\r\n"},
        QPCase{std::string(73, 'a') + "=", std::string(73, 'a') + "=\r\n=3D\r\n"},
        QPCase{std::string(74, 'a') + "\xc3\xa9", std::string(74, 'a') + "=\r\n=C3=A9\r\n"},
        // A blank that ends a full line is encoded on the next one.
        QPCase{std::string(74, 'a') + " \n", std::string(74, 'a') + "=\r\n=20\r\n"},
        QPCase{std::string(75, 'a') + " x", std::string(75, 'a') + "=\r\n x\r\n"}));

TEST_F(Compose, QuotedPrintableLinesStayWithin76) {
    std::string body;
    // 37 is odd and so has no factor in common with 256: each run of 256 steps yields every byte
    // value once, in a mixed order. 2000 bytes hold seven full runs, with controls, blanks, "="
    // and high bytes at changing columns.
    for (int i = 0; i < 2000; ++i) body.push_back(static_cast<char>((i * 37) % 256));
    const std::string out = qp(body);
    std::size_t start = 0;
    while (start < out.size()) {
        const auto end = out.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(start, end - start);
        EXPECT_LE(line.size(), 76u) << line;
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
        // Line breaks in the input can give empty lines, on which back() must not be called. A
        // blank at a line end may be lost on the way, which is why it has to be encoded.
        if (!line.empty()) {
            EXPECT_NE(line.back(), ' ');
        }
        start = end + 2;
    }
}

// With a text part the mail is multipart/alternative: the header as
// without one up to the content type, then the text part, then the body
// part, each quoted-printable.
TEST_F(Compose, WholeMailWithATextPart) {
    mail::Message m;
    m.SetMessageID("<0123456789abcdef0123456789abcdef@example.com>");
    m.SetHeader("From", {"alerts@example.com"});
    m.SetHeader("To", {"john@example.com"});
    m.SetHeader("Subject", {"New sign-in"});
    m.SetBody("text/html", "<p class=\"x\">Hello</p>\n");
    m.SetText("Hello J\xc3\xb6rg,\na=b \n");
    // The body is set before the text, yet the text part is written first. The empty line before
    // each later delimiter is no part of the content: the text's last break gives the first CRLF,
    // and the second belongs to the delimiter. The outer header has no transfer encoding, as each
    // part names its own.
    EXPECT_EQ(write(m),
              "MIME-Version: 1.0\r\n"
              "Date: Mon, 05 Jan 2026 11:04:05 +0100\r\n"
              "Message-ID: <0123456789abcdef0123456789abcdef@example.com>\r\n"
              "From: alerts@example.com\r\n"
              "To: john@example.com\r\n"
              "Subject: New sign-in\r\n"
              "Content-Type: multipart/alternative; boundary=\"=_login-alert-alternative\"\r\n"
              "\r\n"
              "--=_login-alert-alternative\r\n"
              "Content-Type: text/plain; charset=UTF-8\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n"
              "\r\n"
              "Hello J=C3=B6rg,\r\n"
              "a=3Db=20\r\n"
              "\r\n"
              "--=_login-alert-alternative\r\n"
              "Content-Type: text/html; charset=UTF-8\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n"
              "\r\n"
              "<p class=3D\"x\">Hello</p>\r\n"
              "\r\n"
              "--=_login-alert-alternative--\r\n");
}

// The boundary begins with "=_", which quoted-printable never writes: no
// line of either part reads as a delimiter, whatever the parts hold. An
// empty part is its header and the empty line after it.
TEST_F(Compose, NoPartHoldsTheBoundary) {
    const std::string boundary(mail::Message::AlternativeBoundary);
    // The parts try to forge a delimiter, a closing delimiter, the bare boundary and its first
    // characters, the last without a line break. Quoted-printable turns each "=" into =3D, so "=_"
    // arrives as "=3D_" and none of them matches.
    const std::string hostile = "--" + boundary + "\n--" + boundary + "--\r\n" + boundary + "\n=_\n--=_";
    struct Case {
        std::string text, html;
    };
    for (const Case& c : {Case{hostile, hostile}, Case{"", hostile}, Case{hostile, ""}, Case{"", ""}}) {
        mail::Message m;
        m.SetBody("text/html", c.html);
        m.SetText(c.text);
        const std::string mail = write(m);
        std::vector<std::string> delimiters;
        std::size_t start = 0;
        // The step moves start past each CRLF found. It can equal the size of the mail afterwards
        // just when the last two bytes are a CRLF.
        for (std::size_t end; (end = mail.find("\r\n", start)) != std::string::npos; start = end + 2) {
            const std::string line = mail.substr(start, end - start);
            // The boundary is looked for anywhere in a line, which is stricter than a reader, who
            // looks at its beginning. The Content-Type line of the mail has to name the boundary
            // and is left out.
            if (line.find(boundary) != std::string::npos && !line.starts_with("Content-Type: multipart"))
                delimiters.push_back(line);
        }
        EXPECT_EQ(start, mail.size()) << "every line ends with CRLF";
        EXPECT_EQ(delimiters, (std::vector<std::string>{"--" + boundary, "--" + boundary, "--" + boundary + "--"}))
            << mail;
        if (c.text.empty()) {
            // Three CRLFs stand between the encoding field and the delimiter: one ends the field,
            // one is the empty line after the part's header, and one belongs to the delimiter. The
            // empty part itself adds none.
            EXPECT_NE(mail.find("text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n\r\n--" +
                                boundary + "\r\nContent-Type: text/html"),
                      std::string::npos)
                << mail;
        }
    }
}

TEST_F(Compose, MessageIdIs128RandomBitsAtTheSendersDomain) {
    const std::regex form("^<[0-9a-f]{32}@example\\.com>$");
    std::set<std::string> seen;
    // With 128 random bits a repeat among 1000 identifiers is practically impossible, so one would
    // mean that the source does not give fresh bits.
    for (int i = 0; i < 1000; ++i) {
        auto id = mail::NewMessageID("example.com");
        ASSERT_TRUE(id) << id.error().Text();
        ASSERT_TRUE(std::regex_match(*id, form)) << *id;
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 1000u);

    // The right part is the domain when it is a dot-atom (UTF-8 allowed),
    // else "localhost": the identifier is always a msg-id.
    const struct {
        std::string domain, right;
    } cases[] = {
        {"mail.example.com", "mail.example.com"},
        {"localhost", "localhost"},
        {"b\xc3\xbc" "cher.example", "b\xc3\xbc" "cher.example"},
        {"a_b-c.example", "a_b-c.example"},
        {"", "localhost"},
        {"a..b", "localhost"},
        {".example", "localhost"},
        {"[192.0.2.1]", "localhost"},
        {"exa mple", "localhost"},
        {"example.com>\r\nBcc: x@example.com", "localhost"},
        {"\xff.example", "localhost"},
    };
    for (const auto& c : cases) {
        auto id = mail::NewMessageID(c.domain);
        ASSERT_TRUE(id);
        // The "<", 32 hex digits and "@" make 34 characters, so the rest is the right part and the
        // ">". The domain holding ">" and a line break shows why the fallback matters: copied as
        // given, it would end the identifier and begin a new field.
        EXPECT_EQ(id->substr(34), c.right + ">") << c.domain;
    }
    // The domain is what follows the last "@", since a quoted local part may hold one itself. A
    // login name without "@" gives an empty domain, for which NewMessageID uses "localhost".
    EXPECT_EQ(mail::DomainOf("alerts@example.com"), "example.com");
    EXPECT_EQ(mail::DomainOf("\"a@b\"@example.org"), "example.org");
    EXPECT_EQ(mail::DomainOf("apikey"), "");
}

// The identifier is set after From and still written before it: its place is fixed and does not
// follow the order of the calls.
TEST_F(Compose, MessageIdComesRightAfterDate) {
    mail::Message m;
    m.SetHeader("From", {"f@x"});
    m.SetMessageID("<1@x>");
    const auto lines = headerLines(write(m));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(lines[1].starts_with("Date: "));
    EXPECT_EQ(lines[2], "Message-ID: <1@x>");
    EXPECT_EQ(lines[3], "From: f@x");
}

// Without a language the mail has six header lines, with one seven, and the new line takes index
// 4, between Subject and Content-Type. A value that is no tag is left out altogether, not encoded
// as the value of another field would be.
TEST_F(Compose, ContentLanguageComesAfterTheFieldsSetAndOnlyForATag) {
    struct Case {
        std::string Tag;
        bool Written;
    } cases[] = {{"de-AT", true}, {"fr", true}, {"", false}, {"de\r\nBcc: x@y", false}, {"de AT", false}};
    for (const auto& c : cases) {
        mail::Message m;
        m.SetHeader("From", {"f@x"});
        m.SetHeader("Subject", {"s"});
        m.SetLanguage(c.Tag);
        m.SetBody("text/html", "<p>x</p>");
        const auto lines = headerLines(write(m));
        ASSERT_EQ(lines.size(), c.Written ? 7u : 6u) << c.Tag;
        EXPECT_EQ(lines[3], "Subject: s");
        EXPECT_EQ(lines[4], c.Written ? "Content-Language: " + c.Tag : "Content-Type: text/html; charset=UTF-8");
    }
}

class Envelope : public Compose {};

TEST_F(Envelope, FromThenToThenCcEachOnce) {
    mail::Message m;
    m.SetHeader("From", {"Alerts <alerts@example.com>"});
    m.SetHeader("To", {"a@example.com", "Bee <b@example.com>", "a@example.com", "A@example.com"});
    m.SetHeader("Cc", {"\"b@example.com\" <b@example.com>", "\"c@example.com\" <c@example.com>"});
    auto envelope = mail::EnvelopeOf(m);
    ASSERT_TRUE(envelope) << envelope.error().Text();
    EXPECT_EQ(envelope->From, "alerts@example.com");
    EXPECT_EQ(envelope->Recipients,
              (std::vector<std::string>{"a@example.com", "b@example.com", "A@example.com", "c@example.com"}));
}

TEST_F(Envelope, CcInDisplayNameFormIsNoAddress) {
    mail::Message m;
    m.SetHeader("From", {"alerts@example.com"});
    m.SetHeader("To", {"a@example.com"});
    // What the sender makes of a copy address written as "Audit <audit@x>".
    m.SetHeader("Cc", {"\"Audit <audit@x>\" <Audit <audit@x>>"});
    // From and To are valid here, and still one bad Cc value refuses the whole envelope: the mail
    // does not go out to the rest without that copy. The error quotes the value with its quotation
    // marks escaped.
    auto envelope = mail::EnvelopeOf(m);
    ASSERT_FALSE(envelope);
    EXPECT_TRUE(envelope.error().Text().starts_with(
        "mail: invalid address \"\\\"Audit <audit@x>\\\" <Audit <audit@x>>\": mail: "))
        << envelope.error().Text();
}

// Only the display name of a non-ASCII address is encoded: the field stays
// an address and the envelope comes from it.
TEST_F(Envelope, NonAsciiAddressesKeepTheirAddrSpec) {
    struct Case {
        std::string value, header, envelope;
    };
    // The composer writes the address anew where its name needs encoding: a name in a comment
    // moves before the addr-spec, and a group with one member becomes that member. Where the
    // addr-spec itself is not ASCII, the value stays as given.
    const Case cases[] = {
        {"\xc3\x89mile <emile@example.com>", "=?UTF-8?q?=C3=89mile?= <emile@example.com>", "emile@example.com"},
        {"emile@example.com (\xc3\x89mile)", "=?UTF-8?q?=C3=89mile?= <emile@example.com>", "emile@example.com"},
        {"j\xc3\xb6rg@example.com", "j\xc3\xb6rg@example.com", "j\xc3\xb6rg@example.com"},
        {"Team: J\xc3\xb6rg <j@example.com>;", "=?UTF-8?q?J=C3=B6rg?= <j@example.com>", "j@example.com"},
        {"\"a\\\"b\" <j\xc3\xb6rg@example.com>", "\"a\\\"b\" <j\xc3\xb6rg@example.com>", "j\xc3\xb6rg@example.com"},
    };
    for (const auto& c : cases) {
        mail::Message m;
        m.SetHeader("From", {"alerts@example.com"});
        m.SetHeader("To", {c.value});
        EXPECT_EQ(valueOf(m, "To"), c.header) << c.value;
        auto envelope = mail::EnvelopeOf(m);
        ASSERT_TRUE(envelope) << c.value << ": " << envelope.error().Text();
        EXPECT_EQ(envelope->Recipients, std::vector<std::string>{c.envelope});
    }
}

TEST_F(Envelope, NonAsciiValueThatIsNoAddressIsEncodedWholeAndRefused) {
    mail::Message m;
    m.SetHeader("From", {"j\xc3\xb6rg at example.com"});
    auto envelope = mail::EnvelopeOf(m);
    ASSERT_FALSE(envelope);
    // The refused value is quoted in its encoded form, as the field holds it, so the error text
    // has no raw non-ASCII bytes.
    EXPECT_TRUE(envelope.error().Text().starts_with("mail: invalid address \"=?UTF-8?q?j=C3=B6rg_at_example=2Ecom?=\": "))
        << envelope.error().Text();
}

TEST_F(Envelope, BareLoginNameAsFrom) {
    mail::Message m;
    m.SetHeader("From", {"alerts"});
    m.SetHeader("To", {"a@example.com"});
    auto envelope = mail::EnvelopeOf(m);
    ASSERT_FALSE(envelope);
    // The text holds "mail: " twice because the envelope puts the parser's own error behind the
    // value it refused.
    EXPECT_EQ(envelope.error().Text(), "mail: invalid address \"alerts\": mail: missing @ in addr-spec");
}

TEST_F(Envelope, NoFrom) {
    mail::Message m;
    m.SetHeader("To", {"a@example.com"});
    EXPECT_FALSE(mail::EnvelopeOf(m));
}

// Addresses parsed already go into the field as their texts would, and the
// envelope takes the addr-spec they carry: nothing is parsed twice.
TEST_F(Envelope, ParsedAddressesGoInAsTheirTextsWould) {
    const std::vector<std::string> texts = {
        "a@example.com",
        " Admin <admin@example.com> ",
        "c@example.com (C)",
        "Group: d@example.com;",
        "\xc3\x89mile <emile@example.com>",
        "j\xc3\xb6rg@example.com",
        "\"a\\\"b\" <j\xc3\xb6rg@example.com>",
    };
    for (const std::string field : {"To", "Cc", "From"}) {
        for (const auto& text : texts) {
            SCOPED_TRACE(field + ": " + text);
            auto parsed = mail::ParseAddress(text);
            ASSERT_TRUE(parsed) << parsed.error().Text();
            mail::Message given, carried;
            // Both messages need a sender, or EnvelopeOf would refuse them. When the field under
            // test is From, the calls below replace this value.
            for (auto* m : {&given, &carried}) m->SetHeader("From", {"alerts@example.com"});
            given.SetHeader(field, {text});
            carried.SetAddresses(field, {mail::Mailbox{text, *parsed}});
            EXPECT_EQ(write(carried), write(given));
            const auto want = mail::EnvelopeOf(given);
            const auto got = mail::EnvelopeOf(carried);
            ASSERT_TRUE(want && got);
            EXPECT_EQ(got->From, want->From);
            EXPECT_EQ(got->Recipients, want->Recipients);
        }
    }
    mail::Message m;
    m.SetHeader("From", {"alerts@example.com"});
    m.SetAddresses("Cc", {mail::Mailbox{"\"Audit\" <audit@example.com>", {"Audit", "audit@example.com"}},
                          mail::Mailbox{"Ops", {"", "ops@example.com"}}});
    EXPECT_EQ(valueOf(m, "Cc"), "\"Audit\" <audit@example.com>, Ops");
    const auto envelope = mail::EnvelopeOf(m);
    ASSERT_TRUE(envelope) << envelope.error().Text();
    EXPECT_EQ(envelope->Recipients, (std::vector<std::string>{"audit@example.com", "ops@example.com"}));
}

TEST(FormatAddress, NameQuotedOrEncodedThenTheAddrSpec) {
    struct Case {
        mail::Address address;
        std::string value;
    };
    // A name equal to the address is still quoted, because "@" may not stand in a display name
    // without quotes. Inside the quotes a quotation mark and a backslash get a backslash before
    // them. A name that is not ASCII becomes an encoded-word instead, while the addr-spec keeps
    // its UTF-8.
    const Case cases[] = {
        {{"", "a@example.com"}, "a@example.com"},
        {{"Audit Desk", "desk@example.com"}, R"("Audit Desk" <desk@example.com>)"},
        {{R"(Desk "B" \ 2)", "b@example.com"}, R"("Desk \"B\" \\ 2" <b@example.com>)"},
        {{"a@example.com", "a@example.com"}, R"("a@example.com" <a@example.com>)"},
        {{"J\xc3\xbcrgen M\xc3\xbcller", "j@example.com"}, "=?UTF-8?q?J=C3=BCrgen_M=C3=BCller?= <j@example.com>"},
        {{"r\xc3\xa9vision@example.com", "r\xc3\xa9vision@example.com"},
         "=?UTF-8?q?r=C3=A9vision=40example=2Ecom?= <r\xc3\xa9vision@example.com>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mail::FormatAddress(c.address), c.value);
        // The value is an address again, with the same name and addr-spec.
        const auto parsed = mail::ParseAddress(c.value);
        // Reading the value back proves that quoting and encoding lose nothing. The parse has to
        // be checked first, since the lines below use its result.
        ASSERT_TRUE(parsed) << c.value << ": " << parsed.error().Text();
        EXPECT_EQ(parsed->Address, c.address.Address);
        if (!c.address.Name.empty()) {
            EXPECT_EQ(parsed->Name, c.address.Name);
        }
    }
}

}  // namespace
