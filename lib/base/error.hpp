// Error values: every failure in this code base travels as a value that
// carries its text, never as an exception across a module boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

/// A failure, described by its text alone.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : text(std::move(message)) {}

    /// The error's text, exactly as it is shown to operators.
    [[nodiscard]] const std::string& Text() const noexcept { return text; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string text;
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
[[nodiscard]] inline std::unexpected<Error> Fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

}  // namespace base
