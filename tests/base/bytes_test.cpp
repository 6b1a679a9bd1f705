// The byte helpers every decoder and escaper shares: UTF-8, hexadecimal
// digits and whole-file reading.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace {

TEST(Utf8, EveryScalarValueRoundTrips) {
    for (char32_t r = 0; r <= 0x10FFFF; ++r) {
        if (r >= 0xD800 && r <= 0xDFFF) continue;
        std::string s;
        base::AppendRune(s, r);
        const std::size_t want = r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : 4;
        ASSERT_EQ(s.size(), want) << static_cast<std::uint32_t>(r);
        char32_t back = 0;
        ASSERT_EQ(base::DecodeRune(s, 0, back), want) << static_cast<std::uint32_t>(r);
        ASSERT_EQ(back, r);
    }
}

TEST(Utf8, IllFormedSequencesDecodeAsOneReplacedByte) {
    for (const std::string s : {"\x80", "\xc0\xaf", "\xc2", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf0\x8f\xbf\xbf",
                                "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff", "\xe2\x80"}) {
        char32_t r = 0;
        EXPECT_EQ(base::DecodeRune(s, 0, r), 0u) << base::Utf8Length(s, 0);
        EXPECT_EQ(r, base::ReplacementChar);
    }
    char32_t r = 0;
    EXPECT_EQ(base::DecodeRune("a\xe2\x80\xae", 1, r), 3u);
    EXPECT_EQ(r, 0x202Eu);
}

TEST(Hex, DigitsOfEitherCaseAndFixedWidthOutput) {
    const std::string digits = "0123456789abcdefABCDEF";
    for (std::size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(base::HexValue(digits[i]), i < 16 ? int(i) : int(i) - 6);
    for (const char c : {'g', 'G', ' ', '/', ':', '@', '`', '\xff'}) EXPECT_EQ(base::HexValue(c), -1) << c;
    std::string out;
    base::AppendHex(out, 0xAB, 2);
    base::AppendHex(out, 0x202E, 4, base::HexCase::Upper);
    base::AppendHex(out, 0x1F600, 8);
    base::AppendHex(out, 0x7, 2);
    EXPECT_EQ(out, "ab202E0001f60007");
}

TEST(File, ReadsTheWholeFile) {
    const std::string path = ::testing::TempDir() + "/bytes_test_file";
    std::string content(40000, 'x');
    content[0] = '\0';
    content.back() = 'z';
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    std::fclose(f);
    auto read = base::ReadFile(path, content.size());
    ::unlink(path.c_str());
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, content);
}

TEST(File, ErrorsNameTheStepThePathAndTheCause) {
    auto missing = base::ReadFile("./no/such/file", 1024);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "open ./no/such/file: no such file or directory");
    auto dir = base::ReadFile("/", 1024);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().Text(), "read /: is a directory");
}

// Only a regular file (after following links) within the limit is read;
// anything else is refused at once, without reading from it or waiting on
// it: a FIFO without a writer, a device that never ends, a file larger than
// the limit, even one whose size the system reports as 0.
TEST(File, OnlyRegularFilesWithinTheLimitAreRead) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(::testing::TempDir()) / ("bytes_test_kinds." + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "folder");
    const auto write = [&](const char* name, const std::string& content) {
        FILE* f = std::fopen((dir / name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
        std::fclose(f);
    };
    const std::string limit(64, 'x');
    write("at-limit", limit);
    write("over-limit", limit + "y");
    write("empty", "");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("at-limit", dir / "link-to-file");
    fs::create_symlink("/dev/zero", dir / "link-to-zero");
    fs::create_symlink("fifo", dir / "link-to-fifo");

    struct Case {
        std::string path;
        std::optional<std::string> content;  // nothing: refused
        std::string error;                   // "PATH" stands for the path
    };
    const Case cases[] = {
        {(dir / "at-limit").string(), limit, ""},
        {(dir / "link-to-file").string(), limit, ""},
        {(dir / "empty").string(), "", ""},
        {(dir / "over-limit").string(), std::nullopt, "read PATH: file is larger than 64 bytes"},
        {"/proc/self/status", std::nullopt, "read PATH: file is larger than 64 bytes"},
        {(dir / "fifo").string(), std::nullopt, "read PATH: not a regular file"},
        {(dir / "link-to-fifo").string(), std::nullopt, "read PATH: not a regular file"},
        {(dir / "link-to-zero").string(), std::nullopt, "read PATH: not a regular file"},
        {"/dev/null", std::nullopt, "read PATH: not a regular file"},
        {(dir / "folder").string(), std::nullopt, "read PATH: is a directory"},
        {(dir / "missing").string(), std::nullopt, "open PATH: no such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto read = base::ReadFile(c.path, limit.size());
        if (c.content) {
            ASSERT_TRUE(read) << read.error().Text();
            EXPECT_EQ(*read, *c.content);
            continue;
        }
        ASSERT_FALSE(read);
        std::string want = c.error;
        want.replace(want.find("PATH"), 4, c.path);
        EXPECT_EQ(read.error().Text(), want);
    }
    fs::remove_all(dir);
}

}  // namespace
