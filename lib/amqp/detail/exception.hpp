// Internal: the client's exceptions: the text "Exception (%d) Reason: %q" every
// failure of a connection or channel is reported with, and the reply codes
// and reasons of the exceptions the client raises itself.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace amqp {

/// The client's exception text: "Exception (%d) Reason: %q".
[[nodiscard]] base::Error Exception(int code, std::string_view reason);

/// Reply codes and reasons of the client's own exceptions.
namespace reason {
inline constexpr int FrameError = 501, CommandInvalid = 503, ChannelError = 504, UnexpectedFrame = 505,
                     AccessRefused = 403;
inline constexpr std::string_view NoMechanism = "SASL could not negotiate a shared mechanism";
inline constexpr std::string_view Credentials = "username or password not allowed";
inline constexpr std::string_view Vhost = "no access to this vhost";
inline constexpr std::string_view Command = "unexpected command received";
inline constexpr std::string_view NotOpen = "channel/connection is not open";
inline constexpr std::string_view Frame = "unexpected frame received";
}  // namespace reason

}  // namespace amqp
