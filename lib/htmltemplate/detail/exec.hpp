// Internal: executing an escaped template set.
#pragma once

#include <string>

#include "base/error.hpp"
#include "htmltemplate/detail/ast.hpp"
#include "htmltemplate/value.hpp"

namespace htmltemplate::detail {

/// Executes the main template of `set` with `data` as dot, appending to
/// `out` at most `maxOutput` bytes. Errors read "template: NAME:LINE:
/// executing \"TEMPLATE\" at <ACTION>: ...".
[[nodiscard]] base::Status Execute(const Set& set, std::string& out, const Value& data, std::size_t maxOutput);

}  // namespace htmltemplate::detail
