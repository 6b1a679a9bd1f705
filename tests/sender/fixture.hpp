// The sender's test fixtures: a logger that keeps what the sender logs,
// complete mail settings, and a scripted server to send to.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.hpp"
#include "model/contracts.hpp"
#include "scripted_smtp.hpp"
#include "sender/connection.hpp"

namespace sendertest {

using Lines = std::vector<std::string>;

// An alert with the fixed subject and no text part, as templates without
// either give.
inline model::Alert html(std::string body) {
    model::Alert alert;
    alert.Html = std::move(body);
    return alert;
}

class SenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::SetSinkForTesting([this](std::string_view line) {
            // Drop the "YYYY/MM/DD HH:MM:SS " stamp.
            lines.emplace_back(line.size() >= 20 ? line.substr(20) : line);
        });
    }
    void TearDown() override { logging::SetSinkForTesting({}); }

    static sender::Connection settings() {
        sender::Connection c;
        c.Host = "smtp.example.com";
        c.Port = "587";
        c.User = "alerts@example.com";
        c.Password = "secret";
        c.Receivers = {"admin@example.com"};
        return c;
    }

    Lines lines;
};

// Sending, against a scripted server without TLS and without AUTH.
class SendTest : public SenderTest {
protected:
    sender::Connection local(const sendertest::ScriptedSmtp& server) {
        auto c = settings();
        c.Host = "127.0.0.1";
        c.Port = std::to_string(server.Port());
        return c;
    }
    // One header field, unfolded.
    static std::string header(const std::string& data, const std::string& name) {
        auto begin = data.find("\r\n" + name + ": ");
        if (begin == std::string::npos) return {};
        begin += 2;
        auto end = begin;
        while ((end = data.find("\r\n", end)) != std::string::npos && data.compare(end + 2, 1, " ") == 0) end += 2;
        std::string field = data.substr(begin, end - begin);
        for (std::size_t at; (at = field.find("\r\n ")) != std::string::npos;) field.replace(at, 3, " ");
        return field;
    }
};

}  // namespace sendertest
