// check's warnings: file modes and owners read with stat, the service's
// user and groups from the local account files.
#include "tool/warnings.hpp"

#include <filesystem>
#include <algorithm>
#include <cstdio>
#include <optional>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "amqp/uri.hpp"
#include "base/quote.hpp"
#include "handler/handler.hpp"

namespace tool {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view configFile = "config/config.json";

// The broker URIs of the configuration.
std::vector<std::string> brokerURIs(const model::Config& config) {
    std::vector<std::string> uris;
    if (!config.Rabbit) return uris;
    uris.push_back(config.Rabbit->Host);
    for (const auto& uri : config.Rabbit->Hosts) uris.push_back(uri);
    return uris;
}

// Whose reading is checked: a user id and its groups.
struct Reader {
    uid_t Uid;
    std::vector<gid_t> Groups;
};

// The service's user and its groups from /etc/passwd and /etc/group, read
// as files (fgetpwent, fgetgrent): check opens no socket, and the packaged
// user is a local one.
std::optional<Reader> serviceUser() {
    std::optional<Reader> found;
    std::string name(ServiceUser);
    if (FILE* users = std::fopen("/etc/passwd", "re")) {
        while (const passwd* pw = ::fgetpwent(users)) {
            if (name != pw->pw_name) continue;
            found = Reader{pw->pw_uid, {pw->pw_gid}};
            break;
        }
        std::fclose(users);
    }
    if (!found) return found;
    if (FILE* groups = std::fopen("/etc/group", "re")) {
        while (const group* gr = ::fgetgrent(groups)) {
            for (char** member = gr->gr_mem; member != nullptr && *member != nullptr; ++member)
                if (name == *member) found->Groups.push_back(gr->gr_gid);
        }
        std::fclose(groups);
    }
    return found;
}

// Whether `reader` has `bits` (read 4, search 1) on `path` by its mode.
bool allowed(const Reader& reader, const fs::path& path, unsigned bits) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return true;  // a missing file is check's finding
    if (reader.Uid == 0) return true;
    unsigned mode = st.st_mode & 07;
    if (st.st_uid == reader.Uid) {
        mode = (st.st_mode >> 6) & 07;
    } else {
        for (const gid_t g : reader.Groups)
            if (g == st.st_gid) mode = (st.st_mode >> 3) & 07;
    }
    return (mode & bits) == bits;
}

// Whether `reader` can read `file`: search on every directory above it
// (from the working directory on) and read on the file.
bool canRead(const Reader& reader, const fs::path& file) {
    fs::path dir = fs::absolute(file).parent_path();
    for (fs::path at = dir;; at = at.parent_path()) {
        if (!allowed(reader, at, 1)) return false;
        if (at == at.parent_path()) break;
    }
    return allowed(reader, file, 4);
}

}  // namespace

std::vector<std::string> Warnings(const model::Config& config) {
    std::vector<std::string> warnings;
    if (config.SMTP && config.SMTP->Password == PlaceholderPassword)
        warnings.push_back(fmt::format("{}: smtp.password is the shipped placeholder {}", configFile,
                                       base::Quote(PlaceholderPassword)));
    for (const auto& uri : brokerURIs(config)) {
        auto parsed = amqp::ParseURI(uri, "");
        if (parsed && parsed->Password == PlaceholderPassword)
            warnings.push_back(fmt::format("{}: the broker URI {} has the shipped placeholder password", configFile,
                                           amqp::MaskedURI(uri)));
    }
    // Only a directory made for the service (its group or owner the
    // service's user's, as the package makes /etc/login-alert): a
    // directory of root's own is someone's copy, not the service's.
    struct stat dir {};
    const auto reader = ::geteuid() == 0 ? serviceUser() : std::nullopt;
    const bool forTheService = reader && ::stat(".", &dir) == 0 &&
                               (dir.st_uid == reader->Uid ||
                                std::find(reader->Groups.begin(), reader->Groups.end(), dir.st_gid) != reader->Groups.end());
    if (forTheService) {
        std::vector<fs::path> files{fs::path(configFile)};
        for (const auto name : handler::EventKinds) {
            const handler::Kind kind = handler::KindNamed(name);
            files.emplace_back(fs::path(kind.TemplatePath).lexically_normal());
            if (fs::exists(kind.TextPath)) files.emplace_back(fs::path(kind.TextPath).lexically_normal());
        }
        for (const auto& file : files)
            if (fs::exists(file) && !canRead(*reader, file))
                warnings.push_back(fmt::format("{}: the service's user {} cannot read it", file.string(), ServiceUser));
    }
    return warnings;
}

}  // namespace tool
