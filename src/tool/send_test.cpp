// login-alert-tool send-test: the success template rendered with the
// complete sample event and mailed through the configured SMTP server by
// the service's own sender: same checks, dial settings, composer and
// dialogue.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "handler/handler.hpp"
#include "handler/locale.hpp"
#include "model/config.hpp"
#include "presentation/presentation.hpp"
#include "sender/smtp.hpp"
#include "service/secrets.hpp"
#include "tool/preview.hpp"
#include "tool/samples.hpp"
#include "tool/tool.hpp"

namespace tool {
namespace {

// Checks the arguments, enters the working directory, then takes the configuration, the template
// and the built-in sample through one stage after another before any mail is attempted. Each stage
// gives a result that is tested before the next uses it, and a failure goes to standard error and
// ends the command. Files are read only after Enter, because their paths are relative to the
// directory it sets. The recipients shown at the end are copied out of the checked settings before
// these are moved into the sender.
constexpr std::string_view help = R"(Usage: login-alert-tool send-test [--to ADDRESS] [DIR]

Renders templates/success.html of DIR (default ".") with the built-in
complete sample event (its subject template and templates/success.txt as
the text part included) and sends it as the service would, through the SMTP
server of config/config.json (same TLS, authentication and envelope rules,
same mail, marked as a test: "[TEST] " before the subject and the line "This
is a test sent by login-alert-tool send-test." at the top of both parts), to
ADDRESS, or without --to to the default receivers; the copy receivers get it
too. With smtp.oauth it fetches a token from the provider and signs in with
it. Prints where it went, or the failure text the service
would log.

Exit status: 0 sent, 1 not sent, 2 bad usage.
)";

// The line at the top of both parts of a test mail.
constexpr std::string_view testLine = "This is a test sent by login-alert-tool send-test.";

// Marks the alert as a test: "[TEST] " before the subject, and `testLine`
// at the top of the HTML body (just inside its <body> tag when it has one)
// and of the text part.
void markAsTest(model::Alert& alert) {
    alert.Subject = handler::CleanSubject("[TEST] " + alert.Subject);
    std::size_t at = 0;
    std::string lower = alert.Html;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto body = lower.find("<body"); body != std::string::npos) {
        if (const auto end = lower.find('>', body); end != std::string::npos) at = end + 1;
    }
    alert.Html.insert(at, fmt::format("\n<p>{}</p>\n", testLine));
    if (alert.Text) alert.Text->insert(0, fmt::format("{}\n\n", testLine));
}

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& entry : list) {
        if (!out.empty()) out += ", ";
        out += entry;
    }
    return out;
}

}  // namespace

int SendTest(std::span<char* const> args) {
    static constexpr std::string_view valued[] = {"--to"};
    const CommandLine line(args, valued, {});
    if (line.Error()) return UsageError("send-test", *line.Error());
    if (line.Help()) {
        std::fputs(help.data(), stdout);
        return Success;
    }
    const auto tos = line.Values("--to");
    if (tos.size() > 1) return UsageError("send-test", "--to may be given once");
    std::vector<std::string> to;
    if (!tos.empty()) {
        to = sender::FilterEmails(tos, [](std::string_view) {});
        if (to.empty()) return UsageError("send-test", fmt::format("--to \"{}\" is not an address", tos[0]));
    }
    if (!Enter("send-test", line.Dir())) return BadUsage;

    const std::string configFile = Shown(model::ConfigPath);
    auto config = model::UnmarshalConfig();
    if (!config) {
        fmt::print(stderr, "{}: {}\n", configFile, config.error().Text());
        return Findings;
    }
    if (auto loaded = service::LoadSecrets(*config); !loaded) {
        fmt::print(stderr, "{}: {}\n", configFile, loaded.error().Text());
        return Findings;
    }
    auto checked = sender::Check(config->SMTP ? &*config->SMTP : nullptr,
                                 [&](std::string_view note) { fmt::print("{}: {}\n", configFile, note); });
    if (!checked) {
        fmt::print(stderr, "{}: {}\n", configFile, checked.error().Text());
        return Findings;
    }

    // The template functions and presentation settings, as the service has them.
    if (auto st = presentation::Install(config->Presentation ? &*config->Presentation : nullptr, false); !st) {
        fmt::print(stderr, "{}: {}\n", configFile, st.error().Text());
        return Findings;
    }

    const Kind& kind = Kinds()[0];
    const handler::Kind files = HandlerKind(kind);
    const std::string path(files.TemplatePath);
    // In the default locale, with `msg` over the catalogs of the templates.
    const model::Presentation& look =
        config->Presentation ? *config->Presentation : handler::DefaultPresentation();
    const handler::Localization localization("", look, nullptr);
    auto read = handler::ReadTemplates(files, &localization.Functions());
    auto prepared = read ? handler::Prepare(std::move(*read)) : base::Result<handler::Prepared>(base::Fail(read.error()));
    if (!prepared) {
        fmt::print(stderr, "{}\n", Locate(files, prepared.error().Text()));
        return Findings;
    }
    auto message = Decode(kind.CompleteBody);
    auto alert = message ? handler::Render(*prepared, *message, localization) : base::Result<model::Alert>(base::Fail(message.error()));
    if (!alert) {
        fmt::print(stderr, "{} (sample: complete)\n", Locate(files, alert.error().Text()));
        return Findings;
    }

    markAsTest(*alert);

    // Without --to the mail goes to the default receivers that passed.
    std::vector<std::string> recipients = to;
    if (recipients.empty()) {
        for (const auto& entry : checked->Defaults) recipients.push_back(entry.Text);
    }
    // Checks passed, so the record is there.
    sender::Connection& settings = *config->SMTP;
    const auto mail = sender::Make(settings, std::move(*checked));
    if (auto sent = mail->Send(*alert, to); !sent) {
        fmt::print(stderr, "{}\n", sent.error().Text());
        return Findings;
    }
    fmt::print("send-test: {} with the complete sample sent to {}{} through {}:{}\n", Shown(path), joined(recipients),
               settings.Cc.empty() ? std::string() : fmt::format(", copy to {}", joined(settings.Cc)), settings.Host,
               settings.Port);
    return Success;
}

}  // namespace tool
