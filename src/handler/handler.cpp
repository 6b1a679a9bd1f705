// The notification handler: per message, decode the event, pick its kind
// and templates from the routing key, apply the filters, render and send.
#include "handler/handler.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "htmltemplate/data.hpp"
#include "htmltemplate/template.hpp"
#include "log/log.hpp"
#include "model/limits.hpp"
#include "model/rabbit/message.hpp"
#include "model/telemetry.hpp"

namespace handler {
namespace {

namespace telemetry = model::telemetry;

// Counts one message when it goes out of scope: its kind once known, and
// failed unless it was marked mailed, filtered or held.
struct EventCount {
    // Stays empty until `Handle` has chosen a kind, so a message that fails to decode is counted
    // under an empty kind.
    std::string_view Kind;
    telemetry::Outcome Outcome = telemetry::Outcome::Failed;

    // A filtered message is as finished for the caller as a mailed one: both return `Processed`,
    // and only the telemetry tells them apart.
    model::Outcome Filtered() {
        Outcome = telemetry::Outcome::Filtered;
        return model::Outcome::Processed;
    }
    model::Outcome Mailed() {
        Outcome = telemetry::Outcome::Mailed;
        return model::Outcome::Processed;
    }
    model::Outcome Held() {
        Outcome = telemetry::Outcome::Held;
        return model::Outcome::Held;
    }
    EventCount() = default;
    // The destructor does the counting, so a copy would count the same message twice.
    EventCount(const EventCount&) = delete;
    EventCount& operator=(const EventCount&) = delete;
    ~EventCount() { telemetry::EventHandled(Kind, Outcome); }
};

// The fields are the kind's name, HTML path, whether the mail goes to the user, and text path. The
// views point at string literals, so a copied `Kind`, or a view taken from one, stays valid for
// the whole run.
constexpr std::array kinds{
    Kind{"success", "./templates/success.html", true, "./templates/success.txt"},
    Kind{"wrongpass", "./templates/wrongpass.html", true, "./templates/wrongpass.txt"},
    Kind{"unidentified", "./templates/unidentified.html", false, "./templates/unidentified.txt"},
};

// Exact, case-sensitive match. An empty list contains nothing, while an empty filter lets
// everything through, so callers test for emptiness first.
bool contains(const std::vector<std::string>& s, std::string_view e) {
    for (const auto& item : s)
        if (item == e) return true;
    return false;
}

// Keeps empty segments and returns at least one: "a..b" gives "a", "", "b", and an empty key gives
// one empty segment. The views borrow from `key`'s text, which must outlive them.
std::vector<std::string_view> split(std::string_view key) {
    std::vector<std::string_view> keys;
    for (;;) {
        const std::size_t dot = key.find('.');
        keys.push_back(key.substr(0, dot));
        if (dot == std::string_view::npos) return keys;
        key.remove_prefix(dot + 1);
    }
}

// A failure of a kind's templates, or of rendering them with an event: the
// message's own (the same message fails the same way every time), with its
// text unchanged.
base::Error own(base::Error e) { return base::Error(base::ErrorKind::Message, e.Text(), e.Code()); }

// A character that `CleanSubject` makes a blank: the C0 and C1 controls,
// DEL, and the line and paragraph separators.
bool breaksTheLine(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029; }

// Logs which way the mail goes and sends it.
base::Status send(model::Sender& sender, bool isIdentified, const model::Alert& alert,
                  const std::vector<std::string>& to) {
    // Logged before the attempt, so the line also appears for a mail whose sending then fails.
    logging::Print(isIdentified ? "user identified, sending email directly.."
                                : "user unidentified, sending email to the default emails..");
    return sender.Send(alert, to);
}

}  // namespace

Kind KindNamed(std::string_view messageType) {
    for (const Kind& kind : kinds)
        if (kind.MessageType == messageType) return kind;
    // The empty `TemplatePath` of this value is what `Handle` later recognises as "no kind".
    return {};
}

Kind ChooseKind(std::string_view routingKey, const rabbit::Message& message) {
    const std::vector<std::string_view> keys = split(routingKey);
    // Only the second segment counts: "login.err.eu" is an error event, while a bare "err" has one
    // segment and selects nothing.
    if (keys.size() >= 2 && keys[1] == "err") {
        // An absent login or user counts as user 0.
        const rabbit::User* user = message.Login && message.Login->User ? &*message.Login->User : nullptr;
        // With key "login.err", user id 42 gives "wrongpass"; id 0, no user or no login gives
        // "unidentified".
        return KindNamed((user != nullptr ? user->Id : 0) == 0 ? "unidentified" : "wrongpass");
    }
    if (keys.size() >= 2 && keys[1] == "new") return KindNamed("success");
    return {};
}

base::Result<std::vector<std::string>> SharedFiles(std::string_view extension) {
    std::vector<std::string> files;
    // With an error code the filesystem calls report a failure here instead of throwing, which
    // lets a folder that does not exist be told from one that cannot be opened.
    std::error_code ec;
    std::filesystem::directory_iterator it(SharedDir, ec);
    if (ec == std::errc::no_such_file_or_directory) return files;
    if (ec) return base::Fail(fmt::format("open {}: {}", SharedDir, ec.message()));
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished; the check of `ec` after it is what tells a partial listing from a complete one.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The leading-dot test also drops a file named just ".html", which would otherwise pass
        // the extension test.
        if (name.starts_with('.') || !name.ends_with(extension)) continue;
        files.push_back(fmt::format("{}/{}", SharedDir, name));
    }
    if (ec) return base::Fail(fmt::format("read {}: {}", SharedDir, ec.message()));
    // Directory order is unspecified, so sorting makes the parse order the same on every run. All
    // paths share one prefix, which makes this the order of the names.
    std::sort(files.begin(), files.end());
    return files;
}

base::Result<Templates> ReadTemplates(const Kind& kind, const htmltemplate::Functions* funcs) {
    // HTML is read in full before any text file, so when both are broken the HTML error is the one
    // reported.
    auto sharedHtml = SharedFiles(".html");
    if (!sharedHtml) return base::Fail(own(std::move(sharedHtml.error())));
    auto html = htmltemplate::ParsedTemplate::ParseFiles(std::string(kind.TemplatePath), *sharedHtml,
                                                         model::MaxTemplateBytes, funcs);
    if (!html) return base::Fail(own(std::move(html.error())));
    Templates templates{std::move(*html), std::nullopt};
    auto sharedText = SharedFiles(".txt");
    if (!sharedText) return base::Fail(own(std::move(sharedText.error())));
    auto text = htmltemplate::ParsedTemplate::ParseFiles(std::string(kind.TextPath), *sharedText,
                                                         model::MaxTemplateBytes, funcs);
    // Only the text template may be absent: not found leaves `Text` empty and the mail goes
    // without a text part. The HTML branch above has no such exception.
    if (text) {
        templates.Text.emplace(std::move(*text));
    } else if (!text.error().Is(base::ErrorKind::NotFound)) {
        return base::Fail(own(std::move(text.error())));
    }
    return templates;
}

base::Result<Prepared> Prepare(Templates templates) {
    // Escaping consumes the parsed HTML template, hence the moves; the text template is passed on
    // as parsed.
    auto html = std::move(templates.Html).Escape();
    if (!html) return base::Fail(own(std::move(html.error())));
    return Prepared{std::move(*html), std::move(templates.Text)};
}

base::Result<model::Alert> Render(const Prepared& templates, const model::AlertData& message) {
    const htmltemplate::Value data = htmltemplate::ValueOf(message);
    model::Alert alert;
    // The same limit is given to each execution, so it bounds the body, the subject and the text
    // part separately, not their sum.
    const htmltemplate::ExecLimits limits{.MaxOutput = model::MaxRenderedBytes};
    if (auto st = templates.Html.Execute(alert.Html, data, limits); !st) return base::Fail(own(std::move(st.error())));
    // Without this definition `alert.Subject` keeps the value a new `Alert` starts with.
    if (templates.Html.Defines(SubjectTemplate)) {
        std::string subject;
        if (auto st = templates.Html.ExecuteText(subject, data, SubjectTemplate, limits); !st)
            return base::Fail(own(std::move(st.error())));
        alert.Subject = CleanSubject(subject);
    }
    if (templates.Text) {
        std::string text;
        // Rendered into a local first, so `alert.Text` is set only by an execution that succeeded.
        if (auto st = templates.Text->ExecuteText(text, data, {}, limits); !st)
            return base::Fail(own(std::move(st.error())));
        alert.Text = std::move(text);
    }
    return alert;
}

// `data` is taken by value because the locale is written into it; `Mail` passes a const event that
// must stay unchanged.
base::Result<model::Alert> Render(const Prepared& templates, model::AlertData data, const Localization& localization) {
    // Has to be set before rendering, since the templates read it as `.Locale`.
    data.Locale = localization.Tag();
    auto alert = Render(templates, data);
    if (alert && !localization.IsDefault()) alert->Language = localization.Tag();
    return alert;
}

// Works in one pass over the code points. A blank is not written when met but remembered, and goes
// out only when another character follows, so "  a \r\n b " becomes "a b" with no trimming
// afterwards.
std::string CleanSubject(std::string_view text) {
    std::string out;
    // A code point takes at most 4 bytes in UTF-8, so 800 bytes hold the longest subject, and a
    // huge input reserves no more than that.
    out.reserve(std::min(text.size(), MaxSubjectCharacters * 4));
    std::size_t characters = 0;
    std::size_t keep = 0;  // the bytes of the first MaxSubjectCharacters - 1 characters
    // Appends `c`; false when the subject would be longer than the most.
    const auto put = [&](char32_t c) {
        // Counts before testing, so the 200th character is still written and the 201st is refused.
        if (++characters > MaxSubjectCharacters) return false;
        base::AppendRune(out, c);
        // Marks the byte length after character 199. Cutting back to it can never split a
        // multi-byte character, and it leaves room for the ellipsis as the 200th.
        if (characters == MaxSubjectCharacters - 1) keep = out.size();
        return true;
    };
    bool blank = false;  // a blank is due before the next character
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t n = base::DecodeRune(text, i, c);
        // Moves on by at least one byte even when nothing was decoded; otherwise the loop would
        // never end.
        i += n == 0 ? 1 : n;
        if (c == ' ' || breaksTheLine(c)) {
            // While nothing has been written no blank becomes due, which drops the leading ones;
            // trailing ones are dropped because no character follows them.
            blank = !out.empty();
            continue;
        }
        // A due blank counts as a character too. After 199 characters, " x" writes the blank as
        // the 200th, then "x" is refused and both give way to the ellipsis. A text of exactly 200
        // characters passes uncut.
        if ((blank && !put(' ')) || !put(c)) {
            out.resize(keep);
            // When character 199 is a blank it goes as well, so the ellipsis follows a word
            // directly and the result has 199 characters. Runs were already reduced to one blank,
            // so one removal is enough.
            if (!out.empty() && out.back() == ' ') out.pop_back();
            out += "\xE2\x80\xA6";  // …
            return out;
        }
        blank = false;
    }
    return out;
}

base::Status CheckFilter(const model::Filter* filter) {
    if (filter == nullptr) return {};
    for (const auto& event : filter->Events) {
        // The comparison is exact, so "Success" is refused. The first unknown entry ends the check
        // and is the one named in the error.
        if (std::find(std::begin(EventKinds), std::end(EventKinds), event) != std::end(EventKinds)) continue;
        return base::Fail(fmt::format("handler: filters.events {} is not an event kind ({}, {}, {})", base::Quote(event),
                                      EventKinds[0], EventKinds[1], EventKinds[2]));
    }
    return {};
}

base::Status Handler::Handle(const model::Delivery& delivery) {
    // An empty `keep` is never asked, so `Held` cannot come back and the outcome can be dropped
    // without losing anything.
    auto handled = Handle(delivery, flood::Keep());
    if (!handled) return base::Fail(std::move(handled.error()));
    return {};
}

base::Result<model::Outcome> Handler::Handle(const model::Delivery& delivery, const flood::Keep& keep) {
    // Declared outside the lambda so that its destructor runs after the outcome may still have
    // been changed to `Parked` below.
    EventCount counted;
    // The lambda gathers every early return in one place, so the error can be inspected once
    // before the message is counted.
    auto handled = [&]() -> base::Result<model::Outcome> {
        // The template data: the event as decoded; a summary is never part of
        // a body.
        model::AlertData message;

        if (auto st = rabbit::UnmarshalMessage(delivery.Body, message); !st) return base::Fail(std::move(st.error()));

        // An absent login or user counts as user 0 with an empty address.
        const rabbit::User* user = message.Login && message.Login->User ? &*message.Login->User : nullptr;

        const Kind kind = ChooseKind(delivery.RoutingKey, message);
        // This view outlives the local `kind`: it points into the static table, and the count
        // reads it only after the lambda has returned.
        counted.Kind = kind.MessageType;
        // Mail to the default receivers is in the default locale.
        const Localization localization(kind.IsIdentified ? ReaderTag(*presentation, message) : std::string(), *presentation,
                                        &missed);

        // Read and parse errors come before the filters; escaping errors come
        // with the execution errors, after them.
        std::optional<Templates> templates;
        if (!kind.TemplatePath.empty()) {
            // The templates keep a pointer to these functions, so `localization` must be declared
            // before `templates` and thus be destroyed after them.
            auto read = ReadTemplates(kind, &localization.Functions());
            if (!read) return base::Fail(std::move(read.error()));
            templates.emplace(std::move(*read));
        }

        // A message without a kind has an empty name, so an events filter drops it here, before
        // the log line about its routing key is reached.
        if (!filter->Events.empty() && !contains(filter->Events, kind.MessageType)) return counted.Filtered();
        if (!filter->Domains.empty()) {
            // An absent login or domain counts as an empty domain name.
            const std::string_view domain =
                message.Login && message.Login->Domain ? std::string_view(message.Login->Domain->Name) : std::string_view();
            // An event without a domain is dropped by any domain filter that does not list an
            // empty name.
            if (!contains(filter->Domains, domain)) return counted.Filtered();
        }

        // Not an error: the message is logged and reported as processed, so an unknown routing key
        // does not come back as a failure.
        if (!templates) {
            logging::Print(fmt::format("message with routing key {} has no event kind, skipping it",
                                       base::Quote(delivery.RoutingKey)));
            return counted.Filtered();
        }

        // The user's own address, or none for the default receivers.
        std::vector<std::string> to;
        // An identified event without a user yields a list with one empty address, which is not
        // the same as the empty list that stands for the default receivers. The address is copied,
        // since `user` points into `message`, which is moved from below.
        if (kind.IsIdentified) to.push_back(user != nullptr ? user->Email : std::string());

        // Asked after the filters, so dropped events never reach the grouping, and after parsing,
        // so an event whose templates do not parse fails instead of being held. Escaping has not
        // run yet, so its errors do not show for a held event.
        if (keep) {
            flood::Candidate candidate{kind.MessageType, to, message};
            if (keep(candidate)) return counted.Held();
        }

        auto prepared = Prepare(std::move(*templates));
        if (!prepared) return base::Fail(std::move(prepared.error()));
        // Copied out first because the next line moves `message` away; neither it nor `user` may
        // be read after that.
        const std::optional<std::int64_t> date = message.Date;
        auto alert = Render(*prepared, std::move(message), localization);
        if (!alert) return base::Fail(std::move(alert.error()));
        if (auto sent = send(*sender, kind.IsIdentified, *alert, to); !sent) return base::Fail(std::move(sent.error()));
        // Recorded only after a successful send, so filtered, held and failed events add no age.
        if (date) telemetry::EventAge(*date);

        logging::Print("message processed");
        return counted.Mailed();
    }();
    // A failure of the message's own is parked by the receiver when parking
    // is configured.
    if (!handled && handled.error().Is(base::ErrorKind::Message) && telemetry::Parking())
        counted.Outcome = telemetry::Outcome::Parked;
    // Parking changes only the count; the error goes to the caller as it is.
    return handled;
}

// Runs no filters and does no `EventCount`, as those belong to the incoming message. `kind`
// decides the templates, the locale and the log line, while `to` is passed to the sender as given.
base::Status Handler::Mail(std::string_view kind, const std::vector<std::string>& to, const model::AlertData& data) {
    const Kind chosen = KindNamed(kind);
    const Localization localization(chosen.IsIdentified ? ReaderTag(*presentation, data) : std::string(), *presentation,
                                    &missed);
    // The templates are read anew, as for every message.
    auto templates = ReadTemplates(chosen, &localization.Functions());
    if (!templates) return base::Fail(std::move(templates.error()));
    auto prepared = Prepare(std::move(*templates));
    if (!prepared) return base::Fail(std::move(prepared.error()));
    auto alert = Render(*prepared, data, localization);
    if (!alert) return base::Fail(std::move(alert.error()));
    if (auto sent = send(*sender, chosen.IsIdentified, *alert, to); !sent) return base::Fail(std::move(sent.error()));

    if (data.Summary) logging::Print(fmt::format("summary of {} held messages processed", data.Summary->Count));
    else logging::Print("message processed");
    return {};
}

std::string Handler::Addressees(const std::vector<std::string>& to) const { return sender->Addressees(to); }

base::Result<std::unique_ptr<Handler>> New(model::Sender* sender, model::Receiver* receiver, const model::Filter* filter,
                                           const model::Flood* flood, const model::Presentation* presentation) {
    logging::Print("building handler...");
    if (receiver == nullptr) return base::Fail("handler: receiver is nil");
    if (sender == nullptr) return base::Fail("handler: sender is nil");
    if (auto valid = CheckFilter(filter); !valid) return base::Fail(std::move(valid.error()));
    if (auto valid = CheckPresentation(presentation); !valid) return base::Fail(std::move(valid.error()));
    // The handler stores plain pointers to the receiver, sender, filter and presentation, so
    // whatever the caller passes must outlive it.
    auto h = std::make_unique<Handler>(*receiver, *sender, filter != nullptr ? *filter : model::NoFilter(),
                                       presentation != nullptr ? *presentation : DefaultPresentation());
    logging::Print("starting reciever..");
    // The address of the heap object stays the same when the `unique_ptr` is returned, so the
    // callback may hold it. The handler must then live as long as the receiver can deliver.
    Handler* self = h.get();
    if (flood != nullptr) {
        // The grouping keeps a reference to the handler and is owned by it, so it is set up on the
        // final heap object. If starting fails, both are destroyed on return.
        if (auto st = receiver->StartWith(h->GroupBursts(*flood)); !st) return base::Fail(std::move(st.error()));
        return h;
    }
    if (auto st = receiver->Start([self](const model::Delivery& d) { return self->Handle(d); }); !st)
        return base::Fail(std::move(st.error()));
    return h;
}

}  // namespace handler
