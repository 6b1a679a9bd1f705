// A scripted SMTP peer on the loopback interface for the sender's tests: no
// TLS; AUTH LOGIN only when offered; records the envelope and the mail as it
// arrived.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sendertest {

class ScriptedSmtp {
public:
    /// Listens on `address` (a loopback address) with an ephemeral port and
    /// serves one connection. `mailReply` answers MAIL; `extensions` are
    /// offered after EHLO ("AUTH LOGIN" makes it take AUTH LOGIN).
    explicit ScriptedSmtp(std::string mailReply = "250 2.1.0 Ok", std::vector<std::string> extensions = {},
                          const char* address = "127.0.0.1");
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
    std::vector<std::string> extensions;
    std::thread worker;
};

}  // namespace sendertest
