// Whole-file reading for configuration and template files.
#include "base/file.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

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

Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
    // Non-blocking, so that opening a FIFO without a writer (or a device
    // that waits for a carrier) returns at once; it is refused below.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(fileError("open", path, errno));

    auto refuse = [&](Error e) -> Result<std::string> {
        ::close(fd);
        return Fail(std::move(e));
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) return refuse(fileError("read", path, errno));
    // A directory reads as reading one fails: "is a directory".
    if (S_ISDIR(info.st_mode)) return refuse(fileError("read", path, EISDIR));
    if (!S_ISREG(info.st_mode)) return refuse(Error("read " + path + ": not a regular file"));
    const auto tooLarge = [&] {
        return Error("read " + path + ": file is larger than " + std::to_string(maxBytes) + " bytes");
    };
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > maxBytes) return refuse(tooLarge());

    // At most one byte past the limit is read, so a file that grew since
    // (or whose size the system does not know, as in /proc) is refused too.
    std::string content;
    content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[16384];
    for (;;) {
        const std::size_t left = maxBytes - content.size();
        const ssize_t n = ::read(fd, buffer, left < sizeof buffer ? left + 1 : sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return refuse(fileError("read", path, errno));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > maxBytes) return refuse(tooLarge());
    }
    ::close(fd);
    return content;
}

}  // namespace base
