// The log line format: local time stamp, one blank, the message, and a
// message that is always one line.
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The messages of the lines written while it lives, time stamps dropped.
class Capture {
public:
    Capture() {
        logging::SetSinkForTesting([this](std::string_view line) { Lines.emplace_back(line); });
    }
    ~Capture() { logging::SetSinkForTesting({}); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<std::string> Lines;
};

}  // namespace

TEST(Log, LineHasTimeStampThenMessage) {
    std::vector<std::string> lines;
    {
        Capture capture;
        logging::Print("building program architecture");
        logging::Println("sender: now list of cc looks like this - ", std::string("[a@b.c]"));
        lines = capture.Lines;
    }
    ASSERT_EQ(lines.size(), 2u);
    const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
    EXPECT_EQ(lines[0].substr(20), "building program architecture");
    EXPECT_EQ(lines[1].substr(20), "sender: now list of cc looks like this -  [a@b.c]");
}

TEST(Log, MessageIsOneLineWithControlsEscaped) {
    struct Case {
        std::string_view Message;
        std::string_view Shown;
    };
    const Case cases[] = {
        // Fixed texts and texts without controls: byte for byte, backslashes
        // of quoted values included.
        {"got kill signal. ", "got kill signal. "},
        {"connecting or creating a queue 'smtp.login.notify.service'",
         "connecting or creating a queue 'smtp.login.notify.service'"},
        {R"(stop. cause: mail: invalid address "\"A\" <a\\b>": x)", R"(stop. cause: mail: invalid address "\"A\" <a\\b>": x)"},
        {"tab\tstays", "tab\tstays"},
        {"caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80 \xc2\xa0", "caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80 \xc2\xa0"},
        {"", ""},
        // A forged line and terminal codes stay on the one line.
        {"535-x\n2000/01/01 00:00:00 message processed", R"(535-x\n2000/01/01 00:00:00 message processed)"},
        {"a\r\nb", R"(a\r\nb)"},
        {"\x1b[2J\x1b]0;title\x07red\x1b[0m", R"(\x1b[2J\x1b]0;title\x07red\x1b[0m)"},
        {std::string_view("nul\0 \x01 \x1f \x7f", 10), R"(nul\x00 \x01 \x1f \x7f)"},
        // C1 controls, as UTF-8, by their code point.
        {"\xc2\x80 \xc2\x85 \xc2\x9b \xc2\x9f", R"(\u0080 \u0085 \u009b \u009f)"},
        // Once anything is escaped, a backslash is doubled: a text "\n" and a
        // line feed read differently.
        {"C:\\dir\\n\n", R"(C:\\dir\\n\n)"},
        {"\"\\\"\"\x1b", R"("\\""\x1b)"},
        // Bytes outside well-formed UTF-8, each on its own.
        {"\xff", R"(\xff)"},
        {"a\xe2\x82", R"(a\xe2\x82)"},
        {"\xc0\xaf \xed\xa0\x80", R"(\xc0\xaf \xed\xa0\x80)"},
        {"\x85\\", R"(\x85\\)"},
    };
    for (const auto& c : cases) {
        Capture capture;
        logging::Print(c.Message);
        ASSERT_EQ(capture.Lines.size(), 1u);
        EXPECT_EQ(capture.Lines[0].substr(20), c.Shown) << c.Shown;
    }
}

TEST(Log, PartsAreEscapedAsOneMessage) {
    Capture capture;
    logging::Println(std::string_view("a\\"), std::string("b\n"));
    logging::Println(std::string_view("a\\"), std::string("b"));
    ASSERT_EQ(capture.Lines.size(), 2u);
    EXPECT_EQ(capture.Lines[0].substr(20), R"(a\\ b\n)");
    EXPECT_EQ(capture.Lines[1].substr(20), R"(a\ b)");
}
