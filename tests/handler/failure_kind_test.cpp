// Which of the handler's failures are the message's own: the kind each
// failure carries, decided where it is made.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
using handlertest::HandlerTest;
using handlertest::identified;

// Which failures are the message's own is decided where each is made: a
// body that does not decode, a kind whose templates cannot be read, parsed
// or escaped, and any failure to render them with this event. A failure of
// the sender keeps its own kind.
TEST_F(HandlerTest, FailuresOfTheMessageAreOfKindMessage) {
    struct Case {
        const char* name;
        std::string file;  // written into templates/ first, unless empty
        std::string text;
        std::string body;
        base::ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"syntax error", "", "", "{\"login\": ", base::ErrorKind::Message},
        {"date as a string", "", "", R"({"date": "2026-01-04T10:00:00Z"})", base::ErrorKind::Message},
        {"type mismatch", "", "", R"({"login": {"user": {"id": "7"}}})", base::ErrorKind::Message},
        {"identifier error", "", "", R"({"login": {"id": "abcd"}})", base::ErrorKind::Message},
        {"template missing", "-", "", identified, base::ErrorKind::Message},
        {"template not parsing", "success.html", "{{if}}", identified, base::ErrorKind::Message},
        {"template not escaping", "success.html", "<a href=\"{{if .Agent}}x{{end}}", identified,
         base::ErrorKind::Message},
        {"execution error", "success.html", "{{.Status.Code}}", identified, base::ErrorKind::Message},
        {"output over the limit", "success.html", "{{range 1000000000}}{{printf \"%9999d\" 1}}{{end}}", identified,
         base::ErrorKind::Message},
        {"subject failing", "success.html", "{{define \"subject\"}}{{.Status.Code}}{{end}}ok", identified,
         base::ErrorKind::Message},
        {"text template failing", "success.txt", "{{.Status.Code}}", identified, base::ErrorKind::Message},
        {"text template not parsing", "success.txt", "{{end}}", identified, base::ErrorKind::Message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeTemplate("success.html", "S:{{.Agent}}");
        fs::remove("templates/success.txt");
        if (c.file == "-")
            fs::remove("templates/success.html");
        else if (!c.file.empty())
            writeTemplate(c.file, c.text);
        auto st = handle("login.new", c.body);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Kind(), c.kind) << st.error().Text();
    }
    writeTemplate("success.html", "S:{{.Agent}}");
    fs::remove("templates/success.txt");
    sender.FailWith = "sender: 451 later";
    auto st = handle("login.new", identified);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Kind(), base::ErrorKind::Other);
}

}  // namespace
