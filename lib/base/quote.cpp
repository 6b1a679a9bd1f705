// Go-style %q quoting of arbitrary bytes.
#include "base/quote.hpp"

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace base {
namespace {

// Printable in the sense of Go's strconv.IsPrint, without its full tables:
// controls, format characters, separators other than the ASCII space,
// private use and non-characters count as unprintable.
bool printable(char32_t r) noexcept {
    if (r < 0x20) return false;
    if (r < 0x7F) return true;
    if (r <= 0xA0 || r == 0xAD) return false;
    if (r < 0x300) return true;
    if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x1680 || r == 0x180E)
        return false;
    if (r >= 0x2000 && r <= 0x200F) return false;
    if (r >= 0x2028 && r <= 0x202F) return false;
    if (r >= 0x205F && r <= 0x206F) return false;
    if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
    if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
    if ((r & 0xFFFE) == 0xFFFE) return false;       // non-characters
    if (r >= 0xF0000) return false;                  // private use planes
    return true;
}

void appendQuotedRune(std::string& out, char32_t r, const char* bytes, std::size_t n) {
    if (r == '\\' || r == '"') {
        out += '\\';
        out += static_cast<char>(r);
        return;
    }
    if (printable(r)) {
        out.append(bytes, n);
        return;
    }
    switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
    }
    if (r < 0x20 || r == 0x7F) {
        out += "\\x";
        AppendHex(out, r, 2);
    } else if (r < 0x10000) {
        out += "\\u";
        AppendHex(out, r, 4);
    } else {
        out += "\\U";
        AppendHex(out, r, 8);
    }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p != end) {
        const std::size_t n = Utf8Length(p, end);
        if (n == 0) {
            out += "\\x";
            AppendHex(out, *p, 2);
            ++p;
            continue;
        }
        appendQuotedRune(out, Utf8Value(p, n), reinterpret_cast<const char*>(p), n);
        p += n;
    }
    out += '"';
}

std::string Quote(std::string_view text) {
    std::string out;
    AppendQuoted(out, text);
    return out;
}

}  // namespace base
