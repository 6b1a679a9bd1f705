// The transitions of the contextual escaper's state machine: for each state,
// a function that reads template text from a context and tells the context
// after the part of the text it covers (Go's html/template has the same
// table). ContextAfterText adds what holds in every state: the end tag of a
// script, style, textarea or title element, and the end of an attribute value,
// whose character references are decoded before the value's own rules see it.
#include "htmltemplate/detail/transition.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "htmltemplate/detail/escapers.hpp"

namespace htmltemplate::detail {
namespace {

// Folds only ASCII letters, so the result does not depend on the locale and the bytes of a UTF-8
// sequence pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Returns `s.size()` when nothing but white space is left. Callers compare the result with the
// size before they index, and that test must stay ahead of any `s[i]`.
std::size_t eatWhite(std::string_view s, std::size_t i) {
    while (i < s.size() && IsHTMLSpace(s[i])) ++i;
    return i;
}

bool isJSIdentPart(char c) {
    return c == '$' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Gives the state that follows the ">" of a start tag. An element without special content,
// `Element::None` included, goes back to ordinary HTML text.
State elementContent(Element e) {
    switch (e) {
    case Element::Script: return State::JS;
    case Element::Style: return State::CSS;
    case Element::Textarea:
    case Element::Title: return State::RCDATA;
    default: return State::Text;
    }
}

// Must name the same elements as `elementContent`: tText matches start tags against these names
// and ContextAfterText searches for the end tag with them.
std::string_view elementTag(Element e) {
    switch (e) {
    case Element::Script: return "script";
    case Element::Style: return "style";
    case Element::Textarea: return "textarea";
    case Element::Title: return "title";
    default: return "";
    }
}

// Compares only the part before ";", in lower case and trimmed, so " Text/JavaScript;
// charset=utf-8" is tested as "text/javascript". A type that is not listed makes ContextAfterText
// drop the element, and the content is then read as HTML text.
bool isJSType(std::string_view mime) {
    std::string m;
    for (char c : mime) {
        if (c == ';') break;
        m.push_back(lower(c));
    }
    while (!m.empty() && IsHTMLSpace(m.back())) m.pop_back();
    std::size_t b = 0;
    while (b < m.size() && IsHTMLSpace(m[b])) ++b;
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
                // The range is tested before each multiplication, so `r` is at most 0x10FFFF when
                // it is scaled by 16 and cannot overflow 32 bits. For "&#x41;" the digits give 4,
                // then 4 * 16 + 1 = 65, the letter A.
                if (d < 0 || r > 0x10FFFF) ok = false;
                else r = r * (hex ? 16 : 10) + static_cast<char32_t>(d);
            }
            // "&#x;" has no digits, so the loop above never runs and `r` is still 0. Without this
            // test it would come out as U+FFFD instead of staying as written.
            if (ref.size() == (hex ? 2u : 1u)) ok = false;
            // NUL, surrogates and numbers past the last code point are no characters that can be
            // encoded, so they become U+FFFD, as in an HTML parser.
            if (ok && (r == 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) r = 0xFFFD;
        } else {
            ok = false;
        }
        if (!ok) {
            // Something that is no known reference keeps its "&", and the scan resumes at the very
            // next character, so a real reference that starts before the same ";" is still found.
            out.push_back(s[i++]);
            continue;
        }
        base::AppendRune(out, r);
        i = semi + 1;
    }
    return out;
}

// Index of "</tag" (any case) followed by a separator, or npos.
std::size_t indexTagEnd(std::string_view s, std::string_view tag) {
    // Each round resumes just after the last "</", so the search always advances. In
    // "</scripts></script>" the first candidate fails because "s" is no separator, and the result
    // is 10.
    for (std::size_t from = 0;;) {
        const std::size_t i = s.find("</", from);
        if (i == std::string_view::npos) return i;
        const std::size_t t = i + 2;
        // The strict "<" guarantees that a character exists after the tag name, which the next
        // line reads as the separator.
        if (t + tag.size() < s.size() && EqualFold(s.substr(t, tag.size()), tag)) {
            const char sep = s[t + tag.size()];
            if (sep == '>' || sep == '/' || IsHTMLSpace(sep)) return i;
        }
        from = i + 2;
    }
}

// Script white space and line ends at the end of `s` (ASCII blanks, the
// no-break and the other Unicode spaces, U+2028, U+2029, U+FEFF), as a
// script's lexer skips them.
std::string_view trimJSSpace(std::string_view s) {
    static constexpr std::string_view wide[] = {
        "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
        "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", "\ufeff"};
    // Each round removes one blank from the end, either a single ASCII byte or a whole multi-byte
    // sequence, and the loop stops after a round that removes nothing. Mixed runs of both kinds
    // are therefore trimmed completely.
    for (bool more = true; more && !s.empty();) {
        if (IsHTMLSpace(s.back()) || s.back() == '\v') {
            s.remove_suffix(1);
            continue;
        }
        more = false;
        for (std::string_view w : wide)
            if (s.ends_with(w)) {
                s.remove_suffix(w.size());
                more = true;
                break;
            }
    }
    return s;
}

// Decides what a "/" right after `s` would mean: the start of a regular expression where an
// operand is expected, or a division after an operand. It judges by the last token only, and text
// that is empty or all blank leaves the earlier answer `preceding` in force.
JSCtx nextJSCtx(std::string_view s, JSCtx preceding) {
    s = trimJSSpace(s);
    if (s.empty()) return preceding;
    const char c = s.back();
    const std::size_t n = s.size();
    switch (c) {
    case '+':
    case '-': {
        // Counts the run of equal signs at the end. In "x+" the run is 1, a binary or unary
        // operator, so an operand follows; in "x++" it is 2, a postfix operator after an operand,
        // so a slash divides.
        std::size_t start = n - 1;
        while (start > 0 && s[start - 1] == c) --start;
        return ((n - start) & 1) == 1 ? JSCtx::Regexp : JSCtx::DivOp;
    }
    case '.':
        // In "42." the dot ends a number, which is an operand, so a slash after it divides.
        if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JSCtx::DivOp;
        return JSCtx::Regexp;
    case ',': case '<': case '>': case '=': case '*': case '%': case '&': case '|': case '^': case '?':
    case '!': case '~': case '(': case '[': case ':': case ';': case '{': case '}':
        return JSCtx::Regexp;
    default: {
        // Takes the whole trailing run of identifier characters, so "return" matches a keyword but
        // "returned" does not. After ")" or "]" the run is empty, matches no word and gives DivOp,
        // since both close an operand.
        std::size_t j = n;
        while (j > 0 && isJSIdentPart(s[j - 1])) --j;
        // These keywords are followed by an expression or a statement, not by an operator, so a
        // slash after them opens a regular expression. Other words count as operands.
        static constexpr std::string_view words[] = {"break", "case", "continue", "delete", "do", "else", "finally",
                                                     "in", "instanceof", "return", "throw", "try", "typeof", "void"};
        const std::string_view word = s.substr(j);
        for (auto w : words)
            if (word == w) return JSCtx::Regexp;
        return JSCtx::DivOp;
    }
    }
}

// Looks for the next comment or tag and covers the text up to and including its opening. The tag's
// attributes and its ">" are left to tTag on a later call.
Step tText(Context c, std::string_view s, Report&) {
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
        // A tag name has to begin with a letter. In "a < b" the character after "<" is a space, so
        // `j` stays equal to `i` and the "<" is passed over as plain text.
        std::size_t j = i;
        if (j < s.size() && ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z'))) {
            while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '-' || s[j] == ':')) ++j;
        }
        if (j != i) {
            Context n;
            n.state = State::Tag;
            // Only a start tag records its element. For "</script>" the element stays None, so the
            // text after its ">" is HTML again and not script.
            if (!end) {
                const std::string_view name = s.substr(i, j - i);
                for (Element e : {Element::Script, Element::Style, Element::Textarea, Element::Title})
                    if (EqualFold(name, elementTag(e))) n.element = e;
            }
            return {n, j};
        }
        // Resumes at the character that failed to start a name, not after it, so the second "<" of
        // "<<b" is still seen as a tag opening.
        k = j;
    }
}

// Reads an attribute name; npos on a character that cannot be in one.
std::size_t eatAttrName(std::string_view s, std::size_t i, Report& r) {
    // A "/" does not stop the scan, so the slash of "<br/>" is read as a name without a value and
    // the ">" after it still closes the tag. The result equals `i` if the first character already
    // ends a name; callers have to handle that empty name.
    for (std::size_t j = i; j < s.size(); ++j) {
        switch (s[j]) {
        case ' ': case '\t': case '\n': case '\f': case '\r': case '=': case '>': return j;
        case '\'': case '"': case '<':
            r.Fail(fmt::format("{:?} in attribute name: {:?}", std::string(1, s[j]), std::string(s.substr(0, 32))));
            return std::string_view::npos;
        default: break;
        }
    }
    return s.size();
}

// Handles one step inside a tag: the closing ">" or the name of the next attribute. The element is
// carried along through all attributes because it selects the state after the ">".
Step tTag(Context c, std::string_view s, Report& r) {
    const std::size_t i = eatWhite(s, 0);
    if (i == s.size()) return {c, s.size()};
    if (s[i] == '>') {
        Context n;
        n.state = elementContent(c.element);
        // The element stays set in the content state. ContextAfterText relies on it to look for
        // the matching end tag.
        n.element = c.element;
        return {n, i + 1};
    }
    const std::size_t j = eatAttrName(s, i, r);
    if (j == std::string_view::npos) return {ErrorContext(), s.size()};
    // White space and ">" were dealt with above and quotes give npos, so an empty name here means
    // a stray "=", as in "<a =x>". Going on would consume nothing and leave the context as it was.
    if (i == j) return {r.Fail(fmt::format("expected space, attr name, or end of tag, but got {:?}", std::string(s.substr(i, 32)))), s.size()};
    std::string name;
    for (char ch : s.substr(i, j - i)) name.push_back(lower(ch));
    AttrKind attr = AttrKind::None;
    // The type attribute of a script gets its own kind so that ContextAfterText can check the
    // value once it is complete and decide whether the content is script at all.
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
    // A name that runs to the end of the text may continue after an inserted value, so it stays in
    // AttrName. If a delimiter was seen, the name is complete.
    n.state = j == s.size() ? State::AttrName : State::AfterName;
    n.element = c.element;
    n.attr = attr;
    return {n, j};
}

Step tAttrName(Context c, std::string_view s, Report& r) {
    const std::size_t i = eatAttrName(s, 0, r);
    if (i == std::string_view::npos) return {ErrorContext(), s.size()};
    // When the text starts with "=" or a space, no characters are consumed and the change of state
    // is the only progress.
    if (i != s.size()) c.state = State::AfterName;
    return {c, i};
}

Step tAfterName(Context c, std::string_view s, Report&) {
    const std::size_t i = eatWhite(s, 0);
    if (i == s.size()) return {c, s.size()};
    if (s[i] != '=') {
        // The character found here is not consumed; tTag reads it next, as a new attribute name or
        // as the ">".
        c.state = State::Tag;  // an attribute without a value
        return {c, i};
    }
    c.state = State::BeforeValue;
    return {c, i + 1};
}

// Setting `delim` is what moves the following calls to the attribute branch of ContextAfterText.
// An opening quote is consumed, while the first character of an unquoted value is left in place.
// For "href=>" the value is thus empty, and the ">" still reaches tTag.
Step tBeforeValue(Context c, std::string_view s, Report&) {
    std::size_t i = eatWhite(s, 0);
    if (i == s.size()) return {c, s.size()};
    Delim d = Delim::SpaceOrTagEnd;
    if (s[i] == '"') d = Delim::DoubleQuote, ++i;
    else if (s[i] == '\'') d = Delim::SingleQuote, ++i;
    c.state = AttrStart(c.attr);
    c.delim = d;
    return {c, i};
}

Step tHTMLCmt(Context c, std::string_view s, Report&) {
    const std::size_t i = s.find("-->");
    if (i == std::string_view::npos) return {c, s.size()};
    return {Context{}, i + 3};
}

// The part of the URL only moves forward, from None through PreQuery to QueryOrFrag. "/search"
// gives PreQuery and "/search?q=" gives QueryOrFrag, which later text cannot undo. Leading white
// space alone keeps None, because the URL has not begun yet.
Step tURL(Context c, std::string_view s, Report&) {
    if (s.find_first_of("#?") != std::string_view::npos) c.urlPart = URLPart::QueryOrFrag;
    else if (eatWhite(s, 0) != s.size() && c.urlPart == URLPart::None) c.urlPart = URLPart::PreQuery;
    return {c, s.size()};
}

// Advances to the next character that may open a string, template literal, comment or regular
// expression, and stops just after it. Everything before that character only matters for `jsCtx`.
Step tJS(Context c, std::string_view s, Report& r) {
    const std::size_t i = s.find_first_of("\"'`/<-#");
    if (i == std::string_view::npos) {
        c.jsCtx = nextJSCtx(s, c.jsCtx);
        return {c, s.size()};
    }
    // Must come before the switch, because the meaning of a "/" depends on the token in front of
    // it.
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
            // A division sign is itself followed by an operand. In "a / b" the slash switches to
            // Regexp, and the "b" then switches back to DivOp.
            c.jsCtx = JSCtx::Regexp;
        } else {
            // Here `jsCtx` is neither of the two definite answers, and guessing wrong would
            // misread all the script that follows as code or as pattern, so the template is
            // rejected.
            return {r.Fail(fmt::format("'/' could start a division or regexp: {:?}", std::string(s.substr(i, 32)))), s.size()};
        }
        break;
    case '<':
        // A script's lexer treats "<!--" as a comment up to the end of the line, just like "//".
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
    case '#':
        // A hashbang line is a comment at the start of a script, and "#!"
        // is no token anywhere else.
        if (i + 1 < s.size() && s[i + 1] == '!') {
            c.state = State::JSLineCmt;
            return {c, i + 2};
        }
        break;
    default: break;
    }
    return {c, i + 1};
}

// Serves strings, regular expressions and template literals, which differ only in their special
// characters. The backslash is in each set because an escaped delimiter must not end the literal.
Step tJSDelimited(Context c, std::string_view s, Report& r) {
    std::string_view specials = "\\\"";
    if (c.state == State::JSSqStr) specials = "\\'";
    else if (c.state == State::JSRegexp) specials = "\\/[]";
    else if (c.state == State::JSTmplLit) specials = "\\`$";
    // A "$" that ended the literal's text so far opens a substitution with a
    // "{" that starts the next text, whatever branch, comment or empty value
    // came between them.
    if (c.state == State::JSTmplLit && c.tmplDollar) {
        if (!s.empty() && s[0] == '{') return {r.Fail("${ inside a JS template literal is not supported"), s.size()};
        c.tmplDollar = false;
    }
    // Within a bracket class a "/" does not end the regular expression, so "/[/]/" closes at its
    // third slash.
    bool inCharset = false;
    for (std::size_t k = 0;;) {
        std::size_t i = s.find_first_of(specials, k);
        if (i == std::string_view::npos) break;
        switch (s[i]) {
        case '\\':
            // Steps onto the escaped character, which the end of the loop then skips. A backslash
            // that ends the text is an error, since it would escape the first character of
            // whatever is inserted next.
            ++i;
            if (i == s.size())
                return {r.Fail(fmt::format("unfinished escape sequence in JS string: {:?}", std::string(s))), s.size()};
            break;
        case '[': inCharset = true; break;
        case ']': inCharset = false; break;
        case '$':
            if (i + 1 < s.size() && s[i + 1] == '{')
                return {r.Fail("${ inside a JS template literal is not supported"), s.size()};
            if (i + 1 == s.size()) c.tmplDollar = true;
            break;
        default:
            if (!inCharset) {
                // The closing delimiter completes a value, hence DivOp: the slash in "'a' / 2"
                // divides. Flags after a regular expression read as an identifier and give the
                // same answer.
                c.state = State::JS;
                c.jsCtx = JSCtx::DivOp;
                return {c, i + 1};
            }
        }
        k = i + 1;
    }
    // `inCharset` is local and not part of the context, so a bracket class has to close within the
    // same text. Otherwise the next call would take a "/" inside it for the end of the expression.
    if (inCharset) return {r.Fail(fmt::format("unfinished JS regexp charset: {:?}", std::string(s))), s.size()};
    return {c, s.size()};
}

Step tBlockCmt(Context c, std::string_view s, Report&) {
    const std::size_t i = s.find("*/");
    if (i == std::string_view::npos) return {c, s.size()};
    // The state on entry tells which language to return to. The rest of the context is kept,
    // `jsCtx` included.
    c.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
    return {c, i + 2};
}

Step tLineCmt(Context c, std::string_view s, Report&) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char ch = s[i];
        bool end = ch == '\n' || ch == '\r';
        // The two languages end lines differently: a form feed counts only in CSS, and U+2028 and
        // U+2029, matched here as UTF-8 bytes, only in script.
        if (c.state == State::CSSLineCmt) end = end || ch == '\f';
        else if (s.substr(i).starts_with("\xE2\x80\xA8") || s.substr(i).starts_with("\xE2\x80\xA9")) end = true;
        if (end) {
            c.state = c.state == State::JSLineCmt ? State::JS : State::CSS;
            return {c, i};  // the line end is not part of the comment
        }
    }
    return {c, s.size()};
}

// Passes over characters that turn out to open nothing, such as the slash in "12px/1.5" or an
// ordinary parenthesis, and returns at the first real string, URL or comment.
Step tCSS(Context c, std::string_view s, Report&) {
    for (std::size_t k = 0;;) {
        const std::size_t i = s.find_first_of("(\"'/", k);
        if (i == std::string_view::npos) return {c, s.size()};
        switch (s[i]) {
        case '(': {
            std::string_view p = s.substr(0, i);
            while (!p.empty() && IsHTMLSpace(p.back())) p.remove_suffix(1);
            // The word before the parenthesis must be exactly "url" in any case. In "curl(" the
            // letter in front makes it part of a longer name, so the parenthesis is an ordinary
            // one.
            if (p.size() >= 3 && EqualFold(p.substr(p.size() - 3), "url") &&
                (p.size() == 3 || !(std::isalnum(static_cast<unsigned char>(p[p.size() - 4])) || p[p.size() - 4] == '-'))) {
                const std::size_t j = eatWhite(s, i + 1);
                // Each URL starts afresh; a "?" seen in an earlier one must not make this one look
                // as if its query had begun.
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
            // Plain strings reset the URL part as well, because tCSSStr tracks it for them in the
            // same way as for `url(...)`.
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

Step tCSSStr(Context c, std::string_view s, Report& r) {
    std::string_view specials = "\\\"";
    if (c.state == State::CSSSqStr || c.state == State::CSSSqURL) specials = "\\'";
    else if (c.state == State::CSSURL) specials = "\\()";
    for (std::size_t k = 0;;) {
        std::size_t i = s.find_first_of(specials, k);
        if (i == std::string_view::npos) {
            // tURL counts from `k`, so only its context is used and the length returned is that of
            // the whole text.
            const Step st = tURL(c, s.substr(k), r);
            return {st.c, s.size()};
        }
        if (s[i] == '\\') {
            ++i;
            if (i == s.size())
                return {r.Fail(fmt::format("unfinished escape sequence in CSS string: {:?}", std::string(s))), s.size()};
        } else {
            // After a quoted URL this returns to CSS before the ")", which tCSS ignores.
            c.state = State::CSS;
            return {c, i + 1};
        }
        // The piece up to and including the escaped character goes through tURL before the scan
        // moves on, so a "?" or "#" ahead of an escape is not missed.
        c = tURL(c, s.substr(k, i + 1 - k), r).c;
        k = i + 1;
    }
}

// Inside RCDATA and plain attribute values (whose ends ContextAfterText
// finds) and after an error nothing changes the context.
Step tStay(Context c, std::string_view s, Report&) { return {c, s.size()}; }

using Transition = Step (*)(Context, std::string_view, Report&);

// The transition function of each state.
constexpr std::array<Transition, StateCount> makeTransitions() {
    // Entries start out null, and the assertion below turns a state without a function into a
    // compile error. A new state therefore needs its line here.
    std::array<Transition, StateCount> t{};
    auto set = [&t](State s, Transition f) { t[static_cast<std::size_t>(s)] = f; };
    set(State::Text, tText);
    set(State::Tag, tTag);
    set(State::AttrName, tAttrName);
    set(State::AfterName, tAfterName);
    set(State::BeforeValue, tBeforeValue);
    set(State::HTMLCmt, tHTMLCmt);
    set(State::RCDATA, tStay);
    set(State::Attr, tStay);
    set(State::URL, tURL);
    set(State::Srcset, tURL);
    set(State::JS, tJS);
    set(State::JSDqStr, tJSDelimited);
    set(State::JSSqStr, tJSDelimited);
    set(State::JSTmplLit, tJSDelimited);
    set(State::JSRegexp, tJSDelimited);
    set(State::JSBlockCmt, tBlockCmt);
    set(State::JSLineCmt, tLineCmt);
    set(State::CSS, tCSS);
    set(State::CSSDqStr, tCSSStr);
    set(State::CSSSqStr, tCSSStr);
    set(State::CSSDqURL, tCSSStr);
    set(State::CSSSqURL, tCSSStr);
    set(State::CSSURL, tCSSStr);
    set(State::CSSBlockCmt, tBlockCmt);
    set(State::CSSLineCmt, tLineCmt);
    set(State::Dead, tStay);
    set(State::Error, tStay);
    return t;
}

constexpr std::array<Transition, StateCount> transitionFunc = makeTransitions();
static_assert(std::ranges::none_of(transitionFunc, [](Transition f) { return f == nullptr; }),
              "every state has its transition function");

// Indexes without a bounds check, so `c.state` must be a real state below `StateCount`.
Step transition(Context c, std::string_view s, Report& r) {
    return transitionFunc[static_cast<std::size_t>(c.state)](c, s, r);
}

}  // namespace

// Covers at least part of `s` and returns the context after it with the number of bytes covered.
// That number can be smaller than the text, even 0 when only the context changes, so the caller
// repeats with the remainder.
Step ContextAfterText(Context c, std::string_view s, Report& r) {
    if (c.delim == Delim::None) {
        if (c.element != Element::None) {
            const std::size_t i = indexTagEnd(s, elementTag(c.element));
            // Covers nothing and only resets the context, so that the next call reads the end tag
            // itself through tText.
            if (i == 0) return {Context{}, 0};  // at the end tag: back to HTML text
            // The browser ends the element at this tag even inside an open string or comment, so
            // the state's own function must not see beyond it. The next call then finds the tag at
            // index 0.
            if (i != std::string_view::npos) s = s.substr(0, i);
        }
        return transition(c, s, r);
    }
    // Inside an attribute value.
    std::string_view ends = c.delim == Delim::DoubleQuote ? "\"" : c.delim == Delim::SingleQuote ? "'" : " \t\n\f\r>";
    // The end is searched in the raw text, before references are decoded, since an encoded quote
    // such as "&quot;" belongs to the value and does not close it.
    std::size_t i = s.find_first_of(ends);
    if (i == std::string_view::npos) i = s.size();
    if (c.delim == Delim::SpaceOrTagEnd) {
        const std::size_t j = s.substr(0, i).find_first_of("\"'<=`");
        if (j != std::string_view::npos)
            return {r.Fail(fmt::format("{:?} in unquoted attr: {:?}", std::string(1, s[j]), std::string(s.substr(0, i)))), s.size()};
    }
    if (i == s.size()) {
        // The value goes on after this text, so something may be inserted at this point and the
        // exact state matters. The decoded copy is run through the transitions until it is used
        // up.
        const std::string decoded = decodeEntities(s);
        std::string_view u = decoded;
        while (!u.empty()) {
            // Each step draws on a budget held by the report, and an exhausted budget ends the
            // analysis with an error context.
            if (!r.Spend()) return {ErrorContext(), s.size()};
            const Step st = transition(c, u, r);
            // A step that neither consumes text nor changes the context would repeat forever. A
            // step of length 0 that does change it, such as the end of a line comment, has to go
            // on.
            if (st.n == 0 && st.c == c) break;
            c = st.c;
            u.remove_prefix(std::min(st.n, u.size()));
            if (c.state == State::Error) break;
        }
        // The steps counted decoded bytes, but the caller needs raw ones: "a&amp;b" has 7 bytes in
        // the template and 3 after decoding.
        return {c, s.size()};
    }
    Element element = c.element;
    // With type="text/template" the element is dropped here, so tTag enters the Text state after
    // the ">" and the content is escaped as HTML.
    if (c.state == State::Attr && c.element == Element::Script && c.attr == AttrKind::ScriptType &&
        !isJSType(s.substr(0, i)))
        element = Element::None;
    // An unquoted value ends at a space or ">", which is left for tTag; consuming a ">" here would
    // lose the end of the tag.
    if (c.delim != Delim::SpaceOrTagEnd) ++i;  // the closing quote
    // A fresh context clears the delimiter, attribute kind and URL part, none of which may leak
    // into the next attribute.
    Context n;
    n.state = State::Tag;
    n.element = element;
    return {n, i};
}

}  // namespace htmltemplate::detail
