// Secrets named by file in the configuration, read into their records at
// start.
#pragma once

#include "base/error.hpp"
#include "model/config.hpp"

namespace service {

/// Reads every secret file the configuration names (`smtp.passwordFile`,
/// `smtp.oauth.clientSecretFile`, `smtp.oauth.serviceAccountFile`,
/// `rabbit.passwordFile`) into the field it stands for; the broker's
/// password goes into the URI of `host` and of every entry of `hosts`.
/// Refuses a key set together with its file twin. Each error names the key
/// and the file, never a secret. Without any of these keys it changes
/// nothing.
[[nodiscard]] base::Status LoadSecrets(model::Config& config);

}  // namespace service
