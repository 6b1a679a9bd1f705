// A scripted SMTP peer on the loopback interface for the sender's tests: no
// TLS, no AUTH; records the envelope and the mail as it arrived.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sendertest {

class ScriptedSmtp {
public:
    /// Listens on 127.0.0.1 with an ephemeral port and serves one
    /// connection. `mailReply` answers MAIL.
    explicit ScriptedSmtp(std::string mailReply = "250 2.1.0 Ok");
    ~ScriptedSmtp();
    ScriptedSmtp(const ScriptedSmtp&) = delete;
    ScriptedSmtp& operator=(const ScriptedSmtp&) = delete;

    [[nodiscard]] std::uint16_t Port() const { return port; }
    /// Waits until the session has ended (at most 15 s).
    void Wait();

    // After Wait():
    std::vector<std::string> Commands;  // every command line, as received
    std::string MailFrom;
    std::vector<std::string> Recipients;
    std::string Data;  // the DATA content, CRLFs kept, dot-unstuffed

private:
    void serve();

    int listener = -1;
    std::uint16_t port = 0;
    std::string mailReply;
    std::thread worker;
};

}  // namespace sendertest
