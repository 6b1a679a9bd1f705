// The process-wide log: one line per call on standard error, stamped with the
// local date and time, written whole with a single write so that lines of
// different threads never mix.
#pragma once

#include <functional>
#include <string_view>

namespace logging {

/// Writes "YYYY/MM/DD HH:MM:SS message\n" to standard error.
void Print(std::string_view message);

/// Writes the parts joined by single blanks as one log line.
template <class... Parts>
void Println(const Parts&... parts);

/// Writes `text` and a newline to standard error with no time stamp.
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
