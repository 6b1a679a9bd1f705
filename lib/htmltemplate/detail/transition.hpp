// Internal: how template text moves the escaper's context.
#pragma once

#include <cstddef>
#include <string_view>

#include "htmltemplate/detail/context.hpp"

namespace htmltemplate::detail {

/// A context and how much of the text it was reached after.
struct Step {
    Context c;
    std::size_t n;
};

/// The context after the longest prefix of `s` that one rule covers, from
/// the context `c`, and that prefix's length. Errors go to `report` and give
/// the error context.
[[nodiscard]] Step ContextAfterText(Context c, std::string_view s, Report& report);

}  // namespace htmltemplate::detail
