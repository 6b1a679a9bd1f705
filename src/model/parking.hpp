// The "parking" object of the configuration file: where messages that can
// never be mailed are put aside, so that the next ones are mailed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/fields.hpp"

namespace model {

/// The parking queue's name when the object does not give one.
inline constexpr std::string_view DefaultParkingQueue = "smtp.login.notify.service.parked";

/// Parking: a message whose failure is its own is copied to `Queue` and
/// acknowledged instead of ending the service.
struct Parking {
    /// The parking queue's name; missing or null: `DefaultParkingQueue`.
    std::optional<std::string> Queue;

    /// The name in use.
    [[nodiscard]] std::string QueueName() const { return Queue ? *Queue : std::string(DefaultParkingQueue); }

    static constexpr std::string_view TypeName = "Parking";
    static constexpr auto Fields() { return std::tuple{base::Field{"queue", "Queue", &Parking::Queue}}; }
};

}  // namespace model
