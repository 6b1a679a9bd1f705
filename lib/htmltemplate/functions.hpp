// Functions a program adds to the template language beside the built-in
// ones, as Go's template.FuncMap does: a template parsed afterwards may call
// them by name; their arguments come evaluated, their result is a value
// like any other (escaped where the action lands).
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "htmltemplate/value.hpp"

namespace htmltemplate {

/// A function's result, or the text of its failure, which the execution
/// reports where the call stands: "error calling NAME: TEXT".
using FunctionResult = std::expected<Value, std::string>;

/// A function offered to templates; it may be called from any thread that
/// executes a template.
using Function = std::function<FunctionResult(std::span<const Value> args)>;

/// Adds `f` as `name` for the templates parsed from now on; a later call for
/// the same name replaces it for them. A built-in function's name is not
/// replaced: returns false and adds nothing.
bool AddFunction(std::string name, Function f);

/// Makes `name`, an IANA time zone ("Europe/Berlin"), the zone `date`
/// writes in when a template gives none; empty: the process's local zone,
/// as before. False, changing nothing, for a zone the system's zone
/// database does not know.
bool SetTimeZone(std::string_view name);

/// True when the system's zone database knows the IANA zone `name`.
[[nodiscard]] bool KnownTimeZone(std::string_view name);

}  // namespace htmltemplate
