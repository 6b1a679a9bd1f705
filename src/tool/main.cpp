// login-alert-tool: the operator's companion of login-alert. Checks a
// working directory as the service's start would, previews the templates
// and sends a test mail, without starting the service.
#include <cstdio>
#include <span>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/process.hpp"
#include "buildinfo.hpp"
#include "tool/tool.hpp"

namespace {

constexpr std::string_view usage = R"(Usage: login-alert-tool COMMAND [OPTIONS] [DIR]

Checks and previews a working directory of login-alert (DIR, default ".",
holding config/config.json and templates/) without starting the service, and
looks after the messages it parked.

Commands:
  check      make every start-up check of the service and try each template
             with the built-in sample events
  render     write each template, rendered with sample events, as HTML files
             (and, with --png, as screenshots)
  send-test  mail the success template through the configured SMTP server
  parked     list the messages the service parked; replay or drop them

Run "login-alert-tool COMMAND --help" for a command's options, and
"login-alert-tool --version" for the version.
Exit status: 0 success, 1 findings or failure, 2 bad usage.
)";

int run(std::span<char* const> args) {
    if (args.empty()) {
        std::fputs(usage.data(), stderr);
        return tool::BadUsage;
    }
    const std::string_view command = args[0];
    const auto rest = args.subspan(1);
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(usage.data(), stdout);
        return tool::Success;
    }
    if (command == "--version") {
        fmt::print("login-alert-tool {}\n", buildinfo::Version);
        return tool::Success;
    }
    if (command == "check") return tool::Check(rest);
    if (command == "render") return tool::Render(rest);
    if (command == "send-test") return tool::SendTest(rest);
    if (command == "parked") return tool::Parked(rest);
    fmt::print(stderr, "login-alert-tool: unknown command {}\n\n", command);
    std::fputs(usage.data(), stderr);
    return tool::BadUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader of the output that went away (`check | head -1`) must not
    // end the tool by SIGPIPE: a write fails instead, which ends the
    // command with status 1.
    base::IgnoreBrokenPipe();
    try {
        return run(std::span<char* const>(argv + 1, argv + argc));
    } catch (const std::system_error& e) {
        std::fputs(fmt::format("login-alert-tool: {}\n", e.what()).c_str(), stderr);
        return tool::Findings;
    }
}
