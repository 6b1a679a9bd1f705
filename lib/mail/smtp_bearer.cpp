// SMTP AUTH with a bearer token: XOAUTH2 and OAUTHBEARER.
#include "mail/detail/smtp_bearer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mail/base64.hpp"

namespace mail::smtp {
namespace {

bool offered(const std::vector<std::string>& items, std::string_view name) {
    return std::any_of(items.begin(), items.end(), [&](const std::string& item) {
        return item.size() == name.size() && std::equal(item.begin(), item.end(), name.begin(), [](char a, char b) {
                   return std::toupper(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
               });
    });
}

// The authzid of a GS2 header (RFC 5801 section 4): "," and "=" escaped.
std::string gs2Name(std::string_view user) {
    std::string out;
    for (const char c : user) {
        if (c == ',') {
            out += "=2C";
        } else if (c == '=') {
            out += "=3D";
        } else {
            out += c;
        }
    }
    return out;
}

base::Error refused(const Reply& reply) { return base::Error(base::ErrorKind::Other, reply.Text(), reply.Code); }

}  // namespace

std::optional<BearerMechanism> ChooseBearer(const std::vector<std::string>& items) {
    if (offered(items, "XOAUTH2")) return BearerMechanism::XOAuth2;
    if (offered(items, "OAUTHBEARER")) return BearerMechanism::OAuthBearer;
    return std::nullopt;
}

std::string BearerResponse(BearerMechanism m, std::string_view user, std::string_view token) {
    if (m == BearerMechanism::XOAuth2) return fmt::format("user={}\x01" "auth=Bearer {}\x01\x01", user, token);
    return fmt::format("n,a={},\x01" "auth=Bearer {}\x01\x01", gs2Name(user), token);
}

base::Status AuthenticateBearer(const Exchange& command, BearerMechanism m, const DialSettings& settings) {
    const std::string_view name = m == BearerMechanism::XOAuth2 ? "XOAUTH2" : "OAUTHBEARER";
    for (int attempt = 0;; ++attempt) {
        auto token = settings.Bearer(attempt > 0);
        if (!token) return base::Fail(std::move(token.error()));
        if (token->find_first_of("\r\n\x01") != std::string::npos)
            return base::Fail("smtp: the OAuth token holds a control character");
        const std::string line =
            fmt::format("AUTH {} {}", name, Base64Encode(BearerResponse(m, settings.Username, *token)));
        if (line.size() + 2 > MaxAuthLine)
            return base::Fail(fmt::format("smtp: the OAuth token makes an AUTH line longer than {} octets", MaxAuthLine));
        auto reply = command(line);
        if (!reply) return base::Fail(std::move(reply.error()));
        if (reply->Code == 235) return {};
        if (reply->Code == 334) {
            // The error challenge (a base64 JSON status): the client's
            // answer ends the exchange, and the server's final reply
            // follows (RFC 7628 section 3.2.3).
            reply = command(m == BearerMechanism::XOAuth2 ? "" : Base64Encode("\x01"));
            if (!reply) return base::Fail(std::move(reply.error()));
            if (reply->Code == 235) return {};
        }
        // An expired token and a revoked one are refused alike: one fresh
        // token tells them apart.
        if (reply->Code != 535 || attempt > 0) return base::Fail(refused(*reply));
    }
}

}  // namespace mail::smtp
