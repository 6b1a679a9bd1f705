// The reader's locale of one mail: chosen from the event's login context,
// and `msg`, which turns template values into a catalog message's named
// arguments.
#include "handler/locale.hpp"

#include <fmt/format.h>

#include "base/quote.hpp"
#include "log/log.hpp"

namespace handler {
namespace {

using htmltemplate::Kind;
using htmltemplate::Value;

// Errors of a template function are plain texts, which is why `message` passes on only the text of
// a catalog error.
std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

// One static object, built on first use, so a handler can keep a pointer to it for the whole run.
const model::Presentation& DefaultPresentation() {
    static const model::Presentation defaults;
    return defaults;
}

// No login, no entry under the key and an entry that is no language tag all give the same empty
// tag, which `Localization` takes as the default locale. A bad value in an event therefore never
// fails the mail.
std::string ReaderTag(const model::Presentation& presentation, const rabbit::Message& message) {
    if (!message.Login) return {};
    const auto& context = message.Login->Context;
    const auto it = context.find(presentation.LocaleKey);
    if (it == context.end()) return {};
    return catalog::NormalizeTag(it->second).value_or(std::string());
}

base::Status CheckPresentation(const model::Presentation* presentation) {
    if (presentation == nullptr || catalog::NormalizeTag(presentation->DefaultLocale)) return {};
    return base::Fail(fmt::format("handler: presentation.defaultLocale {} is not a language tag (such as \"en\" or \"de-AT\")",
                                  base::Quote(presentation->DefaultLocale)));
}

// The initialisers build on each other in the order the members are declared: `chain` needs
// `defaultTag`, and `isDefault` needs `chain`. Reordering the members would read unset ones.
// `isDefault` compares the locale chosen, not the one asked for: a reader of "fr" without a
// catalog, with default "en", gets "en" and counts as default.
Localization::Localization(std::string_view tag, const model::Presentation& presentation, catalog::MissingLog* log,
                           std::string_view dir)
    : defaultTag(catalog::NormalizeTag(presentation.DefaultLocale).value_or("en")),
      chain(std::string(dir), catalog::Choose(dir, tag, defaultTag), defaultTag),
      isDefault(chain.Tag() == defaultTag),
      missed(log) {
    // Uses the chosen locale rather than the requested one, so dates match the language of the
    // messages.
    functions.Locale = chain.Tag();
    // The function captures `this`, so a copied or moved object would leave it pointing at the old
    // one.
    functions.Add(std::string(MessageFunction),
                  [this](std::span<const Value> args, std::size_t) { return message(args); });
}

htmltemplate::FuncResult Localization::message(std::span<const Value> args) {
    // An id plus pairs is always an odd count: 1, 3 and 5 pass, 0, 2 and 4 are refused.
    if (args.empty() || args.size() % 2 == 0)
        return failure(fmt::format("want an id and pairs of argument name and value, got {} argument{}", args.size(),
                                   args.size() == 1 ? "" : "s"));
    if (args[0].GetKind() != Kind::String)
        return failure(fmt::format("the message id must be a text, not {}", args[0].TypeName()));
    const std::string_view id = args[0].AsText();
    std::vector<catalog::Argument> named;
    named.reserve(args.size() / 2);
    // Names sit at odd positions with their values right after. In the error text, (i + 1) / 2
    // numbers the pairs from 1, so i = 3 is argument 2.
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
        if (args[i].GetKind() != Kind::String)
            return failure(fmt::format("argument name {} must be a text, not {}", (i + 1) / 2, args[i].TypeName()));
        const std::string_view name = args[i].AsText();
        const Value& v = args[i + 1];
        // Numbers stay numbers, and a bool becomes the text "true" or "false". An absent value is
        // an error, so a gap in the event is not written into the sentence unnoticed.
        switch (v.GetKind()) {
        case Kind::Int: named.push_back({name, v.AsInt()}); break;
        case Kind::String: named.push_back({name, v.AsText()}); break;
        case Kind::Bool: named.push_back({name, std::string_view(v.AsBool() ? "true" : "false")}); break;
        case Kind::Absent: return failure(fmt::format("argument \"{}\" has no value", name));
        default: return failure(fmt::format("argument \"{}\" must be a number or a text, not {}", name, v.TypeName()));
        }
    }
    // A missing id is not an error of `Text`, so growth of this list is the only sign that the
    // call found no message.
    const std::size_t missing = chain.Missing().size();
    auto text = chain.Text(id, named);
    if (!text) return failure(text.error().Text());
    // `Due` comes last so that it is asked only about an id that is really missing.
    if (chain.Missing().size() > missing && missed != nullptr &&
        missed->Due(id, chain.Tag(), std::chrono::steady_clock::now()))
        logging::Print(fmt::format("no message {} for locale {} in any catalog, the mail shows its id", base::Quote(id),
                                   chain.Tag()));
    // The text is local to this call, so it is moved into the value instead of being viewed.
    return Value::OwnedText(std::move(*text));
}

}  // namespace handler
