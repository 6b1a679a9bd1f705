// An approximate place for an IP address: country, region and city from a
// MaxMind-format database the operator names (libmaxminddb), else country
// and network from the IPFire location database Debian ships (libloc),
// else nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/fields.hpp"

namespace place {

/// Where Debian's package libloc-database installs the location database.
inline constexpr std::string_view DefaultLocationDatabase = "/usr/share/libloc-location/location.db";

/// The place as a template sees it (`place .From`).
struct Place {
    std::string Address;      // the address as given
    std::string CountryCode;  // "DE"
    std::string Country;      // "Germany"
    std::string Region;       // when the database has it
    std::string City;         // when the database has it
    std::int64_t ASN = 0;     // the autonomous system, 0 when unknown
    std::string Network;      // the AS organisation
    bool Known = false;       // false for private, loopback and unknown addresses
    std::string Summary;      // "Berlin, Germany", "Germany", "a private network", "an unknown place"

    static constexpr std::string_view TypeName = "Place";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"address", "Address", &Place::Address},
            base::Field{"countryCode", "CountryCode", &Place::CountryCode},
            base::Field{"country", "Country", &Place::Country},
            base::Field{"region", "Region", &Place::Region},
            base::Field{"city", "City", &Place::City},
            base::Field{"asn", "ASN", &Place::ASN},
            base::Field{"network", "Network", &Place::Network},
            base::Field{"known", "Known", &Place::Known},
            base::Field{"summary", "Summary", &Place::Summary},
        };
    }
};

/// What an address is before any database is asked.
enum class Scope { Public, Private, Reserved, Invalid };

/// Private covers the loopback, private-use, shared (100.64/10),
/// link-local and unique-local ranges and the unspecified address;
/// Reserved the documentation, benchmarking, multicast and future-use
/// ranges, which no network uses (an unknown place); an IPv4-mapped IPv6
/// address counts as its IPv4 address.
[[nodiscard]] Scope ScopeOf(std::string_view address);

/// The places of one source, chosen when it is opened. Safe to use from
/// several threads.
class Locator {
public:
    /// The MaxMind-format database at `maxmind` when it is not empty (it must
    /// open), else the location database at `location` when that file
    /// exists and opens, else none. Fails only for `maxmind`: "place: PATH:
    /// ...".
    [[nodiscard]] static base::Result<Locator> Open(const std::string& maxmind,
                                                    const std::string& location);

    /// Which source it reads, for the log: "MaxMind database PATH",
    /// "location database PATH (VENDOR)", "none (no location database at
    /// PATH)".
    [[nodiscard]] const std::string& Source() const;

    /// The place of `address`. A MaxMind database whose file changed since
    /// it was opened (a new file renamed over it) is opened anew first; if
    /// that fails, the previous one keeps answering.
    [[nodiscard]] Place Lookup(std::string_view address) const;

    Locator(Locator&&) noexcept;
    Locator& operator=(Locator&&) noexcept;
    ~Locator();

private:
    struct Impl;
    explicit Locator(std::unique_ptr<Impl> i);
    std::unique_ptr<Impl> impl;
};

}  // namespace place
