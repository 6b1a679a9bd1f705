// The mail settings as the sender names them.
#pragma once

#include "model/smtp_connection.hpp"

namespace sender {

/// The "smtp" record of the configuration, the sender's settings.
using Connection = model::SmtpConnection;

}  // namespace sender
