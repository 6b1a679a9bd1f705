// AMQP URI decoding and Go-style quoting.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "amqp/uri.hpp"

namespace {

struct Good {
    const char* uri;
    const char* scheme;
    const char* host;
    int port;
    const char* user;
    const char* password;
    const char* vhost;
};

TEST(ParseURITest, DecodesWithDefaults) {
    const Good cases[] = {
        {"amqp://broker", "amqp", "broker", 5672, "guest", "guest", "/"},
        {"amqps://broker", "amqps", "broker", 5671, "guest", "guest", "/"},
        {"AMQP://broker", "amqp", "broker", 5672, "guest", "guest", "/"},
        {"amqp://broker/", "amqp", "broker", 5672, "guest", "guest", "/"},
        {"amqp://broker/%2f", "amqp", "broker", 5672, "guest", "guest", "/"},
        {"amqp://broker/%2F", "amqp", "broker", 5672, "guest", "guest", "/"},
        {"amqp://broker/prod", "amqp", "broker", 5672, "guest", "guest", "prod"},
        {"amqp://broker/a%20b", "amqp", "broker", 5672, "guest", "guest", "a b"},
        {"amqp://user:pass@host:10000/vhost", "amqp", "host", 10000, "user", "pass", "vhost"},
        {"amqp://us%40er:p%3Ass@host", "amqp", "host", 5672, "us@er", "p:ss", "/"},
        {"amqp://user@host", "amqp", "host", 5672, "user", "guest", "/"},
        {"amqp://user:@host", "amqp", "host", 5672, "user", "", "/"},
        {"amqp://", "amqp", "localhost", 5672, "guest", "guest", "/"},
        {"amqp:///", "amqp", "localhost", 5672, "guest", "guest", "/"},
        {"amqp:///vhost", "amqp", "localhost", 5672, "guest", "guest", "vhost"},
        {"amqp://///", "amqp", "localhost", 5672, "guest", "guest", "/"},
        {"amqp://///vhost", "amqp", "localhost", 5672, "guest", "guest", "vhost"},
        {"amqp://host:/", "amqp", "host", 5672, "guest", "guest", "/"},
        {"amqp://[::1]", "amqp", "::1", 5672, "guest", "guest", "/"},
        {"amqps://[::1]:5673/v", "amqps", "::1", 5673, "guest", "guest", "v"},
        {"amqp://host:2147483647", "amqp", "host", 2147483647, "guest", "guest", "/"},
        {"amqp://host/v?heartbeat=5#frag", "amqp", "host", 5672, "guest", "guest", "v"},
    };
    for (const auto& c : cases) {
        auto u = amqp::ParseURI(c.uri);
        ASSERT_TRUE(u) << c.uri << ": " << u.error().Text();
        EXPECT_EQ(u->Scheme, c.scheme) << c.uri;
        EXPECT_EQ(u->Host, c.host) << c.uri;
        EXPECT_EQ(u->Port, c.port) << c.uri;
        EXPECT_EQ(u->Username, c.user) << c.uri;
        EXPECT_EQ(u->Password, c.password) << c.uri;
        EXPECT_EQ(u->Vhost, c.vhost) << c.uri;
    }
}

TEST(ParseURITest, DefaultPasswordIsASetting) {
    auto u = amqp::ParseURI("amqp://alice@host", "s3cret");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Password, "s3cret");
    EXPECT_EQ(amqp::DefaultGuestPassword, "guest");
}

TEST(ParseURITest, RefusesWithTheExactTexts) {
    struct Bad {
        const char* uri;
        const char* error;
    };
    const Bad cases[] = {
        {"amqp://broker/my vhost", "URI must not contain whitespace"},
        {" amqp://broker", "URI must not contain whitespace"},
        {"amqp://us er:p@broker", "URI must not contain whitespace"},
        {"tcp://broker", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
        {"http://broker:5672/", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
        {"broker:5672", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
        {"broker", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
        {"", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
        {"amqp://host:abc/", R"(parse "amqp://host:abc/": invalid port ":abc" after host)"},
        {"amqp://user:secret@host:abc/", R"(parse "amqp://user:xxxxx@host:abc/": invalid port ":abc" after host)"},
        {"amqp://user:secret@host/%zz", R"(parse "amqp://user:xxxxx@host/%zz": invalid URL escape "%zz")"},
        {"amqp://host/%2", R"(parse "amqp://host/%2": invalid URL escape "%2")"},
        {"amqp://[::1/", R"(parse "amqp://[::1/": missing ']' in host)"},
        {"amqp://ho\"st/", R"(parse "amqp://ho\"st/": invalid character "\"" in host name)"},
        {"amqp://a\tb", R"(parse "amqp://a\tb": net/url: invalid control character in URL)"},
        {"://host", R"(parse "://host": missing protocol scheme)"},
        {"amqp://host:99999999999", R"(strconv.ParseInt: parsing "99999999999": value out of range)"},
        {"amqp://host:2147483648", R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
    };
    for (const auto& c : cases) {
        auto u = amqp::ParseURI(c.uri);
        ASSERT_FALSE(u) << c.uri;
        EXPECT_EQ(u.error().Text(), c.error) << c.uri;
    }
}

// Passwords written into the URI as they are, not percent-encoded. Each is
// made of tokens ("Kq7", "Zw4", ...) that appear nowhere else, so a text
// that holds a token holds part of the password.
struct RawPassword {
    const char* password;
    const char* error;  // nullptr: any text that holds no part of the password
};

const RawPassword rawPasswords[] = {
    {"Kq7amqp/Zw4", R"(parse "amqp://xxxxx@127.0.0.1:5672/": "@" after the host part: write "/", "?", "#" and "@" )"
                    R"(in the user name, password and virtual host as %2F, %3F, %23 and %40)"},
    {"Kq7:99/Zw4", nullptr},
    {"Kq7#Zw4", nullptr},
    {"Kq7?Zw4", nullptr},
    {"Kq7@Zw4/Xy5", nullptr},
    {"Kq7/Zw4@Xy5", nullptr},
    {"Kq7%Zw4", R"(parse "amqp://guest:xxxxx@127.0.0.1:5672/": net/url: invalid userinfo)"},
    {"Kq7%2", nullptr},
    {"Kq7:Zw4%", nullptr},
    {"Kq7 Zw4", "URI must not contain whitespace"},
    {"Kq7/Zw4 ", nullptr},
    {"Kq7\tZw4", nullptr},
    {"Kq7/?#:@% Zw4", nullptr},
};

std::vector<std::string> tokens(std::string_view password) {
    std::vector<std::string> out;
    std::string token;
    for (char c : password) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            token.push_back(c);
            continue;
        }
        if (token.size() >= 2) out.push_back(token);
        token.clear();
    }
    if (token.size() >= 2) out.push_back(token);
    return out;
}

TEST(ParseURITest, NoPartOfARawPasswordInAnyError) {
    for (const auto& c : rawPasswords) {
        const std::string password = c.password;
        const std::string uri = "amqp://guest:" + password + "@127.0.0.1:5672/";
        auto u = amqp::ParseURI(uri);
        ASSERT_FALSE(u) << uri << " read as host " << u->Host << ", port " << u->Port;
        if (c.error != nullptr) {
            EXPECT_EQ(u.error().Text(), c.error) << uri;
        }
        for (const auto& t : tokens(password))
            EXPECT_EQ(u.error().Text().find(t), std::string::npos) << t << " in " << u.error().Text();
    }
}

TEST(ParseURITest, PasswordsWithColonAndAtAreReadWhole) {
    for (const char* password : {"Kq7:Zw4", "Kq7@Zw4", "Kq7:@Zw4@", ":", "@", "Kq7%3AZw4"}) {
        auto u = amqp::ParseURI(std::string("amqps://guest:") + password + "@broker:5671/prod");
        ASSERT_TRUE(u) << password << ": " << u.error().Text();
        EXPECT_EQ(u->Password, std::string_view(password) == "Kq7%3AZw4" ? "Kq7:Zw4" : password);
        EXPECT_EQ(u->Host, "broker");
        EXPECT_EQ(u->Port, 5671);
        EXPECT_EQ(u->Vhost, "prod");
    }
}

TEST(ParseURITest, EveryCharacterPercentEncodedIsReadBack) {
    const std::string password = "Kq7/?#:@% Zw4";
    std::string encoded;
    for (char c : password) encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    auto u = amqp::ParseURI("amqp://guest:" + encoded + "@127.0.0.1:5672/");
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->Password, password);
    EXPECT_EQ(u->Host, "127.0.0.1");
}

TEST(ParseURITest, AnAtAfterTheHostPartIsRefused) {
    // RFC 3986 allows "@" in a path, but there it can't be told from a
    // password with "/" in it: the virtual host writes it as %40.
    struct Case {
        const char* uri;
        const char* shown;
    };
    const Case cases[] = {
        {"amqp://user:p@host/v@x", "amqp://xxxxx@x"},
        {"amqp://host/v@x", "amqp://xxxxx@x"},
        {"amqp://host?x=a@b", "amqp://xxxxx@b"},
        {"amqp://host#a@b", "amqp://xxxxx@b"},
        {"amqp://u:Kq7:12/Zw4@host:abc/", "amqp://xxxxx@host:abc/"},
    };
    for (const auto& c : cases) {
        auto u = amqp::ParseURI(c.uri);
        ASSERT_FALSE(u) << c.uri;
        EXPECT_TRUE(u.error().Text().starts_with(fmt::format(R"(parse "{}": "@" after the host part)", c.shown)))
            << u.error().Text();
    }
    auto encoded = amqp::ParseURI("amqp://host/v%40x");
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->Vhost, "v@x");
}

}  // namespace

// rabbit.passwordFile: the file's password goes into the URI so that it
// decodes back to exactly that password, whatever characters it holds.
TEST(WithPasswordTest, PutsThePasswordWhereTheDecoderFindsIt) {
    const struct {
        const char* Uri;
        const char* User;
        const char* Host;
        const char* Vhost;
    } cases[] = {
        {"amqp://alerts@broker:5673/prod", "alerts", "broker", "prod"},
        {"amqps://broker", "guest", "broker", "/"},
        {"amqp://us%40er@[::1]:5672/a%2Fb?heartbeat=5", "us@er", "::1", "a/b"},
        {"amqp://", "guest", "localhost", "/"},
    };
    const std::string password = "p@ss:w/rd?#% \xc3\xa9";
    for (const auto& k : cases) {
        auto with = amqp::WithPassword(k.Uri, password);
        ASSERT_TRUE(with) << k.Uri << ": " << with.error().Text();
        auto uri = amqp::ParseURI(*with);
        ASSERT_TRUE(uri) << *with << ": " << uri.error().Text();
        EXPECT_EQ(uri->Password, password) << k.Uri;
        EXPECT_EQ(uri->Username, k.User) << k.Uri;
        EXPECT_EQ(uri->Host, k.Host) << k.Uri;
        EXPECT_EQ(uri->Vhost, k.Vhost) << k.Uri;
        EXPECT_EQ(amqp::MaskedURI(*with).find("p%40ss"), std::string::npos) << amqp::MaskedURI(*with);
    }
    // A URI with a password of its own, or none to put one in: refused,
    // and neither password is quoted.
    for (const char* uri : {"amqp://u:inline@broker", "amqp://u:@broker", "broker:5672"}) {
        auto with = amqp::WithPassword(uri, "from-file");
        ASSERT_FALSE(with) << uri;
        EXPECT_EQ(with.error().Text().find("inline"), std::string::npos);
        EXPECT_EQ(with.error().Text().find("from-file"), std::string::npos);
    }
}
