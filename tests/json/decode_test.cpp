// The JSON decoder on small records of its own: syntax errors, type
// mismatches with their paths, repeated keys, nulls, key folding, strings.
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace fixture {

/// A text-unmarshalled member: accepts "ok..." texts, refuses others.
struct Token {
    std::string Text;
    // Text is assigned after the prefix check, so a refused text leaves it as it was. The failure
    // carries its own wording with no "json:" prefix, and the decoder is expected to pass it on
    // unchanged: the text "bad" gives "token: bad bad".
    base::Status UnmarshalText(std::string_view text) {
        if (!text.starts_with("ok")) return base::Fail("token: bad " + std::string(text));
        Text = std::string(text);
        return {};
    }
};

// The nested record, reached through Outer::Child. Its members have plain defaults, so a test can
// tell a decoded value from an untouched one only when the two differ.
struct Inner {
    std::string Name;
    std::int64_t Count = 0;
    bool Flag = false;

    // Mismatch texts print this name in front of the key path, as in "Inner.child.count", so
    // renaming it changes the expected errors below.
    static constexpr std::string_view TypeName = "Inner";
    // Each entry ties a JSON key to the member that receives its value. Error paths and
    // suggestions show the key, not the second name: a mismatch in Count reads
    // "Inner.child.count".
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"name", "Name", &Inner::Name},
            base::Field{"count", "Count", &Inner::Count},
            base::Field{"flag", "Flag", &Inner::Flag},
        };
    }
};

// One member for each shape the decoder fills: text, optional integer, list, map, optional nested
// record and optional text-unmarshalled value. The optional members let a test tell an absent or
// null value from a zero or empty one.
struct Outer {
    std::string Text;
    std::optional<std::int64_t> When;
    std::vector<std::string> List;
    std::map<std::string, std::string> Map;
    std::optional<Inner> Child;
    std::optional<Token> Tok;
    std::string Kelvin;  // key "kind": the Kelvin sign folds to k
    std::string Stamp;   // key "stamp": the long s folds to s

    static constexpr std::string_view TypeName = "Outer";
    // The keys "kind" and "stamp" begin with the letters that the Kelvin sign and the long s fold
    // to. The second of them shows that a key need not resemble its member's name: "kind" fills
    // Kelvin.
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"text", "Text", &Outer::Text},
            base::Field{"when", "When", &Outer::When},
            base::Field{"list", "List", &Outer::List},
            base::Field{"map", "Map", &Outer::Map},
            base::Field{"child", "Child", &Outer::Child},
            base::Field{"tok", "Tok", &Outer::Tok},
            base::Field{"kind", "Kelvin", &Outer::Kelvin},
            base::Field{"stamp", "Stamp", &Outer::Stamp},
        };
    }
};

/// Two fields whose keys differ only in letter case.
struct Cased {
    std::string Lower;
    std::string Upper;
    static constexpr std::string_view TypeName = "Cased";
    // The order of these entries is part of the test. A key such as "Abc" equals neither key
    // exactly and folds to both, so it goes to the entry declared first, Lower.
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"abc", "Lower", &Cased::Lower},
            base::Field{"ABC", "Upper", &Cased::Upper},
        };
    }
};

/// Values kept as written, checked by their owner later.
struct Raw {
    // Each value stays as JSON text under its map key, so values of different kinds can sit side
    // by side in one map.
    std::map<std::string, json::RawValue> Args;
    static constexpr std::string_view TypeName = "Raw";
    static constexpr auto Fields() { return std::tuple{base::Field{"args", "Args", &Raw::Args}}; }
};

}  // namespace fixture

namespace {

using fixture::Outer;

// Default of errorOf, also passed by hand where a test needs it. Tests that call Unmarshal without
// options run with the library's own default instead.
constexpr json::Options unicodeFold{.Fold = json::KeyFold::Unicode};

std::string errorOf(std::string_view text, const json::Options& options = unicodeFold) {
    Outer out;
    auto status = json::Unmarshal(text, out, options);
    return status ? std::string("<none>") : status.error().Text();
}

// Shared by the syntax and the mismatch suites. The views point at string literals, which live as
// long as the program, so the parameters stay valid after the suites are set up.
struct ErrorCase {
    std::string_view input;
    std::string_view error;
};

class SyntaxErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SyntaxErrors, RefuseWithExactText) {
    // Decoding and the check without a target must word a syntax error alike, so both are compared
    // with one expected text.
    EXPECT_EQ(errorOf(GetParam().input), GetParam().error) << "input: " << GetParam().input;
    EXPECT_EQ(json::Valid(GetParam().input).error().Text(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Json, SyntaxErrors,
    ::testing::Values(
        ErrorCase{"", "unexpected end of JSON input"},
        ErrorCase{"   \n\t", "unexpected end of JSON input"},
        ErrorCase{"{", "unexpected end of JSON input"},
        ErrorCase{R"({"text":"abc)", "unexpected end of JSON input"},
        ErrorCase{R"({"text":)", "unexpected end of JSON input"},
        ErrorCase{"[1,", "unexpected end of JSON input"},
        ErrorCase{"tr", "unexpected end of JSON input"},
        ErrorCase{"-", "unexpected end of JSON input"},
        ErrorCase{"1.", "unexpected end of JSON input"},
        ErrorCase{R"("\u12)", "unexpected end of JSON input"},
        ErrorCase{"x", "invalid character 'x' looking for beginning of value"},
        ErrorCase{"[1,]", "invalid character ']' looking for beginning of value"},
        ErrorCase{R"({"text":"a",})", "invalid character '}' looking for beginning of object key string"},
        ErrorCase{"{1:2}", "invalid character '1' looking for beginning of object key string"},
        ErrorCase{R"({"text" "a"})", "invalid character '\"' after object key"},
        ErrorCase{R"({"text":"a" "b"})", "invalid character '\"' after object key:value pair"},
        ErrorCase{"[1 2]", "invalid character '2' after array element"},
        ErrorCase{"{} {}", "invalid character '{' after top-level value"},
        ErrorCase{"null x", "invalid character 'x' after top-level value"},
        ErrorCase{"01", "invalid character '1' after top-level value"},
        ErrorCase{"// c\n{}", "invalid character '/' looking for beginning of value"},
        ErrorCase{"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
        ErrorCase{"\x01", "invalid character '\\x01' looking for beginning of value"},
        ErrorCase{"\x80", "invalid character '\\u0080' looking for beginning of value"},
        ErrorCase{"'a'", "invalid character '\\'' looking for beginning of value"},
        ErrorCase{"\\", "invalid character '\\\\' looking for beginning of value"},
        ErrorCase{"\"a\nb\"", "invalid character '\\n' in string literal"},
        ErrorCase{R"("\x")", "invalid character 'x' in string escape code"},
        ErrorCase{R"("\u12G4")", "invalid character 'G' in \\u hexadecimal character escape"},
        ErrorCase{"-a", "invalid character 'a' in numeric literal"},
        ErrorCase{"1.e5", "invalid character 'e' after decimal point in numeric literal"},
        ErrorCase{"1e+x", "invalid character 'x' in exponent of numeric literal"},
        ErrorCase{"+1", "invalid character '+' looking for beginning of value"},
        ErrorCase{"tx", "invalid character 'x' in literal true (expecting 'r')"},
        ErrorCase{"fals0", "invalid character '0' in literal false (expecting 'e')"},
        ErrorCase{"nul", "unexpected end of JSON input"},
        ErrorCase{"NaN", "invalid character 'N' looking for beginning of value"},
        // A syntax error after a type mismatch still wins: nothing is decoded.
        ErrorCase{R"({"text":1,})", "invalid character '}' looking for beginning of object key string"}));

// Where the syntax error is: the offending byte, or the end of the text.
TEST(Json, SyntaxErrorOffsetAndItsLineAndColumn) {
    // Offset counts bytes from 0; Line and Column count from 1. Columns count characters, not
    // bytes: in the case with two accented letters the bad q is at byte 6, after a quote, two
    // letters of two bytes each and a backslash, and so in column 5. For a text that ends too
    // early the offset is its size, one past the last byte. A carriage return followed by a line
    // feed ends one line, not two.
    const struct {
        std::string_view Input;
        std::size_t Offset;
        std::size_t Line, Column;
    } cases[] = {
        {"", 0, 1, 1},
        {"{\n  \"text\": \"a\",\n}", 17, 3, 1},
        {"[1,\n 2,]", 7, 2, 4},
        {"{\"text\" \"a\"}", 8, 1, 9},
        {R"("a\x")", 3, 1, 4},
        {"\"\xc3\xa9\xc3\xa9\\q\"", 6, 1, 5},
        {"{\"text\":", 8, 1, 9},
        {"\xEF\xBB\xBF{}", 0, 1, 1},
        {"\r\n\r\n  x", 6, 3, 3},
        {"1 2", 2, 1, 3},
    };
    for (const auto& c : cases) {
        const auto offset = json::SyntaxErrorOffset(c.Input);
        // Stops the test before the optional is dereferenced below, where an empty one would be
        // undefined behaviour.
        ASSERT_TRUE(offset.has_value()) << c.Input;
        EXPECT_EQ(*offset, c.Offset) << c.Input;
        const auto at = json::PositionOf(c.Input, *offset);
        EXPECT_EQ(at.Line, c.Line) << c.Input;
        EXPECT_EQ(at.Column, c.Column) << c.Input;
    }
    // A text without a syntax error gives no offset at all, rather than its size, which already
    // means an early end.
    EXPECT_FALSE(json::SyntaxErrorOffset(R"({"text": "a"})").has_value());
}

// The keys decoding skips: with their paths as written, the nearest key
// of their own record when one is close, nested records walked, maps and
// other values not.
TEST(Json, UnknownKeysWithTheNearestKnownKey) {
    // "Text" and "COUNT" match by folding and are not reported. The child key comes three times:
    // the first object gives "nmae" and "zzz", the null gives nothing, and the last object gives
    // "flg", so repeated records are walked again. The "a" inside "zzz" stays unreported, because
    // an unknown key's value is not entered.
    const std::string_view text = R"({"txt": 1, "Text": "a", "child": {"nmae": "x", "count": 1, "COUNT": 2, "zzz": {"a": 1}},
        "map": {"anything": 1}, "list": ["x"], "chld": {"name": "y"}, "tok": "ok", "child": null, "child": {"flg": true},
        "kind": "", "stamps": "", "unrelated": [1]})";
    const auto keys = json::UnknownKeys<Outer>(text, unicodeFold);
    // Path and suggestion are copied into pairs so the whole result, with its text order, is
    // compared at once. Offsets are checked separately below.
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& k : keys) found.emplace_back(k.Path, k.Suggestion);
    EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{
                         {"txt", "text"},
                         {"child.nmae", "child.name"},
                         {"child.zzz", ""},
                         {"chld", "child"},
                         {"child.flg", "child.flag"},
                         {"stamps", "stamp"},
                         {"unrelated", ""},
                     }));
    ASSERT_FALSE(keys.empty());
    // Offsets point at the opening quote of the key in the whole text, for nested keys too, and
    // not at the key's first letter.
    EXPECT_EQ(text.substr(keys[0].Offset, 5), "\"txt\"");
    EXPECT_EQ(text.substr(keys[1].Offset, 6), "\"nmae\"");
    // A text with a syntax error yields an empty list even though "x" is unknown, so an empty
    // result does not show that the text is valid.
    EXPECT_TRUE(json::UnknownKeys<Outer>("{\"x\": ", unicodeFold).empty());
    EXPECT_TRUE(json::UnknownKeys<Outer>("null").empty());
}

// Swapping two neighbouring letters costs one edit, where plain insertions, deletions and
// replacements would need two: "prot" to "port" is 1. Letter case costs nothing, so "SMPT" is one
// swap away from "smtp". Against an empty text the distance is the other text's length.
TEST(Json, EditDistance) {
    EXPECT_EQ(json::detail::editDistance("recievers", "receivers"), 1u);
    EXPECT_EQ(json::detail::editDistance("prot", "port"), 1u);
    EXPECT_EQ(json::detail::editDistance("SMPT", "smtp"), 1u);
    EXPECT_EQ(json::detail::editDistance("rabit", "rabbit"), 1u);
    EXPECT_EQ(json::detail::editDistance("", "abc"), 3u);
    EXPECT_EQ(json::detail::editDistance("kitten", "sitting"), 3u);
    // "hots" is one edit from both "host" (a swap) and "hosts" (an insertion), and "host", listed
    // first, is expected. "queueArgs" lacks the five letters "ument" of "queueArguments", which is
    // too far for a suggestion, while a single swap in the same long key is close enough.
    const std::string_view known[] = {"host", "hosts", "queueArguments"};
    EXPECT_EQ(json::detail::nearestKey("hots", known), "host");
    EXPECT_EQ(json::detail::nearestKey("queueArgs", known), "");
    EXPECT_EQ(json::detail::nearestKey("queueArgumnets", known), "queueArguments");
    EXPECT_EQ(json::detail::nearestKey("x", known), "");
}

// The limit is pinned from both sides: 10000 nested arrays are valid, 10001 are refused at the
// opening bracket that goes too deep.
TEST(Json, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    const std::string deep = std::string(10001, '[') + std::string(10001, ']');
    EXPECT_EQ(errorOf(deep), "invalid character '[' exceeded max depth");
    const std::string ok = std::string(10000, '[') + std::string(10000, ']');
    // Checked with Valid because an array at the top is a type mismatch for Outer, so Unmarshal
    // would fail for a reason other than depth.
    EXPECT_TRUE(json::Valid(ok));
    // Deep values under an unknown key are skipped without recursion.
    const std::string skipped = R"({"other":)" + std::string(9000, '[') + std::string(9000, ']') + R"(,"text":"t"})";
    // Decoding "text" after the deep value shows that the skip ended at the matching bracket and
    // that reading went on from there.
    Outer out;
    ASSERT_TRUE(json::Unmarshal(skipped, out, unicodeFold));
    EXPECT_EQ(out.Text, "t");
}

// A suite of its own, though it uses the same parameter type: these inputs are well-formed JSON
// and fail only against the target type.
class Mismatches : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Mismatches, NameKindRecordPathAndType) {
    EXPECT_EQ(errorOf(GetParam().input), GetParam().error) << "input: " << GetParam().input;
}

// A message gives the JSON kind, the innermost record's name, the key path from the top and the
// wanted type. The literal is added when a number was wanted but this one does not fit: 7.0 and
// 1e3 are refused for int64 although their values are whole, and 9223372036854775808 is one past
// the maximum. List elements and map values are reported under their container's path, without
// index or key, but with the element type. Paths show keys as declared, so "CHILD" and "Flag"
// print as "child.flag".
INSTANTIATE_TEST_SUITE_P(
    Json, Mismatches,
    ::testing::Values(
        ErrorCase{"[]", "json: cannot unmarshal array into value of type fixture.Outer"},
        ErrorCase{R"("x")", "json: cannot unmarshal string into value of type fixture.Outer"},
        ErrorCase{"12", "json: cannot unmarshal number into value of type fixture.Outer"},
        ErrorCase{"true", "json: cannot unmarshal bool into value of type fixture.Outer"},
        ErrorCase{R"({"text":5})", "json: cannot unmarshal number into field Outer.text of type string"},
        ErrorCase{R"({"text":{"a":1}})", "json: cannot unmarshal object into field Outer.text of type string"},
        ErrorCase{R"({"text":[]})", "json: cannot unmarshal array into field Outer.text of type string"},
        ErrorCase{R"({"when":"7"})", "json: cannot unmarshal string into field Outer.when of type int64"},
        ErrorCase{R"({"when":7.0})", "json: cannot unmarshal number 7.0 into field Outer.when of type int64"},
        ErrorCase{R"({"when":1e3})", "json: cannot unmarshal number 1e3 into field Outer.when of type int64"},
        ErrorCase{R"({"when":9223372036854775808})",
                  "json: cannot unmarshal number 9223372036854775808 into field Outer.when of type int64"},
        ErrorCase{R"({"when":-9223372036854775809})",
                  "json: cannot unmarshal number -9223372036854775809 into field Outer.when of type int64"},
        ErrorCase{R"({"list":"a"})", "json: cannot unmarshal string into field Outer.list of type []string"},
        ErrorCase{R"({"list":{}})", "json: cannot unmarshal object into field Outer.list of type []string"},
        ErrorCase{R"({"list":["a",1]})", "json: cannot unmarshal number into field Outer.list of type string"},
        ErrorCase{R"({"list":[["a"]]})", "json: cannot unmarshal array into field Outer.list of type string"},
        ErrorCase{R"({"map":[]})", "json: cannot unmarshal array into field Outer.map of type map[string]string"},
        ErrorCase{R"({"map":{"k":false}})", "json: cannot unmarshal bool into field Outer.map of type string"},
        ErrorCase{R"({"child":"x"})", "json: cannot unmarshal string into field Outer.child of type fixture.Inner"},
        ErrorCase{R"({"child":{"count":"1"}})",
                  "json: cannot unmarshal string into field Inner.child.count of type int64"},
        ErrorCase{R"({"CHILD":{"Flag":1}})", "json: cannot unmarshal number into field Inner.child.flag of type bool"},
        ErrorCase{R"({"child":{"flag":"true"}})",
                  "json: cannot unmarshal string into field Inner.child.flag of type bool"},
        ErrorCase{R"({"tok":5})", "json: cannot unmarshal number into field Outer.tok of type fixture.Token"},
        // The first mismatch in text order is the one reported.
        ErrorCase{R"({"child":{"count":1.5},"text":1})",
                  "json: cannot unmarshal number 1.5 into field Inner.child.count of type int64"},
        // A failing text-unmarshalled member stops at once and wins.
        ErrorCase{R"({"text":1,"tok":"bad","when":"x"})", "token: bad bad"}));

// The mismatch in "text" is remembered while the rest is still decoded, so a failed call leaves a
// partly filled record. The second mismatch, in "count", neither drops the child nor stops "flag"
// and "when" after it.
TEST(Json, MismatchDoesNotStopDecoding) {
    Outer out;
    auto status = json::Unmarshal(R"({"text":1,"child":{"name":"n","count":"c","flag":true},"when":3})", out, unicodeFold);
    ASSERT_FALSE(status);
    ASSERT_TRUE(out.Child);
    EXPECT_EQ(out.Child->Name, "n");
    EXPECT_TRUE(out.Child->Flag);
    EXPECT_EQ(out.When, 3);
}

// Both ends of the range are accepted, and the mismatch cases refuse the values one step beyond
// them. "-0" counts as an integer and gives 0. One record is reused, so each call has to overwrite
// the value before it.
TEST(Json, Int64Limits) {
    Outer out;
    ASSERT_TRUE(json::Unmarshal(R"({"when":9223372036854775807})", out));
    EXPECT_EQ(out.When, INT64_MAX);
    ASSERT_TRUE(json::Unmarshal(R"({"when":-9223372036854775808})", out));
    EXPECT_EQ(out.When, INT64_MIN);
    ASSERT_TRUE(json::Unmarshal(R"({"when":-0})", out));
    EXPECT_EQ(out.When, 0);
}

// A top-level null succeeds and changes nothing, unlike other non-object values, which are type
// mismatches. In the third text the unknown keys, a nested null among them, are skipped without an
// error.
TEST(Json, TopLevelNullAndEmptyObjectLeaveTheRecordEmpty) {
    for (std::string_view text : {"null", " {} ", "\n{\"unknown\": [1, {\"a\": null}], \"x\": \"y\"}\r\n"}) {
        Outer out;
        ASSERT_TRUE(json::Unmarshal(text, out)) << text;
        EXPECT_FALSE(out.Child) << text;
        EXPECT_FALSE(out.When) << text;
        EXPECT_TRUE(out.Text.empty()) << text;
    }
}

TEST(Json, NullRules) {
    Outer out;
    // Each key gets a value first and null second, since null on an untouched record would look
    // the same whether it cleared the member or was ignored.
    ASSERT_TRUE(json::Unmarshal(
        R"({"text":"a","text":null,"when":1,"when":null,"list":["x"],"list":null,"map":{"k":"v"},"map":null,
            "child":{"name":"n","count":2,"flag":true},"child":null,"tok":"ok1","tok":null})",
        out));
    EXPECT_EQ(out.Text, "a");  // null leaves a text as it was
    // Unlike the text, the optionals, the list and the map are emptied by null.
    EXPECT_FALSE(out.When);
    EXPECT_TRUE(out.List.empty());
    EXPECT_TRUE(out.Map.empty());
    EXPECT_FALSE(out.Child);
    EXPECT_FALSE(out.Tok);

    // Null inside a container: a null element keeps its place as an empty text, so the list still
    // has three entries, and a null map value keeps its key. An object holding just a null member
    // still creates the child, with Count at its default.
    Outer fresh;
    ASSERT_TRUE(json::Unmarshal(R"({"text":null,"list":[null,"b",null],"map":{"k":null},"child":{"count":null}})",
                                fresh));
    EXPECT_EQ(fresh.Text, "");
    EXPECT_EQ(fresh.List, (std::vector<std::string>{"", "b", ""}));
    EXPECT_EQ(fresh.Map, (std::map<std::string, std::string>{{"k", ""}}));
    ASSERT_TRUE(fresh.Child);
    EXPECT_EQ(fresh.Child->Count, 0);
}

TEST(Json, RepeatedKeys) {
    Outer out;
    // What a repeated key does depends on the member. Texts and lists are replaced, while records
    // and maps are merged: b goes from 2 to 3, c is added as 4 and then becomes 5 and 6 within the
    // last object, and a stays 1.
    ASSERT_TRUE(json::Unmarshal(R"({"text":"a","text":"b",
        "child":{"name":"first","count":1},"child":{"count":2},
        "list":["a","b","c"],"list":["d"],
        "map":{"a":"1","b":"2"},"map":{"b":"3","c":"4"},"map":{"c":"5","c":"6"}})",
                                out));
    EXPECT_EQ(out.Text, "b");
    ASSERT_TRUE(out.Child);
    EXPECT_EQ(out.Child->Name, "first");  // kept from the first object
    EXPECT_EQ(out.Child->Count, 2);
    EXPECT_EQ(out.List, std::vector<std::string>{"d"});
    EXPECT_EQ(out.Map, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}, {"c", "6"}}));
}

TEST(Json, KeyMatching) {
    Outer out;
    ASSERT_TRUE(json::Unmarshal(R"({"TEXT":"a","Child":{"NaMe":"n"},"li-st":["x"],"\u0077hen":4})", out));
    EXPECT_EQ(out.Text, "a");
    ASSERT_TRUE(out.Child);
    EXPECT_EQ(out.Child->Name, "n");
    EXPECT_TRUE(out.List.empty());  // not a case variant: skipped
    EXPECT_EQ(out.When, 4);         // keys are matched after unescaping

    // Exact match first, then the first field in declared order.
    fixture::Cased cased;
    // "ABC" comes first in the text although Lower is declared first. If folding were tried before
    // the exact match, both keys would go to Lower and Upper would stay empty.
    ASSERT_TRUE(json::Unmarshal(R"({"ABC":"u","abc":"l"})", cased));
    EXPECT_EQ(cased.Lower, "l");
    EXPECT_EQ(cased.Upper, "u");
    fixture::Cased folded;
    ASSERT_TRUE(json::Unmarshal(R"({"Abc":"x"})", folded));
    EXPECT_EQ(folded.Lower, "x");
    EXPECT_EQ(folded.Upper, "");

    // Map keys are taken byte for byte.
    ASSERT_TRUE(json::Unmarshal(R"({"map":{"Key":"1","key":"2"}})", out));
    // The map was still empty before this call, so the size of 2 comes from this document alone;
    // folding the keys would leave one entry.
    EXPECT_EQ(out.Map.size(), 2u);
}

TEST(Json, KelvinSignAndLongSFoldOnlyWhenAsked) {
    const std::string text = "{\"\xE2\x84\xAAind\":\"k\",\"\xC5\xBFtamp\":\"s\",\"\\u212aIND\":\"k2\"}";
    Outer unicode;
    ASSERT_TRUE(json::Unmarshal(text, unicode, unicodeFold));
    // The raw and the escaped spelling reach the same member and the later one wins, so "k2"
    // rather than "k" proves that folding works on the unescaped key.
    EXPECT_EQ(unicode.Kelvin, "k2");
    EXPECT_EQ(unicode.Stamp, "s");
    Outer ascii;
    // With ASCII folding the three keys are merely unknown: the call succeeds and the members stay
    // empty.
    ASSERT_TRUE(json::Unmarshal(text, ascii, json::Options{.Fold = json::KeyFold::Ascii}));
    EXPECT_EQ(ascii.Kelvin, "");
    EXPECT_EQ(ascii.Stamp, "");
}

// json is the literal with its quotes, text the bytes expected after decoding. Views carry a
// length, so an expected text may contain a NUL byte.
struct StringCase {
    std::string_view json;
    std::string_view text;
};

class Strings : public ::testing::TestWithParam<StringCase> {};

TEST_P(Strings, DecodeEscapesAndReplaceBadUtf8) {
    Outer out;
    // The literal is pasted in unchanged, so its escapes and malformed bytes reach the decoder as
    // written in the case.
    const std::string doc = "{\"text\":" + std::string(GetParam().json) + "}";
    ASSERT_TRUE(json::Unmarshal(doc, out)) << doc;
    EXPECT_EQ(out.Text, GetParam().text) << doc;
}

INSTANTIATE_TEST_SUITE_P(
    Json, Strings,
    ::testing::Values(
        StringCase{R"("  padded  ")", "  padded  "},
        StringCase{R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        StringCase{R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
        StringCase{R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        StringCase{R"("a\ud83db")", "a\xEF\xBF\xBD" "b"},
        StringCase{R"("\ude00")", "\xEF\xBF\xBD"},
        StringCase{R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
        StringCase{R"("\u0000")", std::string_view("\0", 1)},
        StringCase{"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
        StringCase{"\"\xFF\"", "\xEF\xBF\xBD"},
        StringCase{"\"a\xE2\x82\"", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        StringCase{"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        StringCase{"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        StringCase{"\"\xF0\x9F\x98\x80\\n\"", "\xF0\x9F\x98\x80\n"}));

TEST(Json, TextUnmarshalledMember) {
    Outer out;
    ASSERT_TRUE(json::Unmarshal(R"({"tok":"ok\u0021"})", out));
    ASSERT_TRUE(out.Tok);
    EXPECT_EQ(out.Tok->Text, "ok!");  // gets the unescaped text
    Outer missing;
    ASSERT_TRUE(json::Unmarshal(R"({"text":"t"})", missing));
    EXPECT_FALSE(missing.Tok);
}

TEST(Json, BooleansAndUnknownValuesOfEveryKind) {
    Outer out;
    // The skipped strings contain brackets, braces and an escaped quote. Skipping that counted
    // brackets without regard to strings would stop early and miss "child" at the end.
    ASSERT_TRUE(json::Unmarshal(
        R"({"a":"s\"}]","b":-1.5e-3,"c":true,"d":null,"e":[{"x":[]},"]"],"f":{"g":{"h":"}"}},"child":{"flag":true}})",
        out));
    ASSERT_TRUE(out.Child);
    EXPECT_TRUE(out.Child->Flag);
    // The same record is reused with Flag already true, so this shows that false is written and
    // not merely left at its default.
    ASSERT_TRUE(json::Unmarshal(R"({"child":{"flag":false}})", out));
    EXPECT_FALSE(out.Child->Flag);
}

TEST(Json, RawValuesKeepTheTextOfAnyKind) {
    fixture::Raw raw;
    // Blanks around a value are dropped and blanks inside it are kept, so "i" gives 7 while "l"
    // gives "[ ]". Strings keep their quotes and escapes.
    ASSERT_TRUE(json::Unmarshal(
        "{\"args\": {\"s\": \"a\\\"}\" , \"n\":-1.5e3,\"i\": 7,\"t\":true, \"z\" : null,"
        "\"o\": {\"x\": [1, \"]\"]}\n, \"l\":[ ]}}",
        raw));
    const std::map<std::string, json::RawValue> want = {
        {"s", {R"("a\"}")"}}, {"n", {"-1.5e3"}}, {"i", {"7"}},     {"t", {"true"}},
        {"z", {"null"}},      {"o", {R"({"x": [1, "]"]})"}},      {"l", {"[ ]"}},
    };
    EXPECT_EQ(raw.Args, want);

    // A later object adds to the map; null empties it; another kind is a
    // type mismatch.
    ASSERT_TRUE(json::Unmarshal(R"({"args": {"a": 1}, "args": {"b": false}})", raw = {}));
    // The call above assigns an empty record and passes it on as the target, so the seven entries
    // from before are gone and both keys come from the two "args" objects.
    EXPECT_EQ(raw.Args, (std::map<std::string, json::RawValue>{{"a", {"1"}}, {"b", {"false"}}}));
    // Null for the map itself empties it, whereas null as a value inside the map was kept above as
    // the text "null".
    ASSERT_TRUE(json::Unmarshal(R"({"args": null})", raw));
    EXPECT_TRUE(raw.Args.empty());
    auto wrong = json::Unmarshal(R"({"args": "x"})", raw);
    ASSERT_FALSE(wrong);
    // The path ends at "args", the key as declared, and the wanted type names both the map and its
    // raw value type.
    EXPECT_EQ(wrong.error().Text(),
              "json: cannot unmarshal string into field Raw.args of type map[string]json.RawValue");
}

}  // namespace
