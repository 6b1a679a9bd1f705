// Process-wide settings a program makes before anything else.
#include "base/process.hpp"

#include <csignal>

namespace base {

void IgnoreBrokenPipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace base
