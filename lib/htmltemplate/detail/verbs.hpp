// Internal: Go's fmt for one operand, beneath printf's driver: the flags
// of a verb, padding, texts, quoted strings and runes, and integers in
// every base, each write checked against a byte limit first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace htmltemplate::detail {

inline constexpr std::string_view LowerDigits = "0123456789abcdefx";
inline constexpr std::string_view UpperDigits = "0123456789ABCDEFX";

/// The flags, width and precision of one verb.
struct Flags {
    bool widPresent = false, precPresent = false;
    bool minus = false, plus = false, sharp = false, space = false, zero = false;
    bool plusV = false, sharpV = false;  // %+v, %#v
    std::int64_t wid = 0, prec = 0;
};

/// Writes formatted operands into a text, never past a limit: once a write
/// would pass it, nothing more is written and `Full` is true.
class Formatter {
public:
    Formatter(std::string& o, std::size_t l) : out(o), limit(l) {}

    [[nodiscard]] bool Full() const { return full; }

protected:
    bool room(std::size_t n);
    void write(std::string_view s);
    void writeRune(char32_t r);
    void writePadding(std::int64_t n);
    void pad(std::string_view b);
    std::string_view truncate(std::string_view s) const;
    void fmtS(std::string_view s);
    void fmtQ(std::string_view s);
    void fmtSx(std::string_view s, std::string_view digits);
    void fmtInteger(std::uint64_t u, unsigned base, bool isSigned, char32_t verb, std::string_view digits);
    void fmtUnicode(std::uint64_t u);
    void fmtC(std::uint64_t c);
    void fmtQc(std::uint64_t c);
    void fmt0x64(std::uint64_t v, bool leading0x);

    std::string& out;
    std::size_t limit;
    bool full = false;
    Flags f;
};

}  // namespace htmltemplate::detail
