// Both OAuth sign-in paths through login-alert-tool send-test (the
// service's own sender): a scripted token endpoint over TLS that checks the
// grant (for the signed assertion its RS256 signature and claims), and
// aiosmtpd taking only the tokens it issued. The secrets come from the
// credentials directory and never show in the output; the service's start
// ends on a refused first token.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../mail/sink.hpp"
#include "../net/support.hpp"
#include "process.hpp"
#include "run.hpp"

namespace {

using tooltest::Exec;
using tooltest::Tool;

// Started with the system's Python by its full path, as the mail sink is.
const std::string endpointScript = LOGIN_ALERT_SOURCE_DIR "/tests/oauth/token_endpoint.py";
constexpr const char* user = "alerts@example.com";
// Given to the endpoint as the value to expect and to the tool as the value to send. The tests
// then search the output for it.
constexpr const char* clientSecret = "cl1ent-S3cret~value";
constexpr const char* scope = "https://outlook.office365.com/.default";

// The two servers of a sign-in, tied together by one token file: the endpoint is given its path
// for the tokens it issues, and the mail sink for the tokens it accepts. The directory is declared
// first and so destroyed last, after both processes have been stopped.
struct Peers {
    nettest::TempDir dir;
    std::unique_ptr<nettest::Process> endpoint;
    std::unique_ptr<nettest::Process> smtp;
    // Both ports stay 0 until a server has printed its own.
    int endpointPort = 0;
    int smtpPort = 0;
    std::string Tokens() const { return dir.Path() + "/tokens"; }
    std::string Mails() const { return dir.Path() + "/mails"; }

    // The grant holds the extra arguments that tell the endpoint what to accept. A failed
    // assertion in here only leaves this method, so each test has to ask HasFatalFailure after the
    // call before it goes on.
    void Start(std::vector<std::string> grant, const std::string& mechanisms) {
        const std::string pki = nettest::Pki();  // also points SSL_CERT_FILE at the test CA
        std::vector<std::string> argv = {"/usr/bin/python3", endpointScript, "--cert", pki + "/server.pem", "--key",
                                         pki + "/server.key", "--tokens", Tokens()};
        argv.insert(argv.end(), grant.begin(), grant.end());
        endpoint = std::make_unique<nettest::Process>(argv);
        // Waits for the line that names the port. If the process ends or prints nothing within the
        // time limit, the port becomes 0, and the assertions at the end report it.
        auto line = endpoint->FirstLine();
        endpointPort = line ? sinktest::PortOf(*line) : 0;
        // Started second, with the same token file and the mechanisms it should offer. Mails are
        // stored under the directory that ReadMails is later pointed at.
        smtp = std::make_unique<nettest::Process>(std::vector<std::string>{
            "/usr/bin/python3", sinktest::Script, "--user", user, "--tokens", Tokens(), "--mechanisms", mechanisms,
            "--dir", Mails(), "--exit-on-eof"});
        line = smtp->FirstLine();
        smtpPort = line ? sinktest::PortOf(*line) : 0;
        ASSERT_GT(endpointPort, 0);
        ASSERT_GT(smtpPort, 0);
    }
    std::string TokenURL() const { return fmt::format("https://localhost:{}/token", endpointPort); }
};

// A working directory with the shipped templates and a configuration whose
// "smtp" object ends with `oauth`.
void Prepare(const testproc::TempDir& work, const Peers& peers, const std::string& oauth) {
    work.Write("config/config.json",
               fmt::format(R"({{"rabbit": {{"host": "amqp://127.0.0.1:1/"}}, "smtp": {{"host": "127.0.0.1", "port": "{}", )"
                           R"("user": "{}", "receivers": ["ops@example.com"], "oauth": {}}}}})",
                           peers.smtpPort, user, oauth));
    // The tool and the service run on this directory alone, so the templates are copied into it.
    for (const char* name :
         {"success.html", "wrongpass.html", "unidentified.html", "shared/layout.html", "locales/en.json"})
        work.Write(std::string("templates/") + name, tooltest::Slurp(tooltest::Examples + "/templates/" + name));
}

class OAuthSignIn : public testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so no server is started without
    // aiosmtpd.
    void SetUp() override {
        if (!sinktest::Available()) GTEST_SKIP() << "aiosmtpd not available under /usr/bin/python3";
    }
    // Both directories are new for each test, so no configuration or secret carries over from one
    // to the next.
    testproc::TempDir work;
    testproc::TempDir credentials;
};

TEST_F(OAuthSignIn, ClientCredentialsFromTheCredentialsDirectory) {
    Peers peers;
    peers.Start({"--client-id", "app-1", "--client-secret", clientSecret, "--scope", scope}, "XOAUTH2");
    ASSERT_FALSE(HasFatalFailure());
    // The file ends in a newline, while the endpoint was given the secret without one. The sign-in
    // can succeed only if the newline is not sent as part of the secret.
    credentials.Write("client-secret", std::string(clientSecret) + "\n");
    // The secret is named by a bare file name. It is found through CREDENTIALS_DIRECTORY, as the
    // tool runs in the root directory and the file is not in the working directory either.
    Prepare(work, peers,
            fmt::format(R"({{"tokenURL": "{}", "clientId": "app-1", "clientSecretFile": "client-secret", "scope": "{}"}})",
                        peers.TokenURL(), scope));
    // SSL_CERT_FILE lets the tool accept the endpoint's test certificate. The variable is certain
    // to be set here, because Start has called Pki; before that, getenv could return null, which a
    // string must not be built from.
    const testproc::ChildOptions env{.Env = {"CREDENTIALS_DIRECTORY=" + credentials.Path(),
                                             std::string("SSL_CERT_FILE=") + std::getenv("SSL_CERT_FILE")}};
    auto r = Exec(Tool, {"send-test", work.Path()}, "/", std::chrono::seconds(60), env);
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    const auto mails = sinktest::ReadMails(peers.Mails());
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].Auth, "XOAUTH2");
    EXPECT_EQ(mails[0].Rcpt, std::vector<std::string>{"ops@example.com"});
    // Output and errors are searched together, so it does not matter which stream a secret would
    // show up in.
    EXPECT_EQ((r.Out + r.Err).find(clientSecret), std::string::npos);
    EXPECT_EQ((r.Out + r.Err).find("tok-"), std::string::npos);

    // A secret the provider refuses: the provider's error, never the secret.
    credentials.Write("client-secret", "wrong-S3cret\n");
    // The same servers and the same configuration as before: only the secret's file has changed,
    // so the different result comes from that alone.
    r = Exec(Tool, {"send-test", work.Path()}, "/", std::chrono::seconds(60), env);
    EXPECT_EQ(r.Status, 1);
    // The whole error text is compared, so one extra line or word fails the test.
    EXPECT_EQ(r.Err, fmt::format("sender: can't send message. details:oauth: {} refused the token request (HTTP 401): "
                                 "invalid_client: AADSTS7000215: Invalid client secret provided.\n",
                                 peers.TokenURL()));
    EXPECT_EQ((r.Out + r.Err).find("wrong-S3cret"), std::string::npos);
}

// check --connect signs in as the service does: with a token from the
// provider, and with the provider's words when it refuses the secret.
TEST_F(OAuthSignIn, CheckConnectSignsInWithAToken) {
    Peers peers;
    peers.Start({"--client-id", "app-1", "--client-secret", clientSecret, "--scope", scope}, "XOAUTH2");
    ASSERT_FALSE(HasFatalFailure());
    // Writes the configuration anew with the given secret. The secret now stands in the file
    // itself, so the file is made readable by its owner alone before the check looks at it.
    const auto prepare = [&](std::string_view secret) {
        Prepare(work, peers,
                fmt::format(R"({{"tokenURL": "{}", "clientId": "app-1", "clientSecret": "{}", "scope": "{}"}})",
                            peers.TokenURL(), secret, scope));
        ::chmod((work.Path() + "/config/config.json").c_str(), 0600);
    };
    const testproc::ChildOptions env{.Env = {std::string("SSL_CERT_FILE=") + std::getenv("SSL_CERT_FILE")}};
    // The broker of these settings is unreachable: that one finding only.
    const std::string broker = "could not connect to amqp://127.0.0.1:1/";
    prepare(clientSecret);
    auto r = Exec(Tool, {"check", "--connect", work.Path()}, "/", std::chrono::seconds(60), env);
    // Status 1 comes from the broker alone. That the sign-in worked is shown by the missing sender
    // line and by the count of one finding.
    EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
    EXPECT_NE(r.Out.find(broker), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("sender:"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("check: 1 finding"), std::string::npos) << r.Out;

    prepare("wrong-S3cret");
    r = Exec(Tool, {"check", "--connect", work.Path()}, "/", std::chrono::seconds(60), env);
    EXPECT_NE(r.Out.find(fmt::format("sender: can't send message. details:oauth: {} refused the token request "
                                     "(HTTP 401): invalid_client",
                                     peers.TokenURL())),
              std::string::npos)
        << r.Out;
    // The unreachable broker is still counted, and the refused secret is the second finding.
    EXPECT_NE(r.Out.find("check: 2 findings"), std::string::npos) << r.Out;
    // Searches for a part of the secret, so a shortened or partly masked print is caught too.
    EXPECT_EQ((r.Out + r.Err).find("S3cret"), std::string::npos);
}

// The service asks for its first token while it builds the sender: a
// refusal ends the start with the provider's words, before the broker.
TEST_F(OAuthSignIn, ARefusedFirstTokenEndsTheServicesStart) {
    Peers peers;
    peers.Start({"--client-id", "app-1", "--client-secret", clientSecret, "--scope", scope}, "XOAUTH2");
    ASSERT_FALSE(HasFatalFailure());
    Prepare(work, peers,
            fmt::format(R"({{"tokenURL": "{}", "clientId": "app-1", "clientSecret": "not-the-S3cret", "scope": "{}"}})",
                        peers.TokenURL(), scope));
    // Started without arguments inside the prepared directory, which is where the service finds
    // its configuration.
    const auto r = Exec(tooltest::Service, {}, work.Path(), std::chrono::seconds(60),
                        {.Env = {std::string("SSL_CERT_FILE=") + std::getenv("SSL_CERT_FILE")}});
    EXPECT_EQ(r.Status, 2);
    std::vector<std::string> messages;
    // A line that is not a log message is kept as it stands, so unexpected output makes the
    // comparison below fail instead of being dropped.
    for (const auto& line : tooltest::Lines(r.Err)) {
        auto message = testproc::Message(line);
        messages.push_back(message ? *message : line);
    }
    // The list is complete and in order: the refusal is the last message, right after the
    // sender's, and nothing about a broker connection follows.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "building program architecture", "building reciever..", "building sender..",
                            fmt::format("stop. cause: sender: oauth: {} refused the token request (HTTP 401): "
                                        "invalid_client: AADSTS7000215: Invalid client secret provided.",
                                        peers.TokenURL())}));
    EXPECT_EQ(r.Err.find("not-the-S3cret"), std::string::npos);
    // The start ended before anything could be mailed.
    EXPECT_TRUE(sinktest::ReadMails(peers.Mails()).empty());
}

TEST_F(OAuthSignIn, ServiceAccountAssertionWithOAuthBearer) {
    const std::string key = credentials.Path() + "/key.pem";
    // Makes a fresh key pair for this run: the private half goes into the service account file,
    // the public half to the endpoint to verify the signature. The commands are joined with &&, so
    // a failure of either one gives a non-zero status.
    ASSERT_EQ(std::system(fmt::format("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '{}' 2>/dev/null && "
                                      "openssl pkey -in '{}' -pubout -out '{}.pub'",
                                      key, key, key)
                              .c_str()),
              0);
    std::string pem = tooltest::Slurp(key);
    std::string escaped;
    // A JSON string may not contain a raw line break, so each one in the key becomes a backslash
    // and an n.
    for (const char c : pem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    credentials.Write("sa.json", fmt::format(R"({{"type": "service_account", "project_id": "p", "private_key": "{}", )"
                                             R"("client_email": "mailer@p.iam.gserviceaccount.com"}})",
                                             escaped));
    Peers peers;
    // The endpoint gets the claims it should find in the assertion: the issuer is the client_email
    // of the file above, and the subject is the mailbox that also signs in to the sink.
    peers.Start({"--public-key", key + ".pub", "--iss", "mailer@p.iam.gserviceaccount.com", "--scope",
                 "https://mail.google.com/", "--sub", user},
                "OAUTHBEARER");
    ASSERT_FALSE(HasFatalFailure());
    // The file is given by its full path here, so this run needs no CREDENTIALS_DIRECTORY.
    Prepare(work, peers,
            fmt::format(R"({{"tokenURL": "{}", "serviceAccountFile": "{}/sa.json", "scope": "https://mail.google.com/", )"
                        R"("subject": "{}"}})",
                        peers.TokenURL(), credentials.Path(), user));
    const auto r = Exec(Tool, {"send-test", work.Path()}, "/", std::chrono::seconds(60),
                        {.Env = {std::string("SSL_CERT_FILE=") + std::getenv("SSL_CERT_FILE")}});
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    const auto mails = sinktest::ReadMails(peers.Mails());
    ASSERT_EQ(mails.size(), 1u);
    // The sink offered only this mechanism, so the mail also shows that the tool follows what the
    // server announces.
    EXPECT_EQ(mails[0].Auth, "OAUTHBEARER");
    // These words stand in the first and last lines of a private key file, so a printed key would
    // be found by them.
    EXPECT_EQ((r.Out + r.Err).find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
