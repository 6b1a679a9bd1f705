// Internal: the text work behind the template functions printf, date and
// visible.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "htmltemplate/value.hpp"

namespace htmltemplate::detail {

/// Appends `args` formatted by `format` as Go's fmt.Sprintf does for the
/// values templates hold (verbs v, s, d, x, X, q, t with flags, width and
/// precision; "%!d(string=x)", "%!d(MISSING)" and "%!(EXTRA ...)" for misfits).
void Printf(std::string_view format, std::span<const Value> args, std::string& out);

/// Appends the instant `seconds` after the Unix epoch, in the process's local
/// time zone, written by Go's reference layout ("Mon Jan 2 15:04:05 MST 2006").
void FormatTime(std::string_view layout, std::int64_t seconds, std::string& out);

/// Appends `in` with every invisible or text-reordering character written as
/// "[U+XXXX]"; an invalid UTF-8 byte becomes U+FFFD.
void AppendVisible(std::string_view in, std::string& out);

/// True for the characters AppendVisible writes as code points.
[[nodiscard]] bool IsHiddenRune(char32_t r) noexcept;

}  // namespace htmltemplate::detail
