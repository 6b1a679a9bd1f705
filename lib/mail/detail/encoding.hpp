// Internal: text helpers of the mail library: UTF-8 checks, RFC 2047
// encoded-words (both ways), and quoted-printable bodies.
#pragma once

#include <cstddef>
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
/// separated by single blanks, each ended as `QWordEnd` ends it. Only
/// letters, digits and "!*+-/" stay literal, so the words are also valid in
/// a phrase.
[[nodiscard]] std::string QEncodeWords(std::string_view text);

/// What an encoded-word adds to the Q encoding of its text: "=?UTF-8?q?"
/// and "?=".
inline constexpr std::size_t QWordFrame = 12;

/// The length of `text` Q-encoded, without the word's frame.
[[nodiscard]] std::size_t QLength(std::string_view text);

/// Where the encoded-word that begins at `from` ends, when its encoded text
/// may take `budget` characters: the end of the longest run of whole UTF-8
/// characters (a byte that is no UTF-8 counts as one) that fits, moved back
/// to just after its last blank when the rest does not fit and the run has a
/// blank after its first character, so that a reader does not show a word
/// cut in two. `from` when not even one character fits.
[[nodiscard]] std::size_t QWordEnd(std::string_view text, std::size_t from, long budget);

/// Appends `text` as one encoded-word.
void AppendQWord(std::string& out, std::string_view text);

/// The local part of an addr-spec in its plain form: as is when it is a
/// dot-atom, otherwise quoted with backslashes before '\' and '"'.
[[nodiscard]] std::string QuoteLocalPart(std::string_view content);

/// Appends `body` quoted-printable (RFC 2045): lines of at most 76
/// characters, CR, LF and CRLF written as CRLF, blanks and tabs ending a
/// line encoded. The output ends with CRLF unless `body` is empty; with
/// `closeLastLine` false a last line without a line break in `body` gets
/// none either (for a part whose delimiter brings its own CRLF).
void AppendQuotedPrintable(std::string& out, std::string_view body, bool closeLastLine = true);

}  // namespace mail::encoding
