// The notification handler: per message, decode the event, pick its kind
// and template from the routing key, apply the filters, render and send.
#include "handler/handler.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "htmltemplate/data.hpp"
#include "htmltemplate/template.hpp"
#include "log/log.hpp"
#include "model/limits.hpp"
#include "model/rabbit/message.hpp"

namespace handler {
namespace {

constexpr std::array kinds{
    Kind{"success", "./templates/success.html", true},
    Kind{"wrongpass", "./templates/wrongpass.html", true},
    Kind{"unidentified", "./templates/unidentified.html", false},
};

bool contains(const std::vector<std::string>& s, std::string_view e) {
    for (const auto& item : s)
        if (item == e) return true;
    return false;
}

std::vector<std::string_view> split(std::string_view key) {
    std::vector<std::string_view> keys;
    for (;;) {
        const std::size_t dot = key.find('.');
        keys.push_back(key.substr(0, dot));
        if (dot == std::string_view::npos) return keys;
        key.remove_prefix(dot + 1);
    }
}

// Escapes a parsed template and renders `alert` with it.
base::Result<std::string> render(htmltemplate::ParsedTemplate parsed, const model::Alert& alert) {
    auto escaped = std::move(parsed).Escape();
    if (!escaped) return base::Fail(std::move(escaped.error()));
    std::string body;
    if (auto st = escaped->Execute(body, htmltemplate::ValueOf(alert), {.MaxOutput = model::MaxRenderedBytes}); !st)
        return base::Fail(std::move(st.error()));
    return body;
}

// Logs which way the mail goes and sends it.
base::Status send(model::Sender& sender, bool isIdentified, const std::string& body,
                  const std::vector<std::string>& to) {
    logging::Print(isIdentified ? "user identified, sending email directly.."
                                : "user unidentified, sending email to the default emails..");
    return sender.Send(body, to);
}

}  // namespace

Kind KindNamed(std::string_view messageType) {
    for (const Kind& kind : kinds)
        if (kind.MessageType == messageType) return kind;
    return {};
}

Kind ChooseKind(std::string_view routingKey, const rabbit::Message& message) {
    const std::vector<std::string_view> keys = split(routingKey);
    if (keys.size() >= 2 && keys[1] == "err") {
        // An absent login or user counts as user 0.
        const rabbit::User* user = message.Login && message.Login->User ? &*message.Login->User : nullptr;
        return KindNamed((user != nullptr ? user->Id : 0) == 0 ? "unidentified" : "wrongpass");
    }
    if (keys.size() >= 2 && keys[1] == "new") return KindNamed("success");
    return {};
}

base::Status Handler::Handle(const model::Delivery& delivery) {
    auto handled = Handle(delivery, flood::Keep());
    if (!handled) return base::Fail(std::move(handled.error()));
    return {};
}

base::Result<model::Outcome> Handler::Handle(const model::Delivery& delivery, const flood::Keep& keep) {
    // The template data: the event as decoded; a summary is never part of
    // a body.
    model::Alert message;

    if (auto st = rabbit::UnmarshalMessage(delivery.Body, message); !st) return base::Fail(std::move(st.error()));

    // An absent login or user counts as user 0 with an empty address.
    const rabbit::User* user = message.Login && message.Login->User ? &*message.Login->User : nullptr;

    const auto [messageType, templatePath, isIdentified] = ChooseKind(delivery.RoutingKey, message);

    // Read and parse errors come before the filters; escaping errors come
    // with the execution errors, after them.
    std::optional<htmltemplate::ParsedTemplate> tmpl;
    if (!templatePath.empty()) {
        auto parsed = htmltemplate::ParsedTemplate::ParseFile(std::string(templatePath));
        if (!parsed) return base::Fail(std::move(parsed.error()));
        tmpl.emplace(std::move(*parsed));
    }

    if (!filter->Events.empty() && !contains(filter->Events, messageType)) return model::Outcome::Processed;
    if (!filter->Domains.empty()) {
        // An absent login or domain counts as an empty domain name.
        const std::string_view domain =
            message.Login && message.Login->Domain ? std::string_view(message.Login->Domain->Name) : std::string_view();
        if (!contains(filter->Domains, domain)) return model::Outcome::Processed;
    }

    if (!tmpl) {
        logging::Print(fmt::format("message with routing key {} has no event kind, skipping it",
                                   base::Quote(delivery.RoutingKey)));
        return model::Outcome::Processed;
    }

    // The user's own address, or none for the default receivers.
    std::vector<std::string> to;
    if (isIdentified) to.push_back(user != nullptr ? user->Email : std::string());

    if (keep) {
        flood::Candidate candidate{messageType, to, message};
        if (keep(candidate)) return model::Outcome::Held;
    }

    auto body = render(std::move(*tmpl), message);
    if (!body) return base::Fail(std::move(body.error()));
    if (auto sent = send(*sender, isIdentified, *body, to); !sent) return base::Fail(std::move(sent.error()));

    logging::Print("message processed");
    return model::Outcome::Processed;
}

base::Status Handler::Mail(std::string_view kind, const std::vector<std::string>& to, const model::Alert& alert) {
    const Kind chosen = KindNamed(kind);
    // The template is read anew, as for every message.
    auto parsed = htmltemplate::ParsedTemplate::ParseFile(std::string(chosen.TemplatePath));
    if (!parsed) return base::Fail(std::move(parsed.error()));
    auto body = render(std::move(*parsed), alert);
    if (!body) return base::Fail(std::move(body.error()));
    if (auto sent = send(*sender, chosen.IsIdentified, *body, to); !sent) return base::Fail(std::move(sent.error()));

    if (alert.Summary) logging::Print(fmt::format("summary of {} held messages processed", alert.Summary->Count));
    else logging::Print("message processed");
    return {};
}

std::string Handler::Addressees(const std::vector<std::string>& to) const { return sender->Addressees(to); }

base::Result<std::unique_ptr<Handler>> New(model::Sender* sender, model::Receiver* receiver, const model::Filter* filter,
                                           const model::Flood* flood) {
    logging::Print("building handler...");
    if (receiver == nullptr) return base::Fail("handler: receiver is nil");
    if (sender == nullptr) return base::Fail("handler: sender is nil");
    auto h = std::make_unique<Handler>(*receiver, *sender, filter != nullptr ? *filter : model::NoFilter());
    logging::Print("starting reciever..");
    Handler* self = h.get();
    if (flood != nullptr) {
        if (auto st = receiver->StartWith(h->GroupBursts(*flood)); !st) return base::Fail(std::move(st.error()));
        return h;
    }
    if (auto st = receiver->Start([self](const model::Delivery& d) { return self->Handle(d); }); !st)
        return base::Fail(std::move(st.error()));
    return h;
}

}  // namespace handler
