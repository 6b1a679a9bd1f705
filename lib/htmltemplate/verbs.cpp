// Go's fmt for one operand (its format.go), beneath printf's driver in
// printf.cpp: padding with blanks or zeros, texts cut to a precision, Go
// syntax quoting of strings and runes, hexadecimal texts, integers in every
// base with sign, precision and prefix, and U+ notation. Every write is
// checked against the byte limit first.
#include "htmltemplate/detail/verbs.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "htmltemplate/detail/format.hpp"

namespace htmltemplate::detail {
namespace {

constexpr char32_t maxRune = 0x10FFFF;

bool validRune(char32_t r) { return r <= maxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void appendRune(std::string& out, char32_t r) { base::AppendRune(out, validRune(r) ? r : base::ReplacementChar); }

std::size_t runeCount(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t r;
        const std::size_t len = base::DecodeRune(s, i, r);
        i += len == 0 ? 1 : len;
        ++n;
    }
    return n;
}

// strconv's escaping of one rune inside a quoted literal.
void appendEscapedRune(std::string& b, char32_t r, char quote, bool asciiOnly) {
    if (r == static_cast<char32_t>(quote) || r == '\\') {
        b.push_back('\\');
        appendRune(b, r);
        return;
    }
    if (asciiOnly ? (r < 0x80 && IsPrintRune(r)) : IsPrintRune(r)) {
        appendRune(b, r);
        return;
    }
    constexpr std::string_view hex = "0123456789abcdef";
    switch (r) {
    case '\a': b += "\\a"; return;
    case '\b': b += "\\b"; return;
    case '\f': b += "\\f"; return;
    case '\n': b += "\\n"; return;
    case '\r': b += "\\r"; return;
    case '\t': b += "\\t"; return;
    case '\v': b += "\\v"; return;
    default: break;
    }
    if (r < ' ' || r == 0x7F) {
        b += "\\x";
        b.push_back(hex[(r >> 4) & 0xF]);
        b.push_back(hex[r & 0xF]);
        return;
    }
    if (!validRune(r)) r = base::ReplacementChar;
    const int digits = r < 0x10000 ? 4 : 8;
    b += r < 0x10000 ? "\\u" : "\\U";
    for (int s = (digits - 1) * 4; s >= 0; s -= 4) b.push_back(hex[(r >> s) & 0xF]);
}

void appendQuoted(std::string& b, std::string_view s, bool asciiOnly) {
    b.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        char32_t r;
        const std::size_t n = base::DecodeRune(s, i, r);
        if (n == 0) {
            constexpr std::string_view hex = "0123456789abcdef";
            const auto c = static_cast<unsigned char>(s[i]);
            b += "\\x";
            b.push_back(hex[c >> 4]);
            b.push_back(hex[c & 0xF]);
            ++i;
            continue;
        }
        appendEscapedRune(b, r, '"', asciiOnly);
        i += n;
    }
    b.push_back('"');
}

bool canBackquote(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t r;
        const std::size_t n = base::DecodeRune(s, i, r);
        if (n == 0) return false;
        i += n;
        if (n > 1) {
            if (r == 0xFEFF) return false;
            continue;
        }
        if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
    }
    return true;
}

}  // namespace

bool Formatter::room(std::size_t n) {
    if (full || out.size() > limit || n > limit - out.size()) full = true;
    return !full;
}
void Formatter::write(std::string_view s) {
    if (room(s.size())) out += s;
}
void Formatter::writeRune(char32_t r) {
    std::string b;
    appendRune(b, r);
    write(b);
}

void Formatter::writePadding(std::int64_t n) {
    if (n <= 0 || !room(static_cast<std::size_t>(n))) return;
    out.append(static_cast<std::size_t>(n), f.zero && !f.minus ? '0' : ' ');
}

void Formatter::pad(std::string_view b) {
    if (!f.widPresent || f.wid == 0) {
        write(b);
        return;
    }
    const std::int64_t width = f.wid - static_cast<std::int64_t>(runeCount(b));
    if (!f.minus) {
        writePadding(width);
        write(b);
    } else {
        write(b);
        writePadding(width);
    }
}

std::string_view Formatter::truncate(std::string_view s) const {
    if (!f.precPresent) return s;
    std::int64_t n = f.prec;
    for (std::size_t i = 0; i < s.size();) {
        if (--n < 0) return s.substr(0, i);
        char32_t r;
        const std::size_t len = base::DecodeRune(s, i, r);
        i += len == 0 ? 1 : len;
    }
    return s;
}

void Formatter::fmtS(std::string_view s) { pad(truncate(s)); }

void Formatter::fmtQ(std::string_view s) {
    s = truncate(s);
    std::string b;
    if (f.sharp && canBackquote(s)) {
        b.push_back('`');
        b += s;
        b.push_back('`');
    } else {
        appendQuoted(b, s, f.plus);
    }
    pad(b);
}

void Formatter::fmtSx(std::string_view s, std::string_view digits) {
    std::size_t length = s.size();
    if (f.precPresent && f.prec < static_cast<std::int64_t>(length)) length = static_cast<std::size_t>(f.prec);
    std::size_t width = 2 * length;
    if (width > 0) {
        if (f.space) {
            if (f.sharp) width *= 2;
            width += length - 1;
        } else if (f.sharp) {
            width += 2;
        }
    } else {
        if (f.widPresent) writePadding(f.wid);
        return;
    }
    const auto w = static_cast<std::int64_t>(width);
    if (f.widPresent && f.wid > w && !f.minus) writePadding(f.wid - w);
    if (!room(width)) return;
    if (f.sharp) {
        out.push_back('0');
        out.push_back(digits[16]);
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (f.space && i > 0) {
            out.push_back(' ');
            if (f.sharp) {
                out.push_back('0');
                out.push_back(digits[16]);
            }
        }
        const auto c = static_cast<unsigned char>(s[i]);
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    if (f.widPresent && f.wid > w && f.minus) writePadding(f.wid - w);
}

void Formatter::fmtInteger(std::uint64_t u, unsigned base, bool isSigned, char32_t verb, std::string_view digits) {
    const bool negative = isSigned && static_cast<std::int64_t>(u) < 0;
    if (negative) u = 0 - u;
    std::size_t size = 68;
    if (f.widPresent || f.precPresent) {
        // Never allocate what can't be written anyway.
        if (!room(static_cast<std::size_t>(std::max(f.wid, f.prec)))) return;
        size = std::max<std::size_t>(size, static_cast<std::size_t>(3 + f.wid + f.prec));
    }
    std::int64_t prec = 0;
    if (f.precPresent) {
        prec = f.prec;
        if (prec == 0 && u == 0) {
            const bool oldZero = f.zero;
            f.zero = false;
            writePadding(f.wid);
            f.zero = oldZero;
            return;
        }
    } else if (f.zero && !f.minus && f.widPresent) {
        prec = f.wid;
        if (negative || f.plus || f.space) --prec;
    }
    std::string buf(size, '\0');
    std::size_t i = size;
    while (u >= base) {
        buf[--i] = digits[u % base];
        u /= base;
    }
    buf[--i] = digits[u];
    while (i > 0 && prec > static_cast<std::int64_t>(size - i)) buf[--i] = '0';
    if (f.sharp) {
        switch (base) {
        case 2:
            buf[--i] = 'b';
            buf[--i] = '0';
            break;
        case 8:
            if (buf[i] != '0') buf[--i] = '0';
            break;
        case 16:
            buf[--i] = digits[16];
            buf[--i] = '0';
            break;
        default: break;
        }
    }
    if (verb == 'O') {
        buf[--i] = 'o';
        buf[--i] = '0';
    }
    if (negative) buf[--i] = '-';
    else if (f.plus) buf[--i] = '+';
    else if (f.space) buf[--i] = ' ';
    const bool oldZero = f.zero;
    f.zero = false;
    pad(std::string_view(buf).substr(i));
    f.zero = oldZero;
}

void Formatter::fmtUnicode(std::uint64_t u) {
    std::int64_t prec = 4;
    if (f.precPresent && f.prec > 4) {
        prec = f.prec;
        if (!room(static_cast<std::size_t>(prec))) return;
    }
    std::string digits;
    for (std::uint64_t v = u;; v >>= 4) {
        digits.insert(digits.begin(), UpperDigits[v & 0xF]);
        --prec;
        if (v < 16) break;
    }
    std::string b = "U+";
    if (prec > 0) b.append(static_cast<std::size_t>(prec), '0');
    b += digits;
    if (f.sharp && u <= maxRune && IsPrintRune(static_cast<char32_t>(u))) {
        b += " '";
        appendRune(b, static_cast<char32_t>(u));
        b.push_back('\'');
    }
    const bool oldZero = f.zero;
    f.zero = false;
    pad(b);
    f.zero = oldZero;
}

void Formatter::fmtC(std::uint64_t c) {
    std::string b;
    appendRune(b, c > maxRune ? base::ReplacementChar : static_cast<char32_t>(c));
    pad(b);
}

void Formatter::fmtQc(std::uint64_t c) {
    char32_t r = c > maxRune ? base::ReplacementChar : static_cast<char32_t>(c);
    if (!validRune(r)) r = base::ReplacementChar;
    std::string b = "'";
    appendEscapedRune(b, r, '\'', f.plus);
    b.push_back('\'');
    pad(b);
}

void Formatter::fmt0x64(std::uint64_t v, bool leading0x) {
    const bool sharp = f.sharp;
    f.sharp = leading0x;
    fmtInteger(v, 16, false, 'v', LowerDigits);
    f.sharp = sharp;
}

bool IsPrintRune(char32_t r) noexcept {
    if (r < 0x80) return r >= 0x20 && r < 0x7F;
    if (r > maxRune) return false;
    constexpr std::uint32_t graphic = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
    return (U_GET_GC_MASK(static_cast<UChar32>(r)) & graphic) != 0;
}

}  // namespace htmltemplate::detail
