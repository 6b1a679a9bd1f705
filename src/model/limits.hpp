// Fixed bounds on what the service reads, holds and writes, whatever a
// broker, an event or a file brings.
#pragma once

#include <cstddef>

namespace model {

/// The largest message body (one login event) taken from the broker, and
/// the largest event file the tool reads. A login event is a few KB.
inline constexpr std::size_t MaxEventBytes = std::size_t{4} << 20;

/// The largest configuration file read.
inline constexpr std::size_t MaxConfigBytes = std::size_t{1} << 20;

/// The largest template file read (HTML body, text part).
inline constexpr std::size_t MaxTemplateBytes = std::size_t{1} << 20;

/// The largest output of one template execution (an HTML body, a text part).
inline constexpr std::size_t MaxRenderedBytes = std::size_t{4} << 20;

/// The most memory the deliveries received from the broker but not yet
/// handled may hold (bodies and their bookkeeping): past it the service
/// stops reading from the broker's connection until it has handled enough.
/// With one message at a time it is never reached; with `flood` the broker
/// may send up to `hold` messages ahead.
inline constexpr std::size_t MaxBacklogBytes = std::size_t{64} << 20;

}  // namespace model
