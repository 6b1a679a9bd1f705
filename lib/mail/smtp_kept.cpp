// Transactions on a kept SMTP connection: the command group of one mail
// (RSET after a failure, MAIL, RCPT, DATA or BDAT), sent one by one or, with
// PIPELINING, in one write with the replies read in order; the mail's bytes
// after 354, or as one "BDAT <size> LAST" chunk with CHUNKING; and the
// replacement of a connection the server closed or gave up with 421.
#include "mail/detail/smtp_kept.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace mail::smtp {
namespace {

// The mail's bytes go out in pieces of this size, each within the step limit.
constexpr std::size_t dataChunk = 4096;

enum class Step { Rset, Mail, Rcpt, Data, Bdat };

struct Command {
    Step step;
    std::string line;
    std::string recipient;
};

bool lost(const base::Error& e) { return e.Is(base::ErrorKind::Eof) || e.Is(base::ErrorKind::Io); }

// What the replies of one transaction's commands decided.
struct Verdict {
    Delivery delivery;
    std::optional<base::Error> firstRefusal;
    std::optional<base::Error> fatal;
    bool accepted = false;
    bool dataOpen = false;   // DATA got 354: the server waits for the mail's bytes
    bool bdatDone = false;   // the one-trip BDAT got its reply

    // Takes the reply to `c`. RFC 5321 section 3.3: a recipient refused for
    // good (5xx) is left out and reported; any other refusal fails the mail
    // with the first refusal.
    void take(const Command& c, const Reply& reply) {
        switch (c.step) {
        case Step::Rset:
        case Step::Mail:
            if (reply.Code != 250 && !fatal) fatal = RefusalOf(reply);
            return;
        case Step::Rcpt:
            if (reply.Code / 10 == 25) {
                accepted = true;
                return;
            }
            if (!firstRefusal) firstRefusal = RefusalOf(reply);
            if (reply.Code / 100 != 5) {
                if (!fatal) fatal = *firstRefusal;
                return;
            }
            delivery.Refused.push_back(Refusal{c.recipient, reply.Text()});
            return;
        case Step::Data:
            if (reply.Code == 354) {
                dataOpen = true;
                return;
            }
            if (!fatal) fatal = RefusedForGood(RefusalOf(reply));
            return;
        case Step::Bdat:
            bdatDone = true;
            if (reply.Code != 250 && !fatal) fatal = RefusedForGood(RefusalOf(reply));
            return;
        }
    }

    // No recipient accepted: the first refusal fails the mail; a 5xx one
    // (every recipient refused for good) is the message's own failure.
    void close() {
        if (!fatal && !accepted && firstRefusal) fatal = RefusedForGood(*firstRefusal);
    }
};

base::Status writeAll(Session& s, std::string_view bytes, const DialSettings& settings) {
    for (std::size_t at = 0; at < bytes.size(); at += dataChunk) {
        if (auto ok = s.transport->Write(bytes.substr(at, dataChunk), Clock::now() + settings.Timeout); !ok)
            return base::Fail(std::move(ok.error()));
    }
    return {};
}

}  // namespace

std::string ChunkBytes(std::string_view raw) {
    std::string out;
    out.reserve(raw.size() + raw.size() / 64 + 2);
    for (const char c : raw) {
        if (c == '\n' && (out.empty() || out.back() != '\r')) out += '\r';
        out += c;
    }
    if (!out.empty() && out.back() != '\n') out += "\r\n";
    return out;
}

void Kept::drop() {
    if (link) link->transport->Close();
    link.reset();
    mails = 0;
    dirty = false;
}

void Kept::Quit() {
    if (link) link->quit(Clock::now() + settings->Timeout);
    link.reset();
    mails = 0;
    dirty = false;
}

base::Result<Delivery> Kept::onLink(const Outgoing& mail, bool& reusable) {
    Session& s = *link;
    reusable = true;
    if (!mail.Recipients) return base::Fail(WrapTransaction(mail.Recipients.error()));
    reusable = false;
    if (s.helloError) return base::Fail(WrapTransaction(*s.helloError));
    const Envelope& envelope = *mail.Recipients;

    const bool pipelining = s.ext.contains("PIPELINING");
    const bool chunking = s.ext.contains("CHUNKING");
    // With one recipient a refusal of it makes the server refuse the chunk
    // too (RFC 3030 section 3): the chunk can go with the commands. With
    // several, the mail must not reach the accepted ones when another is
    // refused for now, so the chunk waits for the replies.
    const bool oneTrip = pipelining && chunking && envelope.Recipients.size() == 1;

    std::vector<Command> group;
    if (dirty) group.push_back({Step::Rset, "RSET", {}});
    std::string mailLine = fmt::format("MAIL FROM:<{}>", envelope.From);
    if (s.ext.contains("8BITMIME")) mailLine += " BODY=8BITMIME";
    if (s.ext.contains("SMTPUTF8")) mailLine += " SMTPUTF8";
    group.push_back({Step::Mail, std::move(mailLine), {}});
    for (const std::string& rcpt : envelope.Recipients) group.push_back({Step::Rcpt, fmt::format("RCPT TO:<{}>", rcpt), rcpt});
    if (!chunking) group.push_back({Step::Data, "DATA", {}});
    for (const Command& c : group) {
        if (c.line.find_first_of("\r\n") != std::string::npos)
            return base::Fail(WrapTransaction(base::Error("smtp: a line must not contain CR or LF")));
    }

    std::string raw;
    mail.Write(raw);
    std::string bytes = chunking ? ChunkBytes(raw) : DotStuffed(raw);
    raw.clear();
    raw.shrink_to_fit();
    if (oneTrip) group.push_back({Step::Bdat, fmt::format("BDAT {} LAST", bytes.size()), {}});

    Verdict verdict;
    const auto failed = [&](const base::Error& e) -> base::Result<Delivery> {
        if (e.Code() == 421) reusable = false;
        return base::Fail(WrapTransaction(e));
    };
    if (pipelining) {
        std::string out;
        for (const Command& c : group) out += c.line + "\r\n";
        if (oneTrip) out += bytes;
        if (auto ok = writeAll(s, out, *settings); !ok) return failed(ok.error());
        for (const Command& c : group) {
            const auto deadline = Clock::now() + (c.step == Step::Bdat ? settings->FinalReplyTimeout : settings->Timeout);
            auto reply = s.readReply(deadline);
            if (!reply) return failed(reply.error());
            if (reply->Code == 421) return failed(RefusalOf(*reply));
            verdict.take(c, *reply);
        }
    } else {
        for (const Command& c : group) {
            // RFC 5321 section 3.3: no DATA without an accepted recipient.
            if (c.step == Step::Data) verdict.close();
            if (verdict.fatal) break;
            auto reply = s.command(c.line, Clock::now() + settings->Timeout);
            if (!reply) return failed(reply.error());
            if (reply->Code == 421) return failed(RefusalOf(*reply));
            verdict.take(c, *reply);
            if (verdict.fatal) break;
        }
    }
    verdict.close();
    if (verdict.fatal) {
        // A server waiting for the mail's bytes cannot be told otherwise
        // than by giving up the connection.
        reusable = !verdict.dataOpen;
        return failed(*verdict.fatal);
    }

    if (!verdict.bdatDone) {
        std::string out = chunking ? fmt::format("BDAT {} LAST\r\n", bytes.size()) : std::string();
        out += bytes;
        if (auto ok = writeAll(s, out, *settings); !ok) return failed(ok.error());
        auto done = s.readReply(Clock::now() + settings->FinalReplyTimeout);
        if (!done) return failed(done.error());
        reusable = done->Code != 421;
        if (done->Code != 250) return failed(RefusedForGood(RefusalOf(*done)));
    }
    reusable = true;
    return std::move(verdict.delivery);
}

base::Result<Delivery> Kept::attempt(const Outgoing& mail) {
    bool reusable = false;
    auto sent = onLink(mail, reusable);
    if (sent) {
        dirty = false;
        if (++mails >= most) Quit();
        return sent;
    }
    if (reusable) dirty = true;
    else drop();
    return sent;
}

base::Result<Delivery> Kept::Send(const Outgoing& mail, std::optional<AuthMechanism>& mechanism) {
    const bool reused = link.has_value();
    if (!link) {
        // A token that is due is renewed before connecting, so that its
        // request takes nothing from the dialogue's time limits.
        if (settings->Bearer) {
            if (auto token = settings->Bearer(false); !token) return base::Fail(std::move(token.error()));
        }
        auto fresh = SetUp(*connector, *settings, mechanism);
        if (!fresh) return base::Fail(std::move(fresh.error()));
        link.emplace(std::move(*fresh));
    }
    auto sent = attempt(mail);
    if (sent) return sent;
    const base::Error& e = sent.error();
    if (e.Code() != 421 && !(reused && lost(e))) return sent;
    drop();
    auto fresh = SetUp(*connector, *settings, mechanism);
    if (!fresh) return sent;
    link.emplace(std::move(*fresh));
    return attempt(mail);
}

}  // namespace mail::smtp
