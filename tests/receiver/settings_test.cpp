// The optional broker keys from the configuration file to what the receiver
// checks before it connects: queue arguments and further URIs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/config.hpp"
#include "receiver/connection.hpp"

namespace {

// Puts the given text in as the value of "rabbit" and runs the whole through model::DecodeConfig,
// so each test starts from JSON rather than from a record filled by hand. A text that does not
// decode marks the test as failed and yields an empty Connection, so the caller still runs on.
receiver::Connection decoded(const std::string& rabbit) {
    auto config = model::DecodeConfig(R"({"rabbit": )" + rabbit + "}");
    EXPECT_TRUE(config) << config.error().Text();
    // EXPECT_TRUE does not leave the function, so this guard keeps the next line from
    // dereferencing a failed result or an absent Rabbit.
    if (!config || !config->Rabbit) return {};
    return *config->Rabbit;
}

std::string checked(const std::string& rabbit) {
    const auto st = receiver::CheckSettings(decoded(rabbit));
    return st ? "<none>" : st.error().Text();
}

TEST(BrokerSettings, WithoutTheOptionalKeysNothingChanges) {
    const auto c = decoded(R"({"host": "amqp://broker"})");
    EXPECT_TRUE(c.Hosts.empty());
    EXPECT_TRUE(c.QueueArguments.empty());
    EXPECT_EQ(checked(R"({"host": "amqp://broker"})"), "<none>");
    auto table = receiver::QueueArgumentsTable(c);
    ASSERT_TRUE(table);
    EXPECT_TRUE(table->empty());
    // Null is the same as a missing key; the URI in "host" is decoded only
    // when it is dialled, as before.
    EXPECT_EQ(checked(R"({"host": "tcp://broker", "hosts": null, "queueArguments": null})"), "<none>");
    // An empty host is refused at this stage, while the host with the wrong scheme just above
    // passes.
    EXPECT_EQ(checked(R"({"host": ""})"), "receiver: connection creds not valid");
}

TEST(BrokerSettings, QueueArgumentsOfEachKind) {
    // The key starts with a capital letter here and with a small one in the other tests; both
    // spellings must reach the same field.
    const auto c = decoded(R"({"host": "amqp://b", "QueueArguments": {"x-queue-type": "quorum", "x-delivery-limit": 3,
        "x-single-active-consumer": true, "x-off": false, "x-min": -9223372036854775808, "x-esc": "a\u00e9\"b"}})");
    auto table = receiver::QueueArgumentsTable(c);
    ASSERT_TRUE(table) << table.error().Text();
    // Six keys go in, so a smaller table would mean that an argument was dropped. Stopping here
    // also spares the lookups below, where at() throws on a missing key.
    ASSERT_EQ(table->size(), 6u);
    // std::get throws when the value holds another kind, so these lines check the stored type
    // along with the content.
    EXPECT_EQ(std::get<std::string>(table->at("x-queue-type").Value), "quorum");
    EXPECT_EQ(std::get<std::int64_t>(table->at("x-delivery-limit").Value), 3);
    EXPECT_EQ(std::get<bool>(table->at("x-single-active-consumer").Value), true);
    EXPECT_EQ(std::get<bool>(table->at("x-off").Value), false);
    // The lowest 64-bit integer still fits. At the other end 9223372036854775808, one more than
    // INT64_MAX, is among the refused values of the next test.
    EXPECT_EQ(std::get<std::int64_t>(table->at("x-min").Value), INT64_MIN);
    EXPECT_EQ(std::get<std::string>(table->at("x-esc").Value), "a\xC3\xA9\"b");
}

TEST(BrokerSettings, RefusedQueueArgumentsAreNamed) {
    // Spelling decides what an integer is: 1.0 and 2e3 are whole numbers in value, yet their point
    // and exponent get them refused. The valid "x-queue-type" beside each value shows that the
    // error names the offending argument.
    for (const std::string value :
         {"1.5", "2e3", "1.0", "9223372036854775808", "null", "{}", "{\"a\": 1}", "[]", "[\"quorum\"]"}) {
        EXPECT_EQ(checked(R"({"host": "amqp://b", "queueArguments": {"x-queue-type": "quorum", "x-delivery-limit": )" +
                          value + "}}"),
                  R"(receiver: queue argument "x-delivery-limit" must be a string, an integer or a boolean)")
            << value;
    }
    // The name is quoted as log lines quote text.
    EXPECT_EQ(checked(R"({"host": "amqp://b", "queueArguments": {"x\nq": 0.5}})"),
              R"(receiver: queue argument "x\nq" must be a string, an integer or a boolean)");
    // The first in key order.
    EXPECT_EQ(checked(R"({"host": "amqp://b", "queueArguments": {"b": null, "a": []}})"),
              R"(receiver: queue argument "a" must be a string, an integer or a boolean)");
}

TEST(BrokerSettings, QueueArgumentNamesLongerThanAShortStringAreRefused) {
    // A field name goes on the wire as a short string: at most 255 bytes.
    const std::string fits(255, 'n'), over(256, 'n'), wide = std::string(254, 'n') + "\u00e9";  // 255 characters, 256 bytes
    auto table = receiver::QueueArgumentsTable(decoded(R"({"host": "amqp://b", "queueArguments": {")" + fits + R"(": 1}})"));
    ASSERT_TRUE(table) << table.error().Text();
    EXPECT_TRUE(table->contains(fits));
    // One byte over the limit. The value 1 is acceptable, so the name alone causes the refusal.
    EXPECT_EQ(checked(R"({"host": "amqp://b", "queueArguments": {")" + over + R"(": 1}})"),
              R"(receiver: queue argument ")" + over + R"(" has a name longer than 255 bytes)");
    EXPECT_EQ(checked(R"({"host": "amqp://b", "queueArguments": {"x-queue-type": "quorum", ")" + std::string(300, 'z') +
                      R"(": true}})"),
              R"(receiver: queue argument ")" + std::string(300, 'z') + R"(" has a name longer than 255 bytes)");
    // Bytes, not characters; and the first refused argument in key order.
    EXPECT_EQ(checked(R"({"host": "amqp://b", "queueArguments": {")" + wide + R"(": 1, "z": null}})"),
              R"(receiver: queue argument ")" + std::string(254, 'n') + "\xC3\xA9" + R"(" has a name longer than 255 bytes)");
}

TEST(BrokerSettings, EveryFurtherUriIsCheckedAtStart) {
    EXPECT_EQ(checked(R"({"host": "amqp://a", "hosts": ["amqp://b:5673/", "amqps://u:p@c/vh"]})"), "<none>");
    // The array text is spliced into the JSON as it stands, and the error is compared in full.
    // Entries are counted from 1, so a bad second URI is "entry 2". A password inside a URI is
    // expected as xxxxx in the error text.
    struct Case {
        std::string hosts;
        std::string error;
    } cases[] = {
        {R"(["amqp://b", "tcp://c"])", "receiver: hosts entry 2: AMQP scheme must be either 'amqp://' or 'amqps://'"},
        {R"([""])", "receiver: hosts entry 1: AMQP scheme must be either 'amqp://' or 'amqps://'"},
        {R"(["amqp://b c"])", "receiver: hosts entry 1: URI must not contain whitespace"},
        {R"(["amqp://u:secret@b:x/"])", R"(receiver: hosts entry 1: parse "amqp://u:xxxxx@b:x/": invalid port ":x" after host)"},
        {R"(["amqp://b:99999999999"])",
         R"(receiver: hosts entry 1: strconv.ParseInt: parsing "99999999999": value out of range)"},
    };
    for (const auto& c : cases) EXPECT_EQ(checked(R"({"host": "amqp://a", "hosts": )" + c.hosts + "}"), c.error);
    // Creds first, then queue arguments, then the URIs.
    EXPECT_EQ(checked(R"({"hosts": ["tcp://x"], "queueArguments": {"a": null}})"), "receiver: connection creds not valid");
    // Both the argument and the URI are wrong here, and the argument is the one reported.
    EXPECT_EQ(checked(R"({"host": "amqp://a", "hosts": ["tcp://x"], "queueArguments": {"a": null}})"),
              R"(receiver: queue argument "a" must be a string, an integer or a boolean)");
}

// A value of the wrong JSON kind already fails in DecodeConfig, before CheckSettings could run.
// The test calls DecodeConfig itself because decoded() expects success.
TEST(BrokerSettings, WrongKindsAreTypeErrorsOfTheFile) {
    for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
             {R"({"rabbit": {"hosts": "amqp://b"}})",
              "json: cannot unmarshal string into field Connection.rabbit.hosts of type []string"},
             {R"({"rabbit": {"hosts": [1]}})",
              "json: cannot unmarshal number into field Connection.rabbit.hosts of type string"},
             {R"({"rabbit": {"queueArguments": ["x-queue-type"]}})",
              "json: cannot unmarshal array into field Connection.rabbit.queueArguments of type "
              "map[string]json.RawValue"},
         }) {
        auto config = model::DecodeConfig(text);
        ASSERT_FALSE(config) << text;
        EXPECT_EQ(config.error().Text(), error);
    }
}

}  // namespace
