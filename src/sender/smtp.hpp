// The mail sender: checks the mail settings and addresses at start, and
// delivers each alert in one SMTP dialogue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mail/dialer.hpp"
#include "mail/message.hpp"
#include "model/contracts.hpp"
#include "oauth/oauth.hpp"
#include "sender/connection.hpp"

namespace sender {

/// The SMTP implementation of `model::Sender`.
class SmtpSender final : public model::Sender {
public:
    /// `from` is the mail's sender, `defaults` are the default receivers and
    /// `copies` the "Cc" values, each parsed already.
    SmtpSender(Connection& settings, mail::Mailbox from, std::vector<mail::Mailbox> defaults,
               std::vector<mail::Mailbox> copies, std::shared_ptr<mail::Dialer> dial)
        : creds(&settings), sender(std::move(from)), emails(std::move(defaults)), cc(std::move(copies)),
          dialer(std::move(dial)) {}

    [[nodiscard]] base::Status Send(const model::Alert& alert, const std::vector<std::string>& to) override;
    /// The mail `Send` delivers: recipients filtered (their lines logged),
    /// the default receivers when none is left, copies, subject and body.
    /// The error has the prefix "sender: can't send message. details:".
    [[nodiscard]] base::Result<mail::Message> Compose(const model::Alert& alert, const std::vector<std::string>& to) const;
    /// What `Send` makes of a delivery that took `seconds`: the metrics,
    /// the log line of each refused recipient, and a failure as "sender:
    /// can't send message. details:" and its text, its kind and reply
    /// code kept.
    [[nodiscard]] static base::Status Report(const base::Result<mail::Delivery>& sent, double seconds);
    /// The dial settings of every connection.
    [[nodiscard]] const mail::DialSettings& Dial() const { return dialer->Settings(); }
    /// The addr-specs of the usable entries of `to`, one per line; empty
    /// when there is none and the mail would go to the default receivers.
    [[nodiscard]] std::string Addressees(const std::vector<std::string>& to) const override;

private:
    Connection* creds;
    mail::Mailbox sender;
    std::vector<mail::Mailbox> emails;
    std::vector<mail::Mailbox> cc;
    std::shared_ptr<mail::Dialer> dialer;
};

/// Receives each line that the checks of the mail settings log.
using Note = std::function<void(std::string_view)>;

/// What the checks of the mail settings leave for building the sender.
struct Checked {
    /// The default receivers that passed the address filter, in order, each
    /// with its parse; never empty.
    std::vector<mail::Mailbox> Defaults;
    /// The copy receivers that passed the address filter, in order, each
    /// with its parse.
    std::vector<mail::Mailbox> Cc;
    /// The port as a number, 1 to 65535.
    std::int64_t Port = 0;
    /// The mail's sender: `From` of the record when set, else `User`, with
    /// its parse.
    mail::Mailbox From;
    /// The token grant, when `smtp.oauth` replaces the password.
    std::optional<oauth::Grant> Grant{};
};

/// The checks `New` makes, in its order and with its texts, without building
/// anything or changing the record: default receivers, copy receivers,
/// credentials, port (a number, then within 1 to 65535), host (no NUL),
/// login (no CR, LF or NUL), EHLO name (`Helo`, when set), sender (`From`, else the login, an address).
/// Each line `New` logs while checking goes to `note`.
/// `credentials` may be null (no "smtp" in the configuration), which is
/// treated as an empty record.
[[nodiscard]] base::Result<Checked> Check(const Connection* credentials, const Note& note);

/// Builds the sender from settings that passed `Check`; replaces `Cc` of the
/// record with the entries that passed. Logs nothing. With OAuth the SMTP
/// client takes its tokens from `tokens`, or, when that is null, from a
/// source of its own that fetches the first token at the first mail.
[[nodiscard]] std::unique_ptr<SmtpSender> Make(Connection& credentials, Checked checked,
                                               std::shared_ptr<oauth::TokenSource> tokens = nullptr);

/// The dial settings `Make` hands to the SMTP client for `credentials`
/// and its port converted: TLS from the first byte on port 465, STARTTLS
/// when offered, `Helo` (else the loopback name) in EHLO, 10 s limits,
/// retry on.
[[nodiscard]] mail::DialSettings DialSettingsOf(const Connection& credentials, std::int64_t port);

/// Logs "building sender..", checks the settings (`Check`, its lines logged),
/// with OAuth obtains the first token (its failure ends the start), and
/// builds the sender (`Make`). `credentials` may be null.
[[nodiscard]] base::Result<std::unique_ptr<SmtpSender>> New(Connection* credentials);

/// The entries of `emails` that are addresses, in order; logs each dropped
/// one.
[[nodiscard]] std::vector<std::string> FilterEmails(const std::vector<std::string>& emails);

/// The same, each dropped entry's line going to `note`.
[[nodiscard]] std::vector<std::string> FilterEmails(const std::vector<std::string>& emails, const Note& note);

}  // namespace sender
