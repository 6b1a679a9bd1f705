// check --connect: one broker login per configured URI with a passive
// declare of the queue, one SMTP set-up without a transaction.
#include "tool/connect.hpp"

#include <fmt/format.h>

#include "amqp/client.hpp"
#include "amqp/uri.hpp"
#include "mail/dialer.hpp"
#include "receiver/receiver.hpp"
#include "sender/oauth.hpp"
#include "sender/smtp.hpp"

namespace tool {
namespace {

constexpr std::string_view queueName = "smtp.login.notify.service";

void broker(const std::string& uri, Connected& out) {
    const std::string shown = amqp::MaskedURI(uri);
    auto conn = amqp::DialConfig(uri, amqp::Config{});
    if (!conn) {
        out.Findings.push_back(fmt::format("could not connect to {}: {}", shown, conn.error().Text()));
        return;
    }
    auto channel = (*conn)->Channel();
    if (!channel) {
        out.Findings.push_back(fmt::format("{}: {}", shown, channel.error().Text()));
    } else if (auto queue = (*channel)->QueueDeclare(queueName, {.Passive = true}, {}); !queue) {
        // 404: the service declares it at its first start.
        if (queue.error().Text().starts_with("Exception (404)"))
            out.Warnings.push_back(fmt::format("{}: {}", shown, queue.error().Text()));
        else
            out.Findings.push_back(fmt::format("{}: {}", shown, queue.error().Text()));
    }
    (void)(*conn)->Close();
}

}  // namespace

Connected Connect(const model::Config& config) {
    Connected out;
    if (config.Rabbit && receiver::CheckCreds(&*config.Rabbit) && receiver::CheckSettings(*config.Rabbit)) {
        broker(config.Rabbit->Host, out);
        for (const auto& uri : config.Rabbit->Hosts) broker(uri, out);
    }
    if (config.SMTP) {
        auto checked = sender::Check(&*config.SMTP, [](std::string_view) {});
        if (checked) {
            auto dial = sender::DialSettingsOf(*config.SMTP, checked->Port);
            // With OAuth the sign-in takes a token from the provider, as the
            // service's does.
            if (checked->Grant) {
                auto tokens = sender::NewTokenSource(std::move(*checked->Grant));
                dial.Password.clear();
                dial.Bearer = [tokens](bool renew) { return renew ? tokens->Renew() : tokens->Current(); };
            }
            mail::Dialer dialer(std::move(dial));
            if (auto probed = dialer.Probe(); !probed)
                out.Findings.push_back("sender: can't send message. details:" + probed.error().Text());
        }
    }
    return out;
}

}  // namespace tool
