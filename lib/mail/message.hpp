// A composed mail: header fields with their values and one body part, and
// the envelope taken from its address fields.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace mail {

/// One header field and its values, as they were set (already word-encoded
/// where that applies).
struct Header {
    std::string Name;
    std::vector<std::string> Values;
};

/// A single-part mail. Values of "From", "To" and "Subject" are RFC 2047
/// word-encoded (UTF-8, Q) as they are set unless they are printable ASCII
/// and tabs; other fields are stored as given.
class Message {
public:
    /// Sets (replaces) a header field; the order of first setting is kept.
    void SetHeader(std::string name, std::vector<std::string> values);
    /// The values of a field, or an empty list.
    [[nodiscard]] const std::vector<std::string>& HeaderValues(std::string_view name) const;
    [[nodiscard]] const std::vector<Header>& Headers() const noexcept { return headers; }
    /// Sets the single body part; it is written quoted-printable with
    /// "; charset=UTF-8" after the content type.
    void SetBody(std::string contentType, std::string body);

    /// Appends the whole mail as written in the DATA phase (header with
    /// "MIME-Version" and "Date" for `now` in local time, folded lines, an
    /// empty line, the quoted-printable body), every line ended by CRLF, no
    /// dot-stuffing.
    void WriteTo(std::string& out, std::chrono::system_clock::time_point now) const;

private:
    std::vector<Header> headers;
    std::string contentType;
    std::string body;
};

/// The SMTP envelope of a message.
struct Envelope {
    std::string From;
    std::vector<std::string> Recipients;
};

/// The addr-spec of "From", and those of "To" then "Cc" each once (first
/// occurrence, exact comparison). A value that is not an address gives
/// `mail: invalid address "<value>": <reason>`.
[[nodiscard]] base::Result<Envelope> EnvelopeOf(const Message& message);

}  // namespace mail
