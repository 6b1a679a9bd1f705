// The log line format: local time stamp, one blank, the message.
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

// Captures what the logger writes through a replaced sink and checks the stamp's shape and the
// text after it.
TEST(Log, LineHasTimeStampThenMessage) {
    std::vector<std::string> lines;
    logging::SetSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
    logging::Print("building program architecture");
    logging::Println("sender: now list of cc looks like this - ", std::string("[a@b.c]"));
    // Done before an ASSERT can return, since the sink refers to the local vector.
    logging::SetSinkForTesting({});
    ASSERT_EQ(lines.size(), 2u);
    const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
    // Date 10, blank 1, time 8, blank 1: the message starts at 20.
    EXPECT_EQ(lines[0].substr(20), "building program architecture");
    EXPECT_EQ(lines[1].substr(20), "sender: now list of cc looks like this -  [a@b.c]");
}
