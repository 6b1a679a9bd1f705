// What the "presentation" settings make of the template language: the
// default time zone of `date`, the settings as `.Presentation`, and the
// functions `device` and `place`, installed once at start.
#pragma once

#include "base/error.hpp"
#include "model/presentation.hpp"

namespace presentation {

/// Refuses settings the service cannot use: `presentation: timeZone
/// "Mars/Olympus" is not a time zone the system knows`, `presentation:
/// geoipDatabase: place: open PATH: no such file or directory`. `settings`
/// may be null (no "presentation" object).
[[nodiscard]] base::Status Check(const model::Presentation* settings);

/// Checks `settings` and makes them the templates': `.Presentation`, the
/// default zone of `date`, the functions `device` and `place` (added
/// whatever `settings`). With `settings` set, reads the device rules and
/// opens the source of places now, and with `log` logs both ("presentation:
/// places from ...", "presentation: devices by N rules from PATH");
/// without it they are read at their function's first call.
[[nodiscard]] base::Status Install(const model::Presentation* settings, bool log = true);

}  // namespace presentation
