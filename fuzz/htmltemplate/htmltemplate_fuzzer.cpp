// Fuzz target for the template engine: parse, escape and execute arbitrary
// templates over an event (the template tests' own record) whose texts come
// from the input, and check that a value printed in every kind of context
// never contributes a raw '<', that the script element's text never holds
// "<!--", "<script" or "</script" (which would change how the browser finds
// its end), that visible leaves no invisible or reordering character, and
// that date takes any Go layout and any time.
// Input: template bytes, then optionally 0x01 and the value bytes (whose
// first eight bytes are also the event's time).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "event.hpp"
#include "htmltemplate/data.hpp"
#include "htmltemplate/detail/dates.hpp"
#include "htmltemplate/detail/format.hpp"
#include "htmltemplate/template.hpp"

namespace {

// One action per context; the output's '<' must all come from this text.
constexpr std::string_view contexts =
    "<p>{{.Agent}}</p><title>{{.Agent}}</title><a {{.Agent}}=x title=\"{{.Agent}}\" alt='{{.Agent}}' "
    "class={{.Agent}} href=\"{{.Agent}}\" src=\"/p/{{.Agent}}?q={{.Agent}}\" onclick=\"f({{.Agent}}, '{{.Agent}}')\" "
    "style=\"color: {{.Agent}}; background: url('{{.Agent}}')\">x</a>"
    "<script>var a = {{.Agent}}, b = \"{{.Agent}}\", c = /{{.Agent}}/, d = `{{.Agent}}`; /* {{.Agent}} */"
    "var e = \"<!-{{.Agent}}\", f = '<scrip{{.Agent}}', g = `</{{.Agent}}`, h = /<{{.Agent}}/;</script>"
    "<style>p { color: {{.Agent}}; font-family: \"{{.Agent}}\"; background: url({{.Agent}}) }</style>"
    "<!-- {{.Agent}} --><textarea>{{.Agent}}</textarea>{{range $k, $v := .Login.Context}}{{$k}}={{$v}};{{end}}"
    "<bdi title=\"{{visible .Agent}}\">{{visible .Agent}}</bdi><p>{{.Date | date .AuthType}}</p>";

// Every character of the output is visible (escaping adds none).
constexpr std::string_view shown = "<bdi>{{visible .Agent}}</bdi>{{range $k, $v := .Login.Context}}{{visible $k}}{{end}}";

std::size_t count(std::string_view s, char c) {
    std::size_t n = 0;
    for (char x : s) n += x == c;
    return n;
}

// Whether the text between the first "<script>" and the next "</script>"
// holds "<!--", "<script" or "</script" in any letter case.
bool scriptTextHasTag(std::string_view out) {
    const std::size_t open = out.find("<script>");
    if (open == std::string_view::npos) return true;
    std::string text(out.substr(open + 8, out.find("</script>", open + 8) - open - 8));
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return text.find("<!--") != std::string::npos || text.find("<script") != std::string::npos ||
           text.find("</script") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t sep = input.find('\x01');
    const std::string_view text = input.substr(0, sep);
    const std::string value = sep == std::string_view::npos ? std::string("<script>\"'&") : std::string(input.substr(sep + 1));

    testdata::Message m;
    m.AuthType = value;
    m.Agent = value;
    m.From = value;
    std::int64_t when = static_cast<std::int64_t>(size);
    if (value.size() >= sizeof when) std::memcpy(&when, value.data(), sizeof when);
    m.Date = when;
    m.IsNew = (size & 1) != 0;
    auto& login = m.Login.emplace();
    login.Context["k"] = value;
    login.Context[value] = "v";
    login.User.emplace().Name = value;
    if (size & 2) login.Id.emplace();
    const htmltemplate::Value dot = htmltemplate::ValueOf(m);

    if (auto t = htmltemplate::Template::Parse("fuzz.html", std::string(text))) {
        // A small output limit: whatever the template, the output stops
        // near it (a value may overshoot it once by its own size).
        constexpr std::size_t limit = std::size_t{1} << 16;
        std::string out;
        (void)t->Execute(out, dot, {.MaxOutput = limit});
        if (out.size() > 2 * limit + 64) __builtin_trap();
    }

    static const auto fixed = htmltemplate::Template::Parse("contexts.html", std::string(contexts));
    if (!fixed) __builtin_trap();
    static const std::size_t expected = [] {
        testdata::Message empty;
        empty.Date = 0;
        empty.Login.emplace().Context["k"] = "v";
        std::string out;
        if (!fixed->Execute(out, htmltemplate::ValueOf(empty))) __builtin_trap();
        return count(out, '<');
    }();
    std::string out;
    // A "skeleton:" layout is ICU's, which refuses what is not a skeleton.
    if (!fixed->Execute(out, dot)) {
        if (!m.AuthType.starts_with(htmltemplate::detail::SkeletonPrefix)) __builtin_trap();
        return 0;
    }
    if (count(out, '<') != expected) __builtin_trap();  // a value's '<' came out raw
    if (scriptTextHasTag(out)) __builtin_trap();

    static const auto visible = htmltemplate::Template::Parse("shown.html", std::string(shown));
    if (!visible) __builtin_trap();
    out.clear();
    if (!visible->Execute(out, dot)) __builtin_trap();
    for (std::size_t i = 0; i < out.size();) {
        char32_t r;
        const std::size_t len = base::DecodeRune(out, i, r);
        if (len == 0 || htmltemplate::detail::IsHiddenRune(r)) __builtin_trap();
        i += len;
    }
    return 0;
}
