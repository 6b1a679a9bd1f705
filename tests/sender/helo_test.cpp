// smtp.helo, the name the sender gives in EHLO.
#include <gtest/gtest.h>

#include <string>

#include "base/quote.hpp"
#include "scripted_smtp.hpp"
#include "sender/smtp.hpp"

namespace {

sender::Connection settings() {
    sender::Connection c;
    c.Host = "smtp.example.com";
    c.Port = "587";
    c.User = "alerts@example.com";
    c.Password = "secret";
    c.Receivers = {"admin@example.com"};
    return c;
}

// smtp.helo: a host name or an address literal goes into EHLO as written;
// anything else is refused at start, since a relay would refuse every mail.
TEST(Helo, NameIsCheckedAtStartAndSentWithEhlo) {
    const struct {
        std::string Name;
        bool Ok;
    } cases[] = {
        {"alerts.example.com", true},  {"mx-1", true},           {"[192.0.2.1]", true},
        {"[IPv6:2001:db8::1]", true},  {"a b", false},           {"-x.example", false},
        {"x..example", false},         {"[192.0.2.300]", false}, {"[2001:db8::1]", false},
        {"h\r\nRSET", false},          {std::string(64, 'a') + ".example", false},
    };
    for (const auto& k : cases) {
        sender::Connection c = settings();
        c.Helo = k.Name;
        auto checked = sender::Check(&c, [](std::string_view) {});
        EXPECT_EQ(checked.has_value(), k.Ok) << k.Name;
        if (k.Ok) {
            EXPECT_EQ(sender::DialSettingsOf(c, 587).LocalName, k.Name);
        } else if (!checked) {
            EXPECT_EQ(checked.error().Text(),
                      "sender: smtp.helo " + base::Quote(k.Name) + " is neither a host name nor an address literal");
        }
    }
    sendertest::ScriptedSmtp server;
    sender::Connection c = settings();
    c.Host = "127.0.0.1";
    c.Port = std::to_string(server.Port());
    c.Helo = "alerts.example.com";
    auto checked = sender::Check(&c, [](std::string_view) {});
    ASSERT_TRUE(checked) << checked.error().Text();
    model::Alert alert;
    alert.Html = "x";
    ASSERT_TRUE(sender::Make(c, std::move(*checked))->Send(alert, {"user@example.com"}));
    server.Wait();
    ASSERT_FALSE(server.Commands.empty());
    EXPECT_EQ(server.Commands[0], "EHLO alerts.example.com");
}

}  // namespace
