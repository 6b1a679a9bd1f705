// A scripted SMTP server behind the dialogue's Transport/Connector
// interfaces: every client line is recorded and answered by a rule chosen by
// its verb, so a test can make any step reply, stall, close or fail.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mail/detail/smtp_client.hpp"

namespace smtptest {

using mail::smtp::Clock;
using mail::smtp::Deadline;

enum class Act {
    Reply,  // send the lines
    Stall,  // say nothing: the client's read times out
    Close,  // close the connection: the client's read sees EOF
    Fail,   // (HANDSHAKE, CONNECT, or a write) fail with the first line as text
};

struct Rule {
    std::vector<std::string> Lines;
    Act Action = Act::Reply;
    /// The server takes this long before acting. For "DATA-BODY" (the
    /// mail's bytes after 354): the time each 4096 bytes take to arrive,
    /// as on a slow link; a scripted socket peer instead leaves the bytes
    /// unread this long.
    std::chrono::milliseconds Delay{0};
};

/// Rules by verb: "CONNECT", "GREETING", "HANDSHAKE", "EHLO", "EHLO-TLS"
/// (EHLO after STARTTLS; falls back to "EHLO"), "HELO", "STARTTLS", "AUTH",
/// "MAIL", "RCPT", "DATA", "DATA-BODY" (how the mail's bytes are taken in),
/// "DATA-END", "QUIT", "*"; "STEP" answers each AUTH response line in turn
/// (the last one repeats). A rule keyed by a whole command line ("RCPT
/// TO:<b@example.com>") answers that line in place of its verb's. A read or
/// write whose delay passes the client's deadline times out at the deadline.
struct Rules {
    std::map<std::string, Rule> ByVerb;
    std::vector<Rule> Steps;

    Rules& Set(const std::string& verb, std::vector<std::string> lines, Act act = Act::Reply) {
        ByVerb[verb] = Rule{std::move(lines), act};
        return *this;
    }
    /// Delays an existing (or an empty) rule.
    Rules& Slow(const std::string& verb, std::chrono::milliseconds delay) {
        ByVerb[verb].Delay = delay;
        return *this;
    }
};

inline Rules GoodServer() {
    Rules r;
    r.Set("CONNECT", {});
    r.Set("GREETING", {"220 fake.example ESMTP"});
    r.Set("HANDSHAKE", {});
    r.Set("EHLO", {"250-fake.example", "250-PIPELINING", "250 SIZE 1000000"});
    r.Set("HELO", {"250 fake.example"});
    r.Set("STARTTLS", {"220 2.0.0 ready"});
    r.Set("AUTH", {"235 2.7.0 ok"});
    r.Set("MAIL", {"250 2.1.0 ok"});
    r.Set("RCPT", {"250 2.1.5 ok"});
    r.Set("DATA", {"354 go ahead"});
    r.Set("DATA-END", {"250 2.0.0 queued"});
    r.Set("QUIT", {"221 2.0.0 bye"});
    r.Set("*", {"501 5.0.0 cancelled"});
    r.Set("RSET", {"250 ok"});
    r.Set("BDAT", {"250 2.0.0 queued"});
    return r;
}

/// What one connection saw.
struct Session {
    std::vector<std::string> Lines;  // client lines; the DATA bytes as "<data>"
    std::vector<std::string> Data;   // the DATA bytes, dot-stuffing included
    bool Tls = false;
    bool Closed = false;
    /// A command came while a reply was still unread: the client did not
    /// wait for each reply before its next command.
    bool Overtaken = false;
    /// Set by a test: the server has closed this connection (while the
    /// client thought it open): writes vanish, reads see end of stream.
    bool ServerClosed = false;
};

class FakeServer;

class FakeTransport final : public mail::smtp::Transport {
public:
    FakeTransport(FakeServer& server, std::size_t index);
    base::Result<std::string> ReadLine(Deadline) override;
    base::Status Write(std::string_view data, Deadline) override;
    base::Status StartTLS(Deadline) override;
    void Close() override;

private:
    void apply(const std::string& verb);
    Session& session();
    const Rules& rules() const;

    FakeServer& server;
    std::size_t index;
    std::deque<std::pair<std::string, Clock::time_point>> out;  // a line and when it arrives
    std::string in;
    bool inData = false;
    std::size_t chunkLeft = 0;  // bytes of a BDAT chunk still to come
    bool inChunk = false;
    bool greeted = false;
    bool stalled = false;
    bool closed = false;
    bool tls = false;
    bool writeFails = false;
    std::string writeFailure;
    std::size_t step = 0;
};

/// Connection i follows Connections[min(i, size-1)].
class FakeServer final : public mail::smtp::Connector {
public:
    explicit FakeServer(std::vector<Rules> connections) : Connections(std::move(connections)) {}
    explicit FakeServer(Rules rules) : Connections{std::move(rules)} {}

    base::Result<std::unique_ptr<mail::smtp::Transport>> Connect(Deadline) override {
        const std::size_t i = Sessions.size();
        const Rules& r = Connections[std::min(i, Connections.size() - 1)];
        const auto it = r.ByVerb.find("CONNECT");
        if (it != r.ByVerb.end() && it->second.Action == Act::Fail) {
            ++FailedConnects;
            return base::Fail(it->second.Lines.at(0));
        }
        Sessions.emplace_back();
        return std::unique_ptr<mail::smtp::Transport>(std::make_unique<FakeTransport>(*this, i));
    }

    std::vector<Rules> Connections;
    std::vector<Session> Sessions;
    int FailedConnects = 0;
};

inline FakeTransport::FakeTransport(FakeServer& s, std::size_t i) : server(s), index(i) {}

inline Session& FakeTransport::session() { return server.Sessions[index]; }

inline const Rules& FakeTransport::rules() const {
    return server.Connections[std::min(index, server.Connections.size() - 1)];
}

inline void FakeTransport::apply(const std::string& verb) {
    const Rules& r = rules();
    Rule rule;
    if (verb == "STEP") {
        if (r.Steps.empty()) {
            rule = Rule{{"535 5.7.8 no steps scripted"}};
        } else {
            rule = r.Steps[std::min(step, r.Steps.size() - 1)];
            ++step;
        }
    } else {
        auto it = r.ByVerb.find(verb);
        if (it == r.ByVerb.end() && verb == "EHLO-TLS") {
            it = r.ByVerb.find("EHLO");
        }
        rule = it == r.ByVerb.end() ? Rule{{"500 5.5.1 unknown command"}} : it->second;
    }
    switch (rule.Action) {
    case Act::Reply:
        for (auto& l : rule.Lines) {
            out.emplace_back(l, Clock::now() + rule.Delay);
        }
        break;
    case Act::Stall:
        stalled = true;
        break;
    case Act::Close:
        closed = true;
        break;
    case Act::Fail:
        writeFails = true;
        writeFailure = rule.Lines.empty() ? "write tcp: broken pipe" : rule.Lines[0];
        break;
    }
}

inline base::Result<std::string> FakeTransport::ReadLine(Deadline deadline) {
    if (!greeted) {
        greeted = true;
        apply("GREETING");
    }
    if (!out.empty()) {
        if (out.front().second > deadline) {
            // Too late: the reply is lost with the connection's time-out.
            std::this_thread::sleep_until(deadline);
            out.clear();
            return base::Fail(base::ErrorKind::Timeout, "read tcp 127.0.0.1:1->127.0.0.1:25: i/o timeout");
        }
        std::this_thread::sleep_until(out.front().second);
        std::string line = std::move(out.front().first);
        out.pop_front();
        return line;
    }
    if (closed || session().ServerClosed) {
        return base::Fail(base::ErrorKind::Eof, "EOF");
    }
    return base::Fail(base::ErrorKind::Timeout, "read tcp 127.0.0.1:1->127.0.0.1:25: i/o timeout");
}

inline base::Status FakeTransport::Write(std::string_view data, Deadline deadline) {
    if (closed || session().Closed) {
        return base::Fail(base::ErrorKind::Io, "write tcp 127.0.0.1:1->127.0.0.1:25: broken pipe");
    }
    if (writeFails) {
        return base::Fail(base::ErrorKind::Io, writeFailure);
    }
    if (session().ServerClosed) {
        return {};
    }
    if (inData) {
        const auto it = rules().ByVerb.find("DATA-BODY");
        if (it != rules().ByVerb.end()) {
            const auto pieces = static_cast<long>((data.size() + 4095) / 4096);
            const auto arrives = Clock::now() + it->second.Delay * pieces;
            if (it->second.Action == Act::Stall || arrives > deadline) {
                std::this_thread::sleep_until(std::min(arrives, deadline));
                return base::Fail(base::ErrorKind::Timeout, "write tcp 127.0.0.1:1->127.0.0.1:25: i/o timeout");
            }
            std::this_thread::sleep_until(arrives);
        }
    }
    in.append(data);
    for (;;) {
        if (inChunk) {
            if (in.size() < chunkLeft) {
                return {};
            }
            session().Data.push_back(in.substr(0, chunkLeft));
            session().Lines.push_back("<chunk>");
            in.erase(0, chunkLeft);
            inChunk = false;
            apply("BDAT");
            continue;
        }
        if (inData) {
            const auto end = in.find("\r\n.\r\n");
            const bool bare = in.rfind(".\r\n", 0) == 0;
            if (end == std::string::npos && !bare) {
                return {};
            }
            const std::size_t cut = bare ? 3 : end + 5;
            session().Data.push_back(in.substr(0, cut));
            session().Lines.push_back("<data>");
            in.erase(0, cut);
            inData = false;
            apply("DATA-END");
            continue;
        }
        const auto eol = in.find("\r\n");
        if (eol == std::string::npos) {
            return {};
        }
        std::string line = in.substr(0, eol);
        in.erase(0, eol + 2);
        session().Lines.push_back(line);
        if (!out.empty()) {
            session().Overtaken = true;
        }
        std::string verb = line.substr(0, line.find_first_of(" :"));
        if (line != verb && rules().ByVerb.contains(line)) {
            apply(line);
            continue;
        }
        if (verb == "BDAT") {
            chunkLeft = std::stoul(line.substr(5));
            inChunk = true;
            continue;
        }
        if (verb == "MAIL" || verb == "RCPT" || verb == "EHLO" || verb == "HELO" || verb == "AUTH" ||
            verb == "DATA" || verb == "QUIT" || verb == "STARTTLS" || verb == "*" || verb == "RSET") {
            if (verb == "EHLO" && tls) {
                verb = "EHLO-TLS";
            }
            apply(verb);
            if (verb == "DATA" && !out.empty() && out.back().first.rfind("354", 0) == 0) {
                inData = true;
            }
        } else {
            apply("STEP");
        }
    }
}

inline base::Status FakeTransport::StartTLS(Deadline) {
    const auto it = rules().ByVerb.find("HANDSHAKE");
    if (it != rules().ByVerb.end() && it->second.Action == Act::Fail) {
        return base::Fail(base::ErrorKind::Io, it->second.Lines.at(0));
    }
    if (it != rules().ByVerb.end() && it->second.Action == Act::Stall) {
        return base::Fail(base::ErrorKind::Timeout, "tls: handshake: i/o timeout");
    }
    tls = true;
    session().Tls = true;
    out.clear();
    return {};
}

inline void FakeTransport::Close() { session().Closed = true; }

}  // namespace smtptest
