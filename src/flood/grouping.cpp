// The grouping of bursts: windows per kind and recipients, the held
// deliveries and their summary.
#include "flood/grouping.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include <fmt/format.h>

#include "base/progress.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "model/telemetry.hpp"

namespace flood {
namespace {

// Turns repeated events of one kind and recipient choice into a single summary mail. Take runs the
// handler with a callback into keep, which lets the event be mailed or stores its tag and counts
// in a window. Tick later sends what is held through flush, which acknowledges the messages and
// reopens the window, or turns to park when the summary itself is at fault. Two queues of ends
// drive the timing, matched to windows by generation. The totals held and kept span the windows,
// so a change to what a window stores must be followed by recount or forget.
constexpr std::array knownKinds{std::string_view("success"), std::string_view("wrongpass"),
                                std::string_view("unidentified")};

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// What a hash or tree node costs beyond its value (links, the allocator's
// own header), about; and a group's own record.
constexpr std::size_t nodeOverhead = 48;
constexpr std::size_t windowOverhead = sizeof(std::pair<const std::string, int>) + 256;

}  // namespace

base::Status Check(const model::Flood* settings) {
    if (settings == nullptr) return {};
    if (settings->Window < 1 || settings->Window > MaxWindow)
        return base::Fail(fmt::format("flood: window must be from 1 to {} seconds, not {}", MaxWindow, settings->Window));
    // The upper bound also guarantees that Prefetch can narrow the cap to 16 bits without loss.
    if (settings->Hold < 1 || settings->Hold > MaxHold)
        return base::Fail(fmt::format("flood: hold must be from 1 to {}, not {}", MaxHold, settings->Hold));
    // An empty list passes; the constructor then takes the default kinds.
    for (const auto& kind : settings->Kinds) {
        if (std::find(knownKinds.begin(), knownKinds.end(), kind) == knownKinds.end())
            return base::Fail(fmt::format("flood: unknown kind {} (the kinds are success, wrongpass and unidentified)",
                                          base::Quote(kind)));
    }
    return {};
}

std::optional<std::string> DeliveryLimitWarning(const model::Flood* settings,
                                                std::optional<std::int64_t> deliveryLimit) {
    if (settings == nullptr || !deliveryLimit) return std::nullopt;
    // Rounded up, so a started interval counts as a restart: a window of 7 s gives (7 + 4) / 5 =
    // 2, one of 300 s gives 60. With 60, a limit of 60 still warns and 61 does not.
    const std::int64_t restarts = (settings->Window + RestartSeconds - 1) / RestartSeconds;
    if (*deliveryLimit > restarts) return std::nullopt;
    return fmt::format(
        "flood: x-delivery-limit {} can be used up by restarts within a window of {} s ({} at one every {} s): "
        "held events could be dead-lettered without a mail; use no delivery limit, or one above {}",
        *deliveryLimit, settings->Window, restarts, RestartSeconds, restarts);
}

namespace detail {

std::string Listed(std::string_view value) {
    std::size_t at = 0;
    for (std::size_t characters = 0; at < value.size() && characters < MaxListedCharacters; ++characters) {
        char32_t rune = 0;
        const std::size_t n = base::DecodeRune(value, at, rune);
        // A decode that yields no length still moves on by one byte, so the loop cannot stall on
        // malformed input.
        at += n == 0 ? 1 : n;
    }
    // A text of exactly 200 characters ends here unchanged; one of 201 keeps 200 and gets the
    // ellipsis.
    if (at >= value.size()) return std::string(value);
    return std::string(value.substr(0, at)) + "\xE2\x80\xA6";  // …
}

// Counts capacities rather than lengths, since reserved space is memory kept too. The fixed-size
// parts are covered by the size of the structure itself.
std::size_t Footprint(const model::AlertData& e) {
    std::size_t n = sizeof(model::AlertData) + e.AuthType.capacity() + e.Agent.capacity() + e.From.capacity();
    if (e.Login) {
        for (const auto& [key, value] : e.Login->Context)
            n += sizeof(std::pair<const std::string, std::string>) + nodeOverhead + key.capacity() + value.capacity();
        if (e.Login->Domain) n += e.Login->Domain->Name.capacity();
        if (const auto& u = e.Login->User)
            n += u->Name.capacity() + u->Email.capacity() + u->Username.capacity() + u->Extension.capacity();
    }
    if (e.Status) n += e.Status->Id.capacity() + e.Status->Status.capacity() + e.Status->Detail.capacity();
    return n;
}

// Empty values are not counted. Lookup uses the shortened text, so two long values that differ
// only after the cut share one entry.
void Tally::Add(std::string_view value) {
    if (value.empty()) return;
    std::string listed = Listed(value);
    if (auto it = index.find(listed); it != index.end()) {
        ++entries[it->second].second;
        return;
    }
    entries.emplace_back(std::move(listed), 1);
    // The key must view the string inside the deque, not the local one, which has been moved from.
    // Appending to a deque leaves references to its elements valid, so earlier keys stay good.
    index.emplace(entries.back().first, entries.size() - 1);
    bytes += sizeof(entries.back()) + entries.back().first.capacity() + sizeof(std::string_view) +
             sizeof(std::size_t) + 2 * nodeOverhead;
}

// Sorts positions instead of entries, and only as far as the first n. With counts a 2, b 5, c 2
// and n = 2 the result is b, a: the position breaks the tie, which partial_sort would not do by
// itself.
std::vector<std::pair<std::string, std::int64_t>> Tally::Top(std::size_t n) const {
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    n = std::min(n, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(),
                      [&](std::size_t a, std::size_t b) {
                          if (entries[a].second != entries[b].second) return entries[a].second > entries[b].second;
                          return a < b;
                      });
    std::vector<std::pair<std::string, std::int64_t>> top;
    top.reserve(n);
    for (std::size_t i = 0; i < n; ++i) top.push_back(entries[order[i]]);
    return top;
}

void Tally::Clear() {
    // The index goes first because its keys view strings owned by the entries.
    index.clear();
    entries.clear();
    bytes = 0;
}

}  // namespace detail

Grouping::Grouping(const model::Flood& settings, Alerts& a, Clock c, std::size_t keep)
    : length(settings.Window),
      kinds(settings.Kinds.empty() ? model::Flood{}.Kinds : settings.Kinds),
      cap(static_cast<std::size_t>(settings.Hold)),
      alerts(&a),
      clock(std::move(c)),
      budget(keep) {
    // The gauge is exported from here on, where flood control runs.
    model::telemetry::FloodHeld(0);
}

std::uint16_t Grouping::Prefetch() const { return static_cast<std::uint16_t>(cap); }

// The settler is not needed here: a held message is settled later, by flush or park. The callback
// refers to this call's locals, so it must not be used after Handle returns.
base::Result<model::Outcome> Grouping::Take(const model::Delivery& delivery, model::Settler&) {
    const auto now = clock.Now();
    const Keep keeper = [&](Candidate& candidate) { return keep(candidate, delivery, now); };
    return alerts->Handle(delivery, keeper);
}

bool Grouping::keep(Candidate& candidate, const model::Delivery& delivery,
                    std::chrono::steady_clock::time_point now) {
    if (!contains(kinds, candidate.Kind)) return false;
    // Recipient lists for which the sender makes the same choice share a window. The accepted
    // kinds contain no line break, so the separator keeps the two parts of the key apart.
    std::string key = std::string(candidate.Kind) + '\n' + alerts->Addressees(candidate.To);
    auto [it, first] = windows.try_emplace(std::move(key));
    Window& window = it->second;
    if (first) {
        // Mailed at once; its window opens now.
        window.kind = candidate.Kind;
        window.to = candidate.To;
        open(it->first, window, now);
        recount(it->first, window);
        return false;
    }

    const model::AlertData& event = candidate.Event;
    const std::int64_t at = event.Date ? *event.Date : clock.UnixNow();
    // Dates may arrive out of order, hence the minimum and maximum: 100, 90, 120 gives first 90
    // and last 120. With no tags yet, the old values belong to an earlier summary and are
    // replaced, so this must come before the tag is added.
    window.first = window.tags.empty() ? at : std::min(window.first, at);
    window.last = window.tags.empty() ? at : std::max(window.last, at);
    window.tags.push_back(delivery.Tag);
    if (delivery.Redelivered && !window.redelivered) {
        // Held before and back: not held for a new window, but summed up
        // soon with whatever else of the group comes back with it.
        window.redelivered = true;
        soon.push_back(End{now + RedeliveredWait, window.generation, it->first});
    }
    window.sources.Add(event.From);
    window.devices.Add(event.Agent);
    window.to = candidate.To;
    // The event is moved from here, so its sender, agent and date have to be read before this
    // line. Later events overwrite it, leaving the last one taken as the body of the summary.
    window.latest = std::move(candidate.Event);
    window.latestBytes = detail::Footprint(*window.latest);
    recount(it->first, window);
    model::telemetry::FloodHeld(static_cast<double>(held.fetch_add(1, std::memory_order_relaxed) + 1));
    return true;
}

void Grouping::recount(const std::string& key, Window& window) {
    std::size_t bytes = windowOverhead + 2 * key.capacity() + window.kind.capacity() + window.latestBytes +
                        window.sources.Bytes() + window.devices.Bytes() +
                        window.tags.capacity() * sizeof(std::uint64_t);
    for (const auto& entry : window.to) bytes += sizeof(std::string) + entry.capacity();
    // The window's previous share is taken out before the new one is added, which keeps the
    // unsigned total from wrapping and makes repeated calls harmless to it.
    kept = kept - window.bytes + bytes;
    window.bytes = bytes;
}

// Takes the window's share out of the total before erasing it. References to the window or its key
// are invalid afterwards.
void Grouping::forget(std::unordered_map<std::string, Window>::iterator it) {
    kept -= it->second.bytes;
    windows.erase(it);
}

// Each true result means that one group was emptied or removed, so the loop in Tick makes
// progress. Groups without held events are passed over at first, as they have no summary to send.
base::Result<bool> Grouping::giveUpMemory(model::Settler& settle) {
    auto fattest = windows.end();
    for (auto it = windows.begin(); it != windows.end(); ++it) {
        if (it->second.tags.empty()) continue;
        if (fattest == windows.end() || it->second.bytes > fattest->second.bytes) fattest = it;
    }
    if (fattest != windows.end()) {
        if (auto st = flush(fattest->first, fattest->second, settle); !st) return base::Fail(std::move(st.error()));
        return true;
    }
    // Nothing is held: the group that has waited longest for its window's
    // end goes (window ends are in the order of time).
    while (!ends.empty()) {
        const End end = std::move(ends.front());
        ends.pop_front();
        const auto it = windows.find(end.key);
        // An entry is outdated when its group was forgotten or its window opened again since;
        // dropping it frees no counted memory, so the search goes on.
        if (it == windows.end() || it->second.generation != end.generation) continue;
        forget(it);
        return true;
    }
    return false;
}

void Grouping::open(const std::string& key, Window& window, std::chrono::steady_clock::time_point now) {
    window.end = now + length;
    // Numbers are never reused, even across groups, so an old end cannot match a window created
    // later under the same key. The length is the same for each window, so appending keeps the
    // queue in time order.
    window.generation = ++generations;
    window.redelivered = false;
    ends.push_back(End{window.end, window.generation, key});
}

// Limits are dealt with before time, and the first failure ends the call.
base::Status Grouping::Tick(model::Settler& settle) {
    // At the cap the broker sends nothing more: the key holding the most
    // goes out early, so that other keys' events get through.
    while (Held() >= cap && !windows.empty()) {
        // With a cap of 100 and groups holding 60 and 40, the first is flushed and 40 remain. The
        // cap is at least 1, so the largest group holds something, as flush requires.
        auto largest = std::max_element(windows.begin(), windows.end(), [](const auto& a, const auto& b) {
            return a.second.tags.size() < b.second.tags.size();
        });
        if (auto st = flush(largest->first, largest->second, settle); !st) return st;
    }
    // Past the memory budget, what the groups keep goes the same way.
    while (kept > budget) {
        auto gave = giveUpMemory(settle);
        if (!gave) return base::Fail(std::move(gave.error()));
        if (!*gave) break;
    }
    // Read after the flushes above, since their mails take time and more windows may have ended
    // meanwhile.
    const auto now = clock.Now();
    // Early ends come first: a flush here gives the window a new generation, so its regular end is
    // then skipped.
    if (auto st = endWindows(soon, now, settle); !st) return st;
    return endWindows(ends, now, settle);
}

base::Status Grouping::endWindows(std::deque<End>& queue, std::chrono::steady_clock::time_point now,
                                  model::Settler& settle) {
    while (!queue.empty() && queue.front().at <= now) {
        // Moved out before the pop because flush may append to this same queue, and the key is
        // needed after the entry is gone.
        const End end = std::move(queue.front());
        queue.pop_front();
        const auto it = windows.find(end.key);
        if (it == windows.end() || it->second.generation != end.generation) continue;
        if (it->second.tags.empty()) {
            // A quiet window: the next event is a first one again.
            forget(it);
            continue;
        }
        if (auto st = flush(it->first, it->second, settle); !st) return st;
    }
    return {};
}

// The earliest possible time asks for a Tick at once. A front entry may be outdated; that costs
// only an early wake-up, in which endWindows drops it.
std::optional<std::chrono::steady_clock::time_point> Grouping::Due() const {
    if (Held() >= cap || kept > budget) return std::chrono::steady_clock::time_point::min();
    if (ends.empty() && soon.empty()) return std::nullopt;
    if (ends.empty()) return soon.front().at;
    if (soon.empty()) return ends.front().at;
    return std::min(ends.front().at, soon.front().at);
}

// Requires at least one held message, because the latest event is dereferenced. On failure or
// parking the window is erased, so callers must not touch it or its key afterwards.
base::Status Grouping::flush(const std::string& key, Window& window, model::Settler& settle) {
    const std::size_t count = window.tags.size();
    model::Summary summary{.Count = static_cast<std::int64_t>(count), .First = window.first, .Last = window.last};
    for (auto& [from, n] : window.sources.Top(model::Summary::MaxListed))
        summary.Sources.push_back({.From = std::move(from), .Count = n});
    for (auto& [agent, n] : window.devices.Top(model::Summary::MaxListed))
        summary.Devices.push_back({.Agent = std::move(agent), .Count = n});
    window.latest->Summary = std::move(summary);

    // A summary is a message's work of its own for the watchdog: rendering
    // and mailing it get the budget one delivery gets.
    if (auto* progress = base::Progress::Current()) progress->Busy();
    if (auto sent = alerts->Mail(window.kind, window.to, *window.latest); !sent) {
        // Only an error of the message kind leads to parking, and only when the settler supports
        // it; other failures return the whole group to the queue.
        if (sent.error().Is(base::ErrorKind::Message) && settle.Parks()) return park(key, window, settle, sent.error());
        // Every held message of the key goes back to the queue; the service
        // ends, and whatever else is unacknowledged returns with the channel.
        for (const auto tag : window.tags) (void)settle.Requeue(tag);
        logging::Print(fmt::format("summary of {} held messages failed, each is back in the queue", count));
        model::telemetry::FloodHeld(static_cast<double>(held.fetch_sub(count, std::memory_order_relaxed) - count));
        forget(windows.find(key));
        return sent;
    }
    // Acknowledged only once the mail has succeeded, so a process that ends before this leaves the
    // messages with the broker.
    for (const auto tag : window.tags) {
        if (auto acked = settle.Ack(tag); !acked) return acked;
    }
    model::telemetry::FloodHeld(static_cast<double>(held.fetch_sub(count, std::memory_order_relaxed) - count));
    window.tags.clear();
    // The tally of memory counts the capacity of the tags, which clearing alone would leave in
    // place.
    window.tags.shrink_to_fit();
    window.latest.reset();
    window.latestBytes = 0;
    window.sources.Clear();
    window.devices.Clear();
    recount(key, window);
    // Reads the clock anew, so the next window starts after the summary was mailed rather than
    // when its sending began.
    open(key, window, clock.Now());
    return {};
}

// A summary that failed for a reason of its own: every held message of the
// group is parked with that reason, as one unit, and the group starts
// afresh. A copy that is not confirmed sends the rest back to the queue and
// ends the service.
base::Status Grouping::park(const std::string& key, Window& window, model::Settler& settle, const base::Error& reason) {
    const std::size_t count = window.tags.size();
    base::Status parked;
    // One status steers the loop: if the second of three copies fails, the first stays parked, the
    // second and third are requeued, and the failure is returned. Once it is set, no further
    // parking is tried.
    for (const auto tag : window.tags) {
        if (parked) parked = settle.Park(tag, reason);
        if (parked)
            model::telemetry::EventHandled(window.kind, model::telemetry::Outcome::Parked);
        else
            (void)settle.Requeue(tag);
    }
    model::telemetry::FloodHeld(static_cast<double>(held.fetch_sub(count, std::memory_order_relaxed) - count));
    forget(windows.find(key));
    return parked;
}

}  // namespace flood
