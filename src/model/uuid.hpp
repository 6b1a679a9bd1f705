// The 16-byte login identifier with its text and database column forms.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"

namespace model {

/// A database column value as `Value` gives it and `Scan` takes it.
using ColumnValue = std::variant<std::monostate,  // null
                                 std::vector<std::uint8_t>,  // blob
                                 std::string,  // text
                                 std::int64_t, double, bool,
                                 std::chrono::system_clock::time_point>;

/// A 16-byte identifier; all zero bytes is the zero id.
class UUID {
public:
    UUID() = default;
    explicit UUID(const std::array<std::uint8_t, 16>& value) : bytes(value) {}

    /// True when all 16 bytes are 0.
    [[nodiscard]] bool IsZero() const noexcept;
    /// Empty text for the zero id, else 32 lower-case hexadecimal digits.
    [[nodiscard]] base::Result<std::string> MarshalText() const;
    /// The same text as `MarshalText`.
    [[nodiscard]] std::string String() const;
    /// Reads the empty, 32-, 36-, 38- or 45-byte forms; on failure the id
    /// keeps its value.
    [[nodiscard]] base::Status UnmarshalText(std::string_view text);
    /// Absent for the zero id, else this very id.
    [[nodiscard]] const UUID* Pointer() const noexcept;
    [[nodiscard]] UUID* Pointer() noexcept;
    /// Null for the zero id, else a 16-byte blob.
    [[nodiscard]] base::Result<ColumnValue> Value() const;
    /// Null sets the zero id, a 16-byte blob sets those bytes; anything else
    /// fails with "uuid: failed to scan".
    [[nodiscard]] base::Status Scan(const ColumnValue& value);

    [[nodiscard]] const std::array<std::uint8_t, 16>& Bytes() const noexcept { return bytes; }

    friend bool operator==(const UUID&, const UUID&) = default;

    /// What templates see: a "UUID" with the methods IsZero and String,
    /// printed as its text.
    static constexpr std::string_view TypeName = "UUID";
    static constexpr auto Methods() {
        return std::tuple{base::Method{"IsZero", &UUID::IsZero}, base::Method{"String", &UUID::String}};
    }

private:
    std::array<std::uint8_t, 16> bytes{};
};

/// The zero id.
inline constexpr std::array<std::uint8_t, 16> ZeroUUIDByte{};

}  // namespace model
