// Internal: an SMTP session that keeps its connection open between mails.
// Between transactions nothing is sent but the next MAIL (RSET first after
// a failed transaction); with PIPELINING the commands of a transaction go
// out in one write and their replies are read in order; with CHUNKING the
// mail goes out as "BDAT <size> LAST". Over the same Transport/Connector as
// the dialogue of one delivery, so scripted transports reach every path.
#pragma once

#include <cstddef>
#include <optional>

#include "base/error.hpp"
#include "mail/detail/smtp_client.hpp"
#include "mail/detail/smtp_session.hpp"

namespace mail::smtp {

/// One session: at most one open connection, used for up to
/// `mailsPerConnection` mails.
class Kept {
public:
    Kept(Connector& server, const DialSettings& dial, std::size_t mailsPerConnection)
        : connector(&server), settings(&dial), most(mailsPerConnection == 0 ? 1 : mailsPerConnection) {}

    /// Sends one mail on the open connection, or on a fresh one when none is
    /// open. When the open connection turns out to be closed by the server
    /// (end of stream or a failed write), or a 421 reply comes at any step,
    /// the connection is replaced and the mail sent again on the fresh one,
    /// once; if the fresh one cannot be set up the first failure stands.
    /// The connection is closed with QUIT once it has carried its most.
    /// `mechanism` is read and set as in `Deliver`. Errors: set-up failures
    /// as they stand, transaction failures as "mail: could not send email
    /// 1: <cause>", each keeping its kind and reply code.
    [[nodiscard]] base::Result<Delivery> Send(const Outgoing& mail, std::optional<AuthMechanism>& mechanism);

    /// QUIT on the open connection, if any, and release it.
    void Quit();
    [[nodiscard]] bool IsOpen() const { return link.has_value(); }
    /// Mails accepted on the open connection so far.
    [[nodiscard]] std::size_t MailsOnConnection() const { return mails; }

private:
    // One transaction on the open connection; `reusable` tells whether the
    // connection can carry the next one.
    base::Result<Delivery> onLink(const Outgoing& mail, bool& reusable);
    // `onLink` with the connection's bookkeeping.
    base::Result<Delivery> attempt(const Outgoing& mail);
    void drop();

    Connector* connector;
    const DialSettings* settings;
    std::size_t most;
    std::optional<Session> link;
    std::size_t mails = 0;
    // The last transaction on the open connection failed: RSET comes first.
    bool dirty = false;
};

/// The mail's bytes for BDAT: CR LF line ends, ending in CR LF, no
/// dot-stuffing.
[[nodiscard]] std::string ChunkBytes(std::string_view raw);

}  // namespace mail::smtp
