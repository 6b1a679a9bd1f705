// Internal: one SMTP connection's dialogue state and the steps that the
// dialogue of one delivery and the transactions on a kept connection share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "mail/detail/smtp_client.hpp"
#include "mail/detail/smtp_reply.hpp"

namespace mail::smtp {

/// A reply the dialogue cannot go on with, as a failure that keeps its
/// code; of kind `Transient` for a 4xx reply.
[[nodiscard]] base::Error RefusalOf(const Reply& reply);

/// `refused` as the message's own failure (kind `Message`) when its code is
/// 5xx: for a refusal of the mail itself (every recipient at RCPT, DATA, the
/// final "." or BDAT LAST), which the same mail would get again.
[[nodiscard]] base::Error RefusedForGood(const base::Error& refused);

/// True when `code` matches `expected`: one digit, its class; two digits,
/// its first two digits; three digits, exactly.
[[nodiscard]] inline bool CodeMatches(int code, int expected) {
    if (expected < 10) return code / 100 == expected;
    if (expected < 100) return code / 10 == expected;
    return code == expected;
}

/// One connection's dialogue state: the transport, whether it speaks TLS,
/// the extensions of the last EHLO, and a refused HELO kept for the
/// transaction.
class Session {
public:
    explicit Session(std::unique_ptr<Transport> t) : transport(std::move(t)) {}
    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept = default;
    ~Session() {
        if (transport) {
            transport->Close();
        }
    }

    std::unique_ptr<Transport> transport;
    bool tls = false;
    bool extended = false;  // EHLO was accepted
    Extensions ext;
    std::optional<base::Error> helloError;

    base::Result<Reply> readReply(Deadline deadline) {
        for (std::size_t i = 0; i <= MaxReplyLines; ++i) {
            auto line = transport->ReadLine(deadline);
            if (!line) {
                return base::Fail(std::move(line.error()));
            }
            if (auto done = reader.Feed(*line)) {
                if (!*done) {
                    return base::Fail(std::move(done->error()));
                }
                return std::move(**done);
            }
        }
        return base::Fail("smtp: reply has too many lines");
    }

    // Sends one command line and reads its reply, whatever its code.
    base::Result<Reply> command(std::string_view line, Deadline deadline) {
        if (line.find_first_of("\r\n") != std::string_view::npos) {
            return base::Fail("smtp: a line must not contain CR or LF");
        }
        std::string out;
        out.reserve(line.size() + 2);
        out += line;
        out += "\r\n";
        if (auto ok = transport->Write(out, deadline); !ok) {
            return base::Fail(std::move(ok.error()));
        }
        return readReply(deadline);
    }

    // A command whose reply must have the code `expect` (one digit: its
    // class; two digits: its first two digits; three digits: exactly).
    base::Result<Reply> expect(std::string_view line, int expected, Deadline deadline) {
        auto reply = command(line, deadline);
        if (reply && !CodeMatches(reply->Code, expected)) {
            return base::Fail(RefusalOf(*reply));
        }
        return reply;
    }

    // QUIT, whose outcome changes nothing, then the connection is released.
    void quit(Deadline deadline) {
        if (transport) {
            (void)command("QUIT", deadline);
            transport->Close();
        }
    }

    void resetReader() { reader = ReplyReader{}; }

private:
    ReplyReader reader;
};

/// Connecting, the greeting, EHLO (or HELO), STARTTLS and authentication.
/// The error is the failure as it stands (network, TLS, server reply, or
/// the client's own).
[[nodiscard]] base::Result<Session> SetUp(Connector& connector, const DialSettings& settings,
                                          std::optional<AuthMechanism>& mechanism);

/// The DATA bytes: CR LF line ends, a "." doubled at the start of a line,
/// and the closing ".".
[[nodiscard]] std::string DotStuffed(std::string_view raw);

/// A failure in the transaction, its kind and reply code kept:
/// "mail: could not send email 1: <cause>".
[[nodiscard]] base::Error WrapTransaction(const base::Error& cause);

}  // namespace mail::smtp
