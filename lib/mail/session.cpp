// mail::Session: the kept-connection dialogue on real connections.
#include "mail/session.hpp"

#include <chrono>

#include "mail/detail/smtp_kept.hpp"
#include "mail/detail/smtp_net.hpp"

namespace mail {

struct Session::Impl {
    Impl(DialSettings dial, std::size_t most, std::shared_ptr<SharedMechanism> shared)
        : settings(std::move(dial)), connector(settings.Host, settings.Port), kept(connector, settings, most),
          mechanism(std::move(shared)) {}
    DialSettings settings;
    smtp::NetConnector connector;
    smtp::Kept kept;
    std::shared_ptr<SharedMechanism> mechanism;
};

Session::Session(DialSettings settings, std::size_t mailsPerConnection, std::shared_ptr<SharedMechanism> mechanism)
    : impl(std::make_unique<Impl>(std::move(settings), mailsPerConnection, std::move(mechanism))) {}

Session::~Session() = default;

base::Result<Delivery> Session::Send(const Message& message) {
    const smtp::Outgoing mail{
        EnvelopeOf(message),
        [&message](std::string& out) { message.WriteTo(out, std::chrono::system_clock::now()); },
    };
    std::optional<AuthMechanism> chosen = impl->mechanism->Get();
    auto sent = impl->kept.Send(mail, chosen);
    if (chosen) impl->mechanism->Set(*chosen);
    return sent;
}

void Session::Quit() { impl->kept.Quit(); }

bool Session::IsOpen() const { return impl->kept.IsOpen(); }

std::size_t Session::MailsOnConnection() const { return impl->kept.MailsOnConnection(); }

}  // namespace mail
