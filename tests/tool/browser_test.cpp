// The shipped templates in a real browser: every template rendered with
// every built-in sample by `login-alert-tool render --png` (screenshots at
// 375 and 800 pixels kept in the build tree, browser-preview/), then each
// page loaded in headless Chromium at a phone's width with scripts on: it
// does not scroll sideways, no template action is left, no script runs, and
// the hostile sample's invisible and reordering characters are shown as
// [U+XXXX] once the templates pass event text through `visible`.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
    for (const auto& path : tooltest::Lines(rendered.Out)) {
        if (path.ends_with(".html")) pages.push_back(path);
        if (path.ends_with(".subject.txt")) ++subjects;
        if (path.ends_with(".png")) {
            ++shots;
            EXPECT_GT(std::filesystem::file_size(path), 1000u) << path;
        }
    }
    ASSERT_EQ(pages.size(), 9u) << rendered.Out;
    EXPECT_EQ(shots, 18u) << "9 pages, each photographed at 375 and 800 pixels";
    EXPECT_EQ(subjects, 9u) << "each page's subject beside it";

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

}  // namespace
