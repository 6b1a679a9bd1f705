// Templates as the handler reads, parses and executes them.
#include "tool/preview.hpp"

#include <cctype>
#include <vector>

#include <fmt/format.h>

namespace tool {
namespace {

std::string_view baseName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

handler::Kind HandlerKind(const Kind& kind) {
    auto sample = Decode(kind.CompleteBody);
    if (!sample) return {};
    return handler::ChooseKind(kind.RoutingKey, *sample);
}

std::string TemplatePath(const Kind& kind) { return std::string(HandlerKind(kind).TemplatePath); }

std::string Shown(std::string_view path) {
    while (path.starts_with("./")) path.remove_prefix(2);
    return std::string(path);
}

std::string Locate(std::string_view path, std::string_view text) {
    std::string where = Shown(path);
    // The engine names the template by the file's base name, then the line:
    // "template: success.html:7: ..." or "html/template:success.html:7: ...".
    const std::string name = std::string(baseName(path)) + ":";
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

std::string Locate(const handler::Kind& kind, std::string_view text) {
    // Every such text names its file before anything else it quotes:
    // "open ./templates/success.txt: ...", "template: success.txt:3: ...",
    // "template: layout.html:4: ..." for a shared file.
    std::vector<std::string> paths{std::string(kind.TemplatePath)};
    if (!kind.TextPath.empty()) paths.emplace_back(kind.TextPath);
    for (const std::string_view extension : {".html", ".txt"})
        if (auto shared = handler::SharedFiles(extension)) paths.insert(paths.end(), shared->begin(), shared->end());
    std::string_view best = kind.TemplatePath;
    std::size_t first = std::string_view::npos;
    for (const std::string& path : paths) {
        const std::size_t at = text.find(fmt::format("{}:", baseName(path)));
        if (at < first) {
            first = at;
            best = path;
        }
    }
    return Locate(best, text);
}

base::Result<model::AlertData> Decode(std::string_view body) {
    model::AlertData message;
    if (auto st = rabbit::UnmarshalMessage(body, message); !st) return base::Fail(std::move(st.error()));
    return message;
}

}  // namespace tool
