// Quoting of arbitrary bytes for error texts and log lines: a double-quoted
// literal with backslash escapes, in the form of Go's %q.
#pragma once

#include <string>
#include <string_view>

namespace base {

/// Appends `text` between double quotes: quotes and backslashes escaped,
/// unprintable characters (controls, format characters, separators other
/// than the ASCII space, private use, non-characters) as \a \b \f \n \r \t \v
/// or \xHH, \uHHHH, \UHHHHHHHH, and bytes that are not UTF-8 as \xHH.
void AppendQuoted(std::string& out, std::string_view text);

/// `text` quoted as `AppendQuoted` does.
[[nodiscard]] std::string Quote(std::string_view text);

}  // namespace base
