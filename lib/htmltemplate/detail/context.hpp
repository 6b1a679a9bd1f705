// Internal: the context of the contextual escaper, the place in an HTML
// document a point of the template text is in (element text, tag, attribute
// value, URL, script and its literals, style and its strings, comments), and
// the escaper's report of its first error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace htmltemplate::detail {

enum class State : std::uint8_t {
    Text, Tag, AttrName, AfterName, BeforeValue, HTMLCmt, RCDATA, Attr, URL, Srcset,
    JS, JSDqStr, JSSqStr, JSTmplLit, JSRegexp, JSBlockCmt, JSLineCmt,
    CSS, CSSDqStr, CSSSqStr, CSSDqURL, CSSSqURL, CSSURL, CSSBlockCmt, CSSLineCmt,
    Dead, Error,
};
inline constexpr std::size_t StateCount = static_cast<std::size_t>(State::Error) + 1;

enum class Delim : std::uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
enum class URLPart : std::uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class JSCtx : std::uint8_t { Regexp, DivOp, Unknown };
enum class AttrKind : std::uint8_t { None, Script, ScriptType, Style, URL, Srcset };
enum class Element : std::uint8_t { None, Script, Style, Textarea, Title };

struct Context {
    State state = State::Text;
    Delim delim = Delim::None;
    URLPart urlPart = URLPart::None;
    JSCtx jsCtx = JSCtx::Regexp;
    AttrKind attr = AttrKind::None;
    Element element = Element::None;
    /// In a script template literal: its text so far ends with a "$" that a
    /// "{" would make the start of a substitution.
    bool tmplDollar = false;

    friend bool operator==(const Context&, const Context&) = default;

    /// The form error texts show, as Go writes it: "{stateURL delimDoubleQuote attrURL}".
    [[nodiscard]] std::string String() const;
};

[[nodiscard]] inline Context ErrorContext() {
    Context c;
    c.state = State::Error;
    return c;
}

[[nodiscard]] inline bool IsComment(State s) {
    return s == State::HTMLCmt || s == State::JSBlockCmt || s == State::JSLineCmt || s == State::CSSBlockCmt ||
           s == State::CSSLineCmt;
}

/// Strings, template literals and regular expressions in scripts.
[[nodiscard]] inline bool IsScriptLiteral(State s) {
    return s == State::JSDqStr || s == State::JSSqStr || s == State::JSTmplLit || s == State::JSRegexp;
}

/// The state at the start of an attribute value of the kind `a`.
[[nodiscard]] inline State AttrStart(AttrKind a) {
    switch (a) {
    case AttrKind::Script: return State::JS;
    case AttrKind::Style: return State::CSS;
    case AttrKind::URL: return State::URL;
    case AttrKind::Srcset: return State::Srcset;
    default: return State::Attr;
    }
}

/// HTML's white space.
[[nodiscard]] inline bool IsHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

/// Equal but for ASCII letter case.
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);

/// The escaper's first error, with the template file and line, and the
/// budget of work that ends a template too complex to escape.
class Report {
public:
    explicit Report(std::string_view fileName) : file(fileName) {}

    /// Records "html/template:FILE:LINE: TEXT" unless an error is recorded
    /// already; returns the error context.
    Context Fail(int line, std::string_view text);
    /// The same at the line being escaped.
    Context Fail(std::string_view text) { return Fail(Line, text); }
    /// Counts one step of work; past the budget, fails and returns false.
    [[nodiscard]] bool Spend();

    [[nodiscard]] const std::string& Error() const noexcept { return error; }

    /// The line of the node being escaped.
    int Line = 0;
    /// The file of the template being escaped.
    std::string_view File() const noexcept { return file; }
    void SetFile(std::string_view f) noexcept { file = f; }

private:
    static constexpr std::size_t maxSteps = 2'000'000;

    std::string_view file;
    std::string error;
    std::size_t steps = 0;
};

}  // namespace htmltemplate::detail
