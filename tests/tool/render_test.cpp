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

std::vector<std::string> Paths(const std::string& dir, std::initializer_list<const char*> names) {
    std::vector<std::string> paths;
    for (const char* n : names) paths.push_back(dir + "/" + n);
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
              Paths(out, {"success-complete.html", "success-minimal.html", "success-hostile.html",
                          "wrongpass-complete.html", "wrongpass-minimal.html", "wrongpass-hostile.html",
                          "unidentified-complete.html", "unidentified-minimal.html", "unidentified-hostile.html"}));
    EXPECT_EQ(Slurp(out + "/success-complete.html"), "<p>success: Ada Lovelace</p>\n");
    EXPECT_EQ(Slurp(out + "/wrongpass-minimal.html"), "<p>wrongpass: </p>\n");
    // The complete sample of an unknown user has no name.
    EXPECT_EQ(Slurp(out + "/unidentified-complete.html"), "<p>unidentified: </p>\n");
    // The hostile sample's name is U+202E and "nimda".
    EXPECT_EQ(Slurp(out + "/unidentified-hostile.html"), "<p>unidentified: \u202Enimda</p>\n");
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
    EXPECT_EQ(tooltest::Lines(r.Out), Paths(out, {"wrongpass-known.html", "unidentified-unknown.html"}));
    EXPECT_EQ(Slurp(out + "/wrongpass-known.html"), "<p>wrongpass: Grace</p>\n");
    EXPECT_EQ(Slurp(out + "/unidentified-unknown.html"), "<p>unidentified: Nobody</p>\n");

    const auto success = Exec(Tool, {"render", "--event", "events/known.json", "--key", "login.new", "--out", out, "."},
                             dir.Path());
    EXPECT_EQ(tooltest::Lines(success.Out), Paths(out, {"success-known.html"}));
}

TEST(ToolRender, EventWithoutKeyGetsEveryTemplate) {
    testproc::TempDir dir;
    Prepare(dir);
    dir.Write("a/e.json", R"({"login": {"user": {"id": 7, "name": "Grace"}}})");
    dir.Write("b/e.json", R"({"login": {"user": {"id": 8, "name": "Alan"}}})");
    const auto r = Exec(Tool, {"render", "--event", "a/e.json", "--event", "b/e.json", "--out", "out"}, dir.Path());
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(tooltest::Lines(r.Out), Paths("out", {"success-e.html", "wrongpass-e.html", "unidentified-e.html",
                                                    "success-e-2.html", "wrongpass-e-2.html", "unidentified-e-2.html"}));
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
    EXPECT_EQ(tooltest::Lines(r.Out).size(), 8u);
    EXPECT_FALSE(std::filesystem::exists(out + "/wrongpass-minimal.html"));
    EXPECT_EQ(Slurp(out + "/wrongpass-complete.html"), "<p>401</p>\n");

    r = Exec(Tool, {"render", "--event", "bad.json", "--key", "login.new", "--out", out, "."}, dir.Path());
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "bad.json: unexpected end of JSON input\n");

    r = Exec(Tool, {"render", "--event", "missing.json", "--out", out, "."}, dir.Path());
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "open missing.json: no such file or directory\n");
}

// A template whose output has no end fails at the fixed bound of a rendered
// body, in render and in check alike, with the engine's text; the tool's
// memory stays a few times that bound.
TEST(ToolRender, OutputWithoutEndFailsAtTheBound) {
    testproc::TempDir dir;
    Prepare(dir);
    dir.Write("templates/success.html", "<p>\n{{range 1000000000}}{{printf \"%9999d\" 1}}{{end}}</p>\n");
    const std::string finding = "templates/success.html:2: template: success.html:2: executing \"success.html\" at "
                                "<printf \"%9999d\" 1>: output exceeds the limit of 4194304 bytes (sample: ";
    const std::string out = dir.Path() + "/out";
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"render", "--out", out, dir.Path()}, std::vector<std::string>{"check", dir.Path()}}) {
        SCOPED_TRACE(command[0]);
        std::vector<std::string> args{"-f", "max-rss-kb %M", Tool};
        args.insert(args.end(), command.begin(), command.end());
        const auto r = Exec("/usr/bin/time", args, "/");
        EXPECT_EQ(r.Status, 1) << r.Err;
        const std::string report = command[0] == "render" ? r.Err : r.Out;
        for (const char* sample : {"complete)", "minimal)", "hostile)"})
            EXPECT_NE(report.find(finding + sample), std::string::npos) << report;
        const auto err = tooltest::Lines(r.Err);
        ASSERT_FALSE(err.empty());
        ASSERT_TRUE(err.back().starts_with("max-rss-kb ")) << err.back();
        EXPECT_LT(std::stol(err.back().substr(11)), 128 * 1024) << "kB";
    }
    EXPECT_FALSE(std::filesystem::exists(out + "/success-complete.html"));
    EXPECT_EQ(Slurp(out + "/wrongpass-complete.html"), "<p>wrongpass: Ada Lovelace</p>\n");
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
    EXPECT_EQ(tooltest::Lines(r.Out).size(), 9u);
    EXPECT_EQ(r.Err,
              "login-alert-tool render: --png: Chromium is not installed (Debian package \"chromium\"), "
              "so no screenshots were taken\n");
}

}  // namespace
