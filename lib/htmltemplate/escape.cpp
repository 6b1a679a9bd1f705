// Contextual escaping. Before a template runs, the text around every action
// is scanned with a small HTML/JS/CSS/URL state machine to learn where the
// action's value will land; the matching escapers are attached to the
// action. Branches must end in the same context, and a template called in a
// new context gets its own escaped copy. HTML, script and style comments in
// the template text are dropped from the output (a script or style block
// comment leaves a blank, or a line feed when it held a line end). Inside
// script literals the '<' of "<!--", "<script" and "</script" is written as
// \x3C, so that the browser never leaves plain script data.
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "htmltemplate/ast.hpp"
#include "htmltemplate/escapers.hpp"
#include "htmltemplate/parse.hpp"

namespace htmltemplate::detail {
namespace {

enum class State : std::uint8_t {
    Text, Tag, AttrName, AfterName, BeforeValue, HTMLCmt, RCDATA, Attr, URL, Srcset,
    JS, JSDqStr, JSSqStr, JSTmplLit, JSRegexp, JSBlockCmt, JSLineCmt,
    CSS, CSSDqStr, CSSSqStr, CSSDqURL, CSSSqURL, CSSURL, CSSBlockCmt, CSSLineCmt,
    Dead, Error,
};
enum class Delim : std::uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
enum class URLPart : std::uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class JSCtx : std::uint8_t { Regexp, DivOp, Unknown };
enum class AttrKind : std::uint8_t { None, Script, ScriptType, Style, URL, Srcset };
enum class Element : std::uint8_t { None, Script, Style, Textarea, Title };

constexpr std::string_view stateNames[] = {
    "stateText", "stateTag", "stateAttrName", "stateAfterName", "stateBeforeValue", "stateHTMLCmt", "stateRCDATA",
    "stateAttr", "stateURL", "stateSrcset", "stateJS", "stateJSDqStr", "stateJSSqStr", "stateJSTmplLit",
    "stateJSRegexp", "stateJSBlockCmt", "stateJSLineCmt", "stateCSS", "stateCSSDqStr", "stateCSSSqStr", "stateCSSDqURL",
    "stateCSSSqURL", "stateCSSURL", "stateCSSBlockCmt", "stateCSSLineCmt", "stateDead", "stateError",
};

struct Context {
    State state = State::Text;
    Delim delim = Delim::None;
    URLPart urlPart = URLPart::None;
    JSCtx jsCtx = JSCtx::Regexp;
    AttrKind attr = AttrKind::None;
    Element element = Element::None;

    friend bool operator==(const Context&, const Context&) = default;

    [[nodiscard]] std::string String() const {
        std::string s = "{";
        s += stateNames[static_cast<int>(state)];
        static constexpr std::string_view delims[] = {"", "delimDoubleQuote", "delimSingleQuote", "delimSpaceOrTagEnd"};
        static constexpr std::string_view parts[] = {"", "urlPartPreQuery", "urlPartQueryOrFrag", "urlPartUnknown"};
        static constexpr std::string_view js[] = {"", "jsCtxDivOp", "jsCtxUnknown"};
        static constexpr std::string_view attrs[] = {"", "attrScript", "attrScriptType", "attrStyle", "attrURL",
                                                     "attrSrcset"};
        static constexpr std::string_view elems[] = {"", "elementScript", "elementStyle", "elementTextarea", "elementTitle"};
        for (std::string_view part : {delims[static_cast<int>(delim)], parts[static_cast<int>(urlPart)],
                                      js[static_cast<int>(jsCtx)], attrs[static_cast<int>(attr)],
                                      elems[static_cast<int>(element)]}) {
            if (part.empty()) continue;
            s += ' ';
            s += part;
        }
        s += '}';
        return s;
    }
};

Context errorContext() {
    Context c;
    c.state = State::Error;
    return c;
}

bool isComment(State s) {
    return s == State::HTMLCmt || s == State::JSBlockCmt || s == State::JSLineCmt || s == State::CSSBlockCmt ||
           s == State::CSSLineCmt;
}

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool isScriptLiteral(State s) {
    return s == State::JSDqStr || s == State::JSSqStr || s == State::JSTmplLit || s == State::JSRegexp;
}

// A line end in the sense of scripts (CR, LF, U+2028, U+2029).
bool hasLineEnd(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos || s.find("\xE2\x80\xA8") != std::string_view::npos ||
           s.find("\xE2\x80\xA9") != std::string_view::npos;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::size_t eatWhite(std::string_view s, std::size_t i) {
    while (i < s.size() && isWhite(s[i])) ++i;
    return i;
}

bool isJSIdentPart(char c) {
    return c == '$' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

State elementContent(Element e) {
    switch (e) {
    case Element::Script: return State::JS;
    case Element::Style: return State::CSS;
    case Element::Textarea:
    case Element::Title: return State::RCDATA;
    default: return State::Text;
    }
}

State attrStart(AttrKind a) {
    switch (a) {
    case AttrKind::Script: return State::JS;
    case AttrKind::Style: return State::CSS;
    case AttrKind::URL: return State::URL;
    case AttrKind::Srcset: return State::Srcset;
    default: return State::Attr;
    }
}

std::string_view elementTag(Element e) {
    switch (e) {
    case Element::Script: return "script";
    case Element::Style: return "style";
    case Element::Textarea: return "textarea";
    case Element::Title: return "title";
    default: return "";
    }
}

bool isJSType(std::string_view mime) {
    std::string m;
    for (char c : mime) {
        if (c == ';') break;
        m.push_back(lower(c));
    }
    while (!m.empty() && isWhite(m.back())) m.pop_back();
    std::size_t b = 0;
    while (b < m.size() && isWhite(m[b])) ++b;
    m.erase(0, b);
    static constexpr std::string_view types[] = {
        "application/ecmascript", "application/javascript", "application/json", "application/ld+json",
        "application/x-ecmascript", "application/x-javascript", "module", "text/ecmascript", "text/javascript",
        "text/javascript1.0", "text/javascript1.1", "text/javascript1.2", "text/javascript1.3", "text/javascript1.4",
        "text/javascript1.5", "text/jscript", "text/livescript", "text/x-ecmascript", "text/x-javascript", "",
    };
    for (auto t : types)
        if (m == t) return true;
    return false;
}

// Decodes the character references an attribute value may hold, so that the
// URL, script and style rules see what the browser sees.
std::string decodeEntities(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] != '&') {
            out.push_back(s[i++]);
            continue;
        }
        const std::size_t semi = s.find(';', i);
        if (semi == std::string_view::npos || semi - i > 10) {
            out.push_back(s[i++]);
            continue;
        }
        const std::string_view ref = s.substr(i + 1, semi - i - 1);
        char32_t r = 0;
        bool ok = true;
        if (ref == "amp") r = '&';
        else if (ref == "lt") r = '<';
        else if (ref == "gt") r = '>';
        else if (ref == "quot") r = '"';
        else if (ref == "apos") r = '\'';
        else if (ref.size() > 1 && ref[0] == '#') {
            const bool hex = ref[1] == 'x' || ref[1] == 'X';
            for (std::size_t k = hex ? 2 : 1; k < ref.size() && ok; ++k) {
                const char c = ref[k];
                const int d = hex ? base::HexValue(c) : (c >= '0' && c <= '9') ? c - '0' : -1;
                if (d < 0 || r > 0x10FFFF) ok = false;
                else r = r * (hex ? 16 : 10) + static_cast<char32_t>(d);
            }
            if (ref.size() == (hex ? 2u : 1u)) ok = false;
            if (ok && (r == 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) r = 0xFFFD;
        } else {
            ok = false;
        }
        if (!ok) {
            out.push_back(s[i++]);
            continue;
        }
        base::AppendRune(out, r);
        i = semi + 1;
    }
    return out;
}

// Whether the text after a '<' begins "!--", "script" or "/script" (any
// case), or, when `open`, could still be completed to one of them.
bool startsScriptTag(std::string_view after, bool open) {
    for (std::string_view tag : {"!--", "script", "/script"}) {
        const std::size_t n = std::min(after.size(), tag.size());
        if ((n == tag.size() || open) && equalFold(after.substr(0, n), tag.substr(0, n))) return true;
    }
    return false;
}

// Index of "</tag" (any case) followed by a separator, or npos.
std::size_t indexTagEnd(std::string_view s, std::string_view tag) {
    for (std::size_t from = 0;;) {
        const std::size_t i = s.find("</", from);
        if (i == std::string_view::npos) return i;
        const std::size_t t = i + 2;
        if (t + tag.size() < s.size() && equalFold(s.substr(t, tag.size()), tag)) {
            const char sep = s[t + tag.size()];
            if (sep == '>' || sep == '/' || isWhite(sep)) return i;
        }
        from = i + 2;
    }
}

JSCtx nextJSCtx(std::string_view s, JSCtx preceding) {
    while (!s.empty() && (isWhite(s.back()) || s.back() == '\v')) s.remove_suffix(1);
    if (s.empty()) return preceding;
    const char c = s.back();
    const std::size_t n = s.size();
    switch (c) {
    case '+':
    case '-': {
        std::size_t start = n - 1;
        while (start > 0 && s[start - 1] == c) --start;
        return ((n - start) & 1) == 1 ? JSCtx::Regexp : JSCtx::DivOp;
    }
    case '.':
        if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JSCtx::DivOp;
        return JSCtx::Regexp;
    case ',': case '<': case '>': case '=': case '*': case '%': case '&': case '|': case '^': case '?':
    case '!': case '~': case '(': case '[': case ':': case ';': case '{': case '}':
        return JSCtx::Regexp;
    default: {
        std::size_t j = n;
        while (j > 0 && isJSIdentPart(s[j - 1])) --j;
        static constexpr std::string_view words[] = {"break", "case", "continue", "delete", "do", "else", "finally",
                                                     "in", "instanceof", "return", "throw", "try", "typeof", "void"};
        const std::string_view word = s.substr(j);
        for (auto w : words)
            if (word == w) return JSCtx::Regexp;
        return JSCtx::DivOp;
    }
    }
}

struct Step {
    Context c;
    std::size_t n;
};

class Escaper {
public:
    explicit Escaper(Set& s) : set(s) {}

    base::Status Run() {
        Tree& main = set.Trees.at(set.FileName);
        current = &main;
        committed.insert(set.FileName);
        const Context c = escapeList(Context{}, main.Root, true);
        if (!error.empty()) return base::Fail(error);
        if (c.state != State::Text && c.state != State::Dead)
            return base::Fail(fmt::format("html/template:{}: ends in a non-text context: {}", set.FileName, c.String()));
        return {};
    }

private:
    // Records the first error and returns the error context.
    Context fail(int line, std::string_view text) {
        if (error.empty()) error = fmt::format("html/template:{}:{}: {}", set.FileName, line, text);
        return errorContext();
    }

    bool spend() {
        if (++steps <= maxSteps) return true;
        fail(currentLine, "template too complex to escape");
        return false;
    }

    // ---- transitions over template text ----

    Step tText(Context c, std::string_view s) {
        for (std::size_t k = 0;;) {
            std::size_t i = s.find('<', k);
            if (i == std::string_view::npos || i + 1 == s.size()) return {c, s.size()};
            if (s.substr(i).starts_with("<!--")) {
                Context n;
                n.state = State::HTMLCmt;
                return {n, i + 4};
            }
            ++i;
            bool end = false;
            if (s[i] == '/') {
                if (i + 1 == s.size()) return {c, s.size()};
                end = true;
                ++i;
            }
            std::size_t j = i;
            if (j < s.size() && ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z'))) {
                while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '-' || s[j] == ':')) ++j;
            }
            if (j != i) {
                Context n;
                n.state = State::Tag;
                if (!end) {
                    const std::string_view name = s.substr(i, j - i);
                    for (Element e : {Element::Script, Element::Style, Element::Textarea, Element::Title})
                        if (equalFold(name, elementTag(e))) n.element = e;
                }
                return {n, j};
            }
            k = j;
        }
    }

    // Reads an attribute name; npos on a character that cannot be in one.
    std::size_t eatAttrName(std::string_view s, std::size_t i) {
        for (std::size_t j = i; j < s.size(); ++j) {
            switch (s[j]) {
            case ' ': case '\t': case '\n': case '\f': case '\r': case '=': case '>': return j;
            case '\'': case '"': case '<':
                fail(currentLine, fmt::format("{:?} in attribute name: {:?}", std::string(1, s[j]), std::string(s.substr(0, 32))));
                return std::string_view::npos;
            default: break;
            }
        }
        return s.size();
    }

    Step tTag(Context c, std::string_view s) {
        const std::size_t i = eatWhite(s, 0);
        if (i == s.size()) return {c, s.size()};
        if (s[i] == '>') {
            Context n;
            n.state = elementContent(c.element);
            n.element = c.element;
            return {n, i + 1};
        }
        const std::size_t j = eatAttrName(s, i);
        if (j == std::string_view::npos) return {errorContext(), s.size()};
        if (i == j) return {fail(currentLine, fmt::format("expected space, attr name, or end of tag, but got {:?}", std::string(s.substr(i, 32)))), s.size()};
        std::string name;
        for (char ch : s.substr(i, j - i)) name.push_back(lower(ch));
        AttrKind attr = AttrKind::None;
        if (c.element == Element::Script && name == "type") {
            attr = AttrKind::ScriptType;
        } else {
            switch (AttrType(name)) {
            case AttrContent::URL: attr = AttrKind::URL; break;
            case AttrContent::Srcset: attr = AttrKind::Srcset; break;
            case AttrContent::CSS: attr = AttrKind::Style; break;
            case AttrContent::JS: attr = AttrKind::Script; break;
            default: break;
            }
        }
        Context n;
        n.state = j == s.size() ? State::AttrName : State::AfterName;
        n.element = c.element;
        n.attr = attr;
        return {n, j};
    }

    Step tAttrName(Context c, std::string_view s) {
        const std::size_t i = eatAttrName(s, 0);
        if (i == std::string_view::npos) return {errorContext(), s.size()};
        if (i != s.size()) c.state = State::AfterName;
        return {c, i};
    }

    Step tAfterName(Context c, std::string_view s) {
        const std::size_t i = eatWhite(s, 0);
        if (i == s.size()) return {c, s.size()};
        if (s[i] != '=') {
            c.state = State::Tag;  // an attribute without a value
            return {c, i};
        }
        c.state = State::BeforeValue;
        return {c, i + 1};
    }

    Step tBeforeValue(Context c, std::string_view s) {
        std::size_t i = eatWhite(s, 0);
        if (i == s.size()) return {c, s.size()};
        Delim d = Delim::SpaceOrTagEnd;
        if (s[i] == '"') d = Delim::DoubleQuote, ++i;
        else if (s[i] == '\'') d = Delim::SingleQuote, ++i;
        c.state = attrStart(c.attr);
        c.delim = d;
        return {c, i};
    }

    Step tHTMLCmt(Context c, std::string_view s) {
        const std::size_t i = s.find("-->");
        if (i == std::string_view::npos) return {c, s.size()};
        return {Context{}, i + 3};
    }

    Step tURL(Context c, std::string_view s) {
        if (s.find_first_of("#?") != std::string_view::npos) c.urlPart = URLPart::QueryOrFrag;
        else if (eatWhite(s, 0) != s.size() && c.urlPart == URLPart::None) c.urlPart = URLPart::PreQuery;
        return {c, s.size()};
    }

    Step tJS(Context c, std::string_view s) {
        const std::size_t i = s.find_first_of("\"'`/<-");
        if (i == std::string_view::npos) {
            c.jsCtx = nextJSCtx(s, c.jsCtx);
            return {c, s.size()};
        }
        c.jsCtx = nextJSCtx(s.substr(0, i), c.jsCtx);
        switch (s[i]) {
        case '"': c.state = State::JSDqStr, c.jsCtx = JSCtx::Regexp; break;
        case '\'': c.state = State::JSSqStr, c.jsCtx = JSCtx::Regexp; break;
        case '`': c.state = State::JSTmplLit, c.jsCtx = JSCtx::Regexp; break;
        case '/':
            if (i + 1 < s.size() && s[i + 1] == '/') {
                c.state = State::JSLineCmt;
                return {c, i + 2};
            }
            if (i + 1 < s.size() && s[i + 1] == '*') {
                c.state = State::JSBlockCmt;
                return {c, i + 2};
            }
            if (c.jsCtx == JSCtx::Regexp) {
                c.state = State::JSRegexp;
            } else if (c.jsCtx == JSCtx::DivOp) {
                c.jsCtx = JSCtx::Regexp;
            } else {
                return {fail(currentLine, fmt::format("'/' could start a division or regexp: {:?}", std::string(s.substr(i, 32)))), s.size()};
            }
            break;
        case '<':
            if (s.substr(i).starts_with("<!--")) {
                c.state = State::JSLineCmt;
                return {c, i + 4};
            }
            c.jsCtx = JSCtx::Regexp;
            break;
        case '-':
            if (s.substr(i).starts_with("-->")) {
                c.state = State::JSLineCmt;
                return {c, i + 3};
            }
            c.jsCtx = nextJSCtx(s.substr(0, i + 1), c.jsCtx);
            break;
        default: break;
        }
        return {c, i + 1};
    }

    Step tJSDelimited(Context c, std::string_view s) {
        std::string_view specials = "\\\"";
        if (c.state == State::JSSqStr) specials = "\\'";
        else if (c.state == State::JSRegexp) specials = "\\/[]";
        else if (c.state == State::JSTmplLit) specials = "\\`$";
        bool inCharset = false;
        for (std::size_t k = 0;;) {
            std::size_t i = s.find_first_of(specials, k);
            if (i == std::string_view::npos) break;
            switch (s[i]) {
            case '\\':
                ++i;
                if (i == s.size())
                    return {fail(currentLine, fmt::format("unfinished escape sequence in JS string: {:?}", std::string(s))), s.size()};
                break;
            case '[': inCharset = true; break;
            case ']': inCharset = false; break;
            case '$':
                if (i + 1 < s.size() && s[i + 1] == '{')
                    return {fail(currentLine, "${ inside a JS template literal is not supported"), s.size()};
                break;
            default:
                if (!inCharset) {
                    c.state = State::JS;
                    c.jsCtx = JSCtx::DivOp;
                    return {c, i + 1};
                }
            }
            k = i + 1;
        }
        if (inCharset) return {fail(currentLine, fmt::format("unfinished JS regexp charset: {:?}", std::string(s))), s.size()};
        return {c, s.size()};
    }

    Step tBlockCmt(Context c, std::string_view s) {
        const std::size_t i = s.find("*/");
        if (i == std::string_view::npos) return {c, s.size()};
        c.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
        return {c, i + 2};
    }

    Step tLineCmt(Context c, std::string_view s) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char ch = s[i];
            bool end = ch == '\n' || ch == '\r';
            if (c.state == State::CSSLineCmt) end = end || ch == '\f';
            else if (s.substr(i).starts_with("\xE2\x80\xA8") || s.substr(i).starts_with("\xE2\x80\xA9")) end = true;
            if (end) {
                c.state = c.state == State::JSLineCmt ? State::JS : State::CSS;
                return {c, i};  // the line end is not part of the comment
            }
        }
        return {c, s.size()};
    }

    Step tCSS(Context c, std::string_view s) {
        for (std::size_t k = 0;;) {
            const std::size_t i = s.find_first_of("(\"'/", k);
            if (i == std::string_view::npos) return {c, s.size()};
            switch (s[i]) {
            case '(': {
                std::string_view p = s.substr(0, i);
                while (!p.empty() && isWhite(p.back())) p.remove_suffix(1);
                if (p.size() >= 3 && equalFold(p.substr(p.size() - 3), "url") &&
                    (p.size() == 3 || !(std::isalnum(static_cast<unsigned char>(p[p.size() - 4])) || p[p.size() - 4] == '-'))) {
                    const std::size_t j = eatWhite(s, i + 1);
                    c.urlPart = URLPart::None;
                    if (j < s.size() && s[j] == '"') {
                        c.state = State::CSSDqURL;
                        return {c, j + 1};
                    }
                    if (j < s.size() && s[j] == '\'') {
                        c.state = State::CSSSqURL;
                        return {c, j + 1};
                    }
                    c.state = State::CSSURL;
                    return {c, j};
                }
                break;
            }
            case '/':
                if (i + 1 < s.size() && s[i + 1] == '/') {
                    c.state = State::CSSLineCmt;
                    return {c, i + 2};
                }
                if (i + 1 < s.size() && s[i + 1] == '*') {
                    c.state = State::CSSBlockCmt;
                    return {c, i + 2};
                }
                break;
            case '"':
                c.state = State::CSSDqStr;
                c.urlPart = URLPart::None;
                return {c, i + 1};
            case '\'':
                c.state = State::CSSSqStr;
                c.urlPart = URLPart::None;
                return {c, i + 1};
            default: break;
            }
            k = i + 1;
        }
    }

    Step tCSSStr(Context c, std::string_view s) {
        std::string_view specials = "\\\"";
        if (c.state == State::CSSSqStr || c.state == State::CSSSqURL) specials = "\\'";
        else if (c.state == State::CSSURL) specials = "\\()";
        for (std::size_t k = 0;;) {
            std::size_t i = s.find_first_of(specials, k);
            if (i == std::string_view::npos) {
                const Step st = tURL(c, s.substr(k));
                return {st.c, s.size()};
            }
            if (s[i] == '\\') {
                ++i;
                if (i == s.size())
                    return {fail(currentLine, fmt::format("unfinished escape sequence in CSS string: {:?}", std::string(s))), s.size()};
            } else {
                c.state = State::CSS;
                return {c, i + 1};
            }
            c = tURL(c, s.substr(k, i + 1 - k)).c;
            k = i + 1;
        }
    }

    Step transition(Context c, std::string_view s) {
        switch (c.state) {
        case State::Text: return tText(c, s);
        case State::Tag: return tTag(c, s);
        case State::AttrName: return tAttrName(c, s);
        case State::AfterName: return tAfterName(c, s);
        case State::BeforeValue: return tBeforeValue(c, s);
        case State::HTMLCmt: return tHTMLCmt(c, s);
        case State::RCDATA:
        case State::Attr: return {c, s.size()};
        case State::URL:
        case State::Srcset: return tURL(c, s);
        case State::JS: return tJS(c, s);
        case State::JSDqStr:
        case State::JSSqStr:
        case State::JSTmplLit:
        case State::JSRegexp: return tJSDelimited(c, s);
        case State::JSBlockCmt:
        case State::CSSBlockCmt: return tBlockCmt(c, s);
        case State::JSLineCmt:
        case State::CSSLineCmt: return tLineCmt(c, s);
        case State::CSS: return tCSS(c, s);
        case State::CSSDqStr:
        case State::CSSSqStr:
        case State::CSSDqURL:
        case State::CSSSqURL:
        case State::CSSURL: return tCSSStr(c, s);
        case State::Dead:
        case State::Error: return {c, s.size()};
        }
        return {c, s.size()};
    }

    // The context after the longest prefix of `s` that one rule covers.
    Step afterText(Context c, std::string_view s) {
        if (c.delim == Delim::None) {
            if (c.element != Element::None) {
                const std::size_t i = indexTagEnd(s, elementTag(c.element));
                if (i == 0) return {Context{}, 0};  // at the end tag: back to HTML text
                if (i != std::string_view::npos) s = s.substr(0, i);
            }
            return transition(c, s);
        }
        // Inside an attribute value.
        std::string_view ends = c.delim == Delim::DoubleQuote ? "\"" : c.delim == Delim::SingleQuote ? "'" : " \t\n\f\r>";
        std::size_t i = s.find_first_of(ends);
        if (i == std::string_view::npos) i = s.size();
        if (c.delim == Delim::SpaceOrTagEnd) {
            const std::size_t j = s.substr(0, i).find_first_of("\"'<=`");
            if (j != std::string_view::npos)
                return {fail(currentLine, fmt::format("{:?} in unquoted attr: {:?}", std::string(1, s[j]), std::string(s.substr(0, i)))), s.size()};
        }
        if (i == s.size()) {
            const std::string decoded = decodeEntities(s);
            std::string_view u = decoded;
            while (!u.empty()) {
                if (!spend()) return {errorContext(), s.size()};
                const Step st = transition(c, u);
                if (st.n == 0 && st.c == c) break;
                c = st.c;
                u.remove_prefix(std::min(st.n, u.size()));
                if (c.state == State::Error) break;
            }
            return {c, s.size()};
        }
        Element element = c.element;
        if (c.state == State::Attr && c.element == Element::Script && c.attr == AttrKind::ScriptType &&
            !isJSType(s.substr(0, i)))
            element = Element::None;
        if (c.delim != Delim::SpaceOrTagEnd) ++i;  // the closing quote
        Context n;
        n.state = State::Tag;
        n.element = element;
        return {n, i};
    }

    // ---- the tree walk ----

    Context escapeText(Context c, Node& n, bool commit) {
        const std::string_view s = n.Text;
        std::string b;
        std::size_t written = 0;
        bool changed = false;
        for (std::size_t i = 0; i != s.size();) {
            if (!spend()) return errorContext();
            const Step st = afterText(c, s.substr(i));
            const Context c1 = st.c;
            const std::size_t i1 = i + st.n;
            if (c1.state == State::Error) return c1;
            if (st.n == 0 && c1 == c) return fail(n.Line, "internal error: no progress in template text");
            if ((c.state == State::Text || c.state == State::RCDATA) && c.delim == Delim::None) {
                std::size_t end = i1;
                if (c1.state != c.state)
                    for (std::size_t j = i1; j > i; --j)
                        if (s[j - 1] == '<') {
                            end = j - 1;
                            break;
                        }
                for (std::size_t j = i; j < end; ++j)
                    if (s[j] == '<' && !(s.size() - j >= 9 && equalFold(s.substr(j, 9), "<!doctype"))) {
                        b.append(s.substr(written, j - written));
                        b += "&lt;";
                        written = j + 1;
                        changed = true;
                    }
            }
            if (isComment(c.state) && c.delim == Delim::None) {
                // Comment content (and its closing marker) is dropped.
                b.append(s.substr(written, i - written));
                written = i1;
                changed = true;
                if (c.state == State::JSBlockCmt || c.state == State::CSSBlockCmt) {
                    // A block comment separates the tokens around it, and
                    // one that holds a line end counts as one in scripts.
                    if (hasLineEnd(s.substr(i, i1 - i))) b.push_back('\n');
                    else if (!isComment(c1.state) && !(i1 < s.size() && isWhite(s[i1]))) b.push_back(' ');
                }
            }
            if (c.state != c1.state && isComment(c1.state) && c1.delim == Delim::None) {
                std::size_t opener = 2;
                const std::string_view head = s.substr(0, i1);
                if (head.ends_with("<!--")) opener = 4;
                else if (head.ends_with("-->")) opener = 3;
                b.append(s.substr(written, i1 - opener - written));
                written = i1;
                changed = true;
            }
            if (isScriptLiteral(c.state) && c.delim == Delim::None) {
                // In a script element the browser reads "<!--", "<script"
                // and "</script" even inside literals; write their '<' as
                // \x3C. A '<' that ends the text with the literal still open
                // may be completed by what follows.
                const bool open = i1 == s.size() && c1.state == c.state;
                for (std::size_t j = i; j < i1; ++j) {
                    if (s[j] != '<' || !startsScriptTag(s.substr(j + 1, i1 - j - 1), open)) continue;
                    std::size_t from = j, k = j;
                    while (k > i && s[k - 1] == '\\') --k;
                    if ((j - k) % 2 == 1) from = j - 1;  // "\<" is the same character
                    b.append(s.substr(written, from - written));
                    b += "\\x3C";
                    written = j + 1;
                    changed = true;
                }
            }
            c = c1;
            i = i1;
        }
        if (changed && commit) {
            b.append(s.substr(written));
            n.Rewritten = std::move(b);
            n.IsRewritten = true;
        }
        return c;
    }

    static Context nudge(Context c) {
        switch (c.state) {
        case State::Tag: c.state = State::AttrName; break;
        case State::BeforeValue:
            c.state = attrStart(c.attr);
            c.delim = Delim::SpaceOrTagEnd;
            c.attr = AttrKind::None;
            break;
        case State::AfterName:
            c.state = State::AttrName;
            c.attr = AttrKind::None;
            break;
        default: break;
        }
        return c;
    }

    Context escapeAction(Context c, Node& n, bool commit) {
        if (!n.Pipeline.Decl.empty()) return c;  // a variable assignment prints nothing
        if (c.state == State::AttrName)
            return fail(n.Line, fmt::format("{{{{{}}}}} appears inside a partial attribute name", n.Pipeline.Text));
        c = nudge(c);
        std::vector<Func> s;
        switch (c.state) {
        case State::Error:
        case State::Dead: return c;
        case State::URL:
        case State::CSSDqStr:
        case State::CSSSqStr:
        case State::CSSDqURL:
        case State::CSSSqURL:
        case State::CSSURL:
            switch (c.urlPart) {
            case URLPart::None:
                s.push_back(Func::EscURLFilter);
                [[fallthrough]];
            case URLPart::PreQuery:
                s.push_back(c.state == State::CSSDqStr || c.state == State::CSSSqStr ? Func::EscCSS : Func::EscURLNormalizer);
                break;
            case URLPart::QueryOrFrag: s.push_back(Func::EscURLEscaper); break;
            case URLPart::Unknown:
                return fail(n.Line, fmt::format("{{{{{}}}}} appears in an ambiguous context within a URL", n.Pipeline.Text));
            }
            break;
        case State::Srcset: s.push_back(Func::EscSrcset); break;
        case State::JS:
            s.push_back(Func::EscJSVal);
            c.jsCtx = JSCtx::DivOp;  // a slash after a value is a division
            break;
        case State::JSDqStr:
        case State::JSSqStr: s.push_back(Func::EscJSStr); break;
        case State::JSTmplLit: s.push_back(Func::EscJSTmplLit); break;
        case State::JSRegexp: s.push_back(Func::EscJSRegexp); break;
        case State::CSS: s.push_back(Func::EscCSSValue); break;
        case State::Text: s.push_back(Func::EscHTML); break;
        case State::RCDATA: s.push_back(Func::EscRCDATA); break;
        case State::Attr: break;
        case State::AttrName:
            c.state = State::AttrName;
            s.push_back(Func::EscNameFilter);
            break;
        default:
            if (isComment(c.state)) {
                s.push_back(Func::EscComment);
                break;
            }
            return fail(n.Line, fmt::format("unexpected context {} for {{{{{}}}}}", c.String(), n.Pipeline.Text));
        }
        switch (c.delim) {
        case Delim::None: break;
        case Delim::SpaceOrTagEnd: s.push_back(Func::EscNospace); break;
        default: s.push_back(Func::EscAttr); break;
        }
        if (commit) n.Escapers = std::move(s);
        return c;
    }

    static Context joinQuiet(Context a, Context b, bool& ok) {
        ok = true;
        if (a.state == State::Dead) return b;
        if (b.state == State::Dead) return a;
        if (a == b) return a;
        Context c = a;
        c.urlPart = b.urlPart;
        if (c == b) {
            c.urlPart = URLPart::Unknown;
            return c;
        }
        c = a;
        c.jsCtx = b.jsCtx;
        if (c == b) {
            c.jsCtx = JSCtx::Unknown;
            return c;
        }
        const Context na = nudge(a), nb = nudge(b);
        if (!(na == a && nb == b)) {
            bool inner = false;
            const Context e = joinQuiet(na, nb, inner);
            if (inner) return e;
        }
        ok = false;
        return errorContext();
    }

    Context join(Context a, Context b, int line, std::string_view nodeName) {
        if (a.state == State::Error) return a;
        if (b.state == State::Error) return b;
        bool ok = false;
        const Context c = joinQuiet(a, b, ok);
        if (ok) return c;
        return fail(line, fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", nodeName, a.String(), b.String()));
    }

    Context escapeBranch(Context c, Node& n, std::string_view name, bool commit) {
        Context c0;
        if (n.Kind == NodeKind::Range) {
            rangeExits.emplace_back();
            c0 = escapeList(c, n.List, commit);
            for (const Context& exit : rangeExits.back()) c0 = join(c0, exit, n.Line, name);
            rangeExits.pop_back();
            if (c0.state != State::Error && c0 != c && c0.state != State::Dead) {
                // The body runs again from where it ended: it must reach the
                // same context from there too.
                rangeExits.emplace_back();
                Context c1 = escapeList(c0, n.List, false);
                for (const Context& exit : rangeExits.back()) c1 = join(c1, exit, n.Line, name);
                rangeExits.pop_back();
                bool ok = false;
                if (c1.state != State::Error) {
                    const Context j = joinQuiet(c0, c1, ok);
                    if (ok) c0 = j;
                }
                if (!ok) {
                    if (c1.state != State::Error)
                        fail(n.Line, fmt::format("on range loop re-entry: {{{{range}}}} branches end in different contexts: {}, {}",
                                                 c0.String(), c1.String()));
                    return errorContext();
                }
            }
        } else {
            c0 = escapeList(c, n.List, commit);
        }
        const Context c1 = escapeList(c, n.ElseList, commit);
        return join(c0, c1, n.Line, name);
    }

    static void clearEdits(std::vector<Node>& list) {
        for (Node& n : list) {
            n.Escapers.clear();
            n.Target.clear();
            n.Rewritten.clear();
            n.IsRewritten = false;
            clearEdits(n.List);
            clearEdits(n.ElseList);
        }
    }

    Context escapeCall(Context c, Node& n, bool commit) {
        const auto original = set.Trees.find(n.Name);
        if (original == set.Trees.end()) return fail(n.Line, fmt::format("no such template \"{}\"", n.Name));
        std::string dname = n.Name;
        if (!(c == Context{})) dname += "$htmltemplate_" + c.String();
        if (commit) n.Target = dname;
        if (auto it = inProgress.find(dname); it != inProgress.end()) {
            recursed = true;
            return it->second;
        }
        if (auto it = outputs.find(dname); it != outputs.end() && (!commit || committed.contains(dname))) return it->second;
        if (!set.Trees.contains(dname)) {
            Tree copy = original->second;
            copy.Name = dname;
            clearEdits(copy.Root);
            set.Trees.emplace(dname, std::move(copy));
        }
        if (callDepth >= maxCallDepth)
            return fail(n.Line, fmt::format("template calls nested too deeply while escaping {}", n.Name));
        Tree& tree = set.Trees.find(dname)->second;
        const bool doCommit = commit && !committed.contains(dname);
        if (doCommit) committed.insert(dname);
        const bool savedRecursed = recursed;
        recursed = false;
        inProgress[dname] = c;
        const int savedLine = currentLine;
        ++callDepth;
        Context out = escapeList(c, tree.Root, doCommit);
        if (recursed && out != c && out.state != State::Error) {
            inProgress[dname] = out;
            const Context again = escapeList(c, tree.Root, false);
            if (again != out) out = fail(n.Line, fmt::format("cannot compute output context for template {}", dname));
        }
        --callDepth;
        currentLine = savedLine;
        inProgress.erase(dname);
        recursed = savedRecursed;
        outputs[dname] = out;
        return out;
    }

    Context escapeList(Context c, std::vector<Node>& list, bool commit) {
        for (Node& n : list) {
            if (c.state == State::Error) return c;
            if (!spend()) return errorContext();
            currentLine = n.Line;
            switch (n.Kind) {
            case NodeKind::Text: c = escapeText(c, n, commit); break;
            case NodeKind::Action: c = escapeAction(c, n, commit); break;
            case NodeKind::If: c = escapeBranch(c, n, "if", commit); break;
            case NodeKind::With: c = escapeBranch(c, n, "with", commit); break;
            case NodeKind::Range: c = escapeBranch(c, n, "range", commit); break;
            case NodeKind::Template: c = escapeCall(c, n, commit); break;
            case NodeKind::Break:
            case NodeKind::Continue:
                if (!rangeExits.empty()) rangeExits.back().push_back(c);
                c.state = State::Dead;
                break;
            }
        }
        return c;
    }

    static constexpr std::size_t maxSteps = 2'000'000;
    static constexpr int maxCallDepth = 100;

    Set& set;
    Tree* current = nullptr;
    std::string error;
    int currentLine = 0;
    std::size_t steps = 0;
    bool recursed = false;
    int callDepth = 0;
    std::map<std::string, Context, std::less<>> outputs;
    std::map<std::string, Context, std::less<>> inProgress;
    std::set<std::string, std::less<>> committed;
    std::vector<std::vector<Context>> rangeExits;
};

}  // namespace

base::Status Escape(Set& set) {
    Escaper e(set);
    return e.Run();
}

}  // namespace htmltemplate::detail
