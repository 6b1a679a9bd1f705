// The template functions date and visible.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "htmltemplate/detail/format.hpp"

namespace {

using namespace testdata;

// Formats one instant in the time zone that tz describes. The zone object is a named local so that
// it lives until the function returns and so covers the FormatTime call; a nameless temporary
// would already be gone after its own statement. A false result is reported but does not stop the
// test, so the caller still gets out and compares it.
std::string formatted(const char* tz, std::string_view layout, std::int64_t seconds) {
    InZone zone(tz);
    std::string out;
    EXPECT_TRUE(htmltemplate::detail::FormatTime(layout, seconds, {}, out));
    return out;
}

// In UTC this instant is 22:04:05; seven hours less give the 15:04:05 of the layouts.
constexpr std::int64_t reference = 1136239445;  // Mon Jan 2 15:04:05 MST 2006

// The reference time gives its fields different numbers: month 1, day 2, hour 3 (15), minute 4,
// second 5, year 6, offset -7. An element that wrote the wrong field would therefore show up as a
// wrong number. The zone string "MST7" follows POSIX, where a positive offset lies west of UTC,
// hence -0700 in the output.
TEST(Date, TheReferenceTimeWritesEachLayoutAsItself) {
    // In the reference time's own zone (MST, UTC-7), Go's named layouts come
    // out as themselves, with "_2" padded by a blank and "Z07:00" numeric.
    const struct {
        const char* Layout;
        // Spelled out in full because padding and the Z forms do change the text. In "002 __2
        // _2006" the first two are the day of the year, padded with zeros and with blanks, while
        // "_2006" is an underscore before the year and not "_2" followed by "006".
        const char* Want;
    } cases[] = {
        {"Mon Jan _2 15:04:05 2006", "Mon Jan  2 15:04:05 2006"},
        {"Mon Jan _2 15:04:05 MST 2006", "Mon Jan  2 15:04:05 MST 2006"},
        {"Mon Jan 02 15:04:05 -0700 2006", "Mon Jan 02 15:04:05 -0700 2006"},
        {"02 Jan 06 15:04 MST", "02 Jan 06 15:04 MST"},
        {"Monday, 02-Jan-06 15:04:05 MST", "Monday, 02-Jan-06 15:04:05 MST"},
        {"Mon, 02 Jan 2006 15:04:05 -0700", "Mon, 02 Jan 2006 15:04:05 -0700"},
        {"2006-01-02T15:04:05Z07:00", "2006-01-02T15:04:05-07:00"},
        {"3:04PM", "3:04PM"},
        {"Jan _2 15:04:05.000", "Jan  2 15:04:05.000"},
        {"2006-01-02 15:04:05", "2006-01-02 15:04:05"},
        {"January Monday 1 2 3 4 5 pm -07 -07:00 Z0700 Z07", "January Monday 1 2 3 4 5 pm -07 -07:00 -0700 -07"},
        {"002 __2 _2006", "002   2 _2006"},
        {"-070000 -07:00:00 Z070000 Z07:00:00", "-070000 -07:00:00 -070000 -07:00:00"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row, each
    // named by its layout.
    for (const auto& c : cases) EXPECT_EQ(formatted("MST7", c.Layout, reference), c.Want) << c.Layout;
}

// The zones are POSIX rule strings, which carry their own offsets and changeover dates, so the
// results need no time zone database. "M3.5.0,M10.5.0/3" means summer time from the last Sunday in
// March to the last Sunday in October, which puts the December row at +01:00 and the June row at
// +02:00.
TEST(Date, ZonesOffsetsAndClock) {
    const struct {
        // The offset counts westward, so "IST-5:30" lies 5:30 ahead of UTC and second 0 reads
        // 05:30 there. Angle brackets allow an abbreviation with digits and a sign, as in
        // "<+0545>".
        const char* Zone;
        // A fraction of nines drops trailing zeros, and with whole seconds the dot goes too, so
        // "05.999" gives "01"; a longer run of zeros is cut to nine digits. "Mon" and "Jan" are
        // left alone when a lower-case letter follows, as in "Monthly", but "MST" is replaced even
        // inside "MSTx".
        const char* Layout;
        // Seconds since 1970-01-01 00:00 UTC, negative before that. 1782000000 is exactly midnight
        // UTC on 21 June 2026, so the clock rows add whole hours to it: 12 * 3600 + 60 is 12:01
        // PM.
        std::int64_t Seconds;
        // The two extreme rows have years such as 292277026596, too large for the int that holds
        // the year in the C library's tm. They read UTC although the zone is CET, and "06" takes
        // the last two digits of a negative year without its sign: 57.
        const char* Want;
    } cases[] = {
        // The form the shipped mails use, in winter and in summer time.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "Monday, 2 January 2006, 15:04 MST (-07:00)", 1797390230,
         "Wednesday, 16 December 2026, 04:03 CET (+01:00)"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2006-01-02 15:04 MST -0700", 1782000000, "2026-06-21 02:00 CEST +0200"},
        {"EST5EDT,M3.2.0,M11.1.0", "2006-01-02 15:04 MST Z07:00", 1782000000, "2026-06-20 20:00 EDT -04:00"},
        // UTC: the Z forms write "Z", the numeric ones zeros.
        {"UTC0", "2006-01-02T15:04:05Z07:00 Z0700 Z07 -0700 MST", 0, "1970-01-01T00:00:00Z Z Z +0000 UTC"},
        {"UTC0", "2006-01-02 15:04:05 Mon 002", -1, "1969-12-31 23:59:59 Wed 365"},
        {"UTC0", "Jan 2 2006 002 Monday", 951825600, "Feb 29 2000 060 Tuesday"},
        // Zones a quarter or half an hour off, one whose abbreviation is numeric.
        {"IST-5:30", "15:04 -0700 -07:00 -07 Z0700 MST", 0, "05:30 +0530 +05:30 +05 +0530 IST"},
        {"<+0545>-5:45", "15:04 MST", 0, "05:45 +0545"},
        // The 12-hour clock: midnight is 12AM, noon 12PM.
        {"UTC0", "3:04 PM|03 pm|15", 1782000000, "12:00 AM|12 am|00"},
        {"UTC0", "3:04 PM|03 pm|15", 1782000000 + 12 * 3600 + 60, "12:01 PM|12 pm|12"},
        {"UTC0", "3 PM|03|15", 1782000000 + 13 * 3600, "1 PM|01|13"},
        // Fractions of a second: whole seconds have none to show.
        {"UTC0", "05.000|05,00|05.999|05.0000000000000", 1, "01.000|01,00|01|01.000000000"},
        // Text that only resembles an element stays; digits are elements.
        {"UTC0", "Monthly Janet report, MSTx", 0, "Monthly Janet report, UTCx"},
        {"UTC0", "day 2 of month 1", 0, "day 1 of month 1"},
        {"UTC0", "", 0, ""},
        // Beyond what the C library converts: computed in UTC.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2006-01-02 15:04:05 Mon MST", INT64_MAX,
         "292277026596-12-04 15:30:07 Sun UTC"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2006-01-02 15:04:05 Mon 06", INT64_MIN,
         "-292277022657-01-27 08:29:52 Sun 57"},
    };
    // The message includes the seconds because some rows share both zone and layout and differ in
    // nothing else.
    for (const auto& c : cases)
        EXPECT_EQ(formatted(c.Zone, c.Layout, c.Seconds), c.Want) << c.Zone << " " << c.Layout << " " << c.Seconds;
}

// The layout comes first and the time last, since a pipeline appends its value as the final
// argument: .Date | date "2006" is the same call as date "2006" .Date. Wrong types, nil and a
// wrong number of arguments parse without complaint and fail at execution.
TEST(Date, InTemplatesAndItsErrors) {
    // Held until the end of the test, so that each rendering in the loop sees UTC and not the
    // machine's own zone.
    InZone zone("UTC0");
    const Message full = Decode(fullEvent);
    const Message bare = Decode(bareEvent);
    const struct {
        // Points at one of the two messages above, which outlive the loop. The bare one has no
        // date: with takes its else branch, and date reports a nil pointer instead of writing
        // 1970.
        const Message* Data;
        // Escaping follows formatting and depends on the place: the layout "<Jan> & 2" first
        // becomes "<Nov> & 14", then its signs turn into entities. In a link the blank becomes %20
        // and the colon %3A.
        const char* Template;
        const char* Want;  // output, or the whole error text when Fails
        // Last, with a default, so that rows expected to succeed can leave it out.
        bool Fails = false;
    } cases[] = {
        {&full, R"({{.Date | date "2006-01-02 15:04 MST"}})", "2023-11-14 22:13 UTC"},
        {&full, R"({{date "Jan 2" .Login.CreatedAt}})", "Jan 1"},
        {&full, R"(<p title="{{date "<Jan>" .Date}}">{{date "<Jan> & 2" .Date}}</p>)",
         "<p title=\"&lt;Nov&gt;\">&lt;Nov&gt; &amp; 14</p>"},
        {&full, R"(<a href="/t?d={{date "2006-01-02 15:04" .Date}}">)", "<a href=\"/t?d=2023-11-14%2022%3A13\">"},
        {&bare, R"({{with .Date}}{{date "2006" .}}{{else}}no time{{end}})", "no time"},
        {&bare, R"({{.Date | date "2006"}})",
         "template: t.html:1: executing \"t.html\" at <date \"2006\">: dereference of nil pointer of type int", true},
        {&bare, R"({{date "2006" .Status}})",
         "template: t.html:1: executing \"t.html\" at <date \"2006\" .Status>: wrong type for value; expected int; "
         "got Status",
         true},
        {&full, R"({{date "2006" nil}})",
         "template: t.html:1: executing \"t.html\" at <date \"2006\" nil>: invalid value; expected int", true},
        {&full, R"({{date "2006" .From}})",
         "template: t.html:1: executing \"t.html\" at <date \"2006\" .From>: wrong type for value; expected int; got "
         "string",
         true},
        {&full, R"({{date .Date .Date}})",
         "template: t.html:1: executing \"t.html\" at <date .Date .Date>: wrong type for value; expected string; got "
         "int",
         true},
        {&full, R"({{date "2006"}})",
         "template: t.html:1: executing \"t.html\" at <date \"2006\">: wrong number of args for date: want 2 got 1",
         true},
    };
    for (const auto& c : cases) {
        const Rendered r = Render(c.Template, htmltemplate::ValueOf(*c.Data));
        // A template that fails to parse also leaves ExecOK false, so this check alone does not
        // tell the stages apart; the comparison of the whole error text below does.
        EXPECT_EQ(r.ExecOK, !c.Fails) << c.Template << ": " << r.Out;
        EXPECT_EQ(r.Out, c.Want) << c.Template;
    }
}

// Gives the text that AppendVisible adds to an empty string.
std::string shown(std::string_view value) {
    std::string out;
    htmltemplate::detail::AppendVisible(value, out);
    return out;
}

// A replaced character appears as its code point in brackets, in upper-case hex with at least four
// digits: [U+000A], but [U+E0001]. The decision is made on decoded characters, so the bytes e2 80
// ae give the same [U+202E] as the escape.
TEST(Visible, HiddenAndReorderingCharactersAreShownAsCodePoints) {
    const struct {
        // A std::string, not a char pointer, because one input contains a zero byte and needs its
        // explicit length of 3. The literal "a\xff" "b" is split since the hex escape would
        // otherwise take the b as another digit.
        std::string In, Want;
    } cases[] = {
        {"Ada Lovelace", "Ada Lovelace"},
        {"Zo\u00eb \u6771\u4eac \u0645\u0631\u062d\u0628\u0627 \u05e9\u05dc\u05d5\u05dd", "Zo\u00eb \u6771\u4eac \u0645\u0631\u062d\u0628\u0627 \u05e9\u05dc\u05d5\u05dd"},
        {"\u202enimda", "[U+202E]nimda"},
        {"Invoice_\u202egnp.exe", "Invoice_[U+202E]gnp.exe"},
        {"adm\u200bin", "adm[U+200B]in"},
        // C0 controls (tab and line breaks included), DEL and C1 controls.
        {std::string("a\0b", 3), "a[U+0000]b"},
        {"\t\n\r\x1b[31m\x7f", "[U+0009][U+000A][U+000D][U+001B][31m[U+007F]"},
        {"\u0080\u0085\u009f", "[U+0080][U+0085][U+009F]"},
        // Format characters (Unicode category Cf), each range at both ends.
        {"\u00ad\u0600\u0605\u061c\u06dd\u070f\u0890\u0891\u08e2\u180e",
         "[U+00AD][U+0600][U+0605][U+061C][U+06DD][U+070F][U+0890][U+0891][U+08E2][U+180E]"},
        {"\u200b\u200c\u200d\u200e\u200f", "[U+200B][U+200C][U+200D][U+200E][U+200F]"},
        {"\u202a\u202b\u202c\u202d\u202e", "[U+202A][U+202B][U+202C][U+202D][U+202E]"},
        {"\u2060\u2064\u2066\u2069\u206a\u206f", "[U+2060][U+2064][U+2066][U+2069][U+206A][U+206F]"},
        {"\ufeff\ufff9\ufffb", "[U+FEFF][U+FFF9][U+FFFB]"},
        {"\U000110bd\U000110cd\U00013430\U0001343f\U0001bca0\U0001bca3\U0001d173\U0001d17a",
         "[U+110BD][U+110CD][U+13430][U+1343F][U+1BCA0][U+1BCA3][U+1D173][U+1D17A]"},
        {"\U000e0001\U000e0020\U000e007f", "[U+E0001][U+E0020][U+E007F]"},
        // Line and paragraph separators.
        {"a\u2028b\u2029c", "a[U+2028]b[U+2029]c"},
        // Other characters that draw nothing: grapheme joiner, Hangul fillers,
        // Khmer inherent vowels, reserved ignorables.
        {"\u034f\u115f\u1160\u17b4\u17b5\u3164\uffa0\u2065\ufff0\U000e0000\U000e0fff",
         "[U+034F][U+115F][U+1160][U+17B4][U+17B5][U+3164][U+FFA0][U+2065][U+FFF0][U+E0000][U+E0FFF]"},
        // Neighbours that stay: blanks a reader sees as blanks, variation
        // selectors (emoji presentation), the replacement character.
        {"\u00a0\u200a\u2010\u2027\u202f\u205f\u2070\u3000", "\u00a0\u200a\u2010\u2027\u202f\u205f\u2070\u3000"},
        {"\u2764\ufe0f \u845b\U000e0100 \u1820\u180b", "\u2764\ufe0f \u845b\U000e0100 \u1820\u180b"},
        {"\ufffd\ufffc\U0001f600", "\ufffd\ufffc\U0001f600"},
        // Invalid UTF-8: U+FFFD for each byte that starts no valid sequence.
        {"a\xff" "b", "a\ufffd" "b"},
        {"\xe2\x80", "\ufffd\ufffd"},
        {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
        {"\xc0\xaf\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd"},
        {"\xe2\x80\xae", "[U+202E]"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(c.In), c.Want) << c.In;
}

TEST(Visible, TheResultIsEscapedForItsPlaceAndOtherValuesArePrinted) {
    const Message m = Decode(R"({"agent": "<b>\u202e'x'</b>", "date": 7, "from": "a b\u200b",
        "login": {"user": {"name": "\u2066"}}})");
    // Has no date, so .Date is nil here and prints as <nil>, escaped like other text.
    const Message bare = Decode(bareEvent);
    const struct {
        const Message* Data;
        const char* Template;
        const char* Want;
        bool Fails = false;
    } cases[] = {
        {&m, "<p>{{visible .Agent}}</p>", "<p>&lt;b&gt;[U&#43;202E]&#39;x&#39;&lt;/b&gt;</p>"},
        {&m, "<p>{{.Agent | visible}}</p>", "<p>&lt;b&gt;[U&#43;202E]&#39;x&#39;&lt;/b&gt;</p>"},
        {&m, "<p title='{{visible .Agent}}'>", "<p title='&lt;b&gt;[U&#43;202E]&#39;x&#39;&lt;/b&gt;'>"},
        {&m, "<a href=\"/u?f={{visible .From}}\">", "<a href=\"/u?f=a%20b%5BU%2B200B%5D\">"},
        {&m, "<script>var f = \"{{visible .From}}\";</script>", "<script>var f = \"a b[U\\u002b200B]\";</script>"},
        {&m, "<bdi>{{visible .Login.User.Name}}</bdi>", "<bdi>[U&#43;2066]</bdi>"},
        {&m, "{{visible .Date}} {{visible 42}} {{visible .IsNew}}", "7 42 false"},
        {&bare, "{{visible .Date}}", "&lt;nil&gt;"},
        {&m, "{{visible}}", "template: t.html:1: executing \"t.html\" at <visible>: wrong number of args for visible: want 1 got 0",
         true},
        {&m, "{{visible .Agent .From}}",
         "template: t.html:1: executing \"t.html\" at <visible .Agent .From>: wrong number of args for visible: want 1 "
         "got 2",
         true},
    };
    for (const auto& c : cases) {
        // The argument count is checked at execution, so the two failing rows parse first and Out
        // then holds the execution error.
        const Rendered r = Render(c.Template, htmltemplate::ValueOf(*c.Data));
        EXPECT_EQ(r.ExecOK, !c.Fails) << c.Template << ": " << r.Out;
        EXPECT_EQ(r.Out, c.Want) << c.Template;
    }
}

}  // namespace
