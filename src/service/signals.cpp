// The signal watcher: every catchable signal goes through a one-slot queue;
// interrupt and terminate stop the receiver and end the process with status 0.
#include "service/service.hpp"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "log/log.hpp"

namespace service {
namespace {

// Set by the watcher just before it calls `Stop`: from then on the stop
// cause coming back from `Start` is the one `Stop` handed over.
std::atomic<bool> stopRequested{false};

// A queue with room for one signal: a signal offered while another still
// waits in it is dropped.
class SignalSlot {
public:
    void Offer(int signal) {
        {
            std::lock_guard lock(mutex);
            if (slot.has_value()) return;
            slot = signal;
        }
        cond.notify_one();
    }

    int Take() {
        std::unique_lock lock(mutex);
        cond.wait(lock, [&] { return slot.has_value(); });
        const int signal = *slot;
        slot.reset();
        return signal;
    }

private:
    std::mutex mutex;
    std::condition_variable cond;
    std::optional<int> slot;
};

// Every signal the process can catch, except the faults the process raises
// itself (those keep their default effect so a crash still dumps).
sigset_t catchableSignals() {
    sigset_t set;
    sigfillset(&set);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGKILL, SIGSTOP}) sigdelset(&set, fault);
    return set;
}

}  // namespace

void initSignals(model::Receiver& receiver) {
    logging::Print("initializing stop signals");
    const sigset_t set = catchableSignals();
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        logging::Print(std::string("stop. cause: signal mask: ") + std::strerror(rc));
        _exit(2);
    }
    try {
        auto slot = std::make_shared<SignalSlot>();
        // Both threads inherit the mask: signals stay pending until the
        // first one takes them.
        std::thread([slot, set] {
            for (;;) {
                siginfo_t info{};
                const int signal = sigwaitinfo(&set, &info);
                if (signal > 0) slot->Offer(signal);
            }
        }).detach();
        std::thread([slot, &receiver] {
            for (;;) handleSignals(slot->Take(), receiver);
        }).detach();
    } catch (const std::exception& e) {
        logging::Print(std::string("stop. cause: signal watcher: ") + e.what());
        _exit(2);
    }
}

void handleSignals(int signal, model::Receiver& receiver) {
    if (signal != SIGINT && signal != SIGTERM) return;
    logging::Print("got kill signal. ");
    logging::Print("program will terminate now.");
    notifyStopping();
    stopRequested.store(true);
    (void)receiver.Stop();
    _exit(0);
}

bool IsStopCause(const base::Error& cause) { return stopRequested.load() && cause == model::StopCause(); }

void Park() {
    for (;;) pause();
}

}  // namespace service
