// The notification handler: turns one broker message into an alert mail,
// or drops it by the configured filters.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "flood/grouping.hpp"
#include "htmltemplate/template.hpp"
#include "catalog/catalog.hpp"
#include "handler/locale.hpp"
#include "model/alert_data.hpp"
#include "model/contracts.hpp"
#include "model/filter.hpp"
#include "model/flood.hpp"
#include "model/presentation.hpp"
#include "model/rabbit/message.hpp"

namespace handler {

/// The event kind of a message and what follows from it.
struct Kind {
    /// "success", "wrongpass", "unidentified", or empty when the key selects none.
    std::string_view MessageType;
    /// "./templates/<kind>.html", or empty.
    std::string_view TemplatePath;
    /// True when the mail goes to the user's own address.
    bool IsIdentified = false;
    /// "./templates/<kind>.txt", the optional text template, or empty.
    std::string_view TextPath;
};

/// The kind chosen by the routing key's second segment ("err": by the
/// user's id, 0 or absent being "unidentified"; "new": "success").
[[nodiscard]] Kind ChooseKind(std::string_view routingKey, const rabbit::Message& message);

/// The kind named `messageType` ("success", "wrongpass", "unidentified");
/// an empty one for any other name.
[[nodiscard]] Kind KindNamed(std::string_view messageType);

/// The name of the template in a kind's HTML file whose output is the
/// mail's subject: {{define "subject"}}New sign-in to your account{{end}}.
inline constexpr std::string_view SubjectTemplate = "subject";

/// The most characters (code points) a subject keeps.
inline constexpr std::size_t MaxSubjectCharacters = 200;

/// The templates of one kind as read for one message.
struct Templates {
    /// The HTML template, parsed.
    htmltemplate::ParsedTemplate Html;
    /// The text template, parsed, when its file exists.
    std::optional<htmltemplate::ParsedTemplate> Text;
};

/// The folder of the files every kind's file is parsed with (a layout the
/// kinds share).
inline constexpr std::string_view SharedDir = "./templates/shared";

/// The files of `SharedDir` whose names end in `extension` (".html",
/// ".txt"), in byte order of their names, hidden ones left out; none when
/// the folder does not exist. Fails when the folder exists but cannot be
/// listed.
[[nodiscard]] base::Result<std::vector<std::string>> SharedFiles(std::string_view extension);

/// Reads and parses the templates of `kind`, which names a template, each
/// with the shared files of its extension and with the functions `funcs`
/// (when given; they must outlive the templates) beside the built-in ones:
/// the HTML file's read and parse errors (or a shared file's) with their
/// texts unchanged; a text file that does not exist means no text part, and
/// any other failure to read or parse it is returned the same way. Every
/// failure here, in `Prepare` and in `Render` is of kind
/// `base::ErrorKind::Message`: the kind's messages cannot be mailed until
/// the templates are mended.
[[nodiscard]] base::Result<Templates> ReadTemplates(const Kind& kind, const htmltemplate::Functions* funcs = nullptr);

/// The templates of one kind ready to render any number of events.
struct Prepared {
    /// The HTML template, escaped.
    htmltemplate::Template Html;
    /// The text template, parsed (it is executed as plain text).
    std::optional<htmltemplate::ParsedTemplate> Text;
};

/// Escapes the HTML template: the escaper's errors.
[[nodiscard]] base::Result<Prepared> Prepare(Templates templates);

/// The alert for `data`: the HTML body; the subject, executed as plain
/// text from the template "subject" when the HTML file defines one and made
/// one line by `CleanSubject`, else `model::DefaultSubject`; the text part,
/// executed as plain text, when there is a text template. Every execution
/// has `data` (the event and, for a summary, its `.Summary`) as its data.
/// The first failure, in that order, is returned unchanged.
[[nodiscard]] base::Result<model::Alert> Render(const Prepared& templates, const model::AlertData& data);

/// As `Render`, for a reader in the locale of `localization` (the
/// templates parsed with its functions): `.Locale` is its tag, and the
/// alert's language is set unless it is the default locale.
[[nodiscard]] base::Result<model::Alert> Render(const Prepared& templates, model::AlertData data,
                                                const Localization& localization);

/// `text` made one line for the "Subject" field: every control character
/// (C0, DEL, C1) and line or paragraph separator becomes a blank, a byte
/// that is not UTF-8 becomes U+FFFD, runs of blanks become one and blanks
/// at either end go; a text longer than `MaxSubjectCharacters` characters
/// is cut to one less and ends with "…".
[[nodiscard]] std::string CleanSubject(std::string_view text);

/// The event kinds a filter may name, in the order texts list them.
inline constexpr std::string_view EventKinds[] = {"success", "wrongpass", "unidentified"};

/// Refuses an entry of the events filter that is no event kind, which
/// would drop every alert of the kind it misspells without a word:
/// `handler: filters.events "sucess" is not an event kind (success,
/// wrongpass, unidentified)`. `filter` may be null (no filtering).
[[nodiscard]] base::Status CheckFilter(const model::Filter* filter);

class Handler final : public flood::Alerts {
public:
    Handler(model::Receiver& r, model::Sender& s, const model::Filter& f,
            const model::Presentation& p = DefaultPresentation())
        : receiver(&r), sender(&s), filter(&f), presentation(&p) {}

    /// The per-message function: decode, choose kind and templates, filter,
    /// render, send.
    [[nodiscard]] base::Status Handle(const model::Delivery& delivery);

    /// The same, asking `keep` (when set) just before rendering an event
    /// that got past the filters: `Held` when it kept the event, which is
    /// then neither rendered nor mailed.
    [[nodiscard]] base::Result<model::Outcome> Handle(const model::Delivery& delivery,
                                                      const flood::Keep& keep) override;

    /// Reads, parses and renders the templates of `kind` with `data` and
    /// mails the alert to `to`, as for one message.
    [[nodiscard]] base::Status Mail(std::string_view kind, const std::vector<std::string>& to,
                                    const model::AlertData& data) override;

    [[nodiscard]] std::string Addressees(const std::vector<std::string>& to) const override;

    /// The grouping of bursts when "flood" is set, else null.
    [[nodiscard]] const flood::Grouping* Grouping() const { return grouping.get(); }

    /// Sets up the grouping of bursts with `settings` (checked already).
    flood::Grouping& GroupBursts(const model::Flood& settings) {
        grouping = std::make_unique<flood::Grouping>(settings, *this);
        return *grouping;
    }

private:
    model::Receiver* receiver;
    model::Sender* sender;
    const model::Filter* filter;
    const model::Presentation* presentation;
    // Which missing catalog messages were logged lately.
    catalog::MissingLog missed;
    std::unique_ptr<flood::Grouping> grouping;
};

/// Builds the handler and starts the receiver with `Handle`, or, with
/// `flood` set, with the grouping of bursts in front of it; returns only
/// once `Start` has returned, with its error. Refuses a missing receiver,
/// then a missing sender, then a filter `CheckFilter` refuses, then
/// presentation settings `CheckPresentation` refuses, before anything is
/// started. `presentation` may be null (the defaults).
[[nodiscard]] base::Result<std::unique_ptr<Handler>> New(model::Sender* sender, model::Receiver* receiver,
                                                         const model::Filter* filter,
                                                         const model::Flood* flood = nullptr,
                                                         const model::Presentation* presentation = nullptr);

}  // namespace handler
