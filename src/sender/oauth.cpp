// Checking the OAuth settings and building the token source from them.
#include "sender/oauth.hpp"

#include <fmt/format.h>

#include "base/quote.hpp"

namespace sender {

// Validation comes first and yields a grant holding one kind of credential, client or service
// account. The first failed check ends it with an error. The token source then keeps that grant
// and passes it to oauth::Fetch whenever its callback runs.
base::Result<oauth::Grant> CheckOAuth(const model::OAuthSettings& s) {
    if (!s.TokenURL.starts_with("https://"))
        return base::Fail(fmt::format("sender: smtp.oauth.tokenURL {} must be an https:// URL", base::Quote(s.TokenURL)));
    if (s.Scope.empty()) return base::Fail("sender: smtp.oauth.scope must be set");
    // One field is enough here, so a lone clientId gets the "go together" error below.
    const bool client = !s.ClientId.empty() || !s.ClientSecret.empty();
    const bool account = !s.ServiceAccountFile.empty();
    // Equal means both or neither: clientId plus serviceAccountFile gives true == true, empty
    // settings false == false.
    if (client == account)
        return base::Fail("sender: smtp.oauth needs either clientId with clientSecret (or clientSecretFile), "
                          "or serviceAccountFile");
    oauth::Grant grant{.TokenURL = s.TokenURL, .Scope = s.Scope, .Subject = s.Subject, .By = {}};
    if (client) {
        if (s.ClientId.empty() || s.ClientSecret.empty())
            return base::Fail("sender: smtp.oauth.clientId and a client secret (clientSecret or clientSecretFile) "
                              "go together");
        grant.By = oauth::ClientCredentials{s.ClientId, s.ClientSecret};
        return grant;
    }
    // Parses the key text already read; the path serves only the choice above and the error.
    auto key = oauth::ParseServiceAccount(s.ServiceAccount);
    if (!key) return base::Fail(fmt::format("sender: smtp.oauth.serviceAccountFile {}: {}",
                                            base::Quote(s.ServiceAccountFile), key.error().Text()));
    grant.By = std::move(*key);
    return grant;
}

std::shared_ptr<oauth::TokenSource> NewTokenSource(oauth::Grant grant) {
    // The callback owns the grant, so it can fetch again after the caller's copy is gone.
    return std::make_shared<oauth::TokenSource>([grant = std::move(grant)] { return oauth::Fetch(grant); });
}

}  // namespace sender
