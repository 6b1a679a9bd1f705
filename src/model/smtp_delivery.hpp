// The "delivery" object of the mail settings: concurrent SMTP sessions that
// keep their connections open, a cap on the send rate, and back-off when
// the server throttles.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "base/fields.hpp"

namespace model {

/// How mails are delivered when "smtp.delivery" is set; without it, one
/// mail at a time on a fresh connection. Each value's range is checked at
/// start (`delivery::Check`); a key left out keeps the default shown.
struct SmtpDelivery {
    /// SMTP sessions delivering at the same time (1 to 64).
    std::int64_t Sessions = 8;
    /// Mails one connection carries before it is closed (1 to 10,000).
    std::int64_t MailsPerConnection = 100;
    /// Seconds an open connection waits for its next mail before QUIT
    /// (0 to 300; 0: closed after each burst of work).
    std::int64_t IdleSeconds = 5;
    /// Mails started per minute across all sessions (0: no cap, up to
    /// 1,000,000).
    std::int64_t RatePerMinute = 0;
    /// For tests only: seconds of failures in a row that end the service
    /// (1 to 300; 300 in operation). Not documented for operators.
    std::int64_t OutageSeconds = 300;

    static constexpr std::string_view TypeName = "Delivery";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"sessions", "Sessions", &SmtpDelivery::Sessions},
            base::Field{"mailsPerConnection", "MailsPerConnection", &SmtpDelivery::MailsPerConnection},
            base::Field{"idleSeconds", "IdleSeconds", &SmtpDelivery::IdleSeconds},
            base::Field{"ratePerMinute", "RatePerMinute", &SmtpDelivery::RatePerMinute},
            base::Field{"outageSeconds", "OutageSeconds", &SmtpDelivery::OutageSeconds},
        };
    }
};

}  // namespace model
