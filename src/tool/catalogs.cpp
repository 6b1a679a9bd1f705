// The catalogs of a working directory: the locales they give, and the
// findings of `check` about them.
#include "tool/catalogs.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/file.hpp"
#include "catalog/catalog.hpp"
#include "model/config.hpp"
#include "tool/preview.hpp"

namespace tool {
namespace {

// Lists the JSON files of the catalog directory, derives the locales from their names and checks
// their contents against each other and against the ids the templates use. The default tag comes
// from the configuration through `ReadPresentation` and `DefaultTag`, and is then passed to
// `CatalogLocales` and `CheckCatalogs`. Both of these scan the directory anew, so nothing is
// shared between calls. A `File` starts with its path and tag; only `CheckCatalogs` fills in the
// decoded catalog.
struct File {
    std::string Path;
    std::string Tag;  // the normalised tag of its name, or empty
    std::optional<catalog::Catalog> Read;
};

// Every *.json of the catalogs' directory, in name order.
std::vector<File> catalogFiles() {
    std::vector<File> files;
    std::error_code ec;
    // With `ec` given, a directory that is missing or cannot be opened yields no entries instead
    // of throwing, so having no catalogs is a normal case.
    for (const auto& entry : std::filesystem::directory_iterator(catalog::Directory, ec)) {
        if (entry.path().extension() != ".json") continue;
        const std::string stem = entry.path().stem().string();
        const auto tag = catalog::NormalizeTag(stem);
        // The tag is kept only when the stem already equals its normalised form. An empty tag
        // marks a misnamed file, which `CatalogLocales` leaves out and `CheckCatalogs` reports.
        files.push_back({catalog::PathOf(catalog::Directory, stem), tag && *tag == stem ? *tag : std::string(), {}});
    }
    // By name: "de" before "de-AT".
    const auto stem = [](const File& f) { return std::filesystem::path(f.Path).stem().string(); };
    // Directory order is unspecified, hence the sort. Comparing stems matters: in full paths '-'
    // sorts before '.', which would put "de-AT.json" ahead of "de.json".
    std::sort(files.begin(), files.end(), [&](const File& a, const File& b) { return stem(a) < stem(b); });
    return files;
}

}  // namespace

model::Presentation ReadPresentation() {
    auto config = model::UnmarshalConfig();
    if (!config || !config->Presentation) return {};
    return *config->Presentation;
}

std::string DefaultTag(const model::Presentation& presentation) {
    return catalog::NormalizeTag(presentation.DefaultLocale).value_or("en");
}

// The default tag is listed even without a file of its own, and its file is not added again. Files
// de, de-AT and en with the default "en" give en, de, de-AT.
std::vector<std::string> CatalogLocales(std::string_view defaultTag) {
    std::vector<std::string> tags{std::string(defaultTag)};
    for (const File& f : catalogFiles())
        if (!f.Tag.empty() && f.Tag != defaultTag) tags.push_back(f.Tag);
    return tags;
}

// Works in two passes: the first reads and decodes each file by itself, the second compares the
// decoded catalogs, so it needs the first one complete.
std::vector<std::string> CheckCatalogs(std::string_view defaultTag, const std::vector<UsedIds>& used) {
    std::vector<std::string> findings;
    std::vector<File> files = catalogFiles();
    // The pointers refer to catalogs inside `files`, which must not grow, shrink or be reordered
    // once this map is being filled.
    std::map<std::string, const catalog::Catalog*, std::less<>> byTag;
    for (File& f : files) {
        const std::string shown = Shown(f.Path);
        if (f.Tag.empty()) {
            const std::string stem = std::filesystem::path(f.Path).stem().string();
            const auto tag = catalog::NormalizeTag(stem);
            findings.push_back(tag ? fmt::format("{}: not named by its language tag as the service looks it up ({}.json)",
                                                 shown, *tag)
                                   : fmt::format("{}: \"{}\" is not a language tag", shown, stem));
            continue;
        }
        auto text = base::ReadFile(f.Path, catalog::MaxFileBytes);
        if (!text) {
            findings.push_back(fmt::format("{}: {}", shown, text.error().Text()));
            continue;
        }
        auto decoded = catalog::Catalog::Decode(*text);
        if (!decoded) {
            findings.push_back(fmt::format("{}: {}", shown, decoded.error().Text()));
            continue;
        }
        f.Read.emplace(std::move(*decoded));
        // A pattern that does not compile is reported, but its catalog still takes part in the
        // comparisons below, where only the presence of an id counts.
        for (const auto& [id, pattern] : f.Read->Entries())
            if (auto compiled = catalog::Compile(pattern, f.Tag); !compiled)
                findings.push_back(fmt::format("{}: message \"{}\": {}", shown, id, compiled.error().Text()));
        byTag.emplace(f.Tag, &*f.Read);
    }

    const std::string defaultFile = Shown(catalog::PathOf(catalog::Directory, defaultTag));
    const auto def = byTag.find(defaultTag);
    const bool anyUsed = std::any_of(used.begin(), used.end(), [](const UsedIds& u) { return !u.Ids.empty(); });
    if (def == byTag.end()) {
        // A default catalog that exists but could not be read or decoded already has its finding,
        // so it is not called missing as well.
        const bool exists = std::any_of(files.begin(), files.end(), [&](const File& f) { return f.Tag == defaultTag; });
        if (anyUsed && !exists)
            findings.push_back(fmt::format("{}: the default locale's catalog is missing, and the templates use msg",
                                           defaultFile));
        return findings;
    }
    for (const UsedIds& u : used)
        for (const auto& id : u.Ids)
            if (def->second->Find(id) == nullptr)
                findings.push_back(fmt::format("{}: message \"{}\" is not in the default catalog {}", Shown(u.File), id,
                                               defaultFile));
    for (const File& f : files) {
        if (!f.Read || f.Tag == defaultTag) continue;
        // If the default has an id that de-AT lacks, an entry in de is enough for de-AT. If de
        // lacks it too, both files get a finding. For de itself this lookup finds the same catalog
        // again, which changes nothing.
        const auto language = byTag.find(catalog::LanguageOf(f.Tag));
        for (const auto& [id, pattern] : def->second->Entries()) {
            if (f.Read->Find(id) != nullptr) continue;
            if (language != byTag.end() && language->second->Find(id) != nullptr) continue;
            findings.push_back(
                fmt::format("{}: no translation of \"{}\" (the mail shows the default's)", Shown(f.Path), id));
        }
    }
    return findings;
}

}  // namespace tool
