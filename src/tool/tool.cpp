// The command line of the tool's commands, the working directory and
// output files.
#include "tool/tool.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <unistd.h>

#include <fmt/format.h>

namespace tool {

// Turns the arguments into name and value pairs, a directory and at most one error, which the
// command reads back through the accessors. The loop stops at the first error, so a caller tests
// Error() before it relies on the rest; a help request does not stop it, so a wrong option after
// --help is still reported. The other functions report failures of the command line, the directory
// change and file output in one style.
CommandLine::CommandLine(std::span<char* const> args,
                         std::span<const std::string_view> valued, std::span<const std::string_view> flags) {
    auto known = [](std::span<const std::string_view> names, std::string_view name) {
        for (const auto n : names)
            if (n == name) return true;
        return false;
    };
    bool operandsOnly = false;
    bool haveDir = false;
    for (std::size_t i = 0; i < args.size() && !error; ++i) {
        const std::string_view arg = args[i];
        if (!operandsOnly && arg == "--") {
            operandsOnly = true;
        } else if (!operandsOnly && (arg == "--help" || arg == "-h")) {
            help = true;
        } else if (!operandsOnly && arg.starts_with("-") && arg != "-") {
            // Without "=" find gives npos, and substr then takes the whole argument as the name.
            // "--to=a=b" splits at the first "=" into "--to" and "a=b".
            const std::size_t eq = arg.find('=');
            const std::string_view name = arg.substr(0, eq);
            if (known(valued, name)) {
                if (eq != std::string_view::npos) {
                    given.emplace_back(name, arg.substr(eq + 1));
                } else if (i + 1 < args.size()) {
                    // The next argument is taken as the value whatever it looks like: "--to
                    // --help" gives the value "--help".
                    given.emplace_back(name, args[++i]);
                } else {
                    error = fmt::format("option {} needs a value", name);
                }
            } else if (known(flags, name) && eq == std::string_view::npos) {
                given.emplace_back(name, "");
            } else {
                error = fmt::format("unknown option {}", arg);
            }
        } else if (!haveDir) {
            dir = std::string(arg);
            haveDir = true;
        } else {
            error = fmt::format("only one directory may be given, not also {}", arg);
        }
    }
}

bool CommandLine::Has(std::string_view flag) const {
    for (const auto& [name, value] : given)
        if (name == flag) return true;
    return false;
}

std::vector<std::string> CommandLine::Values(std::string_view option) const {
    std::vector<std::string> values;
    for (const auto& [name, value] : given)
        if (name == option) values.push_back(value);
    return values;
}

int UsageError(std::string_view command, std::string_view message) {
    fmt::print(stderr, "login-alert-tool {}: {}\nRun \"login-alert-tool {} --help\" for its usage.\n", command, message,
               command);
    return BadUsage;
}

bool Enter(std::string_view command, const std::string& dir) {
    if (::chdir(dir.c_str()) == 0) return true;
    // errno is read at once, before another library call can change it.
    std::string cause = std::strerror(errno);
    // tolower is undefined for negative values, hence the cast to unsigned char.
    if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    fmt::print(stderr, "login-alert-tool {}: can't enter the working directory {}: {}\n", command, dir, cause);
    return false;
}

std::optional<std::string> WriteFile(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so a write that fails only then is still seen by the test below;
    // the destructor would drop it.
    if (out) out.close();
    if (!out) return fmt::format("can't write {}: {}", path, std::strerror(errno));
    return std::nullopt;
}

}  // namespace tool
