// Reading a whole file, with error texts in the form operators know from Go
// ("open ./config/config.json: no such file or directory").
#pragma once

#include <string>

#include "base/error.hpp"

namespace base {

/// The whole content of the file at `path`. Errors read "open PATH: CAUSE"
/// or "read PATH: CAUSE", the cause being the system's text with a lower-case
/// first letter ("no such file or directory", "is a directory"). A file
/// that does not exist fails with the kind `ErrorKind::NotFound`.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

}  // namespace base
