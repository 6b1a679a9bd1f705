// The data an alert template renders: the login event's own fields and,
// for a mail that stands for several events of a burst, their summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/fields.hpp"
#include "model/presentation.hpp"
#include "model/rabbit/message.hpp"

namespace model {

/// One source address of a burst and how many of its events came from it.
struct SourceCount {
    std::string From{};
    std::int64_t Count = 0;

    static constexpr std::string_view TypeName = "SourceCount";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"from", "From", &SourceCount::From},
            base::Field{"count", "Count", &SourceCount::Count},
        };
    }
};

/// One device (user agent) of a burst and how many of its events it sent.
struct DeviceCount {
    std::string Agent{};
    std::int64_t Count = 0;

    static constexpr std::string_view TypeName = "DeviceCount";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"agent", "Agent", &DeviceCount::Agent},
            base::Field{"count", "Count", &DeviceCount::Count},
        };
    }
};

/// What a summary mail stands for: the events held since the previous mail
/// for the same kind and recipients.
struct Summary {
    /// How many events this mail stands for.
    std::int64_t Count = 0;
    /// The earliest and the latest event time, Unix seconds (an event's
    /// `.Date`, or the time it was received when it has none).
    std::int64_t First = 0;
    std::int64_t Last = 0;
    /// The distinct source addresses and devices, most frequent first (ties
    /// in the order they were first seen), at most `MaxListed` of each.
    std::vector<SourceCount> Sources{};
    std::vector<DeviceCount> Devices{};

    static constexpr std::size_t MaxListed = 10;

    static constexpr std::string_view TypeName = "Summary";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"count", "Count", &Summary::Count},
            base::Field{"first", "First", &Summary::First},
            base::Field{"last", "Last", &Summary::Last},
            base::Field{"sources", "Sources", &Summary::Sources},
            base::Field{"devices", "Devices", &Summary::Devices},
        };
    }
};

/// A login event as templates see it: every field of the event as decoded
/// (the JSON binding only ever fills the `rabbit::Message` part, so no body
/// can bring a summary of its own) and `.Summary`, absent for a single
/// event. Templates that do not name `.Summary` or `.Locale` render as for
/// the bare event: they are offered as methods, which are not printed with
/// the fields.
struct AlertData : rabbit::Message {
    std::optional<model::Summary> Summary;
    /// The reader's locale the mail is written in, a BCP 47 tag ("de-AT"),
    /// as `.Locale` (for <html lang>).
    std::string Locale{};

    [[nodiscard]] const std::optional<model::Summary>& SummaryOf() const { return Summary; }
    [[nodiscard]] const std::string& LocaleOf() const { return Locale; }

    /// The configuration's "presentation" settings (`.Presentation.Brand`),
    /// an empty record without them; a method too, so not printed with the
    /// fields.
    [[nodiscard]] const model::Presentation& PresentationOf() const { return CurrentPresentation(); }

    static constexpr auto Methods() {
        return std::tuple{base::Method{"Summary", &AlertData::SummaryOf}, base::Method{"Locale", &AlertData::LocaleOf},
                          base::Method{"Presentation", &AlertData::PresentationOf}};
    }
};

}  // namespace model
