// The mail sender: checks the mail settings and the address lists at start,
// and composes and delivers one alert per call.
#include "sender/smtp.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "log/log.hpp"
#include "mail/address.hpp"
#include "mail/encoding.hpp"
#include "mail/message.hpp"

namespace sender {
namespace {

constexpr std::string_view kSubject = "Corvana Security Alert";

// One well-formed address; never true for a text holding CR or LF.
bool valid(std::string_view email) { return mail::ParseAddress(email).has_value(); }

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

// Printable ASCII and tabs.
bool plainASCII(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
    }
    return true;
}

// One "Cc" value: the entry's display name (as the parser gives it, which
// takes a comment after a bare address for one; without one, the entry as
// written) between double quotes, with a backslash before every backslash
// and double quote, then the addr-spec between angle brackets:
// "audit@example.com" <audit@example.com>, "Audit Desk" <audit@example.com>.
// A name that is not plain ASCII is written as encoded-words, so that the
// value stays an address. The entry passed the filter, so it parses.
std::string ccValue(std::string_view entry) {
    auto parsed = mail::ParseAddress(entry);
    if (!parsed) return std::string(entry);
    const std::string_view name = parsed->Name.empty() ? entry : std::string_view(parsed->Name);
    std::string out;
    if (plainASCII(name)) {
        out.push_back('"');
        for (const char c : name) {
            if (c == '\\' || c == '"') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('"');
    } else {
        out = mail::encoding::QEncodeWords(name);
    }
    out += " <";
    out += parsed->Address;
    out += ">";
    return out;
}

}  // namespace

std::vector<std::string> FilterEmails(const std::vector<std::string>& emails) {
    return FilterEmails(emails, logging::Print);
}

std::vector<std::string> FilterEmails(const std::vector<std::string>& emails, const Note& note) {
    std::vector<std::string> kept;
    kept.reserve(emails.size());
    for (const auto& email : emails) {
        if (email.empty() || !valid(email)) {
            // The log writes any control character of the entry as an escape.
            note("email: '" + email + "' not valid, skipping it");
            continue;
        }
        kept.push_back(email);
    }
    return kept;
}

base::Result<Checked> Check(const Connection* credentials, const Note& note) {
    // No mail settings at all: an empty record, which has no receivers.
    static const Connection none;
    const Connection& creds = credentials != nullptr ? *credentials : none;

    Checked checked;
    checked.Defaults = FilterEmails(creds.Receivers, note);
    if (checked.Defaults.empty()) return base::Fail("sender: no valid default email receivers");

    checked.Cc = creds.Cc;
    if (!creds.Cc.empty()) {
        checked.Cc = FilterEmails(creds.Cc, note);
        if (checked.Cc.size() != creds.Cc.size()) {
            note("sender: some cc emails were filtered because they have not valid format");
            if (!checked.Cc.empty()) {
                std::string list;
                for (const auto& entry : checked.Cc) {
                    if (!list.empty()) list.push_back(' ');
                    list += entry;
                }
                // The message and the list are two parts of the line, joined by a blank.
                note("sender: now list of cc looks like this -  [" + list + "]");
            }
        }
    }

    if (!creds.IsValid()) return base::Fail("sender: credentials are not valid");
    const auto port = parsePort(creds.Port);
    if (!port) return base::Fail("sender: can't convert port value");
    checked.Port = *port;
    return checked;
}

std::unique_ptr<SmtpSender> Make(Connection& creds, Checked checked) {
    creds.Cc = std::move(checked.Cc);

    mail::DialSettings dial;
    dial.Host = creds.Host;
    dial.Port = checked.Port;
    dial.Username = creds.User;
    dial.Password = creds.Password;
    dial.SSL = checked.Port == 465;
    dial.StartTLS = mail::StartTLSPolicy::Opportunistic;
    dial.LocalName.clear();
    dial.Timeout = std::chrono::seconds(10);
    dial.FinalReplyTimeout = std::chrono::minutes(10);
    dial.RetryFailure = true;

    return std::make_unique<SmtpSender>(creds, std::move(checked.Defaults),
                                        std::make_shared<mail::Dialer>(std::move(dial)));
}

base::Result<std::unique_ptr<SmtpSender>> New(Connection* credentials) {
    logging::Print("building sender..");
    auto checked = Check(credentials, logging::Print);
    if (!checked) return base::Fail(std::move(checked.error()));
    // A record that passed the checks is present.
    return Make(*credentials, std::move(*checked));
}

base::Status SmtpSender::Send(std::string_view msg, const std::vector<std::string>& to) {
    auto recipients = FilterEmails(to);
    if (recipients.empty()) recipients = emails;

    mail::Message message;
    message.SetHeader("From", {creds->User});
    message.SetHeader("To", std::move(recipients));
    message.SetHeader("Subject", {std::string(kSubject)});
    if (!creds->Cc.empty()) {
        std::vector<std::string> cc;
        cc.reserve(creds->Cc.size());
        for (const auto& address : creds->Cc) cc.push_back(ccValue(address));
        message.SetHeader("Cc", std::move(cc));
    }
    message.SetBody("text/html", std::string(msg));

    if (auto sent = dialer->DialAndSend(message); !sent) {
        return base::Fail("sender: can't send message. details:" + sent.error().Text());
    }
    return {};
}

}  // namespace sender
