// Internal: parsing the source of a template set into its trees.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "htmltemplate/detail/ast.hpp"

namespace htmltemplate::detail {

/// Parses `set.Source` into `set.Trees`: the main tree named `set.FileName`
/// and one per define or block. Errors read "template: NAME:LINE: ...".
[[nodiscard]] base::Status ParseInto(Set& set);

/// The text constants given as first argument to the function `name` in
/// every tree of `set`, each once.
[[nodiscard]] std::vector<std::string> FirstArguments(const Set& set, std::string_view name);

}  // namespace htmltemplate::detail
