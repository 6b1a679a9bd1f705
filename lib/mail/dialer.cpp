// mail::Dialer: one SMTP dialogue per message on a fresh connection.
#include "mail/dialer.hpp"

#include <chrono>

#include "mail/detail/smtp_client.hpp"
#include "mail/detail/smtp_net.hpp"

namespace mail {

base::Result<Delivery> Dialer::DialAndSend(const Message& message) {
    // A token that is due is renewed before connecting, so that its
    // request takes nothing from the dialogue's time limits.
    if (settings.Bearer) {
        if (auto token = settings.Bearer(false); !token) return base::Fail(std::move(token.error()));
    }
    smtp::NetConnector connector(settings.Host, settings.Port);
    const smtp::Outgoing mail{
        EnvelopeOf(message),
        [&message](std::string& out) { message.WriteTo(out, std::chrono::system_clock::now()); },
    };
    return smtp::Deliver(connector, settings, mechanism, mail);
}

base::Status Dialer::Probe() {
    smtp::NetConnector connector(settings.Host, settings.Port);
    return smtp::Probe(connector, settings, mechanism);
}

}  // namespace mail
