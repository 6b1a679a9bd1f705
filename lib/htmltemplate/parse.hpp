// Internal: parsing a template set, and its contextual escaping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "htmltemplate/ast.hpp"

namespace htmltemplate::detail {

/// Parses `set.Source` into `set.Trees` (the main tree named `set.FileName`).
[[nodiscard]] base::Status ParseInto(Set& set);

/// Contextual escaping of every tree reachable from the main one.
[[nodiscard]] base::Status Escape(Set& set);

}  // namespace htmltemplate::detail
