// The mail composer: header encoding and folding, the quoted-printable body
// (alone or as multipart/alternative after a text part), the message
// identifier, the exact bytes of the DATA phase, and the envelope of a
// message.
#include "mail/message.hpp"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/hex.hpp"
#include "base/quote.hpp"
#include "mail/address.hpp"
#include "mail/detail/encoding.hpp"

namespace mail {
namespace {

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool wordEncoded(std::string_view name) {
    return sameName(name, "From") || sameName(name, "To") || sameName(name, "Subject");
}

// Printable ASCII and tabs.
bool plainASCII(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
    }
    return true;
}

// CR, LF and the other control characters (tab excepted) would break the
// header apart or smuggle bytes into it.
bool hasControl(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    }
    return false;
}

bool addressField(std::string_view name) { return sameName(name, "From") || sameName(name, "To"); }

// The fields the envelope is taken from.
bool envelopeField(std::string_view name) { return addressField(name) || sameName(name, "Cc"); }

using Value = Message::Value;

std::string quoted(std::string_view name) {
    std::string out;
    out.push_back('"');
    for (const char c : name) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A display name as a quoted-string, or as encoded-words when it is not
// plain ASCII.
std::string phrase(std::string_view name) {
    if (!plainASCII(name)) return encoding::QEncodeWords(name);
    return quoted(name);
}

bool keptAsGiven(std::string_view name, std::string_view value) {
    return wordEncoded(name) ? plainASCII(value) : !hasControl(value);
}

Value plain(std::string text) { return Value{{}, false, std::move(text)}; }

Value encodeValue(std::string_view name, std::string value) {
    if (keptAsGiven(name, value)) return plain(std::move(value));
    return Value{std::move(value), true, {}};
}

// An address written from its parse: the display name quoted, or encoded
// when it is not ASCII, then the addr-spec in angle brackets; the bare
// addr-spec without a name.
Value fromParse(const Address& address) {
    if (address.Name.empty()) return plain(address.Address);
    const std::string addrSpec = "<" + address.Address + ">";
    if (!plainASCII(address.Name)) return Value{address.Name, true, addrSpec};
    return plain(quoted(address.Name) + " " + addrSpec);
}

// The value as one line, its encoded-words unsplit.
std::size_t flatLength(const Value& value) {
    std::size_t n = value.Text.size();
    if (value.Encoded && !value.Phrase.empty()) {
        n += encoding::QWordFrame + encoding::QLength(value.Phrase);
        if (!value.Text.empty()) ++n;
    }
    return n;
}

// Writes one header field: lines of at most 76 characters where blanks
// allow, encoded-words sized for the room their line leaves.
class Folder {
public:
    Folder(std::string& field, std::string_view name) : out(field), used(static_cast<long>(name.size()) + 1) {
        out += name;
        out += ':';
    }

    long room() const { return 76 - used; }
    void put(std::string_view s) {
        out += s;
        used += static_cast<long>(s.size());
    }
    void fold() {
        out += "\r\n ";
        used = 1;
    }

    // Plain text: while it does not fit, it breaks at its last blank within
    // the room, or when there is none at its first blank after it.
    void text(std::string_view s) {
        while (static_cast<long>(s.size()) > room()) {
            std::size_t cut = std::string_view::npos;
            for (long i = std::min(room(), static_cast<long>(s.size())) - 1; i >= 0; --i) {
                if (s[static_cast<std::size_t>(i)] == ' ') {
                    cut = static_cast<std::size_t>(i);
                    break;
                }
            }
            if (cut == std::string_view::npos) cut = s.find(' ', static_cast<std::size_t>(std::max(room(), 0L)));
            if (cut == std::string_view::npos) break;
            put(s.substr(0, cut));
            fold();
            s.remove_prefix(cut + 1);
        }
        put(s);
    }

    static constexpr long freshBudget = 75 - static_cast<long>(encoding::QWordFrame);

    // Whether a word ending at `end` cuts a word of the text in two.
    static bool cutsAWord(std::string_view s, std::size_t end) {
        return end < s.size() && s[end] != ' ' && end > 0 && s[end - 1] != ' ';
    }

    // Encoded-words, each as long as its line leaves room for; a line that
    // cannot take one more character, or only part of a word that the next
    // line holds whole, goes on after a fold.
    void words(std::string_view s) {
        bool blank = false;  // a blank must come before the next word
        for (std::size_t from = 0; from < s.size();) {
            const long budget = room() - (blank ? 1 : 0) - static_cast<long>(encoding::QWordFrame);
            const std::size_t end = encoding::QWordEnd(s, from, budget);
            if (end == from || (blank && cutsAWord(s, end) && !cutsAWord(s, encoding::QWordEnd(s, from, freshBudget)))) {
                // Nothing fits, or only part of a word that a line of its
                // own would hold whole.
                fold();
                blank = false;
                continue;
            }
            if (blank) put(" ");
            const std::size_t before = out.size();
            encoding::AppendQWord(out, s.substr(from, end - from));
            used += static_cast<long>(out.size() - before);
            from = end;
            blank = true;
        }
    }

    void value(const Value& v) {
        if (v.Encoded && !v.Phrase.empty()) {
            words(v.Phrase);
            if (v.Text.empty()) return;
            if (1 + static_cast<long>(v.Text.size()) <= room()) {
                put(" ");
            } else {
                fold();
            }
        }
        text(v.Text);
    }

private:
    std::string& out;
    long used;  // characters on the current line
};

void writeHeader(std::string& out, std::string_view name, const std::vector<Value>& values) {
    Folder field(out, name);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i == 0) {
            field.put(" ");
            if (field.room() < 1) field.fold();
        } else {
            // A value that does not fit in what the line leaves begins the next.
            field.put(",");
            if (1 + static_cast<long>(flatLength(values[i])) <= field.room()) {
                field.put(" ");
            } else {
                field.fold();
            }
        }
        field.value(values[i]);
    }
    out += "\r\n";
}

void writeHeader(std::string& out, std::string_view name, std::string value) {
    writeHeader(out, name, std::vector<Value>{plain(std::move(value))});
}

// The longest line of a field, CRLF not counted.
std::size_t longestLine(std::string_view field) {
    std::size_t longest = 0;
    for (std::size_t start = 0; start < field.size();) {
        std::size_t end = field.find("\r\n", start);
        if (end == std::string_view::npos) end = field.size();
        longest = std::max(longest, end - start);
        start = end + 2;
    }
    return longest;
}

base::Status fitsLine(std::string_view name, const Value& value) {
    // Folding only shortens lines: a field no longer than a line fits.
    if (name.size() + 2 + flatLength(value) <= MaxHeaderLine) return {};
    std::string field;
    writeHeader(field, name, std::vector<Value>{value});
    const std::size_t longest = longestLine(field);
    if (longest <= MaxHeaderLine) return {};
    return base::Fail(fmt::format("mail: {} would have a line of {} octets, over the {} a header line may have",
                                  base::Quote(name), longest, MaxHeaderLine));
}

base::Error invalidAddress(std::string_view value, const base::Error& reason) {
    return base::Error(fmt::format("mail: invalid address {}: {}", base::Quote(value), reason.Text()));
}

// A dot-atom-text of RFC 5322 with UTF-8 as RFC 6532 allows: atext and
// non-ASCII characters in runs separated by single dots.
bool dotAtomText(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos)
        return false;
    if (!encoding::ValidUTF8(text)) return false;
    constexpr std::string_view specials = "!#$%&'*+-/=?^_`{|}~.";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (c < 0x80 && !alnum && specials.find(ch) == std::string_view::npos) return false;
    }
    return true;
}

// One part of a multipart body: its delimiter line, its header and its
// quoted-printable content. The CRLF before the next delimiter belongs to
// that delimiter (RFC 2046 section 5.1.1), so the content's last line gets
// none of its own: the part ends as `content` does, with its line break
// when it has one, and an empty content is an empty part.
void writePart(std::string& out, std::string_view contentType, std::string_view content) {
    out += "--";
    out += Message::AlternativeBoundary;
    out += "\r\n";
    writeHeader(out, "Content-Type", {encodeValue("Content-Type", std::string(contentType) + "; charset=UTF-8")});
    writeHeader(out, "Content-Transfer-Encoding", "quoted-printable");
    out += "\r\n";
    encoding::AppendQuotedPrintable(out, content, false);
    out += "\r\n";
}

std::string formatDate(std::chrono::system_clock::time_point now) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    long offset = local.tm_gmtoff / 60;
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", days[local.tm_wday % 7], local.tm_mday,
                       months[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                       sign, offset / 60, offset % 60);
}

}  // namespace

base::Result<std::string> NewMessageID(std::string_view domain) {
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) return base::Fail("mail: no random bytes for a Message-ID");
    std::string id = "<";
    for (const unsigned char b : random) base::AppendHex(id, b, 2);
    id += '@';
    id += dotAtomText(domain) ? domain : std::string_view("localhost");
    id += '>';
    return id;
}

std::string_view DomainOf(std::string_view addrSpec) {
    const std::size_t at = addrSpec.rfind('@');
    return at == std::string_view::npos ? std::string_view() : addrSpec.substr(at + 1);
}

std::string FormatAddress(const Address& address) {
    if (address.Name.empty()) return address.Address;
    return phrase(address.Name) + " <" + address.Address + ">";
}

// Appends one value of an address field from the text as given and its
// parse (or the parser's error): the value as the header shows it, and the
// addr-spec the envelope takes or the envelope's error.
void Message::appendAddress(Header& header, std::string text, const base::Result<Address>& parsed) {
    const auto add = [&](Value value, base::Result<std::string> addrSpec, std::string_view shown) {
        // No header line over 998 octets is ever written: the envelope
        // refuses such a value, so the mail is never sent.
        if (addrSpec) {
            if (auto fits = fitsLine(header.name, value); !fits) addrSpec = base::Fail(invalidAddress(shown, fits.error()));
        }
        header.addrSpecs.push_back(std::move(addrSpec));
        header.values.push_back(std::move(value));
    };
    // As given unless the parse writes it better: a name in obsolete syntax
    // or as encoded-words, or a value no header line could hold (a name
    // that is not ASCII folds as encoded-words).
    if (keptAsGiven(header.name, text) &&
        !(parsed && (NameWrittenAnew(text) || !fitsLine(header.name, plain(text))))) {
        auto addrSpec = parsed ? base::Result<std::string>(parsed->Address)
                               : base::Result<std::string>(base::Fail(invalidAddress(text, parsed.error())));
        const std::string shown = text;
        add(plain(std::move(text)), std::move(addrSpec), shown);
        return;
    }
    // An address keeps its addr-spec readable (as UTF-8 where the addr-spec
    // itself is not ASCII) and is written from its parse: a non-ASCII name
    // is encoded, one in obsolete syntax or given as encoded-words is
    // written anew, so that the field is still an address with the same
    // addr-spec.
    if (parsed) {
        add(fromParse(*parsed), parsed->Address, text);
        return;
    }
    // Encoded whole, the value is no address: the envelope names it as the
    // header shows it, with the parser's reason for that text.
    std::string encoded = encoding::QEncodeWords(text);
    auto again = ParseAddress(encoded);
    add(Value{std::move(text), true, {}},
        again ? base::Result<std::string>(std::move(again->Address))
              : base::Result<std::string>(base::Fail(invalidAddress(encoded, again.error()))),
        encoded);
}

void Message::SetHeader(std::string name, std::vector<std::string> values) {
    Header header{std::move(name), {}, {}};
    if (envelopeField(header.name)) {
        header.values.reserve(values.size());
        header.addrSpecs.reserve(values.size());
        for (auto& value : values) {
            const auto parsed = ParseAddress(value);
            appendAddress(header, std::move(value), parsed);
        }
    } else {
        header.values.reserve(values.size());
        for (auto& value : values) header.values.push_back(encodeValue(header.name, std::move(value)));
    }
    put(std::move(header));
}

void Message::SetAddresses(std::string name, std::vector<Mailbox> addresses) {
    Header header{std::move(name), {}, {}};
    header.values.reserve(addresses.size());
    header.addrSpecs.reserve(addresses.size());
    for (auto& address : addresses) appendAddress(header, std::move(address.Text), std::move(address.Parsed));
    put(std::move(header));
}

void Message::put(Header header) {
    for (auto& known : headers) {
        if (sameName(known.name, header.name)) {
            known.values = std::move(header.values);
            known.addrSpecs = std::move(header.addrSpecs);
            return;
        }
    }
    headers.push_back(std::move(header));
}

const Message::Header* Message::find(std::string_view name) const {
    for (const auto& header : headers) {
        if (sameName(header.name, name)) return &header;
    }
    return nullptr;
}

void Message::SetBody(std::string type, std::string content) {
    contentType = std::move(type);
    body = std::move(content);
}

void Message::SetText(std::string plain) { text = std::move(plain); }

void Message::SetMessageID(std::string id) { messageID = std::move(id); }

void Message::SetLanguage(std::string tag) {
    const bool isTag = std::all_of(tag.begin(), tag.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    language = isTag ? std::move(tag) : std::string();
}

void Message::WriteTo(std::string& out, std::chrono::system_clock::time_point now) const {
    const std::size_t content = body.size() + (text ? text->size() : 0);
    out.reserve(out.size() + 768 + content + content / 8);
    writeHeader(out, "MIME-Version", "1.0");
    writeHeader(out, "Date", formatDate(now));
    if (!messageID.empty()) writeHeader(out, "Message-ID", messageID);
    for (const auto& header : headers) writeHeader(out, header.name, header.values);
    if (!language.empty()) writeHeader(out, "Content-Language", {language});
    const std::string type = contentType.empty() ? std::string("text/plain") : contentType;
    if (!text) {
        writeHeader(out, "Content-Type", {encodeValue("Content-Type", type + "; charset=UTF-8")});
        writeHeader(out, "Content-Transfer-Encoding", "quoted-printable");
        out += "\r\n";
        encoding::AppendQuotedPrintable(out, body);
        return;
    }
    writeHeader(out, "Content-Type", fmt::format("multipart/alternative; boundary=\"{}\"", AlternativeBoundary));
    out += "\r\n";
    writePart(out, "text/plain", *text);
    writePart(out, type, body);
    out += "--";
    out += AlternativeBoundary;
    out += "--\r\n";
}

base::Result<Envelope> EnvelopeOf(const Message& message) {
    const Message::Header* from = message.find("From");
    if (from == nullptr || from->values.empty()) return base::Fail("mail: message has no \"From\" field");
    Envelope envelope;
    const auto& sender = from->addrSpecs.front();
    if (!sender) return base::Fail(sender.error());
    envelope.From = *sender;

    for (const std::string_view field : {"To", "Cc"}) {
        const Message::Header* header = message.find(field);
        if (header == nullptr) continue;
        for (const auto& recipient : header->addrSpecs) {
            if (!recipient) return base::Fail(recipient.error());
            bool seen = false;
            for (const auto& known : envelope.Recipients) {
                if (known == *recipient) {
                    seen = true;
                    break;
                }
            }
            if (!seen) envelope.Recipients.push_back(*recipient);
        }
    }
    return envelope;
}

base::Status Writable(std::string_view name, const Mailbox& address) {
    Message message;
    message.SetAddresses(std::string(name), {address});
    const auto& addrSpec = message.headers.front().addrSpecs.front();
    if (addrSpec) return {};
    // The parse is given: the only failure left is a line too long.
    return fitsLine(name, message.headers.front().values.front());
}

}  // namespace mail
