// The delivery sessions: hand-over of composed mails from the consumer
// thread, the session threads with their kept connections, the pace (rate
// and back-off), and the settling of each message when its mail has ended.
#include "delivery/pool.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "model/telemetry.hpp"

namespace delivery {
namespace {

// How often the consumer thread looks at the sessions' outcome while mails
// are in flight, when nothing else wakes it.
constexpr std::chrono::milliseconds lookAgain{200};

// The memory one mail takes while it is handed over and sent, estimated:
// the composed mail, its bytes as written, and as sent.
std::size_t footprint(const model::Alert& alert) {
    const std::size_t text = alert.Html.size() + (alert.Text ? alert.Text->size() : 0) + alert.Subject.size();
    return 4 * text + 16384;
}

// Waits for ever: the process ends around the caller.
[[noreturn]] void parkForever(std::unique_lock<std::mutex>& lock, std::condition_variable& cond) {
    for (;;) cond.wait(lock);
}

}  // namespace

bool IsTemporary(const base::Error& e) {
    return e.Is(base::ErrorKind::Transient) || e.Is(base::ErrorKind::Timeout) || e.Is(base::ErrorKind::Io) ||
           e.Is(base::ErrorKind::Eof);
}

// The settler the inner consumer gets: an acknowledgement it makes after it
// handed a mail over in the same call waits for that mail (a summary's
// held messages), everything else goes to the receiver's settler at once.
class Pool::Deferring final : public model::Settler {
public:
    Deferring(Pool& owner, model::Settler& real) : pool(&owner), settle(&real) {}
    base::Status Ack(std::uint64_t tag) override {
        {
            std::lock_guard lock(pool->mutex);
            if (!pool->staged.empty()) {
                pool->staged.back()->tags.push_back(tag);
                return {};
            }
        }
        return settle->Ack(tag);
    }
    base::Status Requeue(std::uint64_t tag) override { return settle->Requeue(tag); }
    bool Parks() const override { return settle->Parks(); }
    base::Status Park(std::uint64_t tag, const base::Error& reason) override { return settle->Park(tag, reason); }

private:
    Pool* pool;
    model::Settler* settle;
};

Pool::Pool(const model::SmtpDelivery& settings, Mailer& m, std::size_t bytes)
    : sessions(static_cast<std::size_t>(settings.Sessions)), idle(settings.IdleSeconds),
      outage(settings.OutageSeconds), mailer(&m), budget(bytes), rate(settings.RatePerMinute) {}

Pool::~Pool() {
    {
        std::lock_guard lock(mutex);
        ended = true;
    }
    changed.notify_all();
    for (auto& t : threads) t.join();
}

void Pool::Around(model::Consumer& consumer) {
    inner = &consumer;
    model::telemetry::DeliverySessions(0, 0);
    model::telemetry::DeliveryBackoff(0);
    threads.reserve(sessions);
    for (std::size_t i = 0; i < sessions; ++i) threads.emplace_back([this, i] { session(i); });
}

std::uint16_t Pool::Prefetch() const {
    // Every session busy and as many mails waiting for them.
    const std::size_t own = std::min<std::size_t>(2 * sessions, 65535);
    return static_cast<std::uint16_t>(std::max<std::size_t>(own, inner != nullptr ? inner->Prefetch() : 1));
}

void Pool::parkIfStopping(std::unique_lock<std::mutex>& lock) {
    if (stopping) parkForever(lock, changed);
}

base::Status Pool::Send(const model::Alert& alert, const std::vector<std::string>& to) {
    auto message = mailer->Compose(alert, to);
    if (!message) return base::Fail(std::move(message.error()));
    auto job = std::make_unique<Job>();
    job->message = std::move(*message);
    job->bytes = footprint(alert);

    std::unique_lock lock(mutex);
    changed.wait(lock, [&] {
        return stopping || fatal ||
               (inFlight < 2 * sessions && (inFlight == 0 || bytesInFlight + job->bytes <= budget));
    });
    parkIfStopping(lock);
    if (fatal) return base::Fail(*fatal);
    ++inFlight;
    bytesInFlight += job->bytes;
    staged.push_back(std::move(job));
    return {};
}

void Pool::submitStaged() {
    for (auto& job : staged) queue.push_back(std::move(job));
    staged.clear();
    changed.notify_all();
}

base::Result<model::Outcome> Pool::Take(const model::Delivery& delivery, model::Settler& settle) {
    {
        std::unique_lock lock(mutex);
        settler = &settle;
        parkIfStopping(lock);
        if (fatal) return base::Fail(*fatal);
    }
    Deferring deferring(*this, settle);
    auto taken = inner->Take(delivery, deferring);
    std::unique_lock lock(mutex);
    if (taken && *taken == model::Outcome::Processed && !staged.empty()) {
        // Mailed: the message is settled when its mail has ended.
        staged.back()->tags.push_back(delivery.Tag);
        taken = model::Outcome::Held;
    }
    submitStaged();
    if (!taken) parkIfStopping(lock);
    return taken;
}

base::Status Pool::Tick(model::Settler& settle) {
    {
        std::unique_lock lock(mutex);
        settler = &settle;
        parkIfStopping(lock);
        if (fatal) return base::Fail(*fatal);
    }
    Deferring deferring(*this, settle);
    auto ticked = inner->Tick(deferring);
    std::unique_lock lock(mutex);
    submitStaged();
    if (!ticked) parkIfStopping(lock);
    return ticked;
}

std::optional<Clock::time_point> Pool::Due() const {
    auto due = inner->Due();
    std::lock_guard lock(mutex);
    if (inFlight > 0 || fatal) {
        const auto soon = Clock::now() + lookAgain;
        if (!due || soon < *due) due = soon;
    }
    return due;
}

// The one place where a finished mail's outcome becomes the settling of its
// messages: accepted, each is acknowledged; failed for a reason of the
// mail's own while the receiver parks, each is parked (and so
// acknowledged) and the sessions go on; failed otherwise, each goes back to
// the queue, and a failure that is not temporary (or temporary failures for
// longer than the outage bound) ends the service.
void Pool::finish(Job& job, const base::Status& sent) {
    model::Settler* settle = nullptr;
    {
        std::lock_guard lock(mutex);
        settle = settler;
    }
    const bool parks = !sent && sent.error().Is(base::ErrorKind::Message) && settle->Parks();
    std::optional<base::Error> settleFailure;
    for (const std::uint64_t tag : job.tags) {
        auto settled = sent ? settle->Ack(tag) : parks ? settle->Park(tag, sent.error()) : settle->Requeue(tag);
        if (settled) continue;
        // A message that could not be parked goes back to the queue.
        if (parks) (void)settle->Requeue(tag);
        if (!settleFailure) settleFailure = settled.error();
    }
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    if (parks) {
        // The mail's own failure says nothing of the server.
        if (settleFailure && !fatal) fatal = std::move(settleFailure);
        return;
    }
    if (sent) {
        backoff.Succeeded();
    } else if (IsTemporary(sent.error())) {
        backoff.Failed(now);
        logging::Print(fmt::format("delivery: mail failed for now, sessions pause for {} s: {}",
                                   backoff.Pause().count(), sent.error().Text()));
        if (now - *backoff.FailingSince() >= outage && !fatal) fatal = sent.error();
    } else if (!fatal) {
        fatal = sent.error();
    }
    if (settleFailure && !fatal) fatal = std::move(settleFailure);
    model::telemetry::DeliveryBackoff(static_cast<double>(backoff.Pause().count()));
}

void Pool::session(std::size_t) {
    std::unique_ptr<Link> link = mailer->Open();
    std::size_t carried = 0;
    const auto closed = [&] {
        model::telemetry::ConnectionClosed(static_cast<double>(carried));
        carried = 0;
    };
    std::unique_lock lock(mutex);
    const auto report = [&] { model::telemetry::DeliverySessions(static_cast<double>(open), static_cast<double>(busy)); };
    // Nothing is taken once the service stops or is ending with a failure.
    const auto idleNow = [&] { return queue.empty() || stopping || fatal.has_value(); };
    while (!ended) {
        if (idleNow()) {
            if (link->IsOpen()) {
                const bool work = changed.wait_for(lock, idle, [&] { return ended || !idleNow(); });
                if (!work && link->IsOpen()) {
                    lock.unlock();
                    link->Quit();
                    lock.lock();
                    --open;
                    closed();
                    report();
                }
            } else {
                changed.wait(lock, [&] { return ended || !idleNow(); });
            }
            continue;
        }
        const auto now = Clock::now();
        if (auto until = backoff.PausedUntil(); until && *until > now) {
            changed.wait_until(lock, *until, [&] { return ended; });
            continue;
        }
        if (auto next = rate.Take(now)) {
            changed.wait_until(lock, *next, [&] { return ended; });
            continue;
        }
        std::unique_ptr<Job> job = std::move(queue.front());
        queue.pop_front();
        ++busy;
        report();
        const bool wasOpen = link->IsOpen();
        lock.unlock();
        base::Status sent;
        try {
            sent = link->Send(job->message);
        } catch (const std::exception& e) {
            sent = base::Fail(std::string("delivery: ") + e.what());
        }
        if (sent) ++carried;
        const bool isOpen = link->IsOpen();
        if (!isOpen && carried > 0) closed();
        finish(*job, sent);
        lock.lock();
        if (wasOpen != isOpen) isOpen ? ++open : --open;
        --busy;
        --inFlight;
        bytesInFlight -= job->bytes;
        job.reset();
        report();
        changed.notify_all();
    }
    if (link->IsOpen()) {
        lock.unlock();
        link->Quit();
    }
}

void Pool::Drain(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex);
    stopping = true;
    changed.notify_all();
    changed.wait_until(lock, Clock::now() + grace, [&] { return busy == 0; });
}

std::size_t Pool::SessionsOpen() const {
    std::lock_guard lock(mutex);
    return open;
}

std::size_t Pool::SessionsBusy() const {
    std::lock_guard lock(mutex);
    return busy;
}

}  // namespace delivery
