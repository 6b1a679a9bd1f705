// Child processes for the tool's tests.
#include "run.hpp"

#include <fstream>
#include <sstream>

#include <sys/wait.h>

#include "process.hpp"

namespace tooltest {

// Runs a child to its end and returns what it left behind, next to two small text helpers. Exec
// closes the child's input first, so a program that reads it sees end of file, then drains
// standard error within the limit, then waits for the exit, and only then takes standard output.
Outcome Exec(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
            std::chrono::seconds limit, const testproc::ChildOptions& options) {
    testproc::Child child(program, args, cwd, options);
    child.CloseStdin();
    Outcome outcome;
    for (const auto& line : child.ReadRest(limit)) outcome.Err += line + "\n";
    // With standard error broken there is nothing to read: wait out the limit.
    const auto status = child.Wait(options.BrokenStderr ? limit : std::chrono::seconds(5));
    outcome.Out = child.Stdout();
    // A null status, meaning no exit was seen in time, leaves both defaults in place. A child
    // killed by a signal sets Signal and keeps Status at -1.
    if (status && WIFEXITED(*status)) outcome.Status = WEXITSTATUS(*status);
    if (status && WIFSIGNALED(*status)) outcome.Signal = WTERMSIG(*status);
    return outcome;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace tooltest
