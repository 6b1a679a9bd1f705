// IPFire's location database (Debian's libloc-database) read with libloc:
// the country and the autonomous system of a network.
#include <cerrno>
#include <cstdio>
#include <cstring>

// libloc's headers declare no C linkage of their own.
extern "C" {
#include <libloc/as.h>
#include <libloc/country.h>
#include <libloc/database.h>
#include <libloc/libloc.h>
#include <libloc/network.h>
}

#include <fmt/format.h>

#include "place/detail/sources.hpp"

namespace place::detail {
namespace {

// Answers lookups from a libloc database. Open acquires the file, the libloc context and the
// database in that order; Fill then finds the network that holds an address and uses its country
// code and AS number to fetch the two names from separate records. Fill needs a successful Open
// first, which OpenLocation ensures by handing out no object whose Open failed.
class Location final : public Source {
public:
    Location() = default;
    ~Location() override {
        // Each handle is null until Open gets it, so this also cleans up after an Open that
        // stopped halfway. Release runs in the reverse order of acquisition.
        if (db != nullptr) loc_database_unref(db);
        if (ctx != nullptr) loc_unref(ctx);
        if (file != nullptr) std::fclose(file);
    }
    Location(const Location&) = delete;
    Location& operator=(const Location&) = delete;

    base::Status Open(const std::string& path) {
        file = std::fopen(path.c_str(), "r");
        if (file == nullptr) return base::Fail(fmt::format("place: {}: {}", path, std::strerror(errno)));
        if (loc_new(&ctx) != 0) return base::Fail("place: libloc cannot start");
        if (loc_database_new(ctx, &db, file) != 0) return base::Fail(fmt::format("place: {}: not a location database", path));
        const char* vendor = loc_database_get_vendor(db);
        name = fmt::format("location database {} ({})", path, vendor != nullptr ? vendor : "no vendor");
        return {};
    }

    bool Fill(const std::string& address, Place& p) override {
        loc_network* network = nullptr;
        if (loc_database_lookup_from_string(db, address.c_str(), &network) != 0 || network == nullptr) return false;
        if (const char* cc = loc_network_get_country_code(network); cc != nullptr) p.CountryCode = cc;
        p.ASN = loc_network_get_asn(network);
        // The country code is already copied into p's own string, so the network can go.
        loc_network_unref(network);
        if (!p.CountryCode.empty()) {
            loc_country* country = nullptr;
            if (loc_database_get_country(db, &country, p.CountryCode.c_str()) == 0 && country != nullptr) {
                if (const char* n = loc_country_get_name(country)) p.Country = n;
                loc_country_unref(country);
            }
        }
        if (p.ASN != 0) {
            loc_as* as = nullptr;
            if (loc_database_get_as(db, &as, static_cast<std::uint32_t>(p.ASN)) == 0 && as != nullptr) {
                if (const char* n = loc_as_get_name(as)) p.Network = n;
                loc_as_unref(as);
            }
        }
        // A bare country code does not count: with "DE" set but no country name found and AS
        // number 0, this is false although p keeps the code.
        return !p.Country.empty() || p.ASN != 0;
    }

    [[nodiscard]] const std::string& Name() const override { return name; }

private:
    std::FILE* file = nullptr;
    loc_ctx* ctx = nullptr;
    loc_database* db = nullptr;
    std::string name;
};

}  // namespace

base::Result<std::unique_ptr<Source>> OpenLocation(const std::string& path) {
    auto source = std::make_unique<Location>();
    // On failure source is destroyed on return, and its destructor releases whatever Open had
    // acquired.
    if (auto st = source->Open(path); !st) return base::Fail(std::move(st.error()));
    return std::unique_ptr<Source>(std::move(source));
}

}  // namespace place::detail
