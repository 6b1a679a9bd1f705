// The login identifier: text forms read and written, column forms.
#include "model/uuid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using model::UUID;

// Exercises the 16-byte identifier against one fixed value, held both as raw bytes and as its
// written text. The parameterised suites feed accepted and rejected spellings through
// UnmarshalText, and the plain tests cover the zero id, the round trip through text and the round
// trip through a database column value. Ids often start out as the sample, so that a failed read
// which changed them, or an empty read which did not clear them, shows up.
const std::array<std::uint8_t, 16> sample = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
// Writing has one form, whatever was read: 32 lowercase hex digits without dashes, two for each
// byte, so 0x6b comes first as "6b".
constexpr std::string_view sampleText = "6ba7b8109dad11d180b400c04fd430c8";

class ReadForms : public ::testing::TestWithParam<std::string_view> {};

TEST_P(ReadForms, AllGiveTheSameId) {
    UUID id;
    ASSERT_TRUE(id.UnmarshalText(GetParam())) << GetParam();
    EXPECT_EQ(id.Bytes(), sample);
    EXPECT_EQ(id.String(), sampleText);
}

// Accepted lengths are 32, 36, 38 and 45 characters. At 38 the outer two characters are dropped
// whatever they are, as the x and dash entry shows; at 45 the nine-character urn prefix matches in
// either case.
INSTANTIATE_TEST_SUITE_P(Uuid, ReadForms,
                         ::testing::Values("6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                                           "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                                           "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                                           "x6BA7B810-9DAD-11D1-80B4-00C04FD430C8-",
                                           "URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                                           "urn:Uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                                           "6ba7b8109dad11d180b400c04fd430c8",
                                           "6BA7B8109DAD11D180B400C04FD430C8"));

struct BadCase {
    std::string_view text;
    std::string_view error;
};

class ReadErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(ReadErrors, KeepTheOldValue) {
    // Starts from a non-zero id, so a parser that stored bytes before finding the bad character
    // would fail the last check.
    UUID id(sample);
    auto status = id.UnmarshalText(GetParam().text);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), GetParam().error);
    EXPECT_EQ(id.Bytes(), sample);
}

// Length is judged first, then the prefix, then dashes and digits. The third entry is 36 long but
// has its first dash at index 9 instead of 8. Each bad prefix is nine characters, making 45 in
// all, and is quoted with quotes, backslashes and unprintable bytes escaped. The literal after
// \xFF is split because the hex escape would otherwise swallow the digits that follow.
INSTANTIATE_TEST_SUITE_P(
    Uuid, ReadErrors,
    ::testing::Values(BadCase{"abcd", "invalid UUID length: 4"},
                      BadCase{"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
                      BadCase{"6ba7b8109-dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
                      BadCase{"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
                      BadCase{"6ba7b810+9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
                      BadCase{"{6ba7b810-9dad-11d1-80b4_00c04fd430c8}", "invalid UUID format"},
                      BadCase{"6ba7b8109dad11d180b400c04fd430cZ", "invalid UUID format"},
                      BadCase{"urn:uuiD-6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urn:uuiD-\""},
                      BadCase{"urn:\"uid\\6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                              "invalid urn prefix: \"urn:\\\"uid\\\\\""},
                      BadCase{"\x01rn:uuid\xFF" "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                              "invalid urn prefix: \"\\x01rn:uuid\\xff\""},
                      BadCase{"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430cX", "invalid UUID format"}));

TEST(Uuid, ZeroId) {
    UUID id(sample);
    // Empty text is a valid spelling of the zero id, not a length error.
    ASSERT_TRUE(id.UnmarshalText(""));
    EXPECT_TRUE(id.IsZero());
    EXPECT_EQ(id.Bytes(), model::ZeroUUIDByte);
    EXPECT_EQ(id.String(), "");
    EXPECT_EQ(id.MarshalText().value(), "");
    EXPECT_EQ(id.Pointer(), nullptr);
    // The const call has to give the same null as the mutable one.
    EXPECT_EQ(std::as_const(id).Pointer(), nullptr);
    EXPECT_EQ(id, UUID{});
}

TEST(Uuid, MarshalTextReadsBack) {
    UUID id(sample);
    EXPECT_FALSE(id.IsZero());
    const std::string text = id.MarshalText().value();
    EXPECT_EQ(text, sampleText);
    UUID back;
    ASSERT_TRUE(back.UnmarshalText(text));
    EXPECT_EQ(back, id);
    // A non-zero id hands out its own address, so the pointer is good only while the id lives.
    EXPECT_EQ(id.Pointer(), &id);
    EXPECT_EQ(std::as_const(id).Pointer(), &id);
}

TEST(Uuid, ValueAndScan) {
    UUID id(sample);
    const auto blob = id.Value().value();
    ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(blob));
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(blob), std::vector<std::uint8_t>(sample.begin(), sample.end()));

    UUID scanned;
    ASSERT_TRUE(scanned.Scan(blob));
    EXPECT_EQ(scanned, id);

    // The id held the sample a moment ago, so the zero result comes from this scan of an empty
    // column value.
    ASSERT_TRUE(scanned.Scan(model::ColumnValue{}));
    EXPECT_TRUE(scanned.IsZero());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(scanned.Value().value()));
}

TEST(Uuid, ScanRefusesOtherValues) {
    // Only a blob of exactly 16 bytes will do: 15 and 17 sit on either side, the 16-character
    // string has the right size but the wrong type, and the sample text is refused although
    // UnmarshalText reads it.
    const model::ColumnValue refused[] = {
        std::vector<std::uint8_t>(15, 1),
        std::vector<std::uint8_t>(17, 1),
        std::string("0123456789abcdef"),
        std::string(sampleText),
        std::int64_t{16},
        1.5,
        true,
        std::chrono::system_clock::time_point{},
    };
    for (const auto& value : refused) {
        UUID id(sample);
        auto status = id.Scan(value);
        // The index tells which alternative was refused; both blobs share one index, as do both
        // strings.
        ASSERT_FALSE(status) << value.index();
        EXPECT_EQ(status.error().Text(), "uuid: failed to scan");
        EXPECT_EQ(id.Bytes(), sample);
    }
}

}  // namespace
