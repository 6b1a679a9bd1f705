// UTF-8 sequences: the well-formedness check, decoding and encoding shared by
// the decoders, the escapers and the quoting helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

/// The code point that stands for input that is not UTF-8.
inline constexpr char32_t ReplacementChar = 0xFFFD;

/// Length of the well-formed UTF-8 sequence that starts at `p` (RFC 3629:
/// no overlong forms, no surrogates, nothing above U+10FFFF), or 0 when none
/// does. `p` must be before `end`.
[[nodiscard]] inline std::size_t Utf8Length(const unsigned char* p, const unsigned char* end) noexcept {
    const unsigned char c = *p;
    if (c < 0x80) return 1;
    const auto avail = static_cast<std::size_t>(end - p);
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < avail && p[i] >= lo && p[i] <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

/// The same for the sequence at `text[i]` (`i` < `text.size()`).
[[nodiscard]] inline std::size_t Utf8Length(std::string_view text, std::size_t i) noexcept {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    return Utf8Length(data + i, data + text.size());
}

/// The code point of the `n`-byte sequence at `p`, which `Utf8Length` found
/// well-formed.
[[nodiscard]] inline char32_t Utf8Value(const unsigned char* p, std::size_t n) noexcept {
    switch (n) {
    case 1: return p[0];
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
        return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
               (p[3] & 0x3F);
    }
}

/// Decodes the character at `text[i]` (`i` < `text.size()`): its length, or
/// 0 when no well-formed sequence starts there; `rune` is then U+FFFD and the
/// caller moves on by one byte.
[[nodiscard]] inline std::size_t DecodeRune(std::string_view text, std::size_t i, char32_t& rune) noexcept {
    const std::size_t n = Utf8Length(text, i);
    rune = n == 0 ? ReplacementChar : Utf8Value(reinterpret_cast<const unsigned char*>(text.data()) + i, n);
    return n;
}

/// Appends the code point `r` (at most U+10FFFF) in UTF-8.
inline void AppendRune(std::string& out, char32_t r) {
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
}

}  // namespace base
