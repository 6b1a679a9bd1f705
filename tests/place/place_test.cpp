// place: well-known addresses over Debian's packaged location database,
// addresses no database places, a MaxMind-format database the test writes
// (and replaces while it is in use), and how the source is chosen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "place/place.hpp"

namespace {

namespace fs = std::filesystem;

// Opens Locators over real database files and compares what Lookup returns for single addresses.
// The packaged database is read where it is installed; MaxMind files are produced by a Perl script
// in a scratch directory, so their contents are known exactly. Open settles the source once, from
// a MaxMind path (empty for none) and a location database path, and the Locator keeps it. One test
// swaps the file between lookups on the same Locator, so the order of its steps matters.
const std::string location(place::DefaultLocationDatabase);
const std::string writer = std::string(LOGIN_ALERT_SOURCE_DIR) + "/tests/place/write_mmdb.pl";

// A scratch directory that is deleted with its contents when the test ends, also when an ASSERT
// returns early. The name holds just the process id, so two objects alive at once in one process
// would share a directory and the first to go would empty it for both. Declare it before the
// Locator, so that it is destroyed after it.
class Dir {
public:
    Dir() : path(fs::temp_directory_path() / fmt::format("place_test_{}", ::getpid())) { fs::create_directories(path); }
    ~Dir() { fs::remove_all(path); }
    std::string path;
};

// Writes a MaxMind-format file placing 81.2.69.0/24 and 2a02:cf40::/29 in
// `city`, `country`.
void writeMaxMind(const std::string& out, const char* city, const char* country, const char* code) {
    // The quotes keep paths with spaces in one piece; an argument must not itself contain a single
    // quote.
    const std::string command = fmt::format("/usr/bin/perl '{}' '{}' '{}' '{}' '{}'", writer, out, city, country, code);
    // A failed ASSERT leaves this function only; the calling test runs on and fails again at its
    // next step.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(Place, WellKnownAddressesInThePackagedDatabase) {
    auto locator = place::Locator::Open("", location);
    ASSERT_TRUE(locator) << locator.error().Text();
    EXPECT_TRUE(locator->Source().starts_with("location database " + location)) << locator->Source();
    const struct {
        const char* Address;
        const char* Code;
        const char* Country;
        std::int64_t ASN;  // 0: not checked
        bool Known;
        const char* Summary;
    } cases[] = {
        {"8.8.8.8", "US", "United States of America", 15169, true, "United States of America"},
        {"193.99.144.80", "DE", "Germany", 0, true, "Germany"},
        {"2001:67c:2e8:22::c100:68b", "NL", "Netherlands", 0, true, "Netherlands"},
        {"::ffff:8.8.8.8", "US", "United States of America", 15169, true, "United States of America"},
        // No database is asked about these.
        {"10.1.2.3", "", "", 0, false, "a private network"},
        {"192.168.178.20", "", "", 0, false, "a private network"},
        {"172.16.0.1", "", "", 0, false, "a private network"},
        {"100.64.0.1", "", "", 0, false, "a private network"},
        {"169.254.1.1", "", "", 0, false, "a private network"},
        {"127.0.0.1", "", "", 0, false, "a private network"},
        {"::1", "", "", 0, false, "a private network"},
        {"fd12:3456::1", "", "", 0, false, "a private network"},
        {"fe80::1", "", "", 0, false, "a private network"},
        {"::ffff:10.0.0.1", "", "", 0, false, "a private network"},
        // Documentation ranges, though the database places some of them.
        {"203.0.113.9", "", "", 0, false, "an unknown place"},
        {"198.51.100.23", "", "", 0, false, "an unknown place"},
        {"2001:db8::1", "", "", 0, false, "an unknown place"},
        {"224.0.0.1", "", "", 0, false, "an unknown place"},
        {"", "", "", 0, false, "an unknown place"},
        {"not an address", "", "", 0, false, "an unknown place"},
        {"999.1.1.1", "", "", 0, false, "an unknown place"},
        {"8.8.8.8:53", "", "", 0, false, "an unknown place"},
        {"8.8.8.8\n", "", "", 0, false, "an unknown place"},
        {"<script>", "", "", 0, false, "an unknown place"},
    };
    for (const auto& c : cases) {
        const place::Place p = locator->Lookup(c.Address);
        // The address comes back exactly as given, even when it is no address at all.
        EXPECT_EQ(p.Address, c.Address);
        EXPECT_EQ(p.CountryCode, c.Code) << c.Address;
        EXPECT_EQ(p.Country, c.Country) << c.Address;
        // Rows with 0 leave both number and network unchecked, since the packaged data may hold
        // values for them.
        if (c.ASN != 0) {
            EXPECT_EQ(p.ASN, c.ASN) << c.Address;
            EXPECT_FALSE(p.Network.empty()) << c.Address;
        }
        EXPECT_EQ(p.Known, c.Known) << c.Address;
        EXPECT_EQ(p.Summary, c.Summary) << c.Address;
        EXPECT_TRUE(p.City.empty()) << c.Address;  // the location database has countries only
    }
}

TEST(Place, AMaxMindDatabaseGivesCitiesAndIsReopenedWhenReplaced) {
    const Dir dir;
    const std::string file = dir.path + "/City.mmdb";
    writeMaxMind(file, "Berlin", "Germany", "DE");
    // Both paths are given and the MaxMind file wins, although the location database is named as
    // well.
    auto locator = place::Locator::Open(file, location);
    ASSERT_TRUE(locator) << locator.error().Text();
    EXPECT_EQ(locator->Source(), "MaxMind database " + file);

    const place::Place p = locator->Lookup("81.2.69.160");
    EXPECT_EQ(p.CountryCode, "DE");
    EXPECT_EQ(p.Country, "Germany");
    // Region, number and network are not among the arguments of writeMaxMind; the script puts them
    // in itself, so a change there has to be made here too.
    EXPECT_EQ(p.Region, "Land");
    EXPECT_EQ(p.City, "Berlin");
    EXPECT_EQ(p.ASN, 64500);
    EXPECT_EQ(p.Network, "Example Net");
    EXPECT_TRUE(p.Known);
    EXPECT_EQ(p.Summary, "Berlin, Germany");
    // Inside 2a02:cf40::/29, the IPv6 network the script writes.
    EXPECT_EQ(locator->Lookup("2a02:cf40::5").Summary, "Berlin, Germany");
    // The chosen source alone answers: an address it lacks is unknown.
    EXPECT_EQ(locator->Lookup("8.8.8.8").Summary, "an unknown place");
    EXPECT_FALSE(locator->Lookup("8.8.8.8").Known);

    // A new file renamed over the old one, as updaters do.
    writeMaxMind(dir.path + "/next.mmdb", "Paris", "France", "FR");
    // A rename within one directory swaps the file in a single step, so a reader finds either the
    // old or the new one, never half a file. There is no wait before the next Lookup, which must
    // therefore notice the change by itself.
    fs::rename(dir.path + "/next.mmdb", file);
    EXPECT_EQ(locator->Lookup("81.2.69.160").Summary, "Paris, France");

    // A broken replacement leaves the previous one answering.
    const std::string broken = dir.path + "/broken.mmdb";
    { std::FILE* f = std::fopen(broken.c_str(), "w"); std::fputs("not a database", f); std::fclose(f); }
    fs::rename(broken, file);
    // Still Paris, not Berlin: the answers come from the last database that could be opened.
    EXPECT_EQ(locator->Lookup("81.2.69.160").Summary, "Paris, France");
}

TEST(Place, TheSourceIsChosenWhenOpened) {
    const Dir dir;
    // A MaxMind file named but unusable is refused.
    auto missing = place::Locator::Open(dir.path + "/none.mmdb", location);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "place: open " + dir.path + "/none.mmdb: no such file or directory");
    const std::string junk = dir.path + "/junk.mmdb";
    { std::FILE* f = std::fopen(junk.c_str(), "w"); std::fputs("junk", f); std::fclose(f); }
    auto invalid = place::Locator::Open(junk, location);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().Text(), "place: " + junk + ": The MaxMind DB file contains invalid metadata");

    // Without either, every public address is an unknown place.
    auto none = place::Locator::Open("", dir.path + "/location.db");
    // A missing location database is no error, unlike a MaxMind file that was asked for by name;
    // the Locator opens and reports "none" with the path it tried.
    ASSERT_TRUE(none);
    EXPECT_EQ(none->Source(), "none (no location database at " + dir.path + "/location.db)");
    EXPECT_EQ(none->Lookup("8.8.8.8").Summary, "an unknown place");
    // Private ranges are recognised from the address alone, so they keep their summary without a
    // database.
    EXPECT_EQ(none->Lookup("10.0.0.1").Summary, "a private network");
}

}  // namespace
