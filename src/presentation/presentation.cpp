// Installing the presentation settings and the functions device and place.
#include "presentation/presentation.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "device/device.hpp"
#include "htmltemplate/data.hpp"
#include "htmltemplate/functions.hpp"
#include "log/log.hpp"
#include "place/place.hpp"

namespace presentation {
namespace {

// Agents whose records are kept: a burst from many devices is far fewer.
constexpr std::size_t deviceCacheSize = 4096;

// The device rules, read once: at start when "presentation" is set, else
// at the first `device` call.
struct Devices {
    // Guards the filling of the three members below. Once its call has finished they are only
    // read, so readers need no lock.
    std::once_flag once;
    std::optional<device::Rules> rules;
    std::unique_ptr<device::Cache> cache;
    std::string problem;  // why there are no rules
};

// Loads the rules at the first call and returns the same object ever after; concurrent first
// callers wait for the load to end. A failed load returns normally from the lambda, which uses up
// the flag: it is not tried again, and `problem` is set while `rules` and `cache` stay empty.
Devices& devices() {
    static Devices d;
    std::call_once(d.once, [] {
        auto loaded = device::Rules::Load(std::string(device::DefaultRules));
        if (!loaded) {
            d.problem = loaded.error().Text();
            return;
        }
        d.rules.emplace(std::move(*loaded));
        // Must follow the emplace: the cache is built from the rules in their final place, not
        // from `loaded`, which has been moved from.
        d.cache = std::make_unique<device::Cache>(*d.rules, deviceCacheSize);
    });
    return d;
}

// The source of places: chosen by Install, else the packaged location
// database at the first `place` call.
struct Places {
    std::mutex lock;
    // Shared and const, so a lookup already running keeps its locator alive when Install puts
    // another in its place.
    std::shared_ptr<const place::Locator> locator;
};

Places& places() {
    static Places p;
    return p;
}

// Opens the packaged database under the lock, so concurrent first callers open it once. Unlike the
// device rules, a failed open is not remembered: null is returned and the next call tries again.
std::shared_ptr<const place::Locator> locator() {
    Places& p = places();
    const std::lock_guard hold(p.lock);
    if (!p.locator) {
        auto opened = place::Locator::Open("", std::string(place::DefaultLocationDatabase));
        if (opened) p.locator = std::make_shared<const place::Locator>(std::move(*opened));
    }
    return p.locator;
}

std::unexpected<std::string> wrongType(const htmltemplate::Value& v) {
    return std::unexpected(fmt::format("wrong type for value; expected string; got {}", v.TypeName()));
}

// Argument errors are returned before the rules are touched, so a malformed call does not trigger
// their loading.
htmltemplate::FunctionResult deviceOf(std::span<const htmltemplate::Value> args) {
    if (args.size() != 1) return std::unexpected(fmt::format("wrong number of args for device: want 1 got {}", args.size()));
    if (args[0].GetKind() != htmltemplate::Kind::String) return wrongType(args[0]);
    Devices& d = devices();
    // Without rules every agent is an unrecognised device; the mail still goes.
    auto record = d.cache ? d.cache->Lookup(args[0].AsText())
                          : std::make_shared<const device::Device>(device::Describe(args[0].AsText(), {}));
    // The local pointer ends with this call, so the record is handed over together with the value
    // made from it.
    return htmltemplate::Value::Keeping(htmltemplate::ValueOf(*record), record);
}

htmltemplate::FunctionResult placeOf(std::span<const htmltemplate::Value> args) {
    if (args.size() != 1) return std::unexpected(fmt::format("wrong number of args for place: want 1 got {}", args.size()));
    if (args[0].GetKind() != htmltemplate::Kind::String) return wrongType(args[0]);
    const auto from = locator();
    place::Place found;
    if (from) {
        found = from->Lookup(args[0].AsText());
    } else {
        found.Address = std::string(args[0].AsText());
        // With no locator, the scope of the address alone decides the summary, and the remaining
        // fields keep their defaults. A missing database is therefore no error for the template.
        found.Summary = place::ScopeOf(found.Address) == place::Scope::Private ? "a private network" : "an unknown place";
    }
    auto record = std::make_shared<const place::Place>(std::move(found));
    return htmltemplate::Value::Keeping(htmltemplate::ValueOf(*record), record);
}

// The flag makes a repeated Install harmless here: each function is added at most once per
// process.
void addFunctions() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)htmltemplate::AddFunction("device", deviceOf);
        (void)htmltemplate::AddFunction("place", placeOf);
    });
}

base::Result<place::Locator> openPlaces(const model::Presentation* settings) {
    return place::Locator::Open(settings != nullptr ? settings->GeoipDatabase : std::string(),
                                std::string(place::DefaultLocationDatabase));
}

}  // namespace

// Stops at the first problem, the time zone before the database. An empty path is not tried here,
// so trouble with the packaged database first shows in Install.
base::Status Check(const model::Presentation* settings) {
    if (settings == nullptr) return {};
    if (!settings->TimeZone.empty() && !htmltemplate::KnownTimeZone(settings->TimeZone))
        return base::Fail(fmt::format("presentation: timeZone {} is not a time zone the system knows",
                                      base::Quote(settings->TimeZone)));
    // The locator opened here is dropped; Install opens its own after the check.
    if (!settings->GeoipDatabase.empty())
        if (auto opened = openPlaces(settings); !opened)
            return base::Fail(fmt::format("presentation: geoipDatabase: {}", opened.error().Text()));
    return {};
}

// A refusal by Check changes nothing. An error from the later open comes after the functions,
// settings and time zone are set, but leaves the current locator in place.
base::Status Install(const model::Presentation* settings, bool log) {
    if (auto st = Check(settings); !st) return st;
    addFunctions();
    model::SetPresentation(settings != nullptr ? *settings : model::Presentation{});
    (void)htmltemplate::SetTimeZone(settings != nullptr ? settings->TimeZone : std::string());
    if (settings == nullptr) return {};

    auto opened = openPlaces(settings);
    if (!opened) return base::Fail(fmt::format("presentation: geoipDatabase: {}", opened.error().Text()));
    auto chosen = std::make_shared<const place::Locator>(std::move(*opened));
    {
        // The database is already open by now, so the lock is held just for the pointer's
        // replacement and lookups do not wait on the file.
        Places& p = places();
        const std::lock_guard hold(p.lock);
        p.locator = chosen;
    }
    // Forces the load now rather than in the first mail. Missing rules are only logged, not
    // returned as an error.
    const Devices& d = devices();
    if (log) {
        logging::Print(fmt::format("presentation: places from {}", chosen->Source()));
        if (d.rules)
            logging::Print(fmt::format("presentation: devices by {} rules from {}", d.rules->Count(), device::DefaultRules));
        else logging::Print(fmt::format("presentation: {}; every device is an unrecognised one", d.problem));
    }
    return {};
}

}  // namespace presentation
