// The process-wide log: one line per call on standard error, stamped with the
// local date and time, written whole with a single write so that lines of
// different threads never mix. A message is always one line: its control
// characters and stray bytes are written as visible escapes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace logging {

/// Writes "YYYY/MM/DD HH:MM:SS message\n" to standard error. A message that
/// holds a control character (C0 other than tab, DEL, C1) or a byte that is
/// not part of well-formed UTF-8 is written escaped: LF as \n, CR as \r,
/// other C0 controls, DEL and stray bytes as \xHH, C1 controls as \u00HH,
/// and every backslash of that message doubled. Any other message is written
/// byte for byte.
void Print(std::string_view message);

/// Writes the parts joined by single blanks as one log line, escaped as
/// `Print` escapes a message.
template <class... Parts>
void Println(const Parts&... parts);

/// `text` escaped as `Print` escapes a message, for output that must read
/// like the log (one line per entry).
[[nodiscard]] std::string Escape(std::string_view text);

/// Writes `text`, escaped as `Print` escapes a message, and a newline to
/// standard error with no time stamp.
void WriteRaw(std::string_view text);

/// Tests only: sends every formatted line (time stamp included, newline
/// excluded) to `sink` instead of standard error; an empty function restores
/// standard error.
void SetSinkForTesting(std::function<void(std::string_view)> sink);

namespace detail {
void printParts(const std::string_view* parts, std::size_t count);
}

template <class... Parts>
void Println(const Parts&... parts) {
    const std::string_view views[] = {std::string_view(parts)...};
    detail::printParts(views, sizeof...(Parts));
}

}  // namespace logging
