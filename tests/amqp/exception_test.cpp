// The client's exception text.
#include <gtest/gtest.h>

#include "amqp/detail/exception.hpp"

namespace {

// Checks that an exception's text gives its code in parentheses and its reason in double quotes,
// with the reason's punctuation unchanged.
TEST(ExceptionTest, Text) {
    EXPECT_EQ(amqp::Exception(403, "no access to this vhost").Text(),
              R"(Exception (403) Reason: "no access to this vhost")");
    EXPECT_EQ(amqp::Exception(501, "read tcp 1->2: i/o timeout").Text(),
              R"(Exception (501) Reason: "read tcp 1->2: i/o timeout")");
}

}  // namespace
