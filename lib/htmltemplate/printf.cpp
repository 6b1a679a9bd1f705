// printf and %v printing: Go's fmt rules for the values templates hold
// (booleans, integers, bytes, texts, records, maps, lists and absent
// values), so a template prints the same text under this engine as under
// Go's. This is the driver (Go's print.go): the format's verbs, flags,
// widths and argument indexes, each value by its kind, and the misfit texts;
// verbs.cpp formats one operand within the byte limit, so no width,
// precision or value makes the output grow past it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "htmltemplate/detail/format.hpp"
#include "htmltemplate/detail/verbs.hpp"

namespace htmltemplate::detail {
namespace {

// Go refuses widths and precisions beyond a million.
bool tooLarge(std::int64_t x) { return x > 1'000'000 || x < -1'000'000; }

// Go's pp: formats operands into `out`, never past `limit`.
class Printer : private Formatter {
public:
    Printer(std::string& o, std::size_t l) : Formatter(o, l) {}

    using Formatter::Full;

    void DoPrintf(std::string_view format, std::span<const Value> a);

    // Goes straight to printValue, without a format to read, so no flag, width or precision gets
    // set on the way.
    void PrintV(const Value& v) { printValue(v, 'v', 0); }

private:
    // `v` carries the bits of the number and `isSigned` says how to read them; `operand` is the
    // same value, kept only so that badVerb can name its type and print it.
    void fmtIntegerVerb(std::uint64_t v, bool isSigned, char32_t verb, const Value& operand) {
        switch (verb) {
        case 'v':
            // Under %#v an unsigned operand, which printValue passes for bytes and nothing else,
            // prints as hex with its 0x prefix; signed integers stay decimal.
            if (f.sharpV && !isSigned) fmt0x64(v, true);
            else fmtInteger(v, 10, isSigned, verb, LowerDigits);
            return;
        case 'd': fmtInteger(v, 10, isSigned, verb, LowerDigits); return;
        case 'b': fmtInteger(v, 2, isSigned, verb, LowerDigits); return;
        case 'o':
        case 'O': fmtInteger(v, 8, isSigned, verb, LowerDigits); return;
        case 'x': fmtInteger(v, 16, isSigned, verb, LowerDigits); return;
        case 'X': fmtInteger(v, 16, isSigned, verb, UpperDigits); return;
        case 'c': fmtC(v); return;
        case 'q': fmtQc(v); return;
        case 'U': fmtUnicode(v); return;
        default: badVerb(verb, operand); return;
        }
    }

    // Serves texts and also the text a record's Print makes, in which case `operand` is the
    // record, not the text.
    void fmtString(std::string_view v, char32_t verb, const Value& operand) {
        switch (verb) {
        case 'v':
            if (f.sharpV) fmtQ(v);
            else fmtS(v);
            break;
        case 's': fmtS(v); break;
        case 'x': fmtSx(v, LowerDigits); break;
        case 'X': fmtSx(v, UpperDigits); break;
        case 'q': fmtQ(v); break;
        default: badVerb(verb, operand); break;
        }
    }

    // A nil pointer: an absent value that knows its type.
    void fmtNilPointer(char32_t verb, const Value& v) {
        // Under %#v a nil of type T gives "(*T)(nil)", the star coming from typeName; plain %v
        // gives "<nil>", padded to the width.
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
        // The second argument asks for the 0x prefix, so %p gives 0x0 and %#p gives 0.
        case 'p': fmt0x64(0, !f.sharp); return;
        // The number verbs treat the nil as the unsigned address 0.
        case 'b':
        case 'o':
        case 'd':
        case 'x':
        case 'X': fmtIntegerVerb(0, false, verb, v); return;
        default: badVerb(verb, v); return;
        }
    }

    // An absent value that knows its type stands for a nil pointer, hence the star: type T reads
    // "*T". One without a type has no name to give and reads "<nil>".
    static std::string typeName(const Value& v) {
        if (v.IsAbsent()) return v.Type() == nullptr ? std::string("<nil>") : "*" + std::string(v.Type()->Name);
        return std::string(v.TypeName());
    }

    // Writes the misfit text in place of the value: %d given true yields "%!d(", the type's name,
    // "=true)". The operand is printed again with 'v', a verb that every kind accepts, so this
    // does not lead back here.
    void badVerb(char32_t verb, const Value& v) {
        // Saved and put back rather than cleared. While it is set, handleMethods declines, so a
        // misfit record shows its fields instead of its Print text.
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
        // %#v shows the structure of a record, so Print is passed over there. Returning false
        // sends printValue on to its switch by kind; the same happens for a verb such as 'd',
        // which then applies to each field.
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

    // What the ForEach callback in printValue needs. The lambda captures nothing and gets its
    // state through a void pointer, so the printer, verb and depth travel in here, with `first`
    // deciding on the separator.
    struct EntryContext {
        Printer* p;
        char32_t verb;
        int depth;
        bool first;
    };

    // Prints any value, calling itself with depth + 1 for the parts of maps, lists and records.
    // The flags in `f` are not reset in between, so a width applies to each element: %3d on the
    // list 1, 2 gives "[  1   2]".
    void printValue(const Value& v, char32_t verb, int depth) {
        if (full) return;
        // %T and %p concern the operand as a whole, so they are settled before any descent. An
        // untyped absent value is padded here, while one nested in a container is written bare by
        // the switch below.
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
            // Only a typed absent value takes %p and goes on to fmtNilPointer; everything else is
            // a misfit.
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
        // The cast keeps the bit pattern, so negative numbers survive it as long as isSigned is
        // true; bytes are the unsigned case.
        case Kind::Int: fmtIntegerVerb(static_cast<std::uint64_t>(v.AsInt()), !v.IsByte(), verb, v); return;
        case Kind::String: fmtString(v.AsText(), verb, v); return;
        case Kind::Map: {
            if (f.sharpV) {
                write(v.TypeName());
                write("{");
            } else {
                write("map[");
            }
            // Keys go through printValue as texts with the same verb as the elements. An entry a
            // with value 1 prints as map[a:1] under %v, and its key is quoted under %#v.
            EntryContext ctx{this, verb, depth, true};
            v.Type()->ForEach(v.Object(), &ctx, [](void* c, std::string_view key, const Value& elem) {
                auto& e = *static_cast<EntryContext*>(c);
                if (!e.first) e.p->write(e.p->f.sharpV ? ", " : " ");
                e.first = false;
                e.p->printValue(Value::Text(key), e.verb, e.depth + 1);
                e.p->write(":");
                e.p->printValue(elem, e.verb, e.depth + 1);
                // False once the output is full, so that the walk need not go on over the
                // remaining entries.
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
                // Both %+v and %#v name the fields: {A:1 B:2} under %+v, against {1 2} under %v.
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
            // Tested before each further digit, so num never exceeds 10 * 1'000'000 + 9 and cannot
            // overflow. Moving i to the end makes DoPrintf finish with NOVERB.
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
        // With no closing bracket only the "[" is skipped; otherwise the width covers everything
        // through "]", valid or not.
        std::size_t width = 1;
        bool ok = false;
        std::int64_t index = 0;
        if (format.size() - i >= 3) {
            for (std::size_t j = i + 1; j < format.size(); ++j) {
                if (format[j] != ']') continue;
                std::size_t k = i + 1;
                bool isNum = false;
                // Cut off before the "]", so that an overlong number moves k no further than j and
                // the rest of the format is still read.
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
        // A number out of range, such as [0] or [9] with two arguments, still counts as found;
        // text that is no number does not. Either way the verb ends as BADINDEX.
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
            // The argument is used up even when it is no integer or is too large, so the verb then
            // takes the one after it.
            ++argNum;
            if (tooLarge(num)) {
                num = 0;
                isInt = false;
            }
        }
        return num;
    }

    // Set while badVerb prints its operand.
    bool erroring = false;
    // Set by the first "[" index in a format and kept to its end, where it turns off the report of
    // extra arguments.
    bool reordered = false;
    // Reset for each verb; false makes DoPrintf write BADINDEX without using up an argument.
    bool goodArgNum = true;
};

// Each round copies the text up to the next '%', then reads flags, index, width, precision,
// another index and the verb, in that order. argNum moves on with each argument used, by a '*' as
// well as by a verb.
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
            // A negative width means left alignment: -5 with the operand 42 gives "42" and three
            // spaces. intFromArg has bounded the number, so the negation cannot overflow.
            if (f.wid < 0) {
                f.wid = -f.wid;
                f.minus = true;
                f.zero = false;
            }
            afterIndex = false;
        } else {
            f.wid = parseNum(format, i, f.widPresent);
            // An index must stand directly before the '*' or the verb it serves, so "%[3]5d" is a
            // bad index; the same holds before a precision.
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
                // A point without digits means precision 0, as in "%.d".
                if (!f.precPresent) {
                    f.prec = 0;
                    f.precPresent = true;
                }
            }
        }
        // Skipped when an index was already read for this verb. After a '*' it may come:
        // "%[2]*[1]d" with 12 and 5 prints 12 in a width of 5.
        if (!afterIndex) argNum = argNumber(argNum, format, i, a.size(), afterIndex);
        if (i >= end) {
            write("%!(NOVERB)");
            break;
        }
        char32_t verb;
        const std::size_t size = base::DecodeRune(format, i, verb);
        // Moves at least one byte on, so the loop ends even if nothing could be decoded.
        i += size == 0 ? 1 : size;
        // Tested first because "%%" uses no argument and so can be neither missing nor badly
        // indexed.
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
            // For %v, '#' and '+' select a form of the whole value. They move to their own flags
            // so that the formatting of the single parts does not take them as the number or text
            // flags.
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
    // After an explicit index the arguments may be used in any order, so argNum no longer tells
    // which are left over.
    if (!reordered && argNum < a.size()) {
        // The flags of the last verb must not shape the leftover values.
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

// False means the output reached `limit`.
bool Printf(std::string_view format, std::span<const Value> args, std::string& out, std::size_t limit) {
    Printer p(out, limit);
    p.DoPrintf(format, args);
    return !p.Full();
}

void PrintV(const Value& v, std::string& out) {
    // The largest size_t, in effect no limit, which is why there is no result to return.
    Printer p(out, static_cast<std::size_t>(-1));
    p.PrintV(v);
}

}  // namespace htmltemplate::detail
