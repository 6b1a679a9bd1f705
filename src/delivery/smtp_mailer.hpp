// The pool's mailer on the SMTP sender: its mails, composed as the sender
// composes them, go out on kept connections with the sender's dial settings.
#pragma once

#include <memory>

#include "delivery/pool.hpp"
#include "mail/session.hpp"
#include "sender/smtp.hpp"

namespace delivery {

class SmtpMailer final : public Mailer {
public:
    SmtpMailer(const sender::SmtpSender& smtp, const model::SmtpDelivery& settings)
        : sender(&smtp), most(static_cast<std::size_t>(settings.MailsPerConnection)),
          mechanism(std::make_shared<mail::SharedMechanism>()) {}

    [[nodiscard]] base::Result<mail::Message> Compose(const model::Alert& alert,
                                                      const std::vector<std::string>& to) override {
        return sender->Compose(alert, to);
    }
    [[nodiscard]] std::unique_ptr<Link> Open() override;

private:
    const sender::SmtpSender* sender;
    std::size_t most;
    std::shared_ptr<mail::SharedMechanism> mechanism;
};

}  // namespace delivery
