// Internal: the text work behind the template functions printf, date and
// visible.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "htmltemplate/value.hpp"

namespace htmltemplate::detail {

/// Appends `args` formatted by `format` as Go's fmt.Sprintf does for the
/// values templates hold: the verbs v, s, q, x, X, d, b, o, O, c, U and t
/// with their flags (+v with field names, #v in Go syntax), widths and
/// precisions (also from arguments, `*`), explicit argument indexes
/// (`%[2]d`), and Go's texts for misfits ("%!d(string=x)", "%!d(MISSING)",
/// "%!(EXTRA ...)", "%!(BADWIDTH)", "%!(NOVERB)"). Stops once `out` holds more
/// than `limit` bytes and returns false; no width or precision makes it
/// allocate more than that first.
[[nodiscard]] bool Printf(std::string_view format, std::span<const Value> args, std::string& out, std::size_t limit);

/// Appends `v` as Go's fmt prints an operand with %v.
void PrintV(const Value& v, std::string& out);

/// Printable in the sense of Go's unicode.IsPrint: letters, marks, numbers,
/// punctuation, symbols and the ASCII space.
[[nodiscard]] bool IsPrintRune(char32_t r) noexcept;

/// The month and day names of a locale, as a layout's "January", "Jan",
/// "Monday" and "Mon" write them; days from Sunday.
struct TimeNames {
    std::array<std::string, 12> Months, ShortMonths;
    std::array<std::string, 7> Days, ShortDays;
};

/// Appends the instant `seconds` after the Unix epoch, in the IANA time zone
/// `zone` (empty: the zone SetTimeZone set, else the process's local zone),
/// written by Go's reference layout ("Mon Jan 2 15:04:05 MST 2006"), with the
/// names `names` (Go's English ones when null). False, appending nothing,
/// when the zone database knows no zone `zone`.
[[nodiscard]] bool FormatTime(std::string_view layout, std::int64_t seconds, std::string_view zone, std::string& out,
                              const TimeNames* names = nullptr);

/// The IANA name of the zone SetTimeZone set; empty for the process's local
/// zone.
[[nodiscard]] std::string DefaultTimeZoneName();

/// Appends `in` with every invisible or text-reordering character written as
/// "[U+XXXX]"; an invalid UTF-8 byte becomes U+FFFD. Stops early once `out`
/// holds more than `limit` bytes.
void AppendVisible(std::string_view in, std::string& out, std::size_t limit = static_cast<std::size_t>(-1));

/// True for the characters AppendVisible writes as code points.
[[nodiscard]] bool IsHiddenRune(char32_t r) noexcept;

}  // namespace htmltemplate::detail
