// The login identifier's text forms (32 hexadecimal digits written; the
// hyphenated, framed and URN forms read) and its database column form.
#include "model/uuid.hpp"

#include "base/hex.hpp"
#include "base/quote.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "json/json.hpp"

namespace model {
namespace {

/// Reads the pair of hexadecimal digits at `text[at]` into `out`.
bool hexByte(std::string_view text, std::size_t at, std::uint8_t& out) noexcept {
    // No bounds check here: the caller must make sure that `at + 1` lies inside `text`.
    const int hi = base::HexValue(text[at]);
    const int lo = base::HexValue(text[at + 1]);
    if (hi < 0 || lo < 0) return false;
    // "a3" gives 10 and 3, so 10 * 16 + 3 = 163. The sign test above has to come first, since a
    // negative value marks a character that isn't a digit.
    out = static_cast<std::uint8_t>((hi << 4) | lo);
    return true;
}

/// xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx
base::Status readHyphenated(std::string_view text, std::array<std::uint8_t, 16>& out) {
    // Expects exactly 36 characters, which the callers ensure by size. On failure `out` may be
    // partly written, so callers pass a scratch array.
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return base::Fail("invalid UUID format");
    // Where each byte's digit pair starts, stepping over the hyphens: byte 3 is at 6, byte 4 at 9
    // because 8 is a hyphen.
    static constexpr std::size_t starts[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    for (std::size_t i = 0; i < 16; ++i) {
        if (!hexByte(text, starts[i], out[i])) return base::Fail("invalid UUID format");
    }
    return {};
}

}  // namespace

bool UUID::IsZero() const noexcept { return bytes == ZeroUUIDByte; }

base::Result<std::string> UUID::MarshalText() const { return String(); }

std::string UUID::String() const {
    if (IsZero()) return {};
    std::string text;
    text.reserve(32);
    for (const std::uint8_t b : bytes) base::AppendHex(text, b, 2);
    return text;
}

base::Status UUID::UnmarshalText(std::string_view text) {
    // The counterpart of `String`, which writes the zero id as empty text.
    if (text.empty()) {
        bytes = ZeroUUIDByte;
        return {};
    }
    // Parsed here first and copied to `bytes` only at the end, so a failure halfway leaves the id
    // unchanged.
    std::array<std::uint8_t, 16> read{};
    switch (text.size()) {
    case 36:
        if (auto status = readHyphenated(text, read); !status) return base::Fail(std::move(status.error()));
        break;
    case 38:
        // Any two framing bytes are accepted, braces being the usual ones.
        if (auto status = readHyphenated(text.substr(1, 36), read); !status) return base::Fail(std::move(status.error()));
        break;
    case 45: {
        // 9 prefix characters and 36 of identifier make the 45. The prefix is compared in lower
        // case, but the error quotes it as it was given.
        const std::string_view prefix = text.substr(0, 9);
        std::string lower(prefix);
        std::ranges::transform(lower, lower.begin(),
                               [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        if (lower != "urn:uuid:") return base::Fail(fmt::format("invalid urn prefix: {}", base::Quote(prefix)));
        if (auto status = readHyphenated(text.substr(9), read); !status) return base::Fail(std::move(status.error()));
        break;
    }
    case 32:
        for (std::size_t i = 0; i < 16; ++i) {
            if (!hexByte(text, 2 * i, read[i])) return base::Fail("invalid UUID format");
        }
        break;
    default: return base::Fail(fmt::format("invalid UUID length: {}", text.size()));
    }
    bytes = read;
    return {};
}

// The pointer refers to this object and owns nothing. It reflects the value at the time of the
// call; a later change to or from zero doesn't alter it.
const UUID* UUID::Pointer() const noexcept { return IsZero() ? nullptr : this; }

UUID* UUID::Pointer() noexcept { return IsZero() ? nullptr : this; }

base::Result<ColumnValue> UUID::Value() const {
    // With no further arguments the variant starts as its first alternative, `std::monostate`.
    base::Result<ColumnValue> value{std::in_place};  // null
    if (!IsZero()) value->emplace<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    return value;
}

base::Status UUID::Scan(const ColumnValue& value) {
    if (std::holds_alternative<std::monostate>(value)) {
        bytes = ZeroUUIDByte;
        return {};
    }
    // The size test protects the copy, which writes into a fixed 16-byte array. Text is refused
    // even when it spells a valid id; only `UnmarshalText` parses text.
    if (const auto* blob = std::get_if<std::vector<std::uint8_t>>(&value); blob != nullptr && blob->size() == 16) {
        std::ranges::copy(*blob, bytes.begin());
        return {};
    }
    return base::Fail("uuid: failed to scan");
}

}  // namespace model
