// Internal: AUTH with an OAuth 2.0 bearer token, XOAUTH2 (the form
// Microsoft and Google document) or OAUTHBEARER (RFC 7628), over whatever
// sends one command line and reads its reply.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mail/detail/smtp_reply.hpp"
#include "mail/dialer.hpp"

namespace mail::smtp {

enum class BearerMechanism { XOAuth2, OAuthBearer };

/// XOAUTH2 when the server's AUTH items offer it, else OAUTHBEARER, else
/// nothing.
[[nodiscard]] std::optional<BearerMechanism> ChooseBearer(const std::vector<std::string>& items);

/// The initial client response (before base64) for `user` and `token`.
[[nodiscard]] std::string BearerResponse(BearerMechanism m, std::string_view user, std::string_view token);

/// Longest AUTH command line, CR LF included (RFC 4954 section 4).
inline constexpr std::size_t MaxAuthLine = 12288;

/// Sends one command line and returns the server's reply.
using Exchange = std::function<base::Result<Reply>(std::string_view line)>;

/// The AUTH exchange with `settings.Bearer`'s token: a refusal of the token
/// (535, after the error challenge of a 334 has been answered) gets one
/// fresh token and one more try; a second refusal fails with the server's
/// reply, as a refused password does.
[[nodiscard]] base::Status AuthenticateBearer(const Exchange& command, BearerMechanism m,
                                              const DialSettings& settings);

}  // namespace mail::smtp
