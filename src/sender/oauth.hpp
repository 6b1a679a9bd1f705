// The sender's OAuth 2.0 settings: their checks, and the token source that
// the SMTP client asks for a bearer token.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "model/oauth_settings.hpp"
#include "oauth/oauth.hpp"

namespace sender {

/// The grant `settings` describe: `tokenURL` an https:// URL, `scope` set,
/// and either `clientId` with a client secret or a service-account key
/// (read already into `ServiceAccount`), not both. Errors begin with
/// "sender: smtp.oauth" and hold no secret.
[[nodiscard]] base::Result<oauth::Grant> CheckOAuth(const model::OAuthSettings& settings);

/// A token source that fetches from the token endpoint of `grant`.
[[nodiscard]] std::shared_ptr<oauth::TokenSource> NewTokenSource(oauth::Grant grant);

}  // namespace sender
