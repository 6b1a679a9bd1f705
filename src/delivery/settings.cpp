// The checks of the "smtp.delivery" settings.
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "delivery/pool.hpp"

namespace delivery {
namespace {

// Bounds are inclusive, and the first setting out of range ends the checks with an error that
// names its key. For example, a ratePerMinute of 2000000 is reported as out of range (0 to
// 1,000,000).
base::Status inRange(std::string_view key, std::int64_t value, std::int64_t low, std::int64_t high) {
    if (value >= low && value <= high) return {};
    return base::Fail(fmt::format("delivery: smtp.delivery.{} {} is out of range ({} to {})", key, value,
                                  fmt::group_digits(low), fmt::group_digits(high)));
}

}  // namespace

base::Status Check(const model::SmtpDelivery* settings) {
    if (settings == nullptr) return {};
    if (auto st = inRange("sessions", settings->Sessions, 1, 64); !st) return st;
    if (auto st = inRange("mailsPerConnection", settings->MailsPerConnection, 1, 10000); !st) return st;
    // Zero is accepted here and for ratePerMinute, while the other settings must be at least 1.
    if (auto st = inRange("idleSeconds", settings->IdleSeconds, 0, 300); !st) return st;
    if (auto st = inRange("ratePerMinute", settings->RatePerMinute, 0, 1000000); !st) return st;
    return inRange("outageSeconds", settings->OutageSeconds, 1, 300);
}

}  // namespace delivery
