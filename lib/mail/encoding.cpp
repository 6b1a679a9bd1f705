// Text helpers of the mail library: UTF-8, encoded-words, quoted-printable.
#include "mail/detail/encoding.hpp"

#include "base/hex.hpp"
#include "base/utf8.hpp"

#include <array>
#include <cstdint>

namespace mail::encoding {
namespace {

// Folds only `a`, and only its ASCII letters, so `lower` has to be passed in lower case already: a
// capital in it could never match.
bool equalsLower(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Gathers six bits per character in `acc` and emits a byte whenever eight or more are pending.
// "QUI=" gives 18 bits: two bytes, "AB", and two left-over bits that are dropped without being
// checked. Old bits shifted off the top of `acc` do no harm, as at most 13 are ever in use.
std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t pad = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            // Padding only at the end, at most two.
            if (i + 2 < text.size()) return std::nullopt;
            ++pad;
            continue;
        }
        // Rejects a character after a "=", as in "QQ=A", where the "=" stands in the last two
        // places and so passes the position check above.
        if (pad > 0) return std::nullopt;
        const int v = base64Value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

// Turns "_" into a blank and "=XX" into one byte; other characters must be visible ASCII. A raw
// blank, a control character or a byte from 0x80 up fails the whole word. "a_b=21" becomes "a b!".
std::optional<std::string> decodeQ(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out.push_back(' ');
        } else if (c == '=') {
            // Both hex digits must lie within the text, so a "=" in either of the last two places
            // is an error.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = base::HexValue(text[i + 1]);
            const int lo = base::HexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c > ' ' && c <= '~') {
            out.push_back(c);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// Narrower than what `decodeQ` accepts: "=", "_" and "?" have a meaning inside an encoded-word and
// must be written as "=XX".
bool qLiteral(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '*' ||
           c == '+' || c == '-' || c == '/';
}

bool isAtextASCII(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

}  // namespace

bool ValidUTF8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = base::Utf8Length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<std::string> DecodeEncodedWord(std::string_view word) {
    if (word.size() < 8 || !word.starts_with("=?") || !word.ends_with("?=")) return std::nullopt;
    const std::string_view inner = word.substr(2, word.size() - 4);
    const auto q1 = inner.find('?');
    // The encoding is exactly one letter between two question marks. In "UTF-8?q?a_b" `q1` is 5,
    // the letter is at 6, the second mark at 7 and the text starts at 8.
    if (q1 == std::string_view::npos || q1 + 2 >= inner.size() || inner[q1 + 2] != '?') return std::nullopt;
    std::string_view charset = inner.substr(0, q1);
    // A charset may carry a language after a star, as in "utf-8*en"; it plays no part in decoding.
    if (const auto star = charset.find('*'); star != std::string_view::npos) charset = charset.substr(0, star);
    const char encodingLetter = inner[q1 + 1];
    const std::string_view text = inner.substr(q1 + 3);
    if (text.find('?') != std::string_view::npos) return std::nullopt;

    std::optional<std::string> raw;
    if (encodingLetter == 'Q' || encodingLetter == 'q') {
        raw = decodeQ(text);
    } else if (encodingLetter == 'B' || encodingLetter == 'b') {
        raw = decodeBase64(text);
    }
    // Also reached with an encoding letter other than Q or B, which leaves `raw` unset.
    if (!raw) return std::nullopt;

    if (equalsLower(charset, "utf-8")) {
        if (!ValidUTF8(*raw)) return std::nullopt;
        return raw;
    }
    if (equalsLower(charset, "us-ascii")) {
        // Both encodings can yield bytes above 0x7F from an all-ASCII word, so the decoded bytes
        // are checked, not the input.
        for (const char c : *raw) {
            if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        }
        return raw;
    }
    if (equalsLower(charset, "iso-8859-1")) {
        std::string out;
        for (const char c : *raw) base::AppendRune(out, static_cast<unsigned char>(c));  // Latin-1 is U+0000..U+00FF
        return out;
    }
    return std::nullopt;
}

std::string QEncodeWords(std::string_view text) {
    constexpr std::string_view prefix = "=?UTF-8?q?";
    constexpr std::string_view suffix = "?=";
    // 75 less 10 for the prefix and 2 for the suffix leaves 63 characters of encoded text per
    // word.
    constexpr std::size_t maxText = 75 - prefix.size() - suffix.size();

    std::string out;
    std::size_t used = 0;  // encoded characters in the current word
    bool open = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = base::Utf8Length(text, i);
        if (n == 0) n = 1;  // a stray byte is a unit of its own
        // The cost of the whole sequence is known before any of it is written, so a word is closed
        // ahead of a character that would not fit. A two-byte letter costs 6: with 58 used it goes
        // into a new word. These costs must agree with what the writing loop below emits.
        std::size_t cost = 0;
        for (std::size_t k = i; k < i + n; ++k) {
            const auto c = static_cast<unsigned char>(text[k]);
            cost += (c == ' ' || qLiteral(c)) ? 1 : 3;
        }
        if (open && used + cost > maxText) {
            out += suffix;
            // Decoders drop the blank between two adjacent encoded-words, so it adds nothing to
            // the text; the text's own blanks travel as "_".
            out.push_back(' ');
            open = false;
        }
        if (!open) {
            out += prefix;
            used = 0;
            open = true;
        }
        for (std::size_t k = i; k < i + n; ++k) {
            const auto c = static_cast<unsigned char>(text[k]);
            if (c == ' ') {
                out.push_back('_');
            } else if (qLiteral(c)) {
                out.push_back(static_cast<char>(c));
            } else {
                out.push_back('=');
                base::AppendHex(out, c, 2, base::HexCase::Upper);
            }
        }
        used += cost;
        i += n;
    }
    if (open) out += suffix;
    return out;
}

std::string QuoteLocalPart(std::string_view content) {
    // Empty content is no dot-atom and comes out as a pair of quotes.
    bool dotAtom = !content.empty() && content.front() != '.' && content.back() != '.' &&
                   content.find("..") == std::string_view::npos;
    for (const char c : content) {
        if (!dotAtom) break;
        // Bytes from 0x80 up pass as atom characters without a check that they form valid UTF-8.
        if (c != '.' && !isAtextASCII(c) && static_cast<unsigned char>(c) < 0x80) dotAtom = false;
    }
    if (dotAtom) return std::string(content);
    std::string out = "\"";
    for (const char c : content) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

void AppendQuotedPrintable(std::string& out, std::string_view body) {
    constexpr std::size_t maxLine = 76;
    std::string line;  // the current output line, without its CRLF
    line.reserve(maxLine + 2);

    // Ends the output line with a "=" that decoders remove together with the line break. `encode`
    // and `literal` therefore fill a line to 75 characters at most, keeping the 76th for this
    // sign.
    const auto softBreak = [&] {
        out += line;
        out += "=\r\n";
        line.clear();
    };
    const auto encode = [&](unsigned char c) {
        // "=XX" must fit with room for a soft break after it.
        if (line.size() + 3 > maxLine - 1) softBreak();
        line.push_back('=');
        base::AppendHex(line, c, 2, base::HexCase::Upper);
    };
    const auto literal = [&](char c) {
        if (line.size() + 1 > maxLine - 1) softBreak();
        line.push_back(c);
    };
    const auto endLine = [&] {
        // A blank or tab ending a line is encoded.
        if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
            const char last = line.back();
            // The blank is taken off before `encode` measures the line. With 75 characters, 74
            // remain, "=20" no longer fits, and it moves to a line of its own after a soft break.
            line.pop_back();
            encode(static_cast<unsigned char>(last));
        }
        out += line;
        out += "\r\n";
        line.clear();
    };

    for (std::size_t i = 0; i < body.size(); ++i) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (c == '\r') {
            // Skips the LF of a CRLF pair so that it counts as one line end; a lone CR ends a line
            // too.
            if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
            endLine();
        } else if (c == '\n') {
            endLine();
        } else if ((c >= '!' && c <= '~' && c != '=') || c == ' ' || c == '\t') {
            literal(static_cast<char>(c));
        } else {
            encode(c);
        }
    }
    // Closes a last line that had no line end; a body that already ended with one gets no extra
    // empty line.
    if (!line.empty()) endLine();
}

}  // namespace mail::encoding
