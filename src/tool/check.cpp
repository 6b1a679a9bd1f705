// login-alert-tool check: the service's start-up checks of the
// configuration, then each template read, parsed, escaped and executed
// against the built-in sample events. Nothing is connected to.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "htmltemplate/template.hpp"
#include "log/log.hpp"
#include "model/config.hpp"
#include "model/limits.hpp"
#include "service/checks.hpp"
#include "tool/preview.hpp"
#include "tool/samples.hpp"
#include "tool/tool.hpp"

namespace tool {
namespace {

constexpr std::string_view help = R"(Usage: login-alert-tool check [DIR]

Makes every check the service makes at start, in its order and with its
texts (decoding config/config.json; the broker settings and URI; the SMTP
receivers, copy receivers, credentials and port), without connecting
anywhere. Then reads, parses and escapes each template (templates/success.html,
wrongpass.html, unidentified.html) as the service does for every message, and
executes it with three built-in sample events: a complete one, one with every
optional part absent, and one full of hostile text.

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
    if (auto config = model::UnmarshalConfig(); !config) {
        findings.push_back(fmt::format("{}: {}", configFile, config.error().Text()));
    } else {
        for (const auto& text : service::CheckConfig(*config)) findings.push_back(fmt::format("{}: {}", configFile, text));
    }

    std::size_t templates = 0;
    for (const Kind& kind : Kinds()) {
        const std::string path = TemplatePath(kind);
        ++templates;
        auto tmpl = htmltemplate::Template::ParseFile(path, model::MaxTemplateBytes);
        if (!tmpl) {
            findings.push_back(Locate(path, tmpl.error().Text()));
            continue;
        }
        for (const Sample& sample : Samples(kind)) {
            auto message = Decode(sample.Body);
            if (!message) {
                findings.push_back(fmt::format("sample {}: {}", sample.Name, message.error().Text()));
                continue;
            }
            if (auto body = Render(*tmpl, *message); !body)
                findings.push_back(fmt::format("{} (sample: {})", Locate(path, body.error().Text()), sample.Name));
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
