// Hexadecimal digits: reading one and writing numbers with a fixed count of
// them, in lower or upper case.
#pragma once

#include <cstdint>
#include <string>

namespace base {

enum class HexCase : std::uint8_t { Lower, Upper };

/// The value of the hexadecimal digit `c` of either case, or -1.
[[nodiscard]] constexpr int HexValue(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
[[nodiscard]] constexpr int HexValue(char c) noexcept { return HexValue(static_cast<unsigned char>(c)); }

/// The digit for the low four bits of `v`.
[[nodiscard]] constexpr char HexDigit(std::uint32_t v, HexCase letters = HexCase::Lower) noexcept {
    return (letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF")[v & 0xF];
}

/// Appends the low `digits` hexadecimal digits of `v`, most significant
/// first ("%02x" of a byte is `AppendHex(out, b, 2)`).
inline void AppendHex(std::string& out, std::uint32_t v, int digits, HexCase letters = HexCase::Lower) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(HexDigit(v >> shift, letters));
}

}  // namespace base
