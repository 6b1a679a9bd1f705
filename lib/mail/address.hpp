// A parser of single e-mail addresses (RFC 5322, with UTF-8 as RFC 6532
// allows).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mail {

/// One parsed address: the display name (decoded) and the addr-spec.
struct Address {
    std::string Name;
    std::string Address;  // addr-spec: local@domain
};

/// Parses exactly one address (mailbox, or a group of exactly one member)
/// with optional surrounding blanks and comments. The error text is the
/// parser's reason, starting with "mail: ".
[[nodiscard]] base::Result<Address> ParseAddress(std::string_view text);

/// Whether `text` is one address whose display name the composer writes
/// anew rather than as given: one with a period outside quotes (obsolete
/// syntax, which RFC 5322 section 4 says must not be generated:
/// `Sec. Dept. <sec@example.com>`) or with encoded-words. False for a text
/// that is no address.
[[nodiscard]] bool NameWrittenAnew(std::string_view text);

}  // namespace mail
