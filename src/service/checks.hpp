// The start-up checks of the configuration as one ordered list: what the
// constructors and the receiver's start refuse, in the order the service
// meets them, so that a checker can make them all without building or
// connecting anything.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/config.hpp"

namespace service {

/// Receives each line the service logs while it makes a check.
using Note = std::function<void(std::string_view)>;

/// One start-up check of the decoded configuration.
struct StartupCheck {
    /// The record the check reads ("rabbit", "smtp", "flood", "parking", "metrics", "filters"). The service stops at
    /// the first failure; a checker skips the later checks of a record once
    /// one of its checks failed, and goes on with the other records.
    std::string_view Record;
    /// Makes the check with the component's own function: none, or the
    /// error the service stops with ("stop. cause: " and its text, or the
    /// receiver constructor's raw line).
    base::Status (*Run)(const model::Config& config, const Note& note);
};

/// Every start-up check in the order the service makes them: the receiver's
/// constructor, the sender's constructor, the "flood" settings, the
/// "parking" settings, the metrics
/// address (its syntax; the service binds it there too), the handler's
/// constructor (its filter), then the receiver's start up to the point where
/// it would connect. Adding a check is adding a row.
[[nodiscard]] std::span<const StartupCheck> StartupChecks();

/// Makes every start-up check on `config` and returns what they report, one
/// text per line the service would log or stop with, in order. Empty when
/// the service would get as far as connecting to the broker.
[[nodiscard]] std::vector<std::string> CheckConfig(const model::Config& config);

}  // namespace service
