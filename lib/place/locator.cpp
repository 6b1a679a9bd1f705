// Choosing the source at start and answering lookups from it.
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "place/detail/sources.hpp"
#include "place/place.hpp"

namespace place {

// Picks one database when opened and answers lookups from it, asking it only about public
// addresses. Open settles source and name; after that the mutex lets one lookup at a time into the
// source. Lookup then derives Known and Summary from the fields the source filled.
struct Locator::Impl {
    std::unique_ptr<detail::Source> source;  // null: none
    std::string name;
    std::mutex lock;
};

Locator::Locator(std::unique_ptr<Impl> i) : impl(std::move(i)) {}
Locator::Locator(Locator&&) noexcept = default;
Locator& Locator::operator=(Locator&&) noexcept = default;
Locator::~Locator() = default;

base::Result<Locator> Locator::Open(const std::string& maxmind, const std::string& location) {
    auto impl = std::make_unique<Impl>();
    if (!maxmind.empty()) {
        auto opened = detail::OpenMaxMind(maxmind);
        if (!opened) return base::Fail(std::move(opened.error()));
        impl->source = std::move(*opened);
    } else if (std::error_code ec; !location.empty() && std::filesystem::exists(location, ec)) {
        auto opened = detail::OpenLocation(location);
        // A location database that fails to open is no error: source stays null and name keeps the
        // reason.
        if (opened) impl->source = std::move(*opened);
        else impl->name = fmt::format("none ({})", opened.error().Text());
    } else {
        impl->name = fmt::format("none (no location database at {})", location);
    }
    if (impl->source) impl->name = impl->source->Name();
    return Locator(std::move(impl));
}

const std::string& Locator::Source() const { return impl->name; }

Place Locator::Lookup(std::string_view address) const {
    Place p;
    p.Address = std::string(address);
    switch (ScopeOf(address)) {
    case Scope::Private: p.Summary = "a private network"; return p;
    case Scope::Reserved:
    case Scope::Invalid: p.Summary = "an unknown place"; return p;
    case Scope::Public: break;
    }
    {
        // The MaxMind source may close and replace its database inside Fill, so calls must not
        // overlap. Fill's result is dropped because p's fields show what was found.
        const std::lock_guard hold(impl->lock);
        if (impl->source) (void)impl->source->Fill(p.Address, p);
    }
    // An ASN database sets ASN and Network but no country, so Known stays false.
    p.Known = !p.Country.empty();
    if (!p.Known) p.Summary = "an unknown place";
    else if (!p.City.empty()) p.Summary = fmt::format("{}, {}", p.City, p.Country);
    else p.Summary = p.Country;
    return p;
}

}  // namespace place
