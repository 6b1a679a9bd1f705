// Installing the presentation settings and functions.
#include "presentation/presentation.hpp"

#include <fmt/format.h>

#include "base/quote.hpp"
#include "htmltemplate/functions.hpp"

namespace presentation {

base::Status Check(const model::Presentation* settings) {
    if (settings == nullptr) return {};
    if (!settings->TimeZone.empty() && !htmltemplate::KnownTimeZone(settings->TimeZone))
        return base::Fail(fmt::format("presentation: timeZone {} is not a time zone the system knows",
                                      base::Quote(settings->TimeZone)));
    return {};
}

base::Status Install(const model::Presentation* settings, bool log) {
    (void)log;
    if (auto st = Check(settings); !st) return st;
    model::SetPresentation(settings != nullptr ? *settings : model::Presentation{});
    (void)htmltemplate::SetTimeZone(settings != nullptr ? settings->TimeZone : std::string());
    return {};
}

}  // namespace presentation
