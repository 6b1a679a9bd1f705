// The private RabbitMQ node of the test run, as the tests see it: its URIs,
// rabbitmqctl for inspection, and amqp-publish for feeding the queue.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testbroker {

inline constexpr const char* QueueName = "smtp.login.notify.service";

struct Broker {
    std::string Url;         // the main virtual host
    std::string Vhost;
    std::string OtherUrl;    // a second virtual host (LOGIN_ALERT_RABBIT_VHOST), for tests that break things
    std::string OtherVhost;
    std::string Ctl;         // rabbitmqctl with its node argument
};

/// The broker from the environment, or nothing when the run provides none.
std::optional<Broker> Find();

/// True when a missing broker is a failure rather than a skip.
bool Required();

/// Runs `command` with sh -c; its standard output, and its exit status in
/// `status` when given.
std::string Run(const std::string& command, int* status = nullptr);

/// rabbitmqctl with `args` ("-q" added); its standard output.
std::string Ctl(const Broker& broker, const std::string& args, int* status = nullptr);

/// Removes the service's queue from `vhost` (nothing when it is missing).
void DeleteQueue(const Broker& broker, const std::string& vhost);

/// Publishes `body` to the exchange "corvana" with `key`.
bool Publish(const std::string& url, const std::string& key, const std::string& body);

struct Counts {
    int Ready = -1;
    int Unacked = -1;
    friend bool operator==(const Counts&, const Counts&) = default;
};
/// Ready and unacknowledged messages of the service's queue.
std::optional<Counts> QueueCounts(const Broker& broker, const std::string& vhost);

/// Names of the broker's open client connections.
std::vector<std::string> Connections(const Broker& broker);

/// Polls `done` every 50 ms until it holds or `timeout` passed.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);

/// `text` quoted for /bin/sh, whatever it holds.
std::string ShellQuote(const std::string& text);

/// A loopback port on which nothing listens (connections are refused).
int ClosedPort();

}  // namespace testbroker

/// Skips the test when no broker is provided, fails it when one is required.
#define LOGIN_ALERT_NEED_BROKER(var)                                                              \
    auto var##Found = ::testbroker::Find();                                                       \
    if (!var##Found) {                                                                            \
        if (::testbroker::Required()) FAIL() << "no RabbitMQ node: LOGIN_ALERT_AMQP_URL missing"; \
        GTEST_SKIP() << "no RabbitMQ node (LOGIN_ALERT_AMQP_URL)";                                \
    }                                                                                             \
    const ::testbroker::Broker& var = *var##Found
