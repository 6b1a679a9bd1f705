// The untemplated half of the JSON decoder: the validating scanner (pass 1),
// the token reader with string decoding (pass 2), and error texts.
#include "json/json.hpp"

#include "base/hex.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace json {
namespace {

// Decodes JSON in two passes: Scanner checks the whole text against the grammar without building
// anything, then Reader steps through the same bytes and trusts that check. Reader's loops often
// look for a closing quote or bracket without testing for the end, so it needs text that has
// passed Valid. State wraps a Reader and keeps the first type mismatch while reading goes on. The
// remaining helpers turn offsets, keys and type names into error texts or match keys to fields.
constexpr std::size_t maxDepth = 10000;

bool isSpace(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

/// The offending byte in single quotes, read as the code point of the same
/// value (so 0xEF, the first byte of a byte-order mark, shows as 'ï').
std::string quoteChar(unsigned char c) {
    // Both quote characters get their own case because the text is quoted for double quotes below
    // and then put between single ones.
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string utf8;
    base::AppendRune(utf8, c);
    const std::string quoted = base::Quote(utf8);
    // Drops the outer double quotes that Quote added and keeps whatever escaping it did inside
    // them.
    return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

/// Pass 1: an iterative scanner with an explicit container stack.
class Scanner {
public:
    explicit Scanner(std::string_view text) noexcept
        : begin(reinterpret_cast<const unsigned char*>(text.data())), p(begin), end(p + text.size()) {}

    /// Where the error that `Run` returned was found: the offending byte,
    /// or the end of the text.
    [[nodiscard]] std::size_t ErrorOffset() const noexcept { return static_cast<std::size_t>(at - begin); }

    base::Status Run() {
        // What the grammar allows at the next token. Nesting lives in `depth` and `kinds` rather
        // than in the call stack, so deeply nested input cannot exhaust that stack.
        enum class Next { Value, AfterValue, Key };
        Next next = Next::Value;
        for (;;) {
            skipSpace();
            if (next == Next::Value) {
                if (p == end) return eof();
                const unsigned char c = *p;
                switch (c) {
                case '{':
                    // Pushed before the brace is consumed, so a depth error points at the brace
                    // itself.
                    if (!push(true)) return error(c, "exceeded max depth");
                    ++p;
                    skipSpace();
                    if (p == end) return eof();
                    // An empty object is closed here because the Key state insists on a string.
                    // After a comma the same check is not made, so {"a":1,} fails at the closing
                    // brace.
                    if (*p == '}') {
                        ++p;
                        pop();
                        next = Next::AfterValue;
                    } else if (*p == '"') {
                        next = Next::Key;
                    } else {
                        return error(*p, "looking for beginning of object key string");
                    }
                    continue;
                case '[':
                    if (!push(false)) return error(c, "exceeded max depth");
                    ++p;
                    skipSpace();
                    if (p == end) return eof();
                    if (*p == ']') {
                        ++p;
                        pop();
                        next = Next::AfterValue;
                    }
                    // For a non-empty array `next` is still Value, so the loop goes on to read the
                    // first element. A trailing comma as in [1,] also leads to Value, where the
                    // closing bracket is rejected.
                    continue;
                case '"':
                    if (auto s = string(); !s) return base::Fail(std::move(s.error()));
                    break;
                case 't':
                    if (auto s = literal("true"); !s) return base::Fail(std::move(s.error()));
                    break;
                case 'f':
                    if (auto s = literal("false"); !s) return base::Fail(std::move(s.error()));
                    break;
                case 'n':
                    if (auto s = literal("null"); !s) return base::Fail(std::move(s.error()));
                    break;
                default:
                    if (c == '-' || isDigit(c)) {
                        if (auto s = number(); !s) return base::Fail(std::move(s.error()));
                        break;
                    }
                    return error(c, "looking for beginning of value");
                }
                next = Next::AfterValue;
            } else if (next == Next::Key) {
                if (auto s = string(); !s) return base::Fail(std::move(s.error()));
                skipSpace();
                if (p == end) return eof();
                if (*p != ':') return error(*p, "after object key");
                ++p;
                next = Next::Value;
            } else {
                // Depth must be tested before inObject, which looks at bit depth - 1 and would
                // wrap around at zero. At depth zero only trailing space may follow, so a complete
                // value succeeds here and further text is an error.
                if (depth == 0) {
                    if (p == end) return {};
                    return error(*p, "after top-level value");
                }
                if (p == end) return eof();
                const unsigned char c = *p;
                if (inObject()) {
                    if (c == ',') {
                        ++p;
                        skipSpace();
                        if (p == end) return eof();
                        if (*p != '"') return error(*p, "looking for beginning of object key string");
                        next = Next::Key;
                    } else if (c == '}') {
                        ++p;
                        // `next` stays AfterValue, since the container just closed is itself a
                        // finished value in its parent.
                        pop();
                    } else {
                        return error(c, "after object key:value pair");
                    }
                } else {
                    if (c == ',') {
                        ++p;
                        next = Next::Value;
                    } else if (c == ']') {
                        ++p;
                        pop();
                    } else {
                        return error(c, "after array element");
                    }
                }
            }
        }
    }

private:
    base::Status eof() {
        at = end;
        return base::Fail("unexpected end of JSON input");
    }
    // `c` is the byte at `p`.
    base::Status error(unsigned char c, std::string_view context) {
        at = p;
        std::string text = "invalid character ";
        text += quoteChar(c);
        text += ' ';
        text += context;
        return base::Fail(std::move(text));
    }

    void skipSpace() noexcept {
        while (p != end && isSpace(*p)) ++p;
    }
    bool push(bool object) noexcept {
        // Checked before the bit is written, which keeps the index inside `kinds`: with 10000
        // levels the last one uses bit 9999.
        if (depth == maxDepth) return false;
        // One bit per open container, set for an object and cleared for an array. The container
        // opened at depth 70 uses word 1, bit 6. Clearing matters because pop leaves old bits
        // behind.
        const std::uint64_t bit = std::uint64_t{1} << (depth % 64);
        if (object)
            kinds[depth / 64] |= bit;
        else
            kinds[depth / 64] &= ~bit;
        ++depth;
        return true;
    }
    void pop() noexcept { --depth; }
    // Reads the innermost open container, so depth must be at least 1.
    bool inObject() const noexcept { return (kinds[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1U; }

    base::Status string() {
        ++p;  // opening quote
        for (;;) {
            if (p == end) return eof();
            const unsigned char c = *p;
            if (c == '"') {
                ++p;
                return {};
            }
            // Raw control bytes must be escaped in JSON. Bytes from 0x80 up pass unchecked here;
            // malformed UTF-8 is replaced later by decodeString.
            if (c < 0x20) return error(c, "in string literal");
            ++p;
            if (c != '\\') continue;
            if (p == end) return eof();
            const unsigned char e = *p++;
            switch (e) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            case 'u':
                // Exactly four hex digits are required, and `p` rests on the failing byte when one
                // is wrong. Surrogate pairing is not judged here.
                for (int i = 0; i < 4; ++i, ++p) {
                    if (p == end) return eof();
                    if (base::HexValue(*p) < 0) return error(*p, "in \\u hexadecimal character escape");
                }
                break;
            default:
                --p;  // the error is at the escape code
                return error(e, "in string escape code");
            }
        }
    }

    base::Status literal(std::string_view word) {
        // Run has already matched the first letter, so comparison starts at index 1. For "trux"
        // the error names 'x' and says that 'e' was expected.
        ++p;
        for (std::size_t i = 1; i < word.size(); ++i, ++p) {
            if (p == end) return eof();
            if (*p != static_cast<unsigned char>(word[i])) {
                std::string context = "in literal ";
                context += word;
                context += " (expecting ";
                context += quoteChar(static_cast<unsigned char>(word[i]));
                context += ')';
                return error(*p, context);
            }
        }
        return {};
    }

    base::Status number() {
        if (*p == '-') {
            ++p;
            if (p == end) return eof();
            if (!isDigit(*p)) return error(*p, "in numeric literal");
        }
        // A leading zero ends the integer part, so "01" scans as the number 0 and Run then reports
        // the 1 as an invalid character after the top-level value.
        if (*p == '0') {
            ++p;
        } else {
            while (p != end && isDigit(*p)) ++p;
        }
        if (p != end && *p == '.') {
            ++p;
            if (p == end) return eof();
            if (!isDigit(*p)) return error(*p, "after decimal point in numeric literal");
            while (p != end && isDigit(*p)) ++p;
        }
        if (p != end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p != end && (*p == '+' || *p == '-')) ++p;
            if (p == end) return eof();
            if (!isDigit(*p)) return error(*p, "in exponent of numeric literal");
            while (p != end && isDigit(*p)) ++p;
        }
        return {};
    }

    const unsigned char* begin;
    const unsigned char* p;
    const unsigned char* end;
    // Set only by eof and error, so ErrorOffset has a meaning only after Run has failed.
    const unsigned char* at = nullptr;
    std::size_t depth = 0;
    // Rounds up to whole words: (10000 + 63) / 64 gives 157 words, or 10048 bits.
    std::array<std::uint64_t, (maxDepth + 63) / 64> kinds{};
};

}  // namespace

base::Status Valid(std::string_view text) { return Scanner(text).Run(); }

std::optional<std::size_t> SyntaxErrorOffset(std::string_view text) {
    Scanner scanner(text);
    // A true status means the text is valid, and then there is no offset to report.
    if (scanner.Run()) return std::nullopt;
    return scanner.ErrorOffset();
}

TextPosition PositionOf(std::string_view text, std::size_t offset) {
    TextPosition position;
    // An offset past the end is treated as the end, which keeps the indexing below in range.
    offset = std::min(offset, text.size());
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++position.Line;
            lineStart = i + 1;
        }
    }
    // Columns count code points rather than bytes, so a two-byte letter advances the column by
    // one. A malformed byte has length 0 and is counted singly, which also keeps the loop moving.
    for (std::size_t i = lineStart; i < offset;) {
        const std::size_t n = base::Utf8Length(text, i);
        i += n == 0 ? 1 : n;
        ++position.Column;
    }
    return position;
}

namespace detail {

std::size_t editDistance(std::string_view a, std::string_view b) {
    // Optimal string alignment: insertions, deletions, substitutions and
    // swaps of two neighbours, each costing one; letter case ignored.
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    // Only three rows of the table are kept: `before` is row i - 2, needed for swaps, `previous`
    // is row i - 1, and `current` is being filled.
    std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            // The last two letters match crosswise, so a swap costs one on top of the distance
            // before both. This makes "naem" and "name" differ by 1 instead of 2.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        // Rotates the rows without copying: the finished row becomes `previous`, and the oldest
        // one is reused as `current`, whose stale cells are overwritten. This is also why the
        // result is read from `previous`.
        before.swap(previous);
        previous.swap(current);
    }
    return previous[b.size()];
}

std::string_view nearestKey(std::string_view key, std::span<const std::string_view> known) {
    std::string_view best;
    std::size_t bestDistance = 0;
    for (const auto candidate : known) {
        const std::size_t distance = editDistance(key, candidate);
        // Close enough: one edit for short keys, up to a third of the key
        // for longer ones, never more than three.
        const std::size_t limit = std::max<std::size_t>(1, std::min<std::size_t>(3, candidate.size() / 3));
        if (distance > limit) continue;
        // The strict comparison keeps the earlier candidate on a tie, so the order of `known`
        // decides. The result is empty when no candidate is close enough.
        if (best.empty() || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

}  // namespace detail

namespace detail {

std::string qualifiedName(std::string_view pretty) {
    // g++: "... [with T = rabbit::Login; ...]", clang: "... [T = rabbit::Login]"
    std::string_view name = pretty;
    // Cuts the type out of the compiler's function signature, up to the first semicolon or
    // bracket. "T = rabbit::Login]" ends up as "rabbit.Login"; without the marker the whole text
    // is used.
    if (const auto at = pretty.find("T = "); at != std::string_view::npos) {
        name = pretty.substr(at + 4);
        name = name.substr(0, name.find_first_of(";]"));
    }
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            out += '.';
            ++i;
        } else {
            out += name[i];
        }
    }
    return out;
}

namespace {

// Classifies a value by its first byte alone, which is enough in validated text: after the other
// cases only a digit or a minus sign is left.
std::string_view kindOf(char c) noexcept {
    switch (c) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't': case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
    }
}

std::string mismatchText(std::string_view found, const Where& where, TypeNameFn type) {
    std::string text = "json: cannot unmarshal ";
    text += found;
    if (where.At == nullptr) {
        text += " into value";
    } else {
        text += " into field ";
        text += where.Record;
        std::array<std::string_view, 64> keys;
        std::size_t n = 0;
        // The path is linked from the innermost key outwards, so keys are collected in that order
        // and written in reverse: b with parent a gives ".a.b". Beyond 64 levels the outermost
        // keys are left out.
        for (const Path* at = where.At; at != nullptr && n < keys.size(); at = at->Parent) keys[n++] = at->Key;
        while (n > 0) {
            text += '.';
            text += keys[--n];
        }
    }
    text += " of type ";
    text += type();
    return text;
}

}  // namespace

void State::MismatchAndSkip(char c, const Where& where, TypeNameFn type) {
    // Only the first mismatch is kept, but the value is skipped every time so that the reader
    // stands after it and decoding can go on.
    if (!Mismatch) Mismatch.emplace(mismatchText(kindOf(c), where, type));
    In.SkipValue();
}

void State::NumberMismatch(std::string_view number, const Where& where, TypeNameFn type) {
    // Unlike MismatchAndSkip, this does not move the reader; it only records the text, and tests
    // first to avoid building one that would be dropped.
    if (Mismatch) return;
    std::string found = "number ";
    found += number;
    Mismatch.emplace(mismatchText(found, where, type));
}

// Walks both keys together, folding ASCII case. `j` runs separately because under Unicode folding
// one letter of the field key can match two or three bytes of the input key.
bool keyEqualFold(std::string_view fieldKey, std::string_view key, KeyFold fold) noexcept {
    std::size_t j = 0;
    for (const char f : fieldKey) {
        if (j == key.size()) return false;
        const char lower = (f >= 'A' && f <= 'Z') ? static_cast<char>(f + 32) : f;
        char k = key[j];
        if (k >= 'A' && k <= 'Z') k = static_cast<char>(k + 32);
        if (k == lower) {
            ++j;
            continue;
        }
        if (fold == KeyFold::Unicode) {
            const std::string_view rest = key.substr(j);
            if (lower == 'k' && rest.starts_with("\xE2\x84\xAA")) {  // KELVIN SIGN
                j += 3;
                continue;
            }
            if (lower == 's' && rest.starts_with("\xC5\xBF")) {  // LATIN SMALL LETTER LONG S
                j += 2;
                continue;
            }
        }
        return false;
    }
    // The input key must be used up as well, or a field key that is merely its prefix would match.
    return j == key.size();
}

bool parseInt64(std::string_view number, std::int64_t& out) noexcept {
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Both tests are needed: the error code catches overflow such as 9223372036854775808, and the
    // pointer catches leftovers, as in "1.5" or "1e3", where parsing stops after the 1. `out` is
    // untouched on failure.
    if (ec != std::errc{} || ptr != number.data() + number.size()) return false;
    out = value;
    return true;
}

std::string_view Reader::Number() noexcept {
    const char* start = pos;
    // Takes any run of number characters without checking their order, which the scanner has
    // already done.
    while (pos != end && (isDigit(static_cast<unsigned char>(*pos)) || *pos == '-' || *pos == '+' || *pos == '.' ||
                          *pos == 'e' || *pos == 'E'))
        ++pos;
    return {start, static_cast<std::size_t>(pos - start)};
}

bool Reader::plainString(std::string_view& plain) noexcept {
    const char* start = pos + 1;
    const char* q = start;
    while (q != end && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) < 0x80) ++q;
    // A backslash or a byte from 0x80 up stopped the scan. `pos` has not moved, so decodeString
    // can start again from the opening quote.
    if (*q != '"') return false;
    // The view points into the input itself, so it lives only as long as that text.
    plain = {start, static_cast<std::size_t>(q - start)};
    pos = q + 1;
    return true;
}

void Reader::decodeString(std::string& out) {
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(pos + 1);
    const auto* e = reinterpret_cast<const unsigned char*>(end);
    for (;;) {
        // Copies stretches of plain ASCII in one append; only the byte that ends a run needs
        // special treatment.
        const unsigned char* run = p;
        while (*p != '"' && *p != '\\' && *p < 0x80) ++p;
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        const unsigned char c = *p;
        if (c == '"') {
            ++p;
            break;
        }
        if (c == '\\') {
            const unsigned char esc = p[1];
            p += 2;
            switch (esc) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto u4 = [](const unsigned char* h) {
                    return static_cast<char32_t>((base::HexValue(h[0]) << 12) | (base::HexValue(h[1]) << 8) |
                                                 (base::HexValue(h[2]) << 4) | base::HexValue(h[3]));
                };
                char32_t r = u4(p);
                p += 4;
                if (r >= 0xD800 && r <= 0xDFFF) {
                    // A high surrogate with its low partner makes one code
                    // point; any other surrogate is replaced.
                    if (r <= 0xDBFF && e - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                        const char32_t low = u4(p + 2);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
                            p += 6;
                        } else {
                            r = base::ReplacementChar;
                        }
                    } else {
                        r = base::ReplacementChar;
                    }
                }
                base::AppendRune(out, r);
                break;
            }
            default: out += static_cast<char>(esc); break;  // " \ /
            }
            continue;
        }
        const std::size_t n = base::Utf8Length(p, e);
        if (n == 0) {
            // Steps over one byte only, so each undecodable byte yields its own replacement
            // character and a valid sequence after it is still found.
            base::AppendRune(out, base::ReplacementChar);
            ++p;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        }
    }
    pos = reinterpret_cast<const char*>(p);
}

void Reader::String(std::string& out) {
    std::string_view plain;
    if (plainString(plain)) {
        out.assign(plain);
        return;
    }
    decodeString(out);
}

// The result points either into the input or into `scratch`, so it must be used before `scratch`
// is changed or reused.
std::string_view Reader::StringView(std::string& scratch) {
    std::string_view plain;
    if (plainString(plain)) return plain;
    decodeString(scratch);
    return scratch;
}

bool Reader::NextKey(std::string_view& key, std::string& scratch) {
    char c = Peek();
    // A comma is present before every key but the first, so one call handles both positions. The
    // scanner has already ruled out misplaced commas.
    if (c == ',') {
        ++pos;
        c = Peek();
    }
    if (c == '}') {
        ++pos;
        return false;
    }
    // Recorded before StringView moves `pos`, so it marks the key's opening quote.
    keyStart = pos;
    key = StringView(scratch);
    (void)Peek();
    ++pos;  // colon
    return true;
}

// Only moves to the next element and leaves its value unread; the caller must read or skip that
// value before calling again.
bool Reader::NextElement() noexcept {
    char c = Peek();
    if (c == ',') {
        ++pos;
        c = Peek();
    }
    if (c == ']') {
        ++pos;
        return false;
    }
    return true;
}

void Reader::skipString() noexcept {
    ++pos;
    for (;;) {
        const void* hit = std::memchr(pos, '"', static_cast<std::size_t>(end - pos));
        const char* q = static_cast<const char*>(hit);
        // The quote ends the string unless an odd number of backslashes
        // precede it.
        std::size_t slashes = 0;
        // In "a\"" the first inner quote has one backslash before it and is passed over, while in
        // "a\\" there are two, which form an escaped backslash, so the quote closes the string.
        // Stopping at `pos` keeps the count inside the part not yet searched.
        for (const char* b = q; b != pos && b[-1] == '\\'; --b) ++slashes;
        pos = q + 1;
        if (slashes % 2 == 0) return;
    }
}

void Reader::SkipValue() noexcept {
    const char c = Peek();
    if (c == '"') {
        skipString();
        return;
    }
    if (c != '{' && c != '[') {
        while (pos != end && *pos != ',' && *pos != '}' && *pos != ']' && !isSpace(static_cast<unsigned char>(*pos)))
            ++pos;
        return;
    }
    // One counter serves both bracket kinds because the scanner has already checked that they pair
    // up. The first byte is an opening bracket, so the depth is at least 1 before the loop
    // condition is first tested.
    std::size_t depth = 0;
    do {
        const char b = *pos;
        if (b == '"') {
            // Strings are skipped whole so that brackets inside them are not counted.
            skipString();
            continue;
        }
        if (b == '{' || b == '[') ++depth;
        if (b == '}' || b == ']') --depth;
        ++pos;
    } while (depth > 0);
}

}  // namespace detail
}  // namespace json
