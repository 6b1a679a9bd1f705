// The unbuffered exit queue: senders wait for the receiver, which takes one
// value in its life.
#include "base/exit_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

using namespace std::chrono_literals;

namespace {

// What a test sees of one hand-over: the parcel notes when it goes into the
// queue (moved on any thread but the receiver's) and when the receiver takes
// it out (moved on the receiver's thread), and the sender notes when its
// Send has returned.
struct Handover {
    std::atomic<std::thread::id> receiver;
    std::atomic<bool> offered = false;
    std::atomic<bool> taken = false;
    std::atomic<bool> sendReturned = false;
    // At the take: whether the sender's Send had returned already.
    std::atomic<bool> returnedBeforeTaken = false;
};

struct Parcel {
    std::string text;
    Handover* handover;

    Parcel(std::string t, Handover& h) : text(std::move(t)), handover(&h) {}
    Parcel(Parcel&& other) noexcept : text(std::move(other.text)), handover(other.handover) {
        if (std::this_thread::get_id() != handover->receiver.load()) {
            handover->offered = true;
            handover->offered.notify_all();
        } else if (!handover->taken.exchange(true)) {
            handover->returnedBeforeTaken = handover->sendReturned.load();
        }
    }
    Parcel& operator=(Parcel&&) = delete;
};

}  // namespace

// The sender notes after Send whether its value was taken, the take notes
// whether Send had returned: a Send that returns before the take fails one
// of the two, with no waiting on the clock.
TEST(ExitQueue, SendReturnsOnlyAfterReceiveTookTheValue) {
    base::ExitQueue<Parcel> queue;
    Handover h;
    h.receiver = std::this_thread::get_id();
    std::atomic<bool> takenWhenSendReturned = false;
    std::thread sender([&] {
        queue.Send(Parcel("gracefull", h));
        h.sendReturned = true;
        takenWhenSendReturned = h.taken.load();
    });
    h.offered.wait(false);  // the value is in the queue: the sender is inside Send
    const Parcel got = queue.Receive();
    sender.join();
    EXPECT_EQ(got.text, "gracefull");
    EXPECT_TRUE(takenWhenSendReturned.load()) << "a send must wait for the receiver";
    EXPECT_FALSE(h.returnedBeforeTaken.load()) << "a send must wait for the receiver";
}

TEST(ExitQueue, ReceiveTakesExactlyOneValueAndLaterSendersWaitForEver) {
    // The queue and the second sender's hand-over are leaked on purpose: the
    // second sender stays blocked in the queue for the rest of the process,
    // as it does in the service.
    auto* queue = new base::ExitQueue<Parcel>;
    Handover first;
    auto* second = new Handover;
    first.receiver = std::this_thread::get_id();
    second->receiver = std::this_thread::get_id();
    std::thread firstSender([&] {
        queue->Send(Parcel("first", first));
        first.sendReturned = true;
    });
    first.offered.wait(false);  // "first" is in the queue before the second sender comes
    std::thread secondSender([queue, second] {
        queue->Send(Parcel("second", *second));
        second->sendReturned = true;
    });
    const Parcel got = queue->Receive();
    firstSender.join();
    EXPECT_EQ(got.text, "first");
    EXPECT_TRUE(first.sendReturned.load());
    // "For ever" can only be sampled: the second sender, woken by the take,
    // has had time to go back to waiting or to return.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(second->offered.load()) << "no value may go in after the take";
    EXPECT_FALSE(second->sendReturned.load()) << "the second sender must never be released";
    secondSender.detach();
}

// The receiver notes when Receive returns whether a value had been handed
// over: a Receive that returns without a sender fails it.
TEST(ExitQueue, ReceiverWaitsForASender) {
    base::ExitQueue<Parcel> queue;
    Handover h;
    std::string got;
    std::atomic<bool> offeredWhenReceiveReturned = false;
    std::thread receiver([&] {
        got = queue.Receive().text;
        offeredWhenReceiveReturned = h.offered.load();
    });
    h.receiver = receiver.get_id();
    queue.Send(Parcel("7", h));
    receiver.join();
    EXPECT_EQ(got, "7");
    EXPECT_TRUE(offeredWhenReceiveReturned.load()) << "a receive must wait for a sender";
    EXPECT_TRUE(h.taken.load());
}
