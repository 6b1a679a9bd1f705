// Events for the template tests: decoding as the handler does, and the
// well-formed shapes every template must render.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "model/rabbit/message.hpp"

namespace handlertest {

// A body that does not decode fails the calling test through EXPECT, since ASSERT cannot be used
// in a function that returns a value; the test then runs on with whatever the message holds.
inline rabbit::Message Decode(std::string_view json) {
    rabbit::Message m;
    auto st = rabbit::UnmarshalMessage(json, m);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
    return m;
}

// Order matters: the summary test takes events[6], the one fully populated event, by index, so add
// new shapes after it. The earlier ones leave parts null, empty or missing.
inline const char* const events[] = {
    "null",
    "{}",
    R"({"login": null, "status": null, "date": null})",
    R"({"login": {}})",
    R"({"login": {"id": "", "user": {}, "domain": {}, "context": {}}})",
    R"({"login": {"user": {"id": 0}}, "status": {}})",
    R"({"type": "password", "agent": "Firefox", "from": "198.51.100.7", "isNew": true, "date": 1700000000,
        "login": {"id": "0123456789abcdef0123456789abcdef", "context": {"city": "Oslo", "country": "NO"},
                  "domain": {"id": 1, "name": "example.org"},
                  "user": {"id": 9, "name": "Ada", "email": "ada@example.org", "username": "ada", "extension": "7"}},
        "status": {"id": "x", "code": 401, "status": "denied", "detail": "bad password"}})",
};

}  // namespace handlertest
