// A template engine with contextual HTML escaping. The language is the one
// operators know from Go templates (Helm, Hugo, alert rules): text with
// {{ actions }}, field paths, pipelines, if/range/with, define/template/block
// and the usual built-in functions. Every value an action prints is escaped
// for the place of the document it lands in (text, attribute, URL, script,
// style), decided once, when the parsed template is escaped.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "htmltemplate/value.hpp"

namespace htmltemplate {

/// The largest template file `ParseFile` reads unless told otherwise.
inline constexpr std::size_t DefaultMaxFileBytes = std::size_t{1} << 20;

namespace detail {
struct Set;
}

class Template;

/// A parsed template whose contextual escaping is still to be done, for a
/// caller that reports parse errors and escaping errors at different steps.
class ParsedTemplate {
public:
    /// Parses `text` as the template `name`. Errors name the template and
    /// the line: "template: NAME:LINE: ...".
    [[nodiscard]] static base::Result<ParsedTemplate> Parse(std::string name, std::string text);

    /// Reads the file at `path` and parses it, named by the file's base name.
    /// A file that cannot be read fails with "open PATH: CAUSE" or "read
    /// PATH: CAUSE"; one that is not a regular file (after following links)
    /// or is larger than `maxBytes` is refused unread ("read PATH: not a
    /// regular file", "read PATH: file is larger than N bytes").
    [[nodiscard]] static base::Result<ParsedTemplate> ParseFile(const std::string& path,
                                                                std::size_t maxBytes = DefaultMaxFileBytes);

    /// Escapes the template for the contexts its actions land in, which
    /// makes it ready to execute. Errors read "html/template:NAME:LINE: ..."
    /// (for example branches of an {{if}} that end in different contexts).
    [[nodiscard]] base::Result<Template> Escape() &&;

    /// The template's name.
    [[nodiscard]] const std::string& Name() const;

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
    [[nodiscard]] static base::Result<Template> Parse(std::string name, std::string text);

    /// Reads the file at `path`, parses it and escapes it, as
    /// `ParsedTemplate::ParseFile` and `ParsedTemplate::Escape` do.
    [[nodiscard]] static base::Result<Template> ParseFile(const std::string& path,
                                                          std::size_t maxBytes = DefaultMaxFileBytes);

    /// Executes the template with `data` as dot, appending to `out`. On
    /// failure `out` may hold a partial result.
    [[nodiscard]] base::Status Execute(std::string& out, const Value& data) const;

    /// The template's name.
    [[nodiscard]] const std::string& Name() const;

    Template(Template&&) noexcept;
    Template& operator=(Template&&) noexcept;
    ~Template();

private:
    friend class ParsedTemplate;
    explicit Template(std::unique_ptr<detail::Set> s);
    std::unique_ptr<detail::Set> set;
};

}  // namespace htmltemplate
