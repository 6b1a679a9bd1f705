// The engine beside Go's html/template: a table of templates and a generated
// set (every place a value can land, times pipelines of the built-in
// functions and printf verbs, times hostile values) rendered by both, with
// the same data, must succeed or fail alike and give the same output. Go's
// side is a small program built from goref/main.go with the Go toolchain
// into the build tree, once per toolchain: Go 1.23 from bookworm-backports,
// which scripts/setup unpacks under /var/cache/login-alert, or the one
// LOGIN_ALERT_GO names. With an older Go (Debian's 1.19) the rows of Go's
// later fixes are left out, with a loud note; without Go the test is
// skipped.
//
// Outputs are compared byte for byte, except for what browsers read the
// same: the case of %XX escapes in URLs, and the escapes inside scripts
// (Go writes \" and \u003c where the engine writes \u0022 and \u003c, say),
// which are decoded on both sides first. Where the engine refuses what Go
// renders (a "${" in a template literal), the row names the engine's error.
// Left out of the generated set, where the engine deliberately differs
// (docs/design.md, "Deviations from Go"): bytes that are not UTF-8, CSS
// values with '&', '!' or controls (refused), %T and %p, %#v of maps and
// lists, type names of maps and lists, optional records printed inside
// others, characters of Unicode 14 and 15.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/fields.hpp"
#include "base/utf8.hpp"
#include "fixture.hpp"
#include "htmltemplate/data.hpp"
#include "htmltemplate/template.hpp"
#include "json/json.hpp"

namespace {

namespace fs = std::filesystem;

struct Item {
    std::string Name;
    std::int64_t Count = 0;
    static constexpr std::string_view TypeName = "Item";
    static constexpr auto Fields() {
        return std::tuple{base::Field{"name", "Name", &Item::Name}, base::Field{"count", "Count", &Item::Count}};
    }
};

// The twin of goref's Record.
struct Record {
    std::string A, B;
    std::int64_t N = 0;
    bool T = false;
    std::map<std::string, std::string> M;
    std::vector<std::string> L;
    std::vector<Item> Items;
    Item Rec;
    std::optional<Item> Opt;
    static constexpr std::string_view TypeName = "Record";
    static constexpr auto Fields() {
        return std::tuple{base::Field{"a", "A", &Record::A},         base::Field{"b", "B", &Record::B},
                          base::Field{"n", "N", &Record::N},         base::Field{"t", "T", &Record::T},
                          base::Field{"m", "M", &Record::M},         base::Field{"l", "L", &Record::L},
                          base::Field{"items", "Items", &Record::Items}, base::Field{"rec", "Rec", &Record::Rec},
                          base::Field{"opt", "Opt", &Record::Opt}};
    }
};

struct GoResult {
    bool Ok = false;
    std::string Out;
    static constexpr std::string_view TypeName = "GoResult";
    static constexpr auto Fields() {
        return std::tuple{base::Field{"ok", "Ok", &GoResult::Ok}, base::Field{"out", "Out", &GoResult::Out}};
    }
};

struct GoResults {
    std::vector<GoResult> Results;
    static constexpr std::string_view TypeName = "GoResults";
    static constexpr auto Fields() { return std::tuple{base::Field{"results", "Results", &GoResults::Results}}; }
};

enum class Place { Text, URL, Script, Style };

struct Case {
    std::string Template;
    std::size_t Data = 0;
    Place Where = Place::Text;
    // Where the engine refuses what Go renders (docs/design.md says why):
    // the engine's error text.
    std::string Refusal{};
};

// The Go toolchain, or empty: LOGIN_ALERT_GO, else the Go 1.23 that
// scripts/setup unpacks from bookworm-backports, else an installed one.
std::string goTool() {
    if (const char* env = std::getenv("LOGIN_ALERT_GO"); env != nullptr && *env != '\0') return env;
    for (const char* candidate : {"/var/cache/login-alert/golang-1.23/root/usr/lib/go-1.23/bin/go", "/usr/lib/go-1.23/bin/go",
                                  "/usr/lib/go-1.19/bin/go", "/usr/lib/go/bin/go", "/usr/bin/go"})
        if (fs::exists(candidate)) return candidate;
    return {};
}

std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The toolchain's version ("go1.23.5"), or empty.
std::string goVersion(const std::string& go) {
    return commandOutput("GOTOOLCHAIN=local GOFLAGS= '" + go + "' env GOVERSION 2>/dev/null");
}

// Go 1.23 or later: the reference the engine follows. Older Go lacks the
// html/template security fixes of 2023 and fmt's zero padding of texts.
bool atLeast123(std::string_view version) {
    int major = 0, minor = 0;
    if (std::sscanf(std::string(version).c_str(), "go%d.%d", &major, &minor) != 2) return false;
    return major > 1 || (major == 1 && minor >= 23);
}

// Builds goref with `go` (of `version`) into the build tree unless that
// toolchain built it already from the current source; empty on failure,
// with the reason in `why`.
std::string goref(const std::string& go, const std::string& version, std::string& why) {
    const fs::path source = fs::path(LOGIN_ALERT_SOURCE_DIR) / "tests/htmltemplate/goref/main.go";
    const fs::path dir = fs::path(LOGIN_ALERT_BINARY_DIR) / "tests/htmltemplate/goref";
    const std::string name = "goref-" + version;
    const fs::path binary = dir / name;
    std::error_code ec;
    if (fs::exists(binary, ec) && fs::last_write_time(binary, ec) >= fs::last_write_time(source, ec)) return binary;
    fs::create_directories(dir / "cache", ec);
    const std::string command = "cd '" + dir.string() + "' && GOCACHE='" + (dir / "cache").string() + "' GOPATH='" +
                                (dir / "gopath").string() + "' GO111MODULE=off GOFLAGS= GOTOOLCHAIN=local '" + go +
                                "' build -o " + name + ".new '" + source.string() + "' > build.log 2>&1 && mv " + name +
                                ".new " + name;
    if (std::system(command.c_str()) != 0) {
        std::ifstream log(dir / "build.log");
        std::stringstream text;
        text << log.rdbuf();
        why = "building goref failed: " + text.str();
        return {};
    }
    return binary;
}

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += fmt::format("\\u{:04x}", u);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Values that hold what each place is sensitive to (all valid UTF-8 and of
// Unicode 13 or older).
const std::vector<std::string> hostile = {
    "",         "plain",      "<b>&",        "a b&c",        "javascript:pwn(1)", "\"quote'",   "\u202eabc",
    "x.png 2x", "\u00e9\u6771", "+1",        "--",           "/a/b?c=d#e",        "100%",       "\\back",
    "line\nbr", "\u200bz",    "a\u00a0b",    "&amp;",        "</script>",         "<!--",       "-->",
    "tab\there", "x=y",       "JavaScript:x", "a,b 1x",      "\u2028",            "`tick`",     "${x}",
};
// For style values: no '&', '!' or controls.
const std::vector<std::string> cssSafe = {"", "plain", "--", "red", "\u00e9\u6771", "x.png 2x", "+1", "-x", "a b", "100%",
                                          "<b>", "1px;x", "a/b", "\u202eabc"};

// Optional records stay absent: Go prints a present one's address inside
// another record.
std::string record(std::mt19937& rng, const std::vector<std::string>& pool) {
    auto pick = [&] { return jsonString(pool[rng() % pool.size()]); };
    return fmt::format(
        R"({{"a": {}, "b": {}, "n": {}, "t": {}, "m": {{"k": {}, "z": {}}}, "l": [{}, {}], "items": [{{"name": {}, "count": 2}}], "rec": {{"name": {}, "count": {}}}, "opt": {}}})",
        pick(), pick(), static_cast<int>(rng() % 200) - 100, rng() % 2 == 0 ? "true" : "false", pick(), pick(), pick(),
        pick(), pick(), pick(), static_cast<int>(rng() % 70) - 5,
        "null");
}

struct Hole {
    const char* Before;
    const char* After;
    Place Where;
};

const Hole holes[] = {
    {"<p>", "</p>", Place::Text},
    {"<p title=\"", "\">x</p>", Place::Text},
    {"<p title='", "'>x</p>", Place::Text},
    {"<p title=", ">x</p>", Place::Text},
    {"<textarea>", "</textarea>", Place::Text},
    {"<title>", "</title>", Place::Text},
    {"<!-- ", " -->", Place::Text},
    {"<p ", "=\"v\">x</p>", Place::Text},
    {"<a href=\"", "\">x</a>", Place::URL},
    {"<a href=\"/s?q=", "\">x</a>", Place::URL},
    {"<a href=\"/p/", "#f\">x</a>", Place::URL},
    {"<a href=", ">x</a>", Place::URL},
    {"<img srcset=\"", "\">", Place::URL},
    {"<script>var v = ", ";</script>", Place::Script},
    {"<script>var s = \"", "\";</script>", Place::Script},
    {"<script>var s = '", "';</script>", Place::Script},
    {"<script>var r = /", "/;</script>", Place::Script},
    {"<a onclick=\"f(", ")\">x</a>", Place::Script},
    {"<p style=\"width: ", "\">x</p>", Place::Style},
    {"<style>p { width: ", " }</style>", Place::Style},
};

const char* const operands[] = {".A", ".B", ".N", ".T", ".M", ".M.k", ".M.missing", ".L", ".Items", ".Rec",
                                ".Rec.Name", ".Opt", "nil", "42", "-7", "true", ".", "\"lit<&>\"", "(index .L 1)"};
// Operands %#v shows alike (no maps or lists inside).
const char* const scalarOperands[] = {".A", ".N", ".T", ".M.k", ".Rec", ".Opt", "nil", "42", "\"lit<&>\""};
const char* const formats[] = {"%v",  "%s",    "%d",   "%q",  "%x",   "%X",    "%+v",  "%c",    "%U",   "%#U",
                               "%5d", "%-6s|", "%.2s", "%t",  "%v %v", "%[2]v", "%!",   "% x",   "%+q",  "%6.3v",
                               "%*d", "%.*s",  "%o",   "%#x", "%b",   "a%%b",  "%3c",  "%-4q|", "%+d",  "%x %X"};

std::string pipeline(std::mt19937& rng) {
    auto op = [&] { return std::string(operands[rng() % std::size(operands)]); };
    const std::string a = op(), b = op();
    switch (rng() % 22) {
    case 0:
    case 1:
    case 2: return a;
    case 3: return a + " | html";
    case 4: return "html " + a;
    case 5: return "html " + a + " " + b;
    case 6: return a + " | urlquery";
    case 7: return "urlquery " + a;
    case 8: return "urlquery " + a + " " + b;
    case 9: return "js " + a;
    case 10: return a + " | js";
    case 11: return "print " + a + " " + b;
    case 12:
    case 13:
    case 14: return fmt::format("printf \"{}\" {}", formats[rng() % std::size(formats)], a);
    case 15: return fmt::format("{} | printf \"{}\"", a, formats[rng() % std::size(formats)]);
    case 16: return fmt::format("printf \"%#v\" {}", scalarOperands[rng() % std::size(scalarOperands)]);
    case 17: return a + " | html | print";
    case 18: return fmt::format("printf \"{}\" {} {}", formats[rng() % std::size(formats)], a, b);
    case 19: return "or " + a + " " + b;
    case 20: return "println " + a;
    default: return "slice .A 0 0 | print " + a;
    }
}

std::string stylePipeline(std::mt19937& rng) {
    static const char* const styleOperands[] = {".A", ".B", ".N", ".T", ".M.k", ".Rec.Name", "(index .L 1)", "42", "-7"};
    static const char* const styleFormats[] = {"%v", "%s", "%d", "%x", "%5v", "%-3d", "%U", "%+d", "%.1s"};
    const std::string a = styleOperands[rng() % std::size(styleOperands)];
    switch (rng() % 3) {
    case 0: return a;
    case 1: return a + " | print";
    default: return fmt::format("printf \"{}\" {}", styleFormats[rng() % std::size(styleFormats)], a);
    }
}

// The cases of the report that found these differences, and the generated set.
std::vector<Case> corpus(std::vector<std::string>& data, bool newer) {
    std::mt19937 rng(20261216);
    for (int i = 0; i < 6; ++i) data.push_back(record(rng, hostile));
    const std::size_t firstCss = data.size();
    for (int i = 0; i < 3; ++i) data.push_back(record(rng, cssSafe));
    data.push_back(R"({"a": "<b>&", "b": "a b&c", "n": 65, "l": ["hi", "yo"], "m": {}, "rec": {"name": "x", "count": 1}})");
    data.push_back(R"J({"a": "javascript:pwn(1)", "b": "\u202e", "l": [], "m": {"k": "v"}, "items": []})J");
    const std::size_t issue = data.size() - 2;

    std::vector<Case> cases = {
        {"<p>{{html .A}}</p>", issue},
        {"<a href=\"/s?q={{urlquery .B}}\">x</a>", issue},
        {"/s?q={{urlquery .B}}", issue},
        {"<a href=\"{{urlquery .A}}\">x</a>", issue + 1},
        {"{{printf \"%x|%c|%U|%+v|%#v|%5d\" .L .N .N .Rec .A \"ab\"}}", issue},
        {"<p>{{.M.missing}}|{{nil}}</p>", issue},
        {"<p>{{.M.missing}}</p>|{{js .M.missing}}|{{.M.missing | js}}", issue},
        {"{{js .B}}", issue + 1},
        {"<p style=\"width: {{.A}}\">", firstCss},
        {"<p style=\"width: --x\">{{\"--\" | print}}</p><p style=\"x: {{\"--\"}}\">", issue},
        {"{{template \"t2\"}}{{define \"t2\"}}no data: {{.}}{{end}}", issue},
        {"<p>{{html .M.missing}}|{{.M.missing | html}}|{{html}}</p>", issue},
        {"<a title={{html .A}}>", issue},
        {"<p>{{.A | urlquery | html}}</p>", issue},
    };
    if (newer) {
        // Go's html/template security fixes of 2023 and the faults the
        // differential run against Go 1.23 found: the same output, or the
        // engine's stricter refusal.
        data.push_back(R"J({"a": "pwn(1)", "b": "{pwn(1)}", "t": false, "l": ["x"], "m": {}, "items": []})J");
        const std::size_t pwn = data.size() - 1;
        const std::string dollar = "html/template:t.html:1: ${ inside a JS template literal is not supported";
        const std::vector<Case> fixes = {
            // Hashbang and HTML-like comments in scripts.
            {"<script>#!'\n{{.A}}</script>", pwn, Place::Script},
            {"<script>x = 1 #! {{.A}}\n{{.A}}</script>", pwn, Place::Script},
            {"<script><!--'\n{{.A}}</script>", pwn, Place::Script},
            {"<script>-->'\n{{.A}}</script>", pwn, Place::Script},
            // Backticks: template literals.
            {"<script>var x = `{{.A}}`, y = `{{.B}}`</script>", pwn, Place::Script},
            {"<script>var x = `${ {{.A}} }`</script>", pwn, Place::Script, dollar},
            // Angle brackets in CSS.
            {"<style>p { color: {{\"a<b\"}}/{{\"a>b\"}} }</style>", pwn, Place::Style},
            {"<p style=\"color: {{\"</style>\"}}\">", pwn, Place::Style},
            // JS white space before a slash.
            {"<script>return\u00a0/{{.A}}/</script>", pwn, Place::Script},
            {"<script>return\u3000/{{.A}}/</script>", pwn, Place::Script},
            {"<script>x = 1\u00a0/{{.A}}/</script>", pwn, Place::Script},
            {"<script>x = y\u2028/{{.A}}/</script>", pwn, Place::Script},
            // Empty unquoted attribute values.
            {"<p title={{\"\"}}>|<a href={{.M.missing}}>", pwn},
            // Markup inside script literals.
            {"<script>var s = \"<script>{{.A}}\", t = '</script'{{.A}}, u = `<!--{{.A}}`</script>", pwn, Place::Script},
            // Template-literal substitutions across branches and nodes.
            {"<script>`${ {{if .T}}}{{else}}{ }{{end}}{{.A}}}`</script>", pwn, Place::Script, dollar},
            {"<script>`${{if .T}}{{end}}{ {{.A}} }`</script>", pwn, Place::Script,
             "html/template:t.html:1: ${ inside a JS template literal is not supported"},
            {"<script>`${{.M.missing}}{ {{.A}} }`</script>", pwn, Place::Script, dollar},
            // printf's zero flag on texts, a byte from index, js of bytes
            // that are not UTF-8.
            {"{{printf \"%03d|%05s|%04q|%-03s|%03v\" \"42\" \"ab\" \"a\" \"x\" .L}}", pwn},
            {"{{printf \"%s|%v|%d|%c|%x|%q|%#v\" (index \"abc\" 1) (index \"abc\" 1) (index \"abc\" 1) (index \"abc\" 1) "
             "(index \"abc\" 1) (index \"abc\" 1) (index \"abc\" 1)}}",
             pwn},
            {"{{js \"a\\xffb\"}}|{{js \"\\xe2\\x80\"}}|<a title=\"{{js \"\\xff\"}}\">", pwn},
            {"<script>{{js \"a\\xffb\"}}</script>", pwn, Place::Script},
        };
        cases.insert(cases.end(), fixes.begin(), fixes.end());
    }
    for (Case& c : cases) {
        if (c.Template.find("href") != std::string::npos && c.Where == Place::Text) c.Where = Place::URL;
    }
    for (int i = 0; i < 3000; ++i) {
        const Hole& h = holes[rng() % std::size(holes)];
        Case c;
        c.Where = h.Where;
        c.Data = h.Where == Place::Style ? firstCss + rng() % 3 : rng() % firstCss;
        // Style values print data only: the engine refuses more there.
        std::string p = h.Where == Place::Style ? stylePipeline(rng) : pipeline(rng);
        c.Template = std::string(h.Before) + "{{" + p + "}}" + h.After;
        cases.push_back(std::move(c));
    }
    // Places that Go 1.19 reads otherwise: a template literal, after a
    // hashbang or an HTML-like comment line, a slash after Unicode white
    // space.
    static const Hole newerHoles[] = {
        {"<script>var t = `", "`;</script>", Place::Script},
        {"<script>#!/bin/node\nvar v = ", ";</script>", Place::Script},
        {"<script><!-- x\nvar v = ", ";</script>", Place::Script},
        {"<script>--> x\nvar v = ", ";</script>", Place::Script},
        {"<script>x = 1 #! ", "\nvar v = 2;</script>", Place::Script},
        {"<script>var r = typeof\u00a0/", "/;</script>", Place::Script},
        {"<script>var d = x\u2003/ ", ";</script>", Place::Script},
        {"<a onclick=\"#!&#10;f(", ")\">x</a>", Place::Script},
    };
    for (int i = 0; newer && i < 600; ++i) {
        const Hole& h = newerHoles[rng() % std::size(newerHoles)];
        Case c;
        c.Where = h.Where;
        c.Data = rng() % firstCss;
        c.Template = std::string(h.Before) + "{{" + pipeline(rng) + "}}" + h.After;
        cases.push_back(std::move(c));
    }
    // Go 1.23's fmt pads texts with zeros too; a byte of a text is a uint8.
    for (int i = 0; newer && i < 600; ++i) {
        static const char* const zeroFormats[] = {"%05v", "%03d", "%06s", "%-05s|", "%04q", "%06x", "%03c", "%05t", "%#04x"};
        static const char* const more[] = {".A", ".N", ".T", ".L", ".Rec", "(index \"abc\" 1)", "(index .L 0)", "\"lit<&>\""};
        const Hole& h = holes[rng() % std::size(holes)];
        if (h.Where == Place::Style) continue;
        Case c;
        c.Where = h.Where;
        c.Data = rng() % firstCss;
        c.Template = fmt::format("{}{{{{printf \"{}\" {}}}}}{}", h.Before, zeroFormats[rng() % std::size(zeroFormats)],
                                 more[rng() % std::size(more)], h.After);
        cases.push_back(std::move(c));
    }
    return cases;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string scriptText(const std::string& s);

// What the comparison ignores: the case of %XX escapes, and in scripts the
// form of character references and escapes.
std::string normalized(std::string s, Place where) {
    for (std::size_t i = 0; i + 2 < s.size(); ++i)
        if (s[i] == '%' && isHex(s[i + 1]) && isHex(s[i + 2])) {
            s[i + 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i + 1])));
            s[i + 2] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i + 2])));
        }
    if (where == Place::Script) s = scriptText(s);
    // Type names of lists and maps are the engine's own; Go writes the
    // package of a type, the engine does not.
    static const std::pair<std::string_view, std::string_view> names[] = {
        {"[]string=", "list="}, {"[]Item=", "list="}, {"map[string]string=", "map="}, {"%5B%5Dstring%3D", "list%3D"},
        {"%5B%5DItem%3D", "list%3D"}, {"main.", ""}, {"main%2E", ""}};
    for (const auto& [name, plain] : names)
        for (std::size_t at = s.find(name); at != std::string::npos; at = s.find(name, at)) s.replace(at, name.size(), plain);
    return s;
}

// A script's text with character references and escapes decoded.
std::string scriptText(const std::string& s) {
    std::string plain;
    for (std::size_t i = 0; i < s.size();) {
        static const std::pair<std::string_view, char> refs[] = {
            {"&#34;", '"'}, {"&#39;", '\''}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#43;", '+'}};
        bool matched = false;
        for (const auto& [ref, c] : refs)
            if (s.compare(i, ref.size(), ref) == 0) {
                plain += c;
                i += ref.size();
                matched = true;
                break;
            }
        if (!matched) plain += s[i++];
    }
    std::string out;
    for (std::size_t i = 0; i < plain.size();) {
        if (plain[i] != '\\' || i + 1 == plain.size()) {
            out += plain[i++];
            continue;
        }
        const char e = plain[i + 1];
        if ((e == 'u' && i + 5 < plain.size() + 0 && isHex(plain[i + 2])) || (e == 'x' && i + 3 < plain.size())) {
            const std::size_t digits = e == 'u' ? 4 : 2;
            std::uint32_t v = 0;
            bool ok = i + 1 + digits < plain.size();
            for (std::size_t k = 0; ok && k < digits; ++k) {
                const char h = plain[i + 2 + k];
                ok = isHex(h);
                v = v * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
            }
            if (ok) {
                base::AppendRune(out, v);
                i += 2 + digits;
                continue;
            }
        }
        switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'f': out += '\f'; break;
        default: out += e;
        }
        i += 2;
    }
    return out;
}

TEST(GoDifferential, SameOutputsAsGoHtmlTemplate) {
    const std::string go = goTool();
    if (go.empty()) GTEST_SKIP() << "no Go toolchain (run scripts/setup, or set LOGIN_ALERT_GO): not compared with Go";
    const std::string version = goVersion(go);
    ASSERT_FALSE(version.empty()) << go << " gives no version";
    const bool newer = atLeast123(version);
    if (!newer)
        std::fprintf(stderr, "\n!!! comparing with %s (%s), not Go 1.23: the rows of Go's later html/template and fmt fixes "
                             "are left out; run scripts/setup to fetch Go 1.23 from bookworm-backports\n\n",
                     version.c_str(), go.c_str());
    std::string why;
    const std::string tool = goref(go, version, why);
    ASSERT_FALSE(tool.empty()) << why;

    std::vector<std::string> data;
    const std::vector<Case> cases = corpus(data, newer);
    const fs::path dir = fs::path(::testing::TempDir()) / ("goref_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        std::ofstream in(dir / "in.json");
        in << "{\"data\": [";
        for (std::size_t i = 0; i < data.size(); ++i) in << (i > 0 ? ",\n" : "") << data[i];
        in << "], \"cases\": [";
        for (std::size_t i = 0; i < cases.size(); ++i)
            in << (i > 0 ? ",\n" : "") << "{\"template\": " << jsonString(cases[i].Template) << ", \"data\": " << cases[i].Data
               << "}";
        in << "]}";
    }
    const std::string command = "'" + tool + "' < '" + (dir / "in.json").string() + "' > '" + (dir / "out.json").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    GoResults results;
    const std::string outText = "{\"results\": " + testdata::ReadTestFile((dir / "out.json").string()) + "}";
    fs::remove_all(dir);
    auto st = json::Unmarshal(outText, results);
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_EQ(results.Results.size(), cases.size());

    std::vector<Record> records(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        auto d = json::Unmarshal(data[i], records[i]);
        ASSERT_TRUE(d) << data[i] << ": " << d.error().Text();
    }
    int differences = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const GoResult& want = results.Results[i];
        const testdata::Rendered got = testdata::Render(c.Template, htmltemplate::ValueOf(records[c.Data]));
        // Go 1.19 writes an empty unquoted value as nothing, later Go as
        // ZgotmplZ, as the engine does.
        std::string goOut = want.Out;
        if (!newer)
            for (const std::string_view empty : {"title=>", "href=>"})
                if (const std::size_t at = goOut.find(empty); at != std::string::npos)
                    goOut.insert(at + empty.size() - 1, "ZgotmplZ");
        if (!c.Refusal.empty()) {
            // Go renders it; the engine refuses it, with this text.
            EXPECT_FALSE(got.ParseOK) << c.Template << " gave " << got.Out;
            EXPECT_EQ(got.Out, c.Refusal) << c.Template << "\n  Go: " << want.Out;
            continue;
        }
        const bool same = got.ExecOK == want.Ok && (!want.Ok || normalized(got.Out, c.Where) == normalized(goOut, c.Where));
        if (!same && ++differences <= 40)
            ADD_FAILURE() << "template " << c.Template << "\n  data " << data[c.Data] << "\n  Go:     "
                          << (want.Ok ? "" : "error ") << want.Out << "\n  engine: " << (got.ExecOK ? "" : "error ") << got.Out;
    }
    EXPECT_EQ(differences, 0) << "of " << cases.size() << " cases, against " << version;
}

}  // namespace
