// The shipped templates' mails as the real service sends them, read the way
// people and their mail programs read them: SpamAssassin's local tests score
// every kind at most 0.5 with the button to the account page, a summary of
// a burst too, and find no form to fill in and no phishing; without an HTML view
// (the text part) and in a text browser (w3m on the HTML part) the facts
// are there, first, and a summary's count, times, sources and devices after
// them; the subject is the kind's own whatever the event holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <fmt/format.h>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const struct ShippedKind {
    const char* Name;
    const char* Key;
    int UserId;
    const char* Subject;
    const char* Summary;  // the subject of a summary of two events
    const char* Heading;  // and the heading of its own section
} kinds[] = {
    {"success", "login.new", 42, "New sign-in to your account", "2 more sign-ins to your account",
     "All 2 sign-ins since our last alert"},
    {"wrongpass", "login.err", 42, "Failed sign-in attempt on your account",
     "2 more failed sign-in attempts on your account", "All 2 attempts since our last alert"},
    {"unidentified", "login.err", 0, "Failed sign-in attempt on an unknown account",
     "2 more failed sign-in attempts on unknown accounts", "All 2 attempts since our last alert"},
};

const std::string events = LOGIN_ALERT_SOURCE_DIR "/tests/handler/testdata/events/";

// The shipped configuration's "presentation": the brand, the button's and
// the support address.
const std::string shippedPresentation = R"({"brand": "Corvana", "accountURL": "https://id.corvana.example/security",
    "supportURL": "mailto:security@corvana.example"})";

// An event file of tests/handler/testdata/events with the user's id set.
std::string EventWithUser(const std::string& file, int id) {
    std::ifstream in(events + file);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = body.find("\"id\": ", body.find("\"user\": {"));
    const std::size_t digits = at + 6;
    return body.substr(0, digits) + std::to_string(id) + body.substr(body.find_first_not_of("0123456789", digits));
}

// Runs `command` with /bin/sh in `cwd`; its exit status, or -1 when it did
// not end normally within `limit`.
int Shell(const std::string& command, const std::string& cwd, std::chrono::seconds limit) {
    testproc::Child child("/bin/sh", {"-c", command}, cwd);
    child.CloseStdin();
    const auto status = child.Wait(limit);
    if (!status) {
        child.Signal(SIGKILL);
        (void)child.Wait(5s);
        return -1;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The service with the shipped templates and a named sender, as an operator
// runs it; one mail of each kind for each event file, in the order of
// `kinds` for each file.
class E2EShippedMails : public Test {
protected:
    std::vector<Mail> SendEach(const std::vector<std::string>& files) {
        smtpFrom = "Corvana Security <alerts@example.com>";
        presentation = shippedPresentation.substr(0, shippedPresentation.rfind('}')) + R"(, "defaultLocale": ")" +
                       defaultLocale + "\"}";
        Prepare();
        if (HasFatalFailure()) return {};
        Start();
        if (HasFatalFailure()) return {};
        std::vector<Mail> mails;
        for (const auto& file : files) {
            for (const auto& k : kinds) {
                PublishOrFail(k.Key, EventWithUser(file, k.UserId));
                ExpectMessage(k.UserId == 0 ? "user unidentified, sending email to the default emails.."
                                            : "user identified, sending email directly..");
                const std::string next = NextMessage();
                EXPECT_EQ(next, "message processed") << NextMessage();
                auto mail = catcher->WaitMail(static_cast<int>(mails.size()) + 1, 10s);
                EXPECT_TRUE(mail.has_value()) << k.Name << " " << file;
                if (!mail) return {};
                mails.push_back(std::move(*mail));
            }
        }
        StopWith(SIGTERM);
        return mails;
    }

    // With grouping on for every kind: three events of `file` for each
    // kind, the first mailed at once and the other two held; the summary of
    // each kind, in the order of `kinds`, when its window ends.
    std::vector<Mail> SendSummaries(const std::string& file) {
        smtpFrom = "Corvana Security <alerts@example.com>";
        presentation = shippedPresentation.substr(0, shippedPresentation.rfind('}')) + R"(, "defaultLocale": ")" +
                       defaultLocale + "\"}";
        flood = R"({"window": 1, "kinds": ["success", "wrongpass", "unidentified"], "hold": 100})";
        Prepare();
        if (HasFatalFailure()) return {};
        Start();
        if (HasFatalFailure()) return {};
        std::vector<std::pair<std::string, std::string>> burst;
        for (int i = 0; i < 3; ++i) {
            for (const auto& k : kinds) {
                // One line each, as the publisher takes them.
                std::string body = EventWithUser(file, k.UserId);
                std::replace(body.begin(), body.end(), '\n', ' ');
                burst.emplace_back(k.Key, std::move(body));
            }
        }
        PublishAll(burst);
        if (HasFatalFailure()) return {};
        std::vector<Mail> summaries;
        for (int n = 4; n <= 6; ++n) {
            auto mail = catcher->WaitMail(n, 20s);
            EXPECT_TRUE(mail.has_value()) << "no summary " << n - 3;
            if (!mail) return {};
            summaries.push_back(std::move(*mail));
        }
        for (int i = 0; i < 6; ++i) {
            const bool summary = i >= 3;
            ExpectMessage(kinds[i % 3].UserId == 0 ? "user unidentified, sending email to the default emails.."
                                                   : "user identified, sending email directly..");
            ExpectMessage(summary ? "summary of 2 held messages processed" : "message processed");
        }
        ExpectCounts({0, 0});
        StopWith(SIGTERM);
        flood.clear();
        return summaries;
    }

    // Whether `program` is on PATH.
    static bool Have(const std::string& program) { return Shell("command -v " + program + " >/dev/null", "/", 10s) == 0; }

    testproc::TempDir scratch;
    // The language of every mail (presentation.defaultLocale).
    std::string defaultLocale = "en";
};

// What SpamAssassin said about one mail.
struct Verdict {
    double Score = 0;
    std::vector<std::string> Tests;
    std::string Status;  // the whole field, for messages
};

// SpamAssassin's verdicts on the mails of an mbox, by each mail's
// Message-ID ("" for a mail without one). In mbox mode it takes the mails
// in the order of their dates, not as they stand in the file.
std::map<std::string, Verdict> Verdicts(const std::string& output) {
    std::map<std::string, Verdict> verdicts;
    const std::regex field(R"(\nX-Spam-Status: (Yes|No), score=(-?[0-9.]+) required=[0-9.]+ tests=((?:[^\n]|\n[ \t])*))");
    const std::regex id(R"(\nMessage-ID: (<[^>\n]*>))");
    for (std::size_t at = 0; at < output.size();) {
        const std::size_t next = std::min(output.find("\nFrom alerts@example.com ", at + 1), output.size());
        const std::string mail = output.substr(at, next - at);
        at = next;
        std::smatch m, i;
        if (!std::regex_search(mail, m, field)) continue;
        Verdict v;
        v.Status = m[0].str().substr(1);
        v.Score = std::stod(m[2].str());
        const std::string tests = std::regex_replace(m[3].str(), std::regex(R"(\s+autolearn=.*|\s+version=.*|\s)"), "");
        for (std::size_t t = 0; t < tests.size();) {
            const std::size_t comma = std::min(tests.find(',', t), tests.size());
            if (comma > t) v.Tests.push_back(tests.substr(t, comma - t));
            t = comma + 1;
        }
        verdicts[std::regex_search(mail, i, id) ? i[1].str() : ""] = std::move(v);
    }
    return verdicts;
}

// SpamAssassin's local tests (no network, as `spamassassin -L -t`), all
// mails in one run: each shipped mail of each kind, complete, with every
// optional part absent, and a summary of a burst, in English, German and
// French, scores at most 0.5 and
// has an identifier and a text part. The first mail of the run is a control: one of the same mails
// without its Message-ID, which SpamAssassin must notice.
TEST_F(E2EShippedMails, SpamAssassinScoresEachKindAtMostHalfAPoint) {
    if (!Have("spamassassin")) {
        if (testbroker::Required()) FAIL() << "spamassassin is not installed (scripts/setup installs it)";
        GTEST_SKIP() << "spamassassin is not installed";
    }
    // Each kind, complete, with every optional part absent, and a summary,
    // in each shipped language.
    const char* const languages[] = {"en", "de", "fr"};
    std::vector<Mail> mails;
    for (const char* language : languages) {
        defaultLocale = language;
        const auto each = SendEach({"complete.json", "absent.json"});
        ASSERT_EQ(each.size(), 6u) << language;
        const auto summaries = SendSummaries("complete.json");
        ASSERT_EQ(summaries.size(), 3u) << language;
        mails.insert(mails.end(), each.begin(), each.end());
        mails.insert(mails.end(), summaries.begin(), summaries.end());
    }

    // An mbox: "From " lines between the mails, a body line that begins
    // with "From " quoted.
    std::string mbox;
    auto add = [&mbox](const std::string& raw) {
        mbox += "From alerts@example.com Thu Jan  1 00:00:00 1970\n";
        std::string text = std::regex_replace(raw, std::regex("\r\n"), "\n");
        mbox += std::regex_replace(text, std::regex("\n(>*From )"), "\n>$1") + "\n";
    };
    add(std::regex_replace(mails[0].Raw, std::regex("Message-ID: [^\r]*\r\n"), ""));
    for (const auto& m : mails) add(m.Raw);
    std::ofstream(scratch.Path() + "/mails.mbox") << mbox;
    // A home of its own: SpamAssassin keeps its user settings and learning
    // there, and none of it outlives the test.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Shell("HOME=" + scratch.Path() + " spamassassin -L -t --mbox < mails.mbox > verdicts 2> errors", scratch.Path(),
                    180s),
              0)
        << Slurp(scratch.Path() + "/errors");
    std::cout << "spamassassin: " << mails.size() + 1 << " mails in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms\n";
    auto verdicts = Verdicts(Slurp(scratch.Path() + "/verdicts"));
    ASSERT_EQ(verdicts.size(), mails.size() + 1) << Slurp(scratch.Path() + "/verdicts");

    const auto hit = [](const Verdict& v, const char* test) { return std::find(v.Tests.begin(), v.Tests.end(), test) != v.Tests.end(); };
    EXPECT_TRUE(hit(verdicts[""], "MISSING_MID")) << "the control: " << verdicts[""].Status;
    for (std::size_t i = 0; i < mails.size(); ++i) {
        const auto id = std::find_if(mails[i].Fields.begin(), mails[i].Fields.end(), [](const Field& f) { return f.Name == "Message-ID"; });
        ASSERT_NE(id, mails[i].Fields.end());
        ASSERT_TRUE(verdicts.contains(id->Value)) << id->Value;
        const Verdict& v = verdicts[id->Value];
        const std::size_t j = i % 9;
        const char* const what = j < 3 ? "complete.json" : j < 6 ? "absent.json" : "a summary of complete.json";
        SCOPED_TRACE(fmt::format("{} with {} in {}", kinds[i % 3].Name, what, languages[i / 9]));
        EXPECT_LE(v.Score, 0.5) << v.Status;
        // The mails to the account's owner carry the button.
        std::string error;
        const auto parts = DecodeParts(mails[i], error);
        ASSERT_TRUE(parts.has_value()) << error;
        EXPECT_EQ(parts->Html.find(R"(href="https://id.corvana.example/security")") != std::string::npos,
                  kinds[i % 3].UserId != 0);
        for (const char* test : {"MISSING_MID", "MIME_HTML_ONLY", "TO_NO_BRKTS_HTML_ONLY", "MPART_ALT_DIFF"})
            EXPECT_FALSE(hit(v, test)) << test << ": " << v.Status;
        // Nor do the facts read like a form to fill in, or the button like
        // a phishing lure: no rule of either family, scored or in testing
        // (T_FILL_THIS_FORM_SHORT, T_FILL_THIS_FORM_FRAUD_PHISH).
        for (const auto& test : v.Tests)
            EXPECT_TRUE(test.find("FILL_THIS_FORM") == std::string::npos && test.find("FRAUD_PHISH") == std::string::npos)
                << test << ": " << v.Status;
        std::cout << kinds[i % 3].Name << " " << what << " " << languages[i / 9] << ": " << v.Status << "\n";
    }
}

// Read without an HTML view, and in a text browser: the subject's words, the
// time, the IP address and whether the device is new, in that order, before
// the technical details; the subject field is the kind's own. A summary of
// a burst reads the same, with its count in the subject and, after the
// facts, the first and last time and the sources and devices.
TEST_F(E2EShippedMails, TheFactsReadInTextMode) {
    if (!Have("w3m")) {
        if (testbroker::Required()) FAIL() << "w3m is not installed (scripts/setup installs it)";
        GTEST_SKIP() << "w3m is not installed";
    }
    const auto mails = SendEach({"complete.json"});
    ASSERT_EQ(mails.size(), 3u);
    const auto summaries = SendSummaries("complete.json");
    ASSERT_EQ(summaries.size(), 3u);
    const std::string agent = "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
    for (std::size_t i = 0; i < mails.size() + summaries.size(); ++i) {
        const ShippedKind& k = kinds[i % 3];
        const bool summary = i >= mails.size();
        const Mail& mail = summary ? summaries[i - mails.size()] : mails[i];
        SCOPED_TRACE(fmt::format("{}{}", k.Name, summary ? ", summary" : ""));
        const std::string subjectText = summary ? k.Summary : k.Subject;
        const auto subject =
            std::find_if(mail.Fields.begin(), mail.Fields.end(), [](const Field& f) { return f.Name == "Subject"; });
        ASSERT_NE(subject, mail.Fields.end());
        EXPECT_EQ(subject->Value, subjectText);
        std::string error;
        const auto parts = DecodeParts(mail, error);
        ASSERT_TRUE(parts.has_value()) << error;
        std::ofstream(scratch.Path() + "/page.html") << parts->Html;
        ASSERT_EQ(Shell("w3m -dump -T text/html -O UTF-8 -cols 80 < page.html > page.txt", scratch.Path(), 30s), 0);
        const std::string dumped = Slurp(scratch.Path() + "/page.txt");

        std::string heading = subjectText;
        std::transform(heading.begin(), heading.end(), heading.begin(), [](unsigned char c) { return std::toupper(c); });
        std::vector<std::string> text = {heading, "When:", "16 December 2026", "Device:", "Firefox 128 on Linux\r\n",
                                         "IP address:", "203.0.113.42\r\n",
                                         "New device:", "YES"};
        std::vector<std::string> w3m = {subjectText, "When\n", "16 December 2026", "Device\nFirefox 128 on Linux\n",
                                        "IP address\n203.0.113.42\n",
                                        "New device\nYes"};
        if (summary) {
            // Each device in words, then its agent as sent.
            text.insert(text.end(), {std::string(k.Heading) + "\r\n", "First:", "16 December 2026", "Last:",
                                     "16 December 2026", "IP addresses", "2 \u00d7 203.0.113.42\r\n", "Devices",
                                     "2 \u00d7 Firefox 128 on Linux\r\n", agent + "\r\n"});
            w3m.insert(w3m.end(), {std::string(k.Heading) + "\n", "First\n", "16 December 2026", "Last\n",
                                   "16 December 2026", "IP addresses", "2 \u00d7 203.0.113.42\n", "Devices",
                                   "2 \u00d7 Firefox 128 on Linux\n", agent + "\n"});
        }
        for (auto* order : {&text, &w3m}) order->insert(order->end(), {"Technical details", agent});
        const struct {
            const char* What;
            const std::string& Text;
            const std::vector<std::string>& InOrder;
        } readings[] = {{"text part", parts->Text, text}, {"w3m", dumped, w3m}};
        for (const auto& r : readings) {
            std::size_t last = 0;
            for (const auto& part : r.InOrder) {
                const std::size_t at = r.Text.find(part, last);
                EXPECT_NE(at, std::string::npos) << r.What << ": " << part << " missing or out of order in\n" << r.Text;
                if (at != std::string::npos) last = at;
            }
            EXPECT_EQ(r.Text.find("From"), std::string::npos) << r.What;
        }
    }
}

// The reader's view of one sign-in: the device in words, the place
// estimated from a public address, the time in the zone the producer sent
// ("timezone"), the button and the footer, in the text part and the HTML.
TEST_F(E2EShippedMails, TheDevicePlaceAndReadersTimeInTheMail) {
    smtpFrom = "Corvana Security <alerts@example.com>";
    presentation = R"({"brand": "Fjordbyte", "accountURL": "https://id.fjordbyte.example/security",
                       "supportURL": "mailto:security@fjordbyte.example", "timeZone": "Europe/Berlin"})";
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string windows = "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0";
    const std::string body = R"({"agent": ")" + windows + R"(", "date": 1799999999, "isNew": true, "from": "193.99.144.80",
        "login": {"context": {"timezone": "Asia/Tokyo"}, "user": {"id": 42, "email": "ada@corvana.example"}}})";
    PublishOrFail("login.new", body);
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message processed");
    // The same event without a zone of its own: the configured default.
    std::string plain = body;
    plain.replace(plain.find(R"("timezone": "Asia/Tokyo")"), 24, R"("city": "Hannover")");
    PublishOrFail("login.new", plain);
    ExpectMessage("user identified, sending email directly..");
    ExpectMessage("message processed");
    auto tokyo = catcher->WaitMail(1, 10s);
    auto berlin = catcher->WaitMail(2, 10s);
    ASSERT_TRUE(tokyo && berlin);
    StopWith(SIGTERM);

    std::string error;
    const auto parts = DecodeParts(*tokyo, error);
    ASSERT_TRUE(parts.has_value()) << error;
    for (const std::string& want :
         {std::string("Fjordbyte security alert"), std::string("When: Friday, 15 January 2027, 16:59 JST\r\n"),
          std::string("Device: Firefox 121 on Windows 10\r\n"),
          std::string("Place: Germany (estimated from the IP address)\r\n"),
          std::string("IP address: 193.99.144.80\r\n"), std::string("New device: YES"),
          std::string("Review your account's security: https://id.fjordbyte.example/security"),
          std::string("We never ask for your password"), std::string("security alerts are on for your account"),
          std::string("Questions: mailto:security@fjordbyte.example")})
        EXPECT_NE(parts->Text.find(want), std::string::npos) << want << " not in\n" << parts->Text;
    EXPECT_EQ(parts->Text.find("UTC"), std::string::npos) << parts->Text;
    for (const std::string& want : {std::string("Friday, 15 January 2027, 16:59 JST"), std::string("Firefox 121 on Windo<wbr>ws 10"),
                                    std::string("Germany <span"), std::string("(estimated from the IP address)"),
                                    std::string("href=\"https://id.fjordbyte.example/security\""),
                                    // The button's words come from the catalog, escaped
                                    // like any value.
                                    std::string("Review your account&#39;s security")})
        EXPECT_NE(parts->Html.find(want), std::string::npos) << want << " not in\n" << parts->Html;

    const auto other = DecodeParts(*berlin, error);
    ASSERT_TRUE(other.has_value()) << error;
    EXPECT_NE(other->Text.find("When: Friday, 15 January 2027, 08:59 CET\r\n"), std::string::npos) << other->Text;
}

// Whatever an event holds (line breaks, header fields, bidi controls in
// every text), the subject is the kind's own, one line, and the mail has
// exactly its own header fields and recipients.
TEST_F(E2EShippedMails, SubjectIsTheKindsOwnWhateverTheEventHolds) {
    smtpFrom = "Corvana Security <alerts@example.com>";
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string evil = R"(x\r\nBcc: evil@example.com\r\nSubject: hacked\n\u2028\u202e.\r\n)";
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        const ShippedKind& k = kinds[i];
        SCOPED_TRACE(k.Name);
        PublishOrFail(k.Key, fmt::format(R"({{"type": "{0}", "agent": "{0}", "from": "{0}", "login": {{"context": {{"{0}": "{0}"}},
            "domain": {{"name": "{0}"}}, "user": {{"id": {1}, "name": "{0}", "username": "{0}", "extension": "{0}",
            "email": "ada@example.com"}}}}, "status": {{"status": "{0}", "detail": "{0}", "code": 1}}}})",
                                         evil, k.UserId));
        ExpectMessage(k.UserId == 0 ? "user unidentified, sending email to the default emails.."
                                    : "user identified, sending email directly..");
        ExpectMessage("message processed");
        const auto mail = catcher->WaitMail(static_cast<int>(i) + 1, 10s);
        ASSERT_TRUE(mail.has_value());
        std::vector<std::string> names;
        for (const auto& f : mail->Fields) {
            names.push_back(f.Name);
            if (f.Name == "Subject") {
                EXPECT_EQ(f.Value, k.Subject);
            }
        }
        EXPECT_EQ(names, (std::vector<std::string>{"MIME-Version", "Date", "Message-ID", "Auto-Submitted",
                                                   "X-Auto-Response-Suppress", "From", "To", "Subject", "Cc",
                                                   "Content-Type"}));
        const std::vector<std::string> rcpt =
            k.UserId == 0 ? std::vector<std::string>{"security@example.com", "ops@example.com", "audit@example.com"}
                          : std::vector<std::string>{"ada@example.com", "audit@example.com", "ops@example.com"};
        EXPECT_EQ(mail->Rcpt, rcpt);
    }
    StopWith(SIGTERM);
}

}  // namespace
}  // namespace e2e
