// The "presentation" object of the configuration file: how alerts are
// presented to their readers, here the reader's language.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/fields.hpp"

namespace model {

/// How alerts are presented. Missing or null: every default below.
struct Presentation {
    /// The key of the event's login context whose value is the reader's
    /// locale, a BCP 47 tag ("de-AT").
    std::string LocaleKey = "locale";
    /// The locale of readers whose event names none (or one without a
    /// catalog), and of every mail to the default receivers.
    std::string DefaultLocale = "en";

    static constexpr std::string_view TypeName = "Presentation";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"localeKey", "LocaleKey", &Presentation::LocaleKey},
            base::Field{"defaultLocale", "DefaultLocale", &Presentation::DefaultLocale},
        };
    }
};

}  // namespace model
