// Readiness and the watchdog under systemd (Type=notify): READY=1 once the
// consumer consumes, WATCHDOG=1 while it is healthy, STOPPING=1 on a stop
// signal. Without NOTIFY_SOCKET in the environment none of this happens.
#include "service/service.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "log/log.hpp"
#include "service/notify_socket.hpp"

namespace service {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* consumingStatus = "STATUS=waiting for the messages..";

// The notification socket systemd named, or nothing.
std::string_view socketAddress() {
    const char* address = std::getenv("NOTIFY_SOCKET");
    return address == nullptr ? std::string_view() : std::string_view(address);
}

// Sends one notification, never waiting (a full socket drops it). A
// failure is logged once, the first time: a unit whose notifications never
// arrive is killed by systemd for want of them, and the journal should say
// why.
void notify(const std::string& state) {
    static std::atomic<bool> failedBefore{false};
    const int rc = SendNotification(socketAddress(), state);
    if (rc < 0 && !failedBefore.exchange(true))
        logging::Print(std::string("systemd notification failed: ") + std::strerror(-rc));
}

// READY=1 once the consumer is attached; then, with a watchdog interval,
// WATCHDOG=1 at half of it (every 100 ms at the most) for as long as the consumer is healthy. A status
// line says what is wrong when it is not.
void notifier(const base::Progress& progress, Clock::duration grace, std::optional<Clock::duration> interval) {
    progress.WaitUntilStarted();
    notify(std::string("READY=1\n") + consumingStatus);
    if (!interval) return;
    bool healthy = true;
    for (auto next = Clock::now();; next += *interval) {
        std::this_thread::sleep_until(next);
        // A tick missed (the machine stalled this thread) is not made up.
        if (const auto now = Clock::now(); now > next + *interval) next = now;
        const auto problem = progress.Check(grace);
        if (!problem) {
            notify(healthy ? std::string("WATCHDOG=1") : std::string("WATCHDOG=1\n") + consumingStatus);
            healthy = true;
        } else if (healthy) {
            notify("STATUS=consumer " + *problem);
            healthy = false;
        }
    }
}

}  // namespace

void initNotify(const base::Progress& progress, std::chrono::milliseconds grace) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') return;
    std::optional<Clock::duration> interval;
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) interval = PingInterval(usec);
    try {
        std::thread(notifier, std::cref(progress), Clock::duration(grace), interval).detach();
    } catch (const std::exception& e) {
        logging::Print(std::string("stop. cause: systemd notifier: ") + e.what());
        _exit(2);
    }
}

void notifyStopping() {
    if (!socketAddress().empty()) (void)SendNotification(socketAddress(), "STOPPING=1");
}

}  // namespace service
