// Internal: the contextual escaping of a parsed template set.
#pragma once

#include "base/error.hpp"
#include "htmltemplate/detail/ast.hpp"

namespace htmltemplate::detail {

/// Escapes every tree reachable from the main one for the contexts its
/// actions land in: escapers are attached to actions, template text is
/// rewritten where needed, and a template called in another context gets
/// its own copy. Errors read "html/template:NAME:LINE: ...".
[[nodiscard]] base::Status Escape(Set& set);

}  // namespace htmltemplate::detail
