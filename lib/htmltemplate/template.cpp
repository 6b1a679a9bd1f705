// The public face of the engine: parsing a template (from text or a file),
// escaping it, and executing it.
#include "htmltemplate/template.hpp"

#include "base/file.hpp"
#include "htmltemplate/detail/ast.hpp"
#include "htmltemplate/detail/escape.hpp"
#include "htmltemplate/detail/exec.hpp"
#include "htmltemplate/detail/parse.hpp"

namespace htmltemplate {

Template::Template(std::unique_ptr<detail::Set> s) : set(std::move(s)) {}
// The moves and the destructor are defaulted here, not in the header, because the header only
// declares detail::Set, and unique_ptr needs the complete type to delete it.
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;
Template::~Template() = default;

const std::string& Template::Name() const { return set->FileName; }

base::Result<Template> Template::Parse(std::string name, std::string text, const Functions* funcs) {
    auto parsed = ParsedTemplate::Parse(std::move(name), std::move(text), funcs);
    if (!parsed) return base::Fail(std::move(parsed.error()));
    // Escape can only be called on an rvalue: the move hands the set from the parsed template to
    // the finished one, without copying the trees.
    return std::move(*parsed).Escape();
}

base::Result<Template> Template::ParseFile(const std::string& path, std::size_t maxBytes, const Functions* funcs) {
    auto parsed = ParsedTemplate::ParseFile(path, maxBytes, funcs);
    if (!parsed) return base::Fail(std::move(parsed.error()));
    return std::move(*parsed).Escape();
}

ParsedTemplate::ParsedTemplate(std::unique_ptr<detail::Set> s) : set(std::move(s)) {}
ParsedTemplate::ParsedTemplate(ParsedTemplate&&) noexcept = default;
ParsedTemplate& ParsedTemplate::operator=(ParsedTemplate&&) noexcept = default;
ParsedTemplate::~ParsedTemplate() = default;

const std::string& ParsedTemplate::Name() const { return set->FileName; }

base::Result<ParsedTemplate> ParsedTemplate::Parse(std::string name, std::string text, const Functions* funcs) {
    auto s = std::make_unique<detail::Set>();
    // The set keeps the bare pointer and does not own the functions, so they must stay alive for
    // as long as the set uses them.
    s->Funcs = funcs;
    s->Source = std::make_unique<std::string>(std::move(text));
    s->FileName = std::move(name);
    // Parses the set's own text, since the arguments have been moved from by now. On failure the
    // set goes away with everything parsed so far.
    if (auto st = detail::ParseInto(*s, *s->Source, s->FileName); !st) return base::Fail(std::move(st.error()));
    return ParsedTemplate(std::move(s));
}

namespace {

// Gives "page.html" for "mail/page.html", and the path itself when it has no slash. Only '/'
// separates.
std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Result<ParsedTemplate> ParsedTemplate::ParseFiles(const std::string& path, std::span<const std::string> shared,
                                                        std::size_t maxBytes, const Functions* funcs) {
    // The main file is read first but parsed last, so an unreadable one fails before any shared
    // file is opened.
    auto text = base::ReadFile(path, maxBytes);
    if (!text) return base::Fail(std::move(text.error()));
    auto s = std::make_unique<detail::Set>();
    s->Funcs = funcs;
    s->Source = std::make_unique<std::string>(std::move(*text));
    s->FileName = baseName(path);
    // The shared files first, so that the main file's definitions replace
    // theirs ({{block}} defaults).
    for (const std::string& file : shared) {
        auto more = base::ReadFile(file, maxBytes);
        if (!more) return base::Fail(std::move(more.error()));
        // Each shared text gets its own heap string owned by the set, so `source` stays put when
        // further files are added.
        const std::string& source = *s->MoreSources.emplace_back(std::make_unique<std::string>(std::move(*more)));
        // Passes the shared file's own base name, while the set keeps the main file's; errors can
        // so name the file they come from.
        if (auto st = detail::ParseInto(*s, source, baseName(file)); !st) return base::Fail(std::move(st.error()));
    }
    if (auto st = detail::ParseInto(*s, *s->Source, s->FileName); !st) return base::Fail(std::move(st.error()));
    return ParsedTemplate(std::move(s));
}

base::Result<ParsedTemplate> ParsedTemplate::ParseFile(const std::string& path, std::size_t maxBytes,
                                                       const Functions* funcs) {
    auto text = base::ReadFile(path, maxBytes);
    if (!text) return base::Fail(std::move(text.error()));
    return Parse(baseName(path), std::move(*text), funcs);
}

// On success the set has moved into the Template and this object holds a null pointer, so it must
// not be used again, not even for Name().
base::Result<Template> ParsedTemplate::Escape() && {
    if (auto st = detail::Escape(*set); !st) return base::Fail(std::move(st.error()));
    return Template(std::move(set));
}

base::Status Template::Execute(std::string& out, const Value& data, const ExecLimits& limits) const {
    return detail::Execute(*set, out, data, limits.MaxOutput);
}

// Looks among the trees of the whole set, so templates that came from shared files count as well.
bool Template::Defines(std::string_view name) const { return set->Trees.contains(name); }

base::Status Template::ExecuteText(std::string& out, const Value& data, std::string_view name,
                                  const ExecLimits& limits) const {
    return detail::ExecuteText(*set, name, out, data, limits.MaxOutput);
}

bool ParsedTemplate::Defines(std::string_view name) const { return set->Trees.contains(name); }

std::vector<std::string> ParsedTemplate::FirstArguments(std::string_view name) const {
    return detail::FirstArguments(*set, name);
}

// Runs on the set as parsed, with no need for Escape first; Execute, in contrast, exists only on
// Template, which is reached through Escape.
base::Status ParsedTemplate::ExecuteText(std::string& out, const Value& data, std::string_view name,
                                        const ExecLimits& limits) const {
    return detail::ExecuteText(*set, name, out, data, limits.MaxOutput);
}

}  // namespace htmltemplate
