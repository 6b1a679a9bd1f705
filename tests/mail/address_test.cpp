// The single-address parser: what it accepts, what it refuses and why.
#include <gtest/gtest.h>

#include <string>

#include "mail/address.hpp"

namespace {

// One row: text goes to the parser, name and address must come back exactly. An empty name means
// the parser gives no display name, as for a bare address or a comment that stands before the
// address.
struct Accepted {
    std::string text;
    std::string name;
    std::string address;
};

class ParseAddressAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(ParseAddressAccepts, GivesNameAndAddrSpec) {
    const auto& c = GetParam();
    auto parsed = mail::ParseAddress(c.text);
    // A failed parse has to end the test here, since the next checks reach into the result. The
    // streamed part is evaluated only on failure, so error() is not called on a success.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Text();
    EXPECT_EQ(parsed->Name, c.name) << c.text;
    EXPECT_EQ(parsed->Address, c.address) << c.text;
}

// Rows worth tracing: quotes around a local part go when it is a plain atom ("john") and stay when
// it needs them ("john doe"). A comment after a bare address becomes the name, one before it does
// not. In encoded words =C3=B6 gives the two UTF-8 bytes of ö, and the single Latin-1 byte F6 is
// converted to the same two. White space between neighbouring encoded words is dropped, so "Joe"
// and "_Doe" give "Joe Doe". Split literals such as "b\xc3\xbc" "cher" stop the hex escape from
// swallowing the c.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseAddressAccepts,
    ::testing::Values(
        Accepted{"john@example.com", "", "john@example.com"},
        Accepted{"  john@example.com\t", "", "john@example.com"},
        Accepted{"john.q.public+tag@mail.example.com", "", "john.q.public+tag@mail.example.com"},
        Accepted{"a!#$%&'*+-/=?^_`{|}~@x", "", "a!#$%&'*+-/=?^_`{|}~@x"},
        Accepted{"root@localhost", "", "root@localhost"},  // single label
        Accepted{"john@example.com (John Doe)", "John Doe", "john@example.com"},
        Accepted{"john@example.com (outer (nested) \\) )", "outer (nested) )", "john@example.com"},
        Accepted{"(before) john@example.com", "", "john@example.com"},
        Accepted{"\"john doe\"@example.com", "", "\"john doe\"@example.com"},
        Accepted{"\"john\"@example.com", "", "john@example.com"},
        Accepted{"\"a\\\"b\\\\c\"@x", "", "\"a\\\"b\\\\c\"@x"},
        Accepted{"John Doe <john@example.com>", "John Doe", "john@example.com"},
        Accepted{"<john@example.com>", "", "john@example.com"},
        Accepted{"\"Doe, John\" <john@example.com>", "Doe, John", "john@example.com"},
        Accepted{"John Q. Public <john@example.com>", "John Q. Public", "john@example.com"},
        Accepted{"John (the man)  Doe < john@example.com > (work)", "John Doe", "john@example.com"},
        Accepted{"=?UTF-8?q?J=C3=B6rg?= <j@example.com>", "J\xc3\xb6rg", "j@example.com"},
        Accepted{"=?utf-8?B?SsO2cmc=?= <j@example.com>", "J\xc3\xb6rg", "j@example.com"},
        Accepted{"=?ISO-8859-1?Q?J=F6rg_M?= <j@example.com>", "J\xc3\xb6rg M", "j@example.com"},
        Accepted{"=?us-ascii?q?Joe?= =?us-ascii?q?_Doe?= <j@x>", "Joe Doe", "j@x"},
        Accepted{"=?koi8-r?q?abc?= <j@x>", "=?koi8-r?q?abc?=", "j@x"},  // unknown charset: kept as written
        Accepted{"J\xc3\xb6rg <j\xc3\xb6rg@b\xc3\xbc" "cher.example>", "J\xc3\xb6rg",
                 "j\xc3\xb6rg@b\xc3\xbc" "cher.example"},
        Accepted{"Team: john@example.com;", "", "john@example.com"},
        Accepted{"Team: John <john@example.com> (x) ; (after)", "John", "john@example.com"}));

// The reason is compared with the whole error text, so any change of wording in the parser has to
// be made here too.
struct Refused {
    std::string text;
    std::string reason;
};

class ParseAddressRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(ParseAddressRefuses, WithReason) {
    const auto& c = GetParam();
    auto parsed = mail::ParseAddress(c.text);
    // The address in the message is read only when the parse succeeded against expectation, which
    // is the one case where it exists.
    ASSERT_FALSE(parsed) << c.text << " parsed as " << parsed->Address;
    EXPECT_EQ(parsed.error().Text(), c.reason) << c.text;
}

// The NUL row gives its length, 4, because a std::string made from the bare literal would end at
// the NUL and hold the valid "a@x". Line ends are refused even at the very end, whereas the
// accepted table allows a trailing tab. The UTF-8 rows cover a lead byte without its continuation
// (C3 before @), a byte that starts no sequence (FF), an overlong form and a surrogate.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseAddressRefuses,
    ::testing::Values(
        Refused{"", "mail: no address"},
        Refused{"   ", "mail: no address"},
        Refused{"john", "mail: missing @ in addr-spec"},
        Refused{"john@", "mail: no domain in addr-spec"},
        Refused{"@example.com", "mail: no local part in addr-spec"},
        Refused{"john@[192.0.2.1]", "mail: domain literals are not supported"},
        Refused{".john@x", "mail: leading dot in atom"},
        Refused{"john.@x", "mail: trailing dot in atom"},
        Refused{"jo..hn@x", "mail: double dot in atom"},
        Refused{"john@.x", "mail: leading dot in atom"},
        Refused{"john@x.", "mail: trailing dot in atom"},
        Refused{"john@x..y", "mail: double dot in atom"},
        Refused{"\"\"@x", "mail: empty quoted-string in addr-spec"},
        Refused{"\"john@x", "mail: unclosed quoted-string"},
        Refused{"John Doe", "mail: no angle-addr"},
        Refused{"John Doe <john@x", "mail: unclosed angle-addr"},
        Refused{"<>", "mail: no local part in addr-spec"},
        Refused{"a@x, b@x", "mail: expected single address"},
        Refused{"John <a@x> b@x", "mail: expected single address"},
        Refused{"a@x trailing", "mail: expected single address"},
        Refused{"a@x (open", "mail: misformatted parenthetical comment"},
        Refused{"Team:;", "mail: empty group"},
        Refused{"Team: a@x, b@x;", "mail: group with more than one address"},
        Refused{"Team: a@x", "mail: unclosed group"},
        Refused{"a@x\r\nBcc: evil@x", "mail: control character in address"},
        Refused{"a@x\n", "mail: control character in address"},
        Refused{"a@x\r", "mail: control character in address"},
        Refused{std::string("a@x\0", 4), "mail: control character in address"},
        Refused{"a\x7f@x", "mail: control character in address"},
        Refused{"j\xc3@x", "mail: invalid utf-8 in address"},
        Refused{"John \xff <j@x>", "mail: invalid utf-8 in address"},
        Refused{"j\xc0\xaf@x", "mail: invalid utf-8 in address"},        // overlong
        Refused{"j\xed\xa0\x80@x", "mail: invalid utf-8 in address"}));  // surrogate

}  // namespace
