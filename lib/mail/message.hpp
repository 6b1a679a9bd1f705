// A composed mail: header fields with their values, its identifier, an HTML
// (or other) body with an optional plain-text alternative, and the envelope
// taken from its address fields, each address parsed once.
#pragma once

#include <chrono>
#include <optional>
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

/// A new message identifier for a mail whose sender's addr-spec has the
/// domain `domain`: "<", 32 lower-case hexadecimal digits of 128 bits from
/// the system's cryptographic random source, "@", the domain, ">". A domain
/// that is not a dot-atom (RFC 5322, with UTF-8 as RFC 6532 allows) is
/// replaced by "localhost", so that the identifier is always a msg-id.
/// Fails only when no random bytes can be had.
[[nodiscard]] base::Result<std::string> NewMessageID(std::string_view domain);

/// The domain of an addr-spec: what follows its last "@".
[[nodiscard]] std::string_view DomainOf(std::string_view addrSpec);

/// The SMTP envelope of a message.
struct Envelope {
    std::string From;
    std::vector<std::string> Recipients;
};

/// A mail of one body part, or of a plain-text part and the body as
/// multipart/alternative. Values of "From", "To" and "Subject" are RFC 2047
/// word-encoded (UTF-8, Q) unless they are printable ASCII and tabs; a
/// "From" or "To" value that is an address keeps its addr-spec readable and
/// has only its display name encoded. An address in "From", "To" or "Cc"
/// whose display name is written anew (`NameWrittenAnew`) is written from
/// its parse: the display name quoted, or encoded when it is not ASCII. Other
/// fields are stored as given, unless they hold control characters (then
/// encoded whole). Encoded-words are made as the header is written, each
/// sized for what its line leaves, so that no line holding one is longer
/// than 76 characters (RFC 2047 section 2).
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
    /// Sets the body part; it is written quoted-printable with
    /// "; charset=UTF-8" after the content type.
    void SetBody(std::string contentType, std::string body);
    /// Sets a plain-text alternative of the body: the mail becomes
    /// multipart/alternative, the text/plain part (UTF-8, quoted-printable)
    /// first, then the body part.
    void SetText(std::string text);
    /// Sets the identifier written as the "Message-ID" field, right after
    /// "Date" (`NewMessageID` makes one); without one the field is left out.
    void SetMessageID(std::string id);
    /// Sets the language of the mail's text, a BCP 47 tag ("de-AT"),
    /// written as "Content-Language" after the fields set with `SetHeader`;
    /// empty, or anything but letters, digits and hyphens: no such field.
    void SetLanguage(std::string tag);

    /// Appends the whole mail as written in the DATA phase, every line ended
    /// by CRLF, no dot-stuffing: the header ("MIME-Version", "Date" for `now`
    /// in local time, "Message-ID" when set, the fields as set, folded), an
    /// empty line and the quoted-printable body. With a text part, the
    /// header's content type is multipart/alternative with the boundary
    /// `AlternativeBoundary`, each part has its own "Content-Type" and
    /// "Content-Transfer-Encoding", and each delimiter line comes after a
    /// CRLF of its own (RFC 2046 section 5.1.1), so that a part ends as its
    /// text does. Lines are folded at blanks to 76 characters where they
    /// can be; a value that does not fit in what its line leaves begins a
    /// new line.
    void WriteTo(std::string& out, std::chrono::system_clock::time_point now) const;

    /// The boundary between the parts of a mail with a text part. It begins
    /// with "=_", which quoted-printable never writes (every "=" it writes is
    /// followed by two hexadecimal digits or a line end), so no line of an
    /// encoded part can be mistaken for it.
    static constexpr std::string_view AlternativeBoundary = "=_login-alert-alternative";

private:
public:
    /// One header value as it is written: `Phrase`, when `Encoded`, as
    /// RFC 2047 encoded-words sized for the line each goes on, then `Text` as
    /// it is (after a blank when both are there).
    struct Value {
        std::string Phrase;
        bool Encoded = false;
        std::string Text;
    };

private:
    // One header field and its values, as they were set; for "From", "To"
    // and "Cc" also the addr-spec of each value, or the envelope's error for
    // a value that is no address or that no header line could hold.
    struct Header {
        std::string name;
        std::vector<Value> values;
        std::vector<base::Result<std::string>> addrSpecs;
    };
    friend base::Result<Envelope> EnvelopeOf(const Message& message);
    friend base::Status Writable(std::string_view name, const Mailbox& address);
    static void appendAddress(Header& header, std::string text, const base::Result<Address>& parsed);
    void put(Header header);
    [[nodiscard]] const Header* find(std::string_view name) const;

    std::vector<Header> headers;
    std::string contentType;
    std::string body;
    std::optional<std::string> text;
    std::string messageID;
    std::string language;
};

/// The addr-spec of "From", and those of "To" then "Cc" each once (first
/// occurrence, exact comparison), as the fields were set. A value that is
/// not an address gives `mail: invalid address "<value>": <reason>`, with
/// the value as the header shows it and the parser's reason for that text;
/// one that would make a header line over 998 octets gives the same with
/// `Writable`'s reason, so that no such line is ever sent.
[[nodiscard]] base::Result<Envelope> EnvelopeOf(const Message& message);

/// The most octets a header line may have, CRLF not counted (RFC 5322
/// section 2.1.1).
inline constexpr std::size_t MaxHeaderLine = 998;

/// Whether the address field `name` holding `address` alone has no line
/// over `MaxHeaderLine` octets as the composer writes it. A display name or
/// comment in ASCII is a quoted string (or kept as given), which folds only
/// at its blanks: one of 1,000 characters without a blank cannot be
/// written. Fails with `mail: "<name>" would have a line of N octets, over
/// the 998 a header line may have`.
[[nodiscard]] base::Status Writable(std::string_view name, const Mailbox& address);

}  // namespace mail
