// The mail sender: construction (filters, checks, the log lines it writes,
// the dial settings) and what a send puts on the wire.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "../mail/sink.hpp"
#include "../metrics/http_client.hpp"
#include "../net/support.hpp"
#include "log/log.hpp"
#include "mail/address.hpp"
#include "model/telemetry.hpp"
#include "scripted_smtp.hpp"
#include "sender/connection.hpp"
#include "sender/smtp.hpp"
#include "fixture.hpp"

namespace {

using sendertest::html;
using sendertest::Lines;
using sendertest::SenderTest;
using sendertest::SendTest;

// A null pointer is allowed: it ends in the same refusal as a record without receivers. The one
// logged line shows that logging starts before the checks do.
TEST_F(SenderTest, NullSettingsAreAnEmptyRecord) {
    auto built = sender::New(nullptr);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().Text(), "sender: no valid default email receivers");
    EXPECT_EQ(lines, Lines{"building sender.."});
}

// With receivers and credentials both missing, the error names the receivers, so this check runs
// before the one for host, port, user and password. Each dropped entry leaves a log line of its
// own, in list order.
TEST_F(SenderTest, NoValidReceiversComesBeforeCredentials) {
    sender::Connection c;  // host, port, user and password empty too
    c.Receivers = {"", "not an address", "a@example.com\r\nBcc: x@example.com"};
    auto built = sender::New(&c);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().Text(), "sender: no valid default email receivers");
    // The whole list is compared, so an extra line, a missing one or a changed order fails the
    // test too.
    EXPECT_EQ(lines, (Lines{"building sender..", "email: '' not valid, skipping it",
                            "email: 'not an address' not valid, skipping it",
                            // control characters are shown escaped: one entry, one line
                            "email: 'a@example.com\\r\\nBcc: x@example.com' not valid, skipping it"}));
}

// An empty list gives the same refusal as a list whose entries were all dropped, but there is no
// entry to report, so the log holds just the opening line.
TEST_F(SenderTest, EmptyReceiversList) {
    auto c = settings();
    c.Receivers.clear();
    auto built = sender::New(&c);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().Text(), "sender: no valid default email receivers");
    EXPECT_EQ(lines, Lines{"building sender.."});
}

// A bad copy address does not stop construction. It is dropped with a log line, and two summary
// lines follow: that entries were filtered, and what is left.
TEST_F(SenderTest, CcWithOneInvalidEntry) {
    auto c = settings();
    c.Cc = {"audit@example.com", "nope"};
    auto built = sender::New(&c);
    ASSERT_TRUE(built) << built.error().Text();
    // New takes the record by pointer and writes the filtered list back into it, so the caller's
    // own Cc has shrunk after the call. Code that needs the list as configured must copy it first.
    EXPECT_EQ(c.Cc, Lines{"audit@example.com"});
    EXPECT_EQ(lines, (Lines{"building sender..", "email: 'nope' not valid, skipping it",
                            "sender: some cc emails were filtered because they have not valid format",
                            "sender: now list of cc looks like this -  [audit@example.com]"}));
}

// Entries 1 and 3 of four are dropped; the other two keep their order. The summary puts a blank
// between them, not the comma a header field would have.
TEST_F(SenderTest, CcRemainingListIsJoinedByBlanks) {
    auto c = settings();
    c.Cc = {"x", "a@example.com", "y", "b@example.com"};
    ASSERT_TRUE(sender::New(&c));
    EXPECT_EQ(c.Cc, (Lines{"a@example.com", "b@example.com"}));
    // The summary comes after the lines for the dropped entries, so it is the last one logged.
    EXPECT_EQ(lines.back(), "sender: now list of cc looks like this -  [a@example.com b@example.com]");
}

// Copies are optional: losing all of them is no error, while losing all default receivers is. With
// none left, the line that shows the remaining list is left out.
TEST_F(SenderTest, CcAllInvalid) {
    auto c = settings();
    c.Cc = {"x", ""};
    ASSERT_TRUE(sender::New(&c));
    EXPECT_TRUE(c.Cc.empty());
    EXPECT_EQ(lines, (Lines{"building sender..", "email: 'x' not valid, skipping it", "email: '' not valid, skipping it",
                            "sender: some cc emails were filtered because they have not valid format"}));
}

// The summary lines depend on an entry having been dropped, not on Cc being set. An entry with a
// display name stays in the record as written and is not reduced to its bare address.
TEST_F(SenderTest, CcAllValidOrEmptyLogsNothing) {
    for (const Lines& cc : {Lines{}, Lines{"a@example.com", "Audit <audit@example.com>"}}) {
        // Both rounds share the fixture's log, so the first round's line must go before the second
        // is compared.
        lines.clear();
        auto c = settings();
        c.Cc = cc;
        ASSERT_TRUE(sender::New(&c));
        EXPECT_EQ(c.Cc, cc);
        EXPECT_EQ(lines, Lines{"building sender.."});
    }
}

// Each of the four fields is emptied alone while the others keep their valid values, so a check
// that forgot one of them would fail here in that field's round.
TEST_F(SenderTest, CredentialsMustBeComplete) {
    for (auto field : {&sender::Connection::Host, &sender::Connection::Port, &sender::Connection::User,
                       &sender::Connection::Password}) {
        auto c = settings();
        // The loop variable is a pointer to member, which picks the field of this round's fresh
        // record.
        c.*field = "";
        auto built = sender::New(&c);
        ASSERT_FALSE(built);
        // One text serves all four fields. An empty port ends here and not in the conversion
        // error, and an empty user ends here and not in the address error, so this check comes
        // before both.
        EXPECT_EQ(built.error().Text(), "sender: credentials are not valid");
    }
}

// What the sender hands the SMTP client; the sends below show the host,
// port, credentials and local name at work.
TEST_F(SenderTest, DialSettings) {
    const auto c = settings();
    // The port is passed as a number next to the record, because the record holds it as text.
    // Callers convert it first, as PortTest does with Check.
    const auto dial = sender::DialSettingsOf(c, 587);
    EXPECT_EQ(dial.Host, "smtp.example.com");
    EXPECT_EQ(dial.Port, 587);
    EXPECT_EQ(dial.Username, "alerts@example.com");
    EXPECT_EQ(dial.Password, "secret");
    EXPECT_FALSE(dial.SSL);
    // Opportunistic means that a server without STARTTLS is still used: the sends below reach a
    // peer that has no TLS. Whether a login may then go out is a separate decision, shown by
    // LoginWithoutTlsIsRefused.
    EXPECT_EQ(dial.StartTLS, mail::StartTLSPolicy::Opportunistic);
    // The empty name does not reach the wire as such: the peer in LoginWithoutTlsIsRefused
    // receives "EHLO localhost".
    EXPECT_EQ(dial.LocalName, "");
    EXPECT_EQ(dial.Timeout, std::chrono::seconds(10));
    // Ten minutes is what RFC 5321 gives a client to wait for the reply after the end of DATA.
    // Giving up sooner on a mail the server did take can lead to a second copy, so this limit is
    // kept apart from the ten seconds above.
    EXPECT_EQ(dial.FinalReplyTimeout, std::chrono::minutes(10));
    EXPECT_TRUE(dial.RetryFailure);
}

// The defaults keep the table short: a row that does not convert needs only its text and false.
// Converting and being in range are separate flags because they lead to different errors: "70000"
// converts but is out of range, "25a" does not convert.
struct PortCase {
    std::string text;
    bool ok;  // converts to a number
    std::int64_t port = 0;
    bool ssl = false;
    bool inRange = true;  // 1 to 65535
};

class PortTest : public SenderTest, public ::testing::WithParamInterface<PortCase> {};

// Each row ends in one of three ways: no number, a number outside the range, or a usable port. The
// first two return early, since there is no sender to look at after a refusal.
TEST_P(PortTest, Converts) {
    const auto& p = GetParam();
    auto c = settings();
    c.Port = p.text;
    auto built = sender::New(&c);
    if (!p.ok) {
        ASSERT_FALSE(built) << "port '" << p.text << "'";
        EXPECT_EQ(built.error().Text(), "sender: can't convert port value");
        return;
    }
    // A number that is no port would fail every mail: refused at start.
    if (!p.inRange) {
        ASSERT_FALSE(built) << "port '" << p.text << "'";
        // The message quotes the setting as written, not the converted number, so "-0" is reported
        // as "-0".
        EXPECT_EQ(built.error().Text(), "sender: smtp.port \"" + p.text + "\" is out of range (1 to 65535)");
        return;
    }
    ASSERT_TRUE(built) << "port '" << p.text << "': " << built.error().Text();
    // New does not show the number it converted, so Check is called on the same record to get it.
    // The callback discards the text it is handed.
    const auto checked = sender::Check(&c, [](std::string_view) {});
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->Port, p.port);
    EXPECT_EQ(sender::DialSettingsOf(c, checked->Port).Port, p.port);
    // The choice of SSL follows the number and not the text: "+465" becomes 465 and turns it on,
    // just as "465" does; the other accepted ports in the table leave it off.
    EXPECT_EQ(sender::DialSettingsOf(c, checked->Port).SSL, p.ssl);
}

// A sign and leading zeros are allowed and the base is ten, so "025" is 25 and not octal 21. The
// 64-bit limits mark the border between the two errors: 9223372036854775807 still converts and is
// out of range, while one more overflows and can't be converted. Blanks, even at the ends, and a
// hex prefix are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, PortTest,
    ::testing::Values(PortCase{"25", true, 25}, PortCase{"+25", true, 25}, PortCase{"025", true, 25},
                      PortCase{"587", true, 587}, PortCase{"465", true, 465, true}, PortCase{"+465", true, 465, true},
                      PortCase{"1", true, 1}, PortCase{"65535", true, 65535}, PortCase{"+065535", true, 65535},
                      PortCase{"70000", true, 70000, false, false}, PortCase{"65536", true, 65536, false, false},
                      PortCase{"0", true, 0, false, false}, PortCase{"-0", true, 0, false, false},
                      PortCase{"-1", true, -1, false, false}, PortCase{"-25", true, -25, false, false},
                      PortCase{"9223372036854775807", true, INT64_MAX, false, false},
                      PortCase{"-9223372036854775808", true, INT64_MIN, false, false},
                      PortCase{"9223372036854775808", false},
                      PortCase{" 25", false}, PortCase{"25 ", false}, PortCase{"25a", false}, PortCase{"+", false},
                      PortCase{"-", false}, PortCase{"+-25", false}, PortCase{"0x19", false}, PortCase{"2 5", false}));

// Entries that pass are returned as written, with their comment or group syntax. An entry must
// stand for a single address: a group with one member passes, two addresses with a comma do not,
// and neither does a domain literal.
TEST_F(SenderTest, FilterEmails) {
    EXPECT_EQ(sender::FilterEmails({}), Lines{});
    EXPECT_EQ(sender::FilterEmails({"a@example.com", "", "b", "c@example.com (C)", "Group: d@example.com;",
                                    "e@[192.0.2.1]", "f@example.com, g@example.com"}),
              (Lines{"a@example.com", "c@example.com (C)", "Group: d@example.com;"}));
    // The direct call logs a line per dropped entry but not the summary about copies, so that
    // summary is added by New's own handling of Cc.
    EXPECT_EQ(lines, (Lines{"email: '' not valid, skipping it", "email: 'b' not valid, skipping it",
                            "email: 'e@[192.0.2.1]' not valid, skipping it",
                            "email: 'f@example.com, g@example.com' not valid, skipping it"}));
}

// A dropped entry is escaped once, by the log's one rule: each control
// character as an escape and, with that, every backslash doubled.
TEST_F(SenderTest, DroppedEntryIsOneLineEscapedOnce) {
    EXPECT_EQ(sender::FilterEmails({"a\\b\n\x1b[2J\xc2\x85@example.com"}), Lines{});
    EXPECT_EQ(lines, Lines{R"(email: 'a\\b\n\x1b[2J\u0085@example.com' not valid, skipping it)"});
}

TEST_F(SendTest, ComposesTheAlert) {
    sendertest::ScriptedSmtp server;
    auto c = local(server);
    // The second copy address has a quoted local part that itself holds a quote and a backslash,
    // which makes any wrong or repeated escaping visible in "Cc" and in the envelope.
    c.Cc = {"audit@example.com", R"("a\"q\\"@example.com)"};
    auto built = sender::New(&c);
    ASSERT_TRUE(built) << built.error().Text();
    // Drops what construction logged, so that the check after the send covers Send alone.
    lines.clear();
    auto sent = (*built)->Send(html("<p>Hi</p>"), {"user@example.com"});
    // The peer runs on its own thread, so its recorded fields may be read only once Wait has
    // returned.
    server.Wait();
    ASSERT_TRUE(sent) << sent.error().Text();
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(server.MailFrom, "alerts@example.com");
    // The user's address comes first, then the copies in configured order. The quoted local part
    // goes into the envelope exactly as written.
    EXPECT_EQ(server.Recipients, (Lines{"user@example.com", "audit@example.com", R"("a\"q\\"@example.com)"}));
    EXPECT_EQ(header(server.Data, "From"), "From: alerts@example.com");
    EXPECT_EQ(header(server.Data, "To"), "To: user@example.com");
    EXPECT_EQ(header(server.Data, "Subject"), "Subject: Corvana Security Alert");
    EXPECT_EQ(header(server.Data, "Cc"),
              R"(Cc: "audit@example.com" <audit@example.com>, "\"a\\\"q\\\\\"@example.com" <"a\"q\\"@example.com>)");
    EXPECT_EQ(header(server.Data, "Content-Type"), "Content-Type: text/html; charset=UTF-8");
    EXPECT_TRUE(server.Data.ends_with("\r\n\r\n<p>Hi</p>\r\n")) << server.Data;
    // Right after "Date", an identifier of its own at the sender's domain,
    // then the two fields that keep automatic responders from answering.
    const std::regex id("\r\nDate: [^\r]*\r\nMessage-ID: <[0-9a-f]{32}@example\\.com>\r\n"
                        "Auto-Submitted: auto-generated\r\nX-Auto-Response-Suppress: OOF, AutoReply\r\nFrom: ");
    // The pattern spans line ends, so it fixes the order of these fields as well as their values.
    // [^\r]* keeps the date on one line, and the next field must follow at once.
    EXPECT_TRUE(std::regex_search(server.Data, id)) << server.Data;
}

// Each round builds a new sender, so the identifiers must differ between senders too, not just
// between mails of one sender.
TEST_F(SendTest, EveryMailHasAMessageIdOfItsOwn) {
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        // A ScriptedSmtp serves a single connection, so each mail needs a new one.
        sendertest::ScriptedSmtp server;
        auto c = local(server);
        auto built = sender::New(&c);
        ASSERT_TRUE(built) << built.error().Text();
        auto sent = (*built)->Send(html("x"), {"user@example.com"});
        server.Wait();
        ASSERT_TRUE(sent) << sent.error().Text();
        ids.insert(header(server.Data, "Message-ID"));
    }
    EXPECT_EQ(ids.size(), 3u);
    // header gives an empty string for a field that is absent. One mail without an identifier
    // would still leave three different entries in the set, so the empty one is ruled out here.
    EXPECT_EQ(ids.count(""), 0u);
}

// The subject goes in as the handler made it, word-encoded when it is not
// ASCII and folded like any field; a text part makes the mail
// multipart/alternative, text first.
TEST_F(SendTest, SubjectAndTextPartOfTheAlert) {
    // The umlaut row shows Q encoding: blanks become underscores and each UTF-8 byte of a letter
    // becomes =XX. The last row is 9 + 60 + 1 + 30 = 100 characters with its field name, so it
    // must be folded at the blank to stay within 78, into lines of 69 and 31.
    const struct {
        std::string Subject;
        std::string Field;  // unfolded
    } cases[] = {
        {"New sign-in to your account", "Subject: New sign-in to your account"},
        {"Neue Anmeldung f\xc3\xbcr J\xc3\xb6rg", "Subject: =?UTF-8?q?Neue_Anmeldung_f=C3=BCr_J=C3=B6rg?="},
        {std::string(60, 'a') + " " + std::string(30, 'b'),
         "Subject: " + std::string(60, 'a') + " " + std::string(30, 'b')},
    };
    for (const auto& k : cases) {
        sendertest::ScriptedSmtp server;
        auto c = local(server);
        auto built = sender::New(&c);
        ASSERT_TRUE(built) << built.error().Text();
        model::Alert alert = html("<p>Hi</p>");
        alert.Subject = k.Subject;
        // A text that is not empty is what makes the mail multipart; ComposesTheAlert, without
        // one, gets a single text/html body.
        alert.Text = "Hi\n";
        auto sent = (*built)->Send(alert, {"user@example.com"});
        server.Wait();
        ASSERT_TRUE(sent) << sent.error().Text();
        EXPECT_EQ(header(server.Data, "Subject"), k.Field);
        EXPECT_EQ(header(server.Data, "Content-Type"),
                  "Content-Type: multipart/alternative; boundary=\"=_login-alert-alternative\"");
        // The bare line feed of the text goes out as CRLF. The CRLF after it belongs to the
        // boundary, hence the empty line in the text part; the HTML has no line end of its own, so
        // none appears there.
        EXPECT_TRUE(server.Data.ends_with("\r\n\r\n"
                                          "--=_login-alert-alternative\r\n"
                                          "Content-Type: text/plain; charset=UTF-8\r\n"
                                          "Content-Transfer-Encoding: quoted-printable\r\n"
                                          "\r\n"
                                          "Hi\r\n"
                                          "\r\n"
                                          "--=_login-alert-alternative\r\n"
                                          "Content-Type: text/html; charset=UTF-8\r\n"
                                          "Content-Transfer-Encoding: quoted-printable\r\n"
                                          "\r\n"
                                          "<p>Hi</p>\r\n"
                                          "--=_login-alert-alternative--\r\n"))
            << server.Data;
        // No line is longer than the folding allows.
        for (std::size_t start = 0, end; (end = server.Data.find("\r\n", start)) != std::string::npos; start = end + 2)
            EXPECT_LE(end - start, 78u) << server.Data.substr(start, end - start);
    }
}

struct RecipientCase {
    std::string Name;
    Lines Receivers;  // the configured default receivers
    Lines Cc;         // the configured copy receivers
    Lines To;         // what the handler passes
    Lines Logged;     // every line after "building sender.."
    Lines Rcpt;
    std::string ToField;
    std::string CcField;  // empty: no "Cc" field
};

// GoogleTest finds this function through the namespace of the type and uses it when it prints a
// parameter. Without it, the output would be a dump of the object's bytes.
void PrintTo(const RecipientCase& c, std::ostream* os) { *os << c.Name; }

class Recipients : public SendTest, public ::testing::WithParamInterface<RecipientCase> {};

// Runs one row through construction and send, then compares the log, the envelope and both header
// fields, because an address can be right in one of them and wrong in another.
TEST_P(Recipients, GoToTheEnvelopeAndTheFields) {
    const auto& k = GetParam();
    sendertest::ScriptedSmtp server;
    auto c = local(server);
    c.Receivers = k.Receivers;
    c.Cc = k.Cc;
    auto built = sender::New(&c);
    ASSERT_TRUE(built) << built.error().Text();
    auto sent = (*built)->Send(html("x"), k.To);
    server.Wait();
    ASSERT_TRUE(sent) << sent.error().Text();
    // The parameter is const, so the opening line is added to a copy.
    Lines logged = k.Logged;
    logged.insert(logged.begin(), "building sender..");
    // The log is not cleared after construction, so a row lists what New dropped first and what
    // Send dropped after it.
    EXPECT_EQ(lines, logged);
    EXPECT_EQ(server.Recipients, k.Rcpt);
    EXPECT_EQ(header(server.Data, "To"), k.ToField);
    EXPECT_EQ(header(server.Data, "Cc"), k.CcField);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Recipients,
    ::testing::Values(
        // No usable address of the user's own: all default receivers, in
        // "To" as written, in the envelope by their addr-specs.
        RecipientCase{"EmptyEntry", {"admin@example.com", "Ops Team <ops@example.com>"}, {}, {""},
                      {"email: '' not valid, skipping it"}, {"admin@example.com", "ops@example.com"},
                      "To: admin@example.com, Ops Team <ops@example.com>", ""},
        RecipientCase{"MalformedEntry", {"admin@example.com", "Ops Team <ops@example.com>"}, {}, {"not an address"},
                      {"email: 'not an address' not valid, skipping it"}, {"admin@example.com", "ops@example.com"},
                      "To: admin@example.com, Ops Team <ops@example.com>", ""},
        // The default receivers that pass keep their order and their form.
        RecipientCase{"DefaultsKeepOrderAndForm",
                      {"a@example.com", "bad1", "bad2", " Admin <admin@example.com> ", "b@example.com"},
                      {},
                      {},
                      {"email: 'bad1' not valid, skipping it", "email: 'bad2' not valid, skipping it"},
                      {"a@example.com", "admin@example.com", "b@example.com"},
                      "To: a@example.com,  Admin <admin@example.com> , b@example.com",
                      ""},
        // A user address that no header line can hold (a display name of
        // 1,000 characters without a blank) is no more usable than a
        // malformed one: the default receivers get the alert.
        RecipientCase{"UnwritableEntry", {"admin@example.com"}, {}, {std::string(1000, 'A') + " <user@example.com>"},
                      {"email: '" + std::string(1000, 'A') + " <user@example.com>' not valid, skipping it"},
                      {"admin@example.com"}, "To: admin@example.com", ""},
        RecipientCase{"UnwritableComment", {"admin@example.com"}, {}, {"user@example.com (" + std::string(1000, 'A') + ")"},
                      {"email: 'user@example.com (" + std::string(1000, 'A') + ")' not valid, skipping it"},
                      {"admin@example.com"}, "To: admin@example.com", ""},
        // So is such a copy or default receiver, dropped at start.
        RecipientCase{"UnwritableCopyAndDefault",
                      {std::string(1000, 'A') + " <a@example.com>", "admin@example.com"},
                      {"audit@example.com (" + std::string(1000, 'A') + ")", "ops@example.com"},
                      {"user@example.com"},
                      {"email: '" + std::string(1000, 'A') + " <a@example.com>' not valid, skipping it",
                       "email: 'audit@example.com (" + std::string(1000, 'A') + ")' not valid, skipping it",
                       "sender: some cc emails were filtered because they have not valid format",
                       "sender: now list of cc looks like this -  [ops@example.com]"},
                      {"user@example.com", "ops@example.com"}, "To: user@example.com",
                      R"(Cc: "ops@example.com" <ops@example.com>)"},
        // A user address that is also a copy address: in both fields, one RCPT.
        RecipientCase{"UserAlsoCopy", {"admin@example.com"}, {"user@example.com"}, {"user@example.com"}, {},
                      {"user@example.com"}, "To: user@example.com", R"(Cc: "user@example.com" <user@example.com>)"}),
    [](const ::testing::TestParamInfo<RecipientCase>& p) { return p.param.Name; });

// The value does double duty: it is the expected piece of the "Cc" field, and it is parsed again
// to prove that name and address survive.
struct CopyCase {
    std::string entry;
    std::string value;  // in "Cc"
    std::string name;   // the display name a mail reader shows
    std::string rcpt;
};

// Each copy value is built from the parsed entry: its display name (a
// comment after a bare address counts as one), or the entry as written,
// then its addr-spec; a name that is not plain ASCII goes out as
// encoded-words. Every value is an address again, and the envelope gets
// the addr-spec.
TEST_F(SendTest, CopyAddressesWithNamesCommentsAndNonAsciiText) {
    // A group keeps its whole text as the name while the envelope gets its member. A name that
    // arrives as an encoded-word is decoded and encoded again, not encoded twice. In the last row
    // the entry is its own name, so @ and the period are encoded as =40 and =2E, while the address
    // in angle brackets stays raw UTF-8.
    const std::vector<CopyCase> cases = {
        {"audit@example.com", R"("audit@example.com" <audit@example.com>)", "audit@example.com", "audit@example.com"},
        {"Audit Desk <desk@example.com>", R"("Audit Desk" <desk@example.com>)", "Audit Desk", "desk@example.com"},
        {"log@example.com (Audit)", R"("Audit" <log@example.com>)", "Audit", "log@example.com"},
        {R"("Desk \"B\" \\ 2" <b@example.com>)", R"("Desk \"B\" \\ 2" <b@example.com>)", R"(Desk "B" \ 2)",
         "b@example.com"},
        {"Team: <team@example.com>;", R"("Team: <team@example.com>;" <team@example.com>)",
         "Team: <team@example.com>;", "team@example.com"},
        {"J\xc3\xbcrgen M\xc3\xbcller <j@example.com>", "=?UTF-8?q?J=C3=BCrgen_M=C3=BCller?= <j@example.com>",
         "J\xc3\xbcrgen M\xc3\xbcller", "j@example.com"},
        {"=?UTF-8?q?Pr=C3=BCfung?= <p@example.com>", "=?UTF-8?q?Pr=C3=BCfung?= <p@example.com>",
         "Pr\xc3\xbc" "fung", "p@example.com"},
        {"r\xc3\xa9vision@example.com", "=?UTF-8?q?r=C3=A9vision=40example=2Ecom?= <r\xc3\xa9vision@example.com>",
         "r\xc3\xa9vision@example.com", "r\xc3\xa9vision@example.com"},
    };
    sendertest::ScriptedSmtp server;
    auto c = local(server);
    // All entries go into one mail, which also tests how the values are joined and the order of
    // the recipients.
    for (const auto& k : cases) c.Cc.push_back(k.entry);
    auto built = sender::New(&c);
    ASSERT_TRUE(built) << built.error().Text();
    // New removes bad entries from c.Cc, so an equal size proves that none was dropped. A missing
    // one would shift the comparisons below.
    ASSERT_EQ(c.Cc.size(), cases.size()) << "every entry passes the filter";
    auto sent = (*built)->Send(html("x"), {"user@example.com"});
    server.Wait();
    ASSERT_TRUE(sent) << sent.error().Text();

    Lines rcpts{"user@example.com"};
    std::string field = "Cc: ";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].entry);
        rcpts.push_back(cases[i].rcpt);
        field += (i > 0 ? ", " : "") + cases[i].value;
        // Each value is parsed alone, so a name with a colon, a semicolon or quotes can't borrow
        // meaning from its neighbours in the field.
        auto parsed = mail::ParseAddress(cases[i].value);
        ASSERT_TRUE(parsed) << parsed.error().Text();
        EXPECT_EQ(parsed->Name, cases[i].name);
        EXPECT_EQ(parsed->Address, cases[i].rcpt);
    }
    EXPECT_EQ(header(server.Data, "Cc"), field);
    EXPECT_EQ(server.Recipients, rcpts);
}

// The refusal comes in answer to MAIL. Its code and text must reach the caller inside the error,
// after the sender's fixed prefix.
TEST_F(SendTest, RefusedMailIsTheFailureText) {
    sendertest::ScriptedSmtp server("550 5.7.1 Sender refused");
    auto c = local(server);
    auto built = sender::New(&c);
    ASSERT_TRUE(built) << built.error().Text();
    auto sent = (*built)->Send(html("x"), {"user@example.com"});
    server.Wait();
    ASSERT_FALSE(sent);
    const std::string& text = sent.error().Text();
    EXPECT_TRUE(text.starts_with("sender: can't send message. details:")) << text;
    EXPECT_NE(text.find("550 5.7.1 Sender refused"), std::string::npos) << text;
    // No RCPT may follow a refused MAIL.
    EXPECT_TRUE(server.Recipients.empty());
}

// A server without TLS that offers only AUTH LOGIN, on an address that is
// the local machine but not written as one of its loopback names: neither
// the user name nor the password goes out.
TEST_F(SendTest, LoginWithoutTlsIsRefused) {
    sendertest::ScriptedSmtp server("250 2.1.0 Ok", {"AUTH LOGIN"}, "127.0.0.2");
    auto c = local(server);
    c.Host = "127.0.0.2";
    auto built = sender::New(&c);
    ASSERT_TRUE(built) << built.error().Text();
    lines.clear();
    auto sent = (*built)->Send(html("x"), {"user@example.com"});
    server.Wait();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Text(), "sender: can't send message. details:mail: unencrypted connection");
    // The complete command list is the proof: no AUTH line was sent, so no credential followed it,
    // and the session is still closed with QUIT.
    EXPECT_EQ(server.Commands, (Lines{"EHLO localhost", "QUIT"}));
    // A failed send is reported through the returned error alone and not logged here as well, so
    // the caller must handle that error or the failure goes unnoticed.
    EXPECT_TRUE(lines.empty());
}

TEST_F(SendTest, LoginOnALoopbackNameGoesAhead) {
    sendertest::ScriptedSmtp server("250 2.1.0 Ok", {"AUTH LOGIN"});
    auto c = local(server);
    auto built = sender::New(&c);
    ASSERT_TRUE(built) << built.error().Text();
    auto sent = (*built)->Send(html("x"), {"user@example.com"});
    server.Wait();
    ASSERT_TRUE(sent) << sent.error().Text();
    // Guards the indexing below. Command 0 is the EHLO; AUTH LOGIN then takes the user name and
    // the password as two lines of their own, each in base64.
    ASSERT_GE(server.Commands.size(), 4u);
    EXPECT_EQ(server.Commands[1], "AUTH LOGIN");
    EXPECT_EQ(server.Commands[2], "YWxlcnRzQGV4YW1wbGUuY29t");  // alerts@example.com
    EXPECT_EQ(server.Commands[3], "c2VjcmV0");                  // secret
}

// Values that would pass the start and fail every mail are refused at
// start, naming the key and the value; the login's CR, LF and NUL even
// with a sender of its own.
TEST_F(SenderTest, SettingsThatWouldFailEveryMailAreRefused) {
    // The strings with a NUL are built with an explicit length, as the literal would otherwise end
    // at it: "smtp", the NUL and ".example.com" make 4 + 1 + 12 = 17. With a From set, the login
    // need not be an address and may even hold blanks. The name of 500 and 400 letters passes
    // since the whole field stays below 998 octets.
    const struct {
        std::string Host, User, From;
        std::string Error;  // empty: accepted
    } cases[] = {
        {std::string("smtp\0.example.com", 17), "alerts@example.com", "",
         R"(sender: smtp.host "smtp\x00.example.com" must not hold NUL)"},
        {"smtp.example.com\n", "alerts@example.com", "", ""},
        {"smtp.example.com", "alerts@example.com\r\n", "", R"(sender: smtp.user "alerts@example.com\r\n" must not hold CR, LF or NUL)"},
        {"smtp.example.com", "alerts\n@example.com", "a@example.com",
         R"(sender: smtp.user "alerts\n@example.com" must not hold CR, LF or NUL)"},
        {"smtp.example.com", std::string("key\0", 4), "a@example.com", R"(sender: smtp.user "key\x00" must not hold CR, LF or NUL)"},
        {"smtp.example.com", "apikey", "",
         R"(sender: smtp.user "apikey" is not an e-mail address (it is the sender's address unless smtp.from is set): mail: missing @ in addr-spec)"},
        {"smtp.example.com", "apikey", "a@example.com", ""},
        {"smtp.example.com", "a b\tc", "a@example.com", ""},
        // A sender no header line can hold would fail every mail with the
        // server's "500 Line too long".
        {"smtp.example.com", "apikey", std::string(1000, 'F') + " <security@fjordbyte.example>",
         "sender: smtp.from \"" + std::string(1000, 'F') +
             " <security@fjordbyte.example>\" can't be written in a mail header: mail: \"From\" would have a line of "
             "1008 octets, over the 998 a header line may have"},
        {"smtp.example.com", "a@example.com (" + std::string(1000, 'F') + ")", "",
         "sender: smtp.user \"a@example.com (" + std::string(1000, 'F') +
             ")\" can't be written in a mail header (it is the sender's address unless smtp.from is set): mail: "
             "\"From\" would have a line of 1008 octets, over the 998 a header line may have"},
        {"smtp.example.com", "apikey", std::string(500, 'F') + " " + std::string(400, 'F') + " <s@fjordbyte.example>", ""},
        {"smtp.example.com", "apikey", "Fjordbyte Sec. Dept. <security@fjordbyte.example>", ""},
    };
    for (const auto& k : cases) {
        auto c = settings();
        c.Host = k.Host;
        c.User = k.User;
        c.From = k.From;
        auto built = sender::New(&c);
        // A sender that was built counts as an empty error text, which is how the table marks an
        // accepted row.
        EXPECT_EQ(built ? std::string() : built.error().Text(), k.Error) << k.User;
    }
}

// Reads one series out of the full metrics text. A series that is not there counts as 0, so a
// counter that first appears with the send still gives a difference of one.
double sample(const std::string& series) {
    return httptest::Sample(model::telemetry::Registry().Expose(), series).value_or(0);
}

// Each send is timed; a mail the server took is counted with its time, a
// failure by its class: the refusing reply's, the network's, or the
// client's own.
TEST_F(SendTest, CountsMailsAndFailureClasses) {
    struct Case {
        std::string name;
        std::string mailReply;  // empty: nobody listens
        std::vector<std::string> extensions;
        const char* address;
        std::string failureClass;  // empty: the mail goes out
    };
    // The reply's first digit gives the class, so 451 is "4xx" and 550 is "5xx". The last row
    // fails before any refusal by the server: the client itself won't log in without TLS, which is
    // neither a reply nor a network error.
    const std::vector<Case> cases = {
        {"accepted", "250 2.1.0 Ok", {}, "127.0.0.1", ""},
        {"refused for now", "451 4.3.0 try later", {}, "127.0.0.1", "4xx"},
        {"refused for good", "550 5.7.1 Sender refused", {}, "127.0.0.1", "5xx"},
        {"nobody listens", "", {}, "127.0.0.1", "network"},
        {"login refused without TLS", "250 2.1.0 Ok", {"AUTH LOGIN"}, "127.0.0.2", "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<sendertest::ScriptedSmtp> server;
        auto conn = settings();
        conn.Host = c.address;
        // This port is used as it stands only in the row where nobody listens; the others replace
        // it with the port of their peer.
        conn.Port = std::to_string(httptest::FreePort());
        if (!c.mailReply.empty()) {
            server = std::make_unique<sendertest::ScriptedSmtp>(c.mailReply, c.extensions, c.address);
            conn.Port = std::to_string(server->Port());
        }
        auto built = sender::New(&conn);
        ASSERT_TRUE(built) << built.error().Text();

        // The registry outlives a single test and a single row, so the values are read before the
        // send and compared as differences, not as absolute numbers.
        const double sent = sample("login_alert_mails_sent_total");
        const double timed = sample("login_alert_send_duration_seconds_count");
        // For the accepted row the class is empty and the reading is not used afterwards.
        const double failed = sample("login_alert_smtp_failures_total{class=\"" + c.failureClass + "\"}");
        // Whole seconds, rounded down, so the stored time can't be below it. The upper bound gets
        // one second more for the same reason: a mail sent at 100.7 may be compared while time()
        // still says 100.
        const double before = static_cast<double>(::time(nullptr));
        auto st = (*built)->Send(html("x"), {"user@example.com"});
        // The pointer is null in the row where nobody listens.
        if (server) server->Wait();
        EXPECT_EQ(static_cast<bool>(st), c.failureClass.empty());
        // The duration is counted for failed sends as well, so this count can grow faster than
        // that of the mails sent.
        EXPECT_EQ(sample("login_alert_send_duration_seconds_count"), timed + 1);
        if (c.failureClass.empty()) {
            EXPECT_EQ(sample("login_alert_mails_sent_total"), sent + 1);
            EXPECT_GE(sample("login_alert_last_mail_sent_timestamp_seconds"), before);
            EXPECT_LE(sample("login_alert_last_mail_sent_timestamp_seconds"), static_cast<double>(::time(nullptr)) + 1);
        } else {
            // A failure must leave the count of sent mails alone and raise its own class by
            // exactly one.
            EXPECT_EQ(sample("login_alert_mails_sent_total"), sent);
            EXPECT_EQ(sample("login_alert_smtp_failures_total{class=\"" + c.failureClass + "\"}"), failed + 1);
        }
    }
}

}  // namespace
