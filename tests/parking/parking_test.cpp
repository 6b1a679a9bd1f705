// The parked copy's properties and headers, the parking queue's arguments
// and the checks of the "parking" settings.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "model/config.hpp"
#include "parking/parking.hpp"

namespace {

// Checks CopyProperties, QueueArguments and Check on values built in memory, with no broker
// involved. The parking copies are chained: the result of one call is the original of the next, as
// when a message is parked repeatedly, which shows which headers are replaced or dropped. The
// helper turns a header into a string, so text and 64-bit integers compare alike, and a missing or
// differently typed header becomes a marker that shows in the failure message. The settings go the
// full way from JSON through DecodeConfig to Check.
std::string text(const amqp::Table& t, const std::string& name) {
    const auto it = t.find(name);
    if (it == t.end()) return "<absent>";
    if (const auto* s = std::get_if<std::string>(&it->second.Value)) return *s;
    if (const auto* n = std::get_if<std::int64_t>(&it->second.Value)) return std::to_string(*n);
    return "<other>";
}

// The copy keeps every property and header of the original and adds the
// reason, the routing key and the time; the body's size only when the body
// is left out. Parked again, it carries the latest reason.
TEST(Parking, CopyKeepsTheOriginalAndAddsTheParkingHeaders) {
    amqp::Properties original;
    original.ContentType = "application/json";
    original.DeliveryMode = 2;
    original.MessageId = "msg-1";
    original.Headers["text"] = amqp::FieldValue{std::string("value")};
    const base::Error reason(base::ErrorKind::Message, "invalid character 'o' in literal null (expecting 'u')");

    // The time is an argument, so the expected header is fixed. The nullopt at the end says that
    // the body stays with the copy.
    auto copy = parking::CopyProperties(original, "login.new", reason, 1767517200, std::nullopt);
    EXPECT_EQ(copy.ContentType, "application/json");
    EXPECT_EQ(copy.DeliveryMode, 2);
    EXPECT_EQ(copy.MessageId, "msg-1");
    EXPECT_EQ(text(copy.Headers, "text"), "value");
    EXPECT_EQ(text(copy.Headers, "x-login-alert-reason"), reason.Text());
    EXPECT_EQ(text(copy.Headers, "x-login-alert-routing-key"), "login.new");
    EXPECT_EQ(text(copy.Headers, "x-login-alert-parked-at"), "1767517200");
    EXPECT_EQ(text(copy.Headers, "x-login-alert-body-bytes"), "<absent>");
    // Four headers: the original's "text" plus reason, routing key and time. An unexpected extra
    // one would show here.
    EXPECT_EQ(copy.Headers.size(), 4u);

    // The input already carries the parking headers of the first call, so these must be
    // overwritten, not kept. 5242880 is the size of a body left out, 5 * 1024 * 1024 bytes.
    auto oversized = parking::CopyProperties(copy, "login.err", base::Error("later"), 1767517300, 5242880);
    EXPECT_EQ(text(oversized.Headers, "x-login-alert-reason"), "later");
    EXPECT_EQ(text(oversized.Headers, "x-login-alert-routing-key"), "login.err");
    EXPECT_EQ(text(oversized.Headers, "x-login-alert-body-bytes"), "5242880");
    // `oversized` still holds the size header from its own parking. It has to be removed here, or
    // the copy would claim a left-out body although it has one.
    auto again = parking::CopyProperties(oversized, "login.err", base::Error("again"), 1767517400, std::nullopt);
    EXPECT_EQ(text(again.Headers, "x-login-alert-body-bytes"), "<absent>");
}

TEST(Parking, QueueTypeIsTheMainQueuesAndNothingElse) {
    amqp::Table main;
    // A main queue without a type yields no arguments at all; no default type is filled in.
    EXPECT_TRUE(parking::QueueArguments(main).empty());
    main["x-queue-type"] = amqp::FieldValue{std::string("quorum")};
    // The limit and the dead-letter exchange are there to be left out: of the three arguments just
    // one may come back.
    main["x-delivery-limit"] = amqp::FieldValue{std::int64_t{2}};
    main["x-dead-letter-exchange"] = amqp::FieldValue{std::string("dlx")};
    const auto args = parking::QueueArguments(main);
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(text(args, "x-queue-type"), "quorum");
}

TEST(Parking, SettingsFromTheConfigurationAndTheirChecks) {
    struct Case {
        const char* json;
        std::string queue;  // the name in use; empty: no parking
        std::string error;  // the check's, empty when none
    };
    // An absent or null "parking" turns parking off, while an empty object turns it on with the
    // default name. An empty queue name is not the same as off: its row expects an error.
    const Case cases[] = {
        {R"({})", "", ""},
        {R"({"parking": null})", "", ""},
        {R"({"parking": {}})", "smtp.login.notify.service.parked", ""},
        {R"({"parking": {"queue": null}})", "smtp.login.notify.service.parked", ""},
        {R"({"parking": {"queue": "aside"}})", "aside", ""},
        {R"({"parking": {"queue": ""}})", "", R"(parking: queue "" must be 1 to 255 bytes long)"},
        {R"({"parking": {"queue": "smtp.login.notify.service"}})", "smtp.login.notify.service",
         R"(parking: queue "smtp.login.notify.service" is the service's own queue)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto config = model::DecodeConfig(c.json);
        ASSERT_TRUE(config) << config.error().Text();
        // Null stands for no parking, and Check accepts it. The pointer reaches into `config`,
        // which therefore has to live as long as it is used.
        const model::Parking* settings = config->Parking ? &*config->Parking : nullptr;
        EXPECT_EQ(settings != nullptr ? settings->QueueName() : "", c.queue);
        const auto checked = parking::Check(settings);
        EXPECT_EQ(checked ? "" : checked.error().Text(), c.error);
    }
    // 256 bytes, one more than the longest name allowed.
    model::Parking tooLong{.Queue = std::string(256, 'q')};
    EXPECT_FALSE(parking::Check(&tooLong));
}

}  // namespace
