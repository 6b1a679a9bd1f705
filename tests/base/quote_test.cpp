// Go-style quoting of arbitrary bytes for error texts and log lines.
#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <string_view>

TEST(Quote, EscapesLikeGo) {
    struct Case {
        std::string_view in;
        const char* out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"urn:uuid:", R"("urn:uuid:")"},
        {"NOT_FOUND - no queue 'q'", R"("NOT_FOUND - no queue 'q'")"},
        {"say \"hi\" back\\slash", R"("say \"hi\" back\\slash")"},
        {"a\nb\tc\rd\a\b\f\v", R"("a\nb\tc\rd\a\b\f\v")"},
        {std::string_view("nul\0\x01\x7f", 6), R"("nul\x00\x01\x7f")"},
        // Printable UTF-8 stays; C1 controls, no-break and other separators,
        // format characters and private use do not.
        {"caf\xc3\xa9 \xc3\xb6", "\"caf\xc3\xa9 \xc3\xb6\""},
        {"\xc2\x85\xc2\xa0\xc2\xad", R"("\u0085\u00a0\u00ad")"},
        {"\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf\xee\x80\x80", R"("\u2028\u2029\ufeff\ue000")"},
        {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
        // Bytes that are not UTF-8, overlong forms and surrogates, byte by byte.
        {"\xff\xc3", R"("\xff\xc3")"},
        {"\xc0\xaf", R"("\xc0\xaf")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::Quote(c.in), c.out) << c.out;
}

TEST(Quote, AppendsToWhatIsThere) {
    std::string out = "reason: ";
    base::AppendQuoted(out, "x\n");
    EXPECT_EQ(out, "reason: \"x\\n\"");
}
