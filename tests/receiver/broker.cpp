// Test access to the private RabbitMQ node.
#include "broker.hpp"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testbroker {
namespace {

// Finds the test broker through environment variables and works it with command-line tools. Find
// fills a Broker; Ctl and Publish build shell commands from it or from a URL and hand them to Run,
// which waits for the command and collects its output. QueueCounts and Connections parse what Ctl
// returns, so a failed command looks like an empty listing to them. An unset variable reads as
// empty text here, so unset and empty are treated alike throughout.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}


std::string percentEncoded(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // A plain char may be negative, which would be undefined for isalnum and give a wrong
        // index into `hex`. The byte 0x2F ("/") becomes "%2F": 0x2F >> 4 is 2, 0x2F & 15 is 15.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

std::optional<Broker> Find() {
    Broker b;
    b.Url = env("LOGIN_ALERT_AMQP_URL");
    if (b.Url.empty()) return std::nullopt;
    b.Vhost = "/";
    b.OtherVhost = env("LOGIN_ALERT_RABBIT_VHOST");
    if (!b.OtherVhost.empty()) {
        // The URL names the default virtual host ("/" path); the second one
        // replaces that path.
        const auto scheme = b.Url.find("://");
        const auto path = b.Url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
        b.OtherUrl = b.Url.substr(0, path) + "/" + percentEncoded(b.OtherVhost);
    }
    b.Ctl = env("LOGIN_ALERT_RABBITMQCTL");
    if (b.Ctl.empty()) b.Ctl = "rabbitmqctl";
    return b;
}

bool Required() { return env("LOGIN_ALERT_REQUIRE_SERVICES") == "1"; }

std::string Run(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status != nullptr) *status = -1;
        return out;
    }
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
    // The output is read to its end first, so a command with much to say does not block on a full
    // pipe while pclose waits for it.
    const int rc = pclose(pipe);
    // -1 stands for a command ended by a signal, as it does for a pipe that could not be opened.
    if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string Ctl(const Broker& broker, const std::string& args, int* status) {
    // Neither part is quoted here: broker.Ctl may hold a program with arguments, and `args` is a
    // piece of shell text whose values the caller has to quote.
    return Run(broker.Ctl + " -q " + args + " 2>/dev/null", status);
}

void DeleteQueue(const Broker& broker, const std::string& vhost) {
    (void)Ctl(broker, "delete_queue -p " + ShellQuote(vhost) + " " + QueueName);
}

bool Publish(const std::string& url, const std::string& key, const std::string& body) {
    // amqp-publish reads an empty path as the empty virtual host name.
    std::string target = url;
    const auto scheme = target.find("://");
    const auto path = target.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (path == std::string::npos) target += "/%2f";
    else if (path + 1 == target.size()) target += "%2f";
    int status = 0;
    (void)Run("amqp-publish --url=" + ShellQuote(target) + " -e corvana -r " + ShellQuote(key) + " -b " + ShellQuote(body) +
                  " 2>/dev/null",
              &status);
    return status == 0;
}

std::optional<Counts> QueueCounts(const Broker& broker, const std::string& vhost) {
    std::istringstream in(
        Ctl(broker, "list_queues -p " + ShellQuote(vhost) + " --no-table-headers name messages_ready messages_unacknowledged"));
    std::string name;
    Counts counts;
    // Splits at white space, three columns to a queue. A row that does not fit ends the loop, and
    // the result is then nullopt, as for a missing queue.
    while (in >> name >> counts.Ready >> counts.Unacked) {
        if (name == QueueName) return counts;
    }
    return std::nullopt;
}

std::vector<std::string> Connections(const Broker& broker) {
    std::istringstream in(Ctl(broker, "list_connections --no-table-headers name"));
    std::vector<std::string> names;
    // Read by line, not by word, because a connection's name contains spaces.
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) names.push_back(line);
    }
    return names;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Asked before the deadline is looked at, so even a zero timeout gives one try, and a
        // condition that came true during the last sleep still counts.
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    // The port in `addr` is still 0, which lets the system pick a free one; getsockname then reads
    // back which. If either call fails, the result is 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);  // bound but never listening: connections are refused
    return port;
}

}  // namespace testbroker
