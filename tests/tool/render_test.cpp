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
                  std::string("<p>") + kind +
                      ": {{with .Login}}{{with .User}}{{.Name}}{{end}}{{end}}{{with .Summary}} and {{.Count}} more{{end}}</p>\n");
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
              Pages(out, {"success-complete", "success-minimal", "success-hostile", "success-summary",
                          "wrongpass-complete", "wrongpass-minimal", "wrongpass-hostile", "wrongpass-summary",
                          "unidentified-complete", "unidentified-minimal", "unidentified-hostile",
                          "unidentified-summary"}));
    EXPECT_EQ(Slurp(out + "/success-complete.subject.txt"), "Corvana Security Alert");
    EXPECT_EQ(Slurp(out + "/success-complete.html"), "<p>success: Ada Lovelace</p>\n");
    EXPECT_EQ(Slurp(out + "/wrongpass-minimal.html"), "<p>wrongpass: </p>\n");
    // The complete sample of an unknown user has no name.
    EXPECT_EQ(Slurp(out + "/unidentified-complete.html"), "<p>unidentified: </p>\n");
    // The hostile sample's name is U+202E and "nimda".
    EXPECT_EQ(Slurp(out + "/unidentified-hostile.html"), "<p>unidentified: \u202Enimda</p>\n");
    // The summary sample: the complete event as the latest of a burst.
    EXPECT_EQ(Slurp(out + "/wrongpass-summary.html"), "<p>wrongpass: Ada Lovelace and 41 more</p>\n");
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
    EXPECT_EQ(tooltest::Lines(r.Out).size(), 2 * 11u);
    EXPECT_FALSE(std::filesystem::exists(out + "/wrongpass-minimal.html"));
    EXPECT_EQ(Slurp(out + "/wrongpass-complete.html"), "<p>401</p>\n");

    r = Exec(Tool, {"render", "--event", "bad.json", "--key", "login.new", "--out", out, "."}, dir.Path());
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "bad.json: unexpected end of JSON input\n");

    r = Exec(Tool, {"render", "--event", "missing.json", "--out", out, "."}, dir.Path());
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "open missing.json: no such file or directory\n");
}

// The most the tool may hold while it renders without end: a few times the
// 4 MiB bound of a rendered body (more under AddressSanitizer, whose shadow
// memory and quarantine add to every allocation); without the bound it grows
// until it is killed.
#if defined(__SANITIZE_ADDRESS__)
constexpr long maxToolRssKb = 512 * 1024;
#else
constexpr long maxToolRssKb = 128 * 1024;
#endif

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
        EXPECT_LT(std::stol(err.back().substr(11)), maxToolRssKb) << "kB";
    }
    EXPECT_FALSE(std::filesystem::exists(out + "/success-complete.html"));
    EXPECT_EQ(Slurp(out + "/wrongpass-complete.html"), "<p>wrongpass: Ada Lovelace</p>\n");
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
    EXPECT_EQ(tooltest::Lines(r.Out).size(), 2 * 12u);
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

// The templates shipped before the shared layout, rendered without a
// "presentation" object and beside today's shared files (which they do
// not call): byte for byte the body, subject and text part the release
// before made of the same events (testdata/previous/out, written by its
// login-alert-tool render, in UTC).
TEST(ToolRender, ThePreviousTemplatesWithoutPresentationRenderAsBefore) {
    const std::string previous = LOGIN_ALERT_SOURCE_DIR "/tests/tool/testdata/previous";
    const std::string events = LOGIN_ALERT_SOURCE_DIR "/tests/handler/testdata/events/";
    testproc::TempDir dir;
    for (const auto& entry : std::filesystem::directory_iterator(previous + "/templates"))
        dir.Write("templates/" + entry.path().filename().string(), Slurp(entry.path().string()));
    for (const char* shared : {"layout.html", "layout.txt"})
        dir.Write(std::string("templates/shared/") + shared, Slurp(tooltest::Examples + "/templates/shared/" + shared));
    const std::string out = dir.Path() + "/out";
    const char* zone = std::getenv("TZ");
    const std::string saved = zone != nullptr ? zone : "";
    setenv("TZ", "UTC", 1);
    const auto r = Exec(Tool, {"render", "--out", out, "--event", events + "complete.json", "--event", events + "absent.json",
                               "--event", events + "hostile.json", dir.Path()},
                        "/");
    if (zone != nullptr) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    ASSERT_EQ(r.Status, 0) << r.Err;
    std::size_t compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(previous + "/out")) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(Slurp(out + "/" + name), Slurp(entry.path().string())) << name;
        ++compared;
    }
    EXPECT_EQ(compared, 27u) << "3 kinds, 3 events, each with a body, a subject and a text part";
    EXPECT_EQ(tooltest::Lines(r.Out).size(), compared);
}

}  // namespace
