// Internal: text helpers of the mail library: UTF-8 checks, RFC 2047
// encoded-words (both ways), and quoted-printable bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mail::encoding {

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
/// code points above U+10FFFF).
[[nodiscard]] bool ValidUTF8(std::string_view text);

/// Decodes one RFC 2047 encoded-word (charsets UTF-8, ISO-8859-1, US-ASCII;
/// Q or B) into UTF-8; nothing when `word` is not one or cannot be decoded.
[[nodiscard]] std::optional<std::string> DecodeEncodedWord(std::string_view word);

/// Replaces `text` by "=?UTF-8?q?...?=" words of at most 75 characters,
/// separated by single blanks, never splitting a UTF-8 sequence. Only
/// letters, digits and "!*+-/" stay literal, so the words are also valid in
/// a phrase.
[[nodiscard]] std::string QEncodeWords(std::string_view text);

/// The local part of an addr-spec in its plain form: as is when it is a
/// dot-atom, otherwise quoted with backslashes before '\' and '"'.
[[nodiscard]] std::string QuoteLocalPart(std::string_view content);

/// Appends `body` quoted-printable (RFC 2045): lines of at most 76
/// characters, CR, LF and CRLF written as CRLF, blanks and tabs ending a
/// line encoded. The output ends with CRLF unless `body` is empty.
void AppendQuotedPrintable(std::string& out, std::string_view body);

}  // namespace mail::encoding
