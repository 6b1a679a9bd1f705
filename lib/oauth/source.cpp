// The token source: one token in hand, renewed at 80% of its lifetime.
#include "oauth/oauth.hpp"

namespace oauth {

base::Result<std::string> TokenSource::fetchLocked() {
    const auto asked = clock();
    auto fetched = fetcher();
    if (!fetched) {
        token.reset();
        return base::Fail(std::move(fetched.error()));
    }
    token = std::move(fetched->AccessToken);
    // Counted from the request, so the time on the way never stretches it.
    renewAt = asked + std::chrono::duration_cast<Clock::duration>(fetched->ExpiresIn) * 4 / 5;
    return *token;
}

base::Result<std::string> TokenSource::Current() {
    const std::lock_guard lock(mutex);
    if (token && clock() < renewAt) return *token;
    return fetchLocked();
}

base::Result<std::string> TokenSource::Renew() {
    const std::lock_guard lock(mutex);
    return fetchLocked();
}

}  // namespace oauth
