// Functions templates may call beside the built-in ones: the functions a
// template is given when it is parsed (with the reader's locale in which the
// built-in date writes), and those a program adds for every template, as
// Go's template.FuncMap does. Their arguments come evaluated, their result
// is a value like any other (escaped where the action lands).
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "htmltemplate/value.hpp"

namespace htmltemplate {

/// A function's result, or the text of its failure, which the executor
/// reports where the call stands ("error calling NAME: TEXT").
using FuncResult = std::expected<Value, std::string>;
using FunctionResult = FuncResult;

/// A function templates call by name: its evaluated arguments, and the most
/// bytes a text it makes may have.
using Function = std::function<FuncResult(std::span<const Value> args, std::size_t limit)>;

/// The functions a template is parsed with beside the built-in ones (one of
/// the same name replaces the built-in), and the locale of the built-in
/// `date`. A template keeps a pointer to its `Functions`: they must outlive
/// it and not change while it executes.
class Functions {
public:
    /// Adds (or replaces) the function `name`.
    void Add(std::string name, Function function) { functions[std::move(name)] = std::move(function); }
    /// The function `name`, or null.
    [[nodiscard]] const Function* Find(std::string_view name) const {
        const auto it = functions.find(name);
        return it == functions.end() ? nullptr : &it->second;
    }

    /// The BCP 47 tag ("de-AT") whose month and day names `date` writes,
    /// and in which it formats a "skeleton:" layout. Empty: the English
    /// names of Go's layouts.
    std::string Locale;

private:
    std::map<std::string, Function, std::less<>> functions;
};

/// A function a program adds for every template; it may be called from any
/// thread that executes a template.
using AddedCall = std::function<FunctionResult(std::span<const Value> args)>;

/// Adds `f` as `name` for the templates parsed from now on; a later call for
/// the same name replaces it for them. A built-in function's name is not
/// replaced: returns false and adds nothing.
bool AddFunction(std::string name, AddedCall f);

/// Makes `name`, an IANA time zone ("Europe/Berlin"), the zone `date`
/// writes in when a template gives none; empty: the process's local zone,
/// as before. False, changing nothing, for a zone the system's zone
/// database does not know.
bool SetTimeZone(std::string_view name);

/// True when the system's zone database knows the IANA zone `name`.
[[nodiscard]] bool KnownTimeZone(std::string_view name);

}  // namespace htmltemplate
