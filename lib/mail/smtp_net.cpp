// Adapter of the SMTP dialogue onto net::Conn.
#include "mail/detail/smtp_net.hpp"

#include <utility>

#include "mail/detail/smtp_reply.hpp"
#include "net/net.hpp"

namespace mail::smtp {
namespace {

// Carries the SMTP dialogue over one dialled connection, which the transport owns; reads, writes
// and the TLS handshake each run under the deadline the caller passes.
class NetTransport final : public Transport {
public:
    NetTransport(std::unique_ptr<net::Conn> c, std::string serverHost)
        : conn(std::move(c)), host(std::move(serverHost)) {}

    base::Result<std::string> ReadLine(Deadline deadline) override { return conn->ReadLine(MaxReplyLine, deadline); }

    base::Status Write(std::string_view data, Deadline deadline) override { return conn->Write(data, deadline); }

    // Serves both the implicit TLS before the greeting and the handshake after an accepted
    // STARTTLS command.
    base::Status StartTLS(Deadline deadline) override { return conn->StartTLS(host, deadline); }

    // Runs twice after a QUIT: `Session::quit` closes the transport but keeps it, so the session's
    // destructor closes it again.
    void Close() override { conn->Close(); }

private:
    std::unique_ptr<net::Conn> conn;
    std::string host;
};

}  // namespace

base::Result<std::unique_ptr<Transport>> NetConnector::Connect(Deadline deadline) {
    auto conn = net::Conn::Dial(host, port, deadline);
    if (!conn) {
        return base::Fail(std::move(conn.error()));
    }
    return std::unique_ptr<Transport>(std::make_unique<NetTransport>(std::move(*conn), host));
}

}  // namespace mail::smtp
