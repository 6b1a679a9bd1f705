// Internal: parsing the source of a template set into its trees.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "htmltemplate/detail/ast.hpp"

namespace htmltemplate::detail {

/// Parses `source`, the text of the file `fileName`, into `set.Trees`: its
/// main tree named `fileName` and one per define or block. Errors read
/// "template: FILE:LINE: ...". `source` must live as long as `set`.
[[nodiscard]] base::Status ParseInto(Set& set, const std::string& source, const std::string& fileName);

/// The text constants given as first argument to the function `name` in
/// every tree of `set`, each once.
[[nodiscard]] std::vector<std::string> FirstArguments(const Set& set, std::string_view name);

}  // namespace htmltemplate::detail
