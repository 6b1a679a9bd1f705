// Internal: the SMTP dialogue's transport on real connections (lib/net).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mail/detail/smtp_client.hpp"

namespace mail::smtp {

/// Opens TCP connections to host:port; StartTLS verifies the certificate
/// chain against the system roots and the name against `host`.
class NetConnector final : public Connector {
public:
    NetConnector(std::string serverHost, std::int64_t serverPort)
        : host(std::move(serverHost)), port(serverPort) {}
    [[nodiscard]] base::Result<std::unique_ptr<Transport>> Connect(Deadline deadline) override;

private:
    std::string host;
    std::int64_t port;
};

}  // namespace mail::smtp
