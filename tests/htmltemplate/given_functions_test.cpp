// Functions given to a template beside the built-in ones, and date in a
// reader's locale: names of Go layouts and ICU skeletons.
#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "htmltemplate/functions.hpp"
#include "htmltemplate/template.hpp"

namespace {

using htmltemplate::Functions;
using htmltemplate::Template;
using htmltemplate::Value;

// 2027-01-04 06:45:00 UTC, a Monday.
constexpr std::int64_t monday = 1799045100;

// Parses and executes in one step and returns a single string, with "parse: " or "exec: " before
// an error so that a test can tell which stage failed. Unless told otherwise the dot is the
// instant monday; a null funcs leaves just the built-in functions.
std::string run(std::string_view text, const Functions* funcs, const Value& data = Value::Int(monday)) {
    auto t = Template::Parse("t.html", std::string(text), funcs);
    if (!t) return "parse: " + t.error().Text();
    std::string out;
    // Whatever was written to out before the failure is dropped in favour of the error.
    if (auto st = t->Execute(out, data); !st) return "exec: " + st.error().Text();
    return out;
}

Functions withShout() {
    Functions f;
    f.Add("shout", [](std::span<const Value> args, std::size_t) -> htmltemplate::FuncResult {
        // The function has to check number and kind itself: {{shout 1}} does reach it with an
        // integer. The template puts the call's position and "error calling shout: " before this
        // text.
        if (args.size() != 1 || args[0].GetKind() != htmltemplate::Kind::String) return std::unexpected("want one text");
        return Value::OwnedText(std::string(args[0].AsText()) + "!");
    });
    return f;
}

// The result of a given function is treated as plain text, not as finished HTML. The added "!"
// shows that the whole result is escaped, not just the argument: it stays in HTML but becomes %21
// in a link. In a script outside quotes the escaper adds the quotes too.
TEST(GivenFunctions, TheirTextIsEscapedForItsPlaceAndTheirErrorsNameThem) {
    const Functions f = withShout();
    struct Case {
        std::string_view Text;
        std::string_view Want;
    } cases[] = {
        {R"(<p>{{shout "<b>&"}}</p>)", "<p>&lt;b&gt;&amp;!</p>"},
        {R"(<a title="{{shout `"x"`}}">)", "<a title=\"&#34;x&#34;!\">"},
        {R"(<a href="/q?v={{shout "a b"}}">)", "<a href=\"/q?v=a%20b%21\">"},
        {R"(<script>var s = {{shout "</script>"}};</script>)", "<script>var s = \"\\u003c\\/script\\u003e!\";</script>"},
        {R"({{"x" | shout}})", "x!"},
        {R"({{shout 1}})", "exec: template: t.html:1: executing \"t.html\" at <shout 1>: error calling shout: want one text"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.Text, &f), c.Want) << c.Text;
}

TEST(GivenFunctions, AreKnownOnlyToTemplatesParsedWithThemAndReplaceABuiltInOfTheirName) {
    // Names are looked up while parsing, so an unknown function fails before anything is executed.
    EXPECT_EQ(run(R"({{shout "a"}})", nullptr), "parse: template: t.html:1: function \"shout\" not defined");
    Functions f;
    f.Add("len", [](std::span<const Value>, std::size_t) -> htmltemplate::FuncResult { return Value::Int(7); });
    EXPECT_EQ(run(R"({{len "abc"}})", &f), "7");
    // Run after the replacement on purpose: 3 shows that the built-in len is unchanged for
    // templates parsed without f.
    EXPECT_EQ(run(R"({{len "abc"}})", nullptr), "3");
}

TEST(GivenFunctions, ATextOverTheLimitFails) {
    Functions f;
    f.Add("big", [](std::span<const Value>, std::size_t) -> htmltemplate::FuncResult {
        return Value::OwnedText(std::string(100, 'x'));
    });
    auto t = Template::Parse("t.html", "{{big}}", &f);
    // Stops the test on failure, because t is dereferenced below.
    ASSERT_TRUE(t);
    std::string out;
    // The function returns 100 bytes against a limit of 10, and the call fails as a whole instead
    // of being cut short.
    auto st = t->Execute(out, Value(), {.MaxOutput = 10});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "template: t.html:1: executing \"t.html\" at <big>: error calling big: result exceeds the output limit of 10 bytes");
}

// The calls are found in the parsed template without executing it, so define blocks, both branches
// of an if and calls in parentheses all count. The dot is no constant, and "d" arrives through the
// pipe instead of being written as the first argument, so neither is listed.
TEST(GivenFunctions, FirstArgumentsListsEachConstantOnce) {
    const Functions f = withShout();
    auto t = htmltemplate::ParsedTemplate::Parse("t.html", R"({{define "subject"}}{{shout "a"}}{{end}}
{{if .}}{{shout "b" | printf "%s"}}{{else}}{{printf "%s" (shout "c")}}{{end}}{{shout "a"}}{{shout .}}{{"d" | shout}})", &f);
    ASSERT_TRUE(t) << t.error().Text();
    auto found = t->FirstArguments("shout");
    // Sorting makes the comparison independent of the order found, yet keeps duplicates: a second
    // "a" would still fail the test.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"a", "b", "c"}));
}

// With a Go layout the locale supplies just the names; order and punctuation stay as written. That
// is why the German layout has its own dot after the day, while the dots in "Mo." and "Jan."
// belong to the abbreviations.
TEST(DateInALocale, GoLayoutsWriteTheLocalesMonthAndDayNames) {
    const testdata::InZone utc("UTC0");
    struct Case {
        std::string_view Locale;
        std::string_view Layout;
        std::string_view Want;
    } cases[] = {
        {"", "Monday, 2 January 2006 (Mon, Jan) 15:04 MST", "Monday, 4 January 2027 (Mon, Jan) 06:45 UTC"},
        {"en", "Monday, 2 January 2006 (Mon, Jan) 15:04 MST", "Monday, 4 January 2027 (Mon, Jan) 06:45 UTC"},
        {"de", "Monday, 2. January 2006 (Mon, Jan)", "Montag, 4. Januar 2027 (Mo., Jan.)"},
        {"de-AT", "2. January 2006", "4. Jänner 2027"},
        {"fr", "Monday 2 January 2006", "lundi 4 janvier 2027"},
        {"pl", "2 January 2006", "4 stycznia 2027"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so no locale carries over to the next. No function is added, as
        // date is built in.
        Functions f;
        f.Locale = c.Locale;
        // fmt writes a doubled brace as one, so four braces give the two that open or close a
        // template action.
        EXPECT_EQ(run(fmt::format(R"({{{{date "{}" .}}}})", c.Layout), &f), c.Want) << c.Locale;
    }
}

// A skeleton names just the fields wanted; their order, punctuation and clock come from the
// locale. A zone given as third argument wins over the process's own: 06:45 UTC is 3:45 PM in
// Tokyo although the process runs on Berlin time.
TEST(DateInALocale, SkeletonsAreLaidOutForTheLocaleInTheZoneGiven) {
    const testdata::InZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        std::string_view Locale;
        // The whole call without its braces, because the rows differ in whether they pass a zone.
        std::string_view Call;
        std::string_view Want;
    } cases[] = {
        {"de", R"(date "skeleton:yMMMMdjmz" . "Europe/Berlin")", "4. Januar 2027 um 07:45 MEZ"},
        {"fr", R"(date "skeleton:yMMMMdjmz" . "Europe/Berlin")", "4 janvier 2027 à 07:45 UTC&#43;1"},
        {"", R"(date "skeleton:yMMMMdjmz" . "Asia/Tokyo")", "January 4, 2027 at 3:45\u202fPM GMT&#43;9"},
        {"de", R"(date "skeleton:yMd" . "UTC")", "4.1.2027"},
        // Without a zone: the process's own.
        {"de", R"(date "skeleton:Hm" .)", "07:45"},
        {"de", R"(date "skeleton:yMd" . "Mars/Olympus")",
         "exec: template: t.html:1: executing \"t.html\" at <date \"skeleton:yMd\" . \"Mars/Olympus\">: error calling date: "
         "unknown time zone \"Mars/Olympus\""},
        {"de", R"(date "skeleton:y M" .)",
         "exec: template: t.html:1: executing \"t.html\" at <date \"skeleton:y M\" .>: error calling date: skeleton "
         "\"y M\" must be ASCII letters (ICU date fields)"},
        // A Go layout takes a zone too, and writes the locale's names.
        {"de", R"(date "Monday 2006" . "UTC")", "Montag 2027"},
    };
    for (const auto& c : cases) {
        Functions f;
        f.Locale = c.Locale;
        // Of the five braces on each side, four make the action's delimiters and the inner pair is
        // the placeholder for the call.
        EXPECT_EQ(run(fmt::format("{{{{{}}}}}", c.Call), &f), c.Want) << c.Locale << " " << c.Call;
    }
}

}  // namespace
