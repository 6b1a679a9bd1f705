// Alerts in the reader's language: the locale chosen per mail, msg over the
// catalogs of the working directory, Content-Language, a hostile argument
// inside a pattern, a pattern ICU refuses at send, and templates without
// msg unchanged.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "handler/handler.hpp"
#include "handler/locale.hpp"
#include "htmltemplate/data.hpp"
#include "log/log.hpp"

namespace {

namespace fs = std::filesystem;

// One mail as handed to the sender. Both members are copies, so a test can read them after the
// handler that built the mail is gone.
struct Sent {
    model::Alert Alert;
    std::vector<std::string> To;
};

// Stands in for the real mail transport: each Send appends to Mails in call order and reports
// success, so a test can check how many mails went out and what they held.
class Recorder : public model::Sender {
public:
    base::Status Send(const model::Alert& alert, const std::vector<std::string>& to) override {
        Mails.push_back({alert, to});
        return {};
    }
    std::vector<Sent> Mails;
};

// Fills the receiver argument that the Handler constructor takes. No event comes through it; the
// tests call Handle or Mail directly.
class NoReceiver : public model::Receiver {
public:
    base::Status Start(model::HandleFunc) override { return {}; }
    base::Status Stop() override { return {}; }
};

// A wrongpass event (user 42) whose login context holds `context`.
std::string event(std::string_view context) {
    // Doubled braces are fmt's escape for one literal brace. The three after "context" are
    // therefore an opening brace followed by the placeholder, so an empty `context` yields
    // "context": {}, an event that names no locale.
    return fmt::format(R"({{"date": 1799045100, "from": "203.0.113.9",
      "login": {{"user": {{"id": 42, "email": "zoe@example.org"}}, "context": {{{}}}}}}})",
                       context);
}

// Gives each test its own directory tree with templates and catalogs, and makes it the working
// directory because these are looked up by relative path. The working directory, TZ and the log
// sink belong to the whole process, so tests of this fixture must not run at the same time in one
// process.
class Localized : public ::testing::Test {
protected:
    void SetUp() override {
        previous = fs::current_path();
        // The process id and the test name keep test processes running side by side apart;
        // remove_all below clears what an aborted run with the same id may have left.
        dir = fs::temp_directory_path() / ("locale_test_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "templates" / "locales");
        fs::current_path(dir);
        // Dates are rendered in local time, so a fixed zone makes 1799045100 come out as 06:45:00
        // UTC on 4 January 2027 on every machine. tzset makes the C library take up the new value.
        setenv("TZ", "UTC0", 1);
        tzset();
        // The HTML asks for count 2 and the text part for count 1, so one mail exercises both
        // plural branches of "attempts".
        write("templates/wrongpass.html",
              R"({{define "subject"}}{{msg "subject"}}{{end}}<html lang="{{.Locale}}"><p>{{msg "attempts" "count" 2}}</p>)"
              R"(<p>{{date "Monday, 2 January 2006" .Date}}</p></html>)");
        write("templates/wrongpass.txt", R"({{msg "attempts" "count" 1}} / {{msg "from" "ip" .From}})");
        write("templates/unidentified.html", R"(<p lang="{{.Locale}}">{{msg "subject"}}</p>)");
        write("templates/locales/en.json", R"({"subject": "Failed sign-in", "attempts":
            "{count, plural, one {# more attempt} other {# more attempts}}", "from": "from {ip}"})");
        write("templates/locales/de.json", R"({"subject": "Fehlgeschlagene Anmeldung", "attempts":
            "{count, plural, one {# weiterer Versuch} other {# weitere Versuche}}", "from": "von {ip}"})");
        write("templates/locales/fr.json", R"({"subject": "Échec de connexion"})");
        // Drops the first 20 characters of each log line, so tests can compare the message alone.
        // substr throws on a shorter line, so this relies on the logger's prefix being at least
        // that long.
        logging::SetSinkForTesting([this](std::string_view line) { logs.emplace_back(line.substr(20)); });
    }
    // The order matters: the sink holds `this` and must go before the fixture does, and the
    // process has to leave the directory before it is deleted.
    void TearDown() override {
        logging::SetSinkForTesting({});
        fs::current_path(previous);
        fs::remove_all(dir);
    }
    // Replaces the whole file, which lets a test override what SetUp wrote. The temporary stream
    // is closed at the end of the statement, so the content is on disk when this returns. The
    // directory must already exist.
    static void write(const std::string& path, std::string_view text) {
        std::ofstream(path, std::ios::trunc) << text;
    }
    // Builds a new Handler for each call, so a file rewritten between two calls is seen by the
    // second. A test about state kept across mails needs a Handler of its own.
    base::Status handle(const std::string& key, const std::string& body,
                        const model::Presentation& p = handler::DefaultPresentation()) {
        handler::Handler h(receiver, sender, model::NoFilter(), p);
        return h.Handle(model::Delivery{key, body});
    }

    fs::path previous, dir;
    NoReceiver receiver;
    Recorder sender;
    std::vector<std::string> logs;
};

// Catalog and date language are chosen separately: de-AT has no catalog of its own and takes its
// texts from de.json, yet its month is "Jänner", where de-DE has "Januar". The row "de_de" shows
// that the tag is normalised before it reaches the mail.
TEST_F(Localized, TheReadersLocaleChoosesTheCatalogsAndTheDatesLanguage) {
    struct Case {
        std::string Context;
        // Language stays empty when the default locale is used, even though the HTML then says
        // lang="en".
        std::string_view Subject, Html, Text, Language;
    } cases[] = {
        {R"("locale": "de-AT")", "Fehlgeschlagene Anmeldung",
         "<html lang=\"de-AT\"><p>2 weitere Versuche</p><p>Montag, 4 Jänner 2027</p></html>",
         "1 weiterer Versuch / von 203.0.113.9", "de-AT"},
        {R"("locale": "de_de")", "Fehlgeschlagene Anmeldung",
         "<html lang=\"de-DE\"><p>2 weitere Versuche</p><p>Montag, 4 Januar 2027</p></html>",
         "1 weiterer Versuch / von 203.0.113.9", "de-DE"},
        // French lacks two messages: the default's, in English.
        {R"("locale": "fr")", "Échec de connexion",
         "<html lang=\"fr\"><p>2 more attempts</p><p>lundi, 4 janvier 2027</p></html>", "1 more attempt / from 203.0.113.9",
         "fr"},
        {"", "Failed sign-in", "<html lang=\"en\"><p>2 more attempts</p><p>Monday, 4 January 2027</p></html>",
         "1 more attempt / from 203.0.113.9", ""},
        // No catalog of the reader's language, or no language tag: the default.
        {R"("locale": "ja")", "Failed sign-in",
         "<html lang=\"en\"><p>2 more attempts</p><p>Monday, 4 January 2027</p></html>",
         "1 more attempt / from 203.0.113.9", ""},
        {R"("locale": "../../de")", "Failed sign-in",
         "<html lang=\"en\"><p>2 more attempts</p><p>Monday, 4 January 2027</p></html>",
         "1 more attempt / from 203.0.113.9", ""},
    };
    for (const auto& c : cases) {
        sender.Mails.clear();
        ASSERT_TRUE(handle("login.err", event(c.Context))) << c.Context;
        ASSERT_EQ(sender.Mails.size(), 1U);
        const model::Alert& a = sender.Mails[0].Alert;
        EXPECT_EQ(a.Subject, c.Subject) << c.Context;
        EXPECT_EQ(a.Html, c.Html) << c.Context;
        // Text is optional; a mail without a text part compares as empty and fails the row.
        EXPECT_EQ(a.Text.value_or(""), c.Text) << c.Context;
        EXPECT_EQ(a.Language, c.Language) << c.Context;
    }
}

TEST_F(Localized, TheKeyAndTheDefaultAreTheOperatorsAndTheSecurityTeamGetsTheDefault) {
    model::Presentation p;
    p.LocaleKey = "lang";
    p.DefaultLocale = "DE";
    ASSERT_TRUE(handle("login.err", event(R"("locale": "fr", "lang": "fr")"), p));
    // With LocaleKey "lang", the "locale" entry is ignored, so this mail falls to the default.
    // "DE" still finds de.json despite its case.
    ASSERT_TRUE(handle("login.err", event(R"("locale": "fr")"), p));
    ASSERT_EQ(sender.Mails.size(), 2U);
    EXPECT_EQ(sender.Mails[0].Alert.Subject, "Échec de connexion");
    EXPECT_EQ(sender.Mails[0].Alert.Language, "fr");
    EXPECT_EQ(sender.Mails[1].Alert.Subject, "Fehlgeschlagene Anmeldung");
    EXPECT_EQ(sender.Mails[1].Alert.Language, "");

    // User 0: the default receivers, always in the default locale.
    sender.Mails.clear();
    // User id 0 selects the unidentified template. The context asks for "de", which must have no
    // effect here.
    ASSERT_TRUE(handle("login.err", R"({"login": {"user": {"id": 0}, "context": {"locale": "de"}}})"));
    ASSERT_EQ(sender.Mails.size(), 1U);
    EXPECT_EQ(sender.Mails[0].Alert.Html, "<p lang=\"en\">Failed sign-in</p>");
    EXPECT_EQ(sender.Mails[0].Alert.Language, "");
}

TEST_F(Localized, ASummaryOfABurstIsInTheReadersLanguageToo) {
    model::AlertData data;
    ASSERT_TRUE(rabbit::UnmarshalMessage(event(R"("locale": "de")"), data));
    data.Summary = model::Summary{.Count = 3, .First = 1799045100, .Last = 1799045100};
    handler::Handler h(receiver, sender, model::NoFilter());
    // Calls Mail directly with a template name and recipients, since the summary is set by hand
    // and does not come from a delivery. The locale is still read from the login context in
    // `data`.
    ASSERT_TRUE(h.Mail("wrongpass", {"zoe@example.org"}, data));
    ASSERT_EQ(sender.Mails.size(), 1U);
    EXPECT_EQ(sender.Mails[0].Alert.Subject, "Fehlgeschlagene Anmeldung");
    EXPECT_EQ(sender.Mails[0].Alert.Language, "de");
}

TEST_F(Localized, ADefaultLocaleThatIsNoTagIsRefusedAtStart) {
    model::Presentation p;
    p.DefaultLocale = "en_!";
    auto st = handler::CheckPresentation(&p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "handler: presentation.defaultLocale \"en_!\" is not a language tag (such as \"en\" or \"de-AT\")");
    // A null presentation is accepted, as is the built-in default.
    EXPECT_TRUE(handler::CheckPresentation(nullptr));
    EXPECT_TRUE(handler::CheckPresentation(&handler::DefaultPresentation()));
}

TEST_F(Localized, AHostileArgumentIsEscapedForItsPlaceAndNeverReadAsAPattern) {
    write("templates/locales/en.json", R"({"from": "Sign-in from {ip}", "subject": "s", "attempts": "a"})");
    write("templates/wrongpass.html", R"(<p title="{{msg "from" "ip" .From}}">{{msg "from" "ip" .From}}</p>)"
                                      R"(<a href="/x?ip={{msg "from" "ip" .From}}">x</a>)");
    write("templates/wrongpass.txt", R"({{msg "from" "ip" .From}})");
    // In this raw string \" stays a backslash and a quote, which the JSON decoder turns into a
    // plain quote. The "&amp;" is literal text, so HTML must show it as "&amp;amp;". The plural
    // pattern has to come out unchanged.
    const std::string hostile = R"(<script>\"x\"</script> {count, plural, other {#}} &amp;)";
    // The hostile text is an fmt argument, so its braces are not read as placeholders. The event
    // has no context, which selects the English catalog.
    ASSERT_TRUE(handle("login.err", fmt::format(R"({{"from": "{}", "login": {{"user": {{"id": 42}}}}}})", hostile)));
    ASSERT_EQ(sender.Mails.size(), 1U);
    EXPECT_EQ(sender.Mails[0].Alert.Html,
              "<p title=\"Sign-in from &lt;script&gt;&#34;x&#34;&lt;/script&gt; {count, plural, other {#}} &amp;amp;\">"
              "Sign-in from &lt;script&gt;&#34;x&#34;&lt;/script&gt; {count, plural, other {#}} &amp;amp;</p>"
              "<a href=\"/x?ip=Sign-in%20from%20%3Cscript%3E%22x%22%3C%2Fscript%3E%20%7Bcount%2C%20plural%2C%20other%20%7B%23%7D%7D%20%26amp%3B\">x</a>");
    // The text part is plain text: nothing escaped, nothing formatted.
    EXPECT_EQ(sender.Mails[0].Alert.Text.value_or(""), R"(Sign-in from <script>"x"</script> {count, plural, other {#}} &amp;)");
}

TEST_F(Localized, APatternICURefusesFailsTheMessageAtSendAndNothingIsMailed) {
    // The plural pattern lacks its closing brace. The failure surfaces when the template calls
    // msg, and there is no fallback to the intact English text.
    write("templates/locales/de.json", R"({"subject": "x", "attempts": "{count, plural, one {# Versuch}", "from": "y"})");
    auto st = handle("login.err", event(R"("locale": "de")"));
    ASSERT_FALSE(st);
    // Only the start is compared: it names the template, the call, the catalog file and the
    // message, and leaves open which ICU error code follows.
    EXPECT_TRUE(st.error().Text().starts_with(
        "template: wrongpass.html:1: executing \"wrongpass.html\" at <msg \"attempts\" \"count\" 2>: error calling msg: "
        "./templates/locales/de.json: message \"attempts\": U_"))
        << st.error().Text();
    EXPECT_TRUE(sender.Mails.empty());
    // So does a catalog that is no JSON object of texts.
    write("templates/locales/de.json", R"(["x"])");
    EXPECT_FALSE(handle("login.err", event(R"("locale": "de")")));
    EXPECT_TRUE(sender.Mails.empty());
}

TEST_F(Localized, AMissingIdShowsItselfAndIsLoggedOncePerLocale) {
    write("templates/wrongpass.html", R"({{msg "nowhere"}} {{msg "nowhere"}})");
    // One Handler serves all four deliveries, because the log rule is checked across mails. Three
    // German mails with two lookups each and one French mail make eight misses, but only two log
    // lines.
    handler::Handler h(receiver, sender, model::NoFilter());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.Handle(model::Delivery{"login.err", event(R"("locale": "de")")}));
    ASSERT_TRUE(h.Handle(model::Delivery{"login.err", event(R"("locale": "fr")")}));
    ASSERT_EQ(sender.Mails.size(), 4U);
    EXPECT_EQ(sender.Mails[0].Alert.Html, "nowhere nowhere");
    std::vector<std::string> missing;
    // Other log lines may be recorded too, so only those about missing messages are compared.
    for (const auto& line : logs)
        if (line.starts_with("no message")) missing.push_back(line);
    EXPECT_EQ(missing, (std::vector<std::string>{
                           "no message \"nowhere\" for locale de in any catalog, the mail shows its id",
                           "no message \"nowhere\" for locale fr in any catalog, the mail shows its id"}));
}

TEST_F(Localized, TemplatesWithoutMsgAndNoCatalogsRenderAsBefore) {
    fs::remove_all("templates/locales");
    const std::string html = R"(<p>{{.From}} {{date "Mon Jan 2 15:04:05 MST 2006" .Date}}</p>)";
    write("templates/wrongpass.html", html);
    fs::remove("templates/wrongpass.txt");
    // Without catalogs, asking for "de" and asking for nothing must give the same English mail
    // with no language set.
    for (const char* context : {R"("locale": "de")", ""}) {
        sender.Mails.clear();
        ASSERT_TRUE(handle("login.err", event(context)));
        ASSERT_EQ(sender.Mails.size(), 1U);
        const model::Alert& a = sender.Mails[0].Alert;
        // As the engine renders it without any locale.
        auto t = htmltemplate::Template::Parse("wrongpass.html", html);
        ASSERT_TRUE(t);
        model::AlertData data;
        // The same date and sender address as in event(), so the direct rendering and the mail
        // start from equal values.
        data.Date = 1799045100;
        data.From = "203.0.113.9";
        std::string want;
        ASSERT_TRUE(t->Execute(want, htmltemplate::ValueOf(data)));
        EXPECT_EQ(a.Html, want);
        // The literal pins the result as well, so a change that altered both renderings alike
        // would still be noticed.
        EXPECT_EQ(a.Html, "<p>203.0.113.9 Mon Jan 4 06:45:00 UTC 2027</p>");
        // The template defines no "subject", so the built-in one is used.
        EXPECT_EQ(a.Subject, model::DefaultSubject);
        EXPECT_EQ(a.Language, "");
    }
}

}  // namespace
