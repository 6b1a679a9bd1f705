// Decoding a login event body into a fresh Message.
#include "model/rabbit/message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using rabbit::Message;

struct RefusedCase {
    std::string_view body;
    std::string_view error;
};

class MessageRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(MessageRefused, WithTheExactText) {
    Message message;
    auto status = rabbit::UnmarshalMessage(GetParam().body, message);
    ASSERT_FALSE(status) << GetParam().body;
    EXPECT_EQ(status.error().Text(), GetParam().error) << GetParam().body;
}

INSTANTIATE_TEST_SUITE_P(
    Message, MessageRefused,
    ::testing::Values(
        RefusedCase{"", "unexpected end of JSON input"},
        RefusedCase{R"({"login":{"user":{"id":1})", "unexpected end of JSON input"},
        RefusedCase{R"({"type":"x"}})", "invalid character '}' after top-level value"},
        RefusedCase{"[]", "json: cannot unmarshal array into value of type rabbit.Message"},
        RefusedCase{R"({"login":{"user":{"id":"7"}}})",
                    "json: cannot unmarshal string into field User.login.user.id of type int64"},
        RefusedCase{R"({"login":{"user":{"id":7.0}}})",
                    "json: cannot unmarshal number 7.0 into field User.login.user.id of type int64"},
        RefusedCase{R"({"login":{"created_at":1e9}})",
                    "json: cannot unmarshal number 1e9 into field Login.login.created_at of type int64"},
        RefusedCase{R"({"date":"2024"})", "json: cannot unmarshal string into field Message.date of type int64"},
        RefusedCase{R"({"isNew":"true"})", "json: cannot unmarshal string into field Message.isNew of type bool"},
        RefusedCase{R"({"isNew":1})", "json: cannot unmarshal number into field Message.isNew of type bool"},
        RefusedCase{R"({"status":{"id":5}})", "json: cannot unmarshal number into field Status.status.id of type string"},
        RefusedCase{R"({"login":"x"})", "json: cannot unmarshal string into field Message.login of type rabbit.Login"},
        RefusedCase{R"({"login":{"domain":[]}})",
                    "json: cannot unmarshal array into field Login.login.domain of type rabbit.Domain"},
        RefusedCase{R"({"login":{"id":5}})", "json: cannot unmarshal number into field Login.login.id of type model.UUID"},
        RefusedCase{R"({"login":{"context":{"ip":1}}})",
                    "json: cannot unmarshal number into field Login.login.context of type string"},
        RefusedCase{R"({"login":{"context":"ip"}})",
                    "json: cannot unmarshal string into field Login.login.context of type map[string]string"},
        RefusedCase{R"({"login":{"id":"abcd"}})", "invalid UUID length: 4"},
        RefusedCase{R"({"login":{"id":"6ba7b8109-dad-11d1-80b4-00c04fd430c8"}})", "invalid UUID format"},
        RefusedCase{R"({"login":{"id":"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8"}})",
                    "invalid urn prefix: \"urn:uuix:\""},
        // The id's own error stops decoding at once, ahead of an earlier mismatch.
        RefusedCase{R"({"type":1,"login":{"id":"abcd","user":{"id":"x"}}})", "invalid UUID length: 4"},
        RefusedCase{R"({"login":{"id":"a\u0062cd"}})", "invalid UUID length: 4"}));

TEST(Message, EmptyObjectAndNullGiveAnEmptyRecord) {
    for (std::string_view body : {"{}", "null", " null\n"}) {
        Message message;
        ASSERT_TRUE(rabbit::UnmarshalMessage(body, message)) << body;
        EXPECT_FALSE(message.Login);
        EXPECT_FALSE(message.Status);
        EXPECT_FALSE(message.Date);
        EXPECT_FALSE(message.IsNew);
        EXPECT_EQ(message.AuthType, "");
    }
}

TEST(Message, FullBody) {
    Message message;
    auto status = rabbit::UnmarshalMessage(R"({
        "type": "password", "agent": "Mozilla/5.0", "date": 1718000000, "isNew": true, "from": "10.0.0.1",
        "login": {
            "id": "6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "created_at": 1718000000, "expires_at": 1718003600,
            "max_age": 3600, "context": {"ip": "10.0.0.1", "city": "Zürich"},
            "domain": {"id": 3, "name": "example.com"},
            "user": {"id": 42, "name": "Ann", "email": "ann@example.com", "username": "ann", "extension": "201"}
        },
        "status": {"id": "s1", "code": -2, "status": "ok", "detail": "fine"}
    })", message);
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(message.AuthType, "password");
    EXPECT_EQ(message.Agent, "Mozilla/5.0");
    EXPECT_EQ(message.Date, 1718000000);
    EXPECT_TRUE(message.IsNew);
    EXPECT_EQ(message.From, "10.0.0.1");
    ASSERT_TRUE(message.Login);
    const rabbit::Login& login = *message.Login;
    ASSERT_TRUE(login.Id);
    EXPECT_EQ(login.Id->String(), "6ba7b8109dad11d180b400c04fd430c8");
    EXPECT_EQ(login.CreatedAt, 1718000000);
    EXPECT_EQ(login.ExpiresAt, 1718003600);
    EXPECT_EQ(login.MaxAge, 3600);
    EXPECT_EQ(login.Context, (std::map<std::string, std::string>{{"city", "Zürich"}, {"ip", "10.0.0.1"}}));
    ASSERT_TRUE(login.Domain);
    EXPECT_EQ(login.Domain->Id, 3);
    EXPECT_EQ(login.Domain->Name, "example.com");
    ASSERT_TRUE(login.User);
    EXPECT_EQ(login.User->Id, 42);
    EXPECT_EQ(login.User->Name, "Ann");
    EXPECT_EQ(login.User->Email, "ann@example.com");
    EXPECT_EQ(login.User->Username, "ann");
    EXPECT_EQ(login.User->Extension, "201");
    ASSERT_TRUE(message.Status);
    EXPECT_EQ(message.Status->Id, "s1");
    EXPECT_EQ(message.Status->Code, -2);
    EXPECT_EQ(message.Status->Status, "ok");
    EXPECT_EQ(message.Status->Detail, "fine");
}

TEST(Message, UserIdMismatchStillDecodesTheRest) {
    Message message;
    ASSERT_FALSE(rabbit::UnmarshalMessage(R"({"login":{"user":{"id":"7","email":"a@b.c"}},"from":"x"})", message));
    ASSERT_TRUE(message.Login && message.Login->User);
    EXPECT_EQ(message.Login->User->Email, "a@b.c");
    EXPECT_EQ(message.From, "x");
}

class LoginIdForms : public ::testing::TestWithParam<std::string_view> {};

TEST_P(LoginIdForms, GiveTheSameId) {
    Message message;
    const std::string body = R"({"login":{"id":")" + std::string(GetParam()) + R"("}})";
    ASSERT_TRUE(rabbit::UnmarshalMessage(body, message)) << body;
    ASSERT_TRUE(message.Login && message.Login->Id);
    EXPECT_EQ(message.Login->Id->String(), "6ba7b8109dad11d180b400c04fd430c8");
}

INSTANTIATE_TEST_SUITE_P(Message, LoginIdForms,
                         ::testing::Values("6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                                           "(6BA7B810-9DAD-11D1-80B4-00C04FD430C8)",
                                           "URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                                           "6ba7b8109dad11d180b400c04fd430c8",
                                           "6ba7b810\\u002d9dad-11d1-80b4-00c04fd430c8"));

TEST(Message, LoginIdEmptyNullOrMissing) {
    Message empty;
    ASSERT_TRUE(rabbit::UnmarshalMessage(R"({"login":{"id":""}})", empty));
    ASSERT_TRUE(empty.Login && empty.Login->Id);
    EXPECT_TRUE(empty.Login->Id->IsZero());
    EXPECT_EQ(empty.Login->Id->String(), "");
    EXPECT_EQ(empty.Login->Id->Pointer(), nullptr);

    for (std::string_view body : {R"({"login":{}})", R"({"login":{"id":null}})",
                                  R"({"login":{"id":"6ba7b8109dad11d180b400c04fd430c8","id":null}})"}) {
        Message message;
        ASSERT_TRUE(rabbit::UnmarshalMessage(body, message)) << body;
        ASSERT_TRUE(message.Login) << body;
        EXPECT_FALSE(message.Login->Id) << body;
    }
}

TEST(Message, KeysMatchIgnoringCaseWithKelvinAndLongS) {
    Message message;
    ASSERT_TRUE(rabbit::UnmarshalMessage(
        "{\"LOGIN\":{\"u\xC5\xBF" "er\":{\"Email\":\"a@b.c\",\"e-mail\":\"x@y.z\"}},\"\xC5\xBFtatu\\u017f\":{\"Code\":1}}",
        message));
    ASSERT_TRUE(message.Login && message.Login->User);
    EXPECT_EQ(message.Login->User->Email, "a@b.c");
    ASSERT_TRUE(message.Status);
    EXPECT_EQ(message.Status->Code, 1);
}

TEST(Message, ContextEntries) {
    Message message;
    ASSERT_TRUE(rabbit::UnmarshalMessage(
        R"({"login":{"context":{"ip":"1.2.3.4","IP":"5"},"context":{"ip":"9.9.9.9","agent":null}}})", message));
    ASSERT_TRUE(message.Login);
    EXPECT_EQ(message.Login->Context,
              (std::map<std::string, std::string>{{"IP", "5"}, {"agent", ""}, {"ip", "9.9.9.9"}}));

    Message cleared;
    ASSERT_TRUE(rabbit::UnmarshalMessage(R"({"login":{"context":{"ip":"1"},"context":null}})", cleared));
    ASSERT_TRUE(cleared.Login);
    EXPECT_TRUE(cleared.Login->Context.empty());
}

TEST(Message, DateNullAndZero) {
    Message absent;
    ASSERT_TRUE(rabbit::UnmarshalMessage(R"({"date":null})", absent));
    EXPECT_FALSE(absent.Date);
    Message zero;
    ASSERT_TRUE(rabbit::UnmarshalMessage(R"({"date":0})", zero));
    EXPECT_EQ(zero.Date, 0);
}

TEST(Message, RepeatedKeysAndNulls) {
    Message message;
    ASSERT_TRUE(rabbit::UnmarshalMessage(
        R"({"from":"a","from":null,"isNew":true,"isNew":null,
            "login":{"user":{"id":5,"name":"n"}},"login":{"user":{"email":"e@x.y"},"max_age":9},
            "status":{"code":1},"status":null})",
        message));
    EXPECT_EQ(message.From, "a");
    EXPECT_TRUE(message.IsNew);
    ASSERT_TRUE(message.Login && message.Login->User);
    EXPECT_EQ(message.Login->User->Id, 5);
    EXPECT_EQ(message.Login->User->Name, "n");
    EXPECT_EQ(message.Login->User->Email, "e@x.y");
    EXPECT_EQ(message.Login->MaxAge, 9);
    EXPECT_FALSE(message.Status);
}

}  // namespace
