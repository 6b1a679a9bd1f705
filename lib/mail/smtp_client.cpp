// The SMTP dialogue of one delivery. Time limits: connecting, the greeting
// (with the implicit TLS handshake before it) and the set-up after the
// greeting each have a deadline of their own; in the transaction every
// command's reply and every write of the mail's bytes has its own, and the
// reply to the final "." has the long one of RFC 5321 section 4.5.3.2.
#include "mail/detail/smtp_client.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "mail/detail/smtp_bearer.hpp"
#include "mail/detail/smtp_reply.hpp"
#include "mail/detail/smtp_session.hpp"

namespace mail::smtp {
namespace {

// Most challenge/response rounds of one AUTH exchange.
constexpr int maxAuthRounds = 16;

// The mail's bytes are written in pieces of this size, each of which must
// go out within the step limit: a slow link that keeps moving is not cut
// off, a stalled one is.
constexpr std::size_t dataChunk = 4096;

// True when the connection itself failed (as a transport reports it) rather
// than the server refusing a command or sending a malformed reply.
bool connectionFailed(const base::Error& e) {
    return e.Is(base::ErrorKind::Timeout) || e.Is(base::ErrorKind::Eof) || e.Is(base::ErrorKind::Io);
}

// True when the connection was lost by a time-out or the server closing it:
// the transaction is then tried again on a fresh connection.
bool connectionLost(const base::Error& e) {
    return e.Is(base::ErrorKind::Timeout) || e.Is(base::ErrorKind::Eof);
}

bool codeMatches(int code, int expect) {
    if (expect < 10) {
        return code / 100 == expect;
    }
    if (expect < 100) {
        return code / 10 == expect;
    }
    return code == expect;
}

bool isLoopbackName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// A failure in the transaction, its kind and reply code kept.
base::Error wrapTransaction(const base::Error& cause) {
    return base::Error(cause.Kind(), fmt::format("mail: could not send email 1: {}", cause.Text()), cause.Code());
}

// A reply the dialogue cannot go on with, as a failure that keeps its code;
// a 4xx reply is a temporary refusal.
base::Error refusal(const Reply& reply) {
    const auto kind = reply.Code / 100 == 4 ? base::ErrorKind::Transient : base::ErrorKind::Other;
    return base::Error(kind, reply.Text(), reply.Code);
}

// A refusal of this mail for good (5xx to RCPT for every recipient, to DATA
// or to the final "."): the same mail would be refused again, so the
// failure is the message's own.
base::Error refusedForGood(const base::Error& refused) {
    if (!codeMatches(refused.Code(), 5)) return refused;
    return base::Error(base::ErrorKind::Message, refused.Text(), refused.Code());
}

std::string localName(const DialSettings& settings) {
    return settings.LocalName.empty() ? std::string("localhost") : settings.LocalName;
}

// EHLO, or HELO when EHLO is refused. A refused HELO is kept for the
// transaction, which fails with it.
// A connection lost during EHLO is kept the same way: it is then MAIL that
// fails by time-out or end of stream.
void hello(Session& s, const std::string& name, Deadline deadline) {
    auto ehlo = s.expect("EHLO " + name, 250, deadline);
    if (ehlo) {
        s.extended = true;
        s.ext = ParseExtensions(*ehlo);
        return;
    }
    if (connectionFailed(ehlo.error())) {
        s.helloError = std::move(ehlo.error());
        return;
    }
    if (auto helo = s.expect("HELO " + name, 250, deadline); !helo) {
        s.helloError = std::move(helo.error());
    }
}

std::string mechanismName(AuthMechanism m) {
    switch (m) {
    case AuthMechanism::Plain:
        return "PLAIN";
    case AuthMechanism::Login:
        return "LOGIN";
    case AuthMechanism::CramMD5:
        return "CRAM-MD5";
    }
    return "PLAIN";
}

AuthMechanism chooseMechanism(const std::vector<std::string>& items) {
    const auto has = [&](std::string_view name) {
        return std::any_of(items.begin(), items.end(), [&](const std::string& item) {
            return item.size() == name.size() &&
                   std::equal(item.begin(), item.end(), name.begin(), [](char a, char b) {
                       return std::toupper(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
                   });
        });
    };
    if (has("CRAM-MD5")) {
        return AuthMechanism::CramMD5;
    }
    if (has("LOGIN") && !has("PLAIN")) {
        return AuthMechanism::Login;
    }
    return AuthMechanism::Plain;
}

// The answer to one challenge, or the failure it causes.
base::Result<std::string> answer(AuthMechanism m, const DialSettings& settings, const std::string& challenge) {
    switch (m) {
    case AuthMechanism::Plain:
        return base::Fail("unexpected server challenge");
    case AuthMechanism::Login:
        if (challenge == "Username:") {
            return settings.Username;
        }
        if (challenge == "Password:") {
            return settings.Password;
        }
        return base::Fail(fmt::format("mail: unexpected server challenge: {}", challenge));
    case AuthMechanism::CramMD5:
        return CramMD5Response(settings.Username, settings.Password, challenge);
    }
    return base::Fail("unexpected server challenge");
}

// The AUTH exchange. A challenge the client cannot answer is cancelled with
// "*", whose reply is read, then QUIT; a refusing final reply, or a
// mechanism the client itself refuses, is followed by QUIT alone.
base::Status authenticate(Session& s, const DialSettings& settings, AuthMechanism m, Deadline deadline) {
    std::string initial;
    switch (m) {
    case AuthMechanism::Plain:
        if (!s.tls && !isLoopbackName(settings.Host)) {
            s.quit(deadline);
            return base::Fail("unencrypted connection");
        }
        initial.push_back('\0');
        initial += settings.Username;
        initial.push_back('\0');
        initial += settings.Password;
        break;
    case AuthMechanism::Login:
        // The user name and the password go out base64-encoded, which is
        // no protection: the same rule as PLAIN.
        if (!s.tls && !isLoopbackName(settings.Host)) {
            s.quit(deadline);
            return base::Fail("mail: unencrypted connection");
        }
        break;
    case AuthMechanism::CramMD5:
        break;
    }
    std::string line = "AUTH " + mechanismName(m);
    if (!initial.empty()) {
        line += ' ';
        line += Base64Encode(initial);
    }
    auto reply = s.command(line, deadline);
    for (int round = 0;; ++round) {
        if (!reply) {
            return base::Fail(std::move(reply.error()));
        }
        std::optional<base::Error> failure;
        std::string response;
        if (reply->Code == 235) {
            return {};
        }
        if (reply->Code != 334) {
            failure = refusal(*reply);
        } else if (round >= maxAuthRounds) {
            failure = base::Error("smtp: too many authentication challenges");
        } else {
            std::string text;
            for (std::size_t i = 0; i < reply->Lines.size(); ++i) {
                text += (i > 0 ? "\n" : "") + reply->Lines[i];
            }
            auto challenge = Base64Decode(text);
            if (!challenge) {
                failure = base::Error("smtp: malformed server challenge");
            } else if (auto next = answer(m, settings, *challenge)) {
                response = std::move(*next);
            } else {
                failure = std::move(next.error());
            }
        }
        if (failure) {
            // "*" cancels an exchange in progress (RFC 4954 section 4), so
            // it answers a challenge only; after a final reply the
            // exchange is over and QUIT alone follows.
            if (reply->Code == 334) {
                (void)s.command("*", deadline);
            }
            s.quit(deadline);
            return base::Fail(std::move(*failure));
        }
        reply = s.command(Base64Encode(response), deadline);
    }
}

// AUTH with the OAuth token, over TLS (or loopback) only, as PLAIN.
base::Status authenticateWithToken(Session& s, const DialSettings& settings, Deadline deadline) {
    const auto m = ChooseBearer(AuthItems(s.ext));
    std::optional<base::Error> failure;
    if (!m) {
        failure = base::Error("smtp: the server offers neither XOAUTH2 nor OAUTHBEARER for the OAuth token");
    } else if (!s.tls && !isLoopbackName(settings.Host)) {
        failure = base::Error("unencrypted connection");
    } else {
        // A token fetched after a refusal took time of its own: the retry
        // gets a full step limit.
        Deadline current = deadline;
        DialSettings renewing = settings;
        renewing.Bearer = [&](bool renew) {
            auto token = settings.Bearer(renew);
            if (renew) current = Clock::now() + settings.Timeout;
            return token;
        };
        if (auto ok = AuthenticateBearer([&](std::string_view line) { return s.command(line, current); }, *m, renewing);
            !ok) {
            failure = std::move(ok.error());
        }
    }
    if (!failure) return {};
    s.quit(deadline);
    return base::Fail(std::move(*failure));
}

// Steps from connecting to authentication. The error is the failure as it
// stands (network, TLS, server reply, or the client's own).
base::Result<Session> setUp(Connector& connector, const DialSettings& settings,
                            std::optional<AuthMechanism>& mechanism) {
    auto transport = connector.Connect(Clock::now() + settings.Timeout);
    if (!transport) {
        return base::Fail(std::move(transport.error()));
    }
    Session s(std::move(*transport));
    const Deadline greetingDeadline = Clock::now() + settings.GreetingTimeout;
    if (settings.SSL) {
        if (auto ok = s.transport->StartTLS(greetingDeadline); !ok) {
            return base::Fail(std::move(ok.error()));
        }
        s.tls = true;
    }
    auto greeting = s.readReply(greetingDeadline);
    if (!greeting) {
        return base::Fail(std::move(greeting.error()));
    }
    if (greeting->Code != 220) {
        return base::Fail(refusal(*greeting));
    }

    const Deadline deadline = Clock::now() + settings.Timeout;
    const std::string name = localName(settings);
    hello(s, name, deadline);
    if (s.helloError) {
        return s;
    }
    if (!s.tls && settings.StartTLS != StartTLSPolicy::Never) {
        const bool offered = s.ext.contains("STARTTLS");
        if (!offered && settings.StartTLS == StartTLSPolicy::Mandatory) {
            return base::Fail("smtp: the server does not offer STARTTLS");
        }
        if (offered) {
            if (auto r = s.expect("STARTTLS", 220, deadline); !r) {
                return base::Fail(std::move(r.error()));
            }
            if (auto ok = s.transport->StartTLS(deadline); !ok) {
                return base::Fail(std::move(ok.error()));
            }
            s.tls = true;
            s.resetReader();
            auto ehlo = s.expect("EHLO " + name, 250, deadline);
            if (!ehlo) {
                return base::Fail(std::move(ehlo.error()));
            }
            s.ext = ParseExtensions(*ehlo);
        }
    }
    // After HELO there are no extensions: no STARTTLS and no AUTH.
    if (!s.extended) {
        return s;
    }
    if (settings.Bearer && s.ext.contains("AUTH")) {
        if (auto ok = authenticateWithToken(s, settings, deadline); !ok) {
            return base::Fail(std::move(ok.error()));
        }
        return s;
    }
    if (!mechanism && !settings.Username.empty() && s.ext.contains("AUTH")) {
        mechanism = chooseMechanism(AuthItems(s.ext));
    }
    if (mechanism && !settings.Username.empty()) {
        if (auto ok = authenticate(s, settings, *mechanism, deadline); !ok) {
            return base::Fail(std::move(ok.error()));
        }
    }
    return s;
}

// The DATA bytes: CR LF line ends, a "." doubled at the start of a line,
// and the closing ".".
std::string dotStuffed(std::string_view raw) {
    std::string out;
    out.reserve(raw.size() + raw.size() / 64 + 8);
    bool lineStart = true;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (lineStart && c == '.') {
            out += '.';
        }
        if (c == '\n') {
            if (out.empty() || out.back() != '\r') {
                out += '\r';
            }
            out += '\n';
            lineStart = true;
            continue;
        }
        out += c;
        lineStart = false;
    }
    if (!lineStart) {
        out += "\r\n";
    }
    out += ".\r\n";
    return out;
}

}  // namespace

base::Result<Delivery> Deliver(Connector& connector, const DialSettings& settings,
                               std::optional<AuthMechanism>& mechanism, const Outgoing& mail) {
    auto session = setUp(connector, settings, mechanism);
    if (!session) {
        return base::Fail(std::move(session.error()));
    }
    const auto stepDeadline = [&settings] { return Clock::now() + settings.Timeout; };
    for (int retries = 0;;) {
        Session& s = *session;
        if (!mail.Recipients) {
            s.quit(stepDeadline());
            return base::Fail(wrapTransaction(mail.Recipients.error()));
        }
        const Envelope& envelope = *mail.Recipients;

        std::optional<base::Error> mailFailure = s.helloError;
        if (!mailFailure) {
            std::string line = fmt::format("MAIL FROM:<{}>", envelope.From);
            if (s.ext.contains("8BITMIME")) {
                line += " BODY=8BITMIME";
            }
            if (s.ext.contains("SMTPUTF8")) {
                line += " SMTPUTF8";
            }
            if (auto r = s.expect(line, 250, stepDeadline()); !r) {
                mailFailure = std::move(r.error());
            }
        }
        if (mailFailure) {
            if (!connectionLost(*mailFailure)) {
                s.quit(stepDeadline());
                return base::Fail(wrapTransaction(*mailFailure));
            }
            // The connection is given up without QUIT; a fresh one takes
            // the transaction over if it can be set up.
            s.transport->Close();
            if (settings.RetryFailure && retries < settings.MaxRetries) {
                auto fresh = setUp(connector, settings, mechanism);
                if (fresh) {
                    session = std::move(fresh);
                    ++retries;
                    continue;
                }
            }
            return base::Fail(wrapTransaction(*mailFailure));
        }

        const auto failWith = [&](const base::Error& e) {
            s.quit(stepDeadline());
            return base::Fail(wrapTransaction(e));
        };
        // RFC 5321 section 3.3: the mail goes to the recipients that were
        // accepted. A recipient refused for good (5xx) is left out and
        // reported; any other refusal, or none accepted, fails the mail
        // with the first refusal, whose text a failing RCPT always gave.
        Delivery delivery;
        std::optional<base::Error> firstRefusal;
        bool accepted = false;
        for (const std::string& rcpt : envelope.Recipients) {
            auto r = s.command(fmt::format("RCPT TO:<{}>", rcpt), stepDeadline());
            if (!r) {
                return failWith(firstRefusal ? *firstRefusal : r.error());
            }
            if (codeMatches(r->Code, 25)) {
                accepted = true;
                continue;
            }
            if (!firstRefusal) {
                firstRefusal = refusal(*r);
            }
            if (!codeMatches(r->Code, 5)) {
                return failWith(*firstRefusal);
            }
            delivery.Refused.push_back(Refusal{rcpt, r->Text()});
        }
        if (!accepted && firstRefusal) {
            return failWith(refusedForGood(*firstRefusal));
        }
        if (auto r = s.expect("DATA", 354, stepDeadline()); !r) {
            return failWith(refusedForGood(r.error()));
        }
        std::string raw;
        mail.Write(raw);
        const std::string data = dotStuffed(raw);
        for (std::size_t at = 0; at < data.size(); at += dataChunk) {
            const std::string_view piece = std::string_view(data).substr(at, dataChunk);
            if (auto ok = s.transport->Write(piece, stepDeadline()); !ok) {
                return failWith(ok.error());
            }
        }
        auto done = s.readReply(Clock::now() + settings.FinalReplyTimeout);
        if (!done) {
            return failWith(done.error());
        }
        if (done->Code != 250) {
            return failWith(refusedForGood(refusal(*done)));
        }
        s.quit(stepDeadline());
        return delivery;
    }
}

base::Status Probe(Connector& connector, const DialSettings& settings, std::optional<AuthMechanism>& mechanism) {
    auto session = setUp(connector, settings, mechanism);
    if (!session) {
        return base::Fail(std::move(session.error()));
    }
    session->quit(Clock::now() + settings.Timeout);
    if (session->helloError) {
        return base::Fail(*session->helloError);
    }
    return {};
}

std::string CramMD5Response(std::string_view user, std::string_view secret, std::string_view challenge) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    HMAC(EVP_md5(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest.data(), &length);
    std::string out(user);
    out += ' ';
    constexpr std::string_view hex = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0f];
    }
    return out;
}

base::Result<Session> SetUp(Connector& connector, const DialSettings& settings,
                            std::optional<AuthMechanism>& mechanism) {
    return setUp(connector, settings, mechanism);
}

std::string DotStuffed(std::string_view raw) { return dotStuffed(raw); }

base::Error RefusalOf(const Reply& reply) { return refusal(reply); }

base::Error RefusedForGood(const base::Error& refused) { return refusedForGood(refused); }

base::Error WrapTransaction(const base::Error& cause) { return wrapTransaction(cause); }

}  // namespace mail::smtp
