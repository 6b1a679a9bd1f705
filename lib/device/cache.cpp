// The records of the agents seen last: a map from agent to its place in a
// list ordered by last use, the least recently used dropped first.
#include "device/device.hpp"

#include <list>
#include <mutex>
#include <unordered_map>

namespace device {

struct Cache::Impl {
    Impl(const Rules& r, std::size_t c) : rules(r), capacity(c) {}
    const Rules& rules;
    std::size_t capacity;
    mutable std::mutex lock;
    // Most recently used first.
    std::list<std::shared_ptr<const Device>> order;
    std::unordered_map<std::string_view, std::list<std::shared_ptr<const Device>>::iterator> byAgent;
};

Cache::Cache(const Rules& rules, std::size_t capacity) : impl(std::make_unique<Impl>(rules, capacity == 0 ? 1 : capacity)) {}
Cache::~Cache() = default;

std::shared_ptr<const Device> Cache::Lookup(std::string_view agent) {
    // A longer agent is parsed by its first bytes anyway and never kept, so
    // the cache holds at most capacity * MaxAgentBytes of agents.
    if (agent.size() > Rules::MaxAgentBytes)
        return std::make_shared<const Device>(Describe(agent, impl->rules.Parse(agent)));
    {
        const std::lock_guard hold(impl->lock);
        if (const auto it = impl->byAgent.find(agent); it != impl->byAgent.end()) {
            impl->order.splice(impl->order.begin(), impl->order, it->second);
            return *it->second;
        }
    }
    // Parsed outside the lock; two threads may parse the same agent once
    // each, and the first one's record stays.
    auto made = std::make_shared<const Device>(Describe(agent, impl->rules.Parse(agent)));
    const std::lock_guard hold(impl->lock);
    if (const auto it = impl->byAgent.find(agent); it != impl->byAgent.end()) return *it->second;
    impl->order.push_front(made);
    impl->byAgent.emplace(made->Agent, impl->order.begin());
    if (impl->order.size() > impl->capacity) {
        impl->byAgent.erase(impl->order.back()->Agent);
        impl->order.pop_back();
    }
    return made;
}

std::size_t Cache::Size() const {
    const std::lock_guard hold(impl->lock);
    return impl->order.size();
}

}  // namespace device
