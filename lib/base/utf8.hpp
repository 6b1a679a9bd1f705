// UTF-8 sequence checks shared by the decoders and the quoting helpers.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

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

}  // namespace base
