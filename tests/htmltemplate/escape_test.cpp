// Contextual escaping: for each place a value can land, hostile values and
// the exact safe output; templates whose contexts do not add up are refused.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using namespace testdata;

struct Case {
    const char* Template;  // prints {{.Agent}}
    // A std::string rather than a char pointer, because a value may hold a NUL byte, which would
    // cut a C string short.
    std::string Value;
    std::string Want;
};

// Runs each row with a fresh Message, so no value carries over to the next. The expectations are
// non-fatal: a failing row is reported with its template and value, and the rows after it still
// run.
void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        Message m;
        m.Agent = c.Value;
        const Rendered r = Render(c.Template, htmltemplate::ValueOf(m));
        // Out is streamed here because a failed Render leaves its error text there; the refusal
        // tests further down compare that text.
        EXPECT_TRUE(r.ExecOK) << c.Template << " / " << c.Value << ": " << r.Out;
        EXPECT_EQ(r.Out, c.Want) << c.Template << " / " << c.Value;
    }
}

// The explicit length of 3 keeps the bytes after the NUL; built from the bare literal, the string
// would end after the first letter.
const std::string nul("a\0b", 3);
// Five bytes, two of them malformed: 0xFF never occurs in UTF-8, and 0xC3 opens a two-byte
// sequence that the parenthesis cannot continue. Text contexts therefore show two replacement
// characters and keep the parenthesis, while a URL query percent-encodes the raw bytes as %FF%C3.
const std::string badUTF8 = "a\xff\xc3(b";
const std::string lineSep = "a\u2028b\u2029c";

// Besides the markup characters, the plus sign is written as a reference, and NUL becomes U+FFFD.
// The last row is about the template's own text: a '<' that opens no tag is written out as a
// reference too.
TEST(Escape, ElementText) {
    check({
        {"<p>{{.Agent}}</p>", "<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
        {"<p>{{.Agent}}</p>", "\"'&+", "<p>&#34;&#39;&amp;&#43;</p>"},
        {"<p>{{.Agent}}</p>", "-->", "<p>--&gt;</p>"},
        {"<p>{{.Agent}}</p>", nul, "<p>a\uFFFDb</p>"},
        {"<p>{{.Agent}}</p>", badUTF8, "<p>a\uFFFD\uFFFD(b</p>"},
        {"<p>{{.Agent}}</p>", lineSep, "<p>" + lineSep + "</p>"},
        {"a < b {{.Agent}}", "x", "a &lt; b x"},
    });
}

// In title and textarea a browser decodes character references but recognises no tag except the
// matching end tag. Escaping '<' as in element text is thus enough to keep the value inside the
// element.
TEST(Escape, RCDATA) {
    check({
        {"<title>{{.Agent}}</title>", "</title><script>alert(1)</script>",
         "<title>&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>"},
        {"<textarea>{{.Agent}}</textarea>", "</textarea>\"", "<textarea>&lt;/textarea&gt;&#34;</textarea>"},
    });
}

// Quoted values need their quote characters escaped. Unquoted ones can also be ended by a blank or
// '>', so those become references as well, as does '='. An empty unquoted value prints ZgotmplZ,
// since with nothing there the attribute would take its value from whatever follows.
TEST(Escape, AttributeValues) {
    check({
        {"<a title=\"{{.Agent}}\">", "\" onmouseover=\"alert(1)", "<a title=\"&#34; onmouseover=&#34;alert(1)\">"},
        {"<a title='{{.Agent}}'>", "' onmouseover='x", "<a title='&#39; onmouseover=&#39;x'>"},
        {"<a title={{.Agent}}>", "x onclick=alert(1)>", "<a title=x&#32;onclick&#61;alert(1)&gt;>"},
        {"<a title={{.Agent}}>", "", "<a title=ZgotmplZ>"},
        {"<a title={{.Agent}}>", nul, "<a title=a&#xfffd;b>"},
        {"<a title=\"{{.Agent}}\">", badUTF8, "<a title=\"a\uFFFD\uFFFD(b\">"},
    });
}

// The text after the '=' is escaped as a plain attribute value, so a name that would turn it into
// script, a URL or a style is replaced by ZgotmplZ. So is a name holding a blank, '=' or malformed
// bytes. Accepted names come out in lower case: TITLE gives title.
TEST(Escape, AttributeNames) {
    check({
        {"<a {{.Agent}}=\"x\">", "title", "<a title=\"x\">"},
        {"<a {{.Agent}}=\"x\">", "TITLE", "<a title=\"x\">"},
        {"<a {{.Agent}}=\"x\">", "onclick", "<a ZgotmplZ=\"x\">"},
        {"<a {{.Agent}}=\"x\">", "href", "<a ZgotmplZ=\"x\">"},
        {"<a {{.Agent}}=\"x\">", "style", "<a ZgotmplZ=\"x\">"},
        {"<a {{.Agent}}=\"x\">", "a b", "<a ZgotmplZ=\"x\">"},
        {"<a {{.Agent}}>", "x=\"y\" onload", "<a ZgotmplZ>"},
        {"<a {{.Agent}}>", badUTF8, "<a ZgotmplZ>"},
    });
}

// A value's position in the URL decides its treatment. At the start its scheme is checked, and a
// refused one becomes #ZgotmplZ; after a literal prefix such as /u/ it can no longer form a
// scheme, so it is only normalized. After the '?' reserved characters are encoded too: a&b=c turns
// into a%26b%3Dc. The attribute escaper runs last, turning a remaining '&' into a reference.
TEST(Escape, URLs) {
    // For the percent rows, take a%zz%41%4: %zz and the cut-off %4 are no escapes, so their
    // percent signs become %25, while %41 is kept. In the row with 41 after the action, a bare
    // percent sign would join the template's digits and read as an escaped letter A; encoding it
    // gives %2541.
    check({
        {"<a href=\"{{.Agent}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
        {"<a href=\"{{.Agent}}\">", "JavaScript:alert(1)", "<a href=\"#ZgotmplZ\">"},
        {"<a href=\"{{.Agent}}\">", " javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
        {"<a href=\"{{.Agent}}\">", "java\tscript:alert(1)", "<a href=\"#ZgotmplZ\">"},
        {"<img src=\"{{.Agent}}\">", "data:text/html,<script>", "<img src=\"#ZgotmplZ\">"},
        {"<form action=\"{{.Agent}}\">", "vbscript:x", "<form action=\"#ZgotmplZ\">"},
        {"<a href=\"{{.Agent}}\">", "https://example.org/a b?q=\"x\"&r=1",
         "<a href=\"https://example.org/a%20b?q=%22x%22&amp;r=1\">"},
        {"<a href=\"{{.Agent}}\">", "mailto:a@example.org", "<a href=\"mailto:a@example.org\">"},
        {"<a href=\"{{.Agent}}\">", "/relative/path", "<a href=\"/relative/path\">"},
        {"<a href=\"/u/{{.Agent}}\">", "javascript:x y", "<a href=\"/u/javascript:x%20y\">"},
        {"<a href=\"/s?q={{.Agent}}\">", "a&b=c d/é", "<a href=\"/s?q=a%26b%3Dc%20d%2F%C3%A9\">"},
        {"<a href=\"/s?q={{.Agent}}\">", badUTF8, "<a href=\"/s?q=a%FF%C3%28b\">"},
        {"<a href={{.Agent}}>", "javascript:alert(1)", "<a href=#ZgotmplZ>"},
        {"<a href={{.Agent}}>", "/a b", "<a href=/a%20b>"},
        {"<a href=\"{{.Agent}}\">", "\"><script>", "<a href=\"%22%3E%3Cscript%3E\">"},
        // A '%' that starts no escape is a percent sign; a whole escape is kept.
        {"<a href=\"/p/{{.Agent}}\">", "100%", "<a href=\"/p/100%25\">"},
        {"<a href=\"{{.Agent}}\">", "a%zz%41%4", "<a href=\"a%25zz%41%254\">"},
        {"<a href=\"/p/{{.Agent}}41\">", "%", "<a href=\"/p/%2541\">"},
        {"<style>p { background: url({{.Agent}}) }</style>", "a%", "<style>p { background: url(a%25) }</style>"},
    });
}

// Each image candidate is filtered on its own and keeps its descriptor.
TEST(Escape, Srcset) {
    // Values are split at commas, and a candidate is a URL, white space and a descriptor. In "/a
    // b.png 1x" everything after the first blank counts as descriptor, and "b.png 1x" is no plain
    // word, so the whole candidate is replaced. The comma inside the data URL splits as well,
    // which leaves "x 2x" as a candidate of its own that passes.
    check({
        {"<img srcset=\"{{.Agent}}\">", "x.png 2x", "<img srcset=\"x.png 2x\">"},
        {"<img srcset=\"{{.Agent}}\">", "javascript:alert(1) 2x, y.png 1x", "<img srcset=\"#ZgotmplZ, y.png 1x\">"},
        {"<img srcset=\"{{.Agent}}\">", "a.png 1x,data:text/html,x 2x,b.png 480w", "<img srcset=\"a.png 1x,#ZgotmplZ,x 2x,b.png 480w\">"},
        {"<img srcset=\"{{.Agent}}\">", "/a b.png 1x", "<img srcset=\"#ZgotmplZ\">"},
        {"<img srcset=\"{{.Agent}}\">", "x.png 1x\" onerror=\"alert(1)", "<img srcset=\"#ZgotmplZ\">"},
        {"<img srcset=\"{{.Agent}}\">", "/\u00e9 100%.png 2x", "<img srcset=\"#ZgotmplZ\">"},
        {"<img srcset=\"{{.Agent}}\">", "/\u00e9%.png\t2x", "<img srcset=\"/%C3%A9%25.png\t2x\">"},
        {"<img srcset=\"{{.Agent}} 2x, /b.png 1x\">", "javascript:x", "<img srcset=\"#ZgotmplZ 2x, /b.png 1x\">"},
        {"<img srcset=\"/i/{{.Agent}} 1x\">", "a.png 1x, javascript:x", "<img srcset=\"/i/a.png 1x,#ZgotmplZ 1x\">"},
        {"<img srcset={{.Agent}}>", "x.png 2x", "<img srcset=x.png&#32;2x>"},
        {"<img srcset='{{.Agent}}'>", "", "<img srcset=''>"},
        {"<img {{.Agent}}=\"x.png\">", "srcset", "<img ZgotmplZ=\"x.png\">"},
    });
}

TEST(Escape, Scripts) {
    check({
        {"<script>var x = {{.Agent}};</script>", "</script><script>alert(1)</script>",
         "<script>var x = \"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\";</script>"},
        {"<script>var x = {{.Agent}};</script>", "<!--", "<script>var x = \"\\u003c!--\";</script>"},
        {"<script>var x = {{.Agent}};</script>", "-->", "<script>var x = \"--\\u003e\";</script>"},
        {"<script>var x = {{.Agent}};</script>", lineSep, "<script>var x = \"a\\u2028b\\u2029c\";</script>"},
        {"<script>var x = {{.Agent}};</script>", nul, "<script>var x = \"a\\u0000b\";</script>"},
        {"<script>var x = {{.Agent}};</script>", badUTF8, "<script>var x = \"a\\ufffd\\ufffd(b\";</script>"},
        {"<script>var x = \"{{.Agent}}\";</script>", "\"; alert(1); \"", "<script>var x = \"\\u0022; alert(1); \\u0022\";</script>"},
        {"<script>var x = '{{.Agent}}';</script>", "'\\</script>",
         "<script>var x = '\\u0027\\\\\\u003c\\/script\\u003e';</script>"},
        {"<script>var x = `{{.Agent}}`;</script>", "${alert(1)}`", "<script>var x = `\\u0024\\u007balert(1)\\u007d\\u0060`;</script>"},
        {"<script>var r = /{{.Agent}}/;</script>", ".*(x)/", "<script>var r = /\\.\\*\\(x\\)\\//;</script>"},
        {"<a onclick=\"f({{.Agent}})\">", "\"); alert(1); (\"",
         "<a onclick=\"f(&#34;\\u0022); alert(1); (\\u0022&#34;)\">"},
        {"<a onclick='f(\"{{.Agent}}\")'>", "'", "<a onclick='f(\"\\u0027\")'>"},
    });
    // Numbers and booleans are bare literals kept apart from neighbours.
    Message m;
    // Negative on purpose: set directly after the template's "1-", the digits would read as 1--5,
    // a decrement operator. The blank printed before the number keeps the two minus signs apart.
    m.Date = -5;
    m.IsNew = true;
    // Status is left unset and prints as null, so the script stays valid syntax without a value.
    const Rendered r = Render("<script>x = 1-{{.Date}}; y = {{.IsNew}}; z = {{.Status}};</script>", htmltemplate::ValueOf(m));
    EXPECT_EQ(r.Out, "<script>x = 1- -5 ; y =  true ; z =  null ;</script>");
}

// "<!--" followed by "<script" in a script element's text makes the browser
// skip the "</script>" that should end it; inside literals the '<' of
// "<!--", "<script" and "</script" (any case) is written as \x3C, also when
// the sequence is completed by a value.
TEST(Escape, ScriptDataStaysPlain) {
    // A '<' directly before an action is escaped although the rest of the sequence is not known
    // yet: "<!-" plus the value "-" completes the comment mark. A backslash already standing
    // before '<' is absorbed into \x3C, while an escaped pair of backslashes is kept in front of
    // it. A '<' that cannot begin one of the sequences, as in a<b, stays, and so does the operator
    // outside literals.
    check({
        {"<script>var a = \"<!--<script>\"; x = 1</script><b>{{.Agent}}</b>", "/;pwn(1);//",
         "<script>var a = \"\\x3C!--\\x3Cscript>\"; x = 1</script><b>/;pwn(1);//</b>"},
        {"<script>var a = '<!--<ScRiPt>', b = `</SCRIPT_`, c = /<!--|<script\\b/;</script>{{.Agent}}", "x",
         "<script>var a = '\\x3C!--\\x3CScRiPt>', b = `\\x3C/SCRIPT_`, c = /\\x3C!--|\\x3Cscript\\b/;</script>x"},
        {"<script>var a = \"\\<script\\\\<script\";</script>", "",
         "<script>var a = \"\\x3Cscript\\\\\\x3Cscript\";</script>"},
        {"<script>var a = \"<!-{{.Agent}}<scrip{{.Agent}} \";</script>", "-",
         "<script>var a = \"\\x3C!--\\x3Cscrip- \";</script>"},
        {"<script>var a = \"<{{if .Agent}}!--{{end}}\", b = \"<\", c = \"a<b\" < d;</script>", "1",
         "<script>var a = \"\\x3C!--\", b = \"<\", c = \"a<b\" < d;</script>"},
        {"<script>var a = \"{{.Agent}}\";</script>", "<!--<script>", "<script>var a = \"\\u003c!--\\u003cscript\\u003e\";</script>"},
        // Attribute values are not script data: left as written.
        {"<a onclick=\"f('<!--<script>', {{.Agent}})\">", "1", "<a onclick=\"f('<!--<script>', &#34;1&#34;)\">"},
    });
}

// Outside quotes a value is taken whole or replaced by ZgotmplZ; nothing is escaped there. Inside
// a quoted string its special characters become hex escapes, and inside url() it gets the same
// scheme filter and percent encoding as a URL attribute.
TEST(Escape, Styles) {
    // CSS swallows one blank after a hex escape. A quote before the letter b becomes \22 plus a
    // blank, since \22b would name another character, whereas \2f before the s of style needs
    // none. For "a<" followed by the template's " x" two blanks appear: one ends the escape, the
    // other is the text's own.
    check({
        {"<p style=\"color: {{.Agent}}\">", "red", "<p style=\"color: red\">"},
        {"<p style=\"color: {{.Agent}}\">", "#fff", "<p style=\"color: #fff\">"},
        {"<p style=\"color: {{.Agent}}\">", "red; background: url(javascript:x)", "<p style=\"color: ZgotmplZ\">"},
        {"<p style=\"width: {{.Agent}}\">", "expression(alert(1))", "<p style=\"width: ZgotmplZ\">"},
        {"<p style=\"color: {{.Agent}}\">", "\"><script>", "<p style=\"color: ZgotmplZ\">"},
        {"<style>p { color: {{.Agent}} }</style>", "</style><script>alert(1)</script>", "<style>p { color: ZgotmplZ }</style>"},
        {"<style>p { font-family: \"{{.Agent}}\" }</style>", "a\"b</style>", "<style>p { font-family: \"a\\22 b\\3c\\2fstyle\\3e \" }</style>"},
        // An escape is ended by a blank where a hex digit, a blank or the
        // text after the value could extend it.
        {"<style>p { font-family: '{{.Agent}}abc' }</style>", "(", "<style>p { font-family: '\\28 abc' }</style>"},
        {"<style>p { font-family: \"{{.Agent}} x\" }</style>", "a<", "<style>p { font-family: \"a\\3c  x\" }</style>"},
        {"<style>p { font-family: \"{{.Agent}}\" }</style>", "a\tb(c", "<style>p { font-family: \"a\\9 b\\28 c\" }</style>"},
        {"<p style=\"font-family: '{{.Agent}}{{.Agent}}'\">", "\\", "<p style=\"font-family: '\\\\\\\\'\">"},
        {"<style>p { background: url({{.Agent}}) }</style>", "javascript:alert(1)", "<style>p { background: url(#ZgotmplZ) }</style>"},
        {"<style>p { background: url(\"/i/{{.Agent}}\") }</style>", "a\") b", "<style>p { background: url(\"/i/a%22%29%20b\") }</style>"},
    });
}

// Actions inside a comment go with it, so their values never reach the output, not even one that
// contains the comment's end mark. HTML comments leave nothing behind, unlike those in scripts and
// styles.
TEST(Escape, CommentsAreDroppedWithTheirValues) {
    // The separator is omitted where white space already follows, as in the row ending d and a
    // line feed. Where two characters would otherwise meet it matters: without the blank, the '<'
    // and the word script in the tenth row would join into a tag opening. U+2028 counts as a line
    // end, so that comment leaves a line feed.
    check({
        {"a<!-- {{.Agent}} -->b", "--><script>alert(1)</script>", "ab"},
        {"a<!-- secret note -->b{{.Agent}}", "c", "abc"},
        {"<script>/* {{.Agent}} */ x = 1; // {{.Agent}}\ny = 2;</script>", "*/ alert(1)", "<script> x = 1; \ny = 2;</script>"},
        {"<style>/* {{.Agent}} */ p {}</style>", "*/", "<style> p {}</style>"},
        // A dropped comment still separates the tokens around it; one that
        // held a line end leaves a line feed (semicolon insertion).
        {"<script>break/*\n*/foo()</script>", "", "<script>break\nfoo()</script>"},
        {"<script>a = b/* c */c; d/* e */\n</script>", "", "<script>a = b c; d\n</script>"},
        {"<script>return/* {{.Agent}}\n */x</script>", "v", "<script>return\nx</script>"},
        {"<script>return/* \u2028 */x</script>", "v", "<script>return\nx</script>"},
        {"<script>a/* {{.Agent}} */b</script>", "v", "<script>a b</script>"},
        {"<script>x </**/script</script>", "", "<script>x < script</script>"},
        {"<style>p { margin: 1px/**/2px }</style>", "", "<style>p { margin: 1px 2px }</style>"},
        {"a<!-- c -->b", "", "ab"},
    });
}

// The body of v has no context of its own; it takes the one at the place of the call. One shared
// escaping would be wrong for one of the two uses, as the element text keeps the javascript prefix
// and the href must refuse it.
TEST(Escape, TemplateCalledInTwoContextsIsEscapedForEach) {
    Message m;
    m.Agent = "javascript:<b>";
    const Rendered r = Render("{{define \"v\"}}{{.}}{{end}}<p>{{template \"v\" .Agent}}</p><a href=\"{{template \"v\" .Agent}}\">",
                              htmltemplate::ValueOf(m));
    EXPECT_EQ(r.Out, "<p>javascript:&lt;b&gt;</p><a href=\"#ZgotmplZ\">");
}

// These templates fail while being parsed, before data matters: each branch is followed, and the
// contexts at their ends must agree. A range body must also end where it began, because it can run
// again. Out then holds the exact error text.
TEST(Escape, BranchesEndingInDifferentContextsAreRefused) {
    const Message m;
    // The number after t.html is the template line, 2 in the first row because of the leading line
    // feed. An unclosed attribute is noticed at the end of the template and so carries no line.
    // The ambiguous URL row fails since .Agent stands either at the start, where the scheme needs
    // checking, or after /x, where it does not.
    const struct {
        const char* Template;
        const char* Want;
    } cases[] = {
        {"x\n{{if .IsNew}}<a href=\"{{end}}\">",
         "html/template:t.html:2: {{if}} branches end in different contexts: {stateURL delimDoubleQuote attrURL}, {stateText}"},
        {"{{with .Login}}<p title='{{else}}<p>{{end}}",
         "html/template:t.html:1: {{with}} branches end in different contexts: {stateAttr delimSingleQuote}, {stateText}"},
        {"{{range .Login.Context}}<a title=\"{{end}}\">",
         "html/template:t.html:1: on range loop re-entry: {{range}} branches end in different contexts: {stateAttr delimDoubleQuote}, "
         "{stateTag}"},
        {"{{range .Login.Context}}<p>{{else}}<a title=\"{{end}}\">",
         "html/template:t.html:1: {{range}} branches end in different contexts: {stateText}, {stateAttr delimDoubleQuote}"},
        {"<a href=\"{{if .IsNew}}/x{{end}}{{.Agent}}\">",
         "html/template:t.html:1: {{.Agent}} appears in an ambiguous context within a URL"},
        {"<a href=\"x", "html/template:t.html: ends in a non-text context: {stateURL delimDoubleQuote urlPartPreQuery attrURL}"},
        {"<a on{{.Agent}}=\"x\">", "html/template:t.html:1: {{.Agent}} appears inside a partial attribute name"},
        {"<a title=x\"y>", "html/template:t.html:1: \"\\\"\" in unquoted attr: \"x\\\"y\""},
        {"<script>var t = `${ {{.Agent}} }`;</script>", "html/template:t.html:1: ${ inside a JS template literal is not supported"},
    };
    for (const auto& c : cases) {
        const Rendered r = Render(c.Template, htmltemplate::ValueOf(m));
        EXPECT_FALSE(r.ParseOK) << c.Template << " gave " << r.Out;
        EXPECT_EQ(r.Out, c.Want) << c.Template;
    }
}

// Counterpart to the refusals above: branches may hold different attributes as long as each closes
// its own, and both halves of the href stay within the path.
TEST(Escape, BranchesEndingInTheSameContextAreAccepted) {
    Message m;
    m.Agent = "<x>";
    // Login is present but has no context entries, so the range body is checked for its contexts
    // and prints nothing.
    m.Login.emplace();
    const Rendered r = Render(
        "<a {{if .IsNew}}class=\"n\"{{else}}title=\"{{.Agent}}\"{{end}} href=\"/{{if .Agent}}a{{else}}b{{end}}\">"
        "{{range $k, $v := .Login.Context}}<i>{{$v}}</i>{{end}}</a>",
        htmltemplate::ValueOf(m));
    EXPECT_TRUE(r.ExecOK) << r.Out;
    EXPECT_EQ(r.Out, "<a title=\"&lt;x&gt;\" href=\"/a\"></a>");
}

// A bare attribute name such as checked leaves the tag in a slightly different state from an
// absent one, yet the two are accepted as equal when more attributes or the tag's end follow. A
// template comment prints nothing, so the blanks on both sides of it remain.
TEST(Escape, ConditionalAttributes) {
    check({
        {"<input {{if .Agent}}checked{{end}} type=\"checkbox\"><a href=\"/x\" {{if .Agent}}class=\"new\"{{end}}>y</a>", "1",
         "<input checked type=\"checkbox\"><a href=\"/x\" class=\"new\">y</a>"},
        {"<input {{if .Agent}}checked{{end}} {{.Agent}}>", "disabled", "<input checked disabled>"},
        {"<p {{/* note */}} title=\"x\">", "", "<p  title=\"x\">"},
    });
}

// The type attribute decides how the content is read: text/template is not JavaScript, so the
// value is escaped as HTML text and gets no string quotes.
TEST(Escape, ScriptsOfOtherTypesAreText) {
    check({{"<script type=\"text/template\"><b>{{.Agent}}</b></script>", "<i>",
            "<script type=\"text/template\"><b>&lt;i&gt;</b></script>"}});
}

}  // namespace

namespace {

using namespace testdata;

// html and urlquery at the end of a pipeline take the place of the escaper
// they are equivalent to, as in Go; elsewhere, or html in an unquoted
// attribute value, they are refused.
TEST(EscapePredefined, HtmlAndUrlqueryMergeWithTheContextualEscapers) {
    // With urlquery the blank becomes '+', which the attribute escaper then writes as a reference,
    // and '&' becomes %26 once, not %2526. For the javascript value the filter yields #ZgotmplZ
    // first, and urlquery then encodes its '#' as %23. Several arguments are joined with a blank
    // only between two that are not strings, hence "1 2" but no blank next to the string.
    check({
        {"<p>{{html .Agent}}</p>", "<b>&", "<p>&lt;b&gt;&amp;</p>"},
        {"<p>{{.Agent | html}}</p>", "<b>&", "<p>&lt;b&gt;&amp;</p>"},
        {"<p title=\"{{html .Agent}}\">", "<b>'", "<p title=\"&lt;b&gt;&#39;\">"},
        {"<textarea>{{html .Agent}}</textarea>", "</textarea>", "<textarea>&lt;/textarea&gt;</textarea>"},
        {"<a href=\"/s?q={{urlquery .Agent}}\">", "a b&c", "<a href=\"/s?q=a&#43;b%26c\">"},
        {"<a href=\"/s?q={{.Agent | urlquery}}\">", "a b&c", "<a href=\"/s?q=a&#43;b%26c\">"},
        // In a URL the filter still runs first.
        {"<a href=\"{{urlquery .Agent}}\">", "javascript:pwn(1)", "<a href=\"%23ZgotmplZ\">"},
        {"<a href=\"{{.Agent | html}}\">", "javascript:pwn(1)", "<a href=\"#ZgotmplZ\">"},
        {"<a href=\"{{.Agent | html}}\">", "/a b?c=<d>", "<a href=\"/a%20b?c=%3Cd%3E\">"},
        {"<a title={{urlquery .Agent}}>", "a b", "<a title=a&#43;b>"},
        // Where no escaper is equivalent, the function runs and its result
        // is escaped for the context.
        {"<p>{{urlquery .Agent}}</p>", "a b&c", "<p>a&#43;b%26c</p>"},
        {"<script>var x = {{html .Agent}};</script>", "<b>", "<script>var x = \"\\u0026lt;b\\u0026gt;\";</script>"},
        {"<p>{{js .Agent}}</p>", "<b>", "<p>\\u003Cb\\u003E</p>"},
        // Several arguments are printed as one text first.
        {"<p>{{html .Agent 1 2}}</p>", "<b>", "<p>&lt;b&gt;1 2</p>"},
        {"<p>{{html 1 2 .Agent}}</p>", "<b>", "<p>1 2&lt;b&gt;</p>"},
    });
    Message m;
    m.Agent = "<b>";
    // An escaper in the middle of a pipeline is refused because later functions could change its
    // result. The html function is also refused in an unquoted attribute, since it leaves blanks
    // alone and a blank would end the value there.
    const struct {
        const char* Template;
        const char* Want;
    } refused[] = {
        {"<p>{{.Agent | html | print}}</p>", "html/template:t.html:1: predefined escaper \"html\" disallowed in template"},
        {"<p>{{urlquery .Agent | printf \"%s\"}}</p>",
         "html/template:t.html:1: predefined escaper \"urlquery\" disallowed in template"},
        {"\n<a title={{html .Agent}}>", "html/template:t.html:2: predefined escaper \"html\" disallowed in template"},
    };
    for (const auto& c : refused) {
        const Rendered r = Render(c.Template, htmltemplate::ValueOf(m));
        EXPECT_FALSE(r.ParseOK) << c.Template;
        EXPECT_EQ(r.Out, c.Want) << c.Template;
    }
}

TEST(EscapeGoParity, JsEscapesWhatDoesNotPrintAndCSSRefusesDoubleDashes) {
    check({
        {"<p>{{js .Agent}}</p>", "\u202eabc \u200b\u00a0\u2028\u00e9\u6771",
         "<p>\\u202Eabc \\u200B\\u00A0\\u2028\u00e9\u6771</p>"},
        {"<p>{{js .Agent}}</p>", "\x01\x7f\U000e0001\U0001f600", "<p>\\u0001\x7f\\uE0001\U0001f600</p>"},
        {"<p style=\"width: {{.Agent}}\">", "--x", "<p style=\"width: ZgotmplZ\">"},
        {"<style>p { width: {{.Agent}} }</style>", "a--b", "<style>p { width: ZgotmplZ }</style>"},
        {"<p style=\"width: {{.Agent}}\">", "-webkit-box", "<p style=\"width: -webkit-box\">"},
        // js passes bytes that are not UTF-8 through, as Go does; the
        // escaper of the place writes them as U+FFFD.
        {"<p>{{js .Agent}}</p><script>var v = {{js .Agent}}</script>", badUTF8,
         "<p>a\uFFFD\uFFFD(b</p><script>var v = \"a\\ufffd\\ufffd(b\"</script>"},
    });
    // Plain-text execution prints them as they are.
    Message m;
    m.Agent = badUTF8;
    auto t = htmltemplate::ParsedTemplate::Parse("t.txt", "{{js .Agent}}");
    ASSERT_TRUE(t) << t.error().Text();
    std::string out;
    ASSERT_TRUE(t->ExecuteText(out, htmltemplate::ValueOf(m)));
    EXPECT_EQ(out, badUTF8);
}

// Go's html/template security fixes, one row or more each, with the output
// of Go 1.23.5 on the same template and value; where the engine refuses a
// template that Go renders, the refusal and why.
TEST(EscapeGoSecurityFixes, SameOutputAsFixedGo) {
    const std::string pwn = "pwn(1)";
    check({
        // CVE-2023-39318: "<!--", "-->" and "#!" start comments in scripts
        // that run to the line end; a value after them is code again.
        {"<script>#!'\n{{.Agent}}</script>", pwn, "<script>\n\"pwn(1)\"</script>"},
        {"<script>x = 1 #! {{.Agent}}\n{{.Agent}}</script>", pwn, "<script>x = 1 \n\"pwn(1)\"</script>"},
        {"<script>#!/usr/bin/env node\nvar a = '{{.Agent}}'</script>", pwn, "<script>\nvar a = 'pwn(1)'</script>"},
        {"<script>a = 1 # b ! {{.Agent}}</script>", pwn, "<script>a = 1 # b ! \"pwn(1)\"</script>"},
        {"<script><!--'\n{{.Agent}}</script>", pwn, "<script>\n\"pwn(1)\"</script>"},
        {"<script>-->'\n{{.Agent}}</script>", pwn, "<script>\n\"pwn(1)\"</script>"},
        {"<a onclick=\"#!'&#10;{{.Agent}}\">", pwn, "<a onclick=\"#!'&#10;&#34;pwn(1)&#34;\">"},
        // CVE-2023-24538: a backtick opens a template literal.
        {"<script>var x = `a{{.Agent}}b`</script>", "`+pwn(1)+`", "<script>var x = `a\\u0060\\u002bpwn(1)\\u002b\\u0060b`</script>"},
        {"<script>var x = `{{.Agent}}`</script>", "${pwn(1)}", "<script>var x = `\\u0024\\u007bpwn(1)\\u007d`</script>"},
        // CVE-2023-24539: angle brackets are unsafe in CSS values.
        {"<style>p { color: {{.Agent}}/{{.Agent}} }</style>", "</style><script>", "<style>p { color: ZgotmplZ/ZgotmplZ }</style>"},
        {"<p style=\"color: {{.Agent}}\">", "a>b", "<p style=\"color: ZgotmplZ\">"},
        // CVE-2023-24540: every script white space before a slash counts,
        // so "/" after "return" and a no-break space starts a regexp.
        {"<script>return\u00a0/{{.Agent}}/</script>", pwn, "<script>return\u00a0/pwn\\(1\\)/</script>"},
        {"<script>return\u3000/{{.Agent}}/</script>", pwn, "<script>return\u3000/pwn\\(1\\)/</script>"},
        {"<script>return\ufeff/{{.Agent}}/.source</script>", pwn, "<script>return\ufeff/pwn\\(1\\)/.source</script>"},
        {"<script>x = 1\u00a0/{{.Agent}}/</script>", pwn, "<script>x = 1\u00a0/\"pwn(1)\"/</script>"},
        // CVE-2023-29400: an empty unquoted value would let the next
        // attribute become this one's value.
        {"<p title={{.Agent}} onclick=x>", "", "<p title=ZgotmplZ onclick=x>"},
        // CVE-2023-39319: "<script", "</script" and "<!--" in script
        // literals of the template text.
        {"<script>var s = \"<script>{{.Agent}}\", t = '</script'{{.Agent}}, u = `<!--{{.Agent}}`</script>", pwn,
         "<script>var s = \"\\x3Cscript>pwn(1)\", t = '\\x3C/script'\"pwn(1)\", u = `\\x3C!--pwn(1)`</script>"},
    });
}

// CVE-2026-32289: Go 1.23 tracks the brace depth of a template literal's
// ${...} but loses it where branches join, so
// `${ {{if .X}}}{{else}}{ }{{end}}{{.V}}}` with .X false prints .V as code
// (Go 1.23.5 gives `${ { }pwn(1)}`). The engine has no substitutions: it
// refuses "${" in a template literal, also where the "$" and the "{" are
// apart in the template, across a branch, a comment or a value that may
// print nothing (Go 1.23.5 gives `${ pwn(1) }` for each of these).
TEST(EscapeGoSecurityFixes, TemplateLiteralSubstitutionsAreRefused) {
    const char* const templates[] = {
        "<script>`${ {{if .IsNew}}}{{else}}{ }{{end}}{{.Agent}}}`</script>",
        "<script>`${{if .IsNew}}{{end}}{ {{.Agent}} }`</script>",
        "<script>`${{/* c */}}{ {{.Agent}} }`</script>",
        "<script>`${{.Agent}}{ {{.Agent}} }`</script>",
        "<script>`{{if .IsNew}}${{end}}{ {{.Agent}} }`</script>",
        "{{define \"o\"}}{ {{.Agent}} }`{{end}}<script>`${{template \"o\" .}}</script>",
        "<a onclick=\"`$&#123; {{.Agent}} }`\">",
    };
    Message m;
    m.Agent = "pwn(1)";
    for (const char* t : templates) {
        const Rendered r = Render(t, htmltemplate::ValueOf(m));
        EXPECT_FALSE(r.ParseOK) << t << " gave " << r.Out;
        EXPECT_EQ(r.Out, "html/template:t.html:1: ${ inside a JS template literal is not supported") << t;
    }
    // A "$" that no "{" follows stays text.
    check({
        {"<script>`a${{.Agent}}`, `$`, `\\${ {{.Agent}}`, `$$`.length</script>", "{x}",
         "<script>`a$\\u007bx\\u007d`, `$`, `\\${ \\u007bx\\u007d`, `$$`.length</script>"},
    });
}

}  // namespace
