// The template tests' own event record, shaped as a login event: nested
// optional records, a text map, integers, an optional time and an id with
// methods, read from JSON by the same field declarations templates see.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/hex.hpp"

namespace testdata {

// 16 bytes read from 32 hexadecimal digits (the empty text is the zero id),
// printed as 32 lower-case digits, or as nothing when zero.
struct Id {
    // Zero bytes stand for "no id", so presence needs no separate flag, and a freshly made Id
    // prints as nothing.
    std::array<std::uint8_t, 16> Bytes{};

    [[nodiscard]] bool IsZero() const noexcept { return Bytes == std::array<std::uint8_t, 16>{}; }
    // Two digits are appended for each of the 16 bytes, so the result is either empty or 32 digits
    // long, and UnmarshalText accepts both forms back.
    [[nodiscard]] std::string String() const {
        std::string text;
        if (!IsZero())
            for (const std::uint8_t b : Bytes) base::AppendHex(text, b, 2);
        return text;
    }
    // Bytes are stored pair by pair while the text is checked, so a bad digit in the sixth pair
    // returns an error with the first five bytes already replaced; read the id only after success.
    // Thirty-two zeros are accepted too and give the same value as the empty text.
    [[nodiscard]] base::Status UnmarshalText(std::string_view text) {
        if (text.empty()) {
            Bytes = {};
            return {};
        }
        // The length is settled before the loop because the last pair reads text[30] and text[31].
        if (text.size() != 32) return base::Fail("id: want 32 hexadecimal digits");
        for (std::size_t i = 0; i < 16; ++i) {
            const int hi = base::HexValue(text[2 * i]), lo = base::HexValue(text[2 * i + 1]);
            // HexValue reports a non-digit as a negative number, which has to be caught before the
            // two halves are combined.
            if (hi < 0 || lo < 0) return base::Fail("id: want 32 hexadecimal digits");
            // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
            Bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        }
        return {};
    }

    static constexpr std::string_view TypeName = "UUID";
    static constexpr auto Methods() {
        return std::tuple{base::Method{"IsZero", &Id::IsZero}, base::Method{"String", &Id::String}};
    }
};

struct User {
    std::int64_t Id = 0;
    std::string Name;
    std::string Email;
    std::string Username;
    std::string Extension;

    static constexpr std::string_view TypeName = "User";
    // Each entry ties a JSON key and a template name to a member: "username" in the JSON is
    // .Username in a template. A new member needs its own entry here to be reached by either name.
    static constexpr auto Fields() {
        return std::tuple{base::Field{"id", "Id", &User::Id},
                          base::Field{"name", "Name", &User::Name},
                          base::Field{"email", "Email", &User::Email},
                          base::Field{"username", "Username", &User::Username},
                          base::Field{"extension", "Extension", &User::Extension}};
    }
};

struct Domain {
    std::int64_t Id = 0;
    std::string Name;

    static constexpr std::string_view TypeName = "Domain";
    static constexpr auto Fields() {
        return std::tuple{base::Field{"id", "Id", &Domain::Id}, base::Field{"name", "Name", &Domain::Name}};
    }
};

struct Login {
    // The type is written testdata::Id because the member of the same name hides it inside the
    // class; Domain and User below need the same.
    std::optional<testdata::Id> Id;
    std::int64_t CreatedAt = 0;
    std::int64_t ExpiresAt = 0;
    std::int64_t MaxAge = 0;
    // std::map keeps its keys in byte order, so "Alpha" comes before "alpha" whatever their order
    // in the JSON.
    std::map<std::string, std::string> Context;
    std::optional<testdata::Domain> Domain;
    std::optional<testdata::User> User;

    static constexpr std::string_view TypeName = "Login";
    static constexpr auto Fields() {
        return std::tuple{base::Field{"id", "Id", &Login::Id},
                          base::Field{"created_at", "CreatedAt", &Login::CreatedAt},
                          base::Field{"expires_at", "ExpiresAt", &Login::ExpiresAt},
                          base::Field{"max_age", "MaxAge", &Login::MaxAge},
                          base::Field{"context", "Context", &Login::Context},
                          base::Field{"domain", "Domain", &Login::Domain},
                          base::Field{"user", "User", &Login::User}};
    }
};

struct Status {
    std::string Id;
    std::int64_t Code = 0;
    // A data member may share its class's name only while the class declares no constructor, so
    // this struct has to stay without one.
    std::string Status;
    std::string Detail;

    static constexpr std::string_view TypeName = "Status";
    static constexpr auto Fields() {
        return std::tuple{base::Field{"id", "Id", &Status::Id},
                          base::Field{"code", "Code", &Status::Code},
                          base::Field{"status", "Status", &Status::Status},
                          base::Field{"detail", "Detail", &Status::Detail}};
    }
};

struct Message {
    std::string AuthType;
    std::string Agent;
    // The optional keeps a missing time apart from 0, which is a real one (1 January 1970).
    std::optional<std::int64_t> Date;
    bool IsNew = false;
    std::string From;
    std::optional<testdata::Login> Login;
    std::optional<testdata::Status> Status;

    static constexpr std::string_view TypeName = "Message";
    static constexpr auto Fields() {
        // The JSON key need not resemble the member: "type" is read into AuthType and is .AuthType
        // in templates.
        return std::tuple{base::Field{"type", "AuthType", &Message::AuthType},
                          base::Field{"agent", "Agent", &Message::Agent},
                          base::Field{"date", "Date", &Message::Date},
                          base::Field{"isNew", "IsNew", &Message::IsNew},
                          base::Field{"from", "From", &Message::From},
                          base::Field{"login", "Login", &Message::Login},
                          base::Field{"status", "Status", &Message::Status}};
    }
};

}  // namespace testdata
