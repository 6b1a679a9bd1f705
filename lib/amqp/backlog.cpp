// The backlog of deliveries read but not taken, and the pause of reading
// past its budget.
#include "amqp/detail/backlog.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace amqp::detail {
namespace {

// What a map node costs beyond its value (links, colour, the allocator's
// own header), about.
constexpr std::size_t nodeOverhead = 48;

// Declared ahead because values can hold tables and tables hold values, so the two overloads call
// each other.
std::size_t footprint(const Table& table);

// Counts only what a value owns outside itself; the value's own size is charged by the array or
// map pair that holds it.
std::size_t footprint(const FieldValue& value) {
    return std::visit(
        [](const auto& v) -> std::size_t {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) {
                return v.capacity();
            } else if constexpr (std::is_same_v<V, std::vector<FieldValue>>) {
                // Capacity rather than size, as spare slots take memory too: room for 4 values
                // with 3 in use charges 4 slots, plus what the 3 own.
                std::size_t n = v.capacity() * sizeof(FieldValue);
                for (const auto& item : v) n += footprint(item);
                return n;
            } else if constexpr (std::is_same_v<V, std::shared_ptr<Table>>) {
                return v ? sizeof(Table) + nodeOverhead + footprint(*v) : 0;
            } else {
                return 0;
            }
        },
        value.Value);
}

std::size_t footprint(const Table& table) {
    std::size_t n = 0;
    for (const auto& [key, value] : table)
        n += sizeof(std::pair<const std::string, FieldValue>) + nodeOverhead + key.capacity() + footprint(value);
    return n;
}

}  // namespace

void Backlog::Add(std::size_t n) {
    std::lock_guard lock(mutex);
    bytes += n;
}

void Backlog::Remove(std::size_t n) {
    std::lock_guard lock(mutex);
    // The count is unsigned, so it stops at zero: taking 50 from 30 would otherwise wrap to a huge
    // backlog and keep reading paused.
    bytes = n > bytes ? 0 : bytes - n;
    if (budget == 0 || bytes <= budget) resumeIfPaused();
}

// The check and the flag share one lock, so a concurrent Remove either lowers the count before the
// check or finds the flag set and resumes.
bool Backlog::Pause() {
    std::lock_guard lock(mutex);
    if (budget == 0 || bytes <= budget) return false;
    paused = true;
    return true;
}

void Backlog::OnResume(std::function<void()> fn) {
    std::lock_guard lock(mutex);
    resume = std::move(fn);
}

std::size_t Backlog::Bytes() const {
    std::lock_guard lock(mutex);
    return bytes;
}

bool Backlog::Paused() const {
    std::lock_guard lock(mutex);
    return paused;
}

// Remove calls this with the mutex held, and the callback runs under it too. Clearing the flag
// first gives one callback per pause.
void Backlog::resumeIfPaused() {
    if (!paused) return;
    paused = false;
    if (resume) resume();
}

// An estimate that leans high: a short string kept inside the Delivery is counted in sizeof and
// again by its capacity.
std::size_t Footprint(const Delivery& d) {
    const Properties& p = d.Properties;
    return sizeof(Delivery) + d.ConsumerTag.capacity() + d.Exchange.capacity() + d.RoutingKey.capacity() +
           d.Body.capacity() + p.ContentType.capacity() + p.ContentEncoding.capacity() + p.CorrelationId.capacity() +
           p.ReplyTo.capacity() + p.Expiration.capacity() + p.MessageId.capacity() + p.Type.capacity() +
           p.UserId.capacity() + p.AppId.capacity() + footprint(p.Headers);
}

}  // namespace amqp::detail
