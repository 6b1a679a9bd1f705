// The configuration file: reading "./config/config.json" and decoding it.
#include "model/config.hpp"
#include "model/limits.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using model::Config;
using model::DecodeConfig;

struct RefusedCase {
    std::string_view name;
    std::string_view text;
    std::string_view error;
};

class ConfigRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ConfigRefused, WithTheDecoderText) {
    auto config = DecodeConfig(GetParam().text);
    ASSERT_FALSE(config) << GetParam().name;
    EXPECT_EQ(config.error().Text(), GetParam().error) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Config, ConfigRefused,
    ::testing::Values(
        RefusedCase{"empty", "", "unexpected end of JSON input"},
        RefusedCase{"cut off", R"({"smtp":{"host":"h")", "unexpected end of JSON input"},
        RefusedCase{"byte-order mark", "\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
        RefusedCase{"trailing comma", R"({"rabbit":{"host":"amqp://x"},})",
                    "invalid character '}' looking for beginning of object key string"},
        RefusedCase{"comment", "{/* c */}", "invalid character '/' looking for beginning of object key string"},
        RefusedCase{"two values", "{} {}", "invalid character '{' after top-level value"},
        RefusedCase{"missing colon", R"({"smtp" {}})", "invalid character '{' after object key"},
        RefusedCase{"missing comma", R"({"smtp":{} "rabbit":{}})", "invalid character '\"' after object key:value pair"},
        RefusedCase{"list without comma", R"({"smtp":{"cc":["a" "b"]}})", "invalid character '\"' after array element"},
        RefusedCase{"port as number", R"({"smtp":{"host":"h","port":25}})",
                    "json: cannot unmarshal number into field Connection.smtp.port of type string"},
        RefusedCase{"port as number under another case", R"({"SMTP":{"PORT":25}})",
                    "json: cannot unmarshal number into field Connection.smtp.port of type string"},
        RefusedCase{"receivers as string", R"({"smtp":{"receivers":"a@b.c"}})",
                    "json: cannot unmarshal string into field Connection.smtp.receivers of type []string"},
        RefusedCase{"number in a list", R"({"filters":{"events":["success",1]}})",
                    "json: cannot unmarshal number into field Filter.filters.events of type string"},
        RefusedCase{"object for a string", R"({"rabbit":{"host":{}}})",
                    "json: cannot unmarshal object into field Connection.rabbit.host of type string"},
        RefusedCase{"string for a record", R"({"rabbit":"amqp://x"})",
                    "json: cannot unmarshal string into field Config.rabbit of type receiver.Connection"},
        RefusedCase{"array for a record", R"({"smtp":[]})",
                    "json: cannot unmarshal array into field Config.smtp of type sender.Connection"},
        RefusedCase{"top-level array", "[]", "json: cannot unmarshal array into value of type model.Config"},
        RefusedCase{"top-level string", R"("x")", "json: cannot unmarshal string into value of type model.Config"},
        RefusedCase{"top-level true", "true", "json: cannot unmarshal bool into value of type model.Config"},
        RefusedCase{"first mismatch in text order", R"({"smtp":{"user":true,"port":1}})",
                    "json: cannot unmarshal bool into field Connection.smtp.user of type string"}),
    [](const auto& test) {
        std::string name(test.param.name);
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(Config, NullAndEmptyObjectLeaveEveryRecordAbsent) {
    for (std::string_view text : {"null", "{}", " \n{ }\n", R"({"rabbit":null,"smtp":null,"filters":null})"}) {
        auto config = DecodeConfig(text);
        ASSERT_TRUE(config) << text;
        EXPECT_FALSE(config->Rabbit) << text;
        EXPECT_FALSE(config->SMTP) << text;
        EXPECT_FALSE(config->Filters) << text;
    }
}

TEST(Config, FullFile) {
    auto config = DecodeConfig(R"({
        "rabbit": {"host": "amqp://guest:guest@localhost:5672/"},
        "smtp": {"host": "mail.example.com", "port": "587", "user": "alerts", "password": "secret",
                 "receivers": ["ops@example.com", "sec@example.com"], "cc": ["audit@example.com"]},
        "filters": {"domains": ["example.com"], "events": ["success", "wrongpass"]}
    })");
    ASSERT_TRUE(config) << config.error().Text();
    ASSERT_TRUE(config->Rabbit);
    EXPECT_EQ(config->Rabbit->Host, "amqp://guest:guest@localhost:5672/");
    ASSERT_TRUE(config->SMTP);
    EXPECT_EQ(config->SMTP->Host, "mail.example.com");
    EXPECT_EQ(config->SMTP->Port, "587");
    EXPECT_EQ(config->SMTP->User, "alerts");
    EXPECT_EQ(config->SMTP->Password, "secret");
    EXPECT_EQ(config->SMTP->Receivers, (std::vector<std::string>{"ops@example.com", "sec@example.com"}));
    EXPECT_EQ(config->SMTP->Cc, std::vector<std::string>{"audit@example.com"});
    ASSERT_TRUE(config->Filters);
    EXPECT_EQ(config->Filters->Domains, std::vector<std::string>{"example.com"});
    EXPECT_EQ(config->Filters->Events, (std::vector<std::string>{"success", "wrongpass"}));
}

TEST(Config, OtherLetterCaseAndExtraKeys) {
    auto config = DecodeConfig(R"({"Rabbit":{"HOST":"amqp://h","vhost":"x"},"SMTP":{"Host":"m","extra":[1,{"a":null}]},
                                   "unknown":{"smtp":{"host":"no"}},"FILTERS":{}})");
    ASSERT_TRUE(config) << config.error().Text();
    ASSERT_TRUE(config->Rabbit);
    EXPECT_EQ(config->Rabbit->Host, "amqp://h");
    ASSERT_TRUE(config->SMTP);
    EXPECT_EQ(config->SMTP->Host, "m");
    ASSERT_TRUE(config->Filters);  // an empty object: two empty lists
    EXPECT_TRUE(config->Filters->Domains.empty());
    EXPECT_TRUE(config->Filters->Events.empty());
}

TEST(Config, OnlyAsciiLetterCaseIsIgnored) {
    // U+017F LATIN SMALL LETTER LONG S does not stand for "s" in this file.
    auto config = DecodeConfig("{\"\xC5\xBFmtp\":{\"host\":\"m\"}}");
    ASSERT_TRUE(config);
    EXPECT_FALSE(config->SMTP);
}

TEST(Config, TwoSmtpObjectsMerge) {
    auto config = DecodeConfig(R"({"smtp":{"host":"first","user":"u","cc":["a"]},"smtp":{"host":"second","cc":["b","c"]}})");
    ASSERT_TRUE(config);
    ASSERT_TRUE(config->SMTP);
    EXPECT_EQ(config->SMTP->Host, "second");
    EXPECT_EQ(config->SMTP->User, "u");
    EXPECT_EQ(config->SMTP->Cc, (std::vector<std::string>{"b", "c"}));

    auto dropped = DecodeConfig(R"({"smtp":{"host":"first"},"smtp":null})");
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(dropped->SMTP);
}

TEST(Config, NullsInsideRecords) {
    auto config = DecodeConfig(
        R"({"smtp":{"host":null,"receivers":["a@b.c",null],"cc":null},"filters":{"domains":null,"events":[null]}})");
    ASSERT_TRUE(config);
    ASSERT_TRUE(config->SMTP);
    EXPECT_EQ(config->SMTP->Host, "");
    EXPECT_EQ(config->SMTP->Receivers, (std::vector<std::string>{"a@b.c", ""}));
    EXPECT_TRUE(config->SMTP->Cc.empty());
    ASSERT_TRUE(config->Filters);
    EXPECT_TRUE(config->Filters->Domains.empty());
    EXPECT_EQ(config->Filters->Events, std::vector<std::string>{""});
}

TEST(Config, StringsAreTakenAsWritten) {
    auto config = DecodeConfig("{\"smtp\":{\"password\":\" p\\u00e4ss \\\"x\\\" \",\"user\":\"a\xFF\"}}");
    ASSERT_TRUE(config);
    ASSERT_TRUE(config->SMTP);
    EXPECT_EQ(config->SMTP->Password, " p\xC3\xA4ss \"x\" ");
    EXPECT_EQ(config->SMTP->User, "a\xEF\xBF\xBD");
}

/// Runs each test in a private working directory.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/login-alert-config-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        previous = fs::current_path();
        fs::current_path(dir);
    }
    void TearDown() override {
        fs::current_path(previous);
        std::error_code ignored;
        fs::permissions(dir / "config", fs::perms::owner_all, ignored);
        fs::remove_all(dir, ignored);
    }
    void write(std::string_view text) {
        fs::create_directories("config");
        std::ofstream("config/config.json", std::ios::binary) << text;
    }

    fs::path dir;
    fs::path previous;
};

TEST_F(ConfigFile, ReadsAndDecodes) {
    write(R"({"rabbit":{"host":"amqp://localhost"}})");
    auto config = model::UnmarshalConfig();
    ASSERT_TRUE(config) << config.error().Text();
    ASSERT_TRUE(config->Rabbit);
    EXPECT_EQ(config->Rabbit->Host, "amqp://localhost");
}

TEST_F(ConfigFile, DecodeErrorsComeBackUnchanged) {
    write("");
    auto config = model::UnmarshalConfig();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().Text(), "unexpected end of JSON input");
}

TEST_F(ConfigFile, MissingFileOrFolder) {
    auto config = model::UnmarshalConfig();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().Text(), "open ./config/config.json: no such file or directory");
    fs::create_directories("config");
    config = model::UnmarshalConfig();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().Text(), "open ./config/config.json: no such file or directory");
}

TEST_F(ConfigFile, PathNamesADirectory) {
    fs::create_directories("config/config.json");
    auto config = model::UnmarshalConfig();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().Text(), "read ./config/config.json: is a directory");
}

// Only a regular file within the limit is read: a FIFO would hold the start
// for ever and /dev/zero would fill memory.
TEST_F(ConfigFile, ANonRegularOrOversizedFileIsRefusedUnread) {
    fs::create_directories("config");
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    std::ofstream("large", std::ios::binary) << std::string(model::MaxConfigBytes + 1, ' ');
    std::ofstream("at-limit", std::ios::binary) << "{}" << std::string(model::MaxConfigBytes - 2, ' ');
    struct Case {
        const char* target;  // what config/config.json links to
        const char* error;   // empty: decoded
    };
    const Case cases[] = {
        {"../fifo", "read ./config/config.json: not a regular file"},
        {"/dev/zero", "read ./config/config.json: not a regular file"},
        {"../large", "read ./config/config.json: file is larger than 1048576 bytes"},
        {"../at-limit", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        fs::remove("config/config.json");
        fs::create_symlink(c.target, "config/config.json");
        auto config = model::UnmarshalConfig();
        if (*c.error == '\0') {
            EXPECT_TRUE(config) << config.error().Text();
            continue;
        }
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().Text(), c.error);
    }
}

TEST_F(ConfigFile, PermissionDenied) {
    write("{}");
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions("config", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions("config/config.json", fs::perms::none);
    // Root reads every file: read as an unprivileged user in a child.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        auto config = model::UnmarshalConfig();
        const std::string text = config ? std::string("<decoded>") : config.error().Text();
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, "open ./config/config.json: permission denied");
}

}  // namespace
