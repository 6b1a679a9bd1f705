// Sample events. Times are Unix seconds; identifiers and names are made up.
#include "tool/samples.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace tool {
namespace {

// Supplies the events that stand in for broker messages when templates are tried out. Each kind
// pairs a routing key with a complete JSON body, and Samples expands it into four cases, of which
// the minimal and hostile ones are the same for all kinds. Bodies stay JSON text, so callers
// decode them as they would a published event; the burst summary travels beside the body. The
// constants and the cached hostile body live for the whole run, so views and references to them
// stay valid.
constexpr std::string_view success = R"({
  "type": "password",
  "agent": "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:128.0) Gecko/20100101 Firefox/128.0",
  "date": 1797390230,
  "isNew": true,
  "from": "203.0.113.42",
  "login": {
    "id": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
    "created_at": 1797390230,
    "expires_at": 1797476630,
    "max_age": 86400,
    "context": {"browser": "Firefox 128", "city": "Lisbon", "country": "Portugal"},
    "domain": {"id": 3, "name": "corvana.example"},
    "user": {"id": 42, "name": "Ada Lovelace", "email": "ada@corvana.example", "username": "ada", "extension": "204"}
  },
  "status": {"id": "login-ok", "code": 200, "status": "OK", "detail": "Signed in with a password"}
})";

// A refused login of a known user: the user is filled in as in the successful sample, while the
// expiry and maximum age are 0 and the status code is 401.
constexpr std::string_view wrongpass = R"({
  "type": "password",
  "agent": "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36",
  "date": 1797390230,
  "isNew": false,
  "from": "198.51.100.23",
  "login": {
    "id": "0f8fad5b-d9cb-469f-a165-70867728950e",
    "created_at": 1797390230,
    "expires_at": 0,
    "max_age": 0,
    "context": {"attempt": "3", "city": "Porto", "country": "Portugal"},
    "domain": {"id": 3, "name": "corvana.example"},
    "user": {"id": 42, "name": "Ada Lovelace", "email": "ada@corvana.example", "username": "ada", "extension": "204"}
  },
  "status": {"id": "login-denied", "code": 401, "status": "Unauthorized", "detail": "The password is wrong"}
})";

// Shares the routing key login.err with the wrong-password sample, so only the body can tell the
// two apart. Here the user has id 0 and an empty name and email, and just the username that was
// tried.
constexpr std::string_view unidentified = R"({
  "type": "password",
  "agent": "python-requests/2.31.0",
  "date": 1797390230,
  "isNew": true,
  "from": "192.0.2.77",
  "login": {
    "id": "9b2d3a64-1f0e-4c55-8a7e-3c4d5e6f7a8b",
    "created_at": 1797390230,
    "expires_at": 0,
    "max_age": 0,
    "context": {"attempt": "17", "city": "Unknown"},
    "domain": {"id": 3, "name": "corvana.example"},
    "user": {"id": 0, "name": "", "email": "", "username": "administrator", "extension": ""}
  },
  "status": {"id": "login-unknown", "code": 404, "status": "Not Found", "detail": "No account has this name"}
})";

// The order sets that of findings and pages. The names become the first part of output file names,
// and the list must not be empty because the check's summary line reads its first entry.
constexpr std::array kinds{
    Kind{"success", "login.new", success},
    Kind{"wrongpass", "login.err", wrongpass},
    Kind{"unidentified", "login.err", unidentified},
};

// 300 characters without a blank, like a session token pasted into a field.
std::string token() {
    constexpr std::string_view alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string t;
    // Steps through the 62 characters by 7, giving "0", "7", "e" and so on. As 7 and 62 share no
    // factor, all 62 appear before the sequence repeats. Letters and digits need no escaping, so
    // the token can be put inside a JSON string as it is.
    for (std::size_t i = 0; t.size() < 300; ++i) t.push_back(alphabet[(i * 7) % alphabet.size()]);
    return t;
}

// Markup in every field that a template might print, quotes of both kinds,
// bidi controls that reorder what a reader sees (U+202E makes "nimda" read
// "admin" and "gnp.exe" read "exe.png"), zero-width and other invisible
// characters, a long token and text in non-Latin scripts.
std::string hostile() {
    std::string body = R"J({
  "type": "<script>alert('type')</script>",
  "agent": "photo\u202Egnp.exe <img src=x onerror=alert('agent')> \"double\" 'single' & more",
  "date": 1797390230,
  "isNew": true,
  "from": "\"><svg onload=alert('from')>",
  "login": {
    "id": "urn:uuid:7C9E6679-7425-40DE-944B-E07FC1F90AE7",
    "created_at": 1797390230,
    "expires_at": 1797476630,
    "max_age": 86400,
    "context": {
      "<b>key</b>": "</td></tr></table><script>alert('context')</script>",
      "zero\u200Bwidth": "a\u200Cb\u200Dc\u2060d\uFEFFe\u00ADf\u2063g",
      "session": "TOKEN",
      "\u202Bbidi": "\u2066isolated\u2069 \u202Aembedded\u202C \u200Fmarked\u200E \u2067rtl\u2069",
      "javascript:alert('key')": "javascript:alert('value')"
    },
    "domain": {"id": 1, "name": "<i>corvana</i>.example\u202E"},
    "user": {
      "id": 42,
      "name": "\u202Enimda",
      "email": "ada@corvana.example\"><script>alert('email')</script>",
      "username": "javascript:alert('username')",
      "extension": "\u2067204\u2069"
    }
  },
  "status": {
    "id": "'; alert('status'); '",
    "code": 401,
    "status": "Отказано · 拒绝 · مرفوض · 拒否",
    "detail": "Пароль неверен. 密码错误。 كلمة المرور غير صحيحة. パスワードが違います。 סיסמה שגויה.\u2028Next line\u2029TOKEN"
  }
})J";
    const std::string t = token();
    // Replaces both placeholders, the session value and the end of the status detail. The search
    // resumes behind the inserted token, so inserted text is not scanned again.
    for (std::size_t at = body.find("TOKEN"); at != std::string::npos; at = body.find("TOKEN", at + t.size()))
        body.replace(at, 5, t);
    return body;
}

// What a summary of a password-guessing run says: 41 attempts in 55
// minutes up to the complete samples' time, from more addresses than a
// summary lists (the most frequent 10, one of them a long IPv6 address),
// by three devices.
model::Summary burst() {
    // The times are 3300 seconds apart, and the last equals the date in the complete samples,
    // which makes that event the latest of the burst.
    model::Summary summary{.Count = 41, .First = 1797386930, .Last = 1797390230};
    // Sorted by falling count. These add up to 39, leaving 2 of the 41 attempts to addresses not
    // listed, while the device counts below (30, 10 and 1) cover all 41. Keep the sums in step
    // when changing a number.
    const std::pair<const char*, std::int64_t> sources[] = {
        {"198.51.100.23", 12}, {"198.51.100.24", 7}, {"2001:db8:85a3:1319:8a2e:370:7334:ac1f", 5},
        {"203.0.113.7", 4},    {"203.0.113.8", 3},   {"203.0.113.9", 2},
        {"192.0.2.10", 2},     {"192.0.2.11", 2},    {"192.0.2.12", 1},
        {"192.0.2.13", 1},
    };
    for (const auto& [from, count] : sources) summary.Sources.push_back({.From = from, .Count = count});
    summary.Devices = {
        {.Agent = "python-requests/2.31.0", .Count = 30},
        {.Agent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36",
         .Count = 10},
        {.Agent = "curl/8.5.0", .Count = 1},
    };
    return summary;
}

}  // namespace

std::span<const Kind> Kinds() { return kinds; }

const std::string& HostileBody() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and the token is inserted only once.
    static const std::string body = hostile();
    return body;
}

// Returns fresh copies of the bodies, so a caller may move them out. The minimal case is an empty
// object rather than empty text, which would not be valid JSON. Only the last entry has a summary;
// the names also end up in file names, as in "success-minimal.html".
std::vector<Sample> Samples(const Kind& kind) {
    return {
        Sample{"complete", std::string(kind.CompleteBody)},
        Sample{"minimal", "{}"},
        Sample{"hostile", HostileBody()},
        Sample{"summary", std::string(kind.CompleteBody), burst()},
    };
}

}  // namespace tool
