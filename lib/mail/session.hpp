// An SMTP session that keeps its authenticated connection open between
// mails, for senders that deliver many mails to one server.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.hpp"
#include "mail/dialer.hpp"
#include "mail/message.hpp"

namespace mail {

/// The authentication mechanism chosen on the first connection that offered
/// AUTH, shared by every session of one sender. Safe to use from any thread.
class SharedMechanism {
public:
    [[nodiscard]] std::optional<AuthMechanism> Get() const {
        std::lock_guard lock(mutex);
        return chosen;
    }
    void Set(AuthMechanism m) {
        std::lock_guard lock(mutex);
        if (!chosen) chosen = m;
    }

private:
    mutable std::mutex mutex;
    std::optional<AuthMechanism> chosen;
};

/// One SMTP session on real connections. Used by one thread at a time.
class Session {
public:
    /// `settings` as for `Dialer` (their `RetryFailure` plays no part:
    /// a mail is sent again once, on a fresh connection, when the open one
    /// was closed by the server or answered 421); a connection carries up to
    /// `mailsPerConnection` mails.
    Session(DialSettings settings, std::size_t mailsPerConnection, std::shared_ptr<SharedMechanism> mechanism);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// Sends `message` on the open connection, or a fresh one. The result and
    /// the errors as for `Dialer::DialAndSend`.
    [[nodiscard]] base::Result<Delivery> Send(const Message& message);
    /// QUIT on the open connection, if any.
    void Quit();
    [[nodiscard]] bool IsOpen() const;
    /// Mails accepted on the open connection so far.
    [[nodiscard]] std::size_t MailsOnConnection() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace mail
