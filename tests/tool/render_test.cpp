// login-alert-tool render: the files it writes for the built-in samples and
// for given event bodies, the template the routing key selects, failures,
// and --png without Chromium.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process.hpp"
#include "run.hpp"

namespace {

using tooltest::Exec;
using tooltest::Slurp;
using tooltest::Tool;

// Templates that show which file rendered which event.
void Prepare(const testproc::TempDir& dir) {
    for (const char* kind : {"success", "wrongpass", "unidentified"}) {
        dir.Write(std::string("templates/") + kind + ".html",
                  std::string("<p>") + kind + ": {{with .Login}}{{with .User}}{{.Name}}{{end}}{{end}}</p>\n");
    }
}

// The files written for each page without a text template: the HTML file
// and the subject beside it.
std::vector<std::string> Pages(const std::string& dir, std::initializer_list<const char*> names) {
    std::vector<std::string> paths;
    for (const char* n : names) {
        paths.push_back(dir + "/" + n + ".html");
        paths.push_back(dir + "/" + n + ".subject.txt");
    }
    return paths;
}

TEST(ToolRender, EveryTemplateWithEverySample) {
    testproc::TempDir dir;
    Prepare(dir);
    const std::string out = dir.Path() + "/out";
    const auto r = Exec(Tool, {"render", "--out", out, dir.Path()}, "/");
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(tooltest::Lines(r.Out),
              Pages(out, {"success-complete", "success-minimal", "success-hostile", "wrongpass-complete",
                          "wrongpass-minimal", "wrongpass-hostile", "unidentified-complete", "unidentified-minimal",
                          "unidentified-hostile"}));
    EXPECT_EQ(Slurp(out + "/success-complete.subject.txt"), "Corvana Security Alert");
    EXPECT_EQ(Slurp(out + "/success-complete.html"), "<p>success: Ada Lovelace</p>\n");
    EXPECT_EQ(Slurp(out + "/wrongpass-minimal.html"), "<p>wrongpass: </p>\n");
    // The complete sample of an unknown user has no name.
    EXPECT_EQ(Slurp(out + "/unidentified-complete.html"), "<p>unidentified: </p>\n");
    // The hostile sample's name is U+202E and "nimda".
    EXPECT_EQ(Slurp(out + "/unidentified-hostile.html"), "<p>unidentified: \u202Enimda</p>\n");
}

// Beside each HTML file: the subject as it goes into the mail (made one
// line, cut at 200 characters, UTF-8, not encoded) and, for a kind with a
// text template, the text part.
TEST(ToolRender, SubjectAndTextPartBesideTheBody) {
    testproc::TempDir dir;
    Prepare(dir);
    dir.Write("templates/success.html",
              "{{define \"subject\"}}  New sign-in:\n{{.Login.User.Name}} <{{.Agent}}>{{end}}<p>{{.Login.User.Name}}</p>");
    dir.Write("templates/success.txt", "Hello {{.Login.User.Name}} & <{{.Login.User.Email}}>\n");
    dir.Write("e.json", R"({"agent": "a\r\nb", "login": {"user": {"id": 7, "name": "Gr\u00e5ce", "email": "g@example.org"}}})");
    const auto r = Exec(Tool, {"render", "--event", "e.json", "--out", "out", "."}, dir.Path());
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(tooltest::Lines(r.Out),
              (std::vector<std::string>{"out/success-e.html", "out/success-e.subject.txt", "out/success-e.txt",
                                        "out/wrongpass-e.html", "out/wrongpass-e.subject.txt",
                                        "out/unidentified-e.html", "out/unidentified-e.subject.txt"}));
    EXPECT_EQ(Slurp(dir.Path() + "/out/success-e.subject.txt"), "New sign-in: Gr\xc3\xa5" "ce <a b>");
    EXPECT_EQ(Slurp(dir.Path() + "/out/success-e.txt"), "Hello Gr\xc3\xa5" "ce & <g@example.org>\n");
    EXPECT_EQ(Slurp(dir.Path() + "/out/success-e.html"), "<p>Gr\xc3\xa5" "ce</p>");
    EXPECT_EQ(Slurp(dir.Path() + "/out/wrongpass-e.subject.txt"), "Corvana Security Alert");
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/out/wrongpass-e.txt"));

    // A text template that fails is reported with its own file and line.
    dir.Write("templates/success.txt", "Hello\n{{.Status.Code}}\n");
    const auto failed = Exec(Tool, {"render", "--event", "e.json", "--out", "out", "."}, dir.Path());
    EXPECT_EQ(failed.Status, 1);
    EXPECT_TRUE(failed.Err.starts_with("templates/success.txt:2: template: success.txt:2: executing \"success.txt\""))
        << failed.Err;
    EXPECT_TRUE(failed.Err.ends_with(" (event: e.json)\n")) << failed.Err;
}

TEST(ToolRender, DefaultOutputIsPreviewInTheCallersDirectory) {
    testproc::TempDir dir;
    Prepare(dir);
    dir.MakeDir("caller");
    const auto r = Exec(Tool, {"render", dir.Path()}, dir.Path() + "/caller");
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(tooltest::Lines(r.Out).front(), "preview/success-complete.html");
    EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/caller/preview/unidentified-hostile.html"));
}

TEST(ToolRender, EventsWithTheTemplateTheirKeySelects) {
    testproc::TempDir dir;
    Prepare(dir);
    dir.Write("events/known.json", R"({"login": {"user": {"id": 7, "name": "Grace"}}})");
    dir.Write("events/unknown.json", R"({"login": {"user": {"id": 0, "name": "Nobody"}}})");
    const std::string out = dir.Path() + "/out";
    const auto r = Exec(Tool,
                       {"render", "--event", "events/known.json", "--event=events/unknown.json", "--key", "login.err",
                        "--out", out, "."},
                       dir.Path());
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(tooltest::Lines(r.Out), Pages(out, {"wrongpass-known", "unidentified-unknown"}));
    EXPECT_EQ(Slurp(out + "/wrongpass-known.html"), "<p>wrongpass: Grace</p>\n");
    EXPECT_EQ(Slurp(out + "/unidentified-unknown.html"), "<p>unidentified: Nobody</p>\n");

    const auto success = Exec(Tool, {"render", "--event", "events/known.json", "--key", "login.new", "--out", out, "."},
                             dir.Path());
    EXPECT_EQ(tooltest::Lines(success.Out), Pages(out, {"success-known"}));
}

TEST(ToolRender, EventWithoutKeyGetsEveryTemplate) {
    testproc::TempDir dir;
    Prepare(dir);
    dir.Write("a/e.json", R"({"login": {"user": {"id": 7, "name": "Grace"}}})");
    dir.Write("b/e.json", R"({"login": {"user": {"id": 8, "name": "Alan"}}})");
    const auto r = Exec(Tool, {"render", "--event", "a/e.json", "--event", "b/e.json", "--out", "out"}, dir.Path());
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(tooltest::Lines(r.Out), Pages("out", {"success-e", "wrongpass-e", "unidentified-e", "success-e-2",
                                                    "wrongpass-e-2", "unidentified-e-2"}));
    EXPECT_EQ(Slurp(dir.Path() + "/out/unidentified-e-2.html"), "<p>unidentified: Alan</p>\n");
}

TEST(ToolRender, FailuresAreReportedAndTheRestIsWritten) {
    testproc::TempDir dir;
    Prepare(dir);
    // Fails for the minimal sample only (no status).
    dir.Write("templates/wrongpass.html", "<p>{{.Status.Code}}</p>\n");
    dir.Write("bad.json", "{\"login\": ");
    const std::string out = dir.Path() + "/out";
    auto r = Exec(Tool, {"render", "--out", out, dir.Path()}, "/");
    EXPECT_EQ(r.Status, 1);
    const auto err = tooltest::Lines(r.Err);
    ASSERT_EQ(err.size(), 1u) << r.Err;
    EXPECT_TRUE(err[0].starts_with("templates/wrongpass.html:1: template: wrongpass.html:1:")) << err[0];
    EXPECT_TRUE(err[0].ends_with(" (sample: minimal)")) << err[0];
    EXPECT_EQ(tooltest::Lines(r.Out).size(), 2 * 8u);
    EXPECT_FALSE(std::filesystem::exists(out + "/wrongpass-minimal.html"));
    EXPECT_EQ(Slurp(out + "/wrongpass-complete.html"), "<p>401</p>\n");

    r = Exec(Tool, {"render", "--event", "bad.json", "--key", "login.new", "--out", out, "."}, dir.Path());
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "bad.json: unexpected end of JSON input\n");

    r = Exec(Tool, {"render", "--event", "missing.json", "--out", out, "."}, dir.Path());
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "open missing.json: no such file or directory\n");
}

TEST(ToolRender, PngWithoutChromiumSaysSo) {
    testproc::TempDir dir;
    Prepare(dir);
    dir.MakeDir("empty-path");
    const char* path = std::getenv("PATH");
    const std::string saved = path != nullptr ? path : "";
    setenv("PATH", (dir.Path() + "/empty-path").c_str(), 1);
    const auto r = Exec(Tool, {"render", "--png", "--out", "out", "."}, dir.Path());
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(tooltest::Lines(r.Out).size(), 2 * 9u);
    EXPECT_EQ(r.Err,
              "login-alert-tool render: --png: Chromium is not installed (Debian package \"chromium\"), "
              "so no screenshots were taken\n");
}

}  // namespace
