// Runs a program as a child process in a given working directory and reads
// its standard error line by line, with time limits on every wait.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testproc {

/// How a child starts beside its program, arguments and directory.
struct ChildOptions {
    /// Changes to the test's environment: "NAME=VALUE" sets a variable,
    /// "NAME" removes it.
    std::vector<std::string> Env{};
    /// Standard output or error is a pipe whose read end was closed before
    /// the child started: every write to it fails (EPIPE, or SIGPIPE).
    bool BrokenStdout = false;
    bool BrokenStderr = false;
};

class Child {
public:
    /// Starts `program` with `args` in `cwd`; standard input is an open pipe
    /// that the child reads until `CloseStdin`, standard output and error
    /// are captured (unless `options` break them).
    Child(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
          const ChildOptions& options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    /// The next whole line of standard error (without newline), or nothing
    /// when none came within `timeout` or the stream ended.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    /// Every remaining line of standard error up to its end (bounded).
    std::vector<std::string> ReadRest(std::chrono::milliseconds timeout);
    /// The wait status once the child ended within `timeout`.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    /// True while the child neither ended nor stopped.
    bool Running();
    void Signal(int signal);
    void CloseStdin();
    /// Everything the child wrote on standard output so far.
    std::string Stdout();
    pid_t Pid() const { return pid; }

private:
    enum class Got { Data, End, Timeout };
    Got fill(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline);

    pid_t pid = -1;
    int errFd = -1;
    int outFd = -1;
    int inFd = -1;
    bool errClosed = false;
    std::string errBuffer;
    std::string outBuffer;
    std::optional<int> status;
};

/// A fresh private directory; removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path; }
    /// Writes `content` to `relative` (parent folders made).
    void Write(const std::string& relative, const std::string& content) const;
    void MakeDir(const std::string& relative) const;

private:
    std::string path;
};

/// The messages of a normal start, in order, up to the consumer's first line.
inline const std::vector<std::string> StartUpLines = {
    "building program architecture",
    "building reciever..",
    "building sender..",
    "initializing stop signals",
    "building handler...",
    "starting reciever..",
    "reciever trying to connect to the rabbitMQ server",
    "connected",
    "connecting to the exchange",
    "connecting or creating a queue 'smtp.login.notify.service'",
    "binding queue..",
    "waiting for the messages..",
};

/// Splits a log line into its message; nothing when the line does not start
/// with the time stamp "YYYY/MM/DD HH:MM:SS ".
std::optional<std::string> Message(const std::string& line);

}  // namespace testproc
