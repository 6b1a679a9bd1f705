// login-alert-tool render: the files it writes for the built-in samples and
// for given event bodies, the template the routing key selects, failures,
// and --png without Chromium.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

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

// Event files are read only when they are regular files within the event
// limit: a device or a FIFO is refused at once, unread, with the file named.
TEST(ToolRender, EventFilesThatAreNotRegularOrTooLargeAreRefused) {
    testproc::TempDir dir;
    Prepare(dir);
    ASSERT_EQ(::mkfifo((dir.Path() + "/fifo.json").c_str(), 0600), 0);
    dir.Write("large.json", std::string((std::size_t{4} << 20) + 1, ' '));
    const auto r = Exec(Tool, {"render", "--event", "/dev/zero", "--event", "fifo.json", "--event", "large.json",
                               "--out", "out", "."}, dir.Path(), std::chrono::seconds(30));
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err,
              "read /dev/zero: not a regular file\n"
              "read fifo.json: not a regular file\n"
              "read large.json: file is larger than 4194304 bytes\n");
    EXPECT_EQ(r.Out, "");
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

// The tool ignores SIGPIPE, so that a reader of its output that went away
// does not kill it; the browser it starts gets the default back. The
// stand-in "chromium" first on PATH records the signals it ignores.
TEST(ToolRender, TheBrowserStartsWithTheDefaultBrokenPipeSignal) {
    testproc::TempDir dir;
    Prepare(dir);
    dir.Write("bin/chromium", "#!/bin/sh\ngrep '^SigIgn:' /proc/$$/status > \"$(dirname \"$0\")/ignored\"\n");
    std::filesystem::permissions(dir.Path() + "/bin/chromium", std::filesystem::perms::owner_all);
    const auto r = Exec(Tool, {"render", "--png", "--out", "out", "."}, dir.Path(), std::chrono::seconds(60),
                        {.Env = {"PATH=" + dir.Path() + "/bin:/usr/bin:/bin"}});
    EXPECT_EQ(r.Status, 1) << r.Err;  // the stand-in answers nothing
    const std::string ignored = Slurp(dir.Path() + "/bin/ignored");
    ASSERT_TRUE(ignored.starts_with("SigIgn:")) << "the stand-in did not run: " << r.Err;
    const unsigned long long mask = std::stoull(ignored.substr(7), nullptr, 16);
    EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << ignored;
}

// With standard output and error pipes whose reader is gone, a command
// ends with its status: no SIGPIPE kills it. A failed write of a message
// ends the command with status 1.
TEST(ToolOutput, ABrokenPipeKillsNoCommand) {
    testproc::TempDir dir;
    Prepare(dir);
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"check", tooltest::Examples}, 0},                                  // stdout, flushed at the end
        {{"render", "--event", "missing.json", "--out", "out", "."}, 1},     // stderr, at once
        {{"render", "--out", "out", "."}, 0},                                // stdout, a line per file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto r = Exec(Tool, c.args, dir.Path(), std::chrono::seconds(30),
                            {.BrokenStdout = true, .BrokenStderr = true});
        EXPECT_EQ(r.Signal, 0);
        EXPECT_EQ(r.Status, c.status);
    }
}

}  // namespace
