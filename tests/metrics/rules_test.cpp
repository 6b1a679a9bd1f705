// The alert rules shipped for operators (deploy/login-alert.rules.yml):
// valid for Prometheus, and firing, or quiet, as tests/metrics/rules_test.yml
// says for series an instance would show.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Runs `command` with sh; its exit status, and its output in `output`.
int run(const std::string& command, std::string& output) {
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
    return ::pclose(p);
}

TEST(AlertRules, PassPromtoolCheckAndTheirUnitTests) {
    if (::access("/usr/bin/promtool", X_OK) != 0) {
        if (const char* v = std::getenv("LOGIN_ALERT_REQUIRE_SERVICES"); v != nullptr && std::string(v) == "1")
            FAIL() << "promtool missing (Debian package prometheus)";
        GTEST_SKIP() << "promtool missing (Debian package prometheus)";
    }
    std::string checked;
    EXPECT_EQ(run("/usr/bin/promtool check rules " LOGIN_ALERT_SOURCE_DIR "/deploy/login-alert.rules.yml", checked), 0)
        << checked;
    EXPECT_NE(checked.find("SUCCESS: 6 rules found"), std::string::npos) << checked;

    std::string tested;
    EXPECT_EQ(run("cd " LOGIN_ALERT_SOURCE_DIR "/tests/metrics && /usr/bin/promtool test rules rules_test.yml", tested),
              0)
        << tested;
    EXPECT_NE(tested.find("SUCCESS"), std::string::npos) << tested;
}

}  // namespace
