// The "presentation" object of the configuration file: what the alert
// templates show besides the event (the brand, where the reader can act),
// how (the time zone, the source of places) and in which language.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/fields.hpp"

namespace model {

/// Presentation settings. Without the object (missing or null) templates
/// see an empty record and behave as before.
struct Presentation {
    /// The operator's brand name ("Fjordbyte"). Absent when not given, as
    /// are the three addresses below.
    std::optional<std::string> Brand;
    /// Where the reader reviews the account's security ("https://…").
    std::optional<std::string> AccountURL;
    /// Where the reader asks for help ("mailto:security@…").
    std::optional<std::string> SupportURL;
    /// The brand's logo for the HTML part ("https://…/logo.png").
    std::optional<std::string> LogoURL;
    /// A MaxMind-format database for `place`; empty: the packaged location
    /// database, when installed.
    std::string GeoipDatabase;
    /// The IANA zone `date` writes in when a template names none; empty:
    /// the service's local zone.
    std::string TimeZone;
    /// The key of the event's login context whose value is the reader's
    /// locale, a BCP 47 tag ("de-AT").
    std::string LocaleKey = "locale";
    /// The locale of readers whose event names none (or one without a
    /// catalog), and of every mail to the default receivers.
    std::string DefaultLocale = "en";

    static constexpr std::string_view TypeName = "Presentation";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"brand", "Brand", &Presentation::Brand},
            base::Field{"accountURL", "AccountURL", &Presentation::AccountURL},
            base::Field{"supportURL", "SupportURL", &Presentation::SupportURL},
            base::Field{"logoURL", "LogoURL", &Presentation::LogoURL},
            base::Field{"geoipDatabase", "GeoipDatabase", &Presentation::GeoipDatabase},
            base::Field{"timeZone", "TimeZone", &Presentation::TimeZone},
            base::Field{"localeKey", "LocaleKey", &Presentation::LocaleKey},
            base::Field{"defaultLocale", "DefaultLocale", &Presentation::DefaultLocale},
        };
    }
};

/// The settings the templates of this process see: an empty record until
/// `SetPresentation` is called at start.
[[nodiscard]] const Presentation& CurrentPresentation();

/// Makes `p` the settings templates see; called once at start, before any
/// template is executed.
void SetPresentation(const Presentation& p);

}  // namespace model
