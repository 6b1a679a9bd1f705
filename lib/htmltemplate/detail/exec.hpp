// Internal: executing an escaped template set.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "htmltemplate/detail/ast.hpp"
#include "htmltemplate/value.hpp"

namespace htmltemplate::detail {

/// Executes the main template of `set` with `data` as dot, appending to
/// `out` at most `maxOutput` bytes. Errors read "template: NAME:LINE:
/// executing \"TEMPLATE\" at <ACTION>: ...".
[[nodiscard]] base::Status Execute(const Set& set, std::string& out, const Value& data, std::size_t maxOutput);

/// Executes the template `name` of `set` (the main one when empty) as plain
/// text, as if the set had never been escaped: values and template text are
/// written as they are, at most `maxOutput` bytes. Errors as `Execute`'s;
/// a name the set does not define fails with "template: no template
/// \"NAME\" associated with template \"FILE\"".
[[nodiscard]] base::Status ExecuteText(const Set& set, std::string_view name, std::string& out, const Value& data,
                                       std::size_t maxOutput);

}  // namespace htmltemplate::detail
