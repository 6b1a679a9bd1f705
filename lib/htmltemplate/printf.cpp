// printf and %v printing: Go's fmt formatting rules for the values templates
// hold (booleans, integers, texts, records, maps, lists and absent values),
// so a template prints the same text under this engine as under Go's. Every
// write is checked against a byte limit first, so no width, precision or
// value makes the output grow past it.
#include <unicode/uchar.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "htmltemplate/detail/format.hpp"

namespace htmltemplate::detail {
namespace {

constexpr std::string_view ldigits = "0123456789abcdefx";
constexpr std::string_view udigits = "0123456789ABCDEFX";
constexpr char32_t maxRune = 0x10FFFF;

// Go refuses widths and precisions beyond a million.
bool tooLarge(std::int64_t x) { return x > 1'000'000 || x < -1'000'000; }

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

struct Flags {
    bool widPresent = false, precPresent = false;
    bool minus = false, plus = false, sharp = false, space = false, zero = false;
    bool plusV = false, sharpV = false;  // %+v, %#v
    std::int64_t wid = 0, prec = 0;
};

// Go's pp and fmt in one: formats operands into `out`, never past `limit`.
class Printer {
public:
    Printer(std::string& o, std::size_t l) : out(o), limit(l) {}

    [[nodiscard]] bool Full() const { return full; }

    void DoPrintf(std::string_view format, std::span<const Value> a);

    void PrintV(const Value& v) { printValue(v, 'v', 0); }

private:
    bool room(std::size_t n) {
        if (full || out.size() > limit || n > limit - out.size()) full = true;
        return !full;
    }
    void write(std::string_view s) {
        if (room(s.size())) out += s;
    }
    void writeRune(char32_t r) {
        std::string b;
        appendRune(b, r);
        write(b);
    }

    void writePadding(std::int64_t n) {
        if (n <= 0 || !room(static_cast<std::size_t>(n))) return;
        out.append(static_cast<std::size_t>(n), f.zero && !f.minus ? '0' : ' ');
    }

    void pad(std::string_view b) {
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

    std::string_view truncate(std::string_view s) const {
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

    void fmtS(std::string_view s) { pad(truncate(s)); }

    void fmtQ(std::string_view s) {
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

    void fmtSx(std::string_view s, std::string_view digits) {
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

    void fmtInteger(std::uint64_t u, unsigned base, bool isSigned, char32_t verb, std::string_view digits) {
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

    void fmtUnicode(std::uint64_t u) {
        std::int64_t prec = 4;
        if (f.precPresent && f.prec > 4) {
            prec = f.prec;
            if (!room(static_cast<std::size_t>(prec))) return;
        }
        std::string digits;
        for (std::uint64_t v = u;; v >>= 4) {
            digits.insert(digits.begin(), udigits[v & 0xF]);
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

    void fmtC(std::uint64_t c) {
        std::string b;
        appendRune(b, c > maxRune ? base::ReplacementChar : static_cast<char32_t>(c));
        pad(b);
    }

    void fmtQc(std::uint64_t c) {
        char32_t r = c > maxRune ? base::ReplacementChar : static_cast<char32_t>(c);
        if (!validRune(r)) r = base::ReplacementChar;
        std::string b = "'";
        appendEscapedRune(b, r, '\'', f.plus);
        b.push_back('\'');
        pad(b);
    }

    void fmtIntegerVerb(std::uint64_t v, bool isSigned, char32_t verb, const Value& operand) {
        switch (verb) {
        case 'v':
            if (f.sharpV && !isSigned) fmt0x64(v, true);
            else fmtInteger(v, 10, isSigned, verb, ldigits);
            return;
        case 'd': fmtInteger(v, 10, isSigned, verb, ldigits); return;
        case 'b': fmtInteger(v, 2, isSigned, verb, ldigits); return;
        case 'o':
        case 'O': fmtInteger(v, 8, isSigned, verb, ldigits); return;
        case 'x': fmtInteger(v, 16, isSigned, verb, ldigits); return;
        case 'X': fmtInteger(v, 16, isSigned, verb, udigits); return;
        case 'c': fmtC(v); return;
        case 'q': fmtQc(v); return;
        case 'U': fmtUnicode(v); return;
        default: badVerb(verb, operand); return;
        }
    }

    void fmt0x64(std::uint64_t v, bool leading0x) {
        const bool sharp = f.sharp;
        f.sharp = leading0x;
        fmtInteger(v, 16, false, 'v', ldigits);
        f.sharp = sharp;
    }

    void fmtString(std::string_view v, char32_t verb, const Value& operand) {
        switch (verb) {
        case 'v':
            if (f.sharpV) fmtQ(v);
            else fmtS(v);
            break;
        case 's': fmtS(v); break;
        case 'x': fmtSx(v, ldigits); break;
        case 'X': fmtSx(v, udigits); break;
        case 'q': fmtQ(v); break;
        default: badVerb(verb, operand); break;
        }
    }

    // A nil pointer: an absent value that knows its type.
    void fmtNilPointer(char32_t verb, const Value& v) {
        switch (verb) {
        case 'v':
            if (f.sharpV) {
                write("(");
                write(typeName(v));
                write(")(nil)");
            } else {
                pad("<nil>");
            }
            return;
        case 'p': fmt0x64(0, !f.sharp); return;
        case 'b':
        case 'o':
        case 'd':
        case 'x':
        case 'X': fmtIntegerVerb(0, false, verb, v); return;
        default: badVerb(verb, v); return;
        }
    }

    static std::string typeName(const Value& v) {
        if (v.IsAbsent()) return v.Type() == nullptr ? std::string("<nil>") : "*" + std::string(v.Type()->Name);
        return std::string(v.TypeName());
    }

    void badVerb(char32_t verb, const Value& v) {
        const bool wasErroring = erroring;
        erroring = true;
        write("%!");
        writeRune(verb);
        write("(");
        if (v.IsAbsent() && v.Type() == nullptr) {
            write("<nil>");
        } else {
            write(typeName(v));
            write("=");
            printValue(v, 'v', 0);
        }
        write(")");
        erroring = wasErroring;
    }

    // Stringers print as their text for the verbs a text takes.
    bool handleMethods(const Value& v, char32_t verb) {
        if (erroring || f.sharpV || v.GetKind() != Kind::Record || v.Type()->Print == nullptr) return false;
        switch (verb) {
        case 'v':
        case 's':
        case 'x':
        case 'X':
        case 'q': {
            std::string text;
            v.Type()->Print(v.Object(), text);
            fmtString(text, verb, v);
            return true;
        }
        default: return false;
        }
    }

    struct EntryContext {
        Printer* p;
        char32_t verb;
        int depth;
        bool first;
    };

    void printValue(const Value& v, char32_t verb, int depth) {
        if (full) return;
        if (depth == 0) {
            if (v.IsAbsent() && v.Type() == nullptr) {
                if (verb == 'T' || verb == 'v') pad("<nil>");
                else badVerb(verb, v);
                return;
            }
            if (verb == 'T') {
                fmtS(typeName(v));
                return;
            }
            if (verb == 'p' && !v.IsAbsent()) {
                badVerb(verb, v);
                return;
            }
        }
        if (handleMethods(v, verb)) return;
        switch (v.GetKind()) {
        case Kind::Absent:
            if (v.Type() == nullptr) write("<nil>");
            else fmtNilPointer(verb, v);
            return;
        case Kind::Bool:
            if (verb == 't' || verb == 'v') pad(v.AsBool() ? "true" : "false");
            else badVerb(verb, v);
            return;
        case Kind::Int: fmtIntegerVerb(static_cast<std::uint64_t>(v.AsInt()), !v.IsByte(), verb, v); return;
        case Kind::String: fmtString(v.AsText(), verb, v); return;
        case Kind::Map: {
            if (f.sharpV) {
                write(v.TypeName());
                write("{");
            } else {
                write("map[");
            }
            EntryContext ctx{this, verb, depth, true};
            v.Type()->ForEach(v.Object(), &ctx, [](void* c, std::string_view key, const Value& elem) {
                auto& e = *static_cast<EntryContext*>(c);
                if (!e.first) e.p->write(e.p->f.sharpV ? ", " : " ");
                e.first = false;
                e.p->printValue(Value::Text(key), e.verb, e.depth + 1);
                e.p->write(":");
                e.p->printValue(elem, e.verb, e.depth + 1);
                return !e.p->full;
            });
            write(f.sharpV ? "}" : "]");
            return;
        }
        case Kind::List:
            if (f.sharpV) {
                write(v.TypeName());
                write("{");
            } else {
                write("[");
            }
            for (std::size_t i = 0; i < v.ListLen() && !full; ++i) {
                if (i > 0) write(f.sharpV ? ", " : " ");
                printValue(v.ListAt(i), verb, depth + 1);
            }
            write(f.sharpV ? "}" : "]");
            return;
        case Kind::Record: {
            const TypeInfo* t = v.Type();
            if (f.sharpV) write(t->Name);
            write("{");
            bool first = true;
            for (const auto& field : t->Fields) {
                if (full) return;
                if (!first) write(f.sharpV ? ", " : " ");
                first = false;
                if (f.plusV || f.sharpV) {
                    write(field.Name);
                    write(":");
                }
                printValue(field.Get(v.Object()), verb, depth + 1);
            }
            write("}");
            return;
        }
        }
    }

    // fmt's parsenum: an overlong number gives no number and ends the format.
    static std::int64_t parseNum(std::string_view s, std::size_t& i, bool& isNum) {
        std::int64_t num = 0;
        isNum = false;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            if (tooLarge(num)) {
                isNum = false;
                i = s.size();
                return 0;
            }
            num = num * 10 + (s[i] - '0');
            isNum = true;
        }
        return num;
    }

    // An explicit argument index "[n]" at format[i].
    std::size_t argNumber(std::size_t argNum, std::string_view format, std::size_t& i, std::size_t numArgs, bool& found) {
        found = false;
        if (i >= format.size() || format[i] != '[') return argNum;
        reordered = true;
        std::size_t width = 1;
        bool ok = false;
        std::int64_t index = 0;
        if (format.size() - i >= 3) {
            for (std::size_t j = i + 1; j < format.size(); ++j) {
                if (format[j] != ']') continue;
                std::size_t k = i + 1;
                bool isNum = false;
                const std::string_view inner = format.substr(0, j);
                const std::int64_t n = parseNum(inner, k, isNum);
                width = j - i + 1;
                if (isNum && k == j) {
                    ok = true;
                    index = n - 1;
                }
                break;
            }
        }
        i += width;
        if (ok && index >= 0 && static_cast<std::size_t>(index) < numArgs) {
            found = true;
            return static_cast<std::size_t>(index);
        }
        goodArgNum = false;
        found = ok;
        return argNum;
    }

    // A width or precision from an argument: an int that is not too large.
    static std::int64_t intFromArg(std::span<const Value> a, std::size_t& argNum, bool& isInt) {
        isInt = false;
        std::int64_t num = 0;
        if (argNum < a.size()) {
            if (a[argNum].GetKind() == Kind::Int) {
                num = a[argNum].AsInt();
                isInt = true;
            }
            ++argNum;
            if (tooLarge(num)) {
                num = 0;
                isInt = false;
            }
        }
        return num;
    }

    std::string& out;
    std::size_t limit;
    bool full = false;
    bool erroring = false;
    bool reordered = false;
    bool goodArgNum = true;
    Flags f;
};

void Printer::DoPrintf(std::string_view format, std::span<const Value> a) {
    const std::size_t end = format.size();
    std::size_t argNum = 0;
    bool afterIndex = false;
    reordered = false;
    for (std::size_t i = 0; i < end && !full;) {
        goodArgNum = true;
        const std::size_t lasti = i;
        while (i < end && format[i] != '%') ++i;
        if (i > lasti) write(format.substr(lasti, i - lasti));
        if (i >= end) break;
        ++i;
        f = Flags{};
        for (; i < end; ++i) {
            const char c = format[i];
            if (c == '#') f.sharp = true;
            else if (c == '0') f.zero = true;
            else if (c == '+') f.plus = true;
            else if (c == '-') f.minus = true;
            else if (c == ' ') f.space = true;
            else break;
        }
        argNum = argNumber(argNum, format, i, a.size(), afterIndex);
        if (i < end && format[i] == '*') {
            ++i;
            bool isInt = false;
            f.wid = intFromArg(a, argNum, isInt);
            f.widPresent = isInt;
            if (!f.widPresent) write("%!(BADWIDTH)");
            if (f.wid < 0) {
                f.wid = -f.wid;
                f.minus = true;
                f.zero = false;
            }
            afterIndex = false;
        } else {
            f.wid = parseNum(format, i, f.widPresent);
            if (afterIndex && f.widPresent) goodArgNum = false;
        }
        if (i + 1 < end && format[i] == '.') {
            ++i;
            if (afterIndex) goodArgNum = false;
            argNum = argNumber(argNum, format, i, a.size(), afterIndex);
            if (i < end && format[i] == '*') {
                ++i;
                bool isInt = false;
                f.prec = intFromArg(a, argNum, isInt);
                f.precPresent = isInt;
                if (f.prec < 0) {
                    f.prec = 0;
                    f.precPresent = false;
                }
                if (!f.precPresent) write("%!(BADPREC)");
                afterIndex = false;
            } else {
                f.prec = parseNum(format, i, f.precPresent);
                if (!f.precPresent) {
                    f.prec = 0;
                    f.precPresent = true;
                }
            }
        }
        if (!afterIndex) argNum = argNumber(argNum, format, i, a.size(), afterIndex);
        if (i >= end) {
            write("%!(NOVERB)");
            break;
        }
        char32_t verb;
        const std::size_t size = base::DecodeRune(format, i, verb);
        i += size == 0 ? 1 : size;
        if (verb == '%') {
            write("%");
        } else if (!goodArgNum) {
            write("%!");
            writeRune(verb);
            write("(BADINDEX)");
        } else if (argNum >= a.size()) {
            write("%!");
            writeRune(verb);
            write("(MISSING)");
        } else {
            if (verb == 'v') {
                f.sharpV = f.sharp;
                f.sharp = false;
                f.plusV = f.plus;
                f.plus = false;
            }
            printValue(a[argNum], verb, 0);
            ++argNum;
        }
    }
    if (!reordered && argNum < a.size()) {
        f = Flags{};
        write("%!(EXTRA ");
        for (std::size_t k = argNum; k < a.size() && !full; ++k) {
            if (k > argNum) write(", ");
            if (a[k].IsAbsent() && a[k].Type() == nullptr) {
                write("<nil>");
            } else {
                write(typeName(a[k]));
                write("=");
                printValue(a[k], 'v', 0);
            }
        }
        write(")");
    }
}

}  // namespace

bool IsPrintRune(char32_t r) noexcept {
    if (r < 0x80) return r >= 0x20 && r < 0x7F;
    if (r > maxRune) return false;
    constexpr std::uint32_t graphic = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
    return (U_GET_GC_MASK(static_cast<UChar32>(r)) & graphic) != 0;
}

bool Printf(std::string_view format, std::span<const Value> args, std::string& out, std::size_t limit) {
    Printer p(out, limit);
    p.DoPrintf(format, args);
    return !p.Full();
}

void PrintV(const Value& v, std::string& out) {
    Printer p(out, static_cast<std::size_t>(-1));
    p.PrintV(v);
}

}  // namespace htmltemplate::detail
