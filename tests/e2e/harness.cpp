// End-to-end harness: service process, private virtual host, recording mail
// server, and strict readers for what the mail server got.
#include "harness.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Inside single quotes the shell takes every character literally, so only the single quote itself
// needs work: it closes the string, adds an escaped quote and opens the string again. a'b becomes
// 'a'\''b', and empty text becomes '', which is still one argument.
std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

std::string jsonString(const std::string& text) { return JsonQuote(text); }

std::string jsonList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + jsonString(items[i]);
    return out + "]";
}

// The value of one hex digit, or -1 for any other character; the caller must test for that before
// it combines two digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case is not what an encoder writes
}

}  // namespace

std::string JsonQuote(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        // Where char is signed, a UTF-8 byte would be negative, pass for a control character and
        // index hex out of range; the cast prevents that.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out + "\"";
}

// Fills `mail` as it reads, so after a false return it is only partly filled and `error` names the
// first problem. From and Rcpt belong to the envelope and are left alone here.
bool ParseMail(const std::string& raw, Mail& mail, std::string& error) {
    mail.Raw = raw;
    // The body is checked as well as the header. After this pass every CR and LF is half of a CRLF
    // pair, so the searches below need to look for CRLF alone.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) {
            error = "bare LF at " + std::to_string(i);
            return false;
        }
        if (raw[i] == '\r' && (i + 1 == raw.size() || raw[i + 1] != '\n')) {
            error = "bare CR at " + std::to_string(i);
            return false;
        }
    }
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        error = "no end of the header block";
        return false;
    }
    // The block ends before the CRLF of its last line, so that line is found by the end of the
    // block rather than by a line break.
    std::string_view block(raw.data(), end);
    mail.EncodedBody = raw.substr(end + 4);
    mail.HeaderLines.clear();
    mail.Fields.clear();
    // The <= lets an empty block through once, where its empty line is refused as not being a
    // header field. After the last line pos is two past the end, which stops the loop.
    for (std::size_t pos = 0; pos <= block.size();) {
        auto next = block.find("\r\n", pos);
        if (next == std::string_view::npos) next = block.size();
        std::string line(block.substr(pos, next - pos));
        mail.HeaderLines.push_back(line);
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (mail.Fields.empty()) {
                error = "continuation line first";
                return false;
            }
            mail.Fields.back().Value += line;  // a fold is CRLF before a blank
        } else {
            // Name and value split at the first colon followed by a blank, so "Name:value" is
            // refused and a later ": " stays in the value. An empty name is refused too.
            const auto colon = line.find(": ");
            if (colon == std::string::npos || colon == 0) {
                error = "not a header field: " + line;
                return false;
            }
            mail.Fields.push_back({line.substr(0, colon), line.substr(colon + 2)});
        }
        pos = next + 2;
    }
    return true;
}

// Decodes line by line and gives up at the first thing a strict encoder would not write, with the
// line's number in `error`. Empty text decodes to an empty string, and `error` is untouched on
// success.
std::optional<std::string> DecodeQuotedPrintable(std::string_view text, std::string& error) {
    std::string out;
    std::size_t lineNo = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        ++lineNo;
        auto next = text.find("\r\n", pos);
        // True only for text after the final CRLF. Text that ends in CRLF leaves pos at its end,
        // so no empty extra line is counted.
        const bool last = next == std::string_view::npos;
        if (last) next = text.size();
        std::string_view line = text.substr(pos, next - pos);
        pos = last ? text.size() : next + 2;
        const auto where = " in line " + std::to_string(lineNo);
        // The limit counts encoded characters, including the "=" of a soft break but not the CRLF.
        if (line.size() > 76) {
            error = "line longer than 76 characters" + where;
            return std::nullopt;
        }
        bool soft = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const auto c = static_cast<unsigned char>(line[i]);
            if (c == '=') {
                // An "=" that ends its line is a soft break: the encoder split a long line here,
                // and the decoded text runs on.
                if (i + 1 == line.size()) {
                    soft = true;
                    break;
                }
                // Both digits must be in the same line: in a line that is just "=4", i is 0 and i
                // + 2 equals the size 2, so the escape is cut.
                if (i + 2 >= line.size()) {
                    error = "cut escape" + where;
                    return std::nullopt;
                }
                const int hi = hexValue(line[i + 1]);
                const int lo = hexValue(line[i + 2]);
                if (hi < 0 || lo < 0) {
                    error = "bad escape" + where;
                    return std::nullopt;
                }
                // "=C3" gives 12 * 16 + 3 = 195. The two digits are then skipped, and the loop's
                // own step passes the "=".
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
            } else if ((c >= 33 && c <= 126) || c == ' ' || c == '\t') {
                // A blank may stand before a soft break's "=", since it is not the last character
                // there; at the very end of a line it has to be written as an escape.
                if ((c == ' ' || c == '\t') && i + 1 == line.size()) {
                    error = "blank at the end of a line" + where;
                    return std::nullopt;
                }
                out.push_back(static_cast<char>(c));
            } else {
                error = "byte " + std::to_string(c) + " written literally" + where;
                return std::nullopt;
            }
        }
        // Only a hard line break belongs to the content: "ab=", CRLF, "cd" gives "abcd", while
        // "ab", CRLF, "cd" keeps its break. A last line without CRLF gets none added.
        if (!soft && !last) out += "\r\n";
    }
    return out;
}

// Takes two shapes of mail: a single HTML body, which leaves Text as it was constructed, or
// multipart/alternative with text and HTML parts. Anything else, including a mail with no
// Content-Type, returns nothing and sets `error`.
std::optional<Parts> DecodeParts(const Mail& mail, std::string& error) {
    std::string type;
    for (const auto& f : mail.Fields)
        if (f.Name == "Content-Type") type = f.Value;
    Parts parts;
    if (type.starts_with("text/html")) {
        auto html = DecodeQuotedPrintable(mail.EncodedBody, error);
        if (!html) return std::nullopt;
        parts.Html = std::move(*html);
        return parts;
    }
    // Matched to the letter: the boundary must be quoted and be the last parameter, because
    // everything up to the closing quote is taken as its value.
    const std::string prefix = "multipart/alternative; boundary=\"";
    if (!type.starts_with(prefix) || !type.ends_with("\"")) {
        error = "content type " + type;
        return std::nullopt;
    }
    const std::string boundary = "--" + type.substr(prefix.size(), type.size() - prefix.size() - 1);
    const std::string& body = mail.EncodedBody;
    // The body has to begin with the first boundary and finish with the closing one, so text
    // before or after the parts is refused. The loop below relies on this to find a boundary after
    // each part.
    if (!body.starts_with(boundary + "\r\n") || !body.ends_with("\r\n" + boundary + "--\r\n")) {
        error = "no boundary around the parts";
        return std::nullopt;
    }
    // Each part: its header, an empty line, its content; the line break
    // before the next boundary belongs to the boundary.
    for (std::size_t at = boundary.size() + 2; at < body.size() - boundary.size() - 4;) {
        const std::size_t end = body.find("\r\n" + boundary, at);
        const std::size_t header = body.find("\r\n\r\n", at);
        // A header end beyond the next boundary belongs to a later part; without this test that
        // part's empty line would be taken for this one's.
        if (header == std::string::npos || header > end) {
            error = "a part without a header";
            return std::nullopt;
        }
        const std::string fields = body.substr(at, header - at);
        auto content = DecodeQuotedPrintable(body.substr(header + 4, end - header - 4), error);
        if (!content) return std::nullopt;
        if (fields.starts_with("Content-Type: text/plain; charset=UTF-8\r\n")) {
            parts.Text = std::move(*content);
        } else if (fields.starts_with("Content-Type: text/html; charset=UTF-8\r\n")) {
            parts.Html = std::move(*content);
        } else {
            error = "a part of another type: " + fields;
            return std::nullopt;
        }
        // Steps over the CRLF, the boundary and the two characters after it, a CRLF between parts.
        // After the last part those two are the closing "--", which puts `at` two short of the
        // body's end and past the loop's bound.
        at = end + 2 + boundary.size() + 2;
    }
    return parts;
}

// Turns each CRLF, lone CR and lone LF into one CRLF, for comparing a template's text with a
// decoded mail, whose hard breaks are all CRLF.
std::string WithCrlf(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += "\r\n";
            // Skips the LF of a pair, which would otherwise give a second line break.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (text[i] == '\n') {
            out += "\r\n";
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Reduces what a client sent to its command lines, with each mail's content replaced by the marker
// "<data>", so that a whole connection can be compared with a list such as OneDelivery's. Input
// that stops early leaves a marker of its own and so cannot pass for a complete dialogue.
std::vector<std::string> Commands(const std::string& raw) {
    std::vector<std::string> out;
    bool inData = false;
    for (std::size_t pos = 0; pos < raw.size();) {
        auto next = raw.find("\r\n", pos);
        if (next == std::string::npos) {
            out.push_back(raw.substr(pos) + "<no CRLF>");
            break;
        }
        std::string line = raw.substr(pos, next - pos);
        pos = next + 2;
        if (inData) {
            // Only a lone dot ends the content: SMTP clients double a dot that begins a line of
            // the mail.
            if (line == ".") {
                inData = false;
                out.push_back("<data>");
            }
            continue;
        }
        out.push_back(line);
        if (line == "DATA") inData = true;
    }
    // A connection cut in the middle of a content line shows both markers, the unfinished line
    // first and then this one.
    if (inData) out.push_back("<data not ended>");
    return out;
}

// Checks the complete header of an alert: the first three fields by position, the rest as a set
// with exact values. The expected Cc and From are fixed, so this suits only tests that keep those
// settings.
void ExpectAlertFields(const Mail& mail, const std::string& to) {
    static const std::regex dateForm(
        R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} )"
        R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d [+-]\d{4}$)");
    // A continuation line is part of the field before it, so an injected
    // line shows in a value or as a field of its own.
    static const std::regex idForm(R"(^<[0-9a-f]{32}@example\.com>$)");
    // Three fields checked by position and eight in `want` make 11. The assertion after it
    // protects the indexes 0 to 2 and the begin() + 3 below when a mail has fewer.
    EXPECT_EQ(mail.Fields.size(), 11u);
    ASSERT_GE(mail.Fields.size(), 3u);
    EXPECT_EQ(mail.Fields[0], (Field{"MIME-Version", "1.0"}));
    EXPECT_EQ(mail.Fields[1].Name, "Date");
    EXPECT_TRUE(std::regex_match(mail.Fields[1].Value, dateForm)) << mail.Fields[1].Value;
    EXPECT_EQ(mail.Fields[2].Name, "Message-ID");
    EXPECT_TRUE(std::regex_match(mail.Fields[2].Value, idForm)) << mail.Fields[2].Value;
    std::vector<Field> rest(mail.Fields.begin() + 3, mail.Fields.end());
    std::vector<Field> want = {
        {"Auto-Submitted", "auto-generated"},
        {"X-Auto-Response-Suppress", "OOF, AutoReply"},
        {"From", MailUser},
        {"To", to},
        {"Subject", "Corvana Security Alert"},
        {"Cc", R"("audit@example.com" <audit@example.com>, "ops@example.com" <ops@example.com>)"},
        {"Content-Type", "text/html; charset=UTF-8"},
        {"Content-Transfer-Encoding", "quoted-printable"},
    };
    // The order of the fields after Date is not fixed, but nothing else may be there.
    auto byName = [](const Field& a, const Field& b) { return a.Name < b.Name; };
    // Both lists are sorted by name, so only the order is forgiven: a missing, added, repeated or
    // changed field still makes them differ.
    std::sort(rest.begin(), rest.end(), byName);
    std::sort(want.begin(), want.end(), byName);
    EXPECT_EQ(rest, want);
}

// The dialogue of one connection that logs in, delivers one mail and quits, in the form that
// Commands returns. The order of `rcpt` counts, as the RCPT lines are compared in sequence.
std::vector<std::string> OneDelivery(const std::vector<std::string>& rcpt) {
    std::vector<std::string> commands = {"EHLO localhost", "AUTH PLAIN AGFsZXJ0c0BleGFtcGxlLmNvbQBlMmUtc2VjcmV0",
                                         "MAIL FROM:<alerts@example.com> BODY=8BITMIME"};
    for (const auto& r : rcpt) commands.push_back("RCPT TO:<" + r + ">");
    commands.insert(commands.end(), {"DATA", "<data>", "QUIT"});
    return commands;
}

Catcher::Catcher(Options options) {
    std::vector<std::string> args = {sinktest::Script, "--dir", dir.Path(), "--raw", "--user", options.User,
                                     "--password", MailPassword, "--exit-on-eof"};
    if (options.RefuseRcpt) args.push_back("--refuse-rcpt");
    // Zero is a real setting here, to refuse from the start, so a negative number means off. For
    // the delay, hold and temporary failure counts below, zero means off.
    if (options.RefuseAfter >= 0) {
        args.push_back("--refuse-after");
        args.push_back(std::to_string(options.RefuseAfter));
    }
    if (options.DropFirstMail) args.push_back("--drop-first-mail");
    if (!options.Tokens.empty()) args.insert(args.end(), {"--tokens", options.Tokens});
    for (const auto& address : options.RefuseRcptTo) args.insert(args.end(), {"--refuse-rcpt-to", address});
    for (const auto& address : options.BusyRcptTo) args.insert(args.end(), {"--busy-rcpt-to", address});
    if (options.DelayDataSeconds > 0) {
        args.push_back("--delay-data");
        args.push_back(std::to_string(options.DelayDataSeconds));
    }
    // Holding and temporary refusal share one control file, so a catcher does one or the other,
    // and the hold wins if both are set. The file is written before the child starts.
    if (options.HoldFirstMailSeconds > 0) {
        dir.Write("control", "hold " + std::to_string(options.HoldFirstMailSeconds) + " 0\n");
        args.insert(args.end(), {"--control", dir.Path() + "/control", "--held", dir.Path() + "/held"});
    } else if (options.TempFailFirst > 0) {
        dir.Write("control", "refuse " + std::to_string(options.TempFailFirst) + " 0\n");
        args.insert(args.end(), {"--control", dir.Path() + "/control", "--held", dir.Path() + "/held"});
    }
    // A server that reports no port within 15 s does not fail here; Prepare checks the port
    // afterwards.
    child = std::make_unique<testproc::Child>("/usr/bin/python3", args, dir.Path());
    (void)testbroker::WaitFor([&] { return (port = sinktest::PortOf(child->Stdout())) > 0; }, 15s);
}

// Returns nothing on a timeout and records no failure, so the caller decides what a missing mail
// means. A mail that breaks the format fails the test but is still returned, filled as far as
// ParseMail got.
std::optional<Mail> Catcher::WaitMail(int n, std::chrono::milliseconds timeout) {
    std::optional<sinktest::Mail> stored;
    if (!testbroker::WaitFor([&] { return (stored = sinktest::ReadMail(dir.Path(), n)).has_value(); }, timeout))
        return std::nullopt;
    Mail mail;
    mail.From = stored->From;
    mail.Rcpt = stored->Rcpt;
    std::string error;
    if (!ParseMail(stored->Data, mail, error)) ADD_FAILURE() << "mail " << n << ": " << error;
    return mail;
}

int Catcher::MailCount() const { return sinktest::MailCount(dir.Path()); }

int Catcher::ConnectionCount() const { return sinktest::ConnectionCount(dir.Path()); }

// The script is given this path only when HoldFirstMailSeconds or TempFailFirst is set.
bool Catcher::Holding() const { return fs::exists(fs::path(dir.Path()) / "held"); }

// Waits for the connection to end first, since a dialogue still running would come back cut short.
// After 5 s it records a failure and returns what there is.
std::string Catcher::Dialogue(int n) const {
    if (!testbroker::WaitFor([&] { return sinktest::Closed(dir.Path(), n); }, 5s))
        ADD_FAILURE() << "connection " << n << " did not end";
    return sinktest::Raw(dir.Path(), n);
}


// The process id keeps test processes that share a broker apart, and the counter keeps hosts
// within one process apart: process 4711 makes e2e-4711-1, then e2e-4711-2.
Vhost::Vhost(const testbroker::Broker& b) : broker(b) {
    static std::atomic<int> counter{0};
    name = "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    int st1 = -1, st2 = -1;
    (void)testbroker::Ctl(broker, "add_vhost " + shellQuote(name), &st1);
    (void)testbroker::Ctl(broker, "set_permissions -p " + shellQuote(name) + " guest '.*' '.*' '.*'", &st2);
    // A constructor cannot use a fatal assertion, so the result is kept for SetUp to check. Both
    // statuses start at -1, so one that was never set counts as a failure.
    ok = st1 == 0 && st2 == 0;
    std::string base = broker.Url;
    if (base.ends_with('/')) base.pop_back();
    url = base + "/" + name;
    // An unset and an empty variable are treated alike: tlsUrl stays empty.
    if (const char* tls = std::getenv("LOGIN_ALERT_AMQPS_URL"); tls != nullptr && *tls != '\0') {
        std::string tlsBase = tls;
        if (tlsBase.ends_with('/')) tlsBase.pop_back();
        tlsUrl = tlsBase + "/" + name;
    }
}

// Deleting the virtual host also removes its queues and any messages a failed test left in them.
Vhost::~Vhost() { (void)testbroker::Ctl(broker, "delete_vhost " + shellQuote(name)); }

std::optional<testbroker::Counts> Vhost::Counts() const { return testbroker::QueueCounts(broker, name); }

// The body reaches the tool through a file on standard input, so it needs no quoting and may hold
// any bytes. True means that the command ended with status 0.
bool Publish(const std::string& url, const std::string& key, const std::string& body) {
    testproc::TempDir scratch;
    const auto file = fs::path(scratch.Path()) / "body";
    {
        // The stream is closed at the end of this block, which writes the body out before the
        // command reads the file.
        std::ofstream out(file, std::ios::binary);
        out << body;
    }
    int status = -1;
    (void)testbroker::Run("amqp-publish --url=" + shellQuote(url) + " -e corvana -r " + shellQuote(key) + " < " +
                              shellQuote(file.string()) + " 2>&1",
                          &status);
    return status == 0;
}

// Without a broker the tests are skipped, or fail where one is required. Either way SetUp returns
// before vhost exists, and TearDown has to cope with that.
void Test::SetUp() {
    broker = testbroker::Find();
    if (!broker) {
        if (testbroker::Required()) FAIL() << "no RabbitMQ node: LOGIN_ALERT_AMQP_URL missing";
        GTEST_SKIP() << "no RabbitMQ node (LOGIN_ALERT_AMQP_URL)";
    }
    vhost = std::make_unique<Vhost>(*broker);
    ASSERT_TRUE(vhost->Ok()) << "could not make virtual host " << vhost->Name();
    // The service gets its own copy of the templates, so WriteTemplate and RemoveTemplate never
    // touch the source tree.
    fs::copy(LOGIN_ALERT_SOURCE_DIR "/examples/templates", fs::path(work.Path()) / "templates",
             fs::copy_options::recursive);
}

// Ends the service before its virtual host is deleted. Both pointers may be null, when SetUp
// stopped early or the test never called Start.
void Test::TearDown() {
    if (service && service->Running()) {
        service->Signal(SIGKILL);
        (void)service->Wait(5s);
    }
    service.reset();
    vhost.reset();
}

// Writes the configuration from the fixture's fields as they are now, so a test sets them before
// this call and calls Start after it. A second call replaces the catcher, and the earlier one's
// mails can no longer be read. With `smtpPort` set the service talks to that port, though a
// catcher is still started.
void Test::Prepare(Catcher::Options options, const std::string& filters, int smtpPort) {
    catcher = std::make_unique<Catcher>(options);
    ASSERT_NE(catcher->Port(), 0) << "the mail server did not start";
    const int port = smtpPort != 0 ? smtpPort : catcher->Port();
    // An optional section is left out when its field is empty. Fields such as filters, flood and
    // queueArguments are inserted as raw JSON and must be valid, while plain strings are quoted.
    // For the broker, rabbitHost goes before the TLS URL, and that before the plain one.
    work.Write("config/config.json",
               "{\"rabbit\": {\"host\": " +
                   jsonString(!rabbitHost.empty() ? rabbitHost : tlsBroker ? vhost->TlsUrl() : vhost->Url()) +
                   (queueArguments.empty() ? "" : ", \"queueArguments\": " + queueArguments) +
                   (rabbitExtra.empty() ? "" : ", " + rabbitExtra) + "},\n"
               " \"smtp\": {\"host\": \"127.0.0.1\", \"port\": \"" + std::to_string(port) +
                   "\", \"user\": " + jsonString(smtpUser) + ", \"password\": " + jsonString(smtpPassword) +
                   ", \"receivers\": " + jsonList(receivers) + ", \"cc\": " + jsonList(cc) +
                   (smtpFrom.empty() ? "" : ", \"from\": " + jsonString(smtpFrom)) +
                   (smtpExtra.empty() ? "" : ", " + smtpExtra) +
                   (smtpDelivery.empty() ? "" : ", \"delivery\": " + smtpDelivery) +
                   "},\n"
                   " \"filters\": " +
                   filters + (metricsListen.empty() ? "" : ",\n \"metrics\": {\"listen\": " + jsonString(metricsListen) + "}") +
                   (flood.empty() ? std::string() : ",\n \"flood\": " + flood) +
                   (parking.empty() ? std::string() : ",\n \"parking\": " + parking) +
                   (presentation.empty() ? std::string() : ",\n \"presentation\": " + presentation) + "}\n");
}

void Test::WriteTemplate(const std::string& name, const std::string& text) const {
    // Writing wrongpass.html removes wrongpass.txt, so no copied text version stays beside the new
    // HTML; a missing one is no error. A test that wants both must write the .txt last.
    if (name.ends_with(".html")) fs::remove(fs::path(work.Path()) / "templates" / (name.substr(0, name.size() - 5) + ".txt"));
    work.Write("templates/" + name, text);
}

void Test::RemoveTemplate(const std::string& name) const {
    fs::remove(fs::path(work.Path()) / "templates" / name);
}

// Starts the service and reads its start-up log line by line. Lines that depend on settings are
// consumed just before the fixed line they precede; a line out of order or not expected fails the
// start.
void Test::Start() {
    service =
        std::make_unique<testproc::Child>(serviceProgram, std::vector<std::string>{}, work.Path(), serviceOptions);
    for (const auto& message : testproc::StartUpLines) {
        SCOPED_TRACE(message);
        if (!metricsListen.empty() && message == "building handler...") {
            // The endpoint is bound between the signals and the handler.
            const std::string served = NextMessage(20s);
            const std::string prefix = "metrics: serving on http://127.0.0.1:";
            ASSERT_TRUE(served.starts_with(prefix)) << served;
            // The prefix's length is the offset of the port, and atoi stops at the first character
            // that is not a digit. This is how a test that listens on port 0 learns the real one.
            metricsPort = std::atoi(served.c_str() + prefix.size());
        }
        if (!presentation.empty() && message == "initializing stop signals") {
            // Where places and devices come from, after the sender.
            const std::string places = NextMessage(20s);
            EXPECT_TRUE(places.starts_with("presentation: places from ")) << places;
            const std::string devices = NextMessage(20s);
            EXPECT_TRUE(devices.starts_with("presentation: devices by ")) << devices;
        }
        // The warnings follow the presentation lines, in the order of startWarnings.
        if (message == "initializing stop signals")
            for (const auto& warning : startWarnings) ExpectMessage(warning, 20s);
        ExpectMessage(message, 20s);
        // A fatal assertion leaves only ExpectMessage, not this loop, which would otherwise go on
        // to wait for each remaining line.
        if (HasFatalFailure()) return;
    }
}

void Test::PublishOrFail(const std::string& key, const std::string& body) {
    ASSERT_TRUE(Publish(vhost->Url(), key, body)) << "amqp-publish failed for " << key;
}

// Sends the whole list in one run of the script, where Publish starts a process per message. Each
// message is a line of key, blank and body, so a key may hold no blank and a body no line feed;
// blanks in a body do no harm.
void Test::PublishAll(const std::vector<std::pair<std::string, std::string>>& messages) {
    std::string lines;
    for (const auto& [key, body] : messages) {
        ASSERT_EQ(key.find(' '), std::string::npos) << key;
        ASSERT_EQ(body.find('\n'), std::string::npos) << body;
        lines += key + " " + body + "\n";
    }
    work.Write("published.txt", lines);
    int status = -1;
    const std::string output = testbroker::Run("/usr/bin/python3 " LOGIN_ALERT_SOURCE_DIR "/tests/e2e/publish_lines.py " +
                                                   shellQuote(vhost->Url()) + " " +
                                                   shellQuote(work.Path() + "/published.txt") + " 2>&1",
                                               &status);
    ASSERT_EQ(status, 0) << output;
}

std::string Test::NextMessage(std::chrono::milliseconds timeout) {
    const auto line = service->ReadLine(timeout);
    if (!line) {
        ADD_FAILURE() << "no log line within " << timeout.count() << " ms";
        return "<none>";
    }
    const auto message = testproc::Message(*line);
    if (!message) {
        ADD_FAILURE() << "no time stamp: " << *line;
        return *line;
    }
    return *message;
}

// Takes exactly one line and compares all of it but the time stamp, so a series of calls also
// checks the order and that nothing came between. A mismatch ends only this function; the test
// goes on unless it checks HasFatalFailure.
void Test::ExpectMessage(const std::string& message, std::chrono::milliseconds timeout) {
    const auto line = service->ReadLine(timeout);
    ASSERT_TRUE(line.has_value()) << "no line, wanted " << message;
    const auto got = testproc::Message(*line);
    ASSERT_TRUE(got.has_value()) << "no time stamp: " << *line;
    ASSERT_EQ(*got, message);
}

// Takes the full time when nothing is logged. A line that does come fails the test and is
// consumed.
void Test::ExpectSilence(std::chrono::milliseconds quiet) {
    const auto line = service->ReadLine(quiet);
    EXPECT_EQ(line, std::nullopt) << "unexpected line";
}

void Test::StopWith(int signal) {
    service->Signal(signal);
    ExpectMessage("got kill signal. ", 5s);
    ExpectMessage("program will terminate now.", 5s);
    ExpectExit(0);
}

// Demands a normal exit, so a service killed by SIGKILL fails here and such tests call Wait
// themselves. Every log line must have been read by now, since any left over fails the test, and
// standard output must be empty.
void Test::ExpectExit(int status) {
    const auto st = service->Wait(15s);
    ASSERT_TRUE(st.has_value()) << "the service did not end";
    ASSERT_TRUE(WIFEXITED(*st)) << "wait status " << *st;
    EXPECT_EQ(WEXITSTATUS(*st), status);
    EXPECT_EQ(service->ReadRest(2s), std::vector<std::string>{});
    EXPECT_EQ(service->Stdout(), "");
}

// Polls, because the counts follow the service's work with a delay. Both numbers must match in one
// sample, but they are not watched afterwards.
void Test::ExpectCounts(testbroker::Counts counts, std::chrono::milliseconds timeout) {
    std::optional<testbroker::Counts> last;
    const bool ok = testbroker::WaitFor(
        [&] {
            // Kept outside the lambda for the failure text. A missing queue gives no value, which
            // never equals `counts`, so even a wait for 0 and 0 needs the queue to exist.
            last = vhost->Counts();
            return last == counts;
        },
        timeout);
    EXPECT_TRUE(ok) << "queue wanted ready " << counts.Ready << " unacked " << counts.Unacked << ", got "
                    << (last ? std::to_string(last->Ready) + " / " + std::to_string(last->Unacked)
                             : std::string("no queue"));
}

}  // namespace e2e
