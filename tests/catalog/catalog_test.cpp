// Catalogs: language tags, ICU plural rules and argument types, patterns ICU
// refuses, the reader's chain of catalogs and the log of missing ids.
#include "catalog/catalog.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using catalog::Argument;

// Checks message formatting from the bottom up: language tags, single patterns compiled and
// formatted by ICU, lookups through a chain of JSON catalogs, and last the limit on logging
// missing ids. The format helper turns a failure into text that starts with "error: ", so one
// string comparison covers both results. The Catalogs tests write their JSON files into a
// directory of their own before they build a Chain or call Choose. MissingLog takes the time as an
// argument, so the hour passes without waiting.
std::string format(std::string_view pattern, std::string_view tag, std::vector<Argument> args) {
    auto r = catalog::Format(pattern, tag, args);
    return r ? *r : "error: " + r.error().Text();
}

TEST(Tags, AreNormalisedOrRefused) {
    // A wanted nullopt means the tag is refused as a whole, while an extension or variant is cut
    // off and the rest kept. Tags end up in file names such as de.json, so one with slashes or
    // dots must not pass.
    struct Case {
        std::string_view In;
        std::optional<std::string> Want;
    } cases[] = {
        {"de-AT", "de-AT"}, {"de_at", "de-AT"}, {"pt_BR", "pt-BR"}, {"FR", "fr"}, {"en-gb", "en-GB"},
        {"zh-hant-tw", "zh-Hant-TW"}, {"sr-Latn", "sr-Latn"}, {"es-419", "es-419"},
        // Extensions and variants would change calendars and digits.
        {"de-u-ca-buddhist", "de"}, {"th-TH-u-nu-thai", "th-TH"}, {"en-US-POSIX", "en-US"},
        {"", std::nullopt}, {"und", std::nullopt}, {"../../etc/passwd", std::nullopt}, {"de AT", std::nullopt},
        {"de/AT", std::nullopt}, {"1234", std::nullopt}, {"de-", std::nullopt}, {std::string(80, 'a'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(catalog::NormalizeTag(c.In), c.Want) << c.In;
    EXPECT_EQ(catalog::LanguageOf("de-AT"), "de");
    EXPECT_EQ(catalog::LanguageOf("fr"), "fr");
}

TEST(Format, PluralsFollowTheLocalesRules) {
    constexpr std::string_view german =
        "{count, plural, one {# weiterer Versuch} other {# weitere Versuche}}";
    // Polish chooses by the last digits: 22 ends in 2 and takes few, but 112 ends in 12 and takes
    // many, as 5 does.
    constexpr std::string_view polish =
        "{count, plural, one {# nieudana próba} few {# nieudane próby} many {# nieudanych prób} other {# próby}}";
    // In Russian 21 takes one because it ends in 1, while 11 is an exception and takes many.
    constexpr std::string_view russian =
        "{count, plural, one {# попытка} few {# попытки} many {# попыток} other {# попытки}}";
    // The last case shows that an exact =0 wins over the keyword: by English rules 0 is "other"
    // and would give "0".
    struct Case {
        std::string_view Pattern, Tag;
        std::int64_t Count;
        std::string_view Want;
    } cases[] = {
        {german, "de", 1, "1 weiterer Versuch"},
        {german, "de", 2, "2 weitere Versuche"},
        {german, "de-AT", 0, "0 weitere Versuche"},
        {german, "de", 1234, "1.234 weitere Versuche"},
        {polish, "pl", 1, "1 nieudana próba"},
        {polish, "pl", 3, "3 nieudane próby"},
        {polish, "pl", 5, "5 nieudanych prób"},
        {polish, "pl", 22, "22 nieudane próby"},
        {polish, "pl", 112, "112 nieudanych prób"},
        {russian, "ru", 21, "21 попытка"},
        {russian, "ru", 24, "24 попытки"},
        {russian, "ru", 11, "11 попыток"},
        {"{count, plural, =0 {none} one {one} other {#}}", "en", 0, "none"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format(c.Pattern, c.Tag, {{"count", c.Count}}), c.Want) << c.Tag << " " << c.Count;
}

TEST(Format, TakesTextsNumbersAndInstantsInTheLocale) {
    // 2027-01-04 12:00 UTC: the same day in every zone within eleven hours.
    constexpr std::int64_t noon = 1799064000;
    // An instant is passed as seconds in the same std::int64_t as a count; the type named in the
    // pattern, number or date, decides how it is written. French groups digits with a narrow
    // no-break space, U+202F, hence the escapes.
    struct Case {
        std::string_view Pattern, Tag;
        std::vector<Argument> Args;
        std::string_view Want;
    } cases[] = {
        {"Anmeldung von {ip}", "de", {{"ip", std::string_view("203.0.113.9")}}, "Anmeldung von 203.0.113.9"},
        {"{n, number} Versuche", "de", {{"n", std::int64_t{1234567}}}, "1.234.567 Versuche"},
        {"{n, number} tentatives", "fr", {{"n", std::int64_t{1234567}}}, "1\u202f234\u202f567 tentatives"},
        {"am {when, date, long}", "de", {{"when", noon}}, "am 4. Januar 2027"},
        {"le {when, date, long}", "fr", {{"when", noon}}, "le 4 janvier 2027"},
        {"{kind, select, new {neues Gerät} other {bekanntes Gerät}}", "de", {{"kind", std::string_view("new")}},
         "neues Gerät"},
        // Apostrophes as French text has them stay.
        {"l'adresse {ip}", "fr", {{"ip", std::string_view("::1")}}, "l'adresse ::1"},
        // A pattern's own braces quoted, an argument not given left as it is.
        {"'{'literal'}' {absent}", "en", {}, "{literal} {absent}"},
        // Arguments are never read as patterns.
        {"{name}", "en", {{"name", std::string_view("{count, plural, other {#}}")}}, "{count, plural, other {#}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(format(c.Pattern, c.Tag, c.Args), c.Want) << c.Pattern;
}

TEST(Format, PatternsICURefusesFailWithTheReason) {
    // In order: the outer brace is not closed, the required "other" branch is absent, the date
    // argument is not closed, the argument has no name.
    const char* broken[] = {"{count, plural, one {# Versuch}", "{count, plural, one {x}}", "{when, date, long",
                            "{, number}"};
    for (const char* p : broken) {
        auto compiled = catalog::Compile(p, "de");
        ASSERT_FALSE(compiled) << p;
        // The error text begins with the name of ICU's error code, and Format must fail the same
        // way as Compile does.
        EXPECT_TRUE(compiled.error().Text().starts_with("U_")) << compiled.error().Text();
        EXPECT_TRUE(format(p, "de", {}).starts_with("error: U_")) << p;
    }
    // The first broken pattern, completed with "other" and its closing brace, compiles: the
    // refusals above are due to those gaps.
    EXPECT_TRUE(catalog::Compile("{count, plural, one {# Versuch} other {# Versuche}}", "de"));
}

// Gives each test an empty directory named after it, so that tests run side by side do not see
// each other's catalogs.
class Catalogs : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::path(::testing::TempDir()) /
              ("catalogs-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A run that was cut short may have left files here, and a stray catalog would change
        // which one a lookup finds.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // catalog reads it.
    void write(const std::string& name, std::string_view text) const { std::ofstream(dir / name) << text; }
    std::string path() const { return dir.string(); }
    std::filesystem::path dir;
};

// The text and the locale are settled separately. A de-AT reader gets "attempts" from de.json but
// with Austrian digits, since the language is still the reader's; "footer" comes from en.json and
// is formatted as English, 2,000. An id found in no catalog is returned as its own text, not as an
// error.
TEST_F(Catalogs, EachIdFallsBackFromTheTagToItsLanguageToTheDefaultToItself) {
    write("de-AT.json", R"({"greeting": "Servus"})");
    write("de.json", R"({"greeting": "Guten Tag", "attempts": "{n, plural, one {# Versuch} other {# Versuche}}"})");
    write("en.json", R"({"greeting": "Hello", "attempts": "{n, plural, one {# attempt} other {# attempts}}",
                         "footer": "Sent by {n, number}"})");
    struct Case {
        std::string_view Reader, Id, Want;
    } cases[] = {
        {"de-AT", "greeting", "Servus"},
        {"de-AT", "attempts", "2\u00a0000 Versuche"},  // de.json, in Austrian digits
        {"de-AT", "footer", "Sent by 2,000"},  // the default's text, in the default's locale
        {"de-AT", "nowhere", "nowhere"},
        {"de", "greeting", "Guten Tag"},
        {"de", "attempts", "2.000 Versuche"},
        {"de-CH", "attempts", "2’000 Versuche"},  // Swiss digits
        {"fr", "greeting", "Hello"},
        {"en", "attempts", "2,000 attempts"},
    };
    for (const auto& c : cases) {
        // A new chain for each case keeps Missing() to the ids of that one lookup.
        catalog::Chain chain(path(), std::string(c.Reader), "en");
        const std::vector<Argument> args{{"n", std::int64_t{2000}}};
        auto text = chain.Text(c.Id, args);
        ASSERT_TRUE(text) << text.error().Text();
        EXPECT_EQ(*text, c.Want) << c.Reader << " " << c.Id;
        EXPECT_EQ(chain.Missing().size(), c.Id == "nowhere" ? 1U : 0U);
    }
}

// Empty objects are enough, because the choice depends on which catalogs exist, not on what they
// hold. pt-PT gets the default: pt-BR.json is neither its own catalog nor that of its language,
// pt. The default is returned even though no en.json was written.
TEST_F(Catalogs, TheReadersLocaleIsTheirsWhenACatalogOfItOrItsLanguageExists) {
    write("de.json", "{}");
    write("pt-BR.json", "{}");
    struct Case {
        std::string_view Reader, Want;
    } cases[] = {{"de-AT", "de-AT"}, {"de", "de"}, {"pt-BR", "pt-BR"}, {"pt-PT", "en"}, {"fr", "en"}, {"", "en"}};
    for (const auto& c : cases) EXPECT_EQ(catalog::Choose(path(), c.Reader, "en"), c.Want) << c.Reader;
}

TEST_F(Catalogs, ABrokenCatalogFailsTheLookupAndAMissingOneIsSkipped) {
    write("de.json", R"({"greeting": 42})");
    write("fr.json", R"({"greeting": "Bonjour", "bad": "{n, plural, one {x}"})");
    write("en.json", R"({"greeting": "Hello"})");
    // en.json has a good greeting, yet the lookup must not fall through to it: an unreadable
    // catalog is reported with its path, not hidden by the default.
    catalog::Chain german(path(), "de", "en");
    auto text = german.Text("greeting", {});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Text(), path() + "/de.json: json: cannot unmarshal number into value of type string");

    // This file is valid JSON, but the plural in "bad" is not closed, so the error names the
    // message as well as the file.
    catalog::Chain french(path(), "fr", "en");
    text = french.Text("bad", {});
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().Text().starts_with(path() + "/fr.json: message \"bad\": U_")) << text.error().Text();

    // Without a ja.json the chain goes on to the default, and that is no error.
    catalog::Chain japanese(path(), "ja", "en");
    text = japanese.Text("greeting", {});
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, "Hello");

    // A catalog must be one flat object of strings: an array, a bare string, a nested object and a
    // cut-off object are refused.
    for (const auto* bad : {"[]", "\"text\"", "{\"a\": {\"b\": \"c\"}}", "{\"a\": \"b\""}) {
        EXPECT_FALSE(catalog::Catalog::Decode(bad)) << bad;
    }
}

// The limit is kept for the pair of id and locale, so "subject" in fr and "footer" in de are due
// although "subject" in de was just logged.
TEST(MissingLog, NamesEachIdAndLocaleAtMostOnceAnHour) {
    catalog::MissingLog log;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
    EXPECT_TRUE(log.Due("subject", "de", t0));
    EXPECT_FALSE(log.Due("subject", "de", t0 + std::chrono::minutes(59)));
    EXPECT_TRUE(log.Due("subject", "fr", t0));
    EXPECT_TRUE(log.Due("footer", "de", t0));
    // Exactly an hour after the first log the pair is due again; the refused call at 59 minutes
    // did not restart the hour.
    EXPECT_TRUE(log.Due("subject", "de", t0 + std::chrono::minutes(60)));
    // Bounded: past the most pairs the oldest are forgotten, and logged again.
    for (std::size_t i = 0; i < catalog::MissingLog::MaxPairs + 1; ++i)
        (void)log.Due("id" + std::to_string(i), "de", t0 + std::chrono::seconds(61 * 60 + static_cast<long>(i)));
    EXPECT_TRUE(log.Due("subject", "fr", t0 + std::chrono::minutes(62)));
}

}  // namespace
