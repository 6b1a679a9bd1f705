// Shared data for the template tests: a decoded event of the tests' own
// record and a small record with lists, both seen through the generic
// record adapter.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event.hpp"
#include "htmltemplate/data.hpp"
#include "htmltemplate/template.hpp"
#include "json/json.hpp"
#include "zone.hpp"

namespace testdata {

struct Item {
    std::string Name;
    std::int64_t Count = 0;
    static constexpr std::string_view TypeName = "Item";
    static constexpr auto Fields() {
        return std::tuple{base::Field{"name", "Name", &Item::Name}, base::Field{"count", "Count", &Item::Count}};
    }
};

struct Lists {
    std::vector<std::string> Words;
    std::vector<Item> Items;
    std::vector<std::string> Empty;
    static constexpr std::string_view TypeName = "Lists";
    static constexpr auto Fields() {
        return std::tuple{base::Field{"words", "Words", &Lists::Words}, base::Field{"items", "Items", &Lists::Items},
                          base::Field{"empty", "Empty", &Lists::Empty}};
    }
};

// Decodes an event as the service decodes its messages.
inline Message Decode(std::string_view json) {
    Message m;
    auto st = json::Unmarshal(json, m, json::Options{.Fold = json::KeyFold::Unicode});
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
    return m;
}

// A full event; every text field holds something hostile or non-ASCII.
inline constexpr std::string_view fullEvent = R"J({
  "type": "password", "agent": "Mozilla/5.0 <b>", "date": 1700000000, "isNew": true, "from": "203.0.113.9",
  "login": {"id": "0123456789ABCDEF0123456789abcdef", "created_at": 10, "expires_at": 20, "max_age": 30,
            "context": {"zeta": "z", "Alpha": "A", "alpha": "a<", "ß": "eszett"},
            "domain": {"id": 3, "name": "example.org"},
            "user": {"id": 42, "name": "Zoë O'Brien", "email": "zoe@example.org", "username": "zoe", "extension": "12"}},
  "status": {"id": "s1", "code": 401, "status": "denied", "detail": "bad password"}
})J";

// A minimal event: no date, no status, login without id, user or domain.
inline constexpr std::string_view bareEvent = R"J({"type": "", "login": {"context": null}})J";

struct Rendered {
    bool ParseOK = false;
    bool ExecOK = false;
    std::string Out;    // output, or the error text
};

inline Rendered Render(std::string_view text, const htmltemplate::Value& data, std::string name = "t.html") {
    Rendered r;
    auto t = htmltemplate::Template::Parse(std::move(name), std::string(text));
    if (!t) {
        r.Out = t.error().Text();
        return r;
    }
    r.ParseOK = true;
    auto st = t->Execute(r.Out, data);
    if (!st) {
        r.Out = st.error().Text();
        return r;
    }
    r.ExecOK = true;
    return r;
}

}  // namespace testdata
