// The single-address parser: RFC 5322 address syntax (mailbox, or a group
// of exactly one mailbox) with UTF-8 as RFC 6532 allows, display names with
// RFC 2047 encoded-words decoded.
#include "mail/address.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/detail/encoding.hpp"

namespace mail {
namespace {

constexpr std::string_view kAtextSpecials = "!#$%&'*+-/=?^_`{|}~";

bool isAtext(unsigned char c) {
    if (c >= 0x80) return true;  // UTF-8, checked as a whole beforehand
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return kAtextSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// A word of a display name: an atom (possibly an encoded-word) or the
// content of a quoted string.
struct Word {
    std::string text;
    bool quoted = false;
    bool encoded = false;
};

class Parser {
public:
    explicit Parser(std::string_view text) : s(text) {}

    // Whether a display name parsed so far had a period outside quotes (the
    // obsolete phrase syntax) or encoded-words that were decoded.
    bool obsoletePhrase = false;
    bool encodedPhrase = false;

    base::Result<Address> parseSingle() {
        skipCFWS();
        if (!commentError.empty()) return base::Fail(commentError);
        if (atEnd()) return base::Fail("mail: no address");
        auto address = parseAddress(true);
        if (!address) return base::Fail(std::move(address.error()));
        skipCFWS();
        if (!commentError.empty()) return base::Fail(commentError);
        if (!atEnd()) return base::Fail("mail: expected single address");
        return address;
    }

private:
    std::string_view s;
    std::size_t pos = 0;
    std::string commentError;

    bool atEnd() const { return pos >= s.size(); }
    char peek() const { return atEnd() ? '\0' : s[pos]; }
    bool consume(char c) {
        if (atEnd() || s[pos] != c) return false;
        ++pos;
        return true;
    }

    // Skips blanks and (nested) comments; a malformed comment is remembered
    // in `commentError` and stops the skipping. Returns the content of the
    // last comment skipped, blanks trimmed.
    std::string skipCFWS() {
        std::string last;
        for (;;) {
            while (!atEnd() && isBlank(s[pos])) ++pos;
            if (peek() != '(' || atEnd()) return last;
            auto comment = consumeComment();
            if (!comment) {
                commentError = "mail: misformatted parenthetical comment";
                return last;
            }
            last = *comment;
        }
    }

    std::optional<std::string> consumeComment() {
        // pos is at '('
        ++pos;
        int depth = 1;
        std::string content;
        while (!atEnd()) {
            const char c = s[pos++];
            if (c == '\\') {
                if (atEnd()) return std::nullopt;
                content.push_back(s[pos++]);
                continue;
            }
            if (c == '(') ++depth;
            if (c == ')' && --depth == 0) {
                const auto first = content.find_first_not_of(" \t");
                if (first == std::string::npos) return std::string();
                return content.substr(first, content.find_last_not_of(" \t") - first + 1);
            }
            content.push_back(c);
        }
        return std::nullopt;
    }

    // 1*atext *("." 1*atext); with `dots` the dots may stand anywhere
    // (obsolete phrase syntax), otherwise the dot rules of a dot-atom hold.
    base::Result<std::string> consumeAtom(bool dot, bool permissive) {
        const std::size_t start = pos;
        while (!atEnd()) {
            const auto c = static_cast<unsigned char>(s[pos]);
            if (isAtext(c) || (dot && c == '.')) {
                ++pos;
                continue;
            }
            break;
        }
        std::string_view atom = s.substr(start, pos - start);
        if (atom.empty()) return base::Fail("mail: invalid string");
        if (dot && !permissive) {
            if (atom.front() == '.') return base::Fail("mail: leading dot in atom");
            if (atom.find("..") != std::string_view::npos) return base::Fail("mail: double dot in atom");
            if (atom.back() == '.') return base::Fail("mail: trailing dot in atom");
        }
        return std::string(atom);
    }

    // DQUOTE *([FWS] qcontent) [FWS] DQUOTE; returns the unquoted content.
    base::Result<std::string> consumeQuotedString() {
        // pos is at '"'
        ++pos;
        std::string content;
        for (;;) {
            if (atEnd()) return base::Fail("mail: unclosed quoted-string");
            const auto c = static_cast<unsigned char>(s[pos++]);
            if (c == '"') return content;
            if (c == '\\') {
                if (atEnd()) return base::Fail("mail: unclosed quoted-string");
                const auto q = static_cast<unsigned char>(s[pos++]);
                if (q < 0x80 && !isBlank(static_cast<char>(q)) && (q < 0x21 || q > 0x7e))
                    return base::Fail("mail: bad character in quoted-string");
                content.push_back(static_cast<char>(q));
                continue;
            }
            if (c >= 0x80 || isBlank(static_cast<char>(c)) || (c >= 0x21 && c <= 0x7e)) {
                content.push_back(static_cast<char>(c));
                continue;
            }
            return base::Fail("mail: bad character in quoted-string");
        }
    }

    // local-part "@" domain, with no blanks inside. The local part comes
    // back in its plain form: bare when it is a dot-atom, quoted otherwise.
    base::Result<std::string> consumeAddrSpec() {
        std::string local;
        if (peek() == '"' && !atEnd()) {
            auto quoted = consumeQuotedString();
            if (!quoted) return base::Fail(std::move(quoted.error()));
            if (quoted->empty()) return base::Fail("mail: empty quoted-string in addr-spec");
            local = encoding::QuoteLocalPart(*quoted);
        } else {
            if (atEnd() || !isAtext(static_cast<unsigned char>(s[pos])) ) {
                if (peek() == '.') return base::Fail("mail: leading dot in atom");
                return base::Fail("mail: no local part in addr-spec");
            }
            auto atom = consumeAtom(true, false);
            if (!atom) return base::Fail(std::move(atom.error()));
            local = std::move(*atom);
        }
        if (!consume('@')) return base::Fail("mail: missing @ in addr-spec");
        if (peek() == '[' && !atEnd()) return base::Fail("mail: domain literals are not supported");
        if (atEnd() || (!isAtext(static_cast<unsigned char>(s[pos])) && s[pos] != '.'))
            return base::Fail("mail: no domain in addr-spec");
        auto domain = consumeAtom(true, false);
        if (!domain) return base::Fail(std::move(domain.error()));
        return local + "@" + *domain;
    }

    // "<" [CFWS] addr-spec [CFWS] ">"
    base::Result<std::string> consumeAngleAddr() {
        if (!consume('<')) return base::Fail("mail: no angle-addr");
        skipCFWS();
        if (!commentError.empty()) return base::Fail(commentError);
        auto addrSpec = consumeAddrSpec();
        if (!addrSpec) return base::Fail(std::move(addrSpec.error()));
        skipCFWS();
        if (!commentError.empty()) return base::Fail(commentError);
        if (!consume('>')) return base::Fail("mail: unclosed angle-addr");
        return addrSpec;
    }

    // A display name: words (atoms, encoded-words, quoted strings) with
    // blanks and comments between them; none when there is no word.
    base::Result<std::vector<Word>> consumePhrase() {
        std::vector<Word> words;
        for (;;) {
            skipCFWS();
            if (!commentError.empty()) return base::Fail(commentError);
            if (atEnd()) break;
            if (s[pos] == '"') {
                auto quoted = consumeQuotedString();
                if (!quoted) return base::Fail(std::move(quoted.error()));
                words.push_back(Word{std::move(*quoted), true, false});
                continue;
            }
            const auto c = static_cast<unsigned char>(s[pos]);
            if (!isAtext(c) && c != '.') break;
            auto atom = consumeAtom(true, true);
            if (!atom) return base::Fail(std::move(atom.error()));
            Word word{std::move(*atom), false, false};
            if (auto decoded = encoding::DecodeEncodedWord(word.text)) {
                word.text = std::move(*decoded);
                word.encoded = true;
                encodedPhrase = true;
            } else if (word.text.find('.') != std::string::npos) {
                obsoletePhrase = true;
            }
            words.push_back(std::move(word));
        }
        return words;
    }

    static std::string joinPhrase(const std::vector<Word>& words) {
        std::string name;
        for (std::size_t i = 0; i < words.size(); ++i) {
            // Blanks between two adjacent encoded-words are not shown.
            if (i > 0 && !(words[i - 1].encoded && words[i].encoded)) name.push_back(' ');
            name += words[i].text;
        }
        return name;
    }

    // address = mailbox / group (a group only when `allowGroup`).
    base::Result<Address> parseAddress(bool allowGroup) {
        const std::size_t start = pos;
        auto addrSpec = consumeAddrSpec();
        if (addrSpec) {
            std::string comment = skipCFWS();
            if (!commentError.empty()) return base::Fail(commentError);
            return Address{std::move(comment), std::move(*addrSpec)};
        }
        const base::Error addrSpecError = addrSpec.error();
        pos = start;

        std::string name;
        if (peek() != '<' || atEnd()) {
            auto phrase = consumePhrase();
            if (!phrase) return base::Fail(std::move(phrase.error()));
            // Nothing that reads as a display name: the text was meant as an
            // addr-spec.
            if (phrase->empty()) return base::Fail(addrSpecError);
            skipCFWS();
            if (!commentError.empty()) return base::Fail(commentError);
            if (allowGroup && consume(':')) return parseGroupRest();
            if (peek() != '<' || atEnd()) {
                // "word" alone (no blanks, no second word) followed by
                // something else is most likely a broken addr-spec.
                if (phrase->size() == 1 && (atEnd() || s[pos] == '@')) return base::Fail(addrSpecError);
                return base::Fail("mail: no angle-addr");
            }
            name = joinPhrase(*phrase);
        }
        auto angle = consumeAngleAddr();
        if (!angle) return base::Fail(std::move(angle.error()));
        skipCFWS();
        if (!commentError.empty()) return base::Fail(commentError);
        return Address{std::move(name), std::move(*angle)};
    }

    // After "display-name :": exactly one mailbox, then ";".
    base::Result<Address> parseGroupRest() {
        skipCFWS();
        if (!commentError.empty()) return base::Fail(commentError);
        if (consume(';')) return base::Fail("mail: empty group");
        if (atEnd()) return base::Fail("mail: unclosed group");
        auto member = parseAddress(false);
        if (!member) return base::Fail(std::move(member.error()));
        skipCFWS();
        if (!commentError.empty()) return base::Fail(commentError);
        if (consume(',')) return base::Fail("mail: group with more than one address");
        if (!consume(';')) return base::Fail("mail: unclosed group");
        return member;
    }
};

}  // namespace

base::Result<Address> ParseAddress(std::string_view text) {
    for (const char c : text) {
        if (isControl(static_cast<unsigned char>(c))) return base::Fail("mail: control character in address");
    }
    if (!encoding::ValidUTF8(text)) return base::Fail("mail: invalid utf-8 in address");
    return Parser(text).parseSingle();
}

bool NameWrittenAnew(std::string_view text) {
    for (const char c : text) {
        if (isControl(static_cast<unsigned char>(c))) return false;
    }
    if (!encoding::ValidUTF8(text)) return false;
    Parser parser(text);
    if (!parser.parseSingle()) return false;
    return parser.obsoletePhrase || parser.encodedPhrase;
}

}  // namespace mail
