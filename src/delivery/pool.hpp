// Concurrent delivery sessions between the handler and the SMTP server:
// the handler's mails are handed to free sessions, each message is settled
// when its own mail has ended, in whatever order the sends end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "delivery/pacing.hpp"
#include "mail/message.hpp"
#include "model/contracts.hpp"
#include "model/smtp_delivery.hpp"

namespace delivery {

/// One session's connection as the pool drives it; used by one thread.
class Link {
public:
    virtual ~Link() = default;
    /// Delivers one mail (on the open connection, or a fresh one).
    [[nodiscard]] virtual base::Status Send(const mail::Message& message) = 0;
    /// QUIT on the open connection, if any.
    virtual void Quit() = 0;
    [[nodiscard]] virtual bool IsOpen() const = 0;
    /// Mails carried by the open connection so far.
    [[nodiscard]] virtual std::size_t MailsOnConnection() const = 0;
};

/// What the pool asks of the mail sender.
class Mailer {
public:
    virtual ~Mailer() = default;
    /// The mail for `alert` to `to` (called on the consumer thread).
    [[nodiscard]] virtual base::Result<mail::Message> Compose(const model::Alert& alert,
                                                              const std::vector<std::string>& to) = 0;
    /// A session's connection, not yet open.
    [[nodiscard]] virtual std::unique_ptr<Link> Open() = 0;
};

/// The memory the mails handed to sessions but not yet ended may take,
/// estimated (the composed mail and its bytes on the wire). A mail larger
/// than the whole budget still goes when no other is in flight.
inline constexpr std::size_t MailBudgetBytes = std::size_t{48} << 20;

/// How long a stop waits for the sends under way.
inline constexpr std::chrono::seconds StopGrace{10};

/// True when a failed mail may succeed later: a 4xx reply, a connection
/// that could not be made or set up, a time-out.
[[nodiscard]] bool IsTemporary(const base::Error& e);

/// The sessions and the messages waiting for their mails. It is the
/// handler's sender (`Send` hands the mail to a session) and the consumer
/// around the one the receiver would have used (`Around`).
class Pool final : public model::Sender, public model::Consumer {
public:
    /// `settings` must have passed `Check`. `budget`: `MailBudgetBytes`
    /// (tests give less).
    Pool(const model::SmtpDelivery& settings, Mailer& mailer, std::size_t budget = MailBudgetBytes);
    ~Pool() override;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    /// The consumer the receiver runs: `inner`'s work, its mails on the
    /// sessions. Must be called once before the receiver starts.
    void Around(model::Consumer& inner);

    // model::Sender: hands the mail to a session once one is free and the
    // budget allows; the message it stands for is settled when it ends.
    [[nodiscard]] base::Status Send(const model::Alert& alert, const std::vector<std::string>& to) override;

    // model::Consumer
    [[nodiscard]] std::uint16_t Prefetch() const override;
    [[nodiscard]] base::Result<model::Outcome> Take(const model::Delivery& delivery, model::Settler& settle) override;
    [[nodiscard]] base::Status Tick(model::Settler& settle) override;
    [[nodiscard]] std::optional<Clock::time_point> Due() const override;

    /// Takes no new mail; waits until the mails under way have ended (and
    /// their messages are settled) or `grace` has passed. From then on the
    /// consumer thread's calls never return.
    void Drain(std::chrono::milliseconds grace = StopGrace);

    /// Sessions with an open connection, and sessions sending now.
    [[nodiscard]] std::size_t SessionsOpen() const;
    [[nodiscard]] std::size_t SessionsBusy() const;

private:
    struct Job {
        mail::Message message;
        std::size_t bytes = 0;
        std::vector<std::uint64_t> tags;
    };
    class Deferring;

    void session(std::size_t index);
    void finish(Job& job, const base::Status& sent);
    void submitStaged();
    void parkIfStopping(std::unique_lock<std::mutex>& lock);

    std::size_t sessions;
    std::chrono::seconds idle;
    std::chrono::seconds outage;
    Mailer* mailer;
    std::size_t budget;
    model::Consumer* inner = nullptr;
    // The receiver's settler, for the sessions (it is safe from any thread).
    model::Settler* settler = nullptr;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::unique_ptr<Job>> queue;
    // Mails composed in the current consumer call, submitted when it ends
    // with the tags of the messages they stand for.
    std::vector<std::unique_ptr<Job>> staged;
    std::size_t inFlight = 0;   // staged, queued or being sent
    std::size_t bytesInFlight = 0;
    std::size_t busy = 0;
    std::size_t open = 0;
    std::optional<base::Error> fatal;
    bool stopping = false;
    bool ended = false;
    TokenBucket rate;
    Backoff backoff;
    std::vector<std::thread> threads;
};

/// The receiver the service runs when "smtp.delivery" is set: the real
/// receiver with the pool around whatever consumer it is started with, and
/// a stop that lets the sends under way end first.
class Intake final : public model::Receiver {
public:
    Intake(model::Receiver& real, Pool& sessions) : receiver(&real), pool(&sessions) {}
    [[nodiscard]] base::Status Start(model::HandleFunc handle) override;
    [[nodiscard]] base::Status StartWith(model::Consumer& consumer) override;
    [[nodiscard]] base::Status Stop() override;

private:
    model::Receiver* receiver;
    Pool* pool;
    std::unique_ptr<model::Consumer> single;
};

/// The checks of the "smtp.delivery" settings made at start: none when
/// `settings` is null (one mail at a time on a fresh connection).
[[nodiscard]] base::Status Check(const model::SmtpDelivery* settings);

}  // namespace delivery
