// The login event as templates see it: the templates shipped before date
// and visible render as they did, the record shows its declared fields and
// the id's methods, and the alert data (event and `.Summary`) renders every
// template that does not name `.Summary` exactly as the bare event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../htmltemplate/zone.hpp"
#include "events.hpp"
#include "htmltemplate/data.hpp"
#include "htmltemplate/template.hpp"
#include "model/alert_data.hpp"
#include "model/rabbit/message.hpp"

namespace {

using testdata::InZone;
using testdata::ReadTestFile;
using handlertest::Decode;
using handlertest::events;

// The alert templates shipped before date and visible existed, with what
// they rendered then for three events: still the same bytes.
TEST(TemplateFunctions, TemplatesThatUseNoneRenderAsBefore) {
    const std::string dir = std::string(LOGIN_ALERT_SOURCE_DIR) + "/tests/handler/testdata/";
    InZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    for (const char* name : {"success", "wrongpass", "unidentified"}) {
        auto t = htmltemplate::Template::ParseFile(dir + "legacy/" + name + ".html");
        ASSERT_TRUE(t) << t.error().Text();
        for (const char* event : {"complete", "absent", "hostile"}) {
            const rabbit::Message m = Decode(ReadTestFile(dir + "events/" + event + ".json"));
            std::string out;
            ASSERT_TRUE(t->Execute(out, htmltemplate::ValueOf(m))) << name << " " << event;
            EXPECT_EQ(out, ReadTestFile(dir + "legacy/" + name + "-" + event + ".out")) << name << " " << event;
        }
    }
}

// The login event as templates see it, through the field declarations the
// JSON decoding reads: field and type names, optional parts that know their
// type, and the login id with its methods, printed as its text.
TEST(EventRecord, TemplatesSeeTheDeclaredFieldsAndTheIdsMethods) {
    const rabbit::Message full = Decode(R"({"type": "password", "agent": "A", "date": 1700000000, "isNew": true,
        "from": "203.0.113.9", "login": {"id": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "created_at": 10,
        "expires_at": 20, "max_age": 30, "context": {"k": "v"}, "domain": {"id": 3, "name": "example.org"},
        "user": {"id": 42, "name": "Zo\u00eb", "email": "zoe@example.org", "username": "zoe", "extension": "12"}},
        "status": {"id": "s1", "code": 401, "status": "denied", "detail": "bad password"}})");
    const rabbit::Message emptyId = Decode(R"({"login": {"id": ""}})");
    const rabbit::Message bare = Decode(R"({"login": {}})");
    const struct {
        const rabbit::Message* Data;
        const char* Template;
        const char* Want;  // output, or the whole error text
    } cases[] = {
        {&full, "{{.}}",
         "{password A 1700000000 true 203.0.113.9 {6ba7b8109dad11d180b400c04fd430c8 10 20 30 map[k:v] {3 example.org} "
         "{42 Zoë zoe@example.org zoe 12}} {s1 401 denied bad password}}"},
        {&full, "{{.Login.Id}} {{.Login.Id.String}} {{.Login.Id.IsZero}}",
         "6ba7b8109dad11d180b400c04fd430c8 6ba7b8109dad11d180b400c04fd430c8 false"},
        {&full, "<script>var id = {{.Login.Id}};</script>", "<script>var id = \"6ba7b8109dad11d180b400c04fd430c8\";</script>"},
        {&emptyId, "[{{.Login.Id}}] {{.Login.Id.IsZero}} [{{.Login.Id.String}}]", "[] true []"},
        {&bare, "{{.Login.Id}}|{{.Date}}|{{.Status}}", "&lt;nil&gt;|&lt;nil&gt;|&lt;nil&gt;"},
        {&bare, "{{.Login.Id.IsZero}}",
         "template: t.html:1: executing \"t.html\" at <.Login.Id.IsZero>: nil pointer evaluating UUID.IsZero"},
        {&bare, "{{.Status.Code}}", "template: t.html:1: executing \"t.html\" at <.Status.Code>: nil pointer evaluating Status.Code"},
        {&bare, "{{.Login.User.Email}}",
         "template: t.html:1: executing \"t.html\" at <.Login.User.Email>: nil pointer evaluating User.Email"},
        {&full, "{{.Login.Nope}}", "template: t.html:1: executing \"t.html\" at <.Login.Nope>: can't evaluate field Nope in type Login"},
        {&full, "{{.Login.Id.Nope}}",
         "template: t.html:1: executing \"t.html\" at <.Login.Id.Nope>: can't evaluate field Nope in type UUID"},
    };
    for (const auto& c : cases) {
        auto t = htmltemplate::Template::Parse("t.html", c.Template);
        ASSERT_TRUE(t) << t.error().Text();
        std::string out;
        auto st = t->Execute(out, htmltemplate::ValueOf(*c.Data));
        EXPECT_EQ(st ? out : st.error().Text(), c.Want) << c.Template;
    }
}

// The alert data (the event and `.Summary`) renders every template that does
// not name `.Summary` exactly as the bare event does: the legacy templates,
// the whole record printed, and the error texts, which name the same types.
TEST(AlertData, TemplatesThatDoNotNameTheSummaryRenderAsForTheEvent) {
    const std::string dir = std::string(LOGIN_ALERT_SOURCE_DIR) + "/tests/handler/testdata/";
    InZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    std::vector<std::pair<std::string, std::string>> sources;  // name, text
    for (const char* name : {"success", "wrongpass", "unidentified"})
        sources.emplace_back(std::string("legacy ") + name, ReadTestFile(dir + "legacy/" + name + ".html"));
    for (const char* text : {"{{.}}", "{{printf \"%v|%+v|%T\" . . .}}", "{{.Login}}|{{.Status}}", "{{.Status.Code}}",
                             "{{.Nope}}", "{{.Login.Nope}}", "{{range $k, $v := .}}{{end}}", "{{len .}}"})
        sources.emplace_back(text, text);

    std::vector<std::string> bodies{ReadTestFile(dir + "events/complete.json"), ReadTestFile(dir + "events/absent.json"),
                                    ReadTestFile(dir + "events/hostile.json")};
    for (const char* e : events) bodies.emplace_back(e);
    for (const auto& body : bodies) {
        const rabbit::Message event = Decode(body);
        model::AlertData alert;
        static_cast<rabbit::Message&>(alert) = event;
        for (const auto& [name, text] : sources) {
            auto t = htmltemplate::Template::Parse("t.html", text);
            ASSERT_TRUE(t) << name << ": " << t.error().Text();
            std::string bare;
            auto st = t->Execute(bare, htmltemplate::ValueOf(event));
            std::string withAlert;
            auto st2 = t->Execute(withAlert, htmltemplate::ValueOf(alert));
            EXPECT_EQ(st2 ? withAlert : st2.error().Text(), st ? bare : st.error().Text()) << name << " " << body;
        }
    }
}

// `.Summary` is absent for a single event, whatever the body says, and
// when set offers its counts and lists.
TEST(AlertData, SummaryIsAbsentForOneEventAndNeverFromTheBody) {
    const char* text =
        "{{if .Summary}}{{.Summary.Count}} {{.Summary.First}}-{{.Summary.Last}}"
        "{{range .Summary.Sources}} {{.From}}x{{.Count}}{{end}}{{range .Summary.Devices}} {{.Agent}}x{{.Count}}{{end}}"
        "{{else}}one{{end}}|{{with .Summary}}with{{end}}|{{.From}}";
    auto t = htmltemplate::Template::Parse("t.html", text);
    ASSERT_TRUE(t) << t.error().Text();

    model::AlertData forged;
    ASSERT_TRUE(rabbit::UnmarshalMessage(
        R"({"from": "203.0.113.5", "summary": {"count": 99}, "Summary": {"Count": 99}, "SUMMARY": 1})", forged));
    std::string out;
    ASSERT_TRUE(t->Execute(out, htmltemplate::ValueOf(forged)));
    EXPECT_EQ(out, "one||203.0.113.5");

    forged.Summary = model::Summary{.Count = 12,
                                    .First = 100,
                                    .Last = 160,
                                    .Sources = {{"203.0.113.5", 10}, {"<b>", 2}},
                                    .Devices = {{"curl", 12}}};
    out.clear();
    ASSERT_TRUE(t->Execute(out, htmltemplate::ValueOf(forged)));
    EXPECT_EQ(out, "12 100-160 203.0.113.5x10 &lt;b&gt;x2 curlx12|with|203.0.113.5");
}

}  // namespace
