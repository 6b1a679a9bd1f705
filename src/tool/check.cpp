// login-alert-tool check: the service's start-up checks of the
// configuration, then each template read, parsed, escaped and executed
// against the built-in sample events. Nothing is connected to.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "handler/handler.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "model/config.hpp"
#include "service/checks.hpp"
#include "tool/preview.hpp"
#include "tool/samples.hpp"
#include "tool/tool.hpp"

namespace tool {
namespace {

constexpr std::string_view help = R"(Usage: login-alert-tool check [DIR]

Makes every check the service makes at start, in its order and with its
texts (decoding config/config.json; the broker section present; the SMTP
receivers, copy receivers, credentials, port, host, login, sender; the flood
settings, and a queue x-delivery-limit that restarts could use up within a
flood window (a warning the service logs too); the form of metrics.listen, which it does not bind; the events
filter; the broker's credentials, settings and URI),
without connecting anywhere. Reports as well every key of the file that the
service does not know (and skips), with the nearest known key, and gives a
syntax error's line and column. Then reads, parses and escapes each template (templates/success.html,
wrongpass.html, unidentified.html, and the text templates success.txt,
wrongpass.txt, unidentified.txt where they exist) as the service does for
every message, and renders the body, the subject and the text part with
four built-in sample events: a complete one, one with every optional part
absent, one full of hostile text, and the complete one as the latest event
of a burst, with a summary.

Prints one line per finding, naming the file (and for a template the line),
then a summary line.
Exit status: 0 no findings, 1 findings, 2 bad usage.
)";

}  // namespace

int Check(std::span<char* const> args) {
    const CommandLine line(args, {}, {});
    if (line.Error()) return UsageError("check", *line.Error());
    if (line.Help()) {
        std::fputs(help.data(), stdout);
        return Success;
    }
    if (!Enter("check", line.Dir())) return BadUsage;

    std::vector<std::string> findings;
    const std::string configFile = Shown(model::ConfigPath);
    if (auto text = model::ReadConfigText(); !text) {
        findings.push_back(fmt::format("{}: {}", configFile, text.error().Text()));
    } else {
        // Keys the service skips: a typo there leaves a setting unset.
        for (const auto& key : json::UnknownKeys<model::Config>(*text, model::ConfigOptions)) {
            const auto at = json::PositionOf(*text, key.Offset);
            findings.push_back(fmt::format("{}:{}:{}: {}: unknown key{}", configFile, at.Line, at.Column, key.Path,
                                           key.Suggestion.empty() ? std::string()
                                                                  : fmt::format(" (did you mean {}?)", key.Suggestion)));
        }
        if (auto config = model::DecodeConfig(*text); !config) {
            // A syntax error names its place beside the service's own text.
            std::string where = configFile;
            if (const auto offset = json::SyntaxErrorOffset(*text)) {
                const auto at = json::PositionOf(*text, *offset);
                where += fmt::format(":{}:{}", at.Line, at.Column);
            }
            findings.push_back(fmt::format("{}: {}", where, config.error().Text()));
        } else {
            for (const auto& found : service::CheckConfig(*config))
                findings.push_back(fmt::format("{}: {}", configFile, found));
        }
    }

    std::size_t templates = 0;
    for (const Kind& kind : Kinds()) {
        const handler::Kind files = HandlerKind(kind);
        auto read = handler::ReadTemplates(files);
        ++templates;
        if (!read) {
            findings.push_back(Locate(files, read.error().Text()));
            continue;
        }
        if (read->Text) ++templates;
        auto prepared = handler::Prepare(std::move(*read));
        if (!prepared) {
            findings.push_back(Locate(files, prepared.error().Text()));
            continue;
        }
        for (const Sample& sample : Samples(kind)) {
            auto message = Decode(sample.Body);
            if (!message) {
                findings.push_back(fmt::format("sample {}: {}", sample.Name, message.error().Text()));
                continue;
            }
            message->Summary = sample.Summary;
            if (auto alert = handler::Render(*prepared, *message); !alert)
                findings.push_back(fmt::format("{} (sample: {})", Locate(files, alert.error().Text()), sample.Name));
        }
    }

    // A finding quotes configuration entries as written: one line each, as in the log.
    for (const auto& finding : findings) fmt::print("{}\n", logging::Escape(finding));
    if (findings.empty()) {
        fmt::print("check: no findings in {} and {} templates, each executed with {} sample events\n", configFile,
                   templates, Samples(Kinds()[0]).size());
        return Success;
    }
    fmt::print("check: {} finding{}\n", findings.size(), findings.size() == 1 ? "" : "s");
    return Findings;
}

}  // namespace tool
