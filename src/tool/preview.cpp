// Templates as the handler reads, parses and executes them.
#include "tool/preview.hpp"

#include <cctype>

#include "handler/handler.hpp"
#include "htmltemplate/data.hpp"
#include "model/limits.hpp"

namespace tool {

std::string TemplatePath(const Kind& kind) {
    auto sample = Decode(kind.CompleteBody);
    if (!sample) return {};
    return std::string(handler::ChooseKind(kind.RoutingKey, *sample).TemplatePath);
}

std::string Shown(std::string_view path) {
    while (path.starts_with("./")) path.remove_prefix(2);
    return std::string(path);
}

std::string Locate(std::string_view path, std::string_view text) {
    std::string where = Shown(path);
    // The engine names the template by the file's base name, then the line:
    // "template: success.html:7: ..." or "html/template:success.html:7: ...".
    const std::size_t slash = path.rfind('/');
    const std::string name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1)) + ":";
    for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        std::size_t end = at + name.size();
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
        if (end > at + name.size()) {
            where += ":";
            where += text.substr(at + name.size(), end - at - name.size());
            break;
        }
    }
    where += ": ";
    where += text;
    return where;
}

base::Result<model::Alert> Decode(std::string_view body) {
    model::Alert message;
    if (auto st = rabbit::UnmarshalMessage(body, message); !st) return base::Fail(std::move(st.error()));
    return message;
}

base::Result<std::string> Render(const htmltemplate::Template& tmpl, const model::Alert& message) {
    std::string out;
    if (auto st = tmpl.Execute(out, htmltemplate::ValueOf(message), {.MaxOutput = model::MaxRenderedBytes}); !st)
        return base::Fail(std::move(st.error()));
    return out;
}

}  // namespace tool
