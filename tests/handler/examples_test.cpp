// The login event in the handler's templates. The shipped example templates
// render every well-formed event shape; hostile field values come out inert
// and visibly marked, each value from the event in its own bidi-isolated
// element; the time is a date with its zone; the layout rules hold (inline
// styles only, no remote resources, long tokens wrap without splitting
// ordinary words), with the shared layout and the template functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "../htmltemplate/zone.hpp"
#include "events.hpp"
#include "base/utf8.hpp"
#include "htmltemplate/data.hpp"
#include "htmltemplate/detail/format.hpp"
#include "handler/locale.hpp"
#include "htmltemplate/template.hpp"
#include "model/alert_data.hpp"
#include "model/config.hpp"
#include "model/limits.hpp"
#include "model/rabbit/message.hpp"
#include "presentation/presentation.hpp"

namespace {

using testdata::InZone;
using testdata::ReadTestFile;
using handlertest::Decode;
using handlertest::events;

const char* const templates[] = {"success.html", "wrongpass.html", "unidentified.html"};

constexpr std::string_view hostile = R"J({"agent": "<script>alert(1)</script>", "from": "\"><img src=x onerror=alert(1)>",
    "type": "</td></tr></table><script>", "login": {"context": {"<b>k</b>": "<!-- -->"}, "domain": {"name": "<i>d</i>"},
    "user": {"id": 1, "name": "<svg onload=alert(1)>", "email": "a@b<script>", "username": "javascript:alert(1)"}},
    "status": {"status": "<u>", "detail": "'\u2028"}})J";

std::string templatePath(const char* name) { return std::string(LOGIN_ALERT_SOURCE_DIR) + "/examples/templates/" + name; }

// The shared layout of `path`'s extension, which the handler parses with it.
std::vector<std::string> layoutFor(const std::string& path) {
    return {templatePath(path.ends_with(".txt") ? "shared/layout.txt" : "shared/layout.html")};
}

// The functions the service adds to the language (device, place), without
// presentation settings.
const bool installed = [] { return presentation::Install(nullptr, false).has_value(); }();

// The shipped templates as the handler parses them for a reader in the
// default locale: with their shared layout and `msg` over the shipped
// catalogs.
base::Result<htmltemplate::ParsedTemplate> parseExample(const std::string& path) {
    static const handler::Localization english("", handler::DefaultPresentation(), nullptr,
                                               templatePath("locales"));
    return htmltemplate::ParsedTemplate::ParseFiles(path, layoutFor(path), model::MaxTemplateBytes,
                                                    &english.Functions());
}

// The subject of a kind's summary of `count` events for a reader of `tag`.
std::string summarySubject(const char* kind, std::string_view tag, int count) {
    const handler::Localization reader(tag, handler::DefaultPresentation(), nullptr, templatePath("locales"));
    const std::string path = templatePath((std::string(kind) + ".html").c_str());
    auto parsed = htmltemplate::ParsedTemplate::ParseFiles(path, layoutFor(path), model::MaxTemplateBytes,
                                                           &reader.Functions());
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().Text());
    if (!parsed) return {};
    model::AlertData data;
    data.Summary = model::Summary{.Count = count, .First = 1, .Last = 2};
    data.Locale = reader.Tag();
    std::string out;
    auto st = parsed->ExecuteText(out, htmltemplate::ValueOf(data), "subject");
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    return out;
}

// The page without the break opportunities the templates put into long
// values (<wbr> draws nothing).
std::string withoutBreaks(std::string text) {
    for (std::size_t at = text.find("<wbr>"); at != std::string::npos; at = text.find("<wbr>", at)) text.erase(at, 5);
    return text;
}

// The template data as the handler gives it: the event, with `summary`
// for a mail that stands for several.
model::AlertData dataOf(const rabbit::Message& m, std::optional<model::Summary> summary = std::nullopt) {
    model::AlertData data;
    static_cast<rabbit::Message&>(data) = m;
    data.Summary = std::move(summary);
    data.Locale = "en";
    return data;
}

// Renders as the handler does.
std::string render(const char* name, const rabbit::Message& m, std::optional<model::Summary> summary = std::nullopt) {
    EXPECT_TRUE(installed);
    auto parsed = parseExample(templatePath(name));
    auto t = parsed ? std::move(*parsed).Escape() : base::Result<htmltemplate::Template>(base::Fail(parsed.error()));
    EXPECT_TRUE(t) << name << ": " << (t ? "" : t.error().Text());
    std::string out;
    if (!t) return out;
    auto st = t->Execute(out, htmltemplate::ValueOf(dataOf(m, std::move(summary))));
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
        const std::string shown = withoutBreaks(out);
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
            EXPECT_NE(shown.find(marked), std::string::npos) << marked;
        EXPECT_NE(shown.find("<bdi>password[U&#43;0007][U&#43;001B][31m</bdi>"), std::string::npos);
    }
}

TEST(ExampleTemplates, TimeIsADateWithItsZone) {
    InZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const rabbit::Message dated = Decode(R"({"date": 1797390230, "login": {"user": {"id": 1}}})");
    const rabbit::Message summer = Decode(R"({"date": 1782000000})");
    const rabbit::Message undated = Decode(R"({"login": {"user": {"id": 1}}})");
    const rabbit::Message tokyo = Decode(R"({"date": 1797390230, "login": {"context": {"timezone": "Asia/Tokyo"}}})");
    for (const char* name : templates) {
        SCOPED_TRACE(name);
        // The zone once, by its abbreviation; the reader's own when the
        // event's context names one.
        EXPECT_NE(render(name, dated).find(">Wednesday, 16 December 2026, 04:03 CET</div>"), std::string::npos);
        EXPECT_NE(render(name, summer).find(">Sunday, 21 June 2026, 02:00 CEST</div>"), std::string::npos);
        EXPECT_NE(render(name, tokyo).find(">Wednesday, 16 December 2026, 12:03 JST</div>"), std::string::npos);
        const std::string out = render(name, undated);
        EXPECT_NE(out.find(">Not reported</span>"), std::string::npos);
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
        const auto city = out.find("<bdi>City</bdi></span>: <bdi>Oslo</bdi>");
        const auto asn = out.find("<bdi>ip_asn</bdi></span>: <bdi>");
        EXPECT_LT(heading, city);
        EXPECT_LT(city, asn);  // in byte order of the keys
        EXPECT_NE(out.find("<bdi>AS64500</bdi>"), std::string::npos);
        EXPECT_EQ(render(name, none).find("Additional details"), std::string::npos);
    }
}

// The definitions of a template file that sit on one line each
// ({{- define "NAME"}}BODY{{end -}}), by name, and the file without them.
struct Definitions {
    std::map<std::string, std::string> Bodies;
    std::string Rest;
};

Definitions definitions(const std::string& text) {
    Definitions d;
    const std::regex line(R"re(^\{\{- define "(\w+)"\}\}(.*)\{\{end -\}\}$)re");
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line)) {
            d.Bodies[m[1].str()] = m[2].str();
        } else {
            d.Rest += l + "\n";
        }
    }
    return d;
}

// Everything the light layout needs is inline, so that a client that drops
// <style> shows the same mail; the one <style> element, in the head, holds
// only the dark colours. Nothing is fetched from elsewhere, no width is
// fixed in pixels, and a value from the event reaches the page only through
// "short" or "long": visible first, then cut, each in a cell that lets long
// tokens wrap without splitting ordinary words.
TEST(ExampleTemplates, LightStylesInlineDarkModeAloneAndWordsStayWhole) {
    for (const char* name : templates) {
        SCOPED_TRACE(name);
        // The page is the shared layout with the kind's definitions.
        std::string text = ReadTestFile(templatePath("shared/layout.html")) + ReadTestFile(templatePath(name));
        // The one thing loaded from elsewhere is the operator's own logo,
        // and only when presentation.logoURL names it.
        const std::string logo = R"({{with .Presentation.LogoURL}}<img src="{{.}}")";
        ASSERT_NE(text.find(logo), std::string::npos);
        text.erase(text.find(logo), logo.size());
        for (const char* banned : {"break-all", "<link", "<script", "<img", "src=", "url(", "@import", "http:", "https:",
                                   "<b>"})
            EXPECT_EQ(text.find(banned), std::string::npos) << banned;
        // What is set in bold is the mail's own words, never a value.
        EXPECT_FALSE(std::regex_search(text, std::regex(R"(<strong>\{\{(?!msg "[a-z.]+"\}\}</strong>))")));
        const auto style = text.find("\n<style>\n");
        ASSERT_NE(style, std::string::npos);
        EXPECT_EQ(text.find("<style", style + 2), std::string::npos) << "a second <style>";
        EXPECT_LT(style, text.find("</head>"));
        const std::string css = text.substr(style + 8, text.find("</style>") - style - 8);
        EXPECT_TRUE(std::regex_match(css, std::regex(R"(\s*:root \{[^{}]*\}\s*@media \(prefers-color-scheme: dark\) \{(\s*\.[a-z]+ \{[^{}]*\})+\s*\}\s*)")))
            << css;
        EXPECT_FALSE(std::regex_search(text, std::regex(R"re(width="(?!100%"))re"))) << "a width attribute in pixels";
        EXPECT_FALSE(std::regex_search(text, std::regex(R"([^-]width:\s*[0-9])"))) << "a fixed width in a style";

        const Definitions d = definitions(text);
        for (const char* cutter : {"short", "long"}) {
            ASSERT_TRUE(d.Bodies.contains(cutter)) << cutter;
            EXPECT_TRUE(d.Bodies.at(cutter).starts_with("{{$all := visible .}}{{$cut := printf \"%.")) << d.Bodies.at(cutter);
        }
        // Every cell that shows an event value lets long tokens wrap.
        std::size_t values = 0;
        for (std::size_t at = d.Rest.find("<bdi>{{template"); at != std::string::npos; at = d.Rest.find("<bdi>{{template", at + 1)) {
            ++values;
            const std::size_t div = d.Rest.rfind("<div ", at);
            EXPECT_NE(d.Rest.substr(div, at - div).find("overflow-wrap:anywhere; word-break:normal;"), std::string::npos)
                << d.Rest.substr(div, at - div);
        }
        EXPECT_GE(values, 9u);
        // Every value the template prints goes through "short" or "long",
        // except the time, the status code, the login's id and a summary's
        // counts (numbers and hex digits), and the mail's own brand and
        // subject.
        const std::regex action(R"(\{\{(?!-? ?/\*)([^}]*)\}\})");
        for (auto it = std::sregex_iterator(d.Rest.begin(), d.Rest.end(), action); it != std::sregex_iterator(); ++it) {
            const std::string a = (*it)[1].str();
            const bool control = std::regex_search(a, std::regex(R"(^-?\s*(if|with|range|else|end|block|define)\b)"));
            if (control) continue;
            // Event texts and the device's summary are cut; the kind's own
            // parts ("lead", "advice", ...) are the mail's words; the
            // zone and the thresholds are set, not printed; a place's
            // summary is the database's words.
            const bool cut = std::regex_match(
                a, std::regex(R"re(template "(short|long)" (\.[A-Za-z.]+|\$key|\$value|\(device \.Agent\)\.Summary))re"));
            const bool own = std::regex_match(a, std::regex(R"re(template "[a-z ]+" [.$])re"));
            const bool zone = std::regex_match(a, std::regex(R"re(-?\$(zone|many) :?= .*)re"));
            // A catalog's message, with a count, a number or the brand as
            // its arguments, and a label.
            const bool message = std::regex_match(
                a, std::regex(R"re(msg "[a-zA-Z.]+"( "[a-z]+" (\.Count|[0-9]+|\(or \$?\.Presentation\.Brand "Corvana"\)))*)re")) ||
                std::regex_match(a, std::regex(R"re(template "label" "label\.[a-zA-Z]+")re"));
            EXPECT_TRUE(cut || own || zone || message || a.starts_with("date ") || a == ".Code" || a == ".Count" || a == "." || a == ".Locale" ||
                        a == ".Summary")
                << a;
        }
    }
}

const struct Kind {
    const char* Name;
    const char* Subject;
    std::vector<std::string> TopLabels;  // after "When" and "IP address", before "New device"
    const char* Summary;                 // the subject of a summary of 12 events
    const char* OneMore;                 // ... and of 1
    const char* Heading;                 // of the summary's own section, for 12
} kinds[] = {
    {"success", "New sign-in to your account", {}, "12 more sign-ins to your account", "1 more sign-in to your account",
     "All 12 sign-ins since our last alert"},
    {"wrongpass", "Failed sign-in attempt on your account", {}, "12 more failed sign-in attempts on your account",
     "1 more failed sign-in attempt on your account", "All 12 attempts since our last alert"},
    {"unidentified", "Failed sign-in attempt on an unknown account", {"Account given", "Username given"},
     "12 more failed sign-in attempts on unknown accounts", "1 more failed sign-in attempt on an unknown account",
     "All 12 attempts since our last alert"},
};

// The text part of a kind, executed as plain text.
std::string renderText(const std::string& path, const rabbit::Message& m,
                       std::optional<model::Summary> summary = std::nullopt) {
    auto t = parseExample(path);
    EXPECT_TRUE(t) << path << ": " << (t ? "" : t.error().Text());
    std::string out;
    if (!t) return out;
    auto st = t->ExecuteText(out, htmltemplate::ValueOf(dataOf(m, std::move(summary))));
    EXPECT_TRUE(st) << path << ": " << (st ? "" : st.error().Text());
    return out;
}

std::string textPath(const Kind& k) { return templatePath((std::string(k.Name) + ".txt").c_str()); }

// A text as the escaper writes it into HTML text where it holds a plus.
std::string unescapedPlus(std::string text) {
    for (std::size_t at = text.find('+'); at != std::string::npos; at = text.find('+', at)) text.replace(at, 1, "&#43;");
    return text;
}

// The characters the escaper writes as references, back as they were.
std::string unescape(std::string_view html) {
    std::string out;
    for (std::size_t i = 0; i < html.size();) {
        const std::size_t end = html[i] == '&' ? html.find(';', i) : std::string_view::npos;
        if (end == std::string_view::npos) {
            out += html[i++];
            continue;
        }
        const std::string_view ref = html.substr(i + 1, end - i - 1);
        if (ref == "lt") out += '<';
        else if (ref == "gt") out += '>';
        else if (ref == "amp") out += '&';
        else if (ref == "quot") out += '"';
        else if (ref.starts_with("#")) base::AppendRune(out, static_cast<char32_t>(std::stoul(std::string(ref.substr(1)))));
        else ADD_FAILURE() << "unknown reference &" << ref << ";";
        i = end + 1;
    }
    return out;
}

// The subject says what happened, in the mail's own words only (for a
// summary, with the count of the events it stands for, and nothing else of
// the data); the page's title and heading say the same.
TEST(ExampleTemplates, SubjectSaysWhatHappenedAndNothingOfTheEvent) {
    InZone zone("UTC0");
    const std::string dir = std::string(LOGIN_ALERT_SOURCE_DIR) + "/tests/handler/testdata/events/";
    const std::regex action(R"(\{\{([^}]*)\}\})");
    // A summary whose sources and devices are as hostile as an event.
    const model::Summary twelve{.Count = 12, .First = 1, .Last = 2, .Sources = {{"Bcc: x@evil.example\r\n", 12}},
                                .Devices = {{"\u202e<b>", 12}}};
    model::Summary one = twelve;
    one.Count = 1;
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.Name);
        const std::string file = std::string(k.Name) + ".html";
        auto parsed = parseExample(templatePath(file.c_str()));
        ASSERT_TRUE(parsed) << parsed.error().Text();
        auto t = std::move(*parsed).Escape();
        ASSERT_TRUE(t) << t.error().Text();
        ASSERT_TRUE(t->Defines("subject"));
        const std::string body = definitions(ReadTestFile(templatePath(file.c_str()))).Bodies["subject"];
        for (auto it = std::sregex_iterator(body.begin(), body.end(), action); it != std::sregex_iterator(); ++it) {
            const std::string a = (*it)[1].str();
            const bool message = std::regex_match(a, std::regex(R"re(msg "subject\.[a-z.]+"( "count" \.Count)?)re"));
            EXPECT_TRUE(message || a == "with .Summary" || a == "else" || a == "end")
                << "the subject names " << a;
        }
        for (const char* event : {"complete", "absent", "hostile"}) {
            const rabbit::Message m = Decode(ReadTestFile(dir + event + ".json"));
            for (const auto& [summary, want] : {std::pair{std::optional<model::Summary>(), k.Subject},
                                                std::pair{std::optional(twelve), k.Summary},
                                                std::pair{std::optional(one), k.OneMore}}) {
                std::string subject;
                ASSERT_TRUE(t->ExecuteText(subject, htmltemplate::ValueOf(dataOf(m, summary)), "subject")) << event;
                EXPECT_EQ(subject, want) << event;
                const std::string page = render(file.c_str(), m, summary);
                EXPECT_NE(page.find(fmt::format("<title>{}</title>", want)), std::string::npos) << want;
                EXPECT_NE(page.find(fmt::format(">{}</h1>", want)), std::string::npos) << want;
            }
        }
    }
}

// Read in five seconds: what happened, when, from which IP address (so
// named, never "From") and whether the device is new, in that order, before
// anything else of the event; the user agent lower, among the technical
// details, small and in monospace, where a sentence in it reads as what it
// is.
TEST(ExampleTemplates, FactsComeFirstAndTheRestIsTechnicalDetail) {
    InZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const char* const agent = "URGENT: your account is locked. Verify now at https://evil.example/verify";
    const std::string body = fmt::format(R"({{"type": "password", "agent": "{}", "date": 1797390230, "isNew": true,
        "from": "203.0.113.42", "login": {{"id": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "context": {{"city": "Oslo"}},
        "domain": {{"id": 3, "name": "corvana.example"}}, "user": {{"id": 42, "name": "Ada Lovelace",
        "email": "ada@corvana.example", "username": "ada", "extension": "204"}}}},
        "status": {{"id": "E-401", "code": 401, "status": "invalid_credentials", "detail": "password does not match"}}}})",
                                         agent);
    rabbit::Message m = Decode(body);
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.Name);
        const std::string out = withoutBreaks(render((std::string(k.Name) + ".html").c_str(), m));
        std::vector<std::string> order = {fmt::format(">{}</h1>", k.Subject), ">When</div>",
                                          ">Wednesday, 16 December 2026, 04:03 CET</div>", ">Device</div>",
                                          ">an unrecognised device</div>", ">IP address</div>",
                                          "<bdi>203.0.113.42</bdi>"};
        for (const auto& label : k.TopLabels) order.push_back(">" + label + "</div>");
        order.insert(order.end(), {">New device</div>", "<strong>Yes</strong>", ">Technical details</h2>",
                                   fmt::format("<bdi>{}</bdi>", agent), ">Additional details</h2>", "<bdi>Oslo</bdi>"});
        std::size_t last = 0;
        for (const auto& part : order) {
            const std::size_t at = out.find(part);
            ASSERT_NE(at, std::string::npos) << part;
            EXPECT_GT(at, last) << part << " is not where it belongs";
            last = at;
        }
        // Above the technical details the only values from the event are
        // the facts.
        const std::string top = out.substr(0, out.find(">Technical details</h2>"));
        std::size_t values = 0;
        for (std::size_t at = top.find("<bdi>"); at != std::string::npos; at = top.find("<bdi>", at + 1)) ++values;
        EXPECT_EQ(values, 1 + k.TopLabels.size());
        const std::size_t agentAt = out.find(fmt::format("<bdi>{}", agent));
        const std::string agentStyle = out.substr(out.rfind("<div ", agentAt), agentAt - out.rfind("<div ", agentAt));
        EXPECT_NE(agentStyle.find("monospace"), std::string::npos) << agentStyle;
        EXPECT_NE(agentStyle.find("font-size:12px"), std::string::npos) << agentStyle;
        EXPECT_EQ(out.find(">From</div>"), std::string::npos);

        m.IsNew = false;
        const std::string known = render((std::string(k.Name) + ".html").c_str(), m);
        m.IsNew = true;
        // Without the event saying so, no claim either way.
        EXPECT_EQ(known.find("<strong>Yes</strong>"), std::string::npos);
        EXPECT_EQ(known.find("New device"), std::string::npos);
        EXPECT_EQ(known.find(">No: "), std::string::npos);
    }
}

// Each value is cut to a length that suits it, counted in characters, so
// that a cut never splits one (1, 2, 3 and 4 bytes each, cut at every
// phase); "…" shows that something was cut. The HTML part and the text part
// cut alike.
TEST(ExampleTemplates, LongValuesAreCutBetweenCharacters) {
    const std::vector<std::string> pattern = {"a", "\u00e9", "\u6771", "\U0001F600"};
    const struct {
        const char* Field;  // JSON path written by `event`
        std::size_t Limit;
    } fields[] = {{"agent", 160}, {"from", 64}, {"username", 64}, {"context", 160}};
    for (const auto& f : fields) {
        for (std::size_t length : {f.Limit - 1, f.Limit, f.Limit + 1, f.Limit + 2, f.Limit + 3, f.Limit + 200}) {
            SCOPED_TRACE(fmt::format("{} of {} characters", f.Field, length));
            // The value starts with its field's name, so it can be found.
            std::string value = std::string(f.Field) + "=";
            std::string want = value;
            std::size_t chars = value.size();
            for (std::size_t i = 0; chars < length; ++i, ++chars) {
                value += pattern[i % 4];
                if (chars < f.Limit) want += pattern[i % 4];
            }
            if (length > f.Limit) want += "\u2026";
            const std::string quoted = "\"" + value + "\"";
            const std::string field = std::string(f.Field);
            const rabbit::Message m = Decode(fmt::format(
                R"({{"agent": {}, "from": {}, "login": {{"user": {{"id": 3, "username": {}}}, "context": {{"k": {}}}}}}})",
                field == "agent" ? quoted : "\"A\"", field == "from" ? quoted : "\"F\"",
                field == "username" ? quoted : "\"U\"", field == "context" ? quoted : "\"C\""));
            for (const Kind& k : kinds) {
                SCOPED_TRACE(k.Name);
                const std::string html = render((std::string(k.Name) + ".html").c_str(), m);
                const std::string text = renderText(textPath(k), m);
                for (const std::string* out : {&html, &text}) {
                    for (std::size_t i = 0; i < out->size();) {
                        char32_t r;
                        const std::size_t len = base::DecodeRune(*out, i, r);
                        ASSERT_NE(len, 0u) << "invalid UTF-8 at " << i;
                        ASSERT_NE(r, base::ReplacementChar) << "at " << i;
                        i += len;
                    }
                }
                const std::string shown = withoutBreaks(html);
                const std::size_t at = shown.find("<bdi>" + field + "=");
                ASSERT_NE(at, std::string::npos);
                EXPECT_EQ(shown.substr(at + 5, shown.find("</bdi>", at) - at - 5), want);
                const std::size_t line = text.find(field + "=");
                ASSERT_NE(line, std::string::npos);
                EXPECT_EQ(text.substr(line, text.find('\n', line) - line), want);
            }
        }
    }
}

// The operator's brand comes from the presentation settings, in the header
// and the footer of both parts; without them the mails say "Corvana", which
// is written once, in each layout's "brand" definition.
TEST(ExampleTemplates, TheBrandComesFromThePresentationSettings) {
    const rabbit::Message m = Decode(R"({"from": "192.0.2.1", "login": {"user": {"id": 1, "email": "ada@example.org"}}})");
    for (const char* layout : {"shared/layout.html", "shared/layout.txt"}) {
        const std::string source = ReadTestFile(templatePath(layout));
        EXPECT_NE(source.find(R"({{- define "brand"}}{{or .Presentation.Brand "Corvana"}}{{end -}})"), std::string::npos);
        // Wherever a sentence names the brand, the default is the same.
        std::size_t defaults = 0;
        for (std::size_t at = source.find("Corvana"); at != std::string::npos; at = source.find("Corvana", at + 1), ++defaults)
            EXPECT_EQ(source.substr(at - 21, 29), R"(.Presentation.Brand "Corvana")") << layout;
        EXPECT_GE(defaults, 1u);
    }
    auto config = model::DecodeConfig(R"({"presentation": {"brand": "Acme Identity"}})");
    ASSERT_TRUE(config);
    const model::Presentation* const choices[] = {nullptr, &*config->Presentation};
    for (const model::Presentation* settings : choices) {
        ASSERT_TRUE(presentation::Install(settings, false));
        const std::string brand = settings != nullptr ? "Acme Identity" : "Corvana";
        for (const Kind& k : kinds) {
            SCOPED_TRACE(std::string(k.Name) + " " + brand);
            for (const std::string& out : {render((std::string(k.Name) + ".html").c_str(), m), renderText(textPath(k), m)}) {
                std::size_t shown = 0;
                for (std::size_t at = out.find(brand); at != std::string::npos; at = out.find(brand, at + 1)) ++shown;
                EXPECT_EQ(shown, 2u) << "in the header and the footer";
                if (settings != nullptr) {
                    EXPECT_EQ(out.find("Corvana"), std::string::npos);
                }
            }
        }
    }
    ASSERT_TRUE(presentation::Install(nullptr, false));
}

// The text part, for readers without an HTML view: the same facts first,
// then every value the HTML part shows, visible as in the HTML part, each
// after its label at the end of its line; any well-formed event renders.
TEST(ExampleTemplates, TextPartShowsTheSameFacts) {
    InZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const std::string dir = std::string(LOGIN_ALERT_SOURCE_DIR) + "/tests/handler/testdata/events/";
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.Name);
        for (const char* body : events) {
            const std::string out = renderText(textPath(k), Decode(body));
            EXPECT_EQ(out.find("<nil>"), std::string::npos) << body;
        }
        std::string upper = k.Subject;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        for (const char* event : {"complete", "hostile"}) {
            SCOPED_TRACE(event);
            const rabbit::Message m = Decode(ReadTestFile(dir + event + ".json"));
            const std::string text = renderText(textPath(k), m);
            std::vector<std::string> order = {upper, "When:", "Wednesday, 16 December 2026, 04:03 CET\n", "Device:",
                                              "IP address:"};
            order.push_back(std::string(event) == "complete" ? "203.0.113.42\n" : "203.0.113.9[U+200B][U+200D][U+FEF\u2026\n");
            for (const auto& label : k.TopLabels) order.push_back(label + ":");
            order.insert(order.end(), {"New device:", "YES", "Technical details"});
            std::size_t last = 0;
            for (const auto& part : order) {
                const std::size_t at = text.find(part);
                ASSERT_NE(at, std::string::npos) << part;
                EXPECT_GT(at, last) << part << " is not where it belongs";
                last = at;
            }
            // No character a reader cannot see, but the line breaks.
            for (std::size_t i = 0; i < text.size();) {
                char32_t r;
                const std::size_t len = base::DecodeRune(text, i, r);
                ASSERT_NE(len, 0u) << "invalid UTF-8 at " << i;
                if (r != '\n') {
                    EXPECT_FALSE(htmltemplate::detail::IsHiddenRune(r)) << fmt::format("U+{:04X} at {}", static_cast<std::uint32_t>(r), i);
                }
                i += len;
            }
            // Every value of the HTML part, as a reader sees it there, ends a
            // line of the text part (the keys of the additional details start
            // theirs, as labels).
            const std::string html = withoutBreaks(render((std::string(k.Name) + ".html").c_str(), m));
            std::size_t values = 0;
            for (std::size_t at = html.find("<bdi>"); at != std::string::npos; at = html.find("<bdi>", at + 1)) {
                const std::string value = unescape(html.substr(at + 5, html.find("</bdi>", at) - at - 5));
                ++values;
                EXPECT_TRUE(text.find(value + "\n") != std::string::npos || text.find("\n" + value + ": ") != std::string::npos)
                    << value;
            }
            EXPECT_GE(values, 10u);
        }
    }
}

// A mail that stands for several events says how many (in its subject,
// heading and text part), when the first and the last were, and where they
// came from, in a section of its own after the latest event's facts: each
// source and device visible, cut and isolated like any event value, most
// frequent first, with its count before it; the text part shows the same.
// A summary of one event says so; a mail about one event says none of it.
TEST(ExampleTemplates, ASummarySaysHowManyWhenAndFromWhere) {
    InZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const rabbit::Message m = Decode(events[6]);
    const std::string longSource = "2001:db8::" + std::string(70, 'f');
    const std::string longDevice = "Mozilla/5.0 " + std::string(200, 'x');
    const model::Summary summary{.Count = 12,
                                 .First = 1797390230,
                                 .Last = 1797390290,
                                 .Sources = {{"203.0.113.9\u202e", 10}, {"198.51.100.1", 1}, {longSource, 1}},
                                 .Devices = {{"curl/8.1\u200b", 11}, {longDevice, 1}}};
    const std::string first = "Wednesday, 16 December 2026, 04:03 CET";
    const std::string last = "Wednesday, 16 December 2026, 04:04 CET";
    const std::string cutSource = longSource.substr(0, 64) + "\u2026";
    const std::string cutDevice = longDevice.substr(0, 160) + "\u2026";
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.Name);
        const std::string name = std::string(k.Name) + ".html";
        const std::string html = withoutBreaks(render(name.c_str(), m, summary));
        const std::string text = renderText(textPath(k), m, summary);

        // The HTML part: the summary's section between the latest event's
        // facts and the advice, its values in order.
        std::vector<std::string> order = {fmt::format(">{}</h1>", k.Summary), "12 more", ">New device</div>",
                                          fmt::format(">{}</h2>", k.Heading), ">First</div>",
                                          ">" + unescapedPlus(first) + "</div>", ">Last</div>",
                                          ">" + unescapedPlus(last) + "</div>",
                                          ">10 \u00d7 <bdi>203.0.113.9[U&#43;202E]</bdi></div>",
                                          ">1 \u00d7 <bdi>198.51.100.1</bdi></div>",
                                          ">1 \u00d7 <bdi>" + cutSource + "</bdi></div>",
                                          // Each device in words, then its agent as sent.
                                          ">11 \u00d7 curl 8</div>", "<bdi>curl/8.1[U&#43;200B]</bdi></div>",
                                          ">1 \u00d7 ", "<bdi>" + cutDevice + "</bdi></div>",
                                          ">Technical details</h2>"};
        std::size_t at = 0;
        for (const auto& part : order) {
            const std::size_t found = html.find(part, at);
            ASSERT_NE(found, std::string::npos) << part << " is missing or out of order";
            at = found;
        }
        // The text part: the same, each value ending its line.
        std::string upper = k.Summary;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        order = {upper + "\n", "12 more", "New device:", std::string(k.Heading) + "\n", "First:", first + "\n", "Last:",
                 last + "\n", "  10 \u00d7 203.0.113.9[U+202E]\n", "  1 \u00d7 198.51.100.1\n",
                 "  1 \u00d7 " + cutSource + "\n", "  11 \u00d7 curl 8\n", "curl/8.1[U+200B]\n", "  1 \u00d7 ",
                 cutDevice + "\n",
                 "Technical details"};
        at = 0;
        for (const auto& part : order) {
            const std::size_t found = text.find(part, at);
            ASSERT_NE(found, std::string::npos) << part << " is missing or out of order:\n" << text;
            at = found;
        }
        for (const std::string* out : {&html, &text}) {
            for (std::size_t i = 0; i < out->size();) {
                char32_t r;
                const std::size_t len = base::DecodeRune(*out, i, r);
                ASSERT_NE(len, 0u) << "invalid UTF-8 at " << i;
                if (r != '\n') {
                    EXPECT_FALSE(htmltemplate::detail::IsHiddenRune(r)) << fmt::format("U+{:04X} at {}", static_cast<std::uint32_t>(r), i);
                }
                i += len;
            }
        }

        // One more event: singular, and no empty lists.
        model::Summary one = summary;
        one.Count = 1;
        one.Sources.clear();
        one.Devices.clear();
        const std::string single = render(name.c_str(), m, one);
        EXPECT_NE(single.find(fmt::format(">{}</h1>", k.OneMore)), std::string::npos);
        EXPECT_NE(single.find("since our last alert</h2>"), std::string::npos);
        EXPECT_EQ(single.find("All 1 "), std::string::npos);
        EXPECT_EQ(single.find("most frequent first"), std::string::npos);
        EXPECT_EQ(renderText(textPath(k), m, one).find("most frequent first"), std::string::npos);

        // One event: nothing of a summary.
        for (const std::string& plain : {render(name.c_str(), m), renderText(textPath(k), m)}) {
            EXPECT_EQ(plain.find(" more "), std::string::npos);
            EXPECT_EQ(plain.find("since our last alert"), std::string::npos);
            EXPECT_EQ(plain.find("First"), std::string::npos);
        }
    }
}

}  // namespace

// A summary's count takes the plural form of the reader's language.
TEST(ExampleTemplates, ASummaryCountsInTheReadersLanguage) {
    struct Case {
        const char* Kind;
        const char* Tag;
        int Count;
        const char* Subject;
    };
    const Case cases[] = {
        {"wrongpass", "de", 1, "1 weiterer fehlgeschlagener Anmeldeversuch bei Ihrem Konto"},
        {"wrongpass", "de-AT", 2, "2 weitere fehlgeschlagene Anmeldeversuche bei Ihrem Konto"},
        {"success", "de", 1, "1 weitere Anmeldung bei Ihrem Konto"},
        {"success", "de", 12, "12 weitere Anmeldungen bei Ihrem Konto"},
        {"wrongpass", "fr", 1, "1 autre tentative de connexion échouée sur votre compte"},
        // French counts 0 and 1 alike.
        {"wrongpass", "fr", 0, "0 autre tentative de connexion échouée sur votre compte"},
        {"wrongpass", "fr", 2, "2 autres tentatives de connexion échouées sur votre compte"},
        {"wrongpass", "en", 1, "1 more failed sign-in attempt on your account"},
        {"wrongpass", "en", 1000, "1,000 more failed sign-in attempts on your account"},
        {"wrongpass", "de", 1000, "1.000 weitere fehlgeschlagene Anmeldeversuche bei Ihrem Konto"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.Kind, c.Tag, c.Count));
        EXPECT_EQ(summarySubject(c.Kind, c.Tag, c.Count), c.Subject);
    }
}
