// Whole-file reading for configuration and template files.
#include "base/file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {
namespace {

// strerror's text as Go writes it: a lower-case first letter unless the
// first word is an abbreviation ("remote I/O error", "RFS specific error").
Error fileError(std::string_view op, const std::string& path, int error) {
    char buffer[256];
    std::string cause = strerror_r(error, buffer, sizeof buffer);
    if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z' && !(cause.size() > 1 && cause[1] >= 'A' && cause[1] <= 'Z'))
        cause[0] = static_cast<char>(cause[0] + 32);
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += cause;
    return Error(op == "open" && error == ENOENT ? ErrorKind::NotFound : ErrorKind::Other, std::move(text));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(fileError("open", path, errno));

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
            return Fail(fileError("read", path, error));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace base
