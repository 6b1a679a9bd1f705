// The datagram that tells systemd of a state change, sent without waiting:
// libsystemd's sd_notify blocks while the notification socket is full, and
// no notification may hold up a stop or the consumer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace service {

/// Sends `state` (e.g. "READY=1") to the socket `address` names, as
/// NOTIFY_SOCKET gives it: a path, or "@" and the name of an abstract
/// socket. Never blocks: a socket whose reader does not keep up drops the
/// datagram. 0 when it was sent, otherwise the negated errno (-EAGAIN for a
/// full socket, -EINVAL for an address that is neither form).
[[nodiscard]] int SendNotification(std::string_view address, std::string_view state);

/// The shortest interval between two watchdog pings: half of WATCHDOG_USEC,
/// but never less than this, so that a tiny value cannot make a busy loop.
inline constexpr std::chrono::milliseconds MinPingInterval{100};

/// The ping interval for a watchdog of `usec` microseconds.
[[nodiscard]] std::chrono::microseconds PingInterval(std::uint64_t usec);

}  // namespace service
