// Test support for network code: the test PKI (made by scripts/test-pki), a
// scripted loopback server whose connections a test drives line by line
// (optionally over TLS), and a peer process started with pipes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

extern char** environ;

namespace nettest {

/// The test PKI directory: $LOGIN_ALERT_PKI, or <build dir>/test-pki, made
/// (or checked) with scripts/test-pki. Also points SSL_CERT_FILE at its CA
/// (before any TLS use in the process).
inline const std::string& Pki() {
    static const std::string dir = [] {
        std::string d;
        if (const char* env = std::getenv("LOGIN_ALERT_PKI"); env != nullptr && *env != '\0') {
            d = env;
        } else {
            d = std::string(LOGIN_ALERT_BINARY_DIR) + "/test-pki";
        }
        const std::string cmd = std::string(LOGIN_ALERT_SOURCE_DIR) + "/scripts/test-pki '" + d + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0) {
            throw std::runtime_error("scripts/test-pki failed");
        }
        setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
        return d;
    }();
    return dir;
}

/// A private temporary directory, removed with the object.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/login-alert-test.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    [[nodiscard]] const std::string& Path() const { return path; }

private:
    std::string path;
};

/// The server side of one accepted connection (blocking, 20 s read limit).
class Peer {
public:
    explicit Peer(int socketFd) : fd(socketFd) {
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~Peer() {
        if (ssl != nullptr) {
            SSL_free(ssl);
        }
        if (ctx != nullptr) {
            SSL_CTX_free(ctx);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    /// Server-side TLS handshake with the named certificate of the PKI
    /// ("server", "wrongname", "expired", "unknown").
    bool StartTls(const std::string& cert) {
        ctx = SSL_CTX_new(TLS_server_method());
        const std::string base = Pki() + "/" + cert;
        if (SSL_CTX_use_certificate_chain_file(ctx, (base + ".pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, (base + ".key").c_str(), SSL_FILETYPE_PEM) != 1) {
            return false;
        }
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        buffer.clear();
        return SSL_accept(ssl) == 1;
    }

    /// One line without CR LF; nothing at end of stream or on an error.
    std::optional<std::string> ReadLine() {
        for (;;) {
            const auto eol = buffer.find('\n');
            if (eol != std::string::npos) {
                std::string line = buffer.substr(0, eol);
                buffer.erase(0, eol + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                return line;
            }
            char chunk[4096];
            const long n = ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk) : ::read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                return std::nullopt;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    bool Write(std::string_view data) {
        while (!data.empty()) {
            const long n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                                          : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    bool WriteLine(std::string_view line) { return Write(std::string(line) + "\r\n"); }

    /// Reads until the client closes (or the read limit passes).
    void WaitClosed() {
        while (ReadLine()) {
        }
    }

private:
    int fd;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::string buffer;
};

/// A loopback TCP server on an ephemeral port that runs `script` for each
/// connection in turn (connection index from 0), on one thread.
class ScriptServer {
public:
    using Script = std::function<void(Peer&, int index)>;

    explicit ScriptServer(Script s, const char* address = "127.0.0.1") : script(std::move(s)) {
        ::signal(SIGPIPE, SIG_IGN);
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, address, &addr.sin_addr);
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd, 16) != 0) {
            throw std::runtime_error("cannot listen");
        }
        socklen_t len = sizeof addr;
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        thread = std::thread([this] { run(); });
    }

    ~ScriptServer() {
        stopping = true;
        ::shutdown(listenFd, SHUT_RDWR);
        {
            const std::lock_guard lock(mu);
            if (current >= 0) {
                ::shutdown(current, SHUT_RDWR);
            }
        }
        thread.join();
        ::close(listenFd);
    }

    [[nodiscard]] std::uint16_t Port() const { return port; }
    [[nodiscard]] int Accepted() const { return accepted.load(); }

private:
    void run() {
        for (int i = 0; !stopping; ++i) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            {
                const std::lock_guard lock(mu);
                current = fd;
            }
            ++accepted;
            {
                Peer peer(fd);
                script(peer, i);
            }
            {
                const std::lock_guard lock(mu);
                current = -1;
            }
            ::close(fd);
        }
    }

    Script script;
    int listenFd = -1;
    std::uint16_t port = 0;
    std::thread thread;
    std::mutex mu;
    int current = -1;
    std::atomic<bool> stopping{false};
    std::atomic<int> accepted{0};
};

/// A child process with its stdin and stdout on pipes; the first line of
/// its stdout is available through `FirstLine`. Closing stdin asks it to
/// end; the destructor waits for it (SIGTERM, then SIGKILL, if needed).
class Process {
public:
    explicit Process(std::vector<std::string> argv) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdinFd = in[1];
        stdoutFd = out[0];
        if (rc != 0) {
            pid = -1;
            throw std::runtime_error("posix_spawn failed");
        }
    }

    ~Process() { Stop(); }

    /// The first line the process printed, waiting at most `limit`.
    std::optional<std::string> FirstLine(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{stdoutFd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) {
                continue;
            }
            char c;
            if (::read(stdoutFd, &c, 1) != 1) {
                return std::nullopt;
            }
            if (c == '\n') {
                return line;
            }
            line += c;
        }
        return std::nullopt;
    }

    void Stop() {
        if (pid <= 0) {
            return;
        }
        if (stdinFd >= 0) {
            ::close(stdinFd);
            stdinFd = -1;
        }
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            if (i == 50) {
                kill(pid, SIGTERM);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            pid = -1;
        }
        if (stdoutFd >= 0) {
            ::close(stdoutFd);
            stdoutFd = -1;
        }
    }

private:
    pid_t pid = -1;
    int stdinFd = -1;
    int stdoutFd = -1;
};

}  // namespace nettest
