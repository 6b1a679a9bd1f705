// Internal: the built-in functions by name, and calling them.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "htmltemplate/detail/ast.hpp"
#include "htmltemplate/functions.hpp"
#include "htmltemplate/value.hpp"

namespace htmltemplate::detail {

/// A function's result, or the message of its failure ("error calling
/// index: index out of range: 3"), which the executor reports where the
/// call stands.
using FuncResult = htmltemplate::FuncResult;

/// A function added by `AddFunction`; entries are never freed, so a
/// template keeps the one it was parsed with.
struct AddedFunction {
    std::string Name;
    AddedCall Call;
};

/// The added function named `name`, or null.
[[nodiscard]] const AddedFunction* FindAdded(std::string_view name);

/// Calls an added function; a text longer than `limit` bytes fails as the
/// built-ins' do.
[[nodiscard]] FuncResult CallAdded(const AddedFunction& f, std::span<const Value> argv, std::size_t limit);

/// The function named `name` (escapers included), or Func::None.
[[nodiscard]] Func LookupFunc(std::string_view name);
[[nodiscard]] std::string_view FuncName(Func f);
/// True for the escapers the contextual escaper adds, which templates
/// cannot name.
[[nodiscard]] bool IsEscaper(Func f);

/// Calls `f` (any function but and and or) with its evaluated arguments. A
/// function whose text would exceed `limit` bytes fails ("error calling
/// printf: result exceeds the output limit of N bytes") without making it.
/// `locale` is the tag `date` writes in (empty: English, as Go's layouts).
[[nodiscard]] FuncResult CallBuiltin(Func f, std::span<const Value> argv, std::size_t limit,
                                     std::string_view locale = {});

/// True for the functions whose result is a text they make (rather than a
/// part of their arguments).
[[nodiscard]] bool MakesText(Func f);

}  // namespace htmltemplate::detail
