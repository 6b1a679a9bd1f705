// The catalogs of a working directory as the tool sees them: which locales
// they give, and what `check` finds in them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/presentation.hpp"

namespace tool {

/// The presentation settings of config/config.json, or the defaults when
/// the file is missing, does not decode or has none.
[[nodiscard]] model::Presentation ReadPresentation();

/// The default locale of `presentation`, normalised ("en" when it is no tag).
[[nodiscard]] std::string DefaultTag(const model::Presentation& presentation);

/// The locales templates/locales has a catalog of (files named by a
/// normalised language tag), `defaultTag` first and always.
[[nodiscard]] std::vector<std::string> CatalogLocales(std::string_view defaultTag);

/// The message ids one template file uses, constants of `msg` calls.
struct UsedIds {
    std::string File;  ///< "./templates/success.html"
    std::vector<std::string> Ids;
};

/// What `check` finds in the catalogs: a file not named by a normalised
/// tag, one that does not decode, a pattern ICU refuses, an id a template
/// uses that the default catalog lacks, and each id of the default catalog
/// that another locale has no translation of (neither in its own catalog
/// nor in its language's). One text per finding, naming the file.
[[nodiscard]] std::vector<std::string> CheckCatalogs(std::string_view defaultTag, const std::vector<UsedIds>& used);

}  // namespace tool
