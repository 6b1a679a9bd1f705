// A template engine with contextual HTML escaping. The language is the one
// operators know from Go templates (Helm, Hugo, alert rules): text with
// {{ actions }}, field paths, pipelines, if/range/with, define/template/block
// and the usual built-in functions. Every value an action prints is escaped
// for the place of the document it lands in (text, attribute, URL, script,
// style), decided once, when the parsed template is escaped.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "htmltemplate/functions.hpp"
#include "htmltemplate/value.hpp"

namespace htmltemplate {

/// The largest template file `ParseFile` reads unless told otherwise.
inline constexpr std::size_t DefaultMaxFileBytes = std::size_t{1} << 20;

namespace detail {
struct Set;
}

class Template;

/// The most bytes one execution writes unless told otherwise: a rendered
/// alert is a few kilobytes.
inline constexpr std::size_t DefaultMaxOutput = std::size_t{4} << 20;

/// The bounds of one execution.
struct ExecLimits {
    /// The most bytes the execution may append to its output. Past it the
    /// execution fails ("template: NAME:LINE: executing \"NAME\" at
    /// <ACTION>: output exceeds the limit of N bytes"), and the text that
    /// functions make in one execution (printf, print, html, ...) may total
    /// at most eight times as much; no single function call makes more
    /// than this many bytes.
    std::size_t MaxOutput = DefaultMaxOutput;
};

/// A parsed template whose contextual escaping is still to be done, for a
/// caller that reports parse errors and escaping errors at different steps.
class ParsedTemplate {
public:
    /// Parses `text` as the template `name`, with the functions `funcs`
    /// (when given) beside the built-in ones. Errors name the template and
    /// the line: "template: NAME:LINE: ...".
    [[nodiscard]] static base::Result<ParsedTemplate> Parse(std::string name, std::string text,
                                                            const Functions* funcs = nullptr);

    /// Reads the file at `path` and parses it, named by the file's base name.
    /// A file that cannot be read fails with "open PATH: CAUSE" or "read
    /// PATH: CAUSE"; one that is not a regular file (after following links)
    /// or is larger than `maxBytes` is refused unread ("read PATH: not a
    /// regular file", "read PATH: file is larger than N bytes").
    [[nodiscard]] static base::Result<ParsedTemplate> ParseFile(const std::string& path,
                                                                std::size_t maxBytes = DefaultMaxFileBytes,
                                                                const Functions* funcs = nullptr);

    /// Reads the file at `path` and each of `shared` and parses them into one
    /// set named by `path`'s base name, whose main template is `path`'s: it
    /// can call the templates the shared files define, and its own
    /// definitions replace theirs (a shared {{block}} is a default). Each
    /// file is read as `ParseFile` reads it; errors name the file they are
    /// in ("template: layout.html:4: ..."). `funcs` as for `Parse`.
    [[nodiscard]] static base::Result<ParsedTemplate> ParseFiles(const std::string& path,
                                                                 std::span<const std::string> shared,
                                                                 std::size_t maxBytes = DefaultMaxFileBytes,
                                                                 const Functions* funcs = nullptr);

    /// Escapes the template for the contexts its actions land in, which
    /// makes it ready to execute. Errors read "html/template:NAME:LINE: ..."
    /// (for example branches of an {{if}} that end in different contexts).
    [[nodiscard]] base::Result<Template> Escape() &&;

    /// The template's name.
    [[nodiscard]] const std::string& Name() const;

    /// True when the file defines a template `name` ({{define}} or {{block}}).
    [[nodiscard]] bool Defines(std::string_view name) const;

    /// The text constants given as first argument to the function `name`
    /// anywhere in the file, each once:
    /// {{msg "subject.new"}} gives "subject.new".
    [[nodiscard]] std::vector<std::string> FirstArguments(std::string_view name) const;

    /// Executes the template `name` (the file's main template when empty) as
    /// plain text, with the semantics of Go's text/template: no value and no
    /// text is escaped, within `limits`. Errors as `Template::Execute`'s.
    [[nodiscard]] base::Status ExecuteText(std::string& out, const Value& data, std::string_view name = {},
                                           const ExecLimits& limits = {}) const;

    ParsedTemplate(ParsedTemplate&&) noexcept;
    ParsedTemplate& operator=(ParsedTemplate&&) noexcept;
    ~ParsedTemplate();

private:
    explicit ParsedTemplate(std::unique_ptr<detail::Set> s);
    std::unique_ptr<detail::Set> set;
};

/// A parsed and escaped template, ready to execute any number of times.
class Template {
public:
    /// Parses `text` as the template `name` and escapes it: the errors of
    /// `ParsedTemplate::Parse`, then those of `ParsedTemplate::Escape`.
    [[nodiscard]] static base::Result<Template> Parse(std::string name, std::string text,
                                                      const Functions* funcs = nullptr);

    /// Reads the file at `path`, parses it and escapes it, as
    /// `ParsedTemplate::ParseFile` and `ParsedTemplate::Escape` do.
    [[nodiscard]] static base::Result<Template> ParseFile(const std::string& path,
                                                          std::size_t maxBytes = DefaultMaxFileBytes,
                                                          const Functions* funcs = nullptr);

    /// Executes the template with `data` as dot, appending to `out` within
    /// `limits`. On failure `out` may hold a partial result.
    [[nodiscard]] base::Status Execute(std::string& out, const Value& data, const ExecLimits& limits = {}) const;

    /// The template's name.
    [[nodiscard]] const std::string& Name() const;

    /// True when the file defines a template `name` ({{define}} or {{block}}).
    [[nodiscard]] bool Defines(std::string_view name) const;

    /// Executes the template `name` (the main one when empty) as plain text,
    /// as `ParsedTemplate::ExecuteText` does: the escaping has no effect on
    /// it, so a template the HTML calls still prints its values unescaped.
    [[nodiscard]] base::Status ExecuteText(std::string& out, const Value& data, std::string_view name = {},
                                           const ExecLimits& limits = {}) const;

    Template(Template&&) noexcept;
    Template& operator=(Template&&) noexcept;
    ~Template();

private:
    friend class ParsedTemplate;
    explicit Template(std::unique_ptr<detail::Set> s);
    std::unique_ptr<detail::Set> set;
};

}  // namespace htmltemplate
