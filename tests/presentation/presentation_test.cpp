// The presentation settings in templates: `.Presentation`, the functions
// device and place, the default zone of `date`, what start-up refuses and
// logs, and that without the settings templates render as before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "htmltemplate/data.hpp"
#include "htmltemplate/template.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "model/alert_data.hpp"
#include "model/config.hpp"
#include "presentation/presentation.hpp"

namespace {

// Renders short templates against a login event and compares the resulting text. The JSON is
// decoded into AlertData, the template parsed and executed on it, and an error at either template
// stage comes back as the text. Install sets state for the whole process that templates then read,
// so each test calls it before rendering and the fixture clears it afterwards. The event's date is
// one second before 08:00 UTC, which makes the zone visible in the expected hours.
const char* const event = R"({"agent": "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
  "from": "193.99.144.80", "date": 1799999999,
  "login": {"context": {"timezone": "Asia/Tokyo"}, "user": {"id": 7, "email": "a@example.org"}}})";

// Parse and execution errors are returned in place of the output, so a test can compare a failure
// as it compares a rendering. Output written before an execution error is dropped. A body that
// fails to decode is recorded as a failure, but rendering continues with what was read.
std::string render(const std::string& text, const char* body = event) {
    model::AlertData data;
    EXPECT_TRUE(json::Unmarshal(body, data, model::ConfigOptions));
    auto t = htmltemplate::Template::Parse("t.html", text);
    if (!t) return t.error().Text();
    std::string out;
    if (auto st = t->Execute(out, htmltemplate::ValueOf(data)); !st) return st.error().Text();
    return out;
}

// Wraps the settings in a whole configuration, so they pass through the same decoder as a real
// one. If that fails, the failure is recorded and the test goes on with default settings.
model::Presentation decode(const std::string& json) {
    auto config = model::DecodeConfig(R"({"presentation": )" + json + "}");
    EXPECT_TRUE(config) << (config ? "" : config.error().Text());
    return config && config->Presentation ? *config->Presentation : model::Presentation{};
}

class PresentationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fixes the system's zone, which `date` falls back to when no timeZone is set; the "07:59
        // UTC" below depends on it.
        setenv("TZ", "UTC0", 1);
        // The first 20 characters of each line, ahead of the message, are cut off so that the
        // tests can match from its start. A line shorter than that would make substr throw.
        logging::SetSinkForTesting([this](std::string_view line) { logs.emplace_back(line.substr(20)); });
    }
    void TearDown() override {
        // The sink holds `this`, so it must be taken out before the fixture is destroyed.
        logging::SetSinkForTesting({});
        // Without this, the brand or zone of one test would show up in the next.
        EXPECT_TRUE(presentation::Install(nullptr, false));
    }
    std::vector<std::string> logs;
};

TEST_F(PresentationTest, TheSettingsAsTemplatesSeeThem) {
    const auto settings = decode(R"({"brand": "Fjordbyte <AS>", "accountURL": "https://id.fjordbyte.example/security",
                                     "supportURL": "mailto:security@fjordbyte.example", "timeZone": "Europe/Berlin"})");
    ASSERT_TRUE(presentation::Install(&settings, false));
    // Brand has its angle brackets escaped, while the mailto: address passes unchanged as a link.
    // LogoURL is not set, so the `with` block prints nothing.
    EXPECT_EQ(render(R"({{.Presentation.Brand}} <a href="{{.Presentation.AccountURL}}">x</a> )"
                     R"(<a href="{{.Presentation.SupportURL}}">y</a>{{with .Presentation.LogoURL}}logo{{end}})"),
              "Fjordbyte &lt;AS&gt; <a href=\"https://id.fjordbyte.example/security\">x</a> "
              "<a href=\"mailto:security@fjordbyte.example\">y</a>");
    // The default zone, and the reader's own from the event's context.
    EXPECT_EQ(render(R"({{date "15:04 MST" .Date}} {{date "15:04 MST" .Date (index .Login.Context "timezone")}})"),
              "08:59 CET 16:59 JST");
}

TEST_F(PresentationTest, WithoutTheSettingsTemplatesRenderAsBefore) {
    ASSERT_TRUE(presentation::Install(nullptr, false));
    EXPECT_EQ(render(R"({{if .Presentation.Brand}}brand{{else}}none{{end}} {{date "15:04 MST" .Date}})"), "none 07:59 UTC");
    // The event prints as before: .Presentation is no field of it.
    model::AlertData data;
    ASSERT_TRUE(json::Unmarshal(event, data, model::ConfigOptions));
    std::string printed;
    // Prints the event as a whole value, where an added field would appear even though no template
    // names it.
    htmltemplate::Print(htmltemplate::ValueOf(data), printed);
    EXPECT_EQ(printed.find("Presentation"), std::string::npos) << printed;
}

TEST_F(PresentationTest, DeviceAndPlaceInTemplates) {
    ASSERT_TRUE(presentation::Install(nullptr, false));
    EXPECT_EQ(render(R"({{with device .Agent}}{{.Browser}} {{.BrowserVersion}} / {{.OS}} {{.OSVersion}} / )"
                     R"({{.Mobile}} / {{.Summary}}{{end}})"),
              "Firefox 121 / Windows 10 / false / Firefox 121 on Windows 10");
    // This reads the event's "from" address, and the answer depends on the installed location
    // database.
    EXPECT_EQ(render(R"({{with place .From}}{{.CountryCode}} {{.Known}} {{.Summary}}{{end}})"), "DE true Germany");
    EXPECT_EQ(render(R"({{(place "10.0.0.1").Summary}}; {{(place "garbage").Summary}})"),
              "a private network; an unknown place");
    // A hostile agent is escaped like any other value, in the summary too.
    EXPECT_EQ(render(R"(<p title="{{(device .Agent).Agent}}">{{(device .Agent).Summary}}</p>)",
                     R"({"agent": "<script>\"x\"</script>"})"),
              "<p title=\"&lt;script&gt;&#34;x&#34;&lt;/script&gt;\">an unrecognised device</p>");
    // The date is an integer and device takes a string; the argument is not converted, and
    // execution stops with the error that render returns.
    EXPECT_EQ(render(R"({{device .Date}})"),
              "template: t.html:1: executing \"t.html\" at <device .Date>: error calling device: wrong type for value; "
              "expected string; got int");
    EXPECT_EQ(render(R"({{place}})"),
              "template: t.html:1: executing \"t.html\" at <place>: error calling place: wrong number of args for "
              "place: want 1 got 0");
}

TEST_F(PresentationTest, StartRefusesWhatItCannotUseAndLogsItsSources) {
    const struct {
        const char* Json;
        const char* Error;
    } refused[] = {
        {R"({"timeZone": "Mars/Olympus"})", R"(presentation: timeZone "Mars/Olympus" is not a time zone the system knows)"},
        {R"({"geoipDatabase": "/nonexistent/City.mmdb"})",
         "presentation: geoipDatabase: place: open /nonexistent/City.mmdb: no such file or directory"},
    };
    for (const auto& c : refused) {
        const auto settings = decode(c.Json);
        // Logging is asked for here as well, so that a source announced before the refusal would
        // be caught by the check for empty logs after the loop.
        auto st = presentation::Install(&settings, true);
        ASSERT_FALSE(st) << c.Json;
        EXPECT_EQ(st.error().Text(), c.Error);
        // Check has to give the same text as Install for the same settings.
        EXPECT_EQ(presentation::Check(&settings).error().Text(), c.Error);
    }
    EXPECT_TRUE(logs.empty());

    const auto settings = decode(R"({"brand": "Fjordbyte"})");
    ASSERT_TRUE(presentation::Install(&settings, true));
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_TRUE(logs[0].starts_with("presentation: places from location database /usr/share/libloc-location/location.db"))
        << logs[0];
    // Start and end are matched separately because the text between them depends on the installed
    // rules.
    EXPECT_TRUE(logs[1].starts_with("presentation: devices by ")) << logs[1];
    EXPECT_TRUE(logs[1].ends_with(" rules from /usr/share/uap-core/regexes.yaml")) << logs[1];
}

}  // namespace
