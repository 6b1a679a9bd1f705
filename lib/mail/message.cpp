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

// A display name as a quoted-string, or as encoded-words when it is not
// plain ASCII.
std::string phrase(std::string_view name) {
    if (!plainASCII(name)) return encoding::QEncodeWords(name);
    std::string out;
    out.push_back('"');
    for (const char c : name) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

bool keptAsGiven(std::string_view name, std::string_view value) {
    return wordEncoded(name) ? plainASCII(value) : !hasControl(value);
}

std::string encodeValue(std::string_view name, std::string value) {
    if (keptAsGiven(name, value)) return value;
    return encoding::QEncodeWords(value);
}

base::Error invalidAddress(std::string_view value, const base::Error& reason) {
    return base::Error(fmt::format("mail: invalid address {}: {}", base::Quote(value), reason.Text()));
}

// Writes the start of `s` that goes on the current line, whose room is
// `room`, and returns the rest, or nothing when `s` was written whole and the
// line goes on.
std::optional<std::string_view> writeLine(std::string& out, std::string_view s, long room) {
    // The last blank within the room becomes the line break.
    for (long i = std::min(room, static_cast<long>(s.size())) - 1; i >= 0; --i) {
        if (s[static_cast<std::size_t>(i)] == ' ') {
            out.append(s.substr(0, static_cast<std::size_t>(i)));
            out += "\r\n ";
            return s.substr(static_cast<std::size_t>(i) + 1);
        }
    }
    // None: the first blank after the 75th character, or the whole value.
    for (std::size_t i = 75; i < s.size(); ++i) {
        if (s[i] == ' ') {
            out.append(s.substr(0, i));
            out += "\r\n ";
            return s.substr(i + 1);
        }
    }
    out.append(s);
    return std::nullopt;
}

void writeHeader(std::string& out, std::string_view name, const std::vector<std::string>& values) {
    out += name;
    if (values.empty()) {
        out += ":\r\n";
        return;
    }
    out += ": ";
    long room = 76 - static_cast<long>(name.size()) - 2;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (room < 1) {
            out += i == 0 ? "\r\n " : ",\r\n ";
            room = 75;
        } else if (i != 0) {
            out += ", ";
            room -= 2;
        }
        std::string_view s = values[i];
        bool whole = false;
        while (static_cast<long>(s.size()) > room) {
            const auto rest = writeLine(out, s, room);
            if (!rest) {
                // Written whole on the current line: its room is used up.
                room -= static_cast<long>(s.size());
                whole = true;
                break;
            }
            s = *rest;
            room = 75;
        }
        if (whole) continue;
        out.append(s);
        room -= static_cast<long>(s.size());
    }
    out += "\r\n";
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
// quoted-printable content. An empty content still gets its own empty line,
// so that the part's header and the next delimiter stay apart.
void writePart(std::string& out, std::string_view contentType, std::string_view content) {
    out += "--";
    out += Message::AlternativeBoundary;
    out += "\r\n";
    writeHeader(out, "Content-Type", {encodeValue("Content-Type", std::string(contentType) + "; charset=UTF-8")});
    writeHeader(out, "Content-Transfer-Encoding", {"quoted-printable"});
    out += "\r\n";
    if (content.empty()) {
        out += "\r\n";
        return;
    }
    encoding::AppendQuotedPrintable(out, content);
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
    if (keptAsGiven(header.name, text)) {
        header.addrSpecs.push_back(parsed ? base::Result<std::string>(parsed->Address)
                                          : base::Fail(invalidAddress(text, parsed.error())));
        header.values.push_back(std::move(text));
        return;
    }
    // A non-ASCII address keeps its addr-spec readable (as UTF-8 where the
    // addr-spec itself is not ASCII) and only its display name is encoded,
    // so that the field is still an address with the same addr-spec.
    if (addressField(header.name) && parsed) {
        header.addrSpecs.push_back(parsed->Address);
        header.values.push_back(FormatAddress(*parsed));
        return;
    }
    // Encoded whole, the value is no address: the envelope names it as the
    // header shows it, with the parser's reason for that text.
    std::string encoded = encoding::QEncodeWords(text);
    auto again = ParseAddress(encoded);
    header.addrSpecs.push_back(again ? base::Result<std::string>(std::move(again->Address))
                                     : base::Fail(invalidAddress(encoded, again.error())));
    header.values.push_back(std::move(encoded));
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
        for (auto& value : values) value = encodeValue(header.name, std::move(value));
        header.values = std::move(values);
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
    writeHeader(out, "MIME-Version", {"1.0"});
    writeHeader(out, "Date", {formatDate(now)});
    if (!messageID.empty()) writeHeader(out, "Message-ID", {messageID});
    for (const auto& header : headers) writeHeader(out, header.name, header.values);
    if (!language.empty()) writeHeader(out, "Content-Language", {language});
    const std::string type = contentType.empty() ? std::string("text/plain") : contentType;
    if (!text) {
        writeHeader(out, "Content-Type", {encodeValue("Content-Type", type + "; charset=UTF-8")});
        writeHeader(out, "Content-Transfer-Encoding", {"quoted-printable"});
        out += "\r\n";
        encoding::AppendQuotedPrintable(out, body);
        return;
    }
    writeHeader(out, "Content-Type",
                {fmt::format("multipart/alternative; boundary=\"{}\"", AlternativeBoundary)});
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

}  // namespace mail
