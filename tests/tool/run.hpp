// Runs login-alert-tool (or the service) as a child process and collects
// its exit status and both output streams.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "process.hpp"

namespace tooltest {

inline const std::string Tool = LOGIN_ALERT_BINARY_DIR "/login-alert-tool";
inline const std::string Service = LOGIN_ALERT_BINARY_DIR "/login-alert";
inline const std::string Examples = LOGIN_ALERT_SOURCE_DIR "/examples";

struct Outcome {
    int Status = -1;  ///< the exit status; -1 when the process did not end normally in time
    int Signal = 0;   ///< the signal that ended the process, if one did
    std::string Out;
    std::string Err;  ///< every line of standard error, each ended by a newline
};

/// Runs `program` with `args` in `cwd`, waiting at most `limit`.
Outcome Exec(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
            std::chrono::seconds limit = std::chrono::seconds(60), const testproc::ChildOptions& options = {});

/// The lines of `text`, without their newlines.
std::vector<std::string> Lines(const std::string& text);

/// The whole content of a file ("" when it can't be read).
std::string Slurp(const std::string& path);

}  // namespace tooltest
