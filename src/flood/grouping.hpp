// The grouping of bursts: the first event for a kind and its recipients is
// mailed at once and opens a window; further events for them within the
// window are held unacknowledged, and one summary mail stands for them all
// when the window ends (or earlier, when the cap on held events is reached).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "model/alert_data.hpp"
#include "model/contracts.hpp"
#include "model/flood.hpp"

namespace flood {

/// The longest window accepted, in seconds. A held message stays
/// unacknowledged for up to a window, plus a send that is under way when
/// the window ends, plus the summary's own send (each about 10 minutes
/// when the mail server is slow to accept the final ".", about 15 with
/// every step at its limit), which should stay below the broker's consumer
/// time-out (RabbitMQ: 30 minutes by default).
inline constexpr std::int64_t MaxWindow = 300;

/// How soon the summary of events that came back redelivered goes out: they
/// were held before (the service ended meanwhile, or their summary failed)
/// and are not held for a new window, since each return counts against the
/// queue's delivery limit. The short wait gathers those that come back
/// together into one summary.
inline constexpr std::chrono::seconds RedeliveredWait{1};

/// The shipped units' RestartSec: how often systemd starts a failed
/// service again, for the warning on a delivery limit.
inline constexpr std::int64_t RestartSeconds = 5;

/// The most events held at once: the prefetch count is a 16-bit field.
inline constexpr std::int64_t MaxHold = 65535;

/// The most memory the grouping keeps for its groups, estimated: each
/// group's key and recipients and, while it holds events, its latest event
/// and the sources and devices it counts (never a message body). Past it,
/// the group that keeps the most gets its summary at once, as at the cap;
/// with nothing held, the groups waiting for their window's end are
/// forgotten, the oldest first (their next event is mailed at once).
inline constexpr std::size_t MaxKeptBytes = std::size_t{16} << 20;

/// A source or device is counted by its first 200 characters; a longer one
/// is listed with "…" after them.
inline constexpr std::size_t MaxListedCharacters = 200;

/// The checks of the "flood" settings made at start; none when `settings`
/// is null (the feature is off).
[[nodiscard]] base::Status Check(const model::Flood* settings);

/// The warning, when the queue's `x-delivery-limit` (`deliveryLimit`) can be
/// used up by restarts within one window (one every `RestartSeconds`): a
/// held event could then be dead-lettered by the broker without ever having
/// been mailed. None without "flood" or without a limit.
[[nodiscard]] std::optional<std::string> DeliveryLimitWarning(const model::Flood* settings,
                                                              std::optional<std::int64_t> deliveryLimit);

/// An event past the handler's filters, about to be mailed.
struct Candidate {
    /// "success", "wrongpass" or "unidentified".
    std::string_view Kind;
    /// The recipients the handler hands to the sender (none: the default
    /// receivers).
    const std::vector<std::string>& To;
    /// The decoded event; a keeper that holds it may move from it.
    model::AlertData& Event;
};

/// Asked before each mail: true when the event is held for a later summary
/// (nothing is mailed for it now), false to mail it now.
using Keep = std::function<bool(Candidate& candidate)>;

/// What the grouping asks of the handler and the sender.
class Alerts {
public:
    virtual ~Alerts() = default;
    /// The handler's work on one delivery, asking `keep` before it mails.
    [[nodiscard]] virtual base::Result<model::Outcome> Handle(const model::Delivery& delivery, const Keep& keep) = 0;
    /// Renders the template of `kind` with `alert` (its `Summary` set) and
    /// mails it to `to`.
    [[nodiscard]] virtual base::Status Mail(std::string_view kind, const std::vector<std::string>& to,
                                            const model::AlertData& alert) = 0;
    /// The recipients the sender chooses for `to`, as a text equal for
    /// equal choices.
    [[nodiscard]] virtual std::string Addressees(const std::vector<std::string>& to) const = 0;
};

/// The clocks the grouping reads: the monotonic one for windows, the wall
/// clock (Unix seconds) for the time of an event without a date.
struct Clock {
    std::function<std::chrono::steady_clock::time_point()> Now = [] { return std::chrono::steady_clock::now(); };
    std::function<std::int64_t()> UnixNow = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
};

namespace detail {

/// Distinct texts with their counts, in the order they were first seen;
/// each text by its first `MaxListedCharacters` characters.
class Tally {
public:
    void Add(std::string_view value);
    /// The `n` most frequent, ties in the order first seen.
    [[nodiscard]] std::vector<std::pair<std::string, std::int64_t>> Top(std::size_t n) const;
    void Clear();
    /// The memory the tally holds, estimated.
    [[nodiscard]] std::size_t Bytes() const { return bytes; }

private:
    std::deque<std::pair<std::string, std::int64_t>> entries;  // stable addresses for the index's views
    std::unordered_map<std::string_view, std::size_t> index;
    std::size_t bytes = 0;
};

/// `value` cut after `MaxListedCharacters` characters (a byte that is not
/// UTF-8 counts as one), with "…" when anything was cut.
[[nodiscard]] std::string Listed(std::string_view value);

/// The memory an event kept whole takes, estimated.
[[nodiscard]] std::size_t Footprint(const model::AlertData& event);

}  // namespace detail

/// The consumer between the receiver and the handler when "flood" is set.
/// Every call but `Held` comes from the consumer thread.
class Grouping final : public model::Consumer {
public:
    /// `settings` must have passed `Check`; `keep` is the memory the
    /// groups may keep (`MaxKeptBytes`; tests give less).
    Grouping(const model::Flood& settings, Alerts& alerts, Clock clock = {}, std::size_t keep = MaxKeptBytes);

    [[nodiscard]] std::uint16_t Prefetch() const override;
    [[nodiscard]] base::Result<model::Outcome> Take(const model::Delivery& delivery, model::Settler& settle) override;
    [[nodiscard]] base::Status Tick(model::Settler& settle) override;
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> Due() const override;

    /// The events held now, of every kind and recipients; safe to read from
    /// any thread.
    [[nodiscard]] std::size_t Held() const { return held.load(std::memory_order_relaxed); }

private:
    // One kind and its recipients: the window open since its last mail and
    // what is held in it. Nothing of a held message is kept but its tag and
    // what its summary needs; of the events, only the latest whole.
    struct Window {
        std::string kind;
        std::vector<std::string> to;
        std::chrono::steady_clock::time_point end;
        std::uint64_t generation = 0;
        std::vector<std::uint64_t> tags;
        std::optional<model::AlertData> latest;
        std::size_t latestBytes = 0;
        std::int64_t first = 0;
        std::int64_t last = 0;
        detail::Tally sources;
        detail::Tally devices;
        // What the group keeps, as counted in `kept`.
        std::size_t bytes = 0;
        // It holds an event that came back redelivered: its summary is due
        // `RedeliveredWait` after the first of them.
        bool redelivered = false;
    };
    struct End {
        std::chrono::steady_clock::time_point at;
        std::uint64_t generation;
        std::string key;
    };

    bool keep(Candidate& candidate, const model::Delivery& delivery, std::chrono::steady_clock::time_point now);
    void open(const std::string& key, Window& window, std::chrono::steady_clock::time_point now);
    // Flushes the windows whose end in `queue` has come by `now`.
    base::Status endWindows(std::deque<End>& queue, std::chrono::steady_clock::time_point now,
                            model::Settler& settle);
    base::Status flush(const std::string& key, Window& window, model::Settler& settle);
    base::Status park(const std::string& key, Window& window, model::Settler& settle, const base::Error& reason);
    // Counts again what `window` (of `key`) keeps.
    void recount(const std::string& key, Window& window);
    void forget(std::unordered_map<std::string, Window>::iterator it);
    // Past the memory budget: the summary of the group that keeps the most,
    // or, with nothing held, the oldest waiting group forgotten. False when
    // there is nothing left to give up.
    [[nodiscard]] base::Result<bool> giveUpMemory(model::Settler& settle);

    std::chrono::seconds length;
    std::vector<std::string> kinds;
    std::size_t cap;
    Alerts* alerts;
    Clock clock;
    std::unordered_map<std::string, Window> windows;
    // Window ends in the order they were set, which is the order of time;
    // an entry whose generation is not its window's any more is skipped.
    std::deque<End> ends;
    // The early ends of windows holding redelivered events, in time order.
    std::deque<End> soon;
    std::uint64_t generations = 0;
    std::atomic<std::size_t> held{0};
    std::size_t budget;
    std::size_t kept = 0;
};

}  // namespace flood
