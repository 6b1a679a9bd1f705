// Alerts in the reader's language through the real service and broker:
// three readers (de-AT, fr, none) get their mail in German, French and
// English, subject and both parts, with dates in their locale and
// Content-Language for the first two; with test templates and with the
// shipped ones.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The source directory is a string literal set at build time, so the templates are found whatever
// directory the test runs from.
const std::string fixtures = LOGIN_ALERT_SOURCE_DIR "/tests/e2e/fixtures/locales/templates";

// The text of a field value made of RFC 2047 Q encoded-words (UTF-8) and
// plain words, as a reader's mail program shows it.
std::string decodeWords(const std::string& value) {
    std::string out;
    std::size_t i = 0;
    // True once an encoded-word has been read. It never needs a reset, because each further pass
    // of the loop starts right behind one. "=?UTF-8?q?a?= =?UTF-8?q?b?=" gives "ab", while
    // "=?UTF-8?q?a?= b" gives "a b": there no second encoded-word follows, so the space is kept.
    bool lastEncoded = false;
    while (i < value.size()) {
        // Only this exact spelling is recognised: a word with another charset or a capital Q is
        // copied as plain text.
        const std::size_t start = value.find("=?UTF-8?q?", i);
        const std::size_t plainEnd = start == std::string::npos ? value.size() : start;
        const std::string between = value.substr(i, plainEnd - i);
        // White space between two encoded-words is not shown.
        if (!(lastEncoded && between.find_first_not_of(" \t") == std::string::npos && start != std::string::npos))
            out += between;
        // The rest of the value was plain and has just been appended.
        if (start == std::string::npos) break;
        // The prefix is 10 characters long, and the search has to start behind it. In
        // "=?UTF-8?q?=C3=A9?=" the prefix's last question mark and the first escape already form
        // "?=", which would end the word before its text.
        const std::size_t end = value.find("?=", start + 10);
        for (std::size_t k = start + 10; k < end; ++k) {
            if (value[k] == '_') out += ' ';
            else if (value[k] == '=' && k + 2 < end) {
                // Each escape is one byte, not one character: "=C3=A9" appends 0xC3 and 0xA9,
                // together the UTF-8 form of é. Skipping two more places, with the loop's own
                // step, passes the whole escape.
                out += static_cast<char>(std::stoi(value.substr(k + 1, 2), nullptr, 16));
                k += 2;
            } else out += value[k];
        }
        i = end + 2;
        lastEncoded = true;
    }
    return out;
}

// The value of the first field with exactly this name, case included. A missing field gives an
// empty string, just as an empty one does; hasField tells the two apart.
std::string fieldOf(const Mail& mail, const std::string& name) {
    for (const auto& f : mail.Fields)
        if (f.Name == name) return f.Value;
    return {};
}

// Read in binary, so that the copied templates keep their bytes, line ends included. A file that
// cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool hasField(const Mail& mail, const std::string& name) {
    for (const auto& f : mail.Fields)
        if (f.Name == name) return true;
    return false;
}

// What one reader's mail must hold.
struct Reader {
    // An empty Language means that the mail must have no Content-Language field at all.
    std::string To, Subject, Language;
    // Html holds fragments to be found in the HTML part. Text is left to each test: the first
    // joins its entries into the whole text part, the second looks for each one separately.
    std::vector<std::string> Html, Text;
};

// The reader's mail, the n-th caught: its recipient, subject and
// Content-Language (set only for a locale other than the default), and the
// HTML part holding each of `r.Html`; its decoded parts.
std::optional<Parts> ExpectMail(Catcher& catcher, int n, const Reader& r) {
    // Mails are counted from 1.
    auto mail = catcher.WaitMail(n, 20s);
    EXPECT_TRUE(mail.has_value()) << "no mail " << n;
    if (!mail) return std::nullopt;
    EXPECT_EQ(mail->Rcpt.front(), r.To);
    // The expectation above records the failure but does not return. With another recipient this
    // is another reader's mail, and comparing the rest would only add misleading failures.
    if (mail->Rcpt.front() != r.To) return std::nullopt;
    EXPECT_EQ(decodeWords(fieldOf(*mail, "Subject")), r.Subject);
    EXPECT_EQ(fieldOf(*mail, "Content-Language"), r.Language);
    // The comparison above would also pass for a field that is present but empty; this one demands
    // that it be absent for the default locale.
    EXPECT_EQ(hasField(*mail, "Content-Language"), !r.Language.empty());
    std::string error;
    auto parts = DecodeParts(*mail, error);
    EXPECT_TRUE(parts.has_value()) << error;
    if (!parts) return std::nullopt;
    for (const auto& want : r.Html) EXPECT_NE(parts->Html.find(want), std::string::npos) << want << "\n" << parts->Html;
    // Reached even when the subject, the language or a fragment was wrong, so the caller can still
    // check the text part. Nothing is returned only for a missing mail, a wrong recipient or parts
    // that do not decode.
    return parts;
}

class E2ELocales : public Test {};

TEST_F(E2ELocales, ThreeReadersGetTheirMailInTheirLanguage) {
    Prepare();
    // A fatal assertion inside a helper returns from that helper alone, so the test has to ask
    // before it goes on.
    ASSERT_FALSE(HasFatalFailure());
    // Copied before Start, so that the service finds these templates when it comes up.
    for (const auto& entry : fs::recursive_directory_iterator(fixtures)) {
        if (!entry.is_regular_file()) continue;
        // The path below the fixtures directory is kept, so a file in a subdirectory lands in the
        // same subdirectory of "templates".
        const std::string relative = fs::relative(entry.path(), fixtures).string();
        work.Write("templates/" + relative, slurp(entry.path().string()));
    }
    // The Go layout's day in a zone of its own; the skeletons name theirs.
    serviceOptions.Env = {"TZ=UTC0"};
    Start();
    ASSERT_FALSE(HasFatalFailure());

    // 2027-01-04 06:45 UTC, 07:45 in Berlin: a Monday everywhere from UTC-6 to UTC+17.
    const auto event = [](const std::string& email, const std::string& context) {
        // The context is pasted in as ready JSON members, so an empty string gives "context": {}.
        // The three closing braces end the context, the login and the message.
        return R"({"date": 1799045100, "from": "203.0.113.9", "login": {"user": {"id": 42, "email": ")" + email +
               R"("}, "context": {)" + context + "}}}";
    };
    // The order must be that of the readers below, since the n-th mail is compared with the n-th
    // reader.
    PublishAll({{"login.err", event("anna@example.at", R"("locale": "de-AT")")},
                {"login.err", event("chloe@example.fr", R"("locale": "fr")")},
                {"login.err", event("ed@example.com", "")}});
    // The HTML fragments expect a count of 2 and the text lines a count of 1, so both plural and
    // singular forms are checked. Apostrophes and plus signs are escaped in HTML (&#39;, &#43;)
    // and bare in the text. The English time has a narrow no-break space, U+202F, before AM.
    const Reader readers[] = {
        {"anna@example.at",
         "Fehlgeschlagener Anmeldeversuch bei Ihrem Konto",
         "de-AT",
         {"<html lang=\"de-AT\">", "<h1>Fehlgeschlagener Anmeldeversuch bei Ihrem Konto</h1>",
          "<p>Jemand hat versucht, sich von 203.0.113.9 aus anzumelden.</p>", "<p>4. Jänner 2027 um 07:45 MEZ</p>",
          "<p>Montag, 4 Jänner 2027</p>", "<p>2 weitere fehlgeschlagene Versuche</p>"},
         {"Fehlgeschlagener Anmeldeversuch bei Ihrem Konto\r\n",
          "Jemand hat versucht, sich von 203.0.113.9 aus anzumelden.\r\n", "4. Jänner 2027 um 07:45 MEZ\r\n",
          "1 weiterer fehlgeschlagener Versuch\r\n"}},
        {"chloe@example.fr",
         "Tentative de connexion échouée sur votre compte",
         "fr",
         {"<html lang=\"fr\">", "<h1>Tentative de connexion échouée sur votre compte</h1>",
          "<p>Quelqu&#39;un a tenté de se connecter depuis l&#39;adresse 203.0.113.9.</p>",
          "<p>4 janvier 2027 à 07:45 UTC&#43;1</p>", "<p>lundi, 4 janvier 2027</p>",
          "<p>2 autres tentatives échouées</p>"},
         {"Tentative de connexion échouée sur votre compte\r\n",
          "Quelqu'un a tenté de se connecter depuis l'adresse 203.0.113.9.\r\n", "4 janvier 2027 à 07:45 UTC+1\r\n",
          "1 autre tentative échouée\r\n"}},
        {"ed@example.com",
         "Failed sign-in attempt on your account",
         "",
         {"<html lang=\"en\">", "<h1>Failed sign-in attempt on your account</h1>",
          "<p>Someone tried to sign in from 203.0.113.9.</p>", "<p>January 4, 2027 at 7:45\u202fAM GMT&#43;1</p>",
          "<p>Monday, 4 January 2027</p>", "<p>2 more failed attempts</p>"},
         {"Failed sign-in attempt on your account\r\n", "Someone tried to sign in from 203.0.113.9.\r\n",
          "January 4, 2027 at 7:45\u202fAM GMT+1\r\n", "1 more failed attempt\r\n"}},
    };
    for (int n = 1; n <= 3; ++n) {
        const Reader& r = readers[n - 1];
        // Names the reader in each failure reported from this pass, including those inside
        // ExpectMail.
        SCOPED_TRACE(r.To);
        const auto parts = ExpectMail(*catcher, n, r);
        ASSERT_TRUE(parts.has_value());
        // Whether the part keeps its last line break is the composer's.
        std::string text = parts->Text;
        if (!text.ends_with("\r\n")) text += "\r\n";
        // The four lines must be the whole text part: an extra, missing or reordered line fails.
        EXPECT_EQ(text, r.Text[0] + r.Text[1] + r.Text[2] + r.Text[3]);
    }
    // These log lines do not name a reader, so the pair is simply expected once for each event.
    for (int n = 0; n < 3; ++n) {
        ExpectMessage("user identified, sending email directly..");
        ExpectMessage("message processed");
    }
    StopWith(SIGTERM);
}

// The shipped templates and catalogs, as an operator runs them: each reader
// in the zone the producer names, the one without a locale in the default
// (English, without Content-Language).
TEST_F(E2ELocales, TheShippedTemplatesSpeakGermanFrenchAndEnglish) {
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    // Set before Start, because a process gets its environment when it is started. The event
    // without a timezone is expected in UTC.
    serviceOptions.Env = {"TZ=UTC0"};
    Start();
    ASSERT_FALSE(HasFatalFailure());

    // 2027-01-04 06:45 UTC.
    const auto event = [](const std::string& email, const std::string& context) {
        return R"({"date": 1799045100, "from": "203.0.113.9", "login": {"user": {"id": 42, "email": ")" + email +
               R"("}, "context": {)" + context + "}}}";
    };
    // One instant, shown in two ways: 07:45 for the readers in Vienna and Paris, 06:45 UTC for the
    // one whose context is empty.
    PublishAll({{"login.err", event("anna@example.at", R"("locale": "de-AT", "timezone": "Europe/Vienna")")},
                {"login.err", event("chloe@example.fr", R"("locale": "fr", "timezone": "Europe/Paris")")},
                {"login.err", event("ed@example.com", "")}});
    // Named so that it can be seen in the source. The French texts have it before a colon or
    // question mark, and an ordinary space there would not match.
    const std::string nbsp = "\u00a0";
    // Many HTML fragments start at the ">" that ends the opening tag, so the tag's attributes do
    // not matter. The text fragments have a line break at both ends and so match whole lines only.
    const Reader readers[] = {
        {"anna@example.at",
         "Fehlgeschlagener Anmeldeversuch bei Ihrem Konto",
         "de-AT",
         {"<html lang=\"de-AT\">", ">Fehlgeschlagener Anmeldeversuch bei Ihrem Konto</h1>",
          ">Soeben hat jemand versucht, sich bei Ihrem Konto anzumelden, und wurde abgewiesen.</p>",
          ">Zeitpunkt</div>", ">Montag, 4. Jänner 2027 um 07:45 MEZ</div>", "<strong>Waren Sie das?</strong>",
          "Sie erhalten diese E-Mail, weil für Ihr Konto Sicherheitshinweise eingeschaltet sind."},
         {"\r\nFEHLGESCHLAGENER ANMELDEVERSUCH BEI IHREM KONTO\r\n",
          "\r\nZeitpunkt: Montag, 4. Jänner 2027 um 07:45 MEZ\r\n", "\r\nIP-Adresse: 203.0.113.9\r\n",
          "\r\nTechnische Angaben\r\n", "\r\nKonto: anna@example.at\r\n"}},
        {"chloe@example.fr",
         "Tentative de connexion échouée sur votre compte",
         "fr",
         {"<html lang=\"fr\">", ">Tentative de connexion échouée sur votre compte</h1>",
          ">Quelqu&#39;un vient d&#39;essayer de se connecter à votre compte et a été refusé.</p>", ">Date</div>",
          ">lundi 4 janvier 2027 à 07:45 UTC&#43;1</div>", "<strong>Était-ce vous" + nbsp + "?</strong>",
          "Vous recevez ce message parce que les alertes de sécurité sont activées pour votre compte."},
         {"\r\nTENTATIVE DE CONNEXION ÉCHOUÉE SUR VOTRE COMPTE\r\n",
          "\r\nDate" + nbsp + ": lundi 4 janvier 2027 à 07:45 UTC+1\r\n",
          "\r\nAdresse IP" + nbsp + ": 203.0.113.9\r\n", "\r\nDétails techniques\r\n",
          "\r\nCompte" + nbsp + ": chloe@example.fr\r\n"}},
        {"ed@example.com",
         "Failed sign-in attempt on your account",
         "",
         {"<html lang=\"en\">", ">Failed sign-in attempt on your account</h1>",
          ">Someone just tried to sign in to your account and was refused.</p>", ">When</div>",
          ">Monday, 4 January 2027, 06:45 UTC</div>", "<strong>Was this you?</strong>",
          "You get this mail because security alerts are on for your account."},
         {"\r\nFAILED SIGN-IN ATTEMPT ON YOUR ACCOUNT\r\n", "\r\nWhen: Monday, 4 January 2027, 06:45 UTC\r\n",
          "\r\nIP address: 203.0.113.9\r\n", "\r\nTechnical details\r\n", "\r\nAccount: ed@example.com\r\n"}},
    };
    for (int n = 1; n <= 3; ++n) {
        const Reader& r = readers[n - 1];
        SCOPED_TRACE(r.To);
        const auto parts = ExpectMail(*catcher, n, r);
        ASSERT_TRUE(parts.has_value());
        // Each line is looked for on its own: other lines may stand between them, and their order
        // is not checked.
        for (const auto& want : r.Text) EXPECT_NE(parts->Text.find(want), std::string::npos) << want << "\n" << parts->Text;
        // Every sentence came from a catalog: no id shows.
        for (const std::string id : {"subject.", "label.", "advice.", "why."}) {
            // These are plain substring searches, so a shipped text with a sentence ending in
            // "label." or "why." would fail here too.
            EXPECT_EQ(parts->Html.find(id), std::string::npos) << id;
            EXPECT_EQ(parts->Text.find(id), std::string::npos) << id;
        }
    }
    for (int n = 0; n < 3; ++n) {
        ExpectMessage("user identified, sending email directly..");
        ExpectMessage("message processed");
    }
    StopWith(SIGTERM);
}

}  // namespace
}  // namespace e2e
