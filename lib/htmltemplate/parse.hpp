// Internal: parsing a template set and the UTF-8 helpers shared by the
// escaper and the executor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "htmltemplate/ast.hpp"

namespace htmltemplate::detail {

/// Parses `set.Source` into `set.Trees` (the main tree named `set.FileName`).
[[nodiscard]] base::Status ParseInto(Set& set);

/// Decodes the rune at `s[i]`; returns its length, or 0 for an invalid
/// sequence (then `rune` is U+FFFD and one byte should be skipped).
std::size_t DecodeRune(std::string_view s, std::size_t i, std::uint32_t& rune);

/// Appends `r` as UTF-8.
void AppendRune(std::string& out, std::uint32_t r);

/// Contextual escaping of every tree reachable from the main one.
[[nodiscard]] base::Status Escape(Set& set);

}  // namespace htmltemplate::detail
