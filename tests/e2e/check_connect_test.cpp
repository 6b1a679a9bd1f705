// login-alert-tool check --connect against the real broker and mail server:
// a login that works is no finding, one that fails is, with the text the
// service would log; a queue not declared yet is a warning.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include "harness.hpp"

namespace e2e {
namespace {

class E2ECheckConnect : public Test {
protected:
    // The broker URI as the tool shows it, its password masked.
    std::string amqpMasked() const {
        std::string url = vhost->Url();
        const std::string user = "guest:guest@";
        return url.replace(url.find(user), user.size(), "guest:xxxxx@");
    }
    std::pair<int, std::string> check(const std::vector<std::string>& args) {
        ::chmod((work.Path() + "/config/config.json").c_str(), 0600);
        testproc::Child child(LOGIN_ALERT_BINARY_DIR "/login-alert-tool", args, work.Path());
        const auto status = child.Wait(60s);
        return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, child.Stdout()};
    }
};

TEST_F(E2ECheckConnect, LogsInToBothAndWarnsAboutAQueueNotDeclaredYet) {
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    const std::string missing = "warning: " + amqpMasked() + ": Exception (404) Reason: \"NOT_FOUND - no queue "
                                "'smtp.login.notify.service' in vhost '" + vhost->Name() + "'\"\n";
    auto [status, out] = check({"check", "--connect"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, missing + "check: no findings in config/config.json, 6 templates and the catalogs of 3 locales "
                             "(en, de, fr), each template executed with 4 sample events in each locale, 1 warning\n");
    std::tie(status, out) = check({"check", "--connect", "--strict"});
    EXPECT_EQ(status, 1) << out;

    // Declared by the service's first start, the queue is no warning.
    Start();
    ASSERT_FALSE(HasFatalFailure());
    StopWith(SIGTERM);
    std::tie(status, out) = check({"check", "--connect", "--strict"});
    EXPECT_EQ(status, 0) << out;
    // The SMTP dialogue was set up and ended without a transaction.
    EXPECT_EQ(catcher->MailCount(), 0);
    const auto dialogue = Commands(catcher->Dialogue(catcher->ConnectionCount()));
    ASSERT_FALSE(dialogue.empty());
    EXPECT_EQ(dialogue.back(), "QUIT");
    for (const auto& line : dialogue) EXPECT_FALSE(line.starts_with("MAIL")) << line;
}

TEST_F(E2ECheckConnect, FailedLoginsAreFindingsWithTheServicesTexts) {
    smtpPassword = "not-the-password";
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    const int closed = ClosedPort();
    std::string config;
    {
        std::ifstream in(work.Path() + "/config/config.json");
        config.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string host = "\"rabbit\": {";
    const std::string unreachable = "amqp://guest:guest@127.0.0.1:" + std::to_string(closed) + "/";
    config.replace(config.find(host), host.size(), host + "\"hosts\": [\"" + unreachable + "\"], ");
    work.Write("config/config.json", config);
    const auto [status, out] = check({"check", "--connect"});
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("could not connect to amqp://guest:xxxxx@127.0.0.1:" + std::to_string(closed) +
                       "/: dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("sender: can't send message. details:535 5.7.8 Authentication credentials invalid\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("check: 2 findings\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace e2e
