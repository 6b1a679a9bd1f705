// device: uap-core's own test cases through our parser (the share that
// gives the expected browser, OS and device), the record and summary a
// template sees, the bounded cache, and rule files that cannot be used.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "device/device.hpp"

namespace {

const std::string testCases = "/usr/share/uap-core/tests/";

const device::Rules& rules() {
    static const device::Rules r = [] {
        auto loaded = device::Rules::Load(std::string(device::DefaultRules));
        if (!loaded) throw std::runtime_error(loaded.error().Text());
        return std::move(*loaded);
    }();
    return r;
}

std::string field(const YAML::Node& c, const char* key) {
    const YAML::Node v = c[key];
    return v && !v.IsNull() ? v.as<std::string>() : std::string();
}

struct Share {
    std::size_t Cases = 0, Right = 0;
    std::string FirstWrong;
};

// Each case of one of uap-core's test files: how many our parser gets
// wholly right, as `got` and `want` compare them.
template <class Got>
Share run(const std::string& file, Got got, std::initializer_list<const char*> keys) {
    Share s;
    for (const YAML::Node& c : YAML::LoadFile(testCases + file)["test_cases"]) {
        const std::string agent = field(c, "user_agent_string");
        std::string want;
        for (const char* k : keys) want += field(c, k) + "|";
        const std::string have = got(rules().Parse(agent));
        ++s.Cases;
        if (have == want) ++s.Right;
        else if (s.FirstWrong.empty()) s.FirstWrong = fmt::format("{}: want {} got {}", agent, want, have);
    }
    return s;
}

TEST(DeviceRules, UapCoresOwnTestCases) {
    const Share browsers = run(
        "test_ua.yaml", [](const device::Parsed& p) { return p.Family + "|" + p.Major + "|" + p.Minor + "|" + p.Patch + "|"; },
        {"family", "major", "minor", "patch"});
    const Share systems = run(
        "test_os.yaml",
        [](const device::Parsed& p) {
            return p.OS + "|" + p.OSMajor + "|" + p.OSMinor + "|" + p.OSPatch + "|" + p.OSPatchMinor + "|";
        },
        {"family", "major", "minor", "patch", "patch_minor"});
    const Share devices = run(
        "test_device.yaml", [](const device::Parsed& p) { return p.Device + "|" + p.Brand + "|" + p.Model + "|"; },
        {"family", "brand", "model"});
    for (const auto& [name, s] : {std::pair{"browser", browsers}, {"os", systems}, {"device", devices}}) {
        const double share = 100.0 * static_cast<double>(s.Right) / static_cast<double>(s.Cases);
        std::printf("uap-core %s cases: %zu of %zu as expected (%.2f%%)\n", name, s.Right, s.Cases, share);
        RecordProperty(std::string(name) + "_share", fmt::format("{:.2f}", share));
        EXPECT_GT(s.Cases, 400u) << name;
        EXPECT_EQ(s.Right, s.Cases) << name << ", first: " << s.FirstWrong;
    }
}

TEST(DeviceRules, TheRecordAndItsSummary) {
    const struct {
        const char* Agent;
        device::Device Want;
    } cases[] = {
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
         {"", "Firefox", "121", "Windows", "10", "", false, false, "Firefox 121 on Windows 10"}},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "Version/17.2 Mobile/15E148 Safari/604.1",
         {"", "Mobile Safari", "17", "iOS", "17.2", "iPhone", true, false, "Mobile Safari on iPhone (iOS 17.2)"}},
        {"Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.144 "
         "Mobile Safari/537.36",
         {"", "Chrome Mobile", "120", "Android", "14", "Pixel 7", true, false, "Chrome Mobile on Pixel 7 (Android 14)"}},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 "
         "Safari/605.1.15",
         {"", "Safari", "17", "Mac OS X", "10.15", "Mac", false, false, "Safari 17 on Mac OS X 10.15"}},
        {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
         {"", "Googlebot", "2", "", "", "", false, true, "Googlebot, an automated client"}},
        {"curl/8.5.0", {"", "curl", "8", "", "", "", false, false, "curl 8"}},
        {"", {"", "", "", "", "", "", false, false, "an unrecognised device"}},
        {"\xff\xfe<script>", {"", "", "", "", "", "", false, false, "an unrecognised device"}},
    };
    for (const auto& c : cases) {
        const device::Device d = device::Describe(c.Agent, rules().Parse(c.Agent));
        EXPECT_EQ(d.Agent, c.Agent);
        EXPECT_EQ(d.Browser, c.Want.Browser) << c.Agent;
        EXPECT_EQ(d.BrowserVersion, c.Want.BrowserVersion) << c.Agent;
        EXPECT_EQ(d.OS, c.Want.OS) << c.Agent;
        EXPECT_EQ(d.OSVersion, c.Want.OSVersion) << c.Agent;
        EXPECT_EQ(d.Device, c.Want.Device) << c.Agent;
        EXPECT_EQ(d.Mobile, c.Want.Mobile) << c.Agent;
        EXPECT_EQ(d.Bot, c.Want.Bot) << c.Agent;
        EXPECT_EQ(d.Summary, c.Want.Summary) << c.Agent;
    }
}

TEST(DeviceCache, RepeatedAgentsAreFoundAndTheLeastRecentlyUsedGoes) {
    device::Cache cache(rules(), 2);
    const auto a = cache.Lookup("curl/8.5.0");
    EXPECT_EQ(cache.Lookup("curl/8.5.0"), a);
    const auto b = cache.Lookup("Wget/1.21");
    EXPECT_EQ(cache.Lookup("curl/8.5.0"), a);  // a is now the most recent
    (void)cache.Lookup("Lynx/2.9");            // so b goes
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_EQ(cache.Lookup("curl/8.5.0"), a);
    EXPECT_NE(cache.Lookup("Wget/1.21"), b);
    // A record handed out stays valid after it left the cache.
    EXPECT_EQ(b->Summary, "Wget 1");

    // An agent past the bytes looked at is parsed every time, never kept.
    const std::string longAgent = "curl/8.5.0 " + std::string(device::Rules::MaxAgentBytes, 'x');
    EXPECT_EQ(cache.Lookup(longAgent)->Summary, "curl 8");
    EXPECT_NE(cache.Lookup(longAgent), cache.Lookup(longAgent));
    EXPECT_EQ(cache.Size(), 2u);
}

TEST(DeviceRules, RuleFilesThatCannotBeUsed) {
    const std::string dir = std::filesystem::temp_directory_path() / fmt::format("device_test_{}", ::getpid());
    std::filesystem::create_directories(dir);
    const auto write = [&](const char* name, const char* text) {
        std::ofstream(dir + "/" + name) << text;
        return dir + "/" + name;
    };
    const struct {
        std::string Path;
        std::string Want;
    } cases[] = {
        {dir + "/missing.yaml", "device: " + dir + "/missing.yaml: cannot be read"},
        {write("list.yaml", "- a\n- b\n"), "device: " + dir + "/list.yaml: no list \"user_agent_parsers\""},
        {write("noregex.yaml", "user_agent_parsers:\n  - family_replacement: x\n"),
         "device: " + dir + "/noregex.yaml: an entry of \"user_agent_parsers\" without a regex"},
        {write("bad.yaml", "user_agent_parsers:\n  - regex: 'a'\n  - regex: '(unclosed'\nos_parsers: []\n"
                           "device_parsers: []\n"),
         "device: " + dir + "/bad.yaml: pattern 2 of \"user_agent_parsers\" does not compile at 9: missing closing "
                            "parenthesis"},
    };
    for (const auto& c : cases) {
        auto r = device::Rules::Load(c.Path);
        ASSERT_FALSE(r) << c.Path;
        EXPECT_EQ(r.error().Text(), c.Want);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
