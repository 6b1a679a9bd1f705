// The shipped example templates render every well-formed event shape, and
// hostile field values come out inert.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using namespace testdata;

// Parses the example templates from the source tree and executes them on events decoded from JSON.
// The first test crosses the three templates with seven events, 21 renderings, and checks that
// each gives a whole page. The second renders one event full of markup and searches the pages for
// tags that got through unescaped.
const char* const templates[] = {"success.html", "wrongpass.html", "unidentified.html"};

// The events grow from nothing to fully filled, so that a nested record is met as missing, as
// null, as empty and as complete.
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

TEST(ExampleTemplates, RenderEveryEventShape) {
    for (const char* name : templates) {
        auto t = htmltemplate::Template::ParseFile(std::string(LOGIN_ALERT_SOURCE_DIR) + "/examples/templates/" + name);
        // A failed parse has to stop the test, since t is dereferenced below.
        ASSERT_TRUE(t) << name << ": " << t.error().Text();
        for (const char* body : events) {
            const rabbit::Message m = Decode(body);
            std::string out;
            auto st = t->Execute(out, model::TemplateData(m));
            EXPECT_TRUE(st) << name << " / " << body << ": " << (st ? "" : st.error().Text());
            EXPECT_TRUE(out.starts_with("<!DOCTYPE html>")) << name;
            EXPECT_TRUE(out.ends_with("</html>\n")) << name;
            // An absent value printed without a guard comes out as this escaped <nil>, so a
            // template that forgets its check fails here.
            EXPECT_EQ(out.find("&lt;nil&gt;"), std::string::npos) << name << " / " << body;
        }
    }
}

TEST(ExampleTemplates, HostileValuesAreInert) {
    const rabbit::Message m = Decode(hostile);
    for (const char* name : templates) {
        auto t = htmltemplate::Template::ParseFile(std::string(LOGIN_ALERT_SOURCE_DIR) + "/examples/templates/" + name);
        ASSERT_TRUE(t) << name;
        std::string out;
        ASSERT_TRUE(t->Execute(out, model::TemplateData(m))) << name;
        // The letter after <b> and <i> belongs to the field value, so a template may use those
        // tags itself.
        for (const char* bad : {"<script", "<img", "<svg", "<b>k", "<i>d", "<u>", "<!--"})
            EXPECT_EQ(out.find(bad), std::string::npos) << name << " contains " << bad;
    }
}

}  // namespace
