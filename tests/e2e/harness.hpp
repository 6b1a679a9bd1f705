// End-to-end harness: the real login-alert binary in a private working
// directory, a virtual host of its own on the test run's RabbitMQ node, and
// a recording aiosmtpd mail server on an ephemeral loopback port.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../mail/sink.hpp"
#include "broker.hpp"
#include "process.hpp"

namespace e2e {

using namespace std::chrono_literals;

inline const std::string Binary = LOGIN_ALERT_BINARY_DIR "/login-alert";
inline const std::string MailUser = "alerts@example.com";
inline const std::string MailPassword = "e2e-secret";

/// One header field as written: its name and its value with folds undone.
struct Field {
    std::string Name;
    std::string Value;
    friend bool operator==(const Field&, const Field&) = default;
};

/// A mail as the server took it.
struct Mail {
    std::string From;                 // MAIL FROM address
    std::vector<std::string> Rcpt;    // accepted RCPT TO addresses, in order
    std::string Raw;                  // DATA content, dot-stuffing removed
    std::vector<std::string> HeaderLines;  // physical header lines, without CRLF
    std::vector<Field> Fields;        // unfolded fields, in order
    std::string EncodedBody;          // after the empty line
};

/// Splits a mail's DATA content; false (with `error`) when a line is not
/// ended by CRLF or the header block has no end.
bool ParseMail(const std::string& raw, Mail& mail, std::string& error);

/// Strict quoted-printable decoding (RFC 2045): lines at most 76 characters,
/// only literal characters that need no encoding, "=XX" with upper-case hex,
/// no blank at a line's end. Hard line breaks decode to CRLF.
std::optional<std::string> DecodeQuotedPrintable(std::string_view text, std::string& error);

/// The body of a mail decoded: the text/plain and text/html parts of a
/// multipart/alternative mail, or the single body as `Html` (`Text` empty).
struct Parts {
    std::string Text;
    std::string Html;
};

/// `mail`'s parts, quoted-printable decoded; nothing (with `error`) when its
/// structure or encoding is not what the service writes.
std::optional<Parts> DecodeParts(const Mail& mail, std::string& error);

/// Every line break of `text` (LF, CR or CRLF) written as CRLF.
std::string WithCrlf(std::string_view text);

/// The client's command lines of one SMTP connection, with each DATA
/// content replaced by a single line "<data>".
std::vector<std::string> Commands(const std::string& raw);

/// Checks the header of an alert the service mailed: "MIME-Version: 1.0",
/// a well-formed Date, a Message-ID at the mail user's domain, then exactly
/// Auto-Submitted, X-Auto-Response-Suppress, From (the mail user), To `to`, Subject,
/// the configured copy receivers, Content-Type and
/// Content-Transfer-Encoding, in any order; nothing else.
void ExpectAlertFields(const Mail& mail, const std::string& to);

/// The commands of one delivery on its own connection: EHLO, AUTH PLAIN
/// with the mail user's credentials, MAIL, one RCPT per entry of `rcpt`,
/// DATA, the content, QUIT.
std::vector<std::string> OneDelivery(const std::vector<std::string>& rcpt);

/// The recording SMTP server (scripts/smtp_sink.py with AUTH PLAIN and
/// LOGIN required, every connection's bytes kept).
class Catcher {
public:
    struct Options {
        bool RefuseRcpt = false;
        int RefuseAfter = -1;  // refuse every RCPT once this many mails were accepted
        int DelayDataSeconds = 0;
        bool DropFirstMail = false;
        /// Addresses refused at RCPT with "550 5.1.1 no such mailbox".
        std::vector<std::string> RefuseRcptTo = {};
        /// Addresses refused at RCPT for now, with "450 4.2.0 mailbox busy".
        std::vector<std::string> BusyRcptTo = {};
        /// The login the server takes (with `MailPassword`).
        std::string User = MailUser;
        /// The first mail's DATA is accepted only after this many seconds.
        int HoldFirstMailSeconds = 0;
        /// The token file of tests/oauth/token_endpoint.py: the server then
        /// takes XOAUTH2 and OAUTHBEARER with those tokens for `User`
        /// instead of a password.
        std::string Tokens = {};
        /// The first this many mails are refused at the end of DATA with
        /// "451 4.3.0 try again later" (an outage).
        int TempFailFirst = 0;
    };
    explicit Catcher(Options options);
    int Port() const { return port; }
    const std::string& Dir() const { return dir.Path(); }
    /// Mail number `n` (from 1) once it is stored, or nothing after `timeout`.
    std::optional<Mail> WaitMail(int n, std::chrono::milliseconds timeout);
    /// How many mails are stored now.
    int MailCount() const;
    /// How many connections were made so far.
    int ConnectionCount() const;
    /// True once the server holds the first mail's DATA
    /// (`HoldFirstMailSeconds`).
    bool Holding() const;
    /// Every byte the client sent on connection `n` (from 1), once that
    /// connection has ended (waits a few seconds at most).
    std::string Dialogue(int n) const;

private:
    testproc::TempDir dir;
    std::unique_ptr<testproc::Child> child;
    int port = 0;
};

using testbroker::ClosedPort;

/// A virtual host of its own on the test node, deleted on destruction.
class Vhost {
public:
    explicit Vhost(const testbroker::Broker& broker);
    ~Vhost();
    Vhost(const Vhost&) = delete;
    Vhost& operator=(const Vhost&) = delete;
    bool Ok() const { return ok; }
    const std::string& Name() const { return name; }
    const std::string& Url() const { return url; }
    /// The same virtual host over TLS (amqps), empty when the node has none.
    const std::string& TlsUrl() const { return tlsUrl; }
    /// Ready and unacknowledged messages of the service's queue.
    std::optional<testbroker::Counts> Counts() const;

private:
    const testbroker::Broker& broker;
    std::string name;
    std::string url;
    std::string tlsUrl;
    bool ok = false;
};

/// `text` as a JSON string literal (control characters escaped, other
/// bytes, even invalid UTF-8, left as they are).
std::string JsonQuote(const std::string& text);

/// Publishes `body` (any bytes) to "corvana" with `key`.
bool Publish(const std::string& url, const std::string& key, const std::string& body);

/// A complete end-to-end set-up per test.
class Test : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Starts the catcher (with `options`) and writes the configuration;
    /// `smtpPort` 0 means the catcher's port.
    void Prepare(Catcher::Options options = {}, const std::string& filters = R"({"domains": [], "events": []})",
                 int smtpPort = 0);
    /// Writes a template file. A test's own `KIND.html` stands for the whole
    /// mail of its kind: the shipped `KIND.txt` is removed with it (write one
    /// after it to have a text part).
    void WriteTemplate(const std::string& name, const std::string& text) const;
    void RemoveTemplate(const std::string& name) const;
    /// Starts the service (`serviceProgram` with `serviceOptions`) and
    /// checks its whole start-up log.
    void Start();
    void PublishOrFail(const std::string& key, const std::string& body);
    /// Publishes every (routing key, body) in order over one connection,
    /// with confirms: all are in the queue when it returns.
    void PublishAll(const std::vector<std::pair<std::string, std::string>>& messages);
    /// The next log line's message; fails the test when none comes.
    std::string NextMessage(std::chrono::milliseconds timeout = 15s);
    void ExpectMessage(const std::string& message, std::chrono::milliseconds timeout = 15s);
    /// No line at all within `quiet`.
    void ExpectSilence(std::chrono::milliseconds quiet);
    /// Sends `signal` and expects the two stop lines and status 0.
    void StopWith(int signal);
    /// Expects the process to end with `status` and nothing more on stderr.
    void ExpectExit(int status);
    /// Waits until the queue shows `counts`.
    void ExpectCounts(testbroker::Counts counts, std::chrono::milliseconds timeout = 10s);

    std::optional<testbroker::Broker> broker;
    std::unique_ptr<Vhost> vhost;
    std::unique_ptr<Catcher> catcher;
    testproc::TempDir work;
    std::unique_ptr<testproc::Child> service;
    std::string serviceProgram = Binary;    // what `Start` runs
    testproc::ChildOptions serviceOptions;  // and how

    std::vector<std::string> receivers = {"Security Team <security@example.com>", "ops@example.com"};
    std::vector<std::string> cc = {"audit@example.com", "ops@example.com"};
    std::string smtpUser = MailUser;          // what the configuration says
    std::string smtpPassword = MailPassword;  // what the configuration says
    std::string smtpFrom;                     // "from" in the configuration when not empty
    bool tlsBroker = false;                   // the service reaches the broker over amqps
    std::string metricsListen;                // "metrics.listen" (a 127.0.0.1 address), none when empty
    int metricsPort = 0;                      // where the started service serves its metrics
    std::string flood;                        // the "flood" object, when not empty
    std::string smtpExtra;                    // further members of "smtp" (JSON text), when not empty
    std::string rabbitHost;                   // "rabbit.host" instead of the virtual host's URL, when not empty
    std::string rabbitExtra;                  // further members of "rabbit" (JSON text), when not empty
    std::string parking;                      // the "parking" object, when not empty
    std::string presentation;                 // the "presentation" object, when not empty
    std::string smtpDelivery;                 // the "smtp.delivery" object, when not empty
    std::string queueArguments;               // "rabbit.queueArguments" (a JSON object), when not empty
    std::vector<std::string> startWarnings;   // lines logged after "building sender.." at start
};

}  // namespace e2e
