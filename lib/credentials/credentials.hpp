// Secrets kept in files of their own: systemd's credentials
// ($CREDENTIALS_DIRECTORY, from LoadCredential= or LoadCredentialEncrypted=)
// or any file the operator names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace credentials {

/// The largest secret file read (a service-account key is about 2.3 KB).
inline constexpr std::size_t MaxBytes = 64 * 1024;

/// Where the file `name` is read: an absolute name as it is; a relative one
/// inside $CREDENTIALS_DIRECTORY when that is set and not empty, else
/// relative to the working directory.
[[nodiscard]] std::string PathOf(std::string_view name);

/// The content of the file `name` (found by `PathOf`), a regular file of at
/// most `MaxBytes` bytes, without one trailing line feed (or CR LF). The
/// error is the file error, which names the path and never the content.
[[nodiscard]] base::Result<std::string> Read(std::string_view name);

}  // namespace credentials
