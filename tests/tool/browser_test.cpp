// The shipped templates in a real browser: every template rendered with
// every built-in sample by `login-alert-tool render --png` (screenshots at
// 375 and 800 pixels kept in the build tree, browser-preview/), then each
// page loaded in headless Chromium at a phone's width with scripts on: it
// does not scroll sideways, no template action is left, no script runs, and
// the hostile sample's invisible and reordering characters are shown as
// [U+XXXX] once the templates pass event text through `visible`. Then each
// page in light and in dark, with its styles and with every style removed
// (as a client that strips CSS shows it): it stays within a phone's width,
// the facts come first and can be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "run.hpp"
#include "tool/browser.hpp"

namespace {

using tooltest::Exec;
using tooltest::Tool;

const std::string previews = LOGIN_ALERT_BINARY_DIR "/browser-preview";

bool RequireServices() {
    const char* v = std::getenv("LOGIN_ALERT_REQUIRE_SERVICES");
    return v != nullptr && std::string(v) == "1";
}

// Everything the test reads from one page, as one JSON array of strings
// and numbers: scroll width, viewport width, script elements, elements
// with an event handler attribute, javascript: links, the page's text.
constexpr std::string_view probe = R"JS(JSON.stringify((() => {
  const all = Array.from(document.querySelectorAll('*'));
  const handlers = all.filter(e => Array.from(e.attributes).some(a => a.name.toLowerCase().startsWith('on'))).length;
  const links = all.filter(e => ['href', 'src', 'action', 'formaction'].some(n =>
      (e.getAttribute(n) || '').trim().toLowerCase().startsWith('javascript:'))).length;
  return [document.documentElement.scrollWidth, window.innerWidth,
          document.querySelectorAll('script').length, handlers, links,
          document.documentElement.outerHTML.includes('{{') ? 1 : 0];
})()))JS";

// Characters a reader can't see or that reorder text.
bool Hidden(char32_t c) {
    return (c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7F && c <= 0x9F) || c == 0xAD ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF || c == 0x2028 || c == 0x2029;
}

// The code points of UTF-8 text that `Hidden` holds.
std::vector<char32_t> HiddenIn(const std::string& text) {
    std::vector<char32_t> found;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : b & (0x7F >> n);
        for (int k = 1; k < n && i + static_cast<std::size_t>(k) < text.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
        if (Hidden(c)) found.push_back(c);
        i += static_cast<std::size_t>(n);
    }
    return found;
}

TEST(ShippedTemplatesInChromium, EveryTemplateAndSample) {
    const auto program = browser::Find();
    if (!program) {
        if (RequireServices()) {
            FAIL() << "chromium is not installed (scripts/setup installs it)";
        }
        GTEST_SKIP() << "chromium is not installed";
    }
    std::filesystem::remove_all(previews);
    const auto rendered = Exec(Tool, {"render", "--png", "--out", previews, tooltest::Examples}, "/", std::chrono::seconds(240));
    ASSERT_EQ(rendered.Status, 0) << rendered.Out << rendered.Err;
    std::vector<std::string> pages;
    std::size_t shots = 0;
    std::size_t subjects = 0;
    std::size_t texts = 0;
    for (const auto& path : tooltest::Lines(rendered.Out)) {
        if (path.ends_with(".html")) pages.push_back(path);
        if (path.ends_with(".subject.txt")) ++subjects;
        else if (path.ends_with(".txt")) ++texts;
        if (path.ends_with(".png")) {
            ++shots;
            EXPECT_GT(std::filesystem::file_size(path), 1000u) << path;
        }
    }
    // Every kind and sample in English, and the reader's kinds (success,
    // wrongpass) in German and French too.
    ASSERT_EQ(pages.size(), 12u + 2 * 8u) << rendered.Out;
    EXPECT_EQ(shots, 2 * pages.size()) << "each page photographed at 375 and 800 pixels";
    EXPECT_EQ(subjects, pages.size()) << "each page's subject beside it";
    EXPECT_EQ(texts, pages.size()) << "each page's text part beside it";

    auto chromium = browser::Chromium::Start(*program);
    ASSERT_TRUE(chromium) << chromium.error().Text();
    ASSERT_TRUE((*chromium)->Viewport(375, 800));

    // A page with every fault the probe looks for, so that the probe is
    // seen to find them.
    const std::string control = previews + "/control.html";
    {
        std::ofstream(control) << "<!DOCTYPE html><html><body><div style=\"width:1000px\">wide {{.Agent}}</div>"
                                  "<p>\u202Enimda</p><script>alert('control')</script></body></html>\n";
    }
    ASSERT_TRUE((*chromium)->Open(browser::FileURL(control)));
    auto faults = (*chromium)->Evaluate(probe);
    ASSERT_TRUE(faults) << faults.error().Text();
    EXPECT_EQ(*faults, "[1008,375,1,0,0,1]");  // 1000 px and the body's margins
    EXPECT_EQ((*chromium)->Dialogs(), std::vector<std::string>{"control"});
    auto controlText = (*chromium)->Evaluate("document.body.innerText");
    ASSERT_TRUE(controlText);
    EXPECT_EQ(HiddenIn(*controlText), std::vector<char32_t>{0x202E});

    for (const auto& page : pages) {
        SCOPED_TRACE(page);
        const std::string name = std::filesystem::path(page).stem().string();
        ASSERT_TRUE((*chromium)->Open(browser::FileURL(page)));
        auto measured = (*chromium)->Evaluate(probe);
        ASSERT_TRUE(measured) << measured.error().Text();
        long scrollWidth = 0, viewport = 0, scripts = 0, handlers = 0, links = 0, actions = 0;
        ASSERT_EQ(std::sscanf(measured->c_str(), "[%ld,%ld,%ld,%ld,%ld,%ld]", &scrollWidth, &viewport, &scripts,
                              &handlers, &links, &actions),
                  6)
            << *measured;
        EXPECT_EQ(viewport, 375);
        EXPECT_LE(scrollWidth, viewport) << "the page scrolls sideways at 375 px";
        EXPECT_EQ(actions, 0) << "a template action is left in the page";
        EXPECT_EQ(scripts, 0);
        EXPECT_EQ(handlers, 0);
        EXPECT_EQ(links, 0);
        EXPECT_TRUE((*chromium)->Dialogs().empty()) << "a script ran: " << (*chromium)->Dialogs().front();

        if (!name.ends_with("-hostile")) continue;
        const std::string kind = name.substr(0, name.size() - 8);
        const std::string source = tooltest::Slurp(tooltest::Examples + "/templates/" + kind + ".html");
        // Only templates that pass event text through `visible` show these
        // characters as [U+XXXX]; the shipped ones do once they use it.
        if (source.find("visible") == std::string::npos) continue;
        auto text = (*chromium)->Evaluate("document.body.innerText");
        ASSERT_TRUE(text) << text.error().Text();
        EXPECT_TRUE(HiddenIn(*text).empty()) << "an invisible or reordering character reached the page";
        EXPECT_NE(text->find("[U+202E]"), std::string::npos) << "no event text was shown as [U+XXXX]";
    }
}

// What the second test reads from one page, after removing every style
// when STRIP is true: scroll width; the page's text; where the bottom of
// the "IP address" fact is; the lowest contrast ratio (WCAG) between a
// text and the background behind it, 0 when no element has a background;
// the relative luminance of the body's text colour.
constexpr std::string_view reading = R"JS(JSON.stringify((() => {
  if (STRIP) {
    document.querySelectorAll('style').forEach(e => e.remove());
    document.querySelectorAll('[style]').forEach(e => e.removeAttribute('style'));
  }
  const lum = c => {
    const [r, g, b] = c.match(/[\d.]+/g).map(Number).slice(0, 3).map(v => {
      v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const behind = e => {
    for (; e; e = e.parentElement) {
      const c = getComputedStyle(e).backgroundColor;
      if (c !== 'transparent' && !/, 0\)$/.test(c)) return c;
    }
    return null;
  };
  let worst = Infinity;
  for (const e of document.body.querySelectorAll('*')) {
    if (!Array.from(e.childNodes).some(n => n.nodeType === 3 && n.textContent.trim())) continue;
    const b = behind(e);
    if (!b) { worst = 0; break; }
    const l1 = lum(getComputedStyle(e).color), l2 = lum(b);
    worst = Math.min(worst, (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05));
  }
  const label = Array.from(document.querySelectorAll('div')).find(e => e.textContent.trim() === 'IP address');
  const fact = label ? label.parentElement.getBoundingClientRect().bottom : -1;
  return [document.documentElement.scrollWidth, document.body.innerText, Math.round(fact), Math.round(worst * 100) / 100,
          Math.round(lum(getComputedStyle(document.body).color) * 100) / 100];
})()))JS";

// A JSON array of a number, a string and three numbers, as `reading` makes it.
struct Reading {
    long ScrollWidth = 0;
    std::string Text;
    long FactBottom = 0;
    double Contrast = 0;
    double TextLuminance = 0;
};

std::optional<Reading> Parse(const std::string& json) {
    Reading r;
    std::size_t at = 0;
    if (std::sscanf(json.c_str(), "[%ld,%zn", &r.ScrollWidth, &at) != 1 || json[at] != '"') return std::nullopt;
    for (++at; at < json.size() && json[at] != '"'; ++at) {
        if (json[at] != '\\') {
            r.Text += json[at];
            continue;
        }
        const char e = json[++at];
        if (e == 'n') r.Text += '\n';
        else if (e == 't') r.Text += '\t';
        else if (e == 'u') {
            r.Text += "?";  // only the facts' ASCII text is read
            at += 4;
        } else r.Text += e;
    }
    if (std::sscanf(json.c_str() + at, "\",%ld,%lf,%lf]", &r.FactBottom, &r.Contrast, &r.TextLuminance) != 3) return std::nullopt;
    return r;
}

TEST(ShippedTemplatesInChromium, LightDarkAndStylesRemovedAtPhoneWidth) {
    const auto program = browser::Find();
    if (!program) {
        if (RequireServices()) {
            FAIL() << "chromium is not installed (scripts/setup installs it)";
        }
        GTEST_SKIP() << "chromium is not installed";
    }
    const std::string dir = LOGIN_ALERT_BINARY_DIR "/browser-schemes";
    std::filesystem::remove_all(dir);
    // The English pages: the facts below are looked for by their words.
    const auto rendered = Exec(Tool, {"render", "--locale", "en", "--out", dir, tooltest::Examples}, "/");
    ASSERT_EQ(rendered.Status, 0) << rendered.Out << rendered.Err;
    const struct {
        const char* Kind;
        const char* Subject;
        const char* SummarySubject;  // of the summary sample: 41 events
        bool CompleteIsNew;          // the complete sample's isNew (the summary's latest event)
    } kinds[] = {
        {"success", "New sign-in to your account", "41 more sign-ins to your account", true},
        {"wrongpass", "Failed sign-in attempt on your account", "41 more failed sign-in attempts on your account", false},
        {"unidentified", "Failed sign-in attempt on an unknown account",
         "41 more failed sign-in attempts on unknown accounts", true},
    };

    auto chromium = browser::Chromium::Start(*program);
    ASSERT_TRUE(chromium) << chromium.error().Text();
    ASSERT_TRUE((*chromium)->Viewport(375, 812));
    std::size_t pages = 0;
    for (const auto& path : tooltest::Lines(rendered.Out)) {
        if (!path.ends_with(".html")) continue;
        ++pages;
        const std::string name = std::filesystem::path(path).stem().string();
        const auto kind = std::find_if(std::begin(kinds), std::end(kinds),
                                       [&](const auto& k) { return name.starts_with(std::string(k.Kind) + "-"); });
        ASSERT_NE(kind, std::end(kinds)) << name;
        for (const char* scheme : {"light", "dark"}) {
            ASSERT_TRUE((*chromium)->ColorScheme(scheme));
            for (const bool strip : {false, true}) {
                SCOPED_TRACE(fmt::format("{}, {}, {}", name, scheme, strip ? "styles removed" : "styled"));
                ASSERT_TRUE((*chromium)->Open(browser::FileURL(path)));
                std::string script(reading);
                script.replace(script.find("STRIP"), 5, strip ? "true" : "false");
                auto json = (*chromium)->Evaluate(script);
                ASSERT_TRUE(json) << json.error().Text();
                const auto r = Parse(*json);
                ASSERT_TRUE(r) << *json;
                EXPECT_LE(r->ScrollWidth, 375) << "the page scrolls sideways";
                // What happened, when, on which device, from where and, when
                // the event says so, that the device is new: in this order,
                // before the technical details, within the first screen of
                // a phone.
                std::size_t last = 0;
                const bool summary = name.ends_with("-summary");
                std::vector<std::string> facts = {summary ? kind->SummarySubject : kind->Subject, "When\n", "Device\n",
                                                  "IP address\n"};
                // The minimal sample says nothing of it, the hostile one that
                // the device is new.
                const bool isNew = name.ends_with("-hostile") || (!name.ends_with("-minimal") && kind->CompleteIsNew);
                if (isNew) facts.emplace_back("New device\n");
                else EXPECT_EQ(r->Text.find("New device"), std::string::npos);
                for (const std::string& part : facts) {
                    const auto at = r->Text.find(part, last);
                    EXPECT_NE(at, std::string::npos) << part << " is missing or out of order:\n" << r->Text;
                    if (at != std::string::npos) last = at;
                }
                if (summary) {
                    // Then what the mail stands for: first and last time,
                    // the sources and devices, most frequent first.
                    for (const std::string& part : {std::string("since our last alert\n"), std::string("First\n"),
                                                    std::string("Last\n"), std::string("12 \u00d7 198.51.100.23\n"),
                                                    std::string("7 \u00d7 198.51.100.24\n"),
                                                    std::string("30 \u00d7 Python Requests 2\npython-requests/2.31.0\n")}) {
                        const auto at = r->Text.find(part, last);
                        EXPECT_NE(at, std::string::npos) << part << " is missing or out of order:\n" << r->Text;
                        if (at != std::string::npos) last = at;
                    }
                }
                EXPECT_GT(r->Text.find("Technical details"), last);
                EXPECT_EQ(r->Text.find("From\n"), std::string::npos);
                EXPECT_GT(r->FactBottom, 0);
                EXPECT_LE(r->FactBottom, 812) << "the facts are below the first screen";
                if (!strip) {
                    // Our colours: every text stands out from what is behind
                    // it (WCAG AA, 4.5:1), dark text in light, light in dark.
                    EXPECT_GE(r->Contrast, 4.5);
                    if (std::string(scheme) == "dark") {
                        EXPECT_GT(r->TextLuminance, 0.5);
                    } else {
                        EXPECT_LT(r->TextLuminance, 0.1);
                    }
                } else if (std::string(scheme) == "dark") {
                    // Without styles the client's own dark colours apply,
                    // as the page declares that it supports both.
                    EXPECT_GT(r->TextLuminance, 0.5);
                }
            }
        }
    }
    EXPECT_EQ(pages, 12u) << rendered.Out;
}

}  // namespace
