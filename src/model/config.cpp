// Reading and decoding the configuration file.
#include "model/config.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json/json.hpp"

namespace model {
namespace {

/// "open ./config/config.json: no such file or directory"
base::Error fileError(std::string_view op, std::string_view path, int error) {
    std::string description = std::generic_category().message(error);
    for (char& c : description) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += description;
    return base::Error(std::move(text));
}

/// The whole content of the file at `path`.
base::Result<std::string> readFile(const std::string& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::Fail(fileError("open", path, errno));

    std::string content;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return base::Fail(fileError("read", path, error));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace

base::Result<Config> DecodeConfig(std::string_view text) {
    Config config;
    if (auto status = json::Unmarshal(text, config, json::Options{.Fold = json::KeyFold::Ascii}); !status)
        return base::Fail(std::move(status.error()));
    return config;
}

base::Result<Config> UnmarshalConfig() {
    auto content = readFile(std::string(ConfigPath));
    if (!content) return base::Fail(std::move(content.error()));
    return DecodeConfig(*content);
}

}  // namespace model
