// Text helpers of the mail library: UTF-8, encoded-words, quoted-printable.
#include "mail/detail/encoding.hpp"

#include "base/hex.hpp"
#include "base/utf8.hpp"

#include <array>
#include <cstdint>

namespace mail::encoding {
namespace {

// Decodes single RFC 2047 encoded-words and writes text in three mail forms: Q encoded-words,
// local parts and quoted-printable bodies. Decoding first undoes the Q or base64 layer, then turns
// the charset's bytes into UTF-8, and gives nullopt on anything malformed or in another charset.
// Encoding splits the work: QWordEnd measures how much text a word can hold and AppendQWord writes
// it, so both must agree on what each byte costs. Nothing is kept between calls; the writers
// append to the caller's string.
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

// Gathers six bits per character and emits a byte whenever eight are there; bits left at the end
// are dropped unchecked. "TQ==" gives 19 and 16, twelve bits, of which the upper eight are 0x4D,
// "M". Old bits shifted out of the top of `acc` do no harm, since fewer than fourteen are ever
// pending.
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
        // A character after padding, as in "TQ=A", passes the position test above and is caught
        // here.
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

std::optional<std::string> decodeQ(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out.push_back(' ');
        } else if (c == '=') {
            // Both hex digits must lie within the text: "=4" at the end fails, "=41" gives "A".
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = base::HexValue(text[i + 1]);
            const int lo = base::HexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c > ' ' && c <= '~') {
            out.push_back(c);
        } else {
            // Raw blanks, control characters and non-ASCII bytes have no place in Q text, so the
            // whole word fails.
            return std::nullopt;
        }
    }
    return out;
}

bool qLiteral(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '*' ||
           c == '+' || c == '-' || c == '/';
}

// Must match what AppendQWord writes: one character for a literal or for a blank as "_", three for
// "=XX". Otherwise words would outgrow their budget.
std::size_t qCost(unsigned char c) { return (c == ' ' || qLiteral(c)) ? 1 : 3; }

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
    // The length test also keeps the two markers from sharing a "?": "=?=" passes both affix
    // tests, and the subtraction below would wrap around.
    if (word.size() < 8 || !word.starts_with("=?") || !word.ends_with("?=")) return std::nullopt;
    const std::string_view inner = word.substr(2, word.size() - 4);
    const auto q1 = inner.find('?');
    // The encoding is exactly one character between two question marks.
    if (q1 == std::string_view::npos || q1 + 2 >= inner.size() || inner[q1 + 2] != '?') return std::nullopt;
    std::string_view charset = inner.substr(0, q1);
    // Cuts off an RFC 2231 language suffix: "utf-8*en" is read as "utf-8".
    if (const auto star = charset.find('*'); star != std::string_view::npos) charset = charset.substr(0, star);
    const char encodingLetter = inner[q1 + 1];
    const std::string_view text = inner.substr(q1 + 3);
    // Rejects two words run together without a blank, which would otherwise pass as one.
    if (text.find('?') != std::string_view::npos) return std::nullopt;

    std::optional<std::string> raw;
    if (encodingLetter == 'Q' || encodingLetter == 'q') {
        raw = decodeQ(text);
    } else if (encodingLetter == 'B' || encodingLetter == 'b') {
        raw = decodeBase64(text);
    }
    if (!raw) return std::nullopt;

    if (equalsLower(charset, "utf-8")) {
        if (!ValidUTF8(*raw)) return std::nullopt;
        return raw;
    }
    if (equalsLower(charset, "us-ascii")) {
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

std::size_t QLength(std::string_view text) {
    std::size_t n = 0;
    for (const char ch : text) n += qCost(static_cast<unsigned char>(ch));
    return n;
}

// Returns the end of the longest piece from `from` whose encoded form, frame not counted, fits
// `budget`. For "ab cd" and a budget of 4, "ab c" fits but splits "cd", so the cut moves back to
// 3, after the blank. A budget too small for the next character, even a negative one, returns
// `from`; callers that loop must handle that.
std::size_t QWordEnd(std::string_view text, std::size_t from, long budget) {
    std::size_t end = from;
    std::size_t afterBlank = std::string_view::npos;
    long used = 0;
    while (end < text.size()) {
        std::size_t n = base::Utf8Length(text, end);
        if (n == 0) n = 1;  // a stray byte is a unit of its own
        long cost = 0;
        // A UTF-8 character is costed whole, so no encoded-word ends in the middle of one.
        for (std::size_t k = end; k < end + n; ++k) cost += static_cast<long>(qCost(static_cast<unsigned char>(text[k])));
        if (used + cost > budget) break;
        used += cost;
        end += n;
        // A blank that opens the piece is no cut point, since cutting there would leave a word
        // holding just that blank.
        if (text[end - 1] == ' ' && end - 1 > from) afterBlank = end;
    }
    // Cut before a blank, or after the last one the word holds.
    if (end < text.size() && text[end] != ' ' && afterBlank != std::string_view::npos) return afterBlank;
    return end;
}

void AppendQWord(std::string& out, std::string_view text) {
    out += "=?UTF-8?q?";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ') {
            out.push_back('_');
        } else if (qLiteral(c)) {
            out.push_back(ch);
        } else {
            out.push_back('=');
            base::AppendHex(out, c, 2, base::HexCase::Upper);
        }
    }
    out += "?=";
}

std::string QEncodeWords(std::string_view text) {
    // RFC 2047 caps an encoded-word at 75 characters. What remains beside the frame exceeds the 12
    // that a four-byte character costs, so each round advances.
    constexpr long budget = 75 - static_cast<long>(QWordFrame);
    std::string out;
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t end = QWordEnd(text, from, budget);
        // Readers drop blanks between adjacent encoded-words, so this one is a mere separator; the
        // text's own blanks travel inside the words as "_".
        if (!out.empty()) out.push_back(' ');
        AppendQWord(out, text.substr(from, end - from));
        from = end;
    }
    return out;
}

// Takes the content without quotes. "john.doe" and non-ASCII letters stay bare, while "john..doe",
// a blank inside or an empty content gets quotes, with backslash and quote escaped.
std::string QuoteLocalPart(std::string_view content) {
    bool dotAtom = !content.empty() && content.front() != '.' && content.back() != '.' &&
                   content.find("..") == std::string_view::npos;
    for (const char c : content) {
        if (!dotAtom) break;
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

void AppendQuotedPrintable(std::string& out, std::string_view body, bool closeLastLine) {
    constexpr std::size_t maxLine = 76;
    // Held back until it ends, because its last character may still have to be encoded.
    std::string line;  // the current output line, without its CRLF
    line.reserve(maxLine + 2);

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
        // Stops at 75 characters, so that the "=" of a soft break still fits within 76.
        if (line.size() + 1 > maxLine - 1) softBreak();
        line.push_back(c);
    };
    // Ends the current line, with a line break when `lineBreak`; a blank or
    // tab ending a line is encoded.
    const auto finishLine = [&](bool lineBreak) {
        if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
            const char last = line.back();
            // Removed before encoding, so that the three characters replace it. If 74 remain,
            // "=20" no longer fits and moves to a new line after a soft break.
            line.pop_back();
            encode(static_cast<unsigned char>(last));
        }
        out += line;
        if (lineBreak) out += "\r\n";
        line.clear();
    };
    const auto endLine = [&] { finishLine(true); };

    for (std::size_t i = 0; i < body.size(); ++i) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (c == '\r') {
            // CRLF counts as one break; a lone CR or LF also becomes CRLF. A body ending in a
            // break leaves `line` empty, so no second one is added at the end.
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
    // Without `closeLastLine` the caller's line break ends the last line.
    if (!line.empty()) finishLine(closeLastLine);
}

}  // namespace mail::encoding
