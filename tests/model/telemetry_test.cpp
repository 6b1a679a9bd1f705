// The service's registry: every instrument there from the start (each label
// set of the events and failures at 0), the version from VERSION, the flood
// gauge only once flood control reports, and the broker gauge.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "model/telemetry.hpp"

namespace {

namespace telemetry = model::telemetry;

// Puts a newline on both sides of the line, so only a whole line of the exposition counts: a gauge
// at 12 does not pass for the same gauge at 1. Callers put a newline before the exposed text,
// since its first line has none in front of it and could not be found otherwise.
bool has(const std::string& text, const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; }

// The registry is reached through free functions, so its state is shared by the tests of one
// process. The zeros here hold only while no earlier test has reported anything, which makes the
// order of the tests matter.
TEST(Telemetry, EveryInstrumentFromTheStart) {
    const std::string text = "\n" + telemetry::Registry().Expose();
    for (const char* kind : {"success", "wrongpass", "unidentified", "none"})
        for (const char* outcome : {"mailed", "filtered", "failed"})
            EXPECT_TRUE(has(text, std::string("login_alert_events_total{kind=\"") + kind + "\",outcome=\"" + outcome +
                                      "\"} 0"))
                << kind << " " << outcome;
    for (const char* c : {"4xx", "5xx", "network", "other"})
        EXPECT_TRUE(has(text, std::string("login_alert_smtp_failures_total{class=\"") + c + "\"} 0")) << c;
    for (const char* line :
         {"login_alert_mails_sent_total 0", "login_alert_send_duration_seconds_count 0",
          "login_alert_event_age_seconds_count 0", "login_alert_last_mail_sent_timestamp_seconds 0",
          "login_alert_broker_connected 0"})
        EXPECT_TRUE(has(text, line)) << line;

    // getline drops the line end, which would otherwise land inside the quoted label. A file that
    // cannot be read leaves the string empty, and the assertion below then stops the test.
    std::ifstream file(LOGIN_ALERT_SOURCE_DIR "/VERSION");
    std::string version;
    std::getline(file, version);
    ASSERT_FALSE(version.empty());
    EXPECT_TRUE(has(text, "login_alert_build_info{version=\"" + version + "\"} 1")) << text;
}

TEST(Telemetry, FloodInstrumentsOnlyOnceFloodControlReports) {
    // Both absences must be looked at before the first FloodHeld call, because that call brings
    // the instruments in for the rest of the process.
    EXPECT_EQ(telemetry::Registry().Expose().find("login_alert_flood_held_events"), std::string::npos);
    EXPECT_EQ(telemetry::Registry().Expose().find("outcome=\"held\""), std::string::npos);
    // A report of 0 is enough: the gauge appears, and with it a held series at 0 for all four
    // kinds.
    telemetry::FloodHeld(0);
    EXPECT_TRUE(has("\n" + telemetry::Registry().Expose(), "login_alert_flood_held_events 0"));
    for (const char* kind : {"success", "wrongpass", "unidentified", "none"})
        EXPECT_TRUE(has("\n" + telemetry::Registry().Expose(),
                        std::string("login_alert_events_total{kind=\"") + kind + "\",outcome=\"held\"} 0"))
            << kind;
    telemetry::EventHandled("wrongpass", telemetry::Outcome::Held);
    EXPECT_TRUE(has("\n" + telemetry::Registry().Expose(),
                    "login_alert_events_total{kind=\"wrongpass\",outcome=\"held\"} 1"));
    telemetry::FloodHeld(12);
    EXPECT_TRUE(has("\n" + telemetry::Registry().Expose(), "login_alert_flood_held_events 12"));
}

TEST(Telemetry, ReadPauseInstrumentsOnlyFromTheFirstPause) {
    // Reporting that reading is not paused, before any pause, must not create the instruments.
    telemetry::BrokerReadPaused(false);
    EXPECT_EQ(telemetry::Registry().Expose().find("login_alert_broker_read_pause"), std::string::npos);
    telemetry::BrokerReadPaused(true);
    EXPECT_TRUE(has("\n" + telemetry::Registry().Expose(), "login_alert_broker_read_paused 1"));
    EXPECT_TRUE(has("\n" + telemetry::Registry().Expose(), "login_alert_broker_read_pauses_total 1"));
    // The counter moves when a pause begins and stays put when it ends: the calls true, false,
    // true, false give 2 pauses and leave the gauge at 0.
    telemetry::BrokerReadPaused(false);
    telemetry::BrokerReadPaused(true);
    telemetry::BrokerReadPaused(false);
    EXPECT_TRUE(has("\n" + telemetry::Registry().Expose(), "login_alert_broker_read_paused 0"));
    EXPECT_TRUE(has("\n" + telemetry::Registry().Expose(), "login_alert_broker_read_pauses_total 2"));
}

TEST(Telemetry, BrokerGaugeAndFailureClasses) {
    telemetry::BrokerConnected(true);
    EXPECT_TRUE(has("\n" + telemetry::Registry().Expose(), "login_alert_broker_connected 1"));
    telemetry::BrokerConnected(false);
    EXPECT_TRUE(has("\n" + telemetry::Registry().Expose(), "login_alert_broker_connected 0"));

    // A class it does not know counts as other.
    const std::string before = telemetry::Registry().Expose();
    // The class falls under other, and the duration goes into the histogram's sum. That sum is
    // exactly 0.5 only if no send was timed earlier in the process.
    telemetry::SendFailed(0.5, "3xx");
    const std::string after = "\n" + telemetry::Registry().Expose();
    EXPECT_TRUE(has("\n" + before, "login_alert_smtp_failures_total{class=\"other\"} 0"));
    EXPECT_TRUE(has(after, "login_alert_smtp_failures_total{class=\"other\"} 1"));
    EXPECT_TRUE(has(after, "login_alert_send_duration_seconds_sum 0.5"));
}

}  // namespace
