// The mail composer: header encoding and folding, the quoted-printable body,
// the exact bytes of the DATA phase, and the envelope of a message.
#include "mail/message.hpp"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "mail/address.hpp"
#include "mail/encoding.hpp"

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

// A display name as a quoted-string, or as encoded-words when it is not
// plain ASCII.
std::string phrase(std::string_view name) {
    if (!plainASCII(name)) return encoding::QEncodeWords(name);
    std::string out = "\"";
    for (const char c : name) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A non-ASCII address keeps its addr-spec readable (as UTF-8 where the
// addr-spec itself is not ASCII) and only its display name is encoded, so
// that the field is still an address and the envelope can be taken from it.
std::optional<std::string> encodeAddress(std::string_view value) {
    auto address = ParseAddress(value);
    if (!address) return std::nullopt;
    if (address->Name.empty()) return std::move(address->Address);
    return phrase(address->Name) + " <" + address->Address + ">";
}

std::string encodeValue(std::string_view name, std::string value) {
    if (wordEncoded(name) ? plainASCII(value) : !hasControl(value)) return value;
    if (addressField(name)) {
        if (auto address = encodeAddress(value)) return std::move(*address);
    }
    return encoding::QEncodeWords(value);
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

void Message::SetHeader(std::string name, std::vector<std::string> values) {
    for (auto& value : values) value = encodeValue(name, std::move(value));
    for (auto& header : headers) {
        if (sameName(header.Name, name)) {
            header.Values = std::move(values);
            return;
        }
    }
    headers.push_back(Header{std::move(name), std::move(values)});
}

const std::vector<std::string>& Message::HeaderValues(std::string_view name) const {
    static const std::vector<std::string> none;
    for (const auto& header : headers) {
        if (sameName(header.Name, name)) return header.Values;
    }
    return none;
}

void Message::SetBody(std::string type, std::string text) {
    contentType = std::move(type);
    body = std::move(text);
}

void Message::WriteTo(std::string& out, std::chrono::system_clock::time_point now) const {
    out.reserve(out.size() + 512 + body.size() + body.size() / 8);
    writeHeader(out, "MIME-Version", {"1.0"});
    writeHeader(out, "Date", {formatDate(now)});
    for (const auto& header : headers) writeHeader(out, header.Name, header.Values);
    const std::string type = contentType.empty() ? std::string("text/plain") : contentType;
    writeHeader(out, "Content-Type", {encodeValue("Content-Type", type + "; charset=UTF-8")});
    writeHeader(out, "Content-Transfer-Encoding", {"quoted-printable"});
    out += "\r\n";
    encoding::AppendQuotedPrintable(out, body);
}

base::Result<Envelope> EnvelopeOf(const Message& message) {
    const auto parse = [](const std::string& value) -> base::Result<std::string> {
        auto address = ParseAddress(value);
        if (!address) {
            return base::Fail(fmt::format("mail: invalid address {}: {}", base::Quote(value), address.error().Text()));
        }
        return std::move(address->Address);
    };

    const auto& from = message.HeaderValues("From");
    if (from.empty()) return base::Fail("mail: message has no \"From\" field");
    Envelope envelope;
    auto sender = parse(from.front());
    if (!sender) return base::Fail(std::move(sender.error()));
    envelope.From = std::move(*sender);

    for (const std::string_view field : {"To", "Cc"}) {
        for (const auto& value : message.HeaderValues(field)) {
            auto recipient = parse(value);
            if (!recipient) return base::Fail(std::move(recipient.error()));
            bool seen = false;
            for (const auto& known : envelope.Recipients) {
                if (known == *recipient) {
                    seen = true;
                    break;
                }
            }
            if (!seen) envelope.Recipients.push_back(std::move(*recipient));
        }
    }
    return envelope;
}

}  // namespace mail
