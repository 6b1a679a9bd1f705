// Child process and temporary directory helpers for the process-level tests.
#include "process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testproc {
namespace {

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
             const ChildOptions& options) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // A broken stream: no read end anywhere once the child starts.
    if (options.BrokenStdout) closeFd(out[0]);
    if (options.BrokenStderr) closeFd(err[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The environment is made here: between fork and exec only
    // async-signal-safe calls are allowed.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& change : options.Env) {
        const std::string name = change.substr(0, change.find('='));
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    inFd = in[1];
    outFd = out[0];
    errFd = err[0];
    errClosed = errFd < 0;
}

Child::~Child() {
    if (!status && pid > 0) {
        ::kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
    }
    closeFd(inFd);
    closeFd(outFd);
    closeFd(errFd);
}

Child::Got Child::fill(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Got::Timeout;
        char chunk[4096];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return Got::End;
        buffer.append(chunk, static_cast<std::size_t>(got));
        return Got::Data;
    }
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto nl = errBuffer.find('\n'); nl != std::string::npos) {
            std::string line = errBuffer.substr(0, nl);
            errBuffer.erase(0, nl + 1);
            return line;
        }
        if (errClosed) return std::nullopt;
        switch (fill(errFd, errBuffer, deadline)) {
            case Got::Data: break;
            case Got::End: errClosed = true; break;
            case Got::Timeout: return std::nullopt;
        }
    }
}

std::vector<std::string> Child::ReadRest(std::chrono::milliseconds timeout) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto line = ReadLine(left);
        if (!line) break;
        lines.push_back(std::move(*line));
    }
    if (errClosed && !errBuffer.empty()) {
        lines.push_back(errBuffer);  // a last line without newline
        errBuffer.clear();
    }
    return lines;
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
    if (status) return status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            status = st;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Child::Running() {
    if (status) return false;
    int st = 0;
    const pid_t r = waitpid(pid, &st, WNOHANG | WUNTRACED);
    if (r == pid) {
        if (WIFSTOPPED(st)) {
            ::kill(pid, SIGCONT);
            return false;
        }
        status = st;
        return false;
    }
    return true;
}

void Child::Signal(int signal) { ::kill(pid, signal); }

void Child::CloseStdin() { closeFd(inFd); }

std::string Child::Stdout() {
    while (fill(outFd, outBuffer, std::chrono::steady_clock::now()) == Got::Data) {
    }
    return outBuffer;
}

TempDir::TempDir() {
    const char* base = std::getenv("LOGIN_ALERT_STATE_DIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/service-test.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void TempDir::Write(const std::string& relative, const std::string& content) const {
    const std::filesystem::path file = std::filesystem::path(path) / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

void TempDir::MakeDir(const std::string& relative) const {
    std::filesystem::create_directories(std::filesystem::path(path) / relative);
}

std::optional<std::string> Message(const std::string& line) {
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::smatch m;
    if (!std::regex_search(line, m, stamp)) return std::nullopt;
    return line.substr(static_cast<std::size_t>(m.length(0)));
}

}  // namespace testproc
