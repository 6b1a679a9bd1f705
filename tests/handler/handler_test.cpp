// The notification handler against a recording sender, a fake receiver and
// real template files in a private working directory.
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "handler/handler.hpp"
#include "log/log.hpp"
#include "model/limits.hpp"
#include "model/rabbit/message.hpp"
#include "model/telemetry.hpp"
#include "../metrics/http_client.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
using handlertest::HandlerTest;
using handlertest::delivery;
using handlertest::identified;
using handlertest::anonymous;
using handlertest::FakeReceiver;
using handlertest::RecordingSender;

// With both components missing, the receiver's error is the one reported, which fixes the order of
// the checks. The build line is logged before them, hence three times for three refusals.
TEST_F(HandlerTest, NewRefusesMissingComponentsReceiverFirst) {
    auto r1 = handler::New(&sender, nullptr, &filter);
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().Text(), "handler: receiver is nil");
    auto r2 = handler::New(nullptr, &receiver, &filter);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().Text(), "handler: sender is nil");
    auto r3 = handler::New(nullptr, nullptr, &filter);
    ASSERT_FALSE(r3);
    EXPECT_EQ(r3.error().Text(), "handler: receiver is nil");
    // The second call passed a usable receiver, yet the missing sender was noticed before Start.
    EXPECT_EQ(receiver.Starts, 0);
    EXPECT_EQ(logs, (std::vector<std::string>{"building handler...", "building handler...", "building handler..."}));
}

// An events filter that names no event kind would drop every alert of the
// kind it misspells without a word: refused before the receiver starts.
TEST_F(HandlerTest, NewRefusesAnEventsFilterThatNamesNoKind) {
    // The comparison is exact: "Success" and "success\n" are refused. An empty list accepts all
    // kinds, whereas a list holding "" is refused. The error names the entry that does not fit,
    // even after a valid one as in {"success", "new"}, and quotes it with escapes, so a newline
    // shows as \n.
    const struct {
        std::vector<std::string> Events;
        std::string Error;  // empty: accepted
    } cases[] = {
        {{}, ""},
        {{"success", "wrongpass", "unidentified"}, ""},
        {{"unidentified"}, ""},
        {{"sucess", "wrongpass", "unidentified"},
         R"(handler: filters.events "sucess" is not an event kind (success, wrongpass, unidentified))"},
        {{"success", "new"}, R"(handler: filters.events "new" is not an event kind (success, wrongpass, unidentified))"},
        {{"Success"}, R"(handler: filters.events "Success" is not an event kind (success, wrongpass, unidentified))"},
        {{""}, R"(handler: filters.events "" is not an event kind (success, wrongpass, unidentified))"},
        {{"success\n"}, R"(handler: filters.events "success\n" is not an event kind (success, wrongpass, unidentified))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Error);
        filter.Events = c.Events;
        logs.clear();
        // A new receiver for each case, so that Starts counts this case alone.
        FakeReceiver r;
        auto built = handler::New(&sender, &r, &filter);
        // CheckFilter has to give the same verdict and the same text as New, but needs neither
        // sender nor receiver.
        const auto checked = handler::CheckFilter(&filter);
        if (c.Error.empty()) {
            EXPECT_TRUE(built);
            EXPECT_TRUE(checked);
            EXPECT_EQ(r.Starts, 1);
            continue;
        }
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().Text(), c.Error);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().Text(), c.Error);
        EXPECT_EQ(r.Starts, 0);
        // Only the build line: the line that announces the receiver's start must not appear after
        // a refusal.
        EXPECT_EQ(logs, std::vector<std::string>{"building handler..."});
    }
    // No filter at all is valid and means that nothing is filtered.
    EXPECT_TRUE(handler::CheckFilter(nullptr));
}

TEST_F(HandlerTest, NewStartsTheReceiverWithHandleAndReturnsItsError) {
    // Queued before New, because the fake receiver handles its deliveries within Start, which New
    // calls.
    receiver.Deliveries.push_back(delivery("login.new", identified));
    receiver.Result = base::Fail(model::StopCause());
    auto r = handler::New(&sender, &receiver, &filter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "gracefull");
    // The error still compares equal to StopCause after passing through New, so a caller can tell
    // a requested stop from a real failure. Wrapping it with more text would break this.
    EXPECT_EQ(r.error(), model::StopCause());
    EXPECT_EQ(receiver.Starts, 1);
    ASSERT_EQ(receiver.Results.size(), 1u);
    // The delivery itself succeeded; only the receiver's own result was an error.
    EXPECT_TRUE(receiver.Results[0]);
    ASSERT_EQ(sender.Calls.size(), 1u);
    EXPECT_EQ(sender.Calls[0].Msg, "S:zoe@example.org");
    EXPECT_EQ(logs, (std::vector<std::string>{"building handler...", "starting reciever..",
                                              "user identified, sending email directly..", "message processed"}));

    // A default Result is success, so here New hands over a handler.
    FakeReceiver ok;
    auto r2 = handler::New(&sender, &ok, &filter);
    ASSERT_TRUE(r2);
    EXPECT_NE(r2->get(), nullptr);
}

// The kind comes from the part of the key after the first dot, up to the next dot or the end.
// "new" gives success whatever the user id; "err" gives wrongpass for a non-zero user id and
// unidentified for 0. Thus "login.err.retry" and ".err" both count as err, while "login.ERR" and
// "login" have no kind.
TEST_F(HandlerTest, KindsFromTheRoutingKey) {
    const std::string unidentifiedLog = "user unidentified, sending email to the default emails..";
    const std::string identifiedLog = "user identified, sending email directly..";
    // An unidentified mail carries an empty recipient list, and the log says that it goes to the
    // default emails. The other kinds carry exactly one recipient, the user's address, even when
    // that is empty: {""} is not the same as {}. Keys are quoted with escapes in the log, so a
    // newline in a key cannot start a log line of its own.
    const struct {
        std::string Key;
        std::string Body;
        std::string Msg;  // empty: nothing sent
        std::vector<std::string> To;
        std::vector<std::string> Logs;
    } cases[] = {
        {"login.err", anonymous, "U:", {}, {unidentifiedLog, "message processed"}},
        {"login.err", identified, "W:zoe@example.org", {"zoe@example.org"}, {identifiedLog, "message processed"}},
        {"login.new", anonymous, "S:who@example.org", {"who@example.org"}, {identifiedLog, "message processed"}},
        {"login.new", R"({"login": {"user": {"id": 5}}})", "S:", {""}, {identifiedLog, "message processed"}},
        {"other.err", identified, "W:zoe@example.org", {"zoe@example.org"}, {identifiedLog, "message processed"}},
        {".err", anonymous, "U:", {}, {unidentifiedLog, "message processed"}},
        {"login.err.retry", identified, "W:zoe@example.org", {"zoe@example.org"}, {identifiedLog, "message processed"}},
        {"login.ERR", identified, "", {}, {"message with routing key \"login.ERR\" has no event kind, skipping it"}},
        {"login", identified, "", {}, {"message with routing key \"login\" has no event kind, skipping it"}},
        {"", identified, "", {}, {"message with routing key \"\" has no event kind, skipping it"}},
        {"login.new.", identified, "S:zoe@example.org", {"zoe@example.org"}, {identifiedLog, "message processed"}},
        {"x\n2026/01/01 00:00:00 forged\"\\", identified, "", {},
         {"message with routing key \"x\\n2026/01/01 00:00:00 forged\\\"\\\\\" has no event kind, skipping it"}},
        // Absent login or user: user 0 with an empty address.
        {"login.err", "{}", "U:", {}, {unidentifiedLog, "message processed"}},
        {"login.new", "null", "S:", {""}, {identifiedLog, "message processed"}},
    };
    for (const auto& c : cases) {
        sender.Calls.clear();
        logs.clear();
        auto st = handle(c.Key, c.Body);
        // Success is expected for the keys without a kind too: such a message is skipped, not
        // failed.
        EXPECT_TRUE(st) << c.Key << ": " << st.error().Text();
        if (c.Msg.empty()) {
            EXPECT_TRUE(sender.Calls.empty()) << c.Key;
        } else {
            ASSERT_EQ(sender.Calls.size(), 1u) << c.Key;
            EXPECT_EQ(sender.Calls[0].Msg, c.Msg) << c.Key;
            EXPECT_EQ(sender.Calls[0].To, c.To) << c.Key;
        }
        EXPECT_EQ(logs, c.Logs) << c.Key;
    }
}

TEST_F(HandlerTest, EventsFilterComparesKindsAfterReadingTheTemplate) {
    // A dropped message reports success and leaves neither a mail nor a log line.
    filter.Events = {"success"};
    EXPECT_TRUE(handle("login.err", identified));
    EXPECT_TRUE(sender.Calls.empty());
    EXPECT_TRUE(logs.empty());

    // The filter still drops wrongpass, yet the missing file now fails the message: the template
    // is read before the filter is asked.
    fs::remove("templates/wrongpass.html");
    auto st = handle("login.err", identified);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "open ./templates/wrongpass.html: no such file or directory");

    // Parsing comes before the filter as well, so a syntax error fails even messages that would
    // have been dropped.
    writeTemplate("wrongpass.html", "{{if}}");
    st = handle("login.err", identified);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "template: wrongpass.html:1: missing value for if");

    // The broken wrongpass.html does not disturb other kinds, since success reads its own file.
    EXPECT_TRUE(handle("login.new", identified));
    EXPECT_EQ(sender.Calls.size(), 1u);

    // The list holds kinds, not words of the routing key, so "new" matches neither the success nor
    // the unidentified event. New would refuse this list; handle() builds the Handler directly and
    // skips that check.
    filter.Events = {"new"};
    sender.Calls.clear();
    EXPECT_TRUE(handle("login.new", identified));
    EXPECT_TRUE(handle("login.err", anonymous));
    EXPECT_TRUE(sender.Calls.empty());
}

// Escaping errors are found with the execution errors, after the filters: a
// message that a filter drops is acknowledged whatever its template's
// contexts are; without a filter it fails with the escaper's text.
TEST_F(HandlerTest, EscapingErrorComesAfterTheFilters) {
    writeTemplate("wrongpass.html", "x\n{{if .IsNew}}<a href=\"{{end}}\">");
    const std::string escaping =
        "html/template:wrongpass.html:2: {{if}} branches end in different contexts: "
        "{stateURL delimDoubleQuote attrURL}, {stateText}";

    filter.Events = {"success"};
    EXPECT_TRUE(handle("login.err", identified));
    filter.Events.clear();
    // The event's domain is example.org, so this time the domain filter drops it before escaping.
    filter.Domains = {"example.com"};
    EXPECT_TRUE(handle("login.err", identified));
    EXPECT_TRUE(sender.Calls.empty());
    EXPECT_TRUE(logs.empty());

    filter.Domains.clear();
    auto st = handle("login.err", identified);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), escaping);
    EXPECT_TRUE(sender.Calls.empty());
    // No log line either: the one about the recipient is written only once rendering has
    // succeeded.
    EXPECT_TRUE(logs.empty());
}

TEST_F(HandlerTest, MessageWithoutKindReadsNoTemplate) {
    // With the directory gone, an attempt to read a template would fail the message, so success
    // proves that none was made.
    fs::remove_all("templates");
    filter.Events = {"success"};
    EXPECT_TRUE(handle("login", identified));
    EXPECT_TRUE(sender.Calls.empty());
    // The filter drops the message first, so even the line about the missing kind is not logged.
    EXPECT_TRUE(logs.empty());

    // Passing both filters: acknowledged without mail, one log line.
    filter.Events = {""};
    // A message without a kind is compared as the empty kind, which the "" entry lets through to
    // the point where the skip is logged.
    EXPECT_TRUE(handle("login", identified));
    EXPECT_TRUE(sender.Calls.empty());
    EXPECT_EQ(logs, std::vector<std::string>{"message with routing key \"login\" has no event kind, skipping it"});
}

TEST_F(HandlerTest, DomainsFilter) {
    filter.Domains = {"example.org"};
    // The domain stands beside login here instead of inside it, so the event's domain counts as
    // empty and does not match.
    EXPECT_TRUE(handle("login.new", R"({"login": {"user": {"id": 1}}, "domain": {"name": "example.org"}})"));
    // Domains are compared with case, so "Example.org" is not "example.org".
    EXPECT_TRUE(handle("login.new", R"({"login": {"user": {"id": 1}, "domain": {"name": "Example.org"}}})"));
    EXPECT_TRUE(handle("login.new", "{}"));
    EXPECT_TRUE(sender.Calls.empty());
    EXPECT_TRUE(logs.empty());
    EXPECT_TRUE(handle("login.new", identified));
    EXPECT_EQ(sender.Calls.size(), 1u);

    // An absent login or domain counts as the empty name.
    filter.Domains = {""};
    sender.Calls.clear();
    // "{}" has no login, hence the empty domain, which the "" entry matches. Its kind is
    // unidentified, because the missing user counts as id 0.
    EXPECT_TRUE(handle("login.err", "{}"));
    EXPECT_EQ(sender.Calls.size(), 1u);

    // With no domain list the domain is not looked at.
    filter.Domains.clear();
    sender.Calls.clear();
    EXPECT_TRUE(handle("login.new", R"({"login": {"user": {"id": 1}}})"));
    EXPECT_EQ(sender.Calls.size(), 1u);
}

TEST_F(HandlerTest, BadBodyFailsBeforeAnyTemplateIsRead) {
    // Without templates, a handler that read them first would report a file that cannot be opened
    // instead of the decoding error.
    fs::remove_all("templates");
    for (const std::string body : {"not json", "", R"({"login": {"user": {"id": "7"}}})", R"({"login": {"id": "abcd"}})"}) {
        rabbit::Message m;
        // The expected text comes from the decoder itself, so the test asserts that the handler
        // passes the error on without adding to it, whatever the wording is.
        const auto want = rabbit::UnmarshalMessage(body, m);
        ASSERT_FALSE(want) << body;
        auto st = handle("login.new", body);
        ASSERT_FALSE(st) << body;
        EXPECT_EQ(st.error().Text(), want.error().Text());
    }
    EXPECT_TRUE(sender.Calls.empty());
    EXPECT_TRUE(logs.empty());
}

TEST_F(HandlerTest, TemplateIsReadAnewForEveryMessage) {
    EXPECT_TRUE(handle("login.new", identified));
    writeTemplate("success.html", "changed {{.Login.User.Id}}");
    EXPECT_TRUE(handle("login.new", identified));
    ASSERT_EQ(sender.Calls.size(), 2u);
    EXPECT_EQ(sender.Calls[0].Msg, "S:zoe@example.org");
    EXPECT_EQ(sender.Calls[1].Msg, "changed 42");

    // A deleted file is an error at once; the text read for an earlier message is not used in its
    // place.
    fs::remove("templates/success.html");
    auto st = handle("login.new", identified);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "open ./templates/success.html: no such file or directory");
}

TEST_F(HandlerTest, ExecutionErrorSendsNothing) {
    // The event has no status, so .Status is nil and reading .Code fails. "<p>" has already been
    // rendered by then, yet nothing goes out, because sending waits for the complete body.
    writeTemplate("success.html", "<p>\n{{.Status.Code}}</p>");
    auto st = handle("login.new", identified);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "template: success.html:2: executing \"success.html\" at <.Status.Code>: nil pointer evaluating Status.Code");
    EXPECT_TRUE(sender.Calls.empty());
    EXPECT_TRUE(logs.empty());
}

// A body beyond the fixed bound fails the message like any execution error,
// as soon as the output passes the bound, and nothing is sent.
TEST_F(HandlerTest, RenderedBodyIsBounded) {
    // Each turn adds 9999 bytes after the 4 of "<p>\n". After 419 turns that is 4189585 bytes, and
    // the 420th makes 4199584, beyond 4194304. Checking only at the end would mean producing about
    // ten trillion bytes first.
    writeTemplate("success.html", "<p>\n{{range 1000000000}}{{printf \"%9999d\" 1}}{{end}}</p>");
    auto st = handle("login.new", identified);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "template: success.html:2: executing \"success.html\" at <printf \"%9999d\" 1>: output "
                                 "exceeds the limit of 4194304 bytes");
    EXPECT_TRUE(sender.Calls.empty());
    EXPECT_TRUE(logs.empty());
}

TEST_F(HandlerTest, SendErrorIsReturnedUnchanged) {
    sender.FailWith = "sender: 554 rejected";
    auto st = handle("login.new", identified);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "sender: 554 rejected");
    // The recipient line is logged before the send and "message processed" only after it succeeds,
    // so a failed send leaves just the first.
    EXPECT_EQ(logs, std::vector<std::string>{"user identified, sending email directly.."});
}

TEST_F(HandlerTest, LoginIdPrinting) {
    writeTemplate("success.html", "[{{.Login.Id}}]");
    // Three states that must stay distinct: a given id prints as 32 lower-case hex digits without
    // dashes, an empty one prints as nothing, and an absent one prints as <nil>, escaped because
    // the output is HTML.
    const struct {
        std::string Body;
        std::string Msg;
    } cases[] = {
        {R"({"login": {"id": "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"}})", "[6ba7b8109dad11d180b400c04fd430c8]"},
        {R"({"login": {"id": ""}})", "[]"},
        {R"({"login": {}})", "[&lt;nil&gt;]"},
    };
    for (const auto& c : cases) {
        sender.Calls.clear();
        ASSERT_TRUE(handle("login.new", c.Body));
        ASSERT_EQ(sender.Calls.size(), 1u);
        EXPECT_EQ(sender.Calls[0].Msg, c.Msg);
    }
}

TEST_F(HandlerTest, HostileFieldsAreEscaped) {
    // The same event is placed in two contexts. Text gets entity escaping; a URL whose scheme is
    // not allowed is replaced as a whole by html/template's marker, since escaping characters
    // would leave a javascript: link working.
    writeTemplate("unidentified.html", "<p>{{.Agent}}</p><a href=\"{{.From}}\">x</a>");
    ASSERT_TRUE(handle("login.err", R"J({"agent": "<script>alert(1)</script>", "from": "javascript:alert(1)"})J"));
    ASSERT_EQ(sender.Calls.size(), 1u);
    EXPECT_EQ(sender.Calls[0].Msg, "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p><a href=\"#ZgotmplZ\">x</a>");
}

// Templates that use none of the new things give the mail of before: the
// fixed subject and no text part.
TEST_F(HandlerTest, WithoutSubjectOrTextTemplateTheSubjectIsFixedAndThereIsNoTextPart) {
    ASSERT_TRUE(handle("login.new", identified));
    ASSERT_EQ(sender.Calls.size(), 1u);
    EXPECT_EQ(sender.Calls[0].Subject, "Corvana Security Alert");
    // An absent text part, not an empty one.
    EXPECT_FALSE(sender.Calls[0].Text.has_value());
}

// The template "subject" of the HTML file is the subject, executed as
// plain text with the event; the body stays HTML-escaped.
TEST_F(HandlerTest, SubjectFromTheTemplateAsPlainText) {
    writeTemplate("success.html",
                  "{{define \"subject\"}}New sign-in for {{.Login.User.Name}} & <{{.Login.User.Email}}>{{end}}"
                  "<p>{{.Login.User.Name}}</p>");
    ASSERT_TRUE(handle("login.new", R"({"login": {"user": {"id": 1, "name": "Zo\u00eb <b>\"Q\"</b>", "email": "z@example.org"}}})"));
    ASSERT_EQ(sender.Calls.size(), 1u);
    // Markup and quotes stay as they are, because a subject is not HTML. The same name in the body
    // below has them as entities.
    EXPECT_EQ(sender.Calls[0].Subject, "New sign-in for Zo\xc3\xab <b>\"Q\"</b> & <z@example.org>");
    EXPECT_EQ(sender.Calls[0].Msg, "<p>Zo\xc3\xab &lt;b&gt;&#34;Q&#34;&lt;/b&gt;</p>");

    // The body may call it too, escaped there for its place.
    writeTemplate("success.html", "{{define \"subject\"}}Hi {{.Agent}}{{end}}<title>{{template \"subject\" .}}</title>");
    // Emptied so that index 0 is the next mail.
    sender.Calls.clear();
    ASSERT_TRUE(handle("login.new", R"({"agent": "<x>"})"));
    ASSERT_EQ(sender.Calls.size(), 1u);
    // One definition gives two results: raw as the subject, escaped where the body puts it inside
    // <title>.
    EXPECT_EQ(sender.Calls[0].Subject, "Hi <x>");
    EXPECT_EQ(sender.Calls[0].Msg, "<title>Hi &lt;x&gt;</title>");
}

// Whatever the event holds, the subject is one line: no header can be
// injected through it.
TEST_F(HandlerTest, SubjectIsMadeOneLine) {
    // The template hands the agent on untouched, so the line breaks have to be removed after the
    // subject is rendered.
    writeTemplate("success.html", "{{define \"subject\"}}{{.Agent}}{{end}}x");
    ASSERT_TRUE(handle("login.new", R"({"agent": "a\r\nBcc: evil@example.com\r\n\r\nbody"})"));
    ASSERT_EQ(sender.Calls.size(), 1u);
    // Each run of line breaks becomes a single blank: the \r\n before Bcc and the \r\n\r\n before
    // body alike.
    EXPECT_EQ(sender.Calls[0].Subject, "a Bcc: evil@example.com body");
}

// The limit counts characters, not bytes: 200 times "ü" is 400 bytes and stays whole. Blanks are
// collapsed and trimmed before counting, so 200 letters followed by blanks are not cut. A longer
// subject becomes 199 characters plus the ellipsis, 200 in total.
TEST(CleanSubject, OneLineOfAtMost200Characters) {
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::string e200(200, 'e');
    std::string u199;  // 199 times "ü"
    for (int i = 0; i < 199; ++i) u199 += "\xc3\xbc";
    // Line separators, C1 controls such as U+0085, and ASCII controls count as blanks; each
    // invalid byte becomes U+FFFD. The row with a NUL gives its length, 20, because a plain C
    // string would end there. Some literals are split so that a letter such as the b of "bel" is
    // not read as part of the hex escape. In the 198 "w" row the first 199 characters end in a
    // blank, which is dropped, leaving 198 and the ellipsis.
    const struct {
        std::string In, Out;
    } cases[] = {
        {"New sign-in to your account", "New sign-in to your account"},
        {"", ""},
        {"  \t\r\n ", ""},
        {"  lead and trail  ", "lead and trail"},
        {"many    blanks\t\tand\ttabs", "many blanks and tabs"},
        {"a\r\nBcc: evil@example.com", "a Bcc: evil@example.com"},
        {"a\rb\nc\r\n\r\nd", "a b c d"},
        {std::string("nul\x00" "bel\x07" "esc\x1b[31mdel\x7f", 20), "nul bel esc [31mdel"},
        {"c1\xc2\x85next\xc2\x9bline", "c1 next line"},
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9" "end", "ls ps end"},
        {"=?UTF-8?q?x?=\r\nX: y", "=?UTF-8?q?x?= X: y"},
        {"Zo\xc3\xab \xe6\x9d\xb1\xe4\xba\xac \xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7", "Zo\xc3\xab \xe6\x9d\xb1\xe4\xba\xac \xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7"},
        {"bad \xff\xc3 bytes", "bad \xef\xbf\xbd\xef\xbf\xbd bytes"},
        // 200 characters stay; more are cut to 199 and "…".
        {e200, e200},
        {e200 + "  \n", e200},
        {e200 + "e", std::string(199, 'e') + ellipsis},
        {u199 + "\xc3\xbc", u199 + "\xc3\xbc"},
        {u199 + "\xc3\xbc!", u199 + ellipsis},
        // A cut after a blank drops the blank.
        {std::string(198, 'w') + " word", std::string(198, 'w') + ellipsis},
        // Collapsed blanks count once.
        {std::string(100, 'a') + "\n\n\n\n" + std::string(99, 'b'), std::string(100, 'a') + " " + std::string(99, 'b')},
        {std::string(100000, 'x'), std::string(199, 'x') + ellipsis},
    };
    for (const auto& c : cases) {
        // Names the case by its first 60 bytes, so the row of 100000 letters does not flood a
        // failure message.
        EXPECT_EQ(handler::CleanSubject(c.In), c.Out) << c.In.substr(0, 60);
    }
}

TEST_F(HandlerTest, SubjectFailureFailsTheMessageAndSendsNothing) {
    writeTemplate("success.html", "{{define \"subject\"}}code\n{{.Status.Code}}{{end}}<p>ok</p>");
    auto st = handle("login.new", identified);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "template: success.html:2: executing \"subject\" at <.Status.Code>: nil pointer evaluating Status.Code");
    EXPECT_TRUE(sender.Calls.empty());
    EXPECT_TRUE(logs.empty());
}

// templates/<kind>.txt, when it exists, is the text part: executed as plain
// text with the event, read anew for every message.
// Every file of templates/shared with the kind file's extension is parsed
// with it, read anew for every message like the kind's own file.
TEST_F(HandlerTest, SharedFilesAreParsedWithEachKindAndReadAnew) {
    fs::create_directories("templates/shared");
    const auto shared = [](const std::string& name, const std::string& text) {
        std::ofstream(fs::path("templates/shared") / name, std::ios::trunc) << text;
    };
    // The block both defines "body" with a default and calls it. success.html defines its own
    // "body", which wins; wrongpass.html does not, so its mail shows the default.
    shared("layout.html", R"({{define "layout"}}[{{block "body" .}}default{{end}}]{{end}})");
    // The extension keeps the two sets apart: this file serves success.txt, whose "body" prints
    // the id, while the HTML "body" prints the address.
    shared("layout.txt", R"({{define "text"}}text:{{template "body" .}}{{end}})");
    // An unclosed action does not parse, so the successful calls below show that this file was
    // left out.
    shared(".layout.html.swp", "{{");  // hidden: not read
    writeTemplate("success.html", R"({{define "body"}}{{.Login.User.Email}}{{end}}{{template "layout" .}})");
    writeTemplate("success.txt", R"({{define "body"}}{{.Login.User.Id}}{{end}}{{template "text" .}})");
    writeTemplate("wrongpass.html", R"({{template "layout" .}})");
    ASSERT_TRUE(handle("login.new", identified));
    ASSERT_TRUE(handle("login.err", identified));
    ASSERT_EQ(sender.Calls.size(), 2u);
    EXPECT_EQ(sender.Calls[0].Msg, "[zoe@example.org]");
    EXPECT_EQ(sender.Calls[0].Text, "text:42");
    EXPECT_EQ(sender.Calls[1].Msg, "[default]");

    // Now without a default, the layout depends on the "body" that success.html defines.
    shared("layout.html", R"({{define "layout"}}({{template "body" .}}){{end}})");
    ASSERT_TRUE(handle("login.new", identified));
    // Calls is not cleared in this test, so the third mail has index 2.
    EXPECT_EQ(sender.Calls[2].Msg, "(zoe@example.org)");

    // success.html still parses without the layout. The missing template is found only when the
    // set is escaped, hence the html/template prefix in the error.
    fs::remove("templates/shared/layout.html");
    auto st = handle("login.new", identified);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "html/template:success.html:1: no such template \"layout\"");
}

TEST_F(HandlerTest, TextPartFromTheTextTemplate) {
    // Both the template's own angle brackets and the agent's markup must come through unescaped,
    // with the final newline kept.
    writeTemplate("success.txt", "Hello {{.Login.User.Name}},\n<no escaping> & {{.Agent}}\n");
    const std::string body = R"({"agent": "<b>A&B</b>", "login": {"user": {"id": 1, "name": "Zo\u00eb", "email": "z@example.org"}}})";
    ASSERT_TRUE(handle("login.new", body));
    ASSERT_EQ(sender.Calls.size(), 1u);
    EXPECT_EQ(sender.Calls[0].Text, "Hello Zo\xc3\xab,\n<no escaping> & <b>A&B</b>\n");
    EXPECT_EQ(sender.Calls[0].Msg, "S:z@example.org");

    writeTemplate("success.txt", "changed");
    ASSERT_TRUE(handle("login.new", body));
    // Unlike the HTML file, a missing text file is not an error: the mail goes out without a text
    // part.
    fs::remove("templates/success.txt");
    ASSERT_TRUE(handle("login.new", body));
    ASSERT_EQ(sender.Calls.size(), 3u);
    EXPECT_EQ(sender.Calls[1].Text, "changed");
    EXPECT_FALSE(sender.Calls[2].Text.has_value());

    // One kind's text template is not another's.
    ASSERT_TRUE(handle("login.err", identified));
    EXPECT_FALSE(sender.Calls[3].Text.has_value());
}

// A text template that exists follows the HTML template's rules: read and
// parse errors before the filters, execution errors after them, and any
// failure sends nothing.
TEST_F(HandlerTest, TextTemplateFailuresFailTheMessage) {
    writeTemplate("wrongpass.txt", "line\n{{if}}");
    // The event is a wrongpass one, which this filter drops; the syntax error is still reported
    // because parsing comes first.
    filter.Events = {"success"};
    auto st = handle("login.err", identified);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "template: wrongpass.txt:2: missing value for if");

    filter.Events.clear();
    writeTemplate("wrongpass.txt", "{{.Status.Code}}");
    filter.Events = {"success"};
    // Parses but cannot be executed. The filter drops the event before execution, so this
    // succeeds; without the filter the same message fails.
    EXPECT_TRUE(handle("login.err", identified));
    filter.Events.clear();
    st = handle("login.err", identified);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "template: wrongpass.txt:1: executing \"wrongpass.txt\" at <.Status.Code>: nil pointer evaluating Status.Code");

    fs::remove("templates/wrongpass.txt");
    // A directory of that name exists but cannot be read as a file. That must fail the message
    // instead of being taken for an absent text template.
    fs::create_directory("templates/wrongpass.txt");
    st = handle("login.err", identified);
    ASSERT_FALSE(st);
    // Reads the same path with the same limit to obtain the expected text, so the test does not
    // fix the wording of the system's error.
    EXPECT_EQ(st.error().Text(), base::ReadFile("./templates/wrongpass.txt", model::MaxTemplateBytes).error().Text());
    EXPECT_TRUE(sender.Calls.empty());
    EXPECT_TRUE(logs.empty());
}

TEST_F(HandlerTest, NullFilterMeansNoFiltering) {
    FakeReceiver r;
    r.Deliveries.push_back(delivery("login.err", anonymous));
    // Start runs the queued delivery within New, so its outcome can be checked as soon as New
    // returns.
    ASSERT_TRUE(handler::New(&sender, &r, nullptr));
    ASSERT_EQ(r.Results.size(), 1u);
    EXPECT_TRUE(r.Results[0]);
    EXPECT_EQ(sender.Calls.size(), 1u);
}

// The grouping's question comes after the filters and before rendering:
// a held event is neither rendered nor mailed; filtered and kindless events
// never reach it.
TEST_F(HandlerTest, KeepIsAskedAfterTheFiltersAndHoldsTheEventUnmailed) {
    // One Handler for the whole test. The changes to filter further down still take effect, so it
    // refers to the fixture's filter and does not copy it; the filter has to outlive the handler.
    handler::Handler h(receiver, sender, filter);
    struct Asked {
        std::string Kind;
        std::vector<std::string> To;
        std::string Email;
    };
    // Holds its own strings, since the entries are compared after the calls that supplied the
    // candidates have returned.
    std::vector<Asked> asked;
    bool holdIt = true;
    // Follows Login and User without a check, which works because both bodies that reach it
    // contain them. A body such as "{}" would need one.
    const flood::Keep keep = [&](flood::Candidate& c) {
        asked.push_back({std::string(c.Kind), c.To, c.Event.Login->User->Email});
        return holdIt;
    };
    // A held event: not even its template's escaping runs.
    writeTemplate("wrongpass.html", "x\n{{if .IsNew}}<a href=\"{{end}}\">");
    // Escaping this template would fail, so a result of Held shows that rendering was not started.
    auto held = h.Handle(delivery("login.err", identified), keep);
    ASSERT_TRUE(held) << held.error().Text();
    EXPECT_EQ(*held, model::Outcome::Held);
    EXPECT_TRUE(sender.Calls.empty());
    EXPECT_TRUE(logs.empty());

    // Declining to hold sends the event on to be rendered and mailed in the usual way.
    holdIt = false;
    auto mailed = h.Handle(delivery("login.err", anonymous), keep);
    ASSERT_TRUE(mailed);
    EXPECT_EQ(*mailed, model::Outcome::Processed);
    ASSERT_EQ(sender.Calls.size(), 1u);
    EXPECT_EQ(sender.Calls[0].Msg, "U:");

    filter.Events = {"unidentified"};
    // A dropped event counts as Processed, not Held: Held is kept for events that the callback
    // took over.
    EXPECT_EQ(h.Handle(delivery("login.new", identified), keep), model::Outcome::Processed);
    filter.Events.clear();
    // A key without a kind ends as Processed too, again without asking the callback.
    EXPECT_EQ(h.Handle(delivery("login.bad", identified), keep), model::Outcome::Processed);

    // Four events were handled and two reached the callback: the filtered one and the one without
    // a kind are missing.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].Kind, "wrongpass");
    EXPECT_EQ(asked[0].To, std::vector<std::string>{"zoe@example.org"});
    EXPECT_EQ(asked[0].Email, "zoe@example.org");
    EXPECT_EQ(asked[1].Kind, "unidentified");
    // The candidate carries the recipients the mail would have: none for an unidentified event.
    EXPECT_EQ(asked[1].To, std::vector<std::string>{});
}

TEST_F(HandlerTest, MailRendersTheKindsTemplateWithTheSummary) {
    handler::Handler h(receiver, sender, filter);
    // The {{with}} prints only when there is a summary, so one template can serve single alerts
    // and summaries.
    writeTemplate("wrongpass.html", "W:{{.Login.User.Email}}{{with .Summary}} {{.Count}} more{{end}}");
    model::AlertData alert;
    ASSERT_TRUE(rabbit::UnmarshalMessage(identified, alert));
    alert.Summary = model::Summary{.Count = 3};
    // The kind and recipients are given directly; no routing key is involved.
    ASSERT_TRUE(h.Mail("wrongpass", {"zoe@example.org"}, alert));
    ASSERT_EQ(sender.Calls.size(), 1u);
    EXPECT_EQ(sender.Calls[0].Msg, "W:zoe@example.org 3 more");
    EXPECT_EQ(sender.Calls[0].To, std::vector<std::string>{"zoe@example.org"});
    // The closing line gives the summary's count in place of the usual "message processed".
    EXPECT_EQ(logs, (std::vector<std::string>{"user identified, sending email directly..",
                                              "summary of 3 held messages processed"}));

    // A failure is the sender's or the template's, unchanged.
    logs.clear();
    // The summary is set, but the type has no such field, so this parses and fails only on
    // execution.
    writeTemplate("unidentified.html", "{{.Summary.Nope}}");
    auto st = h.Mail("unidentified", {}, alert);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "template: unidentified.html:1: executing \"unidentified.html\" at <.Summary.Nope>: can't evaluate field "
              "Nope in type Summary");
    sender.FailWith = "sender: can't send message. details:550 no";
    st = h.Mail("wrongpass", {"zoe@example.org"}, alert);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "sender: can't send message. details:550 no");
    // One line from two failures: the rendering error logged nothing, and the failed send came
    // after its recipient line.
    EXPECT_EQ(logs, std::vector<std::string>{"user identified, sending email directly.."});
}

}  // namespace

namespace {

// The value of one series of the service's registry (0 when absent).
double sample(const std::string& series) {
    // A series that is absent reads as 0, so a difference of 1 also holds for the first count of a
    // label pair.
    return httptest::Sample(model::telemetry::Registry().Expose(), series).value_or(0);
}

double events(const std::string& kind, const std::string& outcome) {
    return sample("login_alert_events_total{kind=\"" + kind + "\",outcome=\"" + outcome + "\"}");
}

// The sum of every series of login_alert_events_total.
double allEvents() {
    // Reads the exposition text line by line.
    std::istringstream text(model::telemetry::Registry().Expose());
    double sum = 0;
    // The brace in the prefix leaves out the # HELP and # TYPE lines. The value follows the last
    // blank: a line ending in outcome="mailed"} 3 adds 3.
    for (std::string line; std::getline(text, line);)
        if (line.rfind("login_alert_events_total{", 0) == 0) sum += std::stod(line.substr(line.rfind(' ') + 1));
    return sum;
}

// Every message is counted once, by the kind its routing key and body give
// and by how it ended; a mailed event with a date adds its age.
TEST_F(HandlerTest, CountsEachMessageByKindAndOutcome) {
    // The date is a number of seconds since the epoch, the form the decoder accepts; a date string
    // fails the message.
    const std::string dated = R"({"date": 1000, "login": {"user": {"id": 42, "email": "zoe@example.org"}}})";
    // An unreadable body is counted under "none" even though its key says "new", because the kind
    // is settled only after decoding. A key without a kind counts as filtered, not failed. The
    // failing send has a date but adds no age, since only a mailed event does.
    const struct {
        std::string Name;
        std::string Key;
        std::string Body;
        std::vector<std::string> Events;  // the filter's
        std::string SendFails;
        std::string Kind;
        std::string Outcome;
        bool Aged;
    } cases[] = {
        {"success mailed", "login.new", identified, {}, "", "success", "mailed", false},
        {"wrongpass mailed, dated", "login.err", dated, {}, "", "wrongpass", "mailed", true},
        {"unidentified mailed", "login.err", anonymous, {}, "", "unidentified", "mailed", false},
        {"filtered by kind", "login.err", identified, {"success"}, "", "wrongpass", "filtered", false},
        {"no kind", "login.what", identified, {}, "", "none", "filtered", false},
        {"send fails", "login.new", dated, {}, "sender: can't send message. details:421 busy", "success", "failed",
         false},
        {"body unreadable", "login.new", "{not json", {}, "", "none", "failed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        filter.Events = c.Events;
        sender.FailWith = c.SendFails;
        // The registry belongs to the whole process and keeps counts from earlier cases and tests,
        // so only differences from these readings mean anything.
        const double before = events(c.Kind, c.Outcome);
        const double all = allEvents();
        const double aged = sample("login_alert_event_age_seconds_count");
        const double ages = sample("login_alert_event_age_seconds_sum");
        (void)handle(c.Key, c.Body);
        EXPECT_EQ(events(c.Kind, c.Outcome), before + 1);
        // The check above proves the right series grew; this one proves that no other series grew
        // along with it.
        EXPECT_EQ(allEvents(), all + 1) << "counted once";
        EXPECT_EQ(sample("login_alert_event_age_seconds_count"), aged + (c.Aged ? 1 : 0));
        if (c.Aged) {
            // Dated 1000 s after the epoch: the age is about now.
            const double now = static_cast<double>(::time(nullptr));
            // The 5 seconds allow for time passing between handling the message and reading the
            // clock here.
            EXPECT_NEAR(sample("login_alert_event_age_seconds_sum") - ages, now - 1000, 5);
        }
    }
}

}  // namespace
