// The mail sender: checks the mail settings and the address lists at start,
// and composes and delivers one alert per call.
#include "sender/smtp.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "base/quote.hpp"
#include "log/log.hpp"
#include "mail/address.hpp"
#include "mail/message.hpp"
#include "model/telemetry.hpp"
#include "sender/oauth.hpp"

namespace sender {
namespace {

// One "Cc" value: the entry's display name (as the parser gives it, which
// takes a comment after a bare address for one; without one, the entry as
// written) and its addr-spec, formatted by the composer:
// "audit@example.com" <audit@example.com>, "Audit Desk" <audit@example.com>.
// A name that is not plain ASCII is written as encoded-words, so that the
// value stays an address with the entry's addr-spec.
mail::Mailbox ccValue(const mail::Mailbox& entry) {
    mail::Address named{entry.Parsed.Name.empty() ? entry.Text : entry.Parsed.Name, entry.Parsed.Address};
    return mail::Mailbox{mail::FormatAddress(named), std::move(named)};
}

// The field an entry of a list goes into.
enum class Field { To, Cc };

// The entries of `emails` that are addresses the composer can write in
// `field`, in order, each with its parse; logs each dropped one. A text
// holding CR or LF never parses; one that would make a header line over 998
// octets (a display name or comment of hundreds of characters without a
// blank) is no more usable than a malformed one.
std::vector<mail::Mailbox> filterAddresses(const std::vector<std::string>& emails, const Note& note,
                                           Field field = Field::To) {
    std::vector<mail::Mailbox> kept;
    kept.reserve(emails.size());
    for (const auto& email : emails) {
        auto parsed = mail::ParseAddress(email);  // an empty text is no address
        if (parsed) {
            mail::Mailbox entry{email, std::move(*parsed)};
            const bool writable = field == Field::To ? mail::Writable("To", entry).has_value()
                                                     : mail::Writable("Cc", ccValue(entry)).has_value();
            if (writable) {
                kept.push_back(std::move(entry));
                continue;
            }
        }
        // The log writes any control character of the entry as an escape.
        note("email: '" + email + "' not valid, skipping it");
    }
    return kept;
}

// An optional sign and one or more decimal digits, within 64 bits.
std::optional<std::int64_t> parsePort(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // from_chars takes a leading minus but no plus.
    const std::string_view number = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

// The class of a failed delivery for the metrics: the class of the reply
// that refused it, "network" when connecting, TLS or the connection failed
// (time-outs included), "other" when the client gave up by itself (an
// unencrypted login it refuses, a reply it cannot read, an address it
// cannot send).
std::string_view failureClass(const base::Error& e) {
    if (e.Code() >= 400 && e.Code() < 500) return "4xx";
    if (e.Code() >= 500 && e.Code() < 600) return "5xx";
    if (e.Is(base::ErrorKind::Timeout) || e.Is(base::ErrorKind::Eof) || e.Is(base::ErrorKind::Io)) return "network";
    return "other";
}

// A name EHLO may carry (RFC 5321 section 4.1.3): a host name of letters,
// digits and hyphens in dot-separated labels, or an address literal,
// "[192.0.2.1]" or "[IPv6:2001:db8::1]".
bool heloName(std::string_view name) {
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        std::string inner(name.substr(1, name.size() - 2));
        unsigned char address[16];
        if (inner.size() > 5 && inner.compare(0, 5, "IPv6:") == 0)
            return inet_pton(AF_INET6, inner.c_str() + 5, address) == 1;
        return inet_pton(AF_INET, inner.c_str(), address) == 1;
    }
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!alnum && c != '-') return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

std::vector<std::string> FilterEmails(const std::vector<std::string>& emails) {
    return FilterEmails(emails, logging::Print);
}

std::vector<std::string> FilterEmails(const std::vector<std::string>& emails, const Note& note) {
    std::vector<std::string> kept;
    for (auto& entry : filterAddresses(emails, note)) kept.push_back(std::move(entry.Text));
    return kept;
}

base::Result<Checked> Check(const Connection* credentials, const Note& note) {
    // No mail settings at all: an empty record, which has no receivers.
    static const Connection none;
    const Connection& creds = credentials != nullptr ? *credentials : none;

    Checked checked;
    checked.Defaults = filterAddresses(creds.Receivers, note);
    if (checked.Defaults.empty()) return base::Fail("sender: no valid default email receivers");

    if (!creds.Cc.empty()) {
        checked.Cc = filterAddresses(creds.Cc, note, Field::Cc);
        if (checked.Cc.size() != creds.Cc.size()) {
            note("sender: some cc emails were filtered because they have not valid format");
            if (!checked.Cc.empty()) {
                std::string list;
                for (const auto& entry : checked.Cc) {
                    if (!list.empty()) list.push_back(' ');
                    list += entry.Text;
                }
                // The message and the list are two parts of the line, joined by a blank.
                note("sender: now list of cc looks like this -  [" + list + "]");
            }
        }
    }

    if (!creds.IsValid()) return base::Fail("sender: credentials are not valid");
    const auto port = parsePort(creds.Port);
    if (!port) return base::Fail("sender: can't convert port value");
    // Each of these would pass the start and fail every mail.
    if (*port < 1 || *port > 65535)
        return base::Fail(fmt::format("sender: smtp.port {} is out of range (1 to 65535)", base::Quote(creds.Port)));
    checked.Port = *port;
    if (creds.Host.find('\0') != std::string::npos)
        return base::Fail(fmt::format("sender: smtp.host {} must not hold NUL", base::Quote(creds.Host)));
    if (creds.User.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return base::Fail(fmt::format("sender: smtp.user {} must not hold CR, LF or NUL", base::Quote(creds.User)));

    if (!creds.Helo.empty() && !heloName(creds.Helo))
        return base::Fail(fmt::format("sender: smtp.helo {} is neither a host name nor an address literal",
                                      base::Quote(creds.Helo)));

    // The sender: "from" when set, so that the login need not be an
    // address; else the login, which is then the sender's address too.
    const bool own = !creds.From.empty();
    const std::string& address = own ? creds.From : creds.User;
    auto from = mail::ParseAddress(address);
    if (!from) {
        return base::Fail(fmt::format("sender: smtp.{} {} is not an e-mail address{}: {}", own ? "from" : "user",
                                      base::Quote(address), own ? "" : " (it is the sender's address unless smtp.from is set)",
                                      from.error().Text()));
    }
    checked.From = mail::Mailbox{address, std::move(*from)};
    if (auto writable = mail::Writable("From", checked.From); !writable) {
        return base::Fail(fmt::format("sender: smtp.{} {} can't be written in a mail header{}: {}", own ? "from" : "user",
                                      base::Quote(address), own ? "" : " (it is the sender's address unless smtp.from is set)",
                                      writable.error().Text()));
    }
    if (creds.OAuth) {
        auto grant = CheckOAuth(*creds.OAuth);
        if (!grant) return base::Fail(std::move(grant.error()));
        checked.Grant = std::move(*grant);
    }
    return checked;
}

mail::DialSettings DialSettingsOf(const Connection& creds, std::int64_t port) {
    mail::DialSettings dial;
    dial.Host = creds.Host;
    dial.Port = port;
    dial.Username = creds.User;
    dial.Password = creds.Password;
    dial.SSL = port == 465;
    dial.StartTLS = mail::StartTLSPolicy::Opportunistic;
    dial.LocalName = creds.Helo;
    dial.Timeout = std::chrono::seconds(10);
    dial.FinalReplyTimeout = std::chrono::minutes(10);
    dial.RetryFailure = true;
    return dial;
}

std::unique_ptr<SmtpSender> Make(Connection& creds, Checked checked, std::shared_ptr<oauth::TokenSource> tokens) {
    creds.Cc.clear();
    std::vector<mail::Mailbox> copies;
    copies.reserve(checked.Cc.size());
    for (auto& entry : checked.Cc) {
        copies.push_back(ccValue(entry));
        creds.Cc.push_back(std::move(entry.Text));
    }
    auto dial = DialSettingsOf(creds, checked.Port);
    if (checked.Grant) {
        if (!tokens) tokens = NewTokenSource(std::move(*checked.Grant));
        dial.Password.clear();
        dial.Bearer = [tokens](bool renew) { return renew ? tokens->Renew() : tokens->Current(); };
    }
    return std::make_unique<SmtpSender>(creds, std::move(checked.From), std::move(checked.Defaults), std::move(copies),
                                        std::make_shared<mail::Dialer>(std::move(dial)));
}

base::Result<std::unique_ptr<SmtpSender>> New(Connection* credentials) {
    logging::Print("building sender..");
    auto checked = Check(credentials, logging::Print);
    if (!checked) return base::Fail(std::move(checked.error()));
    // A record that passed the checks is present.
    std::shared_ptr<oauth::TokenSource> tokens;
    if (checked->Grant) {
        // The first token now: settings the provider refuses end the start.
        tokens = NewTokenSource(*checked->Grant);
        if (auto first = tokens->Current(); !first) return base::Fail("sender: " + first.error().Text());
    }
    return Make(*credentials, std::move(*checked), std::move(tokens));
}

std::string SmtpSender::Addressees(const std::vector<std::string>& to) const {
    // The same filter as Send's, without its log lines.
    std::string text;
    for (const auto& mailbox : filterAddresses(to, [](std::string_view) {})) text += mailbox.Parsed.Address + "\n";
    return text;
}

base::Result<mail::Message> SmtpSender::Compose(const model::Alert& alert, const std::vector<std::string>& to) const {
    auto recipients = filterAddresses(to, logging::Print);
    if (recipients.empty()) recipients = emails;

    mail::Message message;
    auto id = mail::NewMessageID(mail::DomainOf(sender.Parsed.Address));
    if (!id) return base::Fail("sender: can't send message. details:" + id.error().Text());
    message.SetMessageID(std::move(*id));
    // An alert is no personal mail: vacation and out-of-office responders
    // (RFC 3834, and Exchange by its own field) leave it unanswered.
    message.SetHeader("Auto-Submitted", {"auto-generated"});
    message.SetHeader("X-Auto-Response-Suppress", {"OOF, AutoReply"});
    message.SetAddresses("From", {sender});
    message.SetAddresses("To", std::move(recipients));
    message.SetHeader("Subject", {alert.Subject});
    if (!cc.empty()) message.SetAddresses("Cc", cc);
    message.SetBody("text/html", alert.Html);
    if (alert.Text) message.SetText(*alert.Text);
    message.SetLanguage(alert.Language);
    return message;
}

base::Status SmtpSender::Report(const base::Result<mail::Delivery>& sent, double took) {
    if (!sent) {
        model::telemetry::SendFailed(took, failureClass(sent.error()));
        // The kind says whether the mail server refused this mail for good.
        return base::Fail(base::Error(sent.error().Kind(), "sender: can't send message. details:" + sent.error().Text(),
                                      sent.error().Code()));
    }
    model::telemetry::MailSent(took);
    // The log writes any control character of the reply as an escape.
    for (const auto& refused : sent->Refused) {
        logging::Print("recipient " + refused.Recipient + " refused, mail sent to the others: " + refused.Reply);
    }
    return {};
}

base::Status SmtpSender::Send(const model::Alert& alert, const std::vector<std::string>& to) {
    auto message = Compose(alert, to);
    if (!message) return base::Fail(std::move(message.error()));
    const auto started = std::chrono::steady_clock::now();
    auto sent = dialer->DialAndSend(*message);
    return Report(sent, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace sender
