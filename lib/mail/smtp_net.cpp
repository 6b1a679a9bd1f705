// Adapter of the SMTP dialogue onto net::Conn.
#include "mail/smtp_net.hpp"

#include <utility>

#include "mail/smtp_reply.hpp"
#include "net/net.hpp"

namespace mail::smtp {
namespace {

IoKind kindOf(net::ErrorKind k) {
    switch (k) {
    case net::ErrorKind::Timeout:
        return IoKind::Timeout;
    case net::ErrorKind::Eof:
        return IoKind::Eof;
    default:
        return IoKind::Other;
    }
}

class NetTransport final : public Transport {
public:
    NetTransport(std::unique_ptr<net::Conn> c, std::string serverHost)
        : conn(std::move(c)), host(std::move(serverHost)) {}

    IoResult<std::string> ReadLine(Deadline deadline) override {
        auto line = conn->ReadLine(MaxReplyLine, deadline);
        if (!line) {
            return std::unexpected(IoError{kindOf(conn->LastErrorKind()), line.error().Text()});
        }
        return std::move(*line);
    }

    IoResult<void> Write(std::string_view data, Deadline deadline) override {
        if (auto ok = conn->Write(data, deadline); !ok) {
            return std::unexpected(IoError{kindOf(conn->LastErrorKind()), ok.error().Text()});
        }
        return {};
    }

    IoResult<void> StartTLS(Deadline deadline) override {
        if (auto ok = conn->StartTLS(host, deadline); !ok) {
            return std::unexpected(IoError{kindOf(conn->LastErrorKind()), ok.error().Text()});
        }
        return {};
    }

    void Close() override { conn->Close(); }

private:
    std::unique_ptr<net::Conn> conn;
    std::string host;
};

}  // namespace

base::Result<std::unique_ptr<Transport>> NetConnector::Connect(Deadline deadline) {
    auto conn = net::Conn::Dial(host, port, deadline);
    if (!conn) {
        return base::Fail(conn.error());
    }
    return std::unique_ptr<Transport>(std::make_unique<NetTransport>(std::move(*conn), host));
}

}  // namespace mail::smtp
