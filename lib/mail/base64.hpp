// Base64 (RFC 4648, one line, with padding) as SMTP AUTH speaks it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mail {

/// `data` in base64, padded, without line breaks.
[[nodiscard]] std::string Base64Encode(std::string_view data);
/// The bytes of padded base64 `text` (an empty text gives none); nothing
/// when its length is not a multiple of 4, it holds blanks or line breaks,
/// a character outside the alphabet, or "=" anywhere but at the end.
[[nodiscard]] std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace mail
