// The decoded configuration file "./config/config.json".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "json/json.hpp"
#include "model/filter.hpp"
#include "model/metrics_settings.hpp"
#include "model/flood.hpp"
#include "model/presentation.hpp"
#include "model/parking.hpp"
#include "model/rabbit_connection.hpp"
#include "model/smtp_connection.hpp"

namespace model {

/// The whole configuration; each record may be absent (key missing or null).
struct Config {
    std::optional<RabbitConnection> Rabbit;
    std::optional<SmtpConnection> SMTP;
    std::optional<Filter> Filters;
    std::optional<MetricsSettings> Metrics;
    /// Missing or null: every event is mailed on its own.
    std::optional<model::Flood> Flood;
    /// Missing or null: templates see an empty record, `date` the local
    /// zone, mails are in the default locale `en`.
    std::optional<model::Presentation> Presentation;
    /// Missing or null: a message that fails ends the service, whatever
    /// the failure.
    std::optional<model::Parking> Parking;

    static constexpr std::string_view TypeName = "Config";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"rabbit", "Rabbit", &Config::Rabbit},
            base::Field{"smtp", "SMTP", &Config::SMTP},
            base::Field{"filters", "Filters", &Config::Filters},
            base::Field{"metrics", "Metrics", &Config::Metrics},
            base::Field{"flood", "Flood", &Config::Flood},
            base::Field{"presentation", "Presentation", &Config::Presentation},
            base::Field{"parking", "Parking", &Config::Parking},
        };
    }
};

/// The configuration file's path, relative to the working directory.
inline constexpr std::string_view ConfigPath = "./config/config.json";

/// Reads and decodes "./config/config.json": `ReadConfigText`, then
/// `DecodeConfig`.
[[nodiscard]] base::Result<Config> UnmarshalConfig();

/// The whole text of "./config/config.json" as `UnmarshalConfig` reads it.
[[nodiscard]] base::Result<std::string> ReadConfigText();

/// The decoder's options for the configuration (keys matched exactly, then
/// ignoring ASCII letter case).
inline constexpr json::Options ConfigOptions{.Fold = json::KeyFold::Ascii};

/// Decodes configuration text (the file's whole content).
[[nodiscard]] base::Result<Config> DecodeConfig(std::string_view text);

}  // namespace model
