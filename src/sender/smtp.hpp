// The mail sender: checks the mail settings and addresses at start, and
// delivers each alert in one SMTP dialogue.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mail/dialer.hpp"
#include "model/contracts.hpp"
#include "sender/connection.hpp"

namespace sender {

/// The SMTP implementation of `model::Sender`.
class SmtpSender final : public model::Sender {
public:
    SmtpSender(Connection& settings, std::vector<std::string> defaults, std::shared_ptr<mail::Dialer> dial)
        : creds(&settings), emails(std::move(defaults)), dialer(std::move(dial)) {}

    [[nodiscard]] base::Status Send(std::string_view msg, const std::vector<std::string>& to) override;

    /// The default receivers that passed the filter, in order.
    [[nodiscard]] const std::vector<std::string>& DefaultReceivers() const noexcept { return emails; }
    /// The dial settings handed to the SMTP client.
    [[nodiscard]] const mail::DialSettings& DialSettings() const noexcept { return dialer->Settings(); }

private:
    Connection* creds;
    std::vector<std::string> emails;
    std::shared_ptr<mail::Dialer> dialer;
};

/// Checks the settings (rewriting `Cc` to the entries that pass) and builds
/// the sender. `credentials` may be null (no "smtp" in the configuration),
/// which is treated as an empty record.
[[nodiscard]] base::Result<std::unique_ptr<SmtpSender>> New(Connection* credentials);

/// The entries of `emails` that are addresses, in order; logs each dropped
/// one.
[[nodiscard]] std::vector<std::string> FilterEmails(const std::vector<std::string>& emails);

}  // namespace sender
