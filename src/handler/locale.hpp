// The reader's locale of one mail and what its templates are given for it:
// `msg` over the reader's chain of catalogs, and `date` in the locale.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "catalog/catalog.hpp"
#include "htmltemplate/functions.hpp"
#include "model/presentation.hpp"
#include "model/rabbit/message.hpp"

namespace handler {

/// The template function that writes a catalog's message:
/// {{msg "summary.attempts" "count" .Summary.Count}}.
inline constexpr std::string_view MessageFunction = "msg";

/// The reader's locale named by the event: the login context's entry
/// `presentation.LocaleKey`, normalised; empty when there is none or it is
/// no language tag.
[[nodiscard]] std::string ReaderTag(const model::Presentation& presentation, const rabbit::Message& message);

/// Refuses a default locale that is no language tag: `handler:
/// presentation.defaultLocale "en_!" is not a language tag (such as "en"
/// or "de-AT")`. `presentation` may be null (the defaults).
[[nodiscard]] base::Status CheckPresentation(const model::Presentation* presentation);

/// The presentation settings of a configuration without the key.
[[nodiscard]] const model::Presentation& DefaultPresentation();

/// One mail's locale and the functions its templates are parsed with. It
/// is neither copied nor moved: the templates keep a pointer to its
/// functions.
class Localization {
public:
    /// The mail of `tag` (normalised, or empty for the default), written in
    /// it when `dir` holds a catalog of it or of its language, else in the
    /// default locale. `missed`, when given, decides which missing ids are
    /// logged.
    Localization(std::string_view tag, const model::Presentation& presentation, catalog::MissingLog* missed,
                 std::string_view dir = catalog::Directory);
    Localization(const Localization&) = delete;
    Localization& operator=(const Localization&) = delete;

    /// The locale the mail is written in.
    [[nodiscard]] const std::string& Tag() const { return chain.Tag(); }
    /// True when that is the default locale (no "Content-Language").
    [[nodiscard]] bool IsDefault() const { return isDefault; }
    /// `msg` and the locale of `date`, for parsing the mail's templates.
    [[nodiscard]] const htmltemplate::Functions& Functions() const { return functions; }
    /// The ids `msg` found in no catalog of the chain.
    [[nodiscard]] const std::vector<std::string>& Missing() const { return chain.Missing(); }

private:
    htmltemplate::FuncResult message(std::span<const htmltemplate::Value> args);

    std::string defaultTag;
    catalog::Chain chain;
    bool isDefault;
    catalog::MissingLog* missed;
    htmltemplate::Functions functions;
};

}  // namespace handler
