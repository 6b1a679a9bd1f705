// What the "presentation" settings make of the template language: the
// default time zone of `date`, the settings as `.Presentation`, and the
// functions `device` and `place`, installed once at start.
#pragma once

#include "base/error.hpp"
#include "model/presentation.hpp"

namespace presentation {

/// Refuses settings the service cannot use: `presentation: timeZone
/// "Mars/Olympus" is not a time zone the system knows`. `settings` may be
/// null (no "presentation" object).
[[nodiscard]] base::Status Check(const model::Presentation* settings);

/// Checks `settings` and makes them the templates': `.Presentation`, the
/// default zone of `date`, the functions `device` and `place`. With
/// `settings` set and `log` true, logs where devices and places come from.
[[nodiscard]] base::Status Install(const model::Presentation* settings, bool log = true);

}  // namespace presentation
