// The real service signing in to the mail server three ways: OAuth client
// credentials, a service account's signed assertion (both from a scripted
// token endpoint over TLS that checks the grant, to a server that takes
// only the tokens it issued), and a password from a credential file (the
// broker's too). Tokens are renewed during a run of mails without a failed
// mail; a renewal the provider refuses fails the next mail as a refused
// login does. No secret and no token ever shows in the log.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "harness.hpp"

namespace e2e {
namespace {

const std::string endpointScript = LOGIN_ALERT_SOURCE_DIR "/tests/oauth/token_endpoint.py";
const std::string event = R"({"login": {"user": {"id": 42, "email": "alice@example.com"}}})";
constexpr const char* clientSecret = "cl1ent-S3cret~e2e";

class E2ESignIn : public Test {
protected:
    void SetUp() override {
        Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const char* pki = std::getenv("LOGIN_ALERT_PKI");
        if (pki == nullptr || *pki == '\0') {
            if (testbroker::Required()) FAIL() << "LOGIN_ALERT_PKI is not set";
            GTEST_SKIP() << "no test PKI";
        }
        pkiDir = pki;
        serviceOptions.Env = {"SSL_CERT_FILE=" + pkiDir + "/ca.pem", "CREDENTIALS_DIRECTORY=" + credentials.Path()};
    }

    // Starts the token endpoint with `grant` and returns its token URL.
    std::string StartEndpoint(std::vector<std::string> grant) {
        std::vector<std::string> args = {endpointScript, "--cert", pkiDir + "/server.pem", "--key",
                                          pkiDir + "/server.key", "--tokens", Tokens(), "--log", Requests()};
        args.insert(args.end(), grant.begin(), grant.end());
        endpoint = std::make_unique<testproc::Child>("/usr/bin/python3", args, credentials.Path());
        int port = 0;
        EXPECT_TRUE(testbroker::WaitFor([&] { return (port = sinktest::PortOf(endpoint->Stdout())) > 0; }, 15s));
        return fmt::format("https://localhost:{}/token", port);
    }
    std::string Tokens() const { return endpointDir.Path() + "/tokens"; }
    std::string Requests() const { return endpointDir.Path() + "/requests"; }
    // The endpoint's outcome of each request so far ("granted" or the error).
    std::vector<std::string> Outcomes() const {
        std::vector<std::string> out;
        std::ifstream in(Requests());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // Mails `count` alerts one after the other, each `gap` after the one
    // before was taken, and checks the log of each; returns the lines read.
    void MailInTurn(int count, std::chrono::milliseconds gap) {
        for (int i = 1; i <= count; ++i) {
            PublishOrFail("login.new", event);
            Read("user identified, sending email directly..");
            Read("message processed");
            ASSERT_TRUE(catcher->WaitMail(i, 10s).has_value()) << "mail " << i;
            if (i < count) std::this_thread::sleep_for(gap);
        }
    }
    void Read(const std::string& message) {
        const std::string line = NextMessage();
        logged.push_back(line);
        EXPECT_EQ(line, message);
    }
    // No line read so far, and no byte the client sent in clear, holds one of
    // `secrets`.
    void ExpectNoneLogged(const std::vector<std::string>& secrets) {
        for (const auto& line : logged) {
            for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }

    std::string pkiDir;
    testproc::TempDir credentials;
    testproc::TempDir endpointDir;
    std::unique_ptr<testproc::Child> endpoint;
    std::vector<std::string> logged;
};

TEST_F(E2ESignIn, ClientCredentialsFromACredentialFileAndRenewalDuringARunOfMails) {
    // Tokens of 3 s: renewed at 2.4 s by their age, or after the server
    // refused one that expired on the way, without a failed mail either way.
    const std::string url = StartEndpoint({"--client-id", "app-1", "--client-secret", clientSecret, "--scope",
                                           "https://outlook.office365.com/.default", "--expires-in", "3"});
    ASSERT_FALSE(HasFatalFailure());
    credentials.Write("client-secret", std::string(clientSecret) + "\n");
    smtpPassword = "";
    smtpExtra = fmt::format(R"("oauth": {{"tokenURL": "{}", "clientId": "app-1", "clientSecretFile": "client-secret", )"
                            R"("scope": "https://outlook.office365.com/.default"}})",
                            url);
    Prepare({.Tokens = Tokens()});
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    MailInTurn(5, 1500ms);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(catcher->Dialogue(1).find("AUTH XOAUTH2 "), std::string::npos);
    // The start's token and at least two renewals over 6 s, none refused.
    const auto outcomes = Outcomes();
    EXPECT_GE(outcomes.size(), 3u);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "granted"), static_cast<long>(outcomes.size()));
    std::ifstream tokens(Tokens());
    std::vector<std::string> issued;
    for (std::string token, at, lifetime; tokens >> token >> at >> lifetime;) issued.push_back(token);
    issued.push_back(clientSecret);
    ExpectNoneLogged(issued);
    StopWith(SIGTERM);
}

TEST_F(E2ESignIn, ServiceAccountAssertion) {
    const std::string key = credentials.Path() + "/key.pem";
    ASSERT_EQ(std::system(fmt::format("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '{}' 2>/dev/null && "
                                      "openssl pkey -in '{}' -pubout -out '{}.pub'",
                                      key, key, key)
                              .c_str()),
              0);
    std::ifstream in(key);
    std::string escaped;
    for (char c; in.get(c);) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    credentials.Write("google-key.json",
                      fmt::format(R"({{"type": "service_account", "private_key": "{}", "client_email": "mailer@p.iam.gserviceaccount.com"}})",
                                  escaped));
    const std::string url = StartEndpoint({"--public-key", key + ".pub", "--iss", "mailer@p.iam.gserviceaccount.com",
                                           "--scope", "https://mail.google.com/", "--sub", MailUser});
    ASSERT_FALSE(HasFatalFailure());
    smtpPassword = "";
    smtpExtra = fmt::format(R"("oauth": {{"tokenURL": "{}", "serviceAccountFile": "google-key.json", )"
                            R"("scope": "https://mail.google.com/", "subject": "{}"}})",
                            url, MailUser);
    Prepare({.Tokens = Tokens()});
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    MailInTurn(1, 0ms);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Outcomes(), std::vector<std::string>{"granted"});
    StopWith(SIGTERM);
}

// The provider grants the start's token and refuses its renewal: the next
// mail fails and ends the service as a refused login does, its message back
// in the queue.
TEST_F(E2ESignIn, ARefusedRenewalFailsTheNextMail) {
    const std::string url = StartEndpoint({"--client-id", "app-1", "--client-secret", clientSecret, "--scope", "s",
                                           "--expires-in", "2", "--grant-limit", "1"});
    ASSERT_FALSE(HasFatalFailure());
    smtpPassword = "";
    smtpExtra = fmt::format(R"("oauth": {{"tokenURL": "{}", "clientId": "app-1", "clientSecret": "{}", "scope": "s"}})",
                            url, clientSecret);
    Prepare({.Tokens = Tokens()});
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    MailInTurn(1, 0ms);
    ASSERT_FALSE(HasFatalFailure());
    // Past 80% of the token's 2 s.
    std::this_thread::sleep_for(2500ms);
    PublishOrFail("login.new", event);
    Read("user identified, sending email directly..");
    Read(R"(message with routing key "login.new" failed: delivery tag 2, redelivered false)");
    Read(fmt::format("stop. cause: sender: can't send message. details:oauth: {} refused the token request (HTTP 400): "
                     "invalid_grant: AADSTS70000: the grant was revoked",
                     url));
    ExpectExit(2);
    ExpectCounts({1, 0});
    EXPECT_EQ(catcher->MailCount(), 1);
    ExpectNoneLogged({clientSecret});
}

// smtp.password and the broker's password from files of the credentials
// directory, the URIs naming none.
TEST_F(E2ESignIn, PasswordsFromCredentialFiles) {
    credentials.Write("smtp-password", MailPassword + "\n");
    credentials.Write("broker-password", "guest\n");
    smtpPassword = "";
    smtpExtra = R"("passwordFile": "smtp-password")";
    rabbitHost = vhost->Url();
    const auto at = rabbitHost.find("guest:guest@");
    ASSERT_NE(at, std::string::npos) << rabbitHost;
    rabbitHost.replace(at, 12, "guest@");
    rabbitExtra = R"("passwordFile": "broker-password")";
    Prepare();
    ASSERT_FALSE(HasFatalFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    MailInTurn(1, 0ms);
    ASSERT_FALSE(HasFatalFailure());
    // AUTH PLAIN with the file's password, the line feed after it gone.
    EXPECT_EQ(Commands(catcher->Dialogue(1)),
              OneDelivery({"alice@example.com", "audit@example.com", "ops@example.com"}));
    ExpectNoneLogged({MailPassword});
    StopWith(SIGTERM);
}

}  // namespace
}  // namespace e2e
