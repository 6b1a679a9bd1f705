// Process-wide settings a program makes before anything else.
#pragma once

namespace base {

/// Makes a write to a pipe or socket whose reader is gone fail with EPIPE
/// instead of ending the process with SIGPIPE. Call it first thing in
/// `main`: a log reader that went away (a closed pipe, a restarted journal)
/// must not end the process at its first line. The setting is inherited by
/// the programs the process starts, which should get the default back
/// (`posix_spawnattr_setsigdefault` with SIGPIPE).
void IgnoreBrokenPipe();

}  // namespace base
