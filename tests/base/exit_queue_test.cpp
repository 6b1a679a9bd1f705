// The unbuffered exit queue: senders wait for the receiver, which takes one
// value in its life.
#include "base/exit_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono_literals;

TEST(ExitQueue, SendReturnsOnlyAfterReceiveTookTheValue) {
    base::ExitQueue<std::string> queue;
    std::atomic<bool> sent = false;
    std::thread sender([&] {
        queue.Send("gracefull");
        sent = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(sent.load()) << "a send must wait for the receiver";
    EXPECT_EQ(queue.Receive(), "gracefull");
    sender.join();
    EXPECT_TRUE(sent.load());
}

TEST(ExitQueue, ReceiveTakesExactlyOneValueAndLaterSendersWaitForEver) {
    // The queue is leaked on purpose: the second sender stays blocked in it
    // for the rest of the process, as it does in the service.
    auto* queue = new base::ExitQueue<std::string>;
    std::atomic<int> returned = 0;
    std::thread first([&] { queue->Send("first"); ++returned; });
    std::this_thread::sleep_for(50ms);
    std::thread second([queue, &returned] { queue->Send("second"); ++returned; });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(queue->Receive(), "first");
    first.join();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(returned.load(), 1) << "the second sender must never be released";
    second.detach();
}

TEST(ExitQueue, ReceiverWaitsForASender) {
    base::ExitQueue<int> queue;
    std::atomic<bool> got = false;
    std::thread receiver([&] {
        EXPECT_EQ(queue.Receive(), 7);
        got = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got.load());
    queue.Send(7);
    receiver.join();
    EXPECT_TRUE(got.load());
}
