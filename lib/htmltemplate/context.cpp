// The escaper's context in the form error texts show, and its report.
#include "htmltemplate/detail/context.hpp"

#include <fmt/format.h>

namespace htmltemplate::detail {
namespace {

// Turns an escaper context into text for error messages, and keeps a run's first error and its
// count of work steps. The name tables are indexed by enum value, so their order must follow the
// enums in the header.
constexpr std::string_view stateNames[] = {
    "stateText", "stateTag", "stateAttrName", "stateAfterName", "stateBeforeValue", "stateHTMLCmt", "stateRCDATA",
    "stateAttr", "stateURL", "stateSrcset", "stateJS", "stateJSDqStr", "stateJSSqStr", "stateJSTmplLit",
    "stateJSRegexp", "stateJSBlockCmt", "stateJSLineCmt", "stateCSS", "stateCSSDqStr", "stateCSSSqStr", "stateCSSDqURL",
    "stateCSSSqURL", "stateCSSURL", "stateCSSBlockCmt", "stateCSSLineCmt", "stateDead", "stateError",
};
// Compares counts only: a state added without a name stops the build, but two swapped names do
// not.
static_assert(std::size(stateNames) == StateCount);

// Changes ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97), and other bytes stay
// as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

std::string Context::String() const {
    std::string s = "{";
    s += stateNames[static_cast<int>(state)];
    // Index 0 is empty so that defaults are left out: a script context with JSCtx::Regexp prints
    // as "{stateJS}".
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
    if (tmplDollar) s += " jsTmplDollar";
    s += '}';
    return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
    // Equal sizes let the loop index both views by one counter.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

Context Report::Fail(int line, std::string_view text) {
    // An empty string means no error yet, so later failures leave the first text in place.
    if (error.empty()) error = fmt::format("html/template:{}:{}: {}", file, line, text);
    return ErrorContext();
}

bool Report::Spend() {
    // Step 2,000,000 still passes and the next one fails.
    if (++steps <= maxSteps) return true;
    Fail("template too complex to escape");
    return false;
}

}  // namespace htmltemplate::detail
