// The signal watcher in a process of its own: which signals stop the
// service, which are taken and ignored, and which exit status wins.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "process.hpp"

using namespace std::chrono_literals;

namespace {

const std::string probe = SIGNAL_PROBE;

void expectLine(testproc::Child& child, const std::string& message) {
    const auto line = child.ReadLine(10s);
    ASSERT_TRUE(line.has_value()) << "no line, wanted " << message;
    const auto got = testproc::Message(*line);
    ASSERT_TRUE(got.has_value()) << "no time stamp: " << *line;
    EXPECT_EQ(*got, message);
}

// True when the process `pid` blocks SIGTERM, as the watcher's mask does.
bool blocksTerm(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigBlk:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

// The line comes just before the mask is set: wait for the mask itself.
void awaitWatcher(testproc::Child& child) {
    expectLine(child, "initializing stop signals");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!blocksTerm(child.Pid()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(blocksTerm(child.Pid())) << "the stop signals were not blocked";
}

void expectStoppedWithStatusZero(testproc::Child& child) {
    expectLine(child, "got kill signal. ");
    expectLine(child, "program will terminate now.");
    const auto status = child.Wait(10s);
    ASSERT_TRUE(status.has_value()) << "the process did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(child.ReadRest(2s), std::vector<std::string>{});
    EXPECT_EQ(child.Stdout(), "");
}

class StopSignal : public testing::TestWithParam<int> {};

TEST_P(StopSignal, LogsTwoLinesAndEndsWithStatusZero) {
    testproc::TempDir dir;
    testproc::Child child(probe, {"wait"}, dir.Path());
    awaitWatcher(child);
    child.Signal(GetParam());
    expectStoppedWithStatusZero(child);
}

INSTANTIATE_TEST_SUITE_P(Watcher, StopSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& p) { return std::string(sigabbrev_np(p.param)); });

TEST(Watcher, OtherSignalsAreTakenAndChangeNothing) {
    testproc::TempDir dir;
    testproc::Child child(probe, {"wait"}, dir.Path());
    awaitWatcher(child);
    for (int signal : {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGABRT,
                       SIGWINCH, SIGCHLD, SIGRTMIN + 3}) {
        SCOPED_TRACE(std::string("signal ") + std::to_string(signal));
        child.Signal(signal);
        EXPECT_EQ(child.ReadLine(300ms), std::nullopt);
        ASSERT_TRUE(child.Running()) << "the signal ended or stopped the process";
    }
    child.Signal(SIGTERM);
    expectStoppedWithStatusZero(child);
}

TEST(Watcher, TwoInterruptsInQuickSuccessionGiveOnePair) {
    testproc::TempDir dir;
    testproc::Child child(probe, {"wait"}, dir.Path());
    awaitWatcher(child);
    child.Signal(SIGINT);
    child.Signal(SIGINT);
    expectStoppedWithStatusZero(child);
}

TEST(Watcher, StopDuringAFailingStartEndsWithTheFailure) {
    testproc::TempDir dir;
    testproc::Child child(probe, {"fail-later"}, dir.Path());
    awaitWatcher(child);
    child.Signal(SIGINT);
    expectLine(child, "got kill signal. ");
    expectLine(child, "program will terminate now.");
    expectLine(child, "stop. cause: dial tcp 127.0.0.1:1: connect: connection refused");
    const auto status = child.Wait(10s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 2);
}

TEST(Watcher, BeforeInstallationSignalsKeepTheirDefaultEffect) {
    testproc::TempDir dir;
    testproc::Child child(probe, {"late"}, dir.Path());
    std::this_thread::sleep_for(200ms);
    child.Signal(SIGTERM);
    const auto status = child.Wait(10s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status)) << "wait status " << *status;
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    EXPECT_EQ(child.ReadRest(1s), std::vector<std::string>{});
}

}  // namespace
