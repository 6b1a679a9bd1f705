// A composed mail: header fields with their values and one body part, and
// the envelope taken from its address fields, each address parsed once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mail/address.hpp"

namespace mail {

/// An address as it was given, with its parse, so that an address field can
/// take it without parsing it again.
struct Mailbox {
    std::string Text;
    Address Parsed;
};

/// `address` as a field value: the display name as a quoted string (a
/// backslash before each backslash and double quote), or as RFC 2047
/// encoded-words when it is not printable ASCII and tabs, then the addr-spec
/// between angle brackets; the bare addr-spec when the name is empty.
/// "Audit Desk" <audit@example.com>
[[nodiscard]] std::string FormatAddress(const Address& address);

/// The SMTP envelope of a message.
struct Envelope {
    std::string From;
    std::vector<std::string> Recipients;
};

/// A single-part mail. Values of "From", "To" and "Subject" are RFC 2047
/// word-encoded (UTF-8, Q) as they are set unless they are printable ASCII
/// and tabs; a "From" or "To" value that is an address keeps its addr-spec
/// readable and has only its display name encoded. Other fields are stored
/// as given, unless they hold control characters (then encoded whole).
class Message {
public:
    /// Sets (replaces) a header field; the order of first setting is kept.
    /// Values of "From", "To" and "Cc" are parsed here, once, for the
    /// envelope.
    void SetHeader(std::string name, std::vector<std::string> values);
    /// Sets (replaces) an address field with addresses parsed already: each
    /// goes in as its text would with `SetHeader`, and the envelope takes
    /// its addr-spec.
    void SetAddresses(std::string name, std::vector<Mailbox> addresses);
    /// Sets the single body part; it is written quoted-printable with
    /// "; charset=UTF-8" after the content type.
    void SetBody(std::string contentType, std::string body);

    /// Appends the whole mail as written in the DATA phase (header with
    /// "MIME-Version" and "Date" for `now` in local time, folded lines, an
    /// empty line, the quoted-printable body), every line ended by CRLF, no
    /// dot-stuffing.
    void WriteTo(std::string& out, std::chrono::system_clock::time_point now) const;

private:
    // One header field and its values, as they were set (already encoded
    // where that applies); for "From", "To" and "Cc" also the addr-spec of
    // each value, or the envelope's error for a value that is no address.
    struct Header {
        std::string name;
        std::vector<std::string> values;
        std::vector<base::Result<std::string>> addrSpecs;
    };
    friend base::Result<Envelope> EnvelopeOf(const Message& message);
    static void appendAddress(Header& header, std::string text, const base::Result<Address>& parsed);
    void put(Header header);
    [[nodiscard]] const Header* find(std::string_view name) const;

    std::vector<Header> headers;
    std::string contentType;
    std::string body;
};

/// The addr-spec of "From", and those of "To" then "Cc" each once (first
/// occurrence, exact comparison), as the fields were set. A value that is
/// not an address gives `mail: invalid address "<value>": <reason>`, with
/// the value as the header shows it and the parser's reason for that text.
[[nodiscard]] base::Result<Envelope> EnvelopeOf(const Message& message);

}  // namespace mail
