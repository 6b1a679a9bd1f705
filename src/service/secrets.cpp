// Secrets from files: read once at start, before anything is built.
#include "service/secrets.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "amqp/uri.hpp"
#include "base/quote.hpp"
#include "credentials/credentials.hpp"

namespace service {
namespace {

// The secret of the file that `key` names; its failure names both.
base::Status readInto(std::string_view key, const std::string& name, std::string& into) {
    auto secret = credentials::Read(name);
    if (!secret) return base::Fail(fmt::format("config: {} {}: {}", key, base::Quote(name), secret.error().Text()));
    into = std::move(*secret);
    return {};
}

// Refuses `key` set together with its "File" twin. It must run before `readInto` fills `value`:
// afterwards a secret just loaded from the file would look like a second setting.
base::Status twin(std::string_view key, const std::string& value, const std::string& file) {
    if (!value.empty() && !file.empty())
        return base::Fail(fmt::format("config: {} and {}File are both set: keep one of them", key, key));
    return {};
}

// Handles the password first, then the OAuth record if there is one, and returns at the first
// failure. Fields filled before that failure keep their new contents.
base::Status smtpSecrets(model::SmtpConnection& smtp) {
    if (auto both = twin("smtp.password", smtp.Password, smtp.PasswordFile); !both) return both;
    if (!smtp.PasswordFile.empty()) {
        if (auto read = readInto("smtp.passwordFile", smtp.PasswordFile, smtp.Password); !read) return read;
    }
    if (!smtp.OAuth) return {};
    auto& oauth = *smtp.OAuth;
    if (auto both = twin("smtp.oauth.clientSecret", oauth.ClientSecret, oauth.ClientSecretFile); !both) return both;
    if (!oauth.ClientSecretFile.empty()) {
        if (auto read = readInto("smtp.oauth.clientSecretFile", oauth.ClientSecretFile, oauth.ClientSecret); !read)
            return read;
    }
    if (!oauth.ServiceAccountFile.empty()) {
        if (auto read = readInto("smtp.oauth.serviceAccountFile", oauth.ServiceAccountFile, oauth.ServiceAccount); !read)
            return read;
    }
    return {};
}

// Reads the password once and writes it into `Host` and each non-empty entry of `Hosts`. Without a
// password file the URIs stay exactly as configured.
base::Status rabbitSecrets(model::RabbitConnection& rabbit) {
    if (rabbit.PasswordFile.empty()) return {};
    std::string password;
    if (auto read = readInto("rabbit.passwordFile", rabbit.PasswordFile, password); !read) return read;
    const auto replace = [&](std::string& uri, const std::string& key) -> base::Status {
        // An empty URI is refused by the receiver's own check, as before.
        if (uri.empty()) return {};
        // The URI is replaced only when this succeeds; on failure the error quotes its masked
        // form, since the configured URI may already carry a password.
        auto with = amqp::WithPassword(uri, password);
        if (!with)
            return base::Fail(fmt::format("config: rabbit.passwordFile is set, but {} {}: {}", key,
                                          base::Quote(amqp::MaskedURI(uri)), with.error().Text()));
        uri = std::move(*with);
        return {};
    };
    if (auto done = replace(rabbit.Host, "rabbit.host"); !done) return done;
    for (std::size_t i = 0; i < rabbit.Hosts.size(); ++i) {
        // Entries are counted from 1 in the error: `Hosts[0]` is "rabbit.hosts entry 1".
        if (auto done = replace(rabbit.Hosts[i], fmt::format("rabbit.hosts entry {}", i + 1)); !done) return done;
    }
    return {};
}

}  // namespace

// Changes `config` in place, SMTP before the broker, so with a fault in both only the SMTP one is
// returned. An absent section is skipped.
base::Status LoadSecrets(model::Config& config) {
    if (config.SMTP) {
        if (auto loaded = smtpSecrets(*config.SMTP); !loaded) return loaded;
    }
    if (config.Rabbit) {
        if (auto loaded = rabbitSecrets(*config.Rabbit); !loaded) return loaded;
    }
    return {};
}

}  // namespace service
