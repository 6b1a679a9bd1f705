// A scripted SMTP peer for the sender's tests.
#include "scripted_smtp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace sendertest {
namespace {

// send may take just part of the text, so the loop goes on from the bytes already written. On an
// error it gives up without a word, and the session then ends at the next read. MSG_NOSIGNAL keeps
// a closed connection from raising SIGPIPE, which would end the whole test program.
void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Reads one line (without its CRLF) with a bounded wait; false at the end.
bool readLine(int fd, std::string& buffer, std::string& line) {
    for (int rounds = 0; rounds < 100000; ++rounds) {
        // The buffer is searched before the socket is read, since one chunk may hold several
        // lines. What follows the first CRLF stays in the buffer for the next call.
        const auto end = buffer.find("\r\n");
        if (end != std::string::npos) {
            line = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        // Silence for 10 s ends the session just as an error does, so a stuck client cannot hold
        // the thread forever.
        if (::poll(&p, 1, 10000) <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero means that the client has closed; an unfinished line left in the buffer is not
        // reported.
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return false;
}

// Changes ASCII letters alone, whatever the locale, so that verbs match in either case.
std::string upper(std::string text) {
    for (auto& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace

// The socket is already listening when the constructor returns, so a client may connect at once,
// even before the thread gets to accept. Failures to set it up are thrown.
ScriptedSmtp::ScriptedSmtp(std::string reply, std::vector<std::string> offered, const char* address)
    : mailReply(std::move(reply)), extensions(std::move(offered)) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) throw std::runtime_error("socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address, &local.sin_addr) != 1) throw std::runtime_error("bad address");
    // Port 0 lets the system choose a free one; getsockname below reads back which.
    local.sin_port = 0;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listener, 4) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t length = sizeof local;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
    port = ntohs(local.sin_port);
    // Started last, because serve() uses the listener and the reply settings.
    worker = std::thread([this] { serve(); });
}

// Joins before closing, as the thread may still be polling the listener, and destroying a joinable
// std::thread would terminate the program.
ScriptedSmtp::~ScriptedSmtp() {
    Wait();
    if (listener >= 0) ::close(listener);
}

// After the first join the thread is no longer joinable, so a second call, such as the
// destructor's, does nothing. The join also makes the records written by the thread visible to the
// caller without a lock.
void ScriptedSmtp::Wait() {
    if (worker.joinable()) worker.join();
}

void ScriptedSmtp::serve() {
    pollfd p{listener, POLLIN, 0};
    // If no client comes within 15 s the thread ends, and Wait() returns with empty records.
    if (::poll(&p, 1, 15000) <= 0) return;
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    writeAll(fd, "220 localhost ESMTP scripted\r\n");
    std::string buffer;
    std::string line;
    while (readLine(fd, buffer, line)) {
        Commands.push_back(line);
        const std::string verb = upper(line.substr(0, 4));
        if (verb == "EHLO") {
            std::string reply = "250";
            // A dash marks a reply line that has a successor, a blank the last one. With {"AUTH
            // LOGIN"} offered the reply is "250-localhost" and "250 AUTH LOGIN"; with nothing
            // offered it is "250 localhost".
            reply += extensions.empty() ? " " : "-";
            reply += "localhost\r\n";
            for (std::size_t i = 0; i < extensions.size(); ++i)
                reply += (i + 1 < extensions.size() ? "250-" : "250 ") + extensions[i] + "\r\n";
            writeAll(fd, reply);
        } else if (verb == "HELO") {
            writeAll(fd, "250 localhost\r\n");
        } else if (upper(line) == "AUTH LOGIN") {
            // "Username:" and "Password:"; whatever comes back is taken.
            writeAll(fd, "334 VXNlcm5hbWU6\r\n");
            if (!readLine(fd, buffer, line)) break;
            // The base64 answers are recorded like commands, so tests find the user name and the
            // password right after "AUTH LOGIN".
            Commands.push_back(line);
            writeAll(fd, "334 UGFzc3dvcmQ6\r\n");
            if (!readLine(fd, buffer, line)) break;
            Commands.push_back(line);
            writeAll(fd, "235 2.7.0 Authentication successful\r\n");
        } else if (verb == "MAIL") {
            const auto open = line.find('<');
            // Without a '<' the search starts at npos and finds nothing, so the address stays
            // unrecorded while the reply still goes out.
            const auto close = line.find('>', open);
            if (open != std::string::npos && close != std::string::npos) MailFrom = line.substr(open + 1, close - open - 1);
            writeAll(fd, mailReply + "\r\n");
        } else if (verb == "RCPT") {
            const auto open = line.find('<');
            const auto close = line.find('>', open);
            if (open != std::string::npos && close != std::string::npos)
                Recipients.push_back(line.substr(open + 1, close - open - 1));
            writeAll(fd, "250 2.1.5 Ok\r\n");
        } else if (verb == "DATA") {
            writeAll(fd, "354 End data with <CR><LF>.<CR><LF>\r\n");
            while (readLine(fd, buffer, line) && line != ".") {
                // A leading dot was doubled by the client and loses one here. The end test comes
                // first, so ".." is stored as "." and does not end the mail.
                if (line.starts_with(".")) line.erase(0, 1);
                Data += line + "\r\n";
            }
            writeAll(fd, "250 2.0.0 Ok: queued\r\n");
        } else if (verb == "QUIT") {
            writeAll(fd, "221 2.0.0 Bye\r\n");
            break;
        } else if (verb == "RSET" || verb == "NOOP") {
            writeAll(fd, "250 2.0.0 Ok\r\n");
        } else {
            writeAll(fd, "502 5.5.2 Error: command not recognized\r\n");
        }
    }
    ::close(fd);
}

}  // namespace sendertest
