// One template parsed with shared files: a layout that calls blocks the
// main file defines, errors naming the file they are in, and functions a
// program adds to the language.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "fixture.hpp"
#include "htmltemplate/functions.hpp"

namespace {

using namespace testdata;

// Gives each test a temporary directory of its own, made before the body runs and removed with its
// contents afterwards. A test writes its template files there and hands their full paths to
// render, whose single string holds either the page or the error to compare.
class SharedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/htmltemplate-shared-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string write(const std::string& name, const std::string& text) const {
        const std::string path = dir + "/" + name;
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and closed before the path is returned and parsed. Writing a name again replaces
        // the old contents.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // The main file with the shared ones, escaped and executed on the full
    // event: the output, or the first error's text.
    std::string render(const std::string& main, const std::vector<std::string>& shared) const {
        // The stages run in a fixed order, parse, escape, execute, and the first to fail ends the
        // call. Output already appended before an execution error is dropped, so a result never
        // mixes the two.
        auto parsed = htmltemplate::ParsedTemplate::ParseFiles(main, shared);
        if (!parsed) return parsed.error().Text();
        // Escape is called on an rvalue: the parsed set is given up here and must not be used
        // afterwards.
        auto t = std::move(*parsed).Escape();
        if (!t) return t.error().Text();
        std::string out;
        const Message full = Decode(fullEvent);
        if (auto st = t->Execute(out, htmltemplate::ValueOf(full)); !st) return st.error().Text();
        return out;
    }

    std::string dir;
};

// The title block carries a default text, but content is only called, so a main file must define
// it. The two raw literals join into one line.
const std::string layout =
    R"({{define "layout"}}<html><h1>{{block "title" .}}Security alert{{end}}</h1>{{template "content" .}})"
    R"(<footer>{{.Login.User.Email}}</footer></html>{{end}})";

TEST_F(SharedFiles, TheMainFileFillsTheLayoutsBlocks) {
    const std::string shared = write("layout.html", layout);
    // The layout's default title, then one the kind file gives.
    const std::string plain =
        write("success.html", R"({{define "content"}}<p>{{.From}}</p>{{end}}{{template "layout" .}})");
    EXPECT_EQ(render(plain, {shared}),
              "<html><h1>Security alert</h1><p>203.0.113.9</p><footer>zoe@example.org</footer></html>");
    const std::string titled = write("wrongpass.html", R"({{define "title"}}Failed <sign-in>{{end}})"
                                                       R"({{define "content"}}<p>{{.Agent}}</p>{{end}})"
                                                       R"({{template "layout" .}})");
    // The angle brackets in the title are template source and stay as written, while those in the
    // Agent value are data and come out as entities.
    EXPECT_EQ(render(titled, {shared}),
              "<html><h1>Failed <sign-in></h1><p>Mozilla/5.0 &lt;b&gt;</p><footer>zoe@example.org</footer></html>");
    // Without the shared file the call has nothing to call.
    EXPECT_EQ(render(plain, {}), "html/template:success.html:1: no such template \"layout\"");
}

TEST_F(SharedFiles, ValuesInTheLayoutAreEscapedForTheirPlace) {
    const std::string shared =
        write("layout.html", R"({{define "layout"}}<a href="https://example.org/?u={{.Login.User.Name}}">)"
                             R"({{template "content" .}}</a>{{end}})");
    const std::string main = write("success.html", R"({{define "content"}}{{.Login.User.Name}}{{end}})"
                                                   R"({{template "layout" .}})");
    // One value, two forms: in the query the space becomes %20 and the apostrophe %27, while in
    // the link's text the space stays and the apostrophe becomes &#39;.
    EXPECT_EQ(render(main, {shared}),
              "<a href=\"https://example.org/?u=Zo%C3%AB%20O%27Brien\">Zoë O&#39;Brien</a>");
}

TEST_F(SharedFiles, ErrorsNameTheFileTheyAreIn) {
    const std::string main = write("success.html", R"({{define "content"}}x{{end}}{{template "layout" .}})");
    const struct {
        const char* Name;
        std::string Layout;
        std::string Want;
    } cases[] = {
        {"Parse", "\n{{define \"layout\"}}{{.From}\n{{end}}",
         "template: bad.html:2: unrecognized character in action: '}'"},
        {"Escape", "{{define \"layout\"}}\n\n<a href=\"{{if .IsNew}}x\">{{end}}{{template \"content\" .}}{{end}}",
         "html/template:bad.html:3: {{if}} branches end in different contexts: {stateText}, "
         "{stateURL delimDoubleQuote attrURL}"},
        {"Execute", "{{define \"layout\"}}\n{{.Status.Nope}}{{end}}",
         "template: bad.html:2: executing \"layout\" at <.Status.Nope>: can't evaluate field Nope in type Status"},
        {"TwiceInOneFile", "{{define \"layout\"}}a{{end}}{{define \"layout\"}}b{{end}}",
         "template: bad.html:1: template: multiple definition of template \"layout\""},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file, so the main file stays unchanged throughout.
        const std::string bad = write("bad.html", c.Layout);
        EXPECT_EQ(render(main, {bad}), c.Want) << c.Name;
    }
    // A shared file that cannot be read is named as the main file would be.
    EXPECT_EQ(render(main, {dir + "/missing.html"}), "open " + dir + "/missing.html: no such file or directory");
}

TEST_F(SharedFiles, ALaterSharedFileReplacesAnEarliersDefinition) {
    const std::string first = write("a.html", R"({{define "footer"}}first{{end}})");
    const std::string second = write("b.html", R"({{define "footer"}}second{{end}})");
    const std::string main = write("success.html", R"({{template "footer"}})");
    // Both orders are tried, which shows that the position in the list decides and not the file
    // name.
    EXPECT_EQ(render(main, {first, second}), "second");
    EXPECT_EQ(render(main, {second, first}), "first");
}

TEST(AddedFunctions, CalledWithTheirArgumentsAndEscapedLikeAnyValue) {
    // No template is passed, so the name is added for templates parsed later. It has to come
    // before the Render calls, since an unknown function already fails at parsing.
    ASSERT_TRUE(htmltemplate::AddFunction("shout", [](std::span<const htmltemplate::Value> args) {
        // The count is tested first, so args[0] is not read when there are no arguments. Both
        // returns name FunctionResult because a lambda's deduced return type must be the same in
        // each.
        if (args.size() != 1 || args[0].GetKind() != htmltemplate::Kind::String)
            return htmltemplate::FunctionResult(std::unexpected("want one text"));
        return htmltemplate::FunctionResult(htmltemplate::Value::OwnedText(std::string(args[0].AsText()) + "!"));
    }));
    const Message full = Decode(fullEvent);
    // The piped form passes its value as the argument, so both calls reach the function with one
    // text. Escaping comes after the call, so the brackets in Agent are still turned into
    // entities.
    EXPECT_EQ(Render(R"(<b>{{shout .Agent}}</b>{{.From | shout}})", htmltemplate::ValueOf(full)).Out,
              "<b>Mozilla/5.0 &lt;b&gt;!</b>203.0.113.9!");
    EXPECT_EQ(Render(R"({{shout 1}})", htmltemplate::ValueOf(full)).Out,
              "template: t.html:1: executing \"t.html\" at <shout 1>: error calling shout: want one text");
    // A built-in keeps its name; an unknown name is still a parse error.
    EXPECT_FALSE(htmltemplate::AddFunction("date", [](std::span<const htmltemplate::Value>) {
        return htmltemplate::FunctionResult(htmltemplate::Value::Text(""));
    }));
    EXPECT_EQ(Render(R"({{whisper .Agent}})", htmltemplate::ValueOf(full)).Out,
              "template: t.html:1: function \"whisper\" not defined");
}

}  // namespace
