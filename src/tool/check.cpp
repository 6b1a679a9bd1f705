// login-alert-tool check: the service's start-up checks of the
// configuration, then each template read, parsed, escaped and executed
// against the built-in sample events. Nothing is connected to.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "amqp/uri.hpp"
#include "catalog/catalog.hpp"
#include "handler/handler.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "model/config.hpp"
#include "presentation/presentation.hpp"
#include "service/checks.hpp"
#include "service/secrets.hpp"
#include "tool/catalogs.hpp"
#include "tool/connect.hpp"
#include "tool/preview.hpp"
#include "tool/samples.hpp"
#include "tool/tool.hpp"
#include "tool/warnings.hpp"

namespace tool {
namespace {

// Runs the check command: it gathers findings and warnings from the configuration, the templates,
// the catalogs and, on request, the live servers, then prints them and turns them into an exit
// status. `Check` goes on after a failed stage, so one run reports as much as possible. The
// decoded configuration feeds the presentation settings used for rendering as well as the later
// warnings and connections. Message ids collected while the templates are read go to the catalog
// check, which therefore comes after them.
constexpr std::string_view help = R"(Usage: login-alert-tool check [--connect] [--strict] [DIR]

Makes every check the service makes at start, in its order and with its
texts (decoding config/config.json; reading the secret files it names; the
broker section present; the SMTP receivers, copy receivers, credentials,
port, host, login, EHLO name, sender, OAuth settings; the smtp.delivery
settings; the flood settings, and a queue x-delivery-limit that restarts
could use up within a flood window (a warning the service logs too); the
parking settings; the presentation settings; the form of metrics.listen,
which it does not bind; the events filter; the default locale; the
broker's credentials, settings and URI), without connecting anywhere
(unless --connect). Reports as well every key of the file that the
service does not know (and skips), with the nearest known key, and gives a
syntax error's line and column, and warns (without a finding) of a password
written in a config.json that others may read. Then reads, parses and escapes each template (templates/success.html,
wrongpass.html, unidentified.html, and the text templates success.txt,
wrongpass.txt, unidentified.txt where they exist), each with the shared
files of its extension in templates/shared/, as the service does for every
message, and renders the body, the subject and the text part with
four built-in sample events: a complete one, one with every optional part
absent, one full of hostile text, and the complete one as the latest event
of a burst, with a summary. With message catalogs (templates/locales/TAG.json)
it renders the templates in every locale they give (the kinds mailed to the
default receivers in the default locale only) and checks the catalogs: each
one decodes, each pattern compiles with ICU, each message id the templates
name in {{msg "ID"}} is in the default locale's catalog, and each message of
the default catalog has a translation in every other one (or in its
language's: de.json for de-AT.json); each one missing is a finding.

Warns, without failing the check, about config/config.json readable by
others while it holds a password, a password left at the shipped placeholder
"change-me", and, run as root on a directory made for the service (its
group or owner the user login-alert's, when it exists), a file that user
could not read.

  --connect  then log in to the broker (each URI of rabbit.host and
             rabbit.hosts, with a passive declare of the service's queue)
             and to the SMTP server (greeting, STARTTLS as the service does
             it, AUTH, then QUIT without sending), reporting each failure
             with the text the service would log; a queue that does not
             exist yet is a warning
  --strict   count the warnings as findings

Prints one line per finding, naming the file (and for a template the line),
one line per warning ("warning: ..."), then a summary line.
Exit status: 0 no findings, 1 findings, 2 bad usage.
)";

// A password written into the configuration file while others than its
// owner and group may read the file. Nothing when the file keeps none.
std::optional<std::string> passwordReadableByOthers(const model::Config& config) {
    // Collects only the names of the keys, so the warning can list them without showing a secret.
    std::vector<std::string_view> keys;
    if (config.SMTP && !config.SMTP->Password.empty()) keys.push_back("smtp.password");
    if (config.SMTP && config.SMTP->OAuth && !config.SMTP->OAuth->ClientSecret.empty())
        keys.push_back("smtp.oauth.clientSecret");
    if (config.Rabbit) {
        // A URI's password is what masking hides.
        const auto holds = [](const std::string& uri) { return amqp::MaskedURI(uri) != uri; };
        // Masking leaves a URI without a password unchanged, so a difference means that it holds
        // one.
        if (holds(config.Rabbit->Host)) keys.push_back("rabbit.host");
        if (std::any_of(config.Rabbit->Hosts.begin(), config.Rabbit->Hosts.end(), holds)) keys.push_back("rabbit.hosts");
    }
    struct stat info {};
    // Only the read bit for others counts: mode 0644 leads to the warning, 0640 does not. A file
    // that cannot be examined gives none.
    if (keys.empty() || ::stat(std::string(model::ConfigPath).c_str(), &info) != 0 || (info.st_mode & S_IROTH) == 0)
        return std::nullopt;
    std::string list;
    for (const auto key : keys) list += (list.empty() ? "" : ", ") + std::string(key);
    return fmt::format("the file is readable by others and holds a password ({}): move it into a file of its own "
                       "(passwordFile, clientSecretFile) or make the file unreadable to others (chmod o-r)",
                       list);
}

}  // namespace

// Bad usage and help return before anything is read. After that the exit status depends on
// `findings` alone; warnings affect it only through --strict.
int Check(std::span<char* const> args) {
    static constexpr std::string_view flags[] = {"--connect", "--strict"};
    const CommandLine line(args, {}, flags);
    if (line.Error()) return UsageError("check", *line.Error());
    if (line.Help()) {
        // `fputs` needs a terminating NUL, which `help` has because it views a whole string
        // literal.
        std::fputs(help.data(), stdout);
        return Success;
    }
    if (!Enter("check", line.Dir())) return BadUsage;

    // The template functions the service adds, with or without settings.
    (void)presentation::Install(nullptr, false);
    // These three outlive the configuration block below. `settings` keeps its defaults and
    // `decoded` stays empty when the file cannot be read or decoded, and the templates are checked
    // all the same.
    std::vector<std::string> findings, warnings;
    std::optional<model::Config> decoded;
    model::Presentation settings;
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
            // Before the secret files are read: only a password written into
            // config.json itself counts.
            if (auto warning = passwordReadableByOthers(*config))
                warnings.push_back(fmt::format("{}: {}", configFile, *warning));
            // Fills the secrets into `config` before the service's checks look at it. When a file
            // cannot be read the checks are skipped, since they would judge a configuration with
            // secrets still unset.
            if (auto loaded = service::LoadSecrets(*config); !loaded) {
                findings.push_back(fmt::format("{}: {}", configFile, loaded.error().Text()));
            } else {
                for (const auto& found : service::CheckConfig(*config))
                    findings.push_back(fmt::format("{}: {}", configFile, found));
            }
            // The templates below render with the presentation settings.
            if (config->Presentation) {
                // Copied first so that `Install` gets the address of an object that lives until
                // `Check` returns; `config` ends with this block and is moved from just below.
                settings = *config->Presentation;
                (void)presentation::Install(&settings, false);
            }
            // Set for any configuration that decodes, even one with findings, so the warnings and
            // --connect further down still run.
            decoded = std::move(*config);
        }
    }

    // The templates in every locale a catalog gives; mail to the default
    // receivers is only ever in the default one.
    const std::string defaultTag = DefaultTag(settings);
    // The default locale is always first in this list, and the loop below relies on that.
    const std::vector<std::string> locales = CatalogLocales(defaultTag);
    std::vector<UsedIds> used;
    std::size_t templates = 0;
    for (const std::string& locale : locales) {
        // Problems that come before rendering (reading, preparing, decoding a sample) are reported
        // in this pass only; otherwise, with three locales, one broken template would be reported
        // three times.
        const bool first = locale == locales.front();
        for (const Kind& kind : Kinds()) {
            const handler::Kind files = HandlerKind(kind);
            // `IsIdentified` selects the kinds that are rendered in more than the default locale.
            if (!first && !files.IsIdentified) continue;
            const handler::Localization localization(locale, settings, nullptr);
            auto read = handler::ReadTemplates(files, &localization.Functions());
            // Counted even when the reading fails, which does no harm: the total is printed only
            // when there are no findings.
            if (first) ++templates;
            if (!read) {
                if (first) findings.push_back(Locate(files, read.error().Text()));
                continue;
            }
            if (first) {
                // The ids must be taken here, because `Prepare` below is given the templates by
                // move. One pass is enough, as the later locales go through the same kinds again.
                used.push_back({std::string(files.TemplatePath), read->Html.FirstArguments(handler::MessageFunction)});
                if (read->Text) {
                    // A text template counts on its own: three kinds of which two have a text part
                    // make five templates.
                    ++templates;
                    used.push_back({std::string(files.TextPath), read->Text->FirstArguments(handler::MessageFunction)});
                }
            }
            auto prepared = handler::Prepare(std::move(*read));
            if (!prepared) {
                if (first) findings.push_back(Locate(files, prepared.error().Text()));
                continue;
            }
            for (const Sample& sample : Samples(kind)) {
                auto message = Decode(sample.Body);
                if (!message) {
                    if (first) findings.push_back(fmt::format("sample {}: {}", sample.Name, message.error().Text()));
                    continue;
                }
                // The summary is kept beside the sample's body, not in it, so it is added after
                // decoding.
                message->Summary = sample.Summary;
                // Unlike the earlier steps, rendering is reported for each locale, since a
                // translated message can fail where the default one works. Outside the default
                // locale the finding names the locale after the sample.
                if (auto alert = handler::Render(*prepared, *message, localization); !alert)
                    findings.push_back(fmt::format("{} (sample: {}{})", Locate(files, alert.error().Text()), sample.Name,
                                                   first ? std::string() : ", locale: " + locale));
            }
        }
    }
    // Needs the ids of all the templates, so it cannot run before the loop above has ended.
    for (auto& found : CheckCatalogs(defaultTag, used)) findings.push_back(std::move(found));

    // Without a decoded configuration there is nothing to warn about and no server to connect to,
    // so --connect is then passed over; the finding from the decoding already fails the check.
    if (decoded) {
        for (auto& warning : Warnings(*decoded)) warnings.push_back(std::move(warning));
        if (line.Has("--connect")) {
            // Uses the configuration with its secrets loaded, as `LoadSecrets` changed it in place
            // before it was moved here. Earlier findings do not prevent the connection.
            auto connected = Connect(*decoded);
            for (auto& found : connected.Findings) findings.push_back(std::move(found));
            for (auto& warning : connected.Warnings) warnings.push_back(std::move(warning));
        }
    }
    // Comes after the last warning has been added, so that none escapes --strict. The list is then
    // cleared, or the same warnings would be printed twice. One finding and two warnings become "3
    // findings"; no findings and two warnings become "2 findings" with status `Findings` instead
    // of `Success`.
    if (line.Has("--strict")) {
        for (auto& warning : warnings) findings.push_back("warning: " + std::move(warning));
        warnings.clear();
    }

    // A finding quotes configuration entries as written: one line each, as in the log.
    for (const auto& finding : findings) fmt::print("{}\n", logging::Escape(finding));
    for (const auto& warning : warnings) fmt::print("warning: {}\n", logging::Escape(warning));
    // Warnings alone still end in success and are only counted in the summary, for instance ", 2
    // warnings".
    if (findings.empty()) {
        const std::string warned =
            warnings.empty() ? std::string()
                             : fmt::format(", {} warning{}", warnings.size(), warnings.size() == 1 ? "" : "s");
        std::error_code ec;
        // An error from this test reads as no directory, which selects the shorter summary. In
        // both forms the number of sample events is that of the first kind, taken to stand for the
        // others.
        if (std::filesystem::is_directory(catalog::Directory, ec))
            fmt::print("check: no findings in {}, {} templates and the catalogs of {} locale{} ({}), each template "
                       "executed with {} sample events in each locale{}\n",
                       configFile, templates, locales.size(), locales.size() == 1 ? "" : "s",
                       fmt::join(locales, ", "), Samples(Kinds()[0]).size(), warned);
        else
            fmt::print("check: no findings in {} and {} templates, each executed with {} sample events{}\n", configFile,
                       templates, Samples(Kinds()[0]).size(), warned);
        return Success;
    }
    // Counts findings only; warnings were printed above but are left out of this line.
    fmt::print("check: {} finding{}\n", findings.size(), findings.size() == 1 ? "" : "s");
    return Findings;
}

}  // namespace tool
