// The login event in the handler's templates. The shipped example templates
// render every well-formed event shape; hostile field values come out inert
// and visibly marked, each value from the event in its own bidi-isolated
// element; the time is a date with its zone; the layout rules hold (inline
// styles only, no remote resources, long tokens wrap without splitting
// ordinary words). The templates shipped before date and visible render as
// they did, and templates see the event record as it declares itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>

#include <fmt/format.h>

#include "../htmltemplate/zone.hpp"
#include "base/utf8.hpp"
#include "htmltemplate/data.hpp"
#include "htmltemplate/detail/format.hpp"
#include "htmltemplate/template.hpp"
#include "model/alert.hpp"
#include "model/rabbit/message.hpp"

namespace {

using testdata::InZone;
using testdata::ReadTestFile;

rabbit::Message Decode(std::string_view json) {
    rabbit::Message m;
    auto st = rabbit::UnmarshalMessage(json, m);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
    return m;
}

const char* const templates[] = {"success.html", "wrongpass.html", "unidentified.html"};

const char* const events[] = {
    "null",
    "{}",
    R"({"login": null, "status": null, "date": null})",
    R"({"login": {}})",
    R"({"login": {"id": "", "user": {}, "domain": {}, "context": {}}})",
    R"({"login": {"user": {"id": 0}}, "status": {}})",
    R"({"type": "password", "agent": "Firefox", "from": "198.51.100.7", "isNew": true, "date": 1700000000,
        "login": {"id": "0123456789abcdef0123456789abcdef", "context": {"city": "Oslo", "country": "NO"},
                  "domain": {"id": 1, "name": "example.org"},
                  "user": {"id": 9, "name": "Ada", "email": "ada@example.org", "username": "ada", "extension": "7"}},
        "status": {"id": "x", "code": 401, "status": "denied", "detail": "bad password"}})",
};

constexpr std::string_view hostile = R"J({"agent": "<script>alert(1)</script>", "from": "\"><img src=x onerror=alert(1)>",
    "type": "</td></tr></table><script>", "login": {"context": {"<b>k</b>": "<!-- -->"}, "domain": {"name": "<i>d</i>"},
    "user": {"id": 1, "name": "<svg onload=alert(1)>", "email": "a@b<script>", "username": "javascript:alert(1)"}},
    "status": {"status": "<u>", "detail": "'\u2028"}})J";

std::string templatePath(const char* name) { return std::string(LOGIN_ALERT_SOURCE_DIR) + "/examples/templates/" + name; }

// Renders as the handler does: the event as alert data, with `summary`
// when given.
std::string render(const char* name, const rabbit::Message& m, std::optional<model::Summary> summary = std::nullopt) {
    auto t = htmltemplate::Template::ParseFile(templatePath(name));
    EXPECT_TRUE(t) << name << ": " << (t ? "" : t.error().Text());
    std::string out;
    if (!t) return out;
    model::Alert alert;
    static_cast<rabbit::Message&>(alert) = m;
    alert.Summary = std::move(summary);
    auto st = t->Execute(out, htmltemplate::ValueOf(alert));
    EXPECT_TRUE(st) << name << ": " << (st ? "" : st.error().Text());
    return out;
}

TEST(ExampleTemplates, RenderEveryEventShape) {
    InZone zone("UTC0");
    for (const char* name : templates) {
        for (const char* body : events) {
            SCOPED_TRACE(std::string(name) + " / " + body);
            const std::string out = render(name, Decode(body));
            EXPECT_TRUE(out.starts_with("<!DOCTYPE html>"));
            EXPECT_TRUE(out.ends_with("</html>\n"));
            EXPECT_EQ(out.find("&lt;nil&gt;"), std::string::npos);
            // Optional parts that are absent or empty leave nothing behind.
            EXPECT_EQ(out.find("<bdi></bdi>"), std::string::npos);
            EXPECT_EQ(out.find("\"></div>"), std::string::npos);
        }
    }
}

TEST(ExampleTemplates, HostileValuesAreInert) {
    const rabbit::Message m = Decode(hostile);
    for (const char* name : templates) {
        const std::string out = render(name, m);
        for (const char* bad : {"<script", "<img", "<svg", "<b>k", "<i>d", "<u>", "<!--"})
            EXPECT_EQ(out.find(bad), std::string::npos) << name << " contains " << bad;
    }
}

// Every text of the event ends in U+202E; each must come out marked, whole,
// inside its own <bdi>, and only the fields each kind of mail shows.
TEST(ExampleTemplates, EveryEventValueIsVisibleAndIsolated) {
    const rabbit::Message m = Decode(R"({"type": "v-type\u202e", "agent": "v-agent\u202e", "from": "v-from\u202e",
        "date": 1, "isNew": true, "login": {"context": {"v-key\u202e": "v-value\u202e"},
        "domain": {"name": "v-domain\u202e"}, "user": {"id": 5, "name": "v-name\u202e", "email": "v-email\u202e",
        "username": "v-username\u202e", "extension": "v-extension\u202e"}},
        "status": {"id": "v-id\u202e", "code": 7, "status": "v-status\u202e", "detail": "v-detail\u202e"}})");
    const std::vector<std::string> common = {"agent", "domain", "email", "extension", "from", "key", "type", "username", "value"};
    const struct {
        const char* Name;
        std::vector<std::string> Shown;
    } cases[] = {
        {"success.html", {"name"}},
        {"wrongpass.html", {"detail", "name", "status"}},
        {"unidentified.html", {"detail", "status"}},
    };
    const std::regex value("v-[a-z]+");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string out = render(c.Name, m);
        std::vector<std::string> want = common;
        want.insert(want.end(), c.Shown.begin(), c.Shown.end());
        std::sort(want.begin(), want.end());
        std::vector<std::string> shown;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), value); it != std::sregex_iterator(); ++it) {
            const std::string field = it->str().substr(2);
            shown.push_back(field);
            const auto at = static_cast<std::size_t>(it->position());
            EXPECT_EQ(out.substr(at - 5, 5), "<bdi>") << field;
            EXPECT_EQ(out.substr(at + it->length(), 15), "[U&#43;202E]</b") << field;
        }
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, want);
        // Never bold inside a sentence: what is strong is the mail's own text.
        for (std::size_t at = out.find("<strong>"); at != std::string::npos; at = out.find("<strong>", at + 1))
            EXPECT_EQ(out.substr(at, out.find("</strong>", at) - at).find("<bdi>"), std::string::npos);
        EXPECT_EQ(out.find("<b>"), std::string::npos);
    }
}

TEST(ExampleTemplates, HostileTextIsShownAsWhatItIs) {
    const rabbit::Message m = Decode(ReadTestFile(std::string(LOGIN_ALERT_SOURCE_DIR) + "/tests/handler/testdata/events/hostile.json"));
    for (const char* name : templates) {
        SCOPED_TRACE(name);
        const std::string out = render(name, m);
        // No character a reader cannot see is left, but the template's own line breaks.
        for (std::size_t i = 0; i < out.size();) {
            char32_t r;
            const std::size_t len = base::DecodeRune(out, i, r);
            ASSERT_NE(len, 0u) << "invalid UTF-8 at " << i;
            if (r != '\n') {
                EXPECT_FALSE(htmltemplate::detail::IsHiddenRune(r)) << fmt::format("U+{:04X} at {}", static_cast<std::uint32_t>(r), i);
            }
            i += len;
        }
        for (const char* marked : {"<bdi>[U&#43;202E]nimda</bdi>", "Invoice_[U&#43;202E]gnp.exe</bdi>",
                                   "<bdi>adm[U&#43;200B]in@corvana.example</bdi>",
                                   "<bdi>[U&#43;2066]204[U&#43;2069]</bdi>",
                                   "<bdi>corvana.example[U&#43;2067]evil[U&#43;2069]</bdi>",
                                   "<bdi>[U&#43;202E]key</bdi>", "<bdi>\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0</bdi>"})
            EXPECT_NE(out.find(marked), std::string::npos) << marked;
        EXPECT_NE(out.find("<bdi>password[U&#43;0007][U&#43;001B][31m</bdi>"), std::string::npos);
    }
}

TEST(ExampleTemplates, TimeIsADateWithItsZone) {
    InZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const rabbit::Message dated = Decode(R"({"date": 1797390230, "login": {"user": {"id": 1}}})");
    const rabbit::Message summer = Decode(R"({"date": 1782000000})");
    const rabbit::Message undated = Decode(R"({"login": {"user": {"id": 1}}})");
    for (const char* name : templates) {
        SCOPED_TRACE(name);
        EXPECT_NE(render(name, dated).find(">Wednesday, 16 December 2026, 04:03:50 CET (UTC&#43;01:00)</div>"),
                  std::string::npos);
        EXPECT_NE(render(name, summer).find(">Sunday, 21 June 2026, 02:00:00 CEST (UTC&#43;02:00)</div>"),
                  std::string::npos);
        const std::string out = render(name, undated);
        EXPECT_NE(out.find(">Not reported with this sign-in</span>"), std::string::npos);
        EXPECT_EQ(out.find("Unix"), std::string::npos);
    }
}

TEST(ExampleTemplates, ContextHasANeutralHeadingAndItsKeysAsGiven) {
    const rabbit::Message m = Decode(R"({"login": {"context": {"ip_asn": "AS64500", "City": "Oslo"}}})");
    const rabbit::Message none = Decode(R"({"login": {"context": {}}})");
    for (const char* name : templates) {
        SCOPED_TRACE(name);
        const std::string out = render(name, m);
        const auto heading = out.find(">Additional details</h2>");
        ASSERT_NE(heading, std::string::npos);
        const auto city = out.find("<bdi>City</bdi></div><div");
        const auto asn = out.find("<bdi>ip_asn</bdi></div><div");
        EXPECT_LT(heading, city);
        EXPECT_LT(city, asn);  // in byte order of the keys
        EXPECT_NE(out.find("<bdi>AS64500</bdi>"), std::string::npos);
        EXPECT_EQ(render(name, none).find("Additional details"), std::string::npos);
    }
}

TEST(ExampleTemplates, InlineStylesOnlyAndWordsStayWhole) {
    for (const char* name : templates) {
        SCOPED_TRACE(name);
        const std::string text = ReadTestFile(templatePath(name));
        for (const char* banned : {"break-all", "<style", "<link", "<script", "<img", "src=", "url(", "@import",
                                   "http:", "https:", "<strong>{{", "<b>"})
            EXPECT_EQ(text.find(banned), std::string::npos) << banned;
        // Every cell that shows an event value lets long tokens wrap.
        std::size_t values = 0;
        for (std::size_t at = text.find("<bdi>{{visible"); at != std::string::npos; at = text.find("<bdi>{{visible", at + 1)) {
            ++values;
            const std::size_t div = text.rfind("<div style=\"", at);
            EXPECT_NE(text.substr(div, at - div).find("overflow-wrap:anywhere; word-break:normal;"), std::string::npos)
                << text.substr(div, at - div);
        }
        EXPECT_GE(values, 9u);
        // Every value the template prints goes through visible, except the
        // time, the status code, the login's id and a summary's counts
        // (numbers and hex digits).
        const std::regex action(R"(\{\{(?!-? ?/\*)([^}]*)\}\})");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), action); it != std::sregex_iterator(); ++it) {
            const std::string a = (*it)[1].str();
            const bool control = std::regex_search(a, std::regex(R"(^-?\s*(if|with|range|else|end|define|template|block)\b)"));
            if (control) continue;
            EXPECT_TRUE(a.starts_with("visible ") || a.starts_with("date ") || a == ".Code" || a == ".Count" || a == ".") << a;
        }
    }
}

// A mail that stands for several events says how many, when the first and
// the last were, and where they came from, each source and device visible
// and isolated like any event value; a mail about one event says none of it.
TEST(ExampleTemplates, ASummarySaysHowManyWhenAndFromWhere) {
    InZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const rabbit::Message m = Decode(events[6]);
    const model::Summary summary{.Count = 12,
                                 .First = 1797390230,
                                 .Last = 1797390290,
                                 .Sources = {{"203.0.113.9\u202e", 10}, {"198.51.100.1", 2}},
                                 .Devices = {{"curl/8.1", 12}}};
    const struct {
        const char* Name;
        const char* Heading;
        const char* Single;  // the heading for one more
    } cases[] = {
        {"wrongpass.html", "12 more failed sign-in attempts on your account", "1 more failed sign-in attempt on your account"},
        {"success.html", "12 more sign-ins to your account", "1 more sign-in to your account"},
        {"unidentified.html", "12 more failed sign-ins for unknown accounts", "1 more failed sign-in for unknown accounts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string out = render(c.Name, m, summary);
        EXPECT_NE(out.find(std::string(">") + c.Heading + "</h1>"), std::string::npos);
        EXPECT_NE(out.find("12 more"), std::string::npos);
        EXPECT_NE(out.find("Wednesday, 16 December 2026, 04:03:50 CET (UTC&#43;01:00)"), std::string::npos);
        EXPECT_NE(out.find("Wednesday, 16 December 2026, 04:04:50 CET (UTC&#43;01:00)"), std::string::npos);
        EXPECT_NE(out.find("<bdi>203.0.113.9[U&#43;202E]</bdi> (10)"), std::string::npos);
        EXPECT_NE(out.find("<bdi>198.51.100.1</bdi> (2)"), std::string::npos);
        EXPECT_NE(out.find("<bdi>curl/8.1</bdi> (12)"), std::string::npos);
        EXPECT_LT(out.find("203.0.113.9"), out.find("198.51.100.1"));

        model::Summary one = summary;
        one.Count = 1;
        one.Sources.clear();
        one.Devices.clear();
        const std::string single = render(c.Name, m, one);
        EXPECT_NE(single.find(std::string(">") + c.Single + "</h1>"), std::string::npos);
        EXPECT_EQ(single.find("most frequent first"), std::string::npos);  // no empty lists

        const std::string plain = render(c.Name, m);
        EXPECT_EQ(plain.find(" more "), std::string::npos);
        EXPECT_EQ(plain.find("First of these"), std::string::npos);
    }
}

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
        model::Alert alert;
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

    model::Alert forged;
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
