// Fuzzes the single-address parser and the header composer with the same
// text: an accepted address never holds CR, LF or NUL, its addr-spec parses
// to itself and so does the address written as a field value, no value can
// start a header line of its own, and no part of a multipart mail can hold
// a delimiter line.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/address.hpp"
#include "mail/message.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool plainASCII(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
    }
    return true;
}

constexpr std::string_view kNames[] = {"MIME-Version:", "Date:", "From:", "To:", "Subject:", "Cc:", "X-Fuzz:",
                                       "Content-Type:", "Content-Transfer-Encoding:"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto parsed = mail::ParseAddress(text);
    if (parsed) {
        check(text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
        const auto again = mail::ParseAddress(parsed->Address);
        check(again.has_value() && again->Address == parsed->Address);
        // Written as a field value, with its own name or with the text as
        // the name (as the sender writes a copy receiver), it is an address
        // again with the same addr-spec: the envelope may take the parse
        // instead of parsing the written value.
        for (const auto& name : {parsed->Name, std::string(text)}) {
            const auto written = mail::ParseAddress(mail::FormatAddress(mail::Address{name, parsed->Address}));
            check(written.has_value() && written->Address == parsed->Address);
        }
    } else {
        check(parsed.error().Text().starts_with("mail: "));
    }

    mail::Message message;
    message.SetHeader("From", {std::string(text)});
    message.SetHeader("To", {std::string(text)});
    message.SetHeader("Subject", {std::string(text)});
    message.SetHeader("Cc", {std::string(text), "copy@example.com"});
    message.SetHeader("X-Fuzz", {std::string(text), std::string(text)});
    message.SetBody("text/html", std::string(text));
    std::string out;
    message.WriteTo(out, std::chrono::system_clock::time_point{});

    // Every line ends with CRLF; the header is made of the fields written
    // above and their continuation lines; body lines stay within 76.
    bool inHeader = true;
    std::size_t start = 0;
    while (start < out.size()) {
        const auto end = out.find("\r\n", start);
        check(end != std::string::npos);
        const std::string_view line(out.data() + start, end - start);
        check(line.find_first_of("\r\n") == std::string_view::npos);
        if (inHeader) {
            if (line.empty()) {
                inHeader = false;
            } else if (line.front() != ' ') {
                bool known = false;
                for (const auto name : kNames) known = known || line.starts_with(name);
                check(known);
            }
        } else {
            check(line.size() <= 76);
        }
        start = end + 2;
    }
    check(!inHeader);

    const auto envelope = mail::EnvelopeOf(message);
    if (parsed) {
        // The address handed over parsed gives the same bytes and envelope
        // as its text.
        mail::Message carried;
        carried.SetHeader("From", {std::string(text)});
        carried.SetAddresses("To", {mail::Mailbox{std::string(text), *parsed}});
        carried.SetHeader("Subject", {std::string(text)});
        carried.SetAddresses("Cc", {mail::Mailbox{std::string(text), *parsed},
                                    mail::Mailbox{"copy@example.com", {"", "copy@example.com"}}});
        carried.SetHeader("X-Fuzz", {std::string(text), std::string(text)});
        carried.SetBody("text/html", std::string(text));
        std::string carriedOut;
        carried.WriteTo(carriedOut, std::chrono::system_clock::time_point{});
        check(carriedOut == out);
        const auto carriedEnvelope = mail::EnvelopeOf(carried);
        check(carriedEnvelope.has_value() == envelope.has_value());
        if (envelope) {
            check(carriedEnvelope->From == envelope->From && carriedEnvelope->Recipients == envelope->Recipients);
        } else {
            check(carriedEnvelope.error() == envelope.error());
        }
    }
    // As the text part and the body of a multipart mail, neither part can
    // hold a line that reads as a delimiter: there are exactly three.
    mail::Message multipart;
    multipart.SetBody("text/html", std::string(text));
    multipart.SetText(std::string(text));
    std::string parts;
    multipart.WriteTo(parts, std::chrono::system_clock::time_point{});
    const std::string delimiter = "--" + std::string(mail::Message::AlternativeBoundary);
    int delimiters = 0;
    for (std::size_t at = 0, end; (end = parts.find("\r\n", at)) != std::string::npos; at = end + 2) {
        const std::string_view line(parts.data() + at, end - at);
        if (line.starts_with(delimiter)) ++delimiters;
    }
    check(delimiters == 3);
    check(parts.ends_with(delimiter + "--\r\n"));

    if (parsed && plainASCII(text)) {
        check(envelope.has_value());
        check(envelope->From == parsed->Address);
        check(!envelope->Recipients.empty() && envelope->Recipients.front() == parsed->Address);
    }
    return 0;
}
