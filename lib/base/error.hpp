// Error values: every failure in this code base travels as a value that
// carries its text, never as an exception across a module boundary. The
// text is exactly what operators see; the few failures that callers tell
// apart also carry a kind, and callers branch on the kind, never on the text.
//
// One way to write each step, everywhere:
//
//     return base::Fail("mail: no address");                  // a new failure
//     return base::Fail(base::ErrorKind::Eof, "EOF");         // one of a kind callers test
//     if (!r) return base::Fail(std::move(r.error()));        // handed on unchanged, kind and all
//     return base::Fail("sender: " + r.error().Text());       // wrapped: new text, kind Other
//     return base::Fail(r.error().Kind(), "x: " + r.error().Text());  // wrapped, kind kept
//     if (r.error().Is(base::ErrorKind::Timeout)) ...         // telling failures apart
//     return base::Fail(base::Error(base::ErrorKind::Other, reply.Text(), reply.Code));  // a peer's refusal
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

/// What a caller may need to know about a failure beyond its text. Only the
/// kinds some caller branches on are here; every other failure is `Other`.
enum class ErrorKind {
    Other,
    /// A deadline passed ("... i/o timeout").
    Timeout,
    /// The peer closed the stream ("EOF").
    Eof,
    /// Connecting failed (name resolution included), or a connection's
    /// read, write or TLS handshake failed otherwise.
    Io,
    /// The service was asked to stop (the receiver's stop cause).
    Stopped,
    /// A file to read does not exist ("open PATH: no such file or directory").
    NotFound,
    /// The message itself can never be handled, however often it is tried:
    /// its body does not decode or is over the limit, its kind's templates
    /// cannot be rendered with it (or at all), or the mail server refused
    /// its mail for good. Decided where the failure is made; a service that
    /// parks such messages goes on with the next one.
    Message,
    /// The peer refused for now (an SMTP 4xx reply): the same request may
    /// succeed later.
    Transient,
};

/// A failure: its text and its kind.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : text(std::move(message)) {}
    Error(ErrorKind errorKind, std::string message) : kind(errorKind), text(std::move(message)) {}
    Error(ErrorKind errorKind, std::string message, int replyCode)
        : kind(errorKind), text(std::move(message)), code(replyCode) {}

    /// The error's text, exactly as it is shown to operators.
    [[nodiscard]] const std::string& Text() const noexcept { return text; }
    [[nodiscard]] ErrorKind Kind() const noexcept { return kind; }
    /// True when the error is of kind `k`.
    [[nodiscard]] bool Is(ErrorKind k) const noexcept { return kind == k; }
    /// The reply code of the peer's refusal that caused the failure (an
    /// SMTP reply's 550), 0 when no reply did.
    [[nodiscard]] int Code() const noexcept { return code; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    ErrorKind kind = ErrorKind::Other;
    std::string text;
    int code = 0;
};

/// A value or the error that prevented it.
template <class T>
using Result = std::expected<T, Error>;

/// None (success) or an error.
using Status = std::expected<void, Error>;

/// Shorthand for returning a failure: `return base::Fail("...");`.
[[nodiscard]] inline std::unexpected<Error> Fail(std::string text) {
    return std::unexpected<Error>(Error(std::move(text)));
}
[[nodiscard]] inline std::unexpected<Error> Fail(ErrorKind kind, std::string text) {
    return std::unexpected<Error>(Error(kind, std::move(text)));
}
[[nodiscard]] inline std::unexpected<Error> Fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

}  // namespace base
