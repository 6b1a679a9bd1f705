// login-alert-tool with message catalogs: check's findings about catalogs
// (names, decoding, ICU patterns, ids missing from the default catalog,
// missing translations) and render in one locale or in every one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "process.hpp"
#include "run.hpp"

namespace {

using tooltest::Exec;
using tooltest::Slurp;
using tooltest::Tool;

const std::string config = R"({"rabbit": {"host": "amqp://guest:guest@127.0.0.1:1/"},
  "smtp": {"host": "127.0.0.1", "port": "1025", "user": "alerts@example.com", "password": "secret",
           "receivers": ["ops@example.com"]}})";

void Prepare(const testproc::TempDir& dir) {
    dir.Write("config/config.json", config);
    dir.Write("templates/success.html",
              R"({{define "subject"}}{{msg "subject"}}{{end}}<p lang="{{.Locale}}">{{msg "greeting" "name" .From}}</p>)");
    dir.Write("templates/success.txt", R"({{msg "footer"}})");
    dir.Write("templates/wrongpass.html", "<p>{{.Locale}}</p>");
    dir.Write("templates/unidentified.html", R"(<p lang="{{.Locale}}">{{msg "subject"}}</p>)");
    dir.Write("templates/locales/en.json",
              R"({"subject": "New sign-in", "greeting": "Hello from {name}", "footer": "Thanks"})");
    dir.Write("templates/locales/de.json",
              R"({"subject": "Neue Anmeldung", "greeting": "Hallo von {name}", "footer": "Danke"})");
}

TEST(ToolCatalogs, CheckPassesWithCompleteCatalogsInEveryLocale) {
    testproc::TempDir dir;
    Prepare(dir);
    dir.Write("templates/locales/de-AT.json", R"({"greeting": "Servus von {name}"})");
    const auto r = Exec(Tool, {"check", dir.Path()}, "/");
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Out, "check: no findings in config/config.json, 4 templates and the catalogs of 3 locales (en, de, de-AT), "
                     "each template executed with 4 sample events in each locale\n");
}

TEST(ToolCatalogs, CheckFindsEachFaultOfTheCatalogs) {
    testproc::TempDir dir;
    Prepare(dir);
    dir.Write("templates/success.txt", R"({{msg "footer"}} {{msg "nowhere"}})");
    const std::string broken = "Hallo von {name";
    dir.Write("templates/locales/de.json", R"({"subject": "Neue Anmeldung", "greeting": ")" + broken + R"(", "footer": "Danke"})");
    dir.Write("templates/locales/fr.json", R"({"subject": "Nouvelle connexion"})");
    dir.Write("templates/locales/pt_BR.json", R"({"subject": "Novo acesso"})");
    dir.Write("templates/locales/es.json", R"({"subject": 1})");
    const std::string icu = catalog::Compile(broken, "de").error().Text();
    const auto r = Exec(Tool, {"check", dir.Path()}, "/");
    EXPECT_EQ(r.Status, 1);
    const std::string atSend = "templates/success.html:1: template: success.html:1: executing \"success.html\" at <msg "
                               "\"greeting\" \"name\" .From>: error calling msg: ./templates/locales/de.json: message "
                               "\"greeting\": " + icu;
    // A mail to a reader of a locale whose catalog is broken fails at send.
    const std::string spanish = "templates/success.html:1: template: success.html:1: executing \"success.html\" at <msg "
                                "\"greeting\" \"name\" .From>: error calling msg: ./templates/locales/es.json: json: "
                                "cannot unmarshal number into value of type string";
    EXPECT_EQ(r.Out, atSend + " (sample: complete, locale: de)\n" +
                         atSend + " (sample: minimal, locale: de)\n" +
                         atSend + " (sample: hostile, locale: de)\n" +
                         atSend + " (sample: summary, locale: de)\n" +
                         spanish + " (sample: complete, locale: es)\n" +
                         spanish + " (sample: minimal, locale: es)\n" +
                         spanish + " (sample: hostile, locale: es)\n" +
                         spanish + " (sample: summary, locale: es)\n"
                         "templates/locales/de.json: message \"greeting\": " + icu + "\n"
                         "templates/locales/es.json: json: cannot unmarshal number into value of type string\n"
                         "templates/locales/pt_BR.json: not named by its language tag as the service looks it up "
                         "(pt-BR.json)\n"
                         "templates/success.txt: message \"nowhere\" is not in the default catalog "
                         "templates/locales/en.json\n"
                         "templates/locales/fr.json: no translation of \"footer\" (the mail shows the default's)\n"
                         "templates/locales/fr.json: no translation of \"greeting\" (the mail shows the default's)\n"
                         "check: 14 findings\n");
}

TEST(ToolCatalogs, CheckNeedsTheDefaultCatalogOnlyWhenTheTemplatesUseMsg) {
    testproc::TempDir dir;
    Prepare(dir);
    std::filesystem::remove(dir.Path() + "/templates/locales/en.json");
    auto r = Exec(Tool, {"check", dir.Path()}, "/");
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Out.find("templates/locales/en.json: the default locale's catalog is missing, and the templates use "
                         "msg\n"),
              std::string::npos)
        << r.Out;
    // A default locale that is no tag is the service's own refusal.
    dir.Write("config/config.json", config.substr(0, config.size() - 1) + R"(, "presentation": {"defaultLocale": "e n"}})");
    r = Exec(Tool, {"check", dir.Path()}, "/");
    EXPECT_NE(r.Out.find("config/config.json: handler: presentation.defaultLocale \"e n\" is not a language tag (such as "
                         "\"en\" or \"de-AT\")\n"),
              std::string::npos)
        << r.Out;
}

TEST(ToolCatalogs, RenderInOneLocaleOrInEveryOne) {
    testproc::TempDir dir;
    Prepare(dir);
    const std::string one = dir.Path() + "/one";
    auto r = Exec(Tool, {"render", "--locale", "de_AT", "--out", one, dir.Path()}, "/");
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(Slurp(one + "/success-complete.subject.txt"), "Neue Anmeldung");
    EXPECT_EQ(Slurp(one + "/success-complete.txt"), "Danke");
    EXPECT_NE(Slurp(one + "/success-complete.html").find("<p lang=\"de-AT\">Hallo von "), std::string::npos);
    // The security team's mail is in the default locale.
    EXPECT_EQ(Slurp(one + "/unidentified-complete.html"), "<p lang=\"en\">New sign-in</p>");

    const std::string every = dir.Path() + "/every";
    r = Exec(Tool, {"render", "--out", every, dir.Path()}, "/");
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(Slurp(every + "/success-complete.subject.txt"), "New sign-in");
    EXPECT_EQ(Slurp(every + "/success-complete-de.subject.txt"), "Neue Anmeldung");
    EXPECT_EQ(Slurp(every + "/wrongpass-minimal-de.html"), "<p>de</p>");
    EXPECT_TRUE(std::filesystem::exists(every + "/unidentified-complete.html"));
    EXPECT_FALSE(std::filesystem::exists(every + "/unidentified-complete-de.html"));

    r = Exec(Tool, {"render", "--locale", "../x", dir.Path()}, "/");
    EXPECT_EQ(r.Status, 2);
}

}  // namespace
