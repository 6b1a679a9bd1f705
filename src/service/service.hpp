// The service shell: wiring of the components in their fixed order, the
// signal watcher and how a stop signal ends the process.
#pragma once

#include "base/error.hpp"
#include "model/config.hpp"
#include "model/contracts.hpp"

namespace service {

/// Builds the receiver, the sender and the handler from `config`, installs
/// the signal watcher and runs the service. Returns only when the service
/// ends, always with the error that ended it. `config` must outlive the
/// process (the components keep references to its records).
[[nodiscard]] base::Error Build(model::Config& config);

/// Logs "initializing stop signals", blocks every catchable signal in the
/// calling thread (call it before any other thread exists, so that every
/// later thread inherits the mask) and starts the watcher, which hands each
/// signal through a one-slot queue to `handleSignals`.
void initSignals(model::Receiver& receiver);

/// Acts on one signal: interrupt and terminate log the two stop lines, call
/// `Stop` and end the process with status 0; every other signal is ignored.
void handleSignals(int signal, model::Receiver& receiver);

/// True when `cause` is the stop cause that a stop signal handed to the
/// receiver: the watcher is then about to end the process with status 0,
/// and the caller must not end it with a failure.
[[nodiscard]] bool IsStopCause(const base::Error& cause);

/// Blocks the calling thread until the process ends.
[[noreturn]] void Park();

}  // namespace service
