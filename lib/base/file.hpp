// Reading a whole file, with error texts in the form operators know from Go
// ("open ./config/config.json: no such file or directory").
#pragma once

#include <cstddef>
#include <string>

#include "base/error.hpp"

namespace base {

/// The whole content of the file at `path`, which must be a regular file
/// (after following links) of at most `maxBytes` bytes. Errors read
/// "open PATH: CAUSE" or "read PATH: CAUSE", the cause being the system's
/// text with a lower-case first letter ("no such file or directory", "is a
/// directory"), "not a regular file" (a FIFO, a device, a socket) or "file is
/// larger than N bytes". Never blocks on a FIFO or a device: it is refused
/// before anything is read from it. A file that does not exist fails with
/// the kind `ErrorKind::NotFound`.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes);

}  // namespace base
