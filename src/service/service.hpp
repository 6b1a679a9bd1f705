// The service shell: wiring of the components in their fixed order, the
// signal watcher, how a stop signal ends the process, and what the service
// tells systemd (readiness, watchdog).
#pragma once

#include <chrono>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "model/config.hpp"
#include "model/contracts.hpp"

namespace service {

/// What the watchdog counts as healthy.
struct HealthLimits {
    /// How long one delivery may spend in all outside its network steps
    /// (decoding, reading and rendering the template, composing the mail,
    /// logging, acknowledging), each of which has a time limit of its own.
    std::chrono::milliseconds WorkBudget = std::chrono::seconds(20);
    /// How far past its limit the consumer may be before it counts as hung.
    std::chrono::milliseconds Grace = std::chrono::seconds(5);
};

/// Builds the receiver, the sender and the handler from `config`, installs
/// the signal watcher and the systemd notifier, and runs the service.
/// Returns only when the service ends, always with the error that ended it.
/// `config` must outlive the process (the components keep references to its
/// records). `limits` are for tests; the service uses the defaults.
[[nodiscard]] base::Error Build(model::Config& config, const HealthLimits& limits = {});

/// Logs "initializing stop signals", blocks every catchable signal in the
/// calling thread (call it before any other thread exists, so that every
/// later thread inherits the mask) and starts the watcher, which hands each
/// signal through a one-slot queue to `handleSignals`.
void initSignals(model::Receiver& receiver);

/// Acts on one signal: interrupt and terminate log the two stop lines, tell
/// systemd (`notifyStopping`), call `Stop` and end the process with status
/// 0; every other signal is ignored.
void handleSignals(int signal, model::Receiver& receiver);

/// With NOTIFY_SOCKET in the environment (a unit of `Type=notify`), starts
/// the notifier thread: READY=1 once `progress` is attached (the consumer
/// consumes) and then, when the unit has a watchdog (WATCHDOG_USEC, and
/// WATCHDOG_PID naming this process if set), WATCHDOG=1 every half of its
/// interval for as long as `progress.Check(grace)` finds nothing wrong.
/// Without NOTIFY_SOCKET it does nothing. Call it after `initSignals`, so
/// that the thread inherits the signal mask.
void initNotify(const base::Progress& progress, std::chrono::milliseconds grace);

/// STOPPING=1 to systemd, when the service runs under it.
void notifyStopping();

/// True when `cause` is the stop cause that a stop signal handed to the
/// receiver: the watcher is then about to end the process with status 0,
/// and the caller must not end it with a failure.
[[nodiscard]] bool IsStopCause(const base::Error& cause);

/// Blocks the calling thread until the process ends.
[[noreturn]] void Park();

}  // namespace service
