// The template language: constructs, built-ins, truth, printing, errors.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using namespace testdata;

// One row of a table test, filled by position. A row of two values leaves Fails at its default and
// expects output; a third value of true turns Want into an error text.
struct Case {
    const char* Template;
    const char* Want;  // output, or the whole error text when Fails
    bool Fails = false;
};

// Shared by the TEST_F tests below. Googletest builds a fresh fixture object for each test, so
// both messages are decoded anew each time and no test sees another's changes.
class Language : public ::testing::Test {
protected:
    // Renders each row with the same data and compares Out exactly, HTML escaping included. The
    // checks are EXPECT, not ASSERT, so one wrong row does not hide the ones after it. They all
    // report the same source line, so the template is streamed in to tell which row failed.
    void check(const std::vector<Case>& cases, const htmltemplate::Value& data) {
        for (const Case& c : cases) {
            const Rendered r = Render(c.Template, data);
            if (c.Fails) {
                // Out holds the rendered text or the error text, depending on how the run ended.
                // On a surprise success it is printed here to show what the template gave instead
                // of failing.
                EXPECT_FALSE(r.ExecOK) << c.Template << " gave " << r.Out;
                // The full text is compared, so the template name, the line number, the quoted
                // expression and the reason are all pinned. It also tells a parse error from an
                // execution error, as ExecOK alone does not say which step refused the template.
                EXPECT_EQ(r.Out, c.Want) << c.Template;
            } else {
                EXPECT_TRUE(r.ExecOK) << c.Template << ": " << r.Out;
                EXPECT_EQ(r.Out, c.Want) << c.Template;
            }
        }
    }
    // The message with everything set: date, login id, user, domain, status and four context
    // entries. The expected texts below depend on its exact contents, so a change to fullEvent
    // reaches many rows.
    Message full = Decode(fullEvent);
    // The message with the optional parts left out: the rows below see no date, no login id, no
    // user, no status and an empty context.
    Message bare = Decode(bareEvent);
};

// A record prints its fields in order between braces, nested records likewise, and a map prints as
// map[key:value ...] sorted by the bytes of its keys. So "Alpha" comes before "alpha" (0x41 before
// 0x61), and "ß", whose first byte is 0xC3, comes after "zeta". Escaping applies to the values
// within such a printed record too, as in a&lt;.
TEST_F(Language, FieldsMethodsAndPrinting) {
    check({
              {"{{.AuthType}}|{{.Date}}|{{.IsNew}}|{{.From}}", "password|1700000000|true|203.0.113.9"},
              {"{{.Login.User.Email}} {{.Login.User.Id}} {{.Login.Domain.Name}}", "zoe@example.org 42 example.org"},
              {"{{.Login.CreatedAt}}/{{.Login.ExpiresAt}}/{{.Login.MaxAge}}", "10/20/30"},
              {"{{.Status.Code}} {{.Status.Status}}", "401 denied"},
              {"{{.Login.Id}}", "0123456789abcdef0123456789abcdef"},
              {"{{.Login.Id.String}} {{.Login.Id.IsZero}}", "0123456789abcdef0123456789abcdef false"},
              {"{{.Login.Context.zeta}}|{{.Login.Context.missing}}|", "z||"},
              {"{{index .Login.Context \"ß\"}}|{{index .Login.Context \"nope\"}}|", "eszett||"},
              {"{{.Login.Domain}}", "{3 example.org}"},
              {"{{.Login.Context}}", "map[Alpha:A alpha:a&lt; zeta:z ß:eszett]"},
              {"{{.}}", "{password Mozilla/5.0 &lt;b&gt; 1700000000 true 203.0.113.9 {0123456789abcdef0123456789abcdef 10 20 30 "
                        "map[Alpha:A alpha:a&lt; zeta:z ß:eszett] {3 example.org} {42 Zoë O&#39;Brien zoe@example.org zoe 12}} "
                        "{s1 401 denied bad password}}"},
          },
          htmltemplate::ValueOf(full));
}

TEST_F(Language, AbsentValues) {
    // An id that is given but empty is not the same as one left out. Here the id exists, so it
    // prints as nothing and its methods can be called; in the table below it is absent, prints as
    // <nil>, and calling IsZero on it is an error.
    const Message emptyId = Decode(R"({"login": {"id": ""}})");
    check({{"[{{.Login.Id}}] {{.Login.Id.IsZero}} [{{.Login.Id.String}}]", "[] true []"}}, htmltemplate::ValueOf(emptyId));
    check({
              {"{{.Date}}|{{.Login.Id}}|{{.Status}}", "&lt;nil&gt;|&lt;nil&gt;|&lt;nil&gt;"},
              {"{{if .Status}}s{{else}}no status{{end}}", "no status"},
              {"{{with .Login.User}}{{.Email}}{{else}}nobody{{end}}", "nobody"},
              {"{{if .Date}}d{{else}}no date{{end}}", "no date"},
              {"{{.Status.Code}}",
               "template: t.html:1: executing \"t.html\" at <.Status.Code>: nil pointer evaluating Status.Code", true},
              {"\n\n{{.Login.User.Email}}",
               "template: t.html:3: executing \"t.html\" at <.Login.User.Email>: nil pointer evaluating User.Email", true},
              {"{{.Login.Id.IsZero}}",
               "template: t.html:1: executing \"t.html\" at <.Login.Id.IsZero>: nil pointer evaluating UUID.IsZero", true},
              {"{{.Nope}}", "template: t.html:1: executing \"t.html\" at <.Nope>: can't evaluate field Nope in type Message", true},
              {"{{.AuthType.Len}}",
               "template: t.html:1: executing \"t.html\" at <.AuthType.Len>: can't evaluate field Len in type string", true},
              {"{{len .Login.Context}}", "0"},
          },
          htmltemplate::ValueOf(bare));
}

TEST_F(Language, Truth) {
    // Zero, false, nil and empty texts count as false, a present record as true. A bare nil is
    // refused as a command, so its truth is tested by passing it as an argument to and.
    check({
              {"{{if false}}T{{else}}F{{end}}", "F"},
              {"{{if 0}}T{{else}}F{{end}}", "F"},
              {"{{if 1}}T{{else}}F{{end}}", "T"},
              {"{{if \"\"}}T{{else}}F{{end}}", "F"},
              {"{{if \"x\"}}T{{else}}F{{end}}", "T"},
              {"{{if and nil}}T{{else}}F{{end}}", "F"},
              {"{{if nil}}T{{end}}", "template: t.html:1: executing \"t.html\" at <nil>: nil is not a command", true},
              {"{{if .Login.Context}}T{{else}}F{{end}}", "T"},
              {"{{if .Login.User}}T{{else}}F{{end}}", "T"},
              {"{{if .Login.Id}}T{{else}}F{{end}}", "T"},
              {"{{if .Status.Detail}}T{{else}}F{{end}}", "T"},
          },
          htmltemplate::ValueOf(full));
    // The other side of the same conditions: an empty map, an absent id, a false flag and an empty
    // text each choose the else branch.
    check({
              {"{{if .Login.Context}}T{{else}}F{{end}}", "F"},
              {"{{if .Login.Id}}T{{else}}F{{end}}", "F"},
              {"{{if .IsNew}}T{{else}}F{{end}}", "F"},
              {"{{if .Agent}}T{{else}}F{{end}}", "F"},
          },
          htmltemplate::ValueOf(bare));
}

TEST_F(Language, ControlStructures) {
    // Some rows need tracing. In the one giving "32", $y prints 3 inside the if, then $x prints 2
    // after it, because = writes to the outer variable where := would declare a new one. In the
    // break and continue row, "Alpha" is skipped, "alpha" printed, and "zeta" ends the loop before
    // "ß". The t2 row calls a template defined later and passes no argument, so its dot prints as
    // nothing. Trim markers eat white space only on the side they stand on.
    check({
              {"{{if .Status}}{{.Status.Code}}{{else if .Login}}login{{else}}none{{end}}", "401"},
              {"{{if not .Status}}x{{else if .Login}}login{{else}}none{{end}}", "login"},
              {"{{with .Login.User}}{{.Name}}{{end}}", "Zoë O&#39;Brien"},
              {"{{with .Date}}{{.}}{{else with .From}}{{.}}{{end}}", "1700000000"},
              {"{{range $k, $v := .Login.Context}}{{$k}}={{$v}};{{end}}", "Alpha=A;alpha=a&lt;;zeta=z;ß=eszett;"},
              {"{{range .Login.Context}}{{.}},{{else}}none{{end}}", "A,a&lt;,z,eszett,"},
              {"{{range $v := .Login.Context}}{{$v}}{{end}}", "Aa&lt;zeszett"},
              {"{{range $i := 3}}{{$i}}{{end}}", "012"},
              {"{{range $k, $v := .Login.Context}}{{if eq $k \"zeta\"}}{{break}}{{end}}{{if eq $k \"Alpha\"}}{{continue}}{{end}}{{$k}}{{end}}",
               "alpha"},
              {"{{$x := 1}}{{if true}}{{$x = 2}}{{$y := 3}}{{$y}}{{end}}{{$x}}", "32"},
              {"{{with $u := .Login.User}}{{$u.Email}}{{end}}", "zoe@example.org"},
              {"{{range .Login.Context}}{{$.AuthType}}{{break}}{{end}}", "password"},
              {"{{define \"row\"}}<td>{{.}}</td>{{end}}{{template \"row\" .From}}{{template \"row\" .Login.User.Id}}",
               "<td>203.0.113.9</td><td>42</td>"},
              {"{{block \"b\" .Status}}[{{.Code}}]{{end}}", "[401]"},
              {"{{template \"t2\"}}{{define \"t2\"}}no data: {{.}}{{end}}", "no data: "},
              {"a  {{- 1 -}}  b {{- /* note */ -}} c {{/* x */}}", "a1bc "},
              {"{{/* multi\nline */}}x", "x"},
              {"{{(.Login.User).Email}} {{(index .Login.Context \"zeta\")}}", "zoe@example.org z"},
              {"{{.Login.User.Name | printf \"%s!\" | printf \"<%s>\"}}", "&lt;Zoë O&#39;Brien!&gt;"},
              {"{{`raw\\n`}} {{\"esc\\t\\u00e9\\x41\"}} {{'a'}}", "raw\\n esc\té\x41 97"},
              {"{{0x1F}} {{-7}} {{0o17}} {{1_000}} {{true}}", "31 -7 15 1000 true"},
              {"{{if false}}a{{else if 0}}b{{else if .IsNew}}c{{else}}d{{end}}|", "c|"},
              {"{{\"}}\"}} {{`{{x}}`}}", "}} {{x}}"},
              {"{{\n.AuthType\n}}", "password"},
              {"{{.Login.User.Name | len | printf \"%d\"}}", "12"},
          },
          htmltemplate::ValueOf(full));
}

TEST_F(Language, BuiltIns) {
    // and gives its first false argument or else its last, or its first true one or else its last;
    // both stop there. That is why .Status.Nope, a field that does not exist, causes no error in
    // the second row. print puts a space only between neighbours that are both not texts, so 1 2
    // "a" "b" 3 true becomes "1 2ab3 true". len counts bytes, 2 for "ß". eq with several arguments
    // asks whether the first equals any of the others.
    check({
              {"{{and 1 0 2}}|{{and 1 2}}|{{or 0 \"\" \"z\"}}|{{or 0 \"\"}}|", "0|2|z||"},
              {"{{and false .Status.Nope}}|{{or true .Status.Nope}}", "false|true"},
              {"{{not 0}} {{not \"x\"}}", "true false"},
              {"{{len .Agent}} {{len .Login.Context}} {{len \"ß\"}}", "15 4 2"},
              {"{{index .Login.Context \"zeta\"}} {{index \"abc\" 1}}", "z 98"},
              {"{{slice \"abcdef\" 1 3}}|{{slice \"abcdef\" 2}}|{{slice \"abcdef\"}}", "bc|cdef|abcdef"},
              {"{{print 1 2 \"a\" \"b\" 3 true}}", "1 2ab3 true"},
              {"{{println 1 \"a\"}}", "1 a\n"},
              {"{{printf \"%s|%d|%v|%q|%t|%x|%X|%%\" .AuthType 42 .IsNew \"a\\\"b\" true 255 \"hi\"}}",
               "password|42|true|&#34;a\\&#34;b&#34;|true|ff|6869|%"},
              {"{{printf \"%5d|%-4s|%05d|%.2s|%x\" 42 \"ab\" -42 \"xyz\" -255}}", "   42|ab  |-0042|xy|-ff"},
              {"{{printf \"%d %s\" \"x\" 3}}", "%!d(string=x) %!s(int=3)"},
              {"{{printf \"%d %d\" 1}}", "1 %!d(MISSING)"},
              {"{{printf \"%d\" 1 2}}", "1%!(EXTRA int=2)"},
              {"{{printf \"%v %s\" .Date .Login.Id}}", "1700000000 0123456789abcdef0123456789abcdef"},
              {"{{eq 1 2 3 1}} {{eq \"a\" \"a\"}} {{eq .Login.User.Id 42}} {{eq .IsNew true}}", "true true true true"},
              {"{{ne 1 2}} {{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1 2}}", "true true true true false"},
              {"{{html \"<a href='x'>&\"}}", "&lt;a href=&#39;x&#39;&gt;&amp;"},
              {"{{js \"it's <b>\"}}", "it\\&#39;s \\u003Cb\\u003E"},
              {"{{urlquery \"a b&c/é\"}}", "a&#43;b%26c%2F%C3%A9"},
              {"{{eq 1 \"a\"}}",
               "template: t.html:1: executing \"t.html\" at <eq 1 \"a\">: error calling eq: incompatible types for comparison", true},
              {"{{lt .Login.User .Login.User}}",
               "template: t.html:1: executing \"t.html\" at <lt .Login.User .Login.User>: error calling lt: invalid type for comparison",
               true},
              {"{{index .Login.Context 1}}",
               "template: t.html:1: executing \"t.html\" at <index .Login.Context 1>: error calling index: value has type int; should be string",
               true},
              {"{{slice \"abc\" 2 9}}",
               "template: t.html:1: executing \"t.html\" at <slice \"abc\" 2 9>: error calling slice: index out of range: 9", true},
              {"{{len 3}}", "template: t.html:1: executing \"t.html\" at <len 3>: error calling len: len of type int", true},
              {"{{not}}", "template: t.html:1: executing \"t.html\" at <not>: wrong number of args for not: want 1 got 0", true},
              {"{{1 2}}", "template: t.html:1: executing \"t.html\" at <1 2>: can't give argument to non-function 1", true},
              {"{{.Login.Id.String 1}}",
               "template: t.html:1: executing \"t.html\" at <.Login.Id.String 1>: wrong number of args for String: want 0 got 1", true},
          },
          htmltemplate::ValueOf(full));
}

// printf follows Go's fmt: verbs apply to the elements of lists, maps and
// records, %c %U and %q print runes, %+v names fields, %#v is Go syntax,
// and a bad verb's operand keeps its width.
TEST_F(Language, PrintfAsGo) {
    // Empty is not set, so the rows that use .Empty print a list without elements.
    testdata::Lists lists;
    lists.Words = {"hi", "yo"};
    lists.Items = {{"x<", 1}};
    // The order of the steps matters. %6.2q cuts "abc" to "ab", quotes it to four characters, then
    // pads to six. Width counts characters, not bytes, so "é" gets five spaces. Zeros go in front
    // of the finished text, quotes or prefix included: %04q gives 0"a" and %#05x gives 00x61. In
    // the argument index row, the bad index 3 leaves the position at the second argument, so the
    // next %d prints 2 and the one after it is MISSING.
    check({
              {"{{printf \"%x|%X|% x|%q\" .Words .Words .Words .Words}}", "[6869 796f]|[6869 796F]|[68 69 79 6f]|[&#34;hi&#34; &#34;yo&#34;]"},
              {"{{printf \"%v|%+v|%d\" .Items .Items .Items}}", "[{x&lt; 1}]|[{Name:x&lt; Count:1}]|[{%!d(string=x&lt;) 1}]"},
              {"{{printf \"%#v|%#v|%#v|%#v\" \"a\\\"b\" 42 true (index .Items 0)}}", "&#34;a\\&#34;b&#34;|42|true|Item{Name:&#34;x&lt;&#34;, Count:1}"},
              {"{{printf \"%c|%U|%#U|%q|%+q|%c\" 65 65 233 65 233 -1}}", "A|U&#43;0041|U&#43;00E9 &#39;é&#39;|&#39;A&#39;|&#39;\\u00e9&#39;|\uFFFD"},
              {"{{printf \"%5d|%-5d|%.1d|%5t\" \"ab\" \"ab\" \"ab\" 1}}", "%!d(string=   ab)|%!d(string=ab   )|%!d(string=a)|%!t(int=    1)"},
              {"{{printf \"%08x|%#08x|%+.3d|% d|%#o|%O|%b\" 255 255 7 7 8 8 5}}", "000000ff|0x000000ff|&#43;007| 7|010|0o10|101"},
              {"{{printf \"%[2]d %[1]d|%[3]d|%d %d %[1]d\" 1 2}}", "2 1|%!d(BADINDEX)|2 %!d(MISSING) 1"},
              {"{{printf \"%6.2q|%-6s|%06s|%x\" \"abc\" \"é\" \"z\" \"\"}}", "  &#34;ab&#34;|é     |00000z|"},
              // Go 1.23's fmt pads texts with zeros too, misfits among them.
              {"{{printf \"%03d|%05s|%04q|%-03s|%06x|%#05x\" \"42\" \"ab\" \"a\" \"x\" \"a\" \"a\"}}",
               "%!d(string=042)|000ab|0&#34;a&#34;|x  |000061|00x61"},
              // index of a text gives a byte, Go's uint8.
              {"{{printf \"%s|%v|%#v|%c|%x|%03d\" (index \"abc\" 1) (index \"abc\" 1) (index \"abc\" 1) (index \"abc\" 1) "
               "(index \"abc\" 1) (index \"abc\" 1)}}",
               "%!s(uint8=98)|98|0x62|b|62|098"},
              {"{{printf \"%d|%s|%v\" nil nil nil}}", "%!d(&lt;nil&gt;)|%!s(&lt;nil&gt;)|&lt;nil&gt;"},
              {"{{printf \"%s|%v|%d\" .Empty .Empty .Empty}}", "[]|[]|[]"},
              {"{{printf \"%\"}}|{{printf \"%z\" 1}}|{{printf \"%!\" 1}}", "%!(NOVERB)|%!z(int=1)|%!!(int=1)"},
          },
          htmltemplate::ValueOf(lists));
    // An absent record depends on the verb: %v prints <nil>, %s reports a misfit with the type
    // written as a pointer, %d prints 0, and %#v gives the typed form (*Status)(nil).
    check({
              {"{{printf \"%v|%s|%d|%x\" .Status .Status .Status .Date}}", "&lt;nil&gt;|%!s(*Status=&lt;nil&gt;)|0|0"},
              {"{{printf \"%#v\" .Status}}", "(*Status)(nil)"},
          },
          htmltemplate::ValueOf(bare));
}

// An untyped nil (nil, a map's missing entry) prints nothing where the
// escapers print a value, "<no value>" through js, html and urlquery called
// as functions, and "<nil>" through print; a typed one prints "<nil>".
TEST_F(Language, MissingEntriesAndNil) {
    // How the value reaches a function matters here. A missing entry piped into html gives <no
    // value>, but passed as its argument gives <nil>, while js gives <no value> both ways. index
    // differs from field access: for a missing key it returns the empty text, so %q prints two
    // quotes. In a script the value becomes null with a space on each side.
    check({
              {"<p>{{.Login.Context.missing}}</p>", "<p></p>"},
              {"<p title=\"{{.Login.Context.missing}}\">", "<p title=\"\">"},
              {"<p>{{js .Login.Context.missing}}|{{.Login.Context.missing | js}}|{{js nil}}</p>",
               "<p>\\u003Cno value\\u003E|\\u003Cno value\\u003E|\\u003Cno value\\u003E</p>"},
              {"<p>{{.Login.Context.missing | html}}|{{html .Login.Context.missing}}</p>", "<p>&lt;no value&gt;|&lt;nil&gt;</p>"},
              {"<p>{{print .Login.Context.missing}}|{{print nil 1}}|{{printf \"%v\" .Login.Context.missing}}</p>",
               "<p>&lt;nil&gt;|&lt;nil&gt; 1|&lt;nil&gt;</p>"},
              {"<p>{{index .Login.Context \"missing\" | printf \"%q\"}}|{{if .Login.Context.missing}}x{{else}}none{{end}}</p>",
               "<p>&#34;&#34;|none</p>"},
              {"<script>var v = {{.Login.Context.missing}};</script>", "<script>var v =  null ;</script>"},
          },
          htmltemplate::ValueOf(full));
    // The absent status is typed, so js writes <nil> for it where the untyped nil above became <no
    // value>.
    check({{"<p>{{.Status}}|{{.Date}}|{{js .Status}}</p>", "<p>&lt;nil&gt;|&lt;nil&gt;|\\u003Cnil\\u003E</p>"}}, htmltemplate::ValueOf(bare));
}

TEST_F(Language, Lists) {
    // The "<" in the second word shows that elements are escaped both when printed one by one in a
    // range and when the list is printed whole.
    testdata::Lists lists;
    lists.Words = {"b", "a<", "c"};
    lists.Items = {{"x", 1}, {"y", 2}};
    // slice with three numbers takes the range from the first two; the third bounds only the
    // capacity, so slice .Words 0 1 2 gives [b]. Indexes start at 0, so index 3 of three words is
    // already out of range.
    check({
              {"{{range $i, $w := .Words}}{{$i}}:{{$w}} {{end}}", "0:b 1:a&lt; 2:c "},
              {"{{range .Items}}{{.Name}}={{.Count}};{{end}}", "x=1;y=2;"},
              {"{{range .Empty}}x{{else}}empty{{end}}", "empty"},
              {"{{len .Words}} {{index .Words 2}} {{(index .Items 1).Name}}", "3 c y"},
              {"{{slice .Words 1}} {{slice .Words 0 1 2}}", "[a&lt; c] [b]"},
              {"{{if .Empty}}T{{else}}F{{end}}{{if .Words}}T{{else}}F{{end}}", "FT"},
              {"{{index .Words 3}}",
               "template: t.html:1: executing \"t.html\" at <index .Words 3>: error calling index: index out of range: 3", true},
          },
          htmltemplate::ValueOf(lists));
}

// A record declares the methods templates may call beside its fields; their
// results are booleans, integers or texts, and a type with a String method
// prints as its text (a Stringer, in Go's words).
struct Account {
    std::string Name;
    std::int64_t Logins = 0;
    // Left out of Fields, so the template rows reach it through the Label method alone.
    std::string Title;
    [[nodiscard]] bool IsNew() const { return Logins == 0; }
    [[nodiscard]] std::int64_t Next() const { return Logins + 1; }
    // Returns a reference where String returns by value, so both kinds of text result are
    // exercised. The result is escaped like a field: <admin> comes out as &lt;admin&gt;.
    [[nodiscard]] const std::string& Label() const { return Title; }
    // Used wherever the whole record is printed: directly, inside a list, by %v and %s, and as a
    // quoted string in a script. The account with 2 logins therefore prints as "ada#2" and not as
    // its fields in braces.
    [[nodiscard]] std::string String() const { return Name + "#" + std::to_string(Logins); }
    static constexpr std::string_view TypeName = "Account";
    static constexpr auto Fields() {
        return std::tuple{base::Field{"name", "Name", &Account::Name}, base::Field{"logins", "Logins", &Account::Logins}};
    }
    // Pairs the name a template writes with the member function to call. C++ offers no way to find
    // methods by name at run time, so a method must be listed here before a template can use it.
    static constexpr auto Methods() {
        return std::tuple{base::Method{"IsNew", &Account::IsNew}, base::Method{"Next", &Account::Next},
                          base::Method{"Label", &Account::Label}, base::Method{"String", &Account::String}};
    }
};

// Holds accounts as an optional and in a list. It has no String method itself, so it prints its
// fields in braces with the accounts' own texts inside: {ada#2 [bob#0]}.
struct Holder {
    std::optional<Account> Owner;
    std::vector<Account> Others;
    static constexpr std::string_view TypeName = "Holder";
    static constexpr auto Fields() {
        return std::tuple{base::Field{"owner", "Owner", &Holder::Owner}, base::Field{"others", "Others", &Holder::Others}};
    }
};

TEST(LanguageData, DeclaredMethodsAndStringers) {
    Holder h;
    h.Owner = Account{"ada", 2, "<admin>"};
    h.Others = {Account{"bob", 0, ""}};
    // Has no owner: printing it is fine, calling a method on it is an error.
    const Holder none;
    // Each row names its own data, as the last one needs the holder without an owner. The rows
    // keep pointers, so both holders are declared before the table and outlive it.
    const struct {
        const Holder* Data;
        const char* Template;
        const char* Want;  // output, or the whole error text
    } cases[] = {
        {&h, "{{.Owner.Name}} {{.Owner.Logins}} {{.Owner.IsNew}} {{.Owner.Next}} {{.Owner.Label}} {{.Owner.String}}",
         "ada 2 false 3 &lt;admin&gt; ada#2"},
        {&h, "{{.Owner}} {{.}} {{printf \"%v|%s\" .Owner .Owner}}", "ada#2 {ada#2 [bob#0]} ada#2|ada#2"},
        {&h, "{{range .Others}}{{if .IsNew}}{{.Name}} is new{{end}}{{end}}", "bob is new"},
        {&h, "{{if eq .Owner.Next 3}}three{{end}} {{.Owner.Next | printf \"%03d\"}}", "three 003"},
        {&h, "<script>var o = {{.Owner}}, n = {{.Owner.Next}};</script>", "<script>var o = \"ada#2\", n =  3 ;</script>"},
        {&h, "{{.Owner.Next 1}}",
         "template: t.html:1: executing \"t.html\" at <.Owner.Next 1>: wrong number of args for Next: want 0 got 1"},
        {&none, "{{.Owner}}|{{.Owner.IsNew}}",
         "template: t.html:1: executing \"t.html\" at <.Owner.IsNew>: nil pointer evaluating Account.IsNew"},
    };
    for (const auto& c : cases) {
        const Rendered r = Render(c.Template, htmltemplate::ValueOf(*c.Data));
        // Only Out is compared, since Want holds output for some rows and an error for others. The
        // last row prints .Owner before it fails, yet its Out is the error text alone, without the
        // partial output.
        EXPECT_EQ(r.Out, c.Want) << c.Template;
    }
}

TEST(LanguageErrors, ParseErrorsNameTemplateAndLine) {
    // Left empty because no row gets as far as being executed.
    const Message m;
    // The line reported is where the parser noticed the fault: an if that is never closed is
    // reported at the end of the input, an unclosed action at the line where it stands.
    const struct {
        const char* Template;
        const char* Want;
    } cases[] = {
        {"a\n{{if .X}}", "template: t.html:2: unexpected EOF"},
        {"{{end}}", "template: t.html:1: unexpected {{end}}"},
        {"\n\n{{.A", "template: t.html:3: unclosed action"},
        {"{{$x}}", "template: t.html:1: undefined variable \"$x\""},
        {"{{nofunc 1}}", "template: t.html:1: function \"nofunc\" not defined"},
        {"{{/* open", "template: t.html:1: unclosed comment"},
        {"{{\"abc}}", "template: t.html:1: unterminated quoted string"},
        {"{{break}}", "template: t.html:1: {{break}} outside {{range}}"},
        {"{{if}}{{end}}", "template: t.html:1: missing value for if"},
        {"{{1.5}}", "template: t.html:1: floating-point numbers are not supported: 1.5"},
        {"{{define \"a\"}}{{end}}{{define \"a\"}}{{end}}", "template: t.html:1: template: multiple definition of template \"a\""},
        {"{{template \"missing\"}}", "html/template:t.html:1: no such template \"missing\""},
        {"{{(1}}", "template: t.html:1: unclosed left paren"},
        {"{{.A | }}", "template: t.html:1: missing command after \"|\""},
    };
    for (const auto& c : cases) {
        const Rendered r = Render(c.Template, htmltemplate::ValueOf(m));
        // ParseOK is also false when escaping fails. The row calling a missing template parses,
        // and is refused by the escaper, hence its html/template prefix.
        EXPECT_FALSE(r.ParseOK) << c.Template;
        EXPECT_EQ(r.Out, c.Want) << c.Template;
    }
}

TEST(LanguageErrors, ErrorsInDefinedTemplatesNameThem) {
    const Message m;
    // The third argument names the template. The error carries two names: mail.html, where the
    // source stands, with the line counted from its start, and "x", the defined template that was
    // running.
    const Rendered r = Render("{{define \"x\"}}\n{{.Status.Code}}{{end}}{{template \"x\" .}}", htmltemplate::ValueOf(m), "mail.html");
    EXPECT_EQ(r.Out, "template: mail.html:2: executing \"x\" at <.Status.Code>: nil pointer evaluating Status.Code");
}

TEST(LanguageErrors, RecursionIsBounded) {
    const Message m;
    // The template calls itself with no condition to end it. Escaping has to cope with that as
    // well, since ParseOK is expected; only the execution fails, at the depth limit.
    const Rendered r = Render("{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}", htmltemplate::ValueOf(m));
    EXPECT_TRUE(r.ParseOK);
    EXPECT_FALSE(r.ExecOK);
    EXPECT_NE(r.Out.find("exceeded maximum template depth (100)"), std::string::npos) << r.Out;
}

TEST(LanguageErrors, RunawayLoopsAreBounded) {
    const Message m;
    // The body is empty, so neither output nor depth grows, and only a limit on the steps taken
    // can end the billion rounds.
    const Rendered r = Render("{{range 1000000000}}{{end}}", htmltemplate::ValueOf(m));
    EXPECT_FALSE(r.ExecOK);
    EXPECT_EQ(r.Out, "template: t.html:1: executing \"t.html\" at <1000000000>: template execution exceeded the step limit");
}

TEST(TemplateFile, ReadErrorsNameThePathAsWritten) {
    // The leading "./" must come back unchanged in the error, so the path is not normalised before
    // it is reported.
    auto t = htmltemplate::Template::ParseFile("./no/such/dir/success.html");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), "open ./no/such/dir/success.html: no such file or directory");
    // A directory can be opened for reading but not read, so the failure comes one step later and
    // the message begins with "read" and not "open".
    auto d = htmltemplate::Template::ParseFile("/");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), "read /: is a directory");
}

TEST(TemplateFile, NamedByBaseName) {
    const std::string path = ::testing::TempDir() + "/named_by_base.html";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("{{.Status.Code}}", f);
    // Closing flushes the buffered text to disk; without it ParseFile could find an empty file.
    std::fclose(f);
    auto t = htmltemplate::Template::ParseFile(path);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->Name(), "named_by_base.html");
    // Has no status, so Execute must fail, and the error shows that the base name, without the
    // directory, is used in both of its places.
    const Message m;
    std::string out;
    auto st = t->Execute(out, htmltemplate::ValueOf(m));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "template: named_by_base.html:1: executing \"named_by_base.html\" at <.Status.Code>: nil pointer evaluating Status.Code");
}

// Parsing and escaping are separate steps: a template that parses but whose
// contexts don't add up fails only when it is escaped.
TEST(TemplatePhases, EscapingErrorsComeFromEscapeParseErrorsFromParse) {
    // In the second row the if branch leaves an href value open while the missing else stays in
    // plain text, so what follows has no single context. The fourth row ends inside an attribute,
    // which is a fault of the whole template, so its error has no line number.
    const struct {
        const char* Template;
        const char* ParseError;   // empty: parses
        const char* EscapeError;  // empty: escapes
    } cases[] = {
        {"{{if}}{{end}}", "template: t.html:1: missing value for if", ""},
        {"x\n{{if .IsNew}}<a href=\"{{end}}\">", "",
         "html/template:t.html:2: {{if}} branches end in different contexts: {stateURL delimDoubleQuote attrURL}, "
         "{stateText}"},
        {"{{template \"missing\"}}", "", "html/template:t.html:1: no such template \"missing\""},
        {"<a href=\"x", "", "html/template:t.html: ends in a non-text context: {stateURL delimDoubleQuote urlPartPreQuery attrURL}"},
        {"<p title=\"{{.Agent}}\">", "", ""},
    };
    const Message m = Decode(R"({"agent": "<x>"})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Template);
        auto parsed = htmltemplate::ParsedTemplate::Parse("t.html", c.Template);
        // An empty ParseError, tested by its first character, means that parsing must succeed.
        // ASSERT ends the test on a mismatch, before a result of the wrong kind is read.
        ASSERT_EQ(parsed.has_value(), *c.ParseError == '\0');
        if (!parsed) {
            EXPECT_EQ(parsed.error().Text(), c.ParseError);
            continue;
        }
        EXPECT_EQ(parsed->Name(), "t.html");
        // Escape is called on an rvalue and takes over the parsed template, so the name is checked
        // before this line and parsed is not used after it.
        auto escaped = std::move(*parsed).Escape();
        ASSERT_EQ(escaped.has_value(), *c.EscapeError == '\0');
        if (!escaped) {
            EXPECT_EQ(escaped.error().Text(), c.EscapeError);
            continue;
        }
        std::string out;
        ASSERT_TRUE(escaped->Execute(out, htmltemplate::ValueOf(m)));
        // Only the last row gets here, so its output is written out in place. Another row that
        // escapes without error would be held to the same text.
        EXPECT_EQ(out, "<p title=\"&lt;x&gt;\">");
    }
}

// Plain text: the same language without escaping, on a parsed template or
// on an escaped one, where the escaper's edits (escapers on actions,
// dropped comments, a copy of a template called in another context) have
// no effect.
TEST(PlainText, NothingIsEscaped) {
    const Message m = Decode(R"J({"agent": "<i>A & \"B\"</i>", "from": "javascript:x"})J");
    // The define prints nothing where it stands. "subject" appears only through the call inside
    // <title>, a different context from plain text, while the comment and the link test what the
    // escaper would drop or replace.
    const std::string source =
        "{{define \"subject\"}}New sign-in: {{.Agent}} {{printf \"%q\" .From}}{{end}}"
        "<title>{{template \"subject\" .}}</title><!-- c --><a href=\"{{.From}}\">{{.Agent}}</a>";
    const std::string subject = "New sign-in: <i>A & \"B\"</i> \"javascript:x\"";
    const std::string whole = "<title>" + subject + "</title><!-- c --><a href=\"javascript:x\"><i>A & \"B\"</i></a>";

    auto parsed = htmltemplate::ParsedTemplate::Parse("t.html", source);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    // The main template counts as defined under the name given to Parse, beside those made with
    // define.
    EXPECT_TRUE(parsed->Defines("subject"));
    EXPECT_TRUE(parsed->Defines("t.html"));
    EXPECT_FALSE(parsed->Defines("text"));
    std::string out;
    // The last argument picks the template to run; without it, as in the next call, the main one
    // runs.
    ASSERT_TRUE(parsed->ExecuteText(out, htmltemplate::ValueOf(m), "subject"));
    EXPECT_EQ(out, subject);
    out.clear();
    ASSERT_TRUE(parsed->ExecuteText(out, htmltemplate::ValueOf(m)));
    EXPECT_EQ(out, whole);

    auto escaped = std::move(*parsed).Escape();
    ASSERT_TRUE(escaped) << escaped.error().Text();
    std::string html;
    ASSERT_TRUE(escaped->Execute(html, htmltemplate::ValueOf(m)));
    // The same source and data, now escaped: the comment is gone, the javascript: address is
    // replaced by #ZgotmplZ, and the markup in the agent is shown as text.
    EXPECT_EQ(html,
              "<title>New sign-in: &lt;i&gt;A &amp; &#34;B&#34;&lt;/i&gt; &#34;javascript:x&#34;</title>"
              "<a href=\"#ZgotmplZ\">&lt;i&gt;A &amp; &#34;B&#34;&lt;/i&gt;</a>");
    EXPECT_TRUE(escaped->Defines("subject"));
    // Runs after Execute, and twice, to show that neither an HTML run nor a plain one changes the
    // template. The string is cleared before each call so that earlier output cannot mix into the
    // comparison.
    for (int i = 0; i < 2; ++i) {
        out.clear();
        ASSERT_TRUE(escaped->ExecuteText(out, htmltemplate::ValueOf(m), "subject"));
        EXPECT_EQ(out, subject);
        out.clear();
        ASSERT_TRUE(escaped->ExecuteText(out, htmltemplate::ValueOf(m)));
        EXPECT_EQ(out, whole);
    }
}

TEST(PlainText, ErrorsAreTheEngines) {
    auto t = htmltemplate::ParsedTemplate::Parse("t.txt", "line 1\n{{define \"s\"}}x\n{{.Status.Code}}{{end}}{{.Nope}}");
    ASSERT_TRUE(t) << t.error().Text();
    const Message m = Decode("{}");
    std::string out;
    auto st = t->ExecuteText(out, htmltemplate::ValueOf(m), "s");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "template: t.txt:3: executing \"s\" at <.Status.Code>: nil pointer evaluating Status.Code");
    st = t->ExecuteText(out, htmltemplate::ValueOf(m));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "template: t.txt:3: executing \"t.txt\" at <.Nope>: can't evaluate field Nope in type Message");
    // The name is looked up at execution, so asking for a template that was never defined fails
    // here and not in Parse. No action is involved, so the error has no line.
    st = t->ExecuteText(out, htmltemplate::ValueOf(m), "subject");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "template: no template \"subject\" associated with template \"t.txt\"");
}

TEST(TemplateReuse, ExecutesManyTimesWithDifferentData) {
    auto t = htmltemplate::Template::Parse("t", "<b>{{.Agent}}</b>");
    ASSERT_TRUE(t);
    const Message a = Decode(R"({"agent": "one"})");
    const Message b = Decode(R"({"agent": "<two>"})");
    // Separate strings for the two runs of one parsed template: the second must show its own data,
    // escaped, with nothing left from the first.
    std::string outA, outB;
    ASSERT_TRUE(t->Execute(outA, htmltemplate::ValueOf(a)));
    ASSERT_TRUE(t->Execute(outB, htmltemplate::ValueOf(b)));
    EXPECT_EQ(outA, "<b>one</b>");
    EXPECT_EQ(outB, "<b>&lt;two&gt;</b>");
}

}  // namespace
