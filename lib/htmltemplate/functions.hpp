// Functions a template is given beside the built-in ones, and the reader's
// locale in which the built-in date writes.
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

}  // namespace htmltemplate
