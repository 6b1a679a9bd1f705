// `date` in a named IANA zone and in the default zone a program sets.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "htmltemplate/functions.hpp"

namespace {

using namespace testdata;

// Puts the default zone back to the process's local zone afterwards.
struct DefaultZoneReset {
    // As a destructor this runs even when a failed ASSERT leaves the test early; otherwise the
    // zone set there would leak into later tests of the same process.
    ~DefaultZoneReset() { EXPECT_TRUE(htmltemplate::SetTimeZone("")); }
};

TEST(DateZone, NamedZonesWithTheirAbbreviationAndOffset) {
    // UTC0 makes the process's local zone UTC, which the two cases with an empty zone rely on. The
    // cases that name a zone would give the same text anywhere.
    InZone local("UTC0");
    const Message full = Decode(fullEvent);  // date 1700000000: 2023-11-14 22:13:20 UTC
    // The wanted texts are the UTC instant shifted by the zone's offset: 22:13 plus 9 hours is
    // 07:13 on the 15th in Tokyo, and plus 5:30 is 03:43 in Kolkata. A plus sign appears as &#43;
    // because the rendered text is HTML-escaped.
    const struct {
        const char* Template;
        const char* Want;
    } cases[] = {
        {R"({{date "2006-01-02 15:04 MST -07:00" .Date "Asia/Tokyo"}})", "2023-11-15 07:13 JST &#43;09:00"},
        {R"({{date "Mon 15:04 MST" .Date "Europe/Berlin"}})", "Tue 23:13 CET"},
        // Summer time: 2023-07-01 12:00 UTC.
        {R"({{date "15:04 MST Z07:00" 1688212800 "Europe/Berlin"}})", "14:00 CEST &#43;02:00"},
        {R"({{date "15:04 MST" 1688212800 "America/New_York"}})", "08:00 EDT"},
        {R"({{date "15:04 -0700" .Date "Asia/Kolkata"}})", "03:43 &#43;0530"},
        {R"({{date "Monday 2 January 15:04 MST" .Date "UTC"}})", "Tuesday 14 November 22:13 UTC"},
        // An empty zone is the default one (here the process's, UTC).
        {R"({{date "15:04 MST" .Date ""}})", "22:13 UTC"},
        {R"({{date "15:04" .Date (index .Login.Context "no such key")}})", "22:13"},
    };
    for (const auto& c : cases) {
        const Rendered r = Render(c.Template, htmltemplate::ValueOf(full));
        EXPECT_TRUE(r.ExecOK) << c.Template << ": " << r.Out;
        EXPECT_EQ(r.Out, c.Want) << c.Template;
    }
}

// No InZone is needed, since the wanted texts are errors without a time in them. In the last case
// "got 4" counts the format, the date and both zones.
TEST(DateZone, AnUnknownZoneOrANonTextIsAnExecutionError) {
    const Message full = Decode(fullEvent);
    const struct {
        const char* Template;
        const char* Want;
    } cases[] = {
        {R"({{date "15:04" .Date "Mars/Olympus"}})",
         "template: t.html:1: executing \"t.html\" at <date \"15:04\" .Date \"Mars/Olympus\">: error calling date: "
         "unknown time zone \"Mars/Olympus\""},
        {R"({{date "15:04" .Date "../../etc/passwd"}})",
         "template: t.html:1: executing \"t.html\" at <date \"15:04\" .Date \"../../etc/passwd\">: error calling date: "
         "unknown time zone \"../../etc/passwd\""},
        // Never a path of its own.
        {R"({{date "15:04" .Date "/dev/zero"}})",
         "template: t.html:1: executing \"t.html\" at <date \"15:04\" .Date \"/dev/zero\">: error calling date: "
         "unknown time zone \"/dev/zero\""},
        {R"({{date "15:04" .Date "file:/etc/localtime"}})",
         "template: t.html:1: executing \"t.html\" at <date \"15:04\" .Date \"file:/etc/localtime\">: error calling "
         "date: unknown time zone \"file:/etc/localtime\""},
        {R"({{date "15:04" .Date "Europe/../Europe/Berlin"}})",
         "template: t.html:1: executing \"t.html\" at <date \"15:04\" .Date \"Europe/../Europe/Berlin\">: error "
         "calling date: unknown time zone \"Europe/../Europe/Berlin\""},
        {R"({{date "15:04" .Date 9}})",
         "template: t.html:1: executing \"t.html\" at <date \"15:04\" .Date 9>: wrong type for value; expected "
         "string; got int"},
        {R"({{date "15:04" .Date "UTC" "UTC"}})",
         "template: t.html:1: executing \"t.html\" at <date \"15:04\" .Date \"UTC\" \"UTC\">: wrong number of args "
         "for date: want 2 got 4"},
    };
    for (const auto& c : cases) {
        // After a failed execution Out holds the error text, so the same field is compared as in
        // the successful cases.
        const Rendered r = Render(c.Template, htmltemplate::ValueOf(full));
        EXPECT_FALSE(r.ExecOK) << c.Template;
        EXPECT_EQ(r.Out, c.Want) << c.Template;
    }
}

TEST(DateZone, TheDefaultZoneAppliesWhereATemplateNamesNone) {
    InZone local("UTC0");
    // Declared after local, so it is destroyed first: the default zone is put back before TZ is.
    const DefaultZoneReset reset;
    const Message full = Decode(fullEvent);
    // The first date names no zone and follows the default. The second names Berlin and serves as
    // the control: it must read 23:13 CET after each change of the default.
    const char* const tmpl = R"({{date "15:04 MST" .Date}} {{date "15:04 MST" .Date "Europe/Berlin"}})";
    EXPECT_EQ(Render(tmpl, htmltemplate::ValueOf(full)).Out, "22:13 UTC 23:13 CET");

    ASSERT_TRUE(htmltemplate::SetTimeZone("Asia/Tokyo"));
    EXPECT_EQ(Render(tmpl, htmltemplate::ValueOf(full)).Out, "07:13 JST 23:13 CET");

    // An unknown zone changes nothing; an empty one is the local zone again.
    EXPECT_FALSE(htmltemplate::SetTimeZone("Nowhere/Else"));
    // Still Tokyo, not UTC: a refused name must leave the earlier default in place rather than
    // reset it.
    EXPECT_EQ(Render(tmpl, htmltemplate::ValueOf(full)).Out, "07:13 JST 23:13 CET");
    ASSERT_TRUE(htmltemplate::SetTimeZone(""));
    EXPECT_EQ(Render(tmpl, htmltemplate::ValueOf(full)).Out, "22:13 UTC 23:13 CET");
}

}  // namespace
