// Reading secret files, relative names inside systemd's credentials
// directory when the service runs with one.
#include "credentials/credentials.hpp"

#include <cstdlib>

#include "base/file.hpp"

namespace credentials {

std::string PathOf(std::string_view name) {
    if (name.starts_with('/')) return std::string(name);
    const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
    if (dir == nullptr || *dir == '\0') return std::string(name);
    std::string path(dir);
    if (!path.ends_with('/')) path += '/';
    path += name;
    return path;
}

base::Result<std::string> Read(std::string_view name) {
    auto content = base::ReadFile(PathOf(name), MaxBytes);
    if (!content) return base::Fail(std::move(content.error()));
    // Editors and `echo` end the file with a line break that is no part of
    // the secret; only one is removed.
    if (content->ends_with('\n')) content->pop_back();
    if (content->ends_with('\r')) content->pop_back();
    return content;
}

}  // namespace credentials
