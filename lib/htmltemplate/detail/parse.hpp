// Internal: parsing the source of a template set into its trees.
#pragma once

#include "base/error.hpp"
#include "htmltemplate/detail/ast.hpp"

namespace htmltemplate::detail {

/// Parses `set.Source` into `set.Trees`: the main tree named `set.FileName`
/// and one per define or block. Errors read "template: NAME:LINE: ...".
[[nodiscard]] base::Status ParseInto(Set& set);

}  // namespace htmltemplate::detail
