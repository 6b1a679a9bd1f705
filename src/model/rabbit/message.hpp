// The login event carried in a broker message's body.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "model/uuid.hpp"

namespace rabbit {

// Held by `Login` as an optional record. A key that the body leaves out keeps the default given
// here, so an `Id` of 0 can also mean that the event sent none.
struct User {
    std::int64_t Id = 0;
    std::string Name;
    std::string Email;
    std::string Username;
    std::string Extension;

    static constexpr std::string_view TypeName = "User";
    // Each entry ties a JSON key to the name templates use and to the member itself. A member
    // without an entry is not filled from the body.
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"id", "Id", &User::Id},
            base::Field{"name", "Name", &User::Name},
            base::Field{"email", "Email", &User::Email},
            base::Field{"username", "Username", &User::Username},
            base::Field{"extension", "Extension", &User::Extension},
        };
    }
};

struct Domain {
    std::int64_t Id = 0;
    std::string Name;

    static constexpr std::string_view TypeName = "Domain";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"id", "Id", &Domain::Id},
            base::Field{"name", "Name", &Domain::Name},
        };
    }
};

struct Login {
    std::optional<model::UUID> Id;
    std::int64_t CreatedAt = 0;
    std::int64_t ExpiresAt = 0;
    std::int64_t MaxAge = 0;
    // Free-form string pairs. The reader's locale is looked up here under the configured
    // `LocaleKey`: with the default key, an entry "locale" holding "de-AT" names that locale.
    std::map<std::string, std::string> Context;
    // The type needs its `rabbit::` prefix because the member of the same name hides it inside
    // this struct.
    std::optional<rabbit::Domain> Domain;
    std::optional<rabbit::User> User;

    static constexpr std::string_view TypeName = "Login";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"id", "Id", &Login::Id},
            base::Field{"created_at", "CreatedAt", &Login::CreatedAt},
            base::Field{"expires_at", "ExpiresAt", &Login::ExpiresAt},
            base::Field{"max_age", "MaxAge", &Login::MaxAge},
            base::Field{"context", "Context", &Login::Context},
            base::Field{"domain", "Domain", &Login::Domain},
            base::Field{"user", "User", &Login::User},
        };
    }
};

struct Status {
    std::string Id;
    std::int64_t Code = 0;
    // A member may share its struct's name only while the struct declares no constructor, so
    // adding one to `Status` would stop this from compiling.
    std::string Status;
    std::string Detail;

    static constexpr std::string_view TypeName = "Status";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"id", "Id", &Status::Id},
            base::Field{"code", "Code", &Status::Code},
            base::Field{"status", "Status", &Status::Status},
            base::Field{"detail", "Detail", &Status::Detail},
        };
    }
};

/// The top-level login event.
struct Message {
    std::string AuthType;
    std::string Agent;
    // Optional, so that an event without a date differs from one dated 0. A burst's summary then
    // counts the time of receipt instead.
    std::optional<std::int64_t> Date;
    bool IsNew = false;
    std::string From;
    // May be absent, as may its `Domain` and `User`; test each level before reading through it.
    std::optional<rabbit::Login> Login;
    std::optional<rabbit::Status> Status;

    static constexpr std::string_view TypeName = "Message";
    // `model::AlertData` inherits this list unchanged, which keeps its own `Summary` and `Locale`
    // out of decoding. The key and the member can differ: "type" fills `AuthType`.
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"type", "AuthType", &Message::AuthType},
            base::Field{"agent", "Agent", &Message::Agent},
            base::Field{"date", "Date", &Message::Date},
            base::Field{"isNew", "IsNew", &Message::IsNew},
            base::Field{"from", "From", &Message::From},
            base::Field{"login", "Login", &Message::Login},
            base::Field{"status", "Status", &Message::Status},
        };
    }
};

/// Decodes a message body into `out`, which must be fresh and empty. A
/// failure is of kind `base::ErrorKind::Message`, with the decoder's text.
[[nodiscard]] base::Status UnmarshalMessage(std::string_view body, Message& out);

}  // namespace rabbit
