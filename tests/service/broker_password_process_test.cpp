// The service binary with broker URIs whose password is written as it is,
// not percent-encoded: whatever characters it holds, the start ends with
// status 2 and no part of the password reaches standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "process.hpp"

using namespace std::chrono_literals;

namespace {

const std::string binary = LOGIN_ALERT_BINARY_DIR "/login-alert";

// Nothing listens on port 1. Each password is made of tokens ("Kq7", "Zw4")
// that appear nowhere else in the output.
struct Case {
    std::string uri;
    std::string cause;
};

const std::string misplaced =
    R"("@" after the host part: write "/", "?", "#" and "@" in the user name, password and virtual host )"
    R"(as %2F, %3F, %23 and %40)";

const Case cases[] = {
    {"amqp://guest:Kq7amqp/Zw4@127.0.0.1:1/", R"(parse "amqp://xxxxx@127.0.0.1:1/": )" + misplaced},
    {"amqp://guest:Kq7:99/Zw4@127.0.0.1:1/", R"(parse "amqp://xxxxx@127.0.0.1:1/": )" + misplaced},
    {"amqps://guest:Kq7#Zw4@127.0.0.1:1/", R"(parse "amqps://xxxxx@127.0.0.1:1/": )" + misplaced},
    {"amqp://guest:Kq7?Zw4@127.0.0.1:1/vhost", R"(parse "amqp://xxxxx@127.0.0.1:1/vhost": )" + misplaced},
    {"amqp://guest:Kq7@Zw4/@127.0.0.1:1/", R"(parse "amqp://xxxxx@127.0.0.1:1/": )" + misplaced},
    {"amqp://guest:Kq7%Zw4@127.0.0.1:1/", R"(parse "amqp://guest:xxxxx@127.0.0.1:1/": net/url: invalid userinfo)"},
    {"amqp://guest:Kq7 Zw4@127.0.0.1:1/", "URI must not contain whitespace"},
    {"amqp://guest:Kq7:@Zw4@127.0.0.1:1/", "dial tcp 127.0.0.1:1: connect: connection refused"},
    {"amqps://guest:Kq7@:Zw4@127.0.0.1:1/", "dial tcp 127.0.0.1:1: connect: connection refused"},
};

TEST(BrokerPassword, NeverReachesTheLog) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        testproc::TempDir dir;
        dir.Write("config/config.json",
                  R"({"rabbit": {"host": ")" + c.uri +
                      R"("}, "smtp": {"host": "127.0.0.1", "port": "1", "user": "alerts@example.com",)"
                      R"( "password": "secret", "receivers": ["ops@example.com"]}})");
        testproc::Child child(binary, {}, dir.Path());
        // Time enough for a name lookup, should the password become a host.
        const auto status = child.Wait(40s);
        ASSERT_TRUE(status.has_value()) << "the service did not end";
        ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 2);
        const auto lines = child.ReadRest(5s);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(testproc::Message(lines.back()), "stop. cause: " + c.cause);
        for (const auto& line : lines) {
            EXPECT_EQ(line.find("Kq7"), std::string::npos) << line;
            EXPECT_EQ(line.find("Zw4"), std::string::npos) << line;
        }
        EXPECT_EQ(child.Stdout(), "");
    }
}

}  // namespace
