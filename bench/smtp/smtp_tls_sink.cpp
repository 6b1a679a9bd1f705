// A minimal SMTP sink with STARTTLS for the delivery benchmark (Postfix's
// smtp-sink has no TLS): EHLO offers 8BITMIME and STARTTLS, every command is
// accepted, DATA is read and dropped. One thread per connection.
//
//   smtp_tls_sink PORT CERT KEY      (listens on 127.0.0.1; prints "ready")
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <openssl/ssl.h>

namespace {

// Answers SMTP commands on one accepted socket, first in the clear and, after STARTTLS, through
// TLS on the same descriptor. main hands each accepted socket to a detached thread, which builds a
// Conn, runs serve() and destroys it. readLine() and write() choose the transport by whether ssl
// is set, so serve() makes the same calls before and after the handshake. The SSL_CTX is shared
// between threads; the descriptor, TLS session and read buffer belong to one connection.
class Conn {
public:
    Conn(int socketFd, SSL_CTX* context) : fd(socketFd), ctx(context) {}
    // SSL_free leaves a descriptor given through SSL_set_fd open, so the close here is needed with
    // and without TLS.
    ~Conn() {
        if (ssl != nullptr) {
            SSL_free(ssl);
        }
        ::close(fd);
    }

    // Bytes after the newline stay in buf, so pipelined commands need no further read:
    // "NOOP\r\nQUIT\r\n" in one chunk gives "NOOP", then "QUIT" on the next call. At end of stream
    // or on an error an unfinished line is dropped and the result is false.
    bool readLine(std::string& line) {
        for (;;) {
            const auto eol = buf.find('\n');
            if (eol != std::string::npos) {
                line = buf.substr(0, eol);
                buf.erase(0, eol + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                return true;
            }
            char chunk[16384];
            const long n = ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk) : ::read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                return false;
            }
            buf.append(chunk, static_cast<std::size_t>(n));
        }
    }

    bool write(const std::string& s) {
        const long n = ssl != nullptr ? SSL_write(ssl, s.data(), static_cast<int>(s.size()))
                                      : ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        return n == static_cast<long>(s.size());
    }

    void serve() {
        if (!write("220 sink.test ESMTP\r\n")) {
            return;
        }
        std::string line;
        while (readLine(line)) {
            // Four letters tell the commands apart, so STARTTLS is matched as "STAR". A shorter
            // line just gives a shorter verb.
            std::string verb = line.substr(0, 4);
            for (char& c : verb) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            if (verb == "EHLO") {
                write(ssl != nullptr ? "250-sink.test\r\n250-8BITMIME\r\n250 PIPELINING\r\n"
                                     : "250-sink.test\r\n250-8BITMIME\r\n250-STARTTLS\r\n250 PIPELINING\r\n");
            } else if (verb == "STAR" && ssl == nullptr) {
                // This reply must go out before ssl is set, because write() would otherwise send
                // it through TLS. Clearing buf keeps plaintext that came in behind the command
                // from being read as a command inside TLS.
                write("220 2.0.0 ready\r\n");
                buf.clear();
                ssl = SSL_new(ctx);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) != 1) {
                    return;
                }
            } else if (verb == "DATA") {
                write("354 go ahead\r\n");
                // A mail line that begins with a dot arrives with the dot doubled, so a lone "."
                // can only be the end of the data.
                while (readLine(line) && line != ".") {
                }
                write("250 2.0.0 queued\r\n");
            } else if (verb == "QUIT") {
                write("221 2.0.0 bye\r\n");
                return;
            } else {
                // A repeated STARTTLS inside TLS also ends up here.
                write("250 2.0.0 ok\r\n");
            }
        }
    }

private:
    int fd;
    SSL_CTX* ctx;
    SSL* ssl = nullptr;
    std::string buf;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PORT CERT KEY\n", argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, argv[2]) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[3], SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "cannot load %s / %s\n", argv[2], argv[3]);
        return 1;
    }
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 128) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("ready\n");
    // Stdout is fully buffered when piped and the accept loop never ends, so without the flush a
    // waiting script would not see the line. It follows listen(), so connections already succeed.
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept(lfd, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        // Sends the short replies at once instead of letting Nagle's algorithm hold them back.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([fd, ctx] { Conn(fd, ctx).serve(); }).detach();
    }
}
