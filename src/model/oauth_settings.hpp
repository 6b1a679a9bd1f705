// OAuth 2.0 settings for SMTP: the "smtp.oauth" object of the configuration
// file.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/fields.hpp"

namespace model {

/// How the sender obtains its bearer token: client credentials (`ClientId`
/// with `ClientSecret` or `ClientSecretFile`) or a service account's signed
/// assertion (`ServiceAccountFile`, with `Subject` the mailbox it acts for).
struct OAuthSettings {
    std::string TokenURL;
    std::string ClientId;
    std::string ClientSecret;
    std::string ClientSecretFile;
    std::string Scope;
    std::string ServiceAccountFile;
    std::string Subject;
    /// The content of `ServiceAccountFile`, read at start; never in the file.
    std::string ServiceAccount{};

    static constexpr std::string_view TypeName = "OAuth";
    static constexpr std::string_view QualifiedName = "sender.OAuth";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"tokenURL", "TokenURL", &OAuthSettings::TokenURL},
            base::Field{"clientId", "ClientId", &OAuthSettings::ClientId},
            base::Field{"clientSecret", "ClientSecret", &OAuthSettings::ClientSecret},
            base::Field{"clientSecretFile", "ClientSecretFile", &OAuthSettings::ClientSecretFile},
            base::Field{"scope", "Scope", &OAuthSettings::Scope},
            base::Field{"serviceAccountFile", "ServiceAccountFile", &OAuthSettings::ServiceAccountFile},
            base::Field{"subject", "Subject", &OAuthSettings::Subject},
        };
    }
};

}  // namespace model
