// Text escapers and filters, and how an action applies them. Each walks its
// input rune by rune, so invalid UTF-8 comes out as U+FFFD in the target
// syntax and never raw.
#include "htmltemplate/detail/escapers.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "htmltemplate/detail/format.hpp"

namespace htmltemplate::detail {
namespace {

// Calls `fn` for each rune of `in` until `out` holds more than `limit` bytes.
template <class Fn>
void eachRune(std::string_view in, const std::string& out, std::size_t limit, Fn&& fn) {
    // The size test runs before each rune, so the last one handled may carry `out` past the limit
    // by its replacement. `limit` counts everything already in `out`, not just what this call
    // adds.
    for (std::size_t i = 0; i < in.size() && out.size() <= limit;) {
        char32_t r = 0;
        std::size_t n = base::DecodeRune(in, i, r);
        // A step of zero bytes would decode the same place forever, so at least one byte is
        // consumed.
        if (n == 0) n = 1;
        fn(static_cast<std::uint32_t>(r), in.substr(i, n));
        i += n;
    }
}

void appendUnicodeEscape(std::string& out, std::uint32_t r) {
    out += "\\u";
    base::AppendHex(out, r, 4);
}

// `nospace` is for attribute values without quotes, where a blank would end the value. "a b" stays
// as it is in the quoted form and becomes "a&#32;b" in the unquoted one.
void htmlCommon(std::string_view in, std::string& out, bool nospace, std::size_t limit) {
    eachRune(in, out, limit, [&](std::uint32_t r, std::string_view raw) {
        switch (r) {
        case 0: out += nospace ? "&#xfffd;" : "\xEF\xBF\xBD"; return;
        case '"': out += "&#34;"; return;
        case '&': out += "&amp;"; return;
        case '\'': out += "&#39;"; return;
        case '+': out += "&#43;"; return;
        case '<': out += "&lt;"; return;
        case '>': out += "&gt;"; return;
        default: break;
        }
        if (nospace) {
            switch (r) {
            case '\t': out += "&#9;"; return;
            case '\n': out += "&#10;"; return;
            case '\v': out += "&#11;"; return;
            case '\f': out += "&#12;"; return;
            case '\r': out += "&#13;"; return;
            case ' ': out += "&#32;"; return;
            case '=': out += "&#61;"; return;
            case '`': out += "&#96;"; return;
            default: break;
            }
        }
        // Unquoted values write the non-characters and specials (bytes that
        // are not UTF-8 among them) as references.
        if (nospace && ((r >= 0xFDD0 && r <= 0xFDEF) || r >= 0xFFF0) && r <= 0xFFFF) {
            fmt::format_to(std::back_inserter(out), "&#x{:x};", r);
            return;
        }
        // `raw` may be a single stray byte that decoded to U+FFFD, so the character's own three
        // bytes are written instead of it. With `nospace` the range test above has already taken
        // this rune.
        if (r == 0xFFFD) {
            out += "\xEF\xBF\xBD";
            return;
        }
        out += raw;
    });
}

// `norm` also keeps the characters that give a URL its structure, such as '/', '?' and '&'.
// Quotes, parentheses, blanks and bytes from 0x80 up are refused in both modes.
bool isURLSyntax(unsigned char c, bool norm) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '-': case '.': case '_': case '~': return true;
    case '!': case '#': case '$': case '&': case '*': case '+': case ',': case '/': case ':': case ';':
    case '=': case '?': case '@': case '[': case ']': return norm;
    case '%': return norm;
    default: return false;
    }
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Goes byte by byte rather than rune by rune, because percent-encoding works on bytes: a two-byte
// character such as U+00E9 becomes %C3%A9. With `norm` an existing escape is kept, so normalizing
// a URL twice changes nothing more.
void urlProcess(std::string_view in, std::string& out, bool norm, std::size_t limit) {
    for (std::size_t i = 0; i < in.size() && out.size() <= limit; ++i) {
        const char ch = in[i];
        const auto c = static_cast<unsigned char>(ch);
        // A '%' that starts no escape is a percent sign of its own.
        const bool loneP = c == '%' && !(i + 2 < in.size() && isHex(in[i + 1]) && isHex(in[i + 2]));
        // With `norm`, "a%20b" is kept and "100%" becomes "100%25". Without it each '%' is
        // encoded, so "a%20b" becomes "a%2520b" and decodes to the very text given.
        if (isURLSyntax(c, norm) && !loneP) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            base::AppendHex(out, c, 2, base::HexCase::Upper);
        }
    }
}

// Escapes shared by the script string escapers; returns true when `r` was
// written.
bool jsStringRune(std::uint32_t r, std::string& out) {
    switch (r) {
    case 0: out += "\\u0000"; return true;
    case '\t': out += "\\t"; return true;
    case '\n': out += "\\n"; return true;
    case '\v': out += "\\u000b"; return true;
    case '\f': out += "\\f"; return true;
    case '\r': out += "\\r"; return true;
    case '"': out += "\\u0022"; return true;
    case '`': out += "\\u0060"; return true;
    case '&': out += "\\u0026"; return true;
    case '\'': out += "\\u0027"; return true;
    case '+': out += "\\u002b"; return true;
    case '/': out += "\\/"; return true;
    case '<': out += "\\u003c"; return true;
    case '>': out += "\\u003e"; return true;
    case '\\': out += "\\\\"; return true;
    // JavaScript treats these two as line terminators, and older engines end a string literal at
    // them.
    case 0x2028: out += "\\u2028"; return true;
    case 0x2029: out += "\\u2029"; return true;
    // Bytes that are not UTF-8 decode to this rune too. As it is handled here, a caller that gets
    // false can append the raw bytes and knows they are well formed.
    case 0xFFFD: out += "\\ufffd"; return true;
    default: break;
    }
    if (r < 0x20 || r == 0x7f) {
        appendUnicodeEscape(out, r);
        return true;
    }
    return false;
}

}  // namespace

void EscapeHTML(std::string_view in, std::string& out, std::size_t limit) { htmlCommon(in, out, false, limit); }

void EscapeNospace(std::string_view in, std::string& out, std::size_t limit) {
    // With nothing after the '=', an HTML parser would take the markup that follows as the value,
    // so the failsafe text is written for an empty input.
    if (in.empty()) {
        out += FilterFailsafe;
        return;
    }
    htmlCommon(in, out, true, limit);
}

AttrContent AttrType(std::string_view name) {
    // A prefix does not hide what an attribute holds: "data-href" and "svg:href" are both judged
    // as "href". The comparisons below are case-sensitive, so the name has to come in lower case,
    // as FilterAttrName passes it.
    if (name.starts_with("data-")) name.remove_prefix(5);
    else if (name.find(':') != std::string_view::npos) {
        if (name.starts_with("xmlns:")) return AttrContent::URL;
        name = name.substr(name.find(':') + 1);
    }
    static constexpr std::string_view urlAttrs[] = {
        "action", "archive", "background", "cite", "classid", "codebase", "data", "formaction", "href",
        "icon", "longdesc", "manifest", "poster", "profile", "src", "usemap", "xmlns", "ping", "dynsrc", "lowsrc",
    };
    // Has to come before the search for "src" below, which would class srcset as a single URL.
    if (name == "srcset") return AttrContent::Srcset;
    for (auto a : urlAttrs)
        if (name == a) return AttrContent::URL;
    if (name == "style") return AttrContent::CSS;
    if (name.starts_with("on")) return AttrContent::JS;
    // Catches names outside the list by their look: "imgsrc" or "baseurl" is treated as a URL, the
    // stricter choice when in doubt.
    if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
        name.find("url") != std::string_view::npos)
        return AttrContent::URL;
    return AttrContent::Plain;
}

// Writes the name in lower case, or the failsafe text alone if one character is not an ASCII
// letter or digit. "Title" gives "title", while "data-x" is refused for its dash. Nothing is
// appended before the whole name has passed.
void FilterAttrName(std::string_view in, std::string& out) {
    std::string lower;
    lower.reserve(in.size());
    for (char c : in) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            out += FilterFailsafe;
            return;
        }
        lower.push_back(c);
    }
    // Script, CSS and URL attributes need more than plain escaping for their values, so a name of
    // that sort is refused here: "onclick" and "href" both give the failsafe text.
    if (lower.empty() || AttrType(lower) != AttrContent::Plain) {
        out += FilterFailsafe;
        return;
    }
    out += lower;
}

namespace {

// True unless the text names a scheme other than http, https or mailto.
bool isSafeURL(std::string_view in) {
    const std::size_t colon = in.find(':');
    // Without a colon there is no scheme, so the URL is relative and passes.
    if (colon == std::string_view::npos) return true;
    const std::string_view scheme = in.substr(0, colon);
    // A '/' before the colon puts the colon in the path: "a/b:c" is a relative URL, not one with
    // the scheme "a/b".
    if (scheme.find('/') != std::string_view::npos) return true;
    // Folds only `a`, so `b` has to be given in lower case.
    auto equalFold = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            char c = a[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            if (c != b[i]) return false;
        }
        return true;
    };
    return equalFold(scheme, "http") || equalFold(scheme, "https") || equalFold(scheme, "mailto");
}

bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// One image candidate of a srcset: blanks, a URL, then a descriptor of
// blanks, letters and digits only ("2x", "480w").
void srcsetCandidate(std::string_view in, std::string& out, std::size_t limit) {
    // For " a.png 2x" `start` is 1 and `end` is 6: the URL is "a.png" and the descriptor " 2x". A
    // blank candidate leaves an empty URL, which passes.
    std::size_t start = 0;
    while (start < in.size() && isHTMLSpace(in[start])) ++start;
    std::size_t end = start;
    while (end < in.size() && !isHTMLSpace(in[end])) ++end;
    const std::string_view url = in.substr(start, end - start);
    bool ok = isSafeURL(url);
    for (std::size_t i = end; ok && i < in.size(); ++i) {
        const char c = in[i];
        ok = isHTMLSpace(c) || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    // The whole candidate is replaced, its blanks and descriptor included. The '#' makes the
    // result a fragment, which loads no other resource.
    if (!ok) {
        out += "#";
        out += FilterFailsafe;
        return;
    }
    out += in.substr(0, start);
    urlProcess(url, out, true, limit);
    // The loop above let only blanks, letters and digits through, so the descriptor needs no
    // encoding.
    out += in.substr(end);
}

}  // namespace

void FilterURL(std::string_view in, std::string& out) {
    // Only the scheme is judged and an accepted URL is copied unchanged. Encoding and quoting are
    // left to the escapers that run after this one.
    if (!isSafeURL(in)) {
        out += "#";
        out += FilterFailsafe;
        return;
    }
    out += in;
}

void NormalizeURL(std::string_view in, std::string& out, std::size_t limit) { urlProcess(in, out, true, limit); }

void FilterSrcset(std::string_view in, std::string& out, std::size_t limit) {
    // Each candidate is judged alone, so one refused URL does not drop its neighbours: "a.png
    // 1x,javascript:x 2x" keeps "a.png 1x," and replaces the rest. A comma inside a URL splits it
    // as well, and both halves are then checked.
    for (std::size_t from = 0;;) {
        const std::size_t comma = in.find(',', from);
        srcsetCandidate(in.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from), out,
                        limit);
        if (comma == std::string_view::npos || out.size() > limit) return;
        out.push_back(',');
        from = comma + 1;
    }
}

void EscapeURLPart(std::string_view in, std::string& out, std::size_t limit) { urlProcess(in, out, false, limit); }

void EscapeJSString(std::string_view in, std::string& out, std::size_t limit) {
    eachRune(in, out, limit, [&](std::uint32_t r, std::string_view raw) {
        if (!jsStringRune(r, out)) out += raw;
    });
}

void EscapeJSTemplate(std::string_view in, std::string& out, std::size_t limit) {
    eachRune(in, out, limit, [&](std::uint32_t r, std::string_view raw) {
        if (r == '$' || r == '{' || r == '}') {
            appendUnicodeEscape(out, r);
            return;
        }
        if (!jsStringRune(r, out)) out += raw;
    });
}

void EscapeJSRegexp(std::string_view in, std::string& out, std::size_t limit) {
    // An empty pattern between two slashes would read as "//" and start a comment; an empty group
    // matches the same and avoids that.
    if (in.empty()) {
        out += "(?:)";
        return;
    }
    eachRune(in, out, limit, [&](std::uint32_t r, std::string_view raw) {
        switch (r) {
        case '$': case '(': case ')': case '*': case '-': case '.': case '?': case '[':
        case ']': case '^': case '{': case '|': case '}':
            out.push_back('\\');
            out.push_back(static_cast<char>(r));
            return;
        default: break;
        }
        if (!jsStringRune(r, out)) out += raw;
    });
}

// Accepts or refuses the value as a whole and never escapes it: `out` gets either `in` unchanged
// or the failsafe text.
void FilterCSSValue(std::string_view in, std::string& out) {
    std::string lower;
    bool bad = false;
    std::uint32_t previous = 0;
    eachRune(in, lower, NoLimit, [&](std::uint32_t r, std::string_view) {
        if (r < 0x20 || r == 0x7f || r == 0xFFFD) bad = true;
        // "--" starts no identifier, and could open or close a comment.
        if (r == '-' && previous == '-') bad = true;
        previous = r;
        switch (r) {
        case '"': case '\'': case '(': case ')': case '/': case ';': case '@': case '[': case '\\':
        case ']': case '`': case '{': case '}': case '<': case '>': case '&': case '!':
            bad = true;
            break;
        default: break;
        }
        // Characters beyond ASCII are left out of `lower`, so the searches below also find a
        // keyword that has such characters placed between its letters. Folding the case makes
        // "Expression" match too.
        if (r < 0x80) lower.push_back(static_cast<char>(r >= 'A' && r <= 'Z' ? r + 32 : r));
    });
    if (bad || lower.find("expression") != std::string::npos || lower.find("mozbinding") != std::string::npos) {
        out += FilterFailsafe;
        return;
    }
    out += in;
}

void EscapeCSS(std::string_view in, std::string& out, std::size_t limit) {
    // A hex escape in CSS takes in the hex digits that follow and swallows one blank. `afterHex`
    // remembers that the last thing written was such an escape, so that a separating blank can be
    // put in: "<a" becomes "\3c a", not "\3ca".
    bool afterHex = false;
    eachRune(in, out, limit, [&](std::uint32_t r, std::string_view raw) {
        const char* rep = nullptr;
        switch (r) {
        case '"': rep = "\\22"; break;
        case '&': rep = "\\26"; break;
        case '\'': rep = "\\27"; break;
        case '(': rep = "\\28"; break;
        case ')': rep = "\\29"; break;
        case '+': rep = "\\2b"; break;
        case '/': rep = "\\2f"; break;
        case ':': rep = "\\3a"; break;
        case ';': rep = "\\3b"; break;
        case '<': rep = "\\3c"; break;
        case '>': rep = "\\3e"; break;
        case '\\': rep = "\\\\"; break;
        case '{': rep = "\\7b"; break;
        case '}': rep = "\\7d"; break;
        default: break;
        }
        if (rep != nullptr) {
            out += rep;
            // A doubled backslash is not a hex escape, so what follows it needs no separator.
            afterHex = r != '\\';
            return;
        }
        if (r < 0x20 || r == 0x7f || r == 0xFFFD) {
            // CSS does not allow an escape for code point zero, so NUL is written as \fffd.
            if (r == 0) r = 0xFFFD;
            fmt::format_to(std::back_inserter(out), "\\{:x}", r);
            afterHex = true;
            return;
        }
        // A real blank after an escape needs the separator as well, or the escape would swallow
        // it.
        if (afterHex && ((r >= '0' && r <= '9') || (r >= 'a' && r <= 'f') || (r >= 'A' && r <= 'F') || r == ' '))
            out.push_back(' ');
        afterHex = false;
        out += raw;
    });
    // The text after the value may go on with a hex digit or a blank.
    if (afterHex) out.push_back(' ');
}

void BuiltinHTML(std::string_view in, std::string& out, std::size_t limit) {
    // Unlike EscapeHTML this leaves '+' alone. U+FFFD is spelled out because `raw` may be the
    // stray byte that decoded to it.
    eachRune(in, out, limit, [&](std::uint32_t r, std::string_view raw) {
        switch (r) {
        case 0: case 0xFFFD: out += "\xEF\xBF\xBD"; return;
        case '"': out += "&#34;"; return;
        case '\'': out += "&#39;"; return;
        case '&': out += "&amp;"; return;
        case '<': out += "&lt;"; return;
        case '>': out += "&gt;"; return;
        default: out += raw;
        }
    });
}

// Go's JSEscape: quotes, backslashes, markup characters and '=' escaped,
// controls and every character that does not print (format characters,
// separators, unassigned code points) as \uXXXX. A byte that is not UTF-8
// passes as it is, as in Go; the escaper of the place the result lands in
// then writes it as U+FFFD.
void BuiltinJS(std::string_view in, std::string& out, std::size_t limit) {
    eachRune(in, out, limit, [&](std::uint32_t r, std::string_view raw) {
        switch (r) {
        case '\\': out += "\\\\"; return;
        case '\'': out += "\\'"; return;
        case '"': out += "\\\""; return;
        case '<': out += "\\u003C"; return;
        case '>': out += "\\u003E"; return;
        case '&': out += "\\u0026"; return;
        case '=': out += "\\u003D"; return;
        default: break;
        }
        if (r < 0x20) {
            fmt::format_to(std::back_inserter(out), "\\u{:04X}", r);
            return;
        }
        if (r < 0x80 || IsPrintRune(r)) {
            out += raw;
            return;
        }
        fmt::format_to(std::back_inserter(out), "\\u{:04X}", r);
    });
}

void BuiltinURLQuery(std::string_view in, std::string& out, std::size_t limit) {
    // Encodes for a query, where a blank is '+': "a b+c" becomes "a+b%2Bc". EscapeURLPart writes
    // the blank as %20 instead.
    for (std::size_t i = 0; i < in.size() && out.size() <= limit; ++i) {
        const char ch = in[i];
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            base::AppendHex(out, c, 2, base::HexCase::Upper);
        }
    }
}

// The filters for names, URLs and CSS values take no limit, since they write at most their input
// or a short fixed text. EscComment writes nothing, so a value inside a comment vanishes. EscJSVal
// must not come here: it needs the typed value, and the default case would drop it.
void ApplyEscaper(Func f, std::string_view in, std::string& out, std::size_t limit) {
    switch (f) {
    case Func::EscHTML:
    case Func::EscRCDATA:
    case Func::EscAttr: EscapeHTML(in, out, limit); return;
    case Func::EscNospace: EscapeNospace(in, out, limit); return;
    case Func::EscComment: return;
    case Func::EscNameFilter: FilterAttrName(in, out); return;
    case Func::EscURLFilter: FilterURL(in, out); return;
    case Func::EscURLNormalizer: NormalizeURL(in, out, limit); return;
    case Func::EscURLEscaper: EscapeURLPart(in, out, limit); return;
    case Func::EscJSStr: EscapeJSString(in, out, limit); return;
    case Func::EscJSTmplLit: EscapeJSTemplate(in, out, limit); return;
    case Func::EscJSRegexp: EscapeJSRegexp(in, out, limit); return;
    case Func::EscCSSValue: FilterCSSValue(in, out); return;
    case Func::EscCSS: EscapeCSS(in, out, limit); return;
    case Func::EscSrcset: FilterSrcset(in, out, limit); return;
    case Func::Html: BuiltinHTML(in, out, limit); return;
    case Func::Urlquery: BuiltinURLQuery(in, out, limit); return;
    default: return;
    }
}

void AppendJSValue(const Value& v, std::string& out) {
    // The blanks keep bare words and numbers from joining the script around them: after "x-" the
    // value -1 gives "x- -1 " rather than "x--1", which would read as a decrement.
    switch (v.GetKind()) {
    case Kind::Absent:
    case Kind::Bool:
    case Kind::Int:
        out.push_back(' ');
        AppendJSON(v, out);
        out.push_back(' ');
        return;
    default: AppendJSON(v, out);
    }
}

}  // namespace htmltemplate::detail
