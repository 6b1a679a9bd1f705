// The handler tests' fixture: a recording sender, a fake receiver and the
// three templates in a private working directory.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handler/handler.hpp"
#include "log/log.hpp"

namespace handlertest {

namespace fs = std::filesystem;

// Copies of what one Send received. Send fills it by position, so the order of these fields must
// stay body, recipients, subject, text part.
struct SendCall {
    std::string Msg;
    std::vector<std::string> To;
    std::string Subject;
    // Empty optional means the alert had no text part, which differs from a text part that is "".
    std::optional<std::string> Text;
};

class RecordingSender : public model::Sender {
public:
    base::Status Send(const model::Alert& alert, const std::vector<std::string>& to) override {
        // Recorded before the failure below, so a send that fails still appears in Calls.
        Calls.push_back({alert.Html, to, alert.Subject, alert.Text});
        if (!FailWith.empty()) return base::Fail(FailWith);
        return {};
    }
    std::vector<SendCall> Calls;
    std::string FailWith;
};

// Calls the handler once per queued delivery, then returns `Result`.
class FakeReceiver : public model::Receiver {
public:
    base::Status Start(model::HandleFunc handle) override {
        ++Starts;
        // Handling runs inside Start on the caller's thread, so Results is complete, in delivery
        // order, once Start returns. A failed delivery does not change what Start returns.
        for (const auto& d : Deliveries) Results.push_back(handle(d));
        return Result;
    }
    base::Status Stop() override { return {}; }
    std::vector<model::Delivery> Deliveries;
    std::vector<base::Status> Results;
    base::Status Result;
    int Starts = 0;
};

inline model::Delivery delivery(std::string key, std::string body) {
    model::Delivery d;
    d.RoutingKey = std::move(key);
    d.Body = std::move(body);
    return d;
}

// User id 42 makes "login.err" a wrongpass event; the id 0 of `anonymous` makes the same key an
// unidentified one.
inline constexpr const char* identified = R"({"login": {"user": {"id": 42, "email": "zoe@example.org"}, "domain": {"name": "example.org"}}})";
inline constexpr const char* anonymous = R"({"login": {"user": {"id": 0, "email": "who@example.org"}, "domain": {"name": "example.org"}}})";

class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous = fs::current_path();
        // Process id and test name keep test processes that run in parallel out of each other's
        // directories.
        dir = fs::temp_directory_path() / ("handler_test_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "templates");
        // Has to come before writeTemplate, which writes to the relative path templates/, the same
        // place the handler reads from.
        fs::current_path(dir);
        writeTemplate("success.html", "S:{{with .Login}}{{with .User}}{{.Email}}{{end}}{{end}}");
        writeTemplate("wrongpass.html", "W:{{.Login.User.Email}}");
        writeTemplate("unidentified.html", "U:{{.From}}");
        // Drops the first 20 characters of each line so that tests compare the bare message. A
        // line shorter than that would make substr throw.
        logging::SetSinkForTesting([this](std::string_view line) { logs.emplace_back(line.substr(20)); });
    }
    void TearDown() override {
        // The sink captures this fixture, so it is detached before the fixture goes away.
        logging::SetSinkForTesting({});
        // Leaves the directory before deleting it.
        fs::current_path(previous);
        fs::remove_all(dir);
    }

    static void writeTemplate(const std::string& name, const std::string& text) {
        std::ofstream(fs::path("templates") / name, std::ios::trunc) << text;
    }

    base::Status handle(const std::string& key, const std::string& body) {
        // A new Handler for each call, so changes a test makes to filter, sender or templates
        // between calls apply to the next one.
        handler::Handler h(receiver, sender, filter);
        return h.Handle(delivery(key, body));
    }

    fs::path previous;
    fs::path dir;
    std::vector<std::string> logs;
    RecordingSender sender;
    FakeReceiver receiver;
    model::Filter filter;
};

}  // namespace handlertest
