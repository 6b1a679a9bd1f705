// The notification handler: per message, decode the event, pick its kind
// and template from the routing key, apply the filters, render and send.
#include "handler/handler.hpp"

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

}  // namespace

Kind ChooseKind(std::string_view routingKey, const rabbit::Message& message) {
    const std::vector<std::string_view> keys = split(routingKey);
    if (keys.size() >= 2 && keys[1] == "err") {
        // An absent login or user counts as user 0.
        const rabbit::User* user = message.Login && message.Login->User ? &*message.Login->User : nullptr;
        if ((user != nullptr ? user->Id : 0) == 0) return {"unidentified", "./templates/unidentified.html", false};
        return {"wrongpass", "./templates/wrongpass.html", true};
    }
    if (keys.size() >= 2 && keys[1] == "new") return {"success", "./templates/success.html", true};
    return {};
}

base::Status Handler::Handle(const model::Delivery& delivery) {
    rabbit::Message message;
    std::string body;

    if (auto st = rabbit::UnmarshalMessage(delivery.Body, message); !st) return base::Fail(std::move(st.error()));

    // An absent login or user counts as user 0 with an empty address.
    const rabbit::User* user = message.Login && message.Login->User ? &*message.Login->User : nullptr;

    const auto [messageType, templatePath, isIdentified] = ChooseKind(delivery.RoutingKey, message);

    // Read and parse errors come before the filters; escaping errors come
    // with the execution errors, after them.
    std::optional<htmltemplate::ParsedTemplate> tmpl;
    if (!templatePath.empty()) {
        auto parsed = htmltemplate::ParsedTemplate::ParseFile(std::string(templatePath), model::MaxTemplateBytes);
        if (!parsed) return base::Fail(std::move(parsed.error()));
        tmpl.emplace(std::move(*parsed));
    }

    if (!filter->Events.empty() && !contains(filter->Events, messageType)) return {};
    if (!filter->Domains.empty()) {
        // An absent login or domain counts as an empty domain name.
        const std::string_view domain =
            message.Login && message.Login->Domain ? std::string_view(message.Login->Domain->Name) : std::string_view();
        if (!contains(filter->Domains, domain)) return {};
    }

    if (!tmpl) {
        logging::Print(fmt::format("message with routing key {} has no event kind, skipping it",
                                   base::Quote(delivery.RoutingKey)));
        return {};
    }

    auto escaped = std::move(*tmpl).Escape();
    if (!escaped) return base::Fail(std::move(escaped.error()));
    if (auto st = escaped->Execute(body, htmltemplate::ValueOf(message)); !st) return base::Fail(std::move(st.error()));

    base::Status sent;
    if (isIdentified) {
        logging::Print("user identified, sending email directly..");
        sent = sender->Send(body, {user != nullptr ? user->Email : std::string()});
    } else {
        logging::Print("user unidentified, sending email to the default emails..");
        sent = sender->Send(body, {});
    }
    if (!sent) return base::Fail(std::move(sent.error()));

    logging::Print("message processed");
    return {};
}

base::Result<std::unique_ptr<Handler>> New(model::Sender* sender, model::Receiver* receiver, const model::Filter* filter) {
    logging::Print("building handler...");
    if (receiver == nullptr) return base::Fail("handler: receiver is nil");
    if (sender == nullptr) return base::Fail("handler: sender is nil");
    auto h = std::make_unique<Handler>(*receiver, *sender, filter != nullptr ? *filter : model::NoFilter());
    logging::Print("starting reciever..");
    Handler* self = h.get();
    if (auto st = receiver->Start([self](const model::Delivery& d) { return self->Handle(d); }); !st)
        return base::Fail(std::move(st.error()));
    return h;
}

}  // namespace handler
