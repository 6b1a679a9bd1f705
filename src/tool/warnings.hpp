// What check warns about without refusing it: a password an outsider could
// read, a password left at the shipped placeholder, and, run as root, a
// file the service's own user could not read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/config.hpp"

namespace tool {

/// The password the shipped configuration carries until it is set.
inline constexpr std::string_view PlaceholderPassword = "change-me";

/// The user the packaged service runs as.
inline constexpr std::string_view ServiceUser = "login-alert";

/// The warnings about the working directory (the current one) and its
/// decoded `config` with its secret files read, one text each, in this
/// order: a password equal to
/// `PlaceholderPassword`; when run as root, `ServiceUser` exists and the
/// working directory is made for it (its group or owner the user's, as
/// /etc/login-alert), each of config/config.json and the template files
/// that user could not read.
[[nodiscard]] std::vector<std::string> Warnings(const model::Config& config);

}  // namespace tool
