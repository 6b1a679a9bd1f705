// The commands of login-alert-tool and what they share: reading the
// command line and entering the working directory.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

/// Exit statuses of every command.
inline constexpr int Success = 0;
inline constexpr int Findings = 1;
inline constexpr int BadUsage = 2;

/// One command's command line: its options (each with a value or none) and
/// its one optional operand, the working directory.
class CommandLine {
public:
    /// `valued` names the options that take a value ("--to"), `flags` those
    /// that do not ("--png"); "--help" is always known.
    CommandLine(std::span<char* const> args, std::span<const std::string_view> valued,
                std::span<const std::string_view> flags);

    /// The usage error, if the command line is not well formed.
    [[nodiscard]] const std::optional<std::string>& Error() const noexcept { return error; }
    [[nodiscard]] bool Help() const noexcept { return help; }
    [[nodiscard]] bool Has(std::string_view flag) const;
    /// Every value given for `option`, in order.
    [[nodiscard]] std::vector<std::string> Values(std::string_view option) const;
    /// The working directory operand, "." when none was given.
    [[nodiscard]] const std::string& Dir() const noexcept { return dir; }

private:
    std::vector<std::pair<std::string, std::string>> given;
    std::optional<std::string> error;
    std::string dir = ".";
    bool help = false;
};

/// Writes a usage error for `command` to standard error; returns BadUsage.
int UsageError(std::string_view command, std::string_view message);

/// Makes `dir` the working directory, as the service's own; on failure
/// writes why to standard error and returns false.
[[nodiscard]] bool Enter(std::string_view command, const std::string& dir);

/// Writes `content` to the file at `path`; an error text on failure.
[[nodiscard]] std::optional<std::string> WriteFile(const std::string& path, std::string_view content);

int Check(std::span<char* const> args);
int Render(std::span<char* const> args);
int SendTest(std::span<char* const> args);
int Parked(std::span<char* const> args);

}  // namespace tool
