// The bounds of one execution: the output stops at its limit with an
// execution error, no function makes a text beyond it, and the text that
// functions make in one execution is bounded too, so no template can hold
// more than a few times the limit in memory.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using namespace testdata;

struct Case {
    const char* Template;
    const char* Want;  // output, or the whole error text
    bool Fails = true;
};

Rendered renderWithin(std::string_view text, const htmltemplate::Value& data, std::size_t limit) {
    Rendered r;
    auto t = htmltemplate::Template::Parse("t.html", std::string(text));
    if (!t) {
        r.Out = t.error().Text();
        return r;
    }
    r.ParseOK = true;
    auto st = t->Execute(r.Out, data, {.MaxOutput = limit});
    if (!st) {
        // Stopped as soon as the output passed the limit.
        EXPECT_LE(r.Out.size(), limit + 16) << text;
        r.Out = st.error().Text();
        return r;
    }
    r.ExecOK = true;
    return r;
}

TEST(Limits, OutputAndFunctionResultsStopAtTheLimit) {
    Message m;
    m.Agent = std::string(1000, '<');
    const Case cases[] = {
        // Exactly the limit is fine; one byte more is not.
        {"{{range 4}}0123456789abcdef{{end}}", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", false},
        {"{{range 4}}0123456789abcdef{{end}}!",
         "template: t.html:1: executing \"t.html\" at <!>: output exceeds the limit of 64 bytes"},
        {"{{range 100}}\n0123456789 0123456789 0123456789{{end}}",
         "template: t.html:1: executing \"t.html\" at <\n0123456789 01234567...>: output exceeds the limit of 64 bytes"},
        {"{{range 100}}{{.}}{{end}}", "template: t.html:1: executing \"t.html\" at <.>: output exceeds the limit of 64 bytes"},
        // An escaped value stops growing once past the limit.
        {"<p>{{$.Agent}}</p>", "template: t.html:1: executing \"t.html\" at <$.Agent>: output exceeds the limit of 64 bytes"},
        {"<a href=\"/?q={{$.Agent}}\">",
         "template: t.html:1: executing \"t.html\" at <$.Agent>: output exceeds the limit of 64 bytes"},
        // No function makes a longer text, whatever its width or arguments.
        {"{{printf \"%65d\" 1}}",
         "template: t.html:1: executing \"t.html\" at <printf \"%65d\" 1>: error calling printf: result exceeds the output "
         "limit of 64 bytes"},
        {"{{printf \"%.65d\" 1}}",
         "template: t.html:1: executing \"t.html\" at <printf \"%.65d\" 1>: error calling printf: result exceeds the output "
         "limit of 64 bytes"},
        {"{{printf \"%*s\" 1000000 \"x\"}}",
         "template: t.html:1: executing \"t.html\" at <printf \"%*s\" 1000000 \"x\">: error calling printf: result exceeds "
         "the output limit of 64 bytes"},
        {"{{$x := \"ab\"}}{{range 40}}{{$x = printf \"%s%s\" $x $x}}{{end}}",
         "template: t.html:1: executing \"t.html\" at <printf \"%s%s\" $x $x>: error calling printf: result exceeds the "
         "output limit of 64 bytes"},
        {"{{$x := printf \"%40d\" 1}}{{print $x $x}}",
         "template: t.html:1: executing \"t.html\" at <print $x $x>: error calling print: result exceeds the output limit "
         "of 64 bytes"},
        {"{{html $.Agent}}", "template: t.html:1: executing \"t.html\" at <html $.Agent>: output exceeds the limit of 64 bytes"},
        {"{{$x := html $.Agent}}",
         "template: t.html:1: executing \"t.html\" at <html $.Agent>: error calling html: result exceeds the output limit of "
         "64 bytes"},
        {"{{$x := js $.Agent}}",
         "template: t.html:1: executing \"t.html\" at <js $.Agent>: error calling js: result exceeds the output limit of 64 "
         "bytes"},
        {"{{$x := urlquery $.Agent}}",
         "template: t.html:1: executing \"t.html\" at <urlquery $.Agent>: error calling urlquery: result exceeds the output "
         "limit of 64 bytes"},
        {"{{$x := visible $.Agent}}",
         "template: t.html:1: executing \"t.html\" at <visible $.Agent>: error calling visible: result exceeds the output "
         "limit of 64 bytes"},
        // Texts kept in variables: at most eight times the limit in all.
        {"{{range 10}}{{$x := printf \"%60d\" 1}}{{end}}",
         "template: t.html:1: executing \"t.html\" at <printf \"%60d\" 1>: functions made more than 512 bytes of text"},
        // A slice of a text is a text of its own, and counts.
        {"{{range 10}}{{$x := slice $.Agent 0 60}}{{end}}",
         "template: t.html:1: executing \"t.html\" at <slice $.Agent 0 60>: functions made more than 512 bytes of text"},
    };
    for (const Case& c : cases) {
        const Rendered r = renderWithin(c.Template, htmltemplate::ValueOf(m), 64);
        EXPECT_TRUE(r.ParseOK) << c.Template << ": " << r.Out;
        EXPECT_EQ(r.ExecOK, !c.Fails) << c.Template << ": " << r.Out;
        EXPECT_EQ(r.Out, c.Want) << c.Template;
    }
}

// Widths and precisions past a million are refused as Go refuses them, so no
// single verb asks for more than that; larger literal widths end the format.
TEST(Limits, WidthsAndPrecisionsAreBoundedAsGoBoundsThem) {
    const Message m;
    const Case cases[] = {
        {"{{printf \"%*d|%.*d\" 1000001 1 1000001 2}}", "%!(BADWIDTH)1|%!(BADPREC)2", false},
        {"{{printf \"%*d|%.*d\" -3 1 -3 2}}", "1  |%!(BADPREC)2", false},
        {"{{printf \"%99999999d\" 1}}", "%!(NOVERB)%!(EXTRA int=1)", false},
        {"{{printf \"%.99999999d\" 1}}", "%!(NOVERB)%!(EXTRA int=1)", false},
        {"{{printf \"%9999999d\" 1}}",
         "template: t.html:1: executing \"t.html\" at <printf \"%9999999d\" 1>: error calling printf: result exceeds the "
         "output limit of 4194304 bytes"},
        // The template of the report: 2^30 calls of a 9999-byte printf.
        {"{{range 1073741824}}{{printf \"%9999d\" 1}}{{end}}",
         "template: t.html:1: executing \"t.html\" at <printf \"%9999d\" 1>: output exceeds the limit of 4194304 bytes"},
    };
    for (const Case& c : cases) {
        const Rendered r = Render(c.Template, htmltemplate::ValueOf(m));
        EXPECT_EQ(r.ExecOK, !c.Fails) << c.Template << ": " << r.Out.substr(0, 200);
        EXPECT_EQ(r.Out, c.Want) << c.Template;
    }
}

// The limit counts from where the execution starts appending.
TEST(Limits, CountFromTheStartOfThisExecution) {
    auto t = htmltemplate::Template::Parse("t.html", "{{range 8}}01234567{{end}}");
    ASSERT_TRUE(t);
    const Message m;
    std::string out(1000, 'x');
    EXPECT_TRUE(t->Execute(out, htmltemplate::ValueOf(m), {.MaxOutput = 64}));
    EXPECT_EQ(out.size(), 1064u);
    EXPECT_FALSE(t->Execute(out, htmltemplate::ValueOf(m), {.MaxOutput = 63}));
}

}  // namespace
