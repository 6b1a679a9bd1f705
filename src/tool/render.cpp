// login-alert-tool render: each template rendered with the built-in sample
// events, or with event bodies from files, into HTML files; with --png also
// screenshots at a phone's and a desktop's width by headless Chromium.
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "handler/handler.hpp"
#include "model/config.hpp"
#include "model/limits.hpp"
#include "catalog/catalog.hpp"
#include "presentation/presentation.hpp"
#include "tool/browser.hpp"
#include "tool/catalogs.hpp"
#include "tool/preview.hpp"
#include "tool/samples.hpp"
#include "tool/tool.hpp"

namespace tool {
namespace {

// Rendering runs in two stages: the arguments and events are first turned into a flat list of
// pages, one per event, kind and locale, and then each page is rendered and written. Prepared
// templates are cached by template file and locale, so pages that share both reuse them. A failing
// event or page is reported and sets the exit status, while the others still go on. Screenshots
// come last and cover only pages whose files were all written. Event files and the output path are
// resolved before the working directory is entered, configuration and templates after.
constexpr std::string_view help = R"(Usage: login-alert-tool render [--event FILE]... [--key ROUTINGKEY] [--locale TAG] [--out DIR2] [--png] [DIR]

Renders the templates of DIR (default ".") as the service does (each kind's
file with the shared files of templates/shared/, and the "presentation"
settings of config/config.json when it has them) and writes
each result as an HTML file into DIR2 (default ./preview), beside it the
subject as it goes into the mail (NAME.subject.txt, UTF-8, no line end) and,
when the kind has a text template (templates/KIND.txt), the text part
(NAME.txt), printing the paths of the files written.

  (no --event)      every template with each built-in sample event:
                    KIND-complete.html, KIND-minimal.html, KIND-hostile.html,
                    KIND-summary.html (a mail that stands for a burst)
  --event FILE      an event body as published on the broker (JSON); may be
                    given more than once. Rendered with every template
                    (KIND-NAME.html, NAME being the file's name without its
                    extension), or with --key only with the template that
                    the routing key selects, as the service would choose it
  --key ROUTINGKEY  the routing key of the --event bodies (login.new,
                    login.err)
  --locale TAG      render in the reader's locale TAG (de, de-AT, fr), with
                    the catalogs templates/locales/TAG.json, then its
                    language's, then the default locale's; without it, every
                    locale the catalogs give, the default one as above and
                    each other one into files named with the tag after the
                    page's name (success-complete-de.html). Mail to the
                    default receivers (unidentified) is always rendered in
                    the default locale, as the service sends it
  --out DIR2        where the files go (made if missing)
  --png             also take screenshots of every page at 375 and 800
                    pixels wide (KIND-NAME-375.png, KIND-NAME-800.png) with
                    headless Chromium, page scripts off; needs the Debian
                    package chromium

Exit status: 0 everything rendered, 1 a template or an event failed or
screenshots could not be taken, 2 bad usage.
)";

constexpr int widths[] = {375, 800};

// One page to render: which kind's templates, with which event, into which
// files.
struct Page {
    // Held by value, since the kinds passed in while collecting are often temporaries.
    handler::Kind Files;
    // For a kind whose reader is not identified this is the default locale, even when --locale
    // asks for another.
    std::string Locale;  // the reader's tag
    // Used in error messages only, to tell which event failed.
    std::string Source;  // "sample: complete" or "event: FILE"
    // Still undecoded JSON; each page decodes it anew just before rendering.
    std::string Body;
    // Shared stem of the page's outputs: success-complete gives success-complete.html,
    // success-complete.subject.txt and success-complete-375.png.
    std::string Name;  // file name without extension
    // Set for samples that stand for a burst, empty for --event bodies.
    std::optional<model::Summary> Summary{};
};

// File names stay unique: a second "x" becomes "x-2".
std::string unique(std::map<std::string, int>& used, const std::string& name) {
    // A new key starts at 0, so the first use yields 1 and keeps the plain name. Event files
    // a/x.json and b/x.json become success-x and success-x-2.
    const int n = ++used[name];
    return n == 1 ? name : fmt::format("{}-{}", name, n);
}

}  // namespace

int Render(std::span<char* const> args) {
    static constexpr std::string_view valued[] = {"--event", "--key", "--locale", "--out"};
    static constexpr std::string_view flags[] = {"--png"};
    const CommandLine line(args, valued, flags);
    if (line.Error()) return UsageError("render", *line.Error());
    if (line.Help()) {
        std::fputs(help.data(), stdout);
        return Success;
    }
    const auto events = line.Values("--event");
    const auto keys = line.Values("--key");
    const auto outs = line.Values("--out");
    const auto locales = line.Values("--locale");
    if (keys.size() > 1) return UsageError("render", "--key may be given once");
    if (locales.size() > 1) return UsageError("render", "--locale may be given once");
    // Stays empty without --locale, which later means every locale of the catalogs.
    std::optional<std::string> forced;
    if (!locales.empty()) {
        forced = catalog::NormalizeTag(locales[0]);
        if (!forced) return UsageError("render", fmt::format("--locale \"{}\" is not a language tag (de, de-AT, fr)", locales[0]));
    }
    if (outs.size() > 1) return UsageError("render", "--out may be given once");
    // The built-in samples bring their own routing keys, so a key without an event would have
    // nothing to act on.
    if (!keys.empty() && events.empty()) return UsageError("render", "--key applies to --event bodies; give --event FILE");
    const std::optional<std::string> key = keys.empty() ? std::nullopt : std::optional(keys[0]);
    // Tries the key with an empty message, so a key that selects nothing is bad usage before any
    // file is read. The real choice is made again later with the decoded event.
    if (key && handler::ChooseKind(*key, rabbit::Message{}).TemplatePath.empty())
        return UsageError("render", fmt::format("routing key \"{}\" selects no template (login.new or login.err do)", *key));
    const std::string out = outs.empty() ? std::string("preview") : outs[0];

    // Paths on the command line are the caller's, before entering DIR.
    std::error_code ec;
    // Made absolute now because the writes happen after Enter; messages go on showing the path as
    // it was typed.
    const std::filesystem::path outDir = std::filesystem::absolute(out, ec);
    // Once set to Findings it is never set back, so one failure decides the exit status even if
    // later pages succeed.
    int status = Success;
    std::vector<std::pair<std::string, std::string>> bodies;  // file, body
    for (const auto& file : events) {
        // Reads no more than the limit allows for one event. An unreadable file is reported and
        // skipped, and the remaining ones are still rendered.
        auto body = base::ReadFile(file, model::MaxEventBytes);
        if (!body) {
            fmt::print(stderr, "{}\n", body.error().Text());
            status = Findings;
            continue;
        }
        bodies.emplace_back(file, std::move(*body));
    }
    if (!Enter("render", line.Dir())) return BadUsage;
    // The template functions the service adds, and the presentation
    // settings of config/config.json when it has them; rendering needs no
    // configuration otherwise.
    (void)presentation::Install(nullptr, false);
    if (auto config = model::UnmarshalConfig(); config && config->Presentation) {
        // Settings that are refused produce a message, but rendering continues and the exit status
        // is not touched.
        if (auto st = presentation::Install(&*config->Presentation, false); !st)
            fmt::print(stderr, "login-alert-tool render: {}: {}\n", Shown(model::ConfigPath), st.error().Text());
    }

    // The locales to render in: the one asked for, or every one the
    // catalogs give, the default first.
    const model::Presentation settings = ReadPresentation();
    const std::string defaultTag = DefaultTag(settings);
    // A forced locale makes a list of one, so it is also the front element that the checks below
    // compare with.
    const std::vector<std::string> tags = forced ? std::vector<std::string>{*forced} : CatalogLocales(defaultTag);
    std::vector<Page> pages;
    // Shared by all locales and kinds, since all pages land in the same directory.
    std::map<std::string, int> used;
    // A page of `kind` in `tag`: the default locale's pages (and those of
    // --locale) keep their names, the others get the tag after theirs.
    const auto add = [&](const handler::Kind& kind, const std::string& tag, std::string source, std::string body,
                         const std::string& name, std::optional<model::Summary> summary) {
        // Such a page looks the same for every tag, as it is rendered in the default locale;
        // taking it for the first tag alone avoids duplicates.
        if (!kind.IsIdentified && tag != tags.front()) return;
        // With default en, success-complete stays as it is for en and becomes success-complete-de
        // for de. With --locale de it is plain success-complete, as there is just one locale.
        const std::string shown = forced || tag == defaultTag ? name : fmt::format("{}-{}", name, tag);
        pages.push_back({kind, kind.IsIdentified ? tag : defaultTag, std::move(source), std::move(body),
                         unique(used, shown), std::move(summary)});
    };
    for (const std::string& tag : tags) {
        // Tests what was asked for, not what was read: if all event files were unreadable, the
        // samples must not step in for them.
        if (events.empty()) {
            for (const Kind& kind : Kinds())
                for (Sample& sample : Samples(kind))
                    add(HandlerKind(kind), tag, fmt::format("sample: {}", sample.Name), std::move(sample.Body),
                        fmt::format("{}-{}", kind.Name, sample.Name), std::move(sample.Summary));
        }
        for (auto& [file, body] : bodies) {
            // The directory and last extension are dropped: events/new.json gives new.
            const std::string stem = std::filesystem::path(file).stem().string();
            if (key) {
                // The event must be decoded here because choosing the template takes the message
                // as well as the key.
                auto message = Decode(body);
                if (!message) {
                    // The same body comes by once per locale; reporting it for the first one is
                    // enough. No page is added for any of them.
                    if (tag == tags.front()) {
                        fmt::print(stderr, "{}: {}\n", file, message.error().Text());
                        status = Findings;
                    }
                    continue;
                }
                // The stem is prefixed with the chosen kind's message type here, while the branch
                // without a key uses the name of each kind in turn.
                const auto kind = handler::ChooseKind(*key, *message);
                add(kind, tag, fmt::format("event: {}", file), body, fmt::format("{}-{}", kind.MessageType, stem),
                    std::nullopt);
            } else {
                for (const Kind& kind : Kinds())
                    add(HandlerKind(kind), tag, fmt::format("event: {}", file), body,
                        fmt::format("{}-{}", kind.Name, stem), std::nullopt);
            }
        }
    }

    // An existing directory is no error, and missing parents are made too. Older files in it are
    // left alone unless a page has the same name.
    std::filesystem::create_directories(outDir, ec);
    if (ec) {
        fmt::print(stderr, "login-alert-tool render: can't make {}: {}\n", out, ec.message());
        return Findings;
    }

    // The templates of each kind are read, parsed and escaped once per
    // locale, as the service does for one message.
    struct Localized {
        // Owned here because the functions handed to ReadTemplates belong to it, and Render needs
        // it again for each page of this entry.
        std::unique_ptr<handler::Localization> Localization;
        // Empty after a failed preparation; the entry itself stays and marks the failure as
        // already reported.
        std::optional<handler::Prepared> Prepared;
    };
    // The key's view refers to the page's kind. That holds because pages is complete before this
    // map is filled and outlives it.
    std::map<std::pair<std::string_view, std::string>, Localized> templates;
    std::vector<std::pair<std::string, std::string>> written;  // page name, absolute path of its HTML file
    for (const Page& page : pages) {
        // fresh is true only for the first page with this file and locale. Four samples of one
        // kind in two locales thus need two preparations, not eight.
        auto [at, fresh] = templates.try_emplace({page.Files.TemplatePath, page.Locale});
        if (fresh) {
            // Must exist before the templates are read, since they are given a pointer to its
            // functions.
            at->second.Localization = std::make_unique<handler::Localization>(page.Locale, settings, nullptr);
            auto read = handler::ReadTemplates(page.Files, &at->second.Localization->Functions());
            // A read error is carried over into the result of preparing, so both steps share the
            // one report below.
            auto prepared =
                read ? handler::Prepare(std::move(*read)) : base::Result<handler::Prepared>(base::Fail(read.error()));
            if (prepared) {
                at->second.Prepared.emplace(std::move(*prepared));
            } else {
                fmt::print(stderr, "{}\n", Locate(page.Files, prepared.error().Text()));
                status = Findings;
            }
        }
        // Skips the later pages of a failed entry silently; the error was printed when the entry
        // was made, and the status is already set.
        if (!at->second.Prepared) continue;
        auto message = Decode(page.Body);
        if (!message) {
            fmt::print(stderr, "{}: {}\n", page.Source, message.error().Text());
            status = Findings;
            continue;
        }
        // Decoding yields a single event without a summary, so the page's own is put in before
        // rendering.
        message->Summary = page.Summary;
        auto alert = handler::Render(*at->second.Prepared, *message, *at->second.Localization);
        if (!alert) {
            // The source is added because the same template may work with one event and fail with
            // another.
            fmt::print(stderr, "{} ({})\n", Locate(page.Files, alert.error().Text()), page.Source);
            status = Findings;
            continue;
        }
        // The HTML body, the subject beside it and the text part when there is one.
        std::vector<std::pair<std::string, const std::string*>> files = {{page.Name + ".html", &alert->Html},
                                                                         {page.Name + ".subject.txt", &alert->Subject}};
        if (alert->Text) files.emplace_back(page.Name + ".txt", &*alert->Text);
        bool whole = true;
        for (const auto& [file, content] : files) {
            // WriteFile returns a text on failure and nothing on success. The page's remaining
            // files are then given up, but the next page is still tried.
            if (auto failed = WriteFile((outDir / file).string(), *content)) {
                fmt::print(stderr, "login-alert-tool render: {}\n", *failed);
                status = Findings;
                whole = false;
                break;
            }
            fmt::print("{}\n", (std::filesystem::path(out) / file).string());
        }
        // Absolute, as the browser needs a file URL that doesn't depend on a working directory.
        if (whole) written.emplace_back(page.Name, (outDir / (page.Name + ".html")).string());
    }

    // With nothing to photograph, the browser isn't even looked for, so a missing Chromium adds no
    // second error.
    if (!line.Has("--png") || written.empty()) return status;
    // Output to a pipe may still be buffered; flushing shows the HTML paths before the slower
    // browser work and its messages on stderr.
    std::fflush(stdout);
    const auto program = browser::Find();
    if (!program) {
        fmt::print(stderr,
                   "login-alert-tool render: --png: Chromium is not installed (Debian package \"chromium\"), "
                   "so no screenshots were taken\n");
        // The HTML files written so far stay in place; the status only tells that the screenshots
        // are missing.
        return Findings;
    }
    auto chromium = browser::Chromium::Start(*program);
    if (!chromium) {
        fmt::print(stderr, "login-alert-tool render: --png: {}\n", chromium.error().Text());
        return Findings;
    }
    // Mail readers run no scripts; neither do the screenshots.
    if (auto st = (*chromium)->Scripts(false); !st) {
        fmt::print(stderr, "login-alert-tool render: --png: {}\n", st.error().Text());
        return Findings;
    }
    // Width is the outer loop, so the viewport is set twice in all instead of before each shot.
    // Two pages give four PNG files, the 375 pixel ones first.
    for (const int width : widths) {
        if (auto st = (*chromium)->Viewport(width, 900); !st) {
            fmt::print(stderr, "login-alert-tool render: --png: {}\n", st.error().Text());
            return Findings;
        }
        for (const auto& [name, html] : written) {
            const std::string file = fmt::format("{}-{}.png", name, width);
            // The page is loaded again for each width, so it is laid out from the start in the
            // current viewport.
            auto shot = (*chromium)->Open(browser::FileURL(html));
            // A failure to open is turned into a failed screenshot, which leaves one place to
            // report either.
            base::Result<std::string> png =
                shot ? (*chromium)->Screenshot() : base::Result<std::string>(base::Fail(shot.error()));
            if (!png) {
                fmt::print(stderr, "login-alert-tool render: --png: {}: {}\n", file, png.error().Text());
                // One bad page doesn't stop the others, unlike a viewport failure, which would
                // affect every shot at that width.
                status = Findings;
                continue;
            }
            if (auto failed = WriteFile((outDir / file).string(), *png)) {
                fmt::print(stderr, "login-alert-tool render: {}\n", *failed);
                status = Findings;
                continue;
            }
            fmt::print("{}\n", (std::filesystem::path(out) / file).string());
        }
    }
    // Carries failures from any earlier stage, so complete screenshots still end with 1 if an
    // event or template failed before.
    return status;
}

}  // namespace tool
