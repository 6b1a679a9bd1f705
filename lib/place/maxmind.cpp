// A MaxMind-format database (GeoLite2 City or Country, GeoIP2, an ASN
// database) read with libmaxminddb: the record's English names.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include <maxminddb.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "log/log.hpp"
#include "place/detail/sources.hpp"

namespace place::detail {
namespace {

// What tells one version of the file from the next.
struct Version {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    timespec Modified{};
    bool operator==(const Version& o) const {
        // A file renamed over the old one has another inode even when size and time agree; one
        // rewritten in place keeps its inode but gets a new modification time, hence the
        // comparison down to nanoseconds.
        return Device == o.Device && Inode == o.Inode && Size == o.Size && Modified.tv_sec == o.Modified.tv_sec &&
               Modified.tv_nsec == o.Modified.tv_nsec;
    }
};

// Empty when stat fails, with errno left for Reopen to report.
std::optional<Version> versionOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Version{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// The text at `path` of `entry`, empty when it has none.
template <class... Path>
std::string text(MMDB_entry_s& entry, Path... path) {
    MMDB_entry_data_s data{};
    if (MMDB_get_value(&entry, &data, path..., nullptr) != MMDB_SUCCESS || !data.has_data ||
        data.type != MMDB_DATA_TYPE_UTF8_STRING)
        return {};
    // The string inside the database is not null-terminated, so its length must be passed.
    return std::string(data.utf8_string, data.data_size);
}

std::int64_t number(MMDB_entry_s& entry, const char* key) {
    MMDB_entry_data_s data{};
    if (MMDB_get_value(&entry, &data, key, nullptr) != MMDB_SUCCESS || !data.has_data) return 0;
    // Only these two widths are accepted; a value of another type reads as 0, which in a Place
    // means unknown.
    if (data.type == MMDB_DATA_TYPE_UINT32) return data.uint32;
    if (data.type == MMDB_DATA_TYPE_UINT16) return data.uint16;
    return 0;
}

class MaxMind final : public Source {
public:
    // path is declared before name, so it is already set when name is formatted from it.
    explicit MaxMind(std::string p) : path(std::move(p)), name(fmt::format("MaxMind database {}", path)) {}
    ~MaxMind() override {
        if (open) MMDB_close(&db);
    }
    MaxMind(const MaxMind&) = delete;
    MaxMind& operator=(const MaxMind&) = delete;

    // Opens the file as it is now: an error text on failure.
    std::optional<std::string> Reopen() {
        const auto now = versionOf(path);
        if (!now) {
            std::string cause = std::strerror(errno);
            if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
            // With seen empty, whatever file next appears at path compares as changed and is
            // opened by the next Fill.
            seen.reset();
            return fmt::format("open {}: {}", path, cause);
        }
        MMDB_s fresh{};
        const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &fresh);
        // Recorded even when the open failed, so a broken file is tried and logged once, not on
        // each lookup, until it changes again. The version was taken before the open: a file
        // swapped in between differs from seen and is reopened at the next lookup.
        seen = now;
        if (status != MMDB_SUCCESS) {
            return fmt::format("{}: {}", path, MMDB_strerror(status));
        }
        // Closed only after the new file has opened, so a failed reopen leaves the old database in
        // use. db then takes over what fresh holds, which is why fresh is not closed.
        if (open) MMDB_close(&db);
        db = fresh;
        open = true;
        return std::nullopt;
    }

    // While the file is missing, now is empty and the database already open keeps answering.
    bool Fill(const std::string& address, Place& p) override {
        // A file renamed over the old one (as geoipupdate does) is read anew.
        if (const auto now = versionOf(path); now && now != seen) {
            if (const auto failed = Reopen())
                logging::Print(fmt::format("place: {} changed but cannot be opened ({}); the previous one answers",
                                           path, *failed));
            else logging::Print(fmt::format("place: reopened {}", path));
        }
        int gai = 0;
        int status = 0;
        MMDB_lookup_result_s r = MMDB_lookup_string(&db, address.c_str(), &gai, &status);
        // gai reports text that does not parse as an address; status reports a failed lookup, such
        // as an IPv6 address asked of an IPv4-only database.
        if (gai != 0 || status != MMDB_SUCCESS || !r.found_entry) return false;
        p.CountryCode = text(r.entry, "country", "iso_code");
        p.Country = text(r.entry, "country", "names", "en");
        // The "0" indexes the subdivisions array: only its first entry becomes the region.
        p.Region = text(r.entry, "subdivisions", "0", "names", "en");
        p.City = text(r.entry, "city", "names", "en");
        p.ASN = number(r.entry, "autonomous_system_number");
        p.Network = text(r.entry, "autonomous_system_organization");
        return !p.Country.empty() || p.ASN != 0;
    }

    [[nodiscard]] const std::string& Name() const override { return name; }

private:
    std::string path;
    std::string name;
    MMDB_s db{};
    bool open = false;
    std::optional<Version> seen;
};

}  // namespace

base::Result<std::unique_ptr<Source>> OpenMaxMind(const std::string& path) {
    auto source = std::make_unique<MaxMind>(path);
    if (const auto failed = source->Reopen()) return base::Fail(fmt::format("place: {}", *failed));
    return std::unique_ptr<Source>(std::move(source));
}

}  // namespace place::detail
