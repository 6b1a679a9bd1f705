// The usual process_* metrics, read from /proc at each scrape.
#pragma once

#include "metrics/metrics.hpp"

namespace metrics {

/// Registers process_start_time_seconds, process_cpu_seconds_total,
/// process_resident_memory_bytes, process_virtual_memory_bytes,
/// process_open_fds and process_max_fds for the calling process. A value
/// that cannot be read at a scrape is left out of it.
void AddProcessMetrics(Registry& registry);

}  // namespace metrics
