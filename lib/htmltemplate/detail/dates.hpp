// Internal: `date` in a reader's locale, by ICU: the month and day names a
// Go layout writes, and the layouts ICU makes from a skeleton.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "htmltemplate/detail/format.hpp"

namespace htmltemplate::detail {

/// The prefix of a layout that is an ICU skeleton rather than a Go layout.
inline constexpr std::string_view SkeletonPrefix = "skeleton:";

/// The month and day names of the locale `tag` (format forms, as in a
/// date), kept for the life of the process; null when ICU does not know
/// the tag.
[[nodiscard]] const TimeNames* NamesOf(std::string_view tag);

/// Appends the instant `seconds` after the Unix epoch as ICU writes the
/// skeleton `skeleton` ("yMMMMdjmz") in the locale `tag` (English when
/// empty), in the IANA zone `zone` (the process's local zone when empty).
/// Fails with the reason: an unknown zone, a skeleton ICU refuses.
[[nodiscard]] std::expected<void, std::string> FormatSkeleton(std::string_view skeleton, std::int64_t seconds,
                                                              std::string_view zone, std::string_view tag,
                                                              std::string& out);

}  // namespace htmltemplate::detail
