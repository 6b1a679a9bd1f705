// The alert mail as real mail servers deliver it: ordinary and hostile
// alerts go through the sender to a private Postfix 3.7 and a private Exim
// 4.96 (tests/sender/mta), and what lands in their maildirs is read back as a mail reader reads it (Python's email package):
// the header lines byte for byte, each body part as rendered, and no
// obsolete syntax, no encoded-word line over 76 and no line over 998.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../net/support.hpp"
#include "log/log.hpp"
#include "sender/connection.hpp"
#include "sender/smtp.hpp"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const std::string scripts = std::string(LOGIN_ALERT_SOURCE_DIR) + "/tests/sender/mta";

bool RequireServices() {
    const char* v = std::getenv("LOGIN_ALERT_REQUIRE_SERVICES");
    return v != nullptr && std::string(v) == "1";
}

int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        close(fd);
        return 0;
    }
    close(fd);
    return ntohs(a.sin_port);
}

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string shellQuoted(const std::string& s) { return "'" + s + "'"; }

// A private mail server on a loopback port that puts every mail for
// example.com into one maildir: tests/sender/mta/NAME.sh.
class Mta {
public:
    explicit Mta(std::string name) : script(scripts + "/" + name + ".sh") {
        port = freePort();
        const std::string command =
            shellQuoted(script) + " start " + shellQuoted(dir.Path()) + " " + std::to_string(port) + " >/dev/null 2>&1";
        started = port > 0 && std::system(command.c_str()) == 0;
    }
    ~Mta() {
        if (started) {
            const std::string command = shellQuoted(script) + " stop " + shellQuoted(dir.Path()) + " >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0) ADD_FAILURE() << script << " did not stop";
        }
    }
    Mta(const Mta&) = delete;
    Mta& operator=(const Mta&) = delete;

    [[nodiscard]] bool Started() const { return started; }
    [[nodiscard]] int Port() const { return port; }
    // The next `n` mails delivered, or fewer when they do not come.
    [[nodiscard]] std::vector<fs::path> Next(std::size_t n) {
        const fs::path inbox = fs::path(dir.Path()) / "mail" / "inbox" / "new";
        std::vector<fs::path> fresh;
        for (int i = 0; i < 3000 && fresh.size() < n; ++i) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(inbox, ec)) {
                if (seen.insert(entry.path().string()).second) fresh.push_back(entry.path());
            }
            if (fresh.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fresh;
    }
    [[nodiscard]] std::string Log() const {
        return slurp(fs::path(dir.Path()) / "postfix.log") + slurp(fs::path(dir.Path()) / "log" / "mainlog");
    }

private:
    std::string script;
    nettest::TempDir dir;
    int port = 0;
    bool started = false;
    std::set<std::string> seen;
};

// What a reader makes of one delivered mail (tests/sender/mta/read_mail.py).
struct Reading {
    std::string Raw;     // the file as delivered
    Lines HeaderLines;   // its header lines, without line ends
    fs::path Dir;

    [[nodiscard]] std::string Get(const std::string& name) const { return slurp(Dir / name); }
    // Our field's physical lines as delivered.
    [[nodiscard]] Lines Field(const std::string& name) const {
        Lines lines;
        for (std::size_t i = 0; i < HeaderLines.size(); ++i) {
            if (!HeaderLines[i].starts_with(name + ":")) continue;
            lines.push_back(HeaderLines[i]);
            for (++i; i < HeaderLines.size() && (HeaderLines[i].starts_with(" ") || HeaderLines[i].starts_with("\t")); ++i)
                lines.push_back(HeaderLines[i]);
            break;
        }
        return lines;
    }
};

std::optional<Reading> read(const fs::path& mail, const fs::path& out) {
    const std::string command = "/usr/bin/python3 " + shellQuoted(scripts + "/read_mail.py") + " " + shellQuoted(mail.string()) +
                                " " + shellQuoted(out.string());
    if (std::system(command.c_str()) != 0) return std::nullopt;
    Reading r{slurp(mail), {}, out};
    std::istringstream in(r.Raw);
    for (std::string line; std::getline(in, line) && !line.empty();) r.HeaderLines.push_back(line);
    return r;
}

const std::string juergen = "Anmeldung f\xc3\xbcr J\xc3\xbcrgen M\xc3\xbcller aus \xc3\x9c"
                            "berlingen: \xc3\x9c"
                            "berwachung der Sicherheitspr\xc3\xbc"
                            "fung ergab eine neue Anmeldung";

// A rendered text part of 789 bytes, as the report had it.
std::string text789() {
    std::string text = "Neue Anmeldung bei Ihrem Konto\n\n";
    while (text.size() < 788) text += "Zeile mit Umlauten \xc3\xa4\xc3\xb6\xc3\xbc und = Zeichen.\n";
    text.resize(788);
    text += "\n";
    return text;
}

struct MtaCase {
    std::string Name;
    std::string From;      // smtp.from, empty: the login
    Lines Cc;
    Lines To;              // what the handler passes
    std::string Subject;
    std::string Html;
    std::optional<std::string> Text;
    Lines Rcpt;            // where the server delivered it
    // Header lines as delivered, byte for byte (empty: not checked), and the
    // decoded display names and addr-specs a reader shows.
    Lines FromLines, ToLines, SubjectLines, CcLines;
    std::string ToShown;  // the "To" value with its encoded-words decoded
};

void PrintTo(const MtaCase& c, std::ostream* os) { *os << c.Name; }

std::vector<MtaCase> cases() {
    const std::string longName = std::string(1000, 'A');
    const std::string longUmlaut = "\xc3\x9c" + std::string(200, 'x');
    return {
        {"Ordinary", "", {"audit@example.com", "ops@example.com"}, {"alice@example.com"}, "Corvana Security Alert",
         "<p>New sign-in</p>\n<p>a=b</p>\n", std::nullopt,
         {"alice@example.com", "audit@example.com", "ops@example.com"},
         {"From: alerts@example.com"}, {"To: alice@example.com"}, {"Subject: Corvana Security Alert"},
         {"Cc: \"audit@example.com\" <audit@example.com>,", " \"ops@example.com\" <ops@example.com>"},
         "alice@example.com"},
        {"GermanSubjectTextPartAndDottedSender", "Fjordbyte Sec. Dept. <security@example.com>",
         {"\"J\xc3\xbcrgen M\xc3\xbcller, Sicherheitsbeauftragter\" <audit@example.com>"},
         {"J\xc3\xbcrgen M\xc3\xbcller <juergen@example.com>"}, juergen, "<p>" + juergen + "</p>\n", text789(),
         {"juergen@example.com", "audit@example.com"},
         {"From: \"Fjordbyte Sec. Dept.\" <security@example.com>"},
         {"To: =?UTF-8?q?J=C3=BCrgen_M=C3=BCller?= <juergen@example.com>"},
         {"Subject: =?UTF-8?q?Anmeldung_f=C3=BCr_J=C3=BCrgen_M=C3=BCller_aus_?=",
          " =?UTF-8?q?=C3=9Cberlingen=3A_=C3=9Cberwachung_der_Sicherheitspr=C3=BCfung?=",
          " =?UTF-8?q?_ergab_eine_neue_Anmeldung?="},
         {"Cc: =?UTF-8?q?J=C3=BCrgen_M=C3=BCller=2C_Sicherheitsbeauftragter?=", " <audit@example.com>"},
         "J\xc3\xbcrgen M\xc3\xbcller <juergen@example.com>"},
        // A display name no header line can hold: the default receivers get
        // the alert, and no line is over 998.
        {"UserNameOf1000Characters", "", {}, {longName + " <alice@example.com>"}, "Corvana Security Alert",
         "<p>x</p>\n", "x\n", {"security@example.com"}, {}, {"To: Security Team <security@example.com>"}, {}, {},
         "Security Team <security@example.com>"},
        {"UserCommentOf1000Characters", "", {}, {"alice@example.com (" + longName + ")"}, "Corvana Security Alert",
         "<p>x</p>\n", std::nullopt, {"security@example.com"}, {}, {"To: Security Team <security@example.com>"}, {},
         {}, "Security Team <security@example.com>"},
        // One that is not ASCII folds as encoded-words and is mailed.
        {"NonAsciiUserNameOf200Characters", "", {}, {longUmlaut + " <alice@example.com>"}, "Corvana Security Alert",
         "<p>x</p>\n", std::nullopt, {"alice@example.com"}, {}, {}, {}, {}, longUmlaut + " <alice@example.com>"},
    };
}

class SenderMta : public testing::TestWithParam<std::tuple<std::string, MtaCase>> {
protected:
    // One server of each kind for the whole suite, started when first used.
    static Mta* server(const std::string& name) {
        auto& kept = servers[name];
        if (!kept && geteuid() == 0) kept = std::make_unique<Mta>(name);
        return kept && kept->Started() ? kept.get() : nullptr;
    }
    static void TearDownTestSuite() { servers.clear(); }

    void SetUp() override {
        mta = server(std::get<0>(GetParam()));
        if (mta == nullptr) {
            const std::string why = "no private " + std::get<0>(GetParam()) +
                                    " (needs root, the postfix package and scripts/unpack-exim, as scripts/setup does)";
            if (RequireServices()) FAIL() << why;
            GTEST_SKIP() << why;
        }
        logging::SetSinkForTesting([](std::string_view) {});
    }
    void TearDown() override { logging::SetSinkForTesting({}); }

    Mta* mta = nullptr;
    static std::map<std::string, std::unique_ptr<Mta>> servers;
};

std::map<std::string, std::unique_ptr<Mta>> SenderMta::servers;

TEST_P(SenderMta, DeliveredAsComposed) {
    const MtaCase& c = std::get<1>(GetParam());
    sender::Connection settings;
    settings.Host = "127.0.0.1";
    settings.Port = std::to_string(mta->Port());
    settings.User = "alerts@example.com";
    settings.Password = "unused: the server offers no AUTH";
    settings.From = c.From;
    settings.Receivers = {"Security Team <security@example.com>"};
    settings.Cc = c.Cc;
    auto built = sender::New(&settings);
    ASSERT_TRUE(built) << built.error().Text();
    model::Alert alert;
    alert.Subject = c.Subject;
    alert.Html = c.Html;
    alert.Text = c.Text;
    auto sent = (*built)->Send(alert, c.To);
    ASSERT_TRUE(sent) << sent.error().Text();

    // One delivery per recipient, all in the one maildir; each names its
    // recipient (Postfix in X-Original-To, Exim in Envelope-to).
    const auto mails = mta->Next(c.Rcpt.size());
    ASSERT_EQ(mails.size(), c.Rcpt.size()) << "not delivered\n" << mta->Log();
    std::vector<Reading> readings;
    nettest::TempDir out;
    Lines rcpt;
    for (std::size_t i = 0; i < mails.size(); ++i) {
        auto reading = read(mails[i], fs::path(out.Path()) / std::to_string(i));
        ASSERT_TRUE(reading) << "the reader failed on " << mails[i];
        for (const auto& line : reading->HeaderLines) {
            for (const std::string name : {"X-Original-To: ", "Envelope-to: "})
                if (line.starts_with(name)) rcpt.push_back(line.substr(name.size()));
        }
        readings.push_back(std::move(*reading));
    }
    std::sort(rcpt.begin(), rcpt.end());
    Lines want = c.Rcpt;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rcpt, want);

    const Reading& r = readings.front();
    // Header lines byte for byte, where the case names them.
    const struct {
        std::string name;
        const Lines& lines;
    } fields[] = {{"From", c.FromLines}, {"To", c.ToLines}, {"Subject", c.SubjectLines}, {"Cc", c.CcLines}};
    for (const auto& f : fields) {
        if (!f.lines.empty()) {
            EXPECT_EQ(r.Field(f.name), f.lines);
        }
    }
    for (const auto& line : r.HeaderLines) {
        EXPECT_LE(line.size(), 998u) << line.substr(0, 80);
        if (line.find("=?") != std::string::npos) {
            EXPECT_LE(line.size(), 76u) << line;
        }
    }
    // What the reader shows: the subject and names as set, the addresses,
    // no defect (obsolete syntax among them).
    EXPECT_EQ(r.Get("header-Subject"), c.Subject);
    EXPECT_EQ(r.Get("decoded-To"), c.ToShown);
    for (const std::string field : {"From", "To", "Cc", "Subject"}) EXPECT_EQ(r.Get("defects-" + field), "") << field;
    if (!c.From.empty()) {
        EXPECT_EQ(r.Get("addresses-From"), "Fjordbyte Sec. Dept.\tsecurity@example.com\n");
    }
    // Each part as rendered, its last line break included.
    if (c.Text) {
        EXPECT_EQ(r.Get("part-0-plain"), *c.Text);
        EXPECT_EQ(r.Get("part-1-html"), c.Html);
    } else {
        EXPECT_EQ(r.Get("part-0-html"), c.Html);
    }
}

INSTANTIATE_TEST_SUITE_P(RealServers, SenderMta,
                         testing::Combine(testing::Values("postfix", "exim"), testing::ValuesIn(cases())),
                         [](const auto& p) { return std::get<0>(p.param) + "_" + std::get<1>(p.param).Name; });

}  // namespace
