// A session's link on a kept SMTP connection, reported as the sender
// reports its deliveries.
#include "delivery/smtp_mailer.hpp"

#include <chrono>

namespace delivery {
namespace {

// Adapts a kept mail session to the link the pool drives: calls are forwarded to the session, and
// each send is timed and its result passed through the sender's Report.
class SmtpLink final : public Link {
public:
    SmtpLink(const mail::DialSettings& dial, std::size_t most, std::shared_ptr<mail::SharedMechanism> mechanism)
        : session(dial, most, std::move(mechanism)) {}
    base::Status Send(const mail::Message& message) override {
        // The steady clock keeps the measured seconds unaffected by wall clock changes.
        const auto started = std::chrono::steady_clock::now();
        auto sent = session.Send(message);
        return sender::SmtpSender::Report(
            sent, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    void Quit() override { session.Quit(); }
    bool IsOpen() const override { return session.IsOpen(); }
    std::size_t MailsOnConnection() const override { return session.MailsOnConnection(); }

private:
    mail::Session session;
};

}  // namespace

// The links have a session each but share one mechanism object.
std::unique_ptr<Link> SmtpMailer::Open() { return std::make_unique<SmtpLink>(sender->Dial(), most, mechanism); }

}  // namespace delivery
