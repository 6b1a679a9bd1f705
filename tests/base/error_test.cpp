// Error values: the kind travels with the text when a failure is handed on,
// and it tells apart two failures of the same text.
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace {

base::Result<int> lost() { return base::Fail(base::ErrorKind::Eof, "EOF"); }

base::Status handedOn() {
    auto r = lost();
    if (!r) return base::Fail(std::move(r.error()));
    return {};
}

}  // namespace

TEST(Error, KindTravelsWithTheTextWhenHandedOn) {
    const auto st = handedOn();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "EOF");
    EXPECT_TRUE(st.error().Is(base::ErrorKind::Eof));
    EXPECT_FALSE(st.error().Is(base::ErrorKind::Timeout));
}

TEST(Error, PlainFailuresAreOtherAndKindsTellEqualTextsApart) {
    const auto plain = base::Fail("gracefull");
    EXPECT_EQ(plain.error().Kind(), base::ErrorKind::Other);
    EXPECT_NE(plain.error(), base::Error(base::ErrorKind::Stopped, "gracefull"));
    EXPECT_EQ(base::Error(base::ErrorKind::Stopped, "gracefull"), base::Error(base::ErrorKind::Stopped, "gracefull"));
}
